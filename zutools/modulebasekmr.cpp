/*
 * Runs the life of a module's components: each is adopted when declared, created once in
 * registration order, and told onDestroy before the destructor deletes it.
 */
#include "modulebasekmr.h"

#include <utility>

ModuleBaseKMR::ModuleBaseKMR(QObject *parent)
    : QObject(parent)
{
}

ModuleBaseKMR::~ModuleBaseKMR()
{
    for (ComponentBase *component : qAsConst(m_createdComponents))
        component->onDestroy();
    components.clear();
    // The list is emptied and each back pointer cleared first, so a component being deleted no
    // longer points at a module that is half gone.
    const QVector<ComponentBase *> owned = std::exchange(m_owned, {});
    for (ComponentBase *component : owned) {
        component->m_module = nullptr;
        delete component;
    }
}

QVector<ComponentBase *> ModuleBaseKMR::registeredComponents() const
{
    QVector<ComponentBase *> result;
    for (const uint key : componentIds) {
        ComponentBase *component = components.value(key);
        // Ids 5, 7, 5 give two entries: both 5s look up the latest component, and the one it
        // replaced is not listed.
        if (component && !result.contains(component))
            result.append(component);
    }
    return result;
}

void ModuleBaseKMR::objectEventRaised(ComponentBase *component, ObjectBase *object)
{
    if (m_eventSink)
        m_eventSink(component, object);
}

void ModuleBaseKMR::createComponents()
{
    if (m_created)
        return;
    // Set before the loop, so a call made from within an onCreate returns at once.
    m_created = true;
    for (ComponentBase *component : registeredComponents()) {
        m_createdComponents.append(component);
        component->onCreate();
    }
}

void ModuleBaseKMR::adoptComponent(ComponentBase *component)
{
    if (!m_owned.contains(component))
        m_owned.append(component);
    component->m_module = this;
    for (ObjectBase *object : component->allObjects()) {
        if (object->eventPending())
            objectEventRaised(component, object);
    }
}
