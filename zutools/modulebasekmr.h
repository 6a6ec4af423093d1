#pragma once

#include "componentbase.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVector>
#include <functional>

// A module: a group of components and the registry a host addresses them by.
// The module owns every component passed to declareComponent and deletes it
// when the module is destroyed (after running its onDestroy if its onCreate
// ran), so a normal exit leaks nothing. The registry tables themselves only
// point at the components.
class ModuleBaseKMR : public QObject
{
    Q_OBJECT

public:
    using Factory = std::function<ComponentBase *(QString)>;

    explicit ModuleBaseKMR(QObject *parent = nullptr);
    ~ModuleBaseKMR() override;

    // Enters a fully constructed component into the registry under the value
    // of its `id` object: the id is appended to componentIds (duplicates
    // allowed), the component and a factory of T are stored under it,
    // replacing an earlier entry of the same id. An earlier component of that
    // id stays alive and keeps being owned by the module. T derives from
    // ComponentBase and has a constructor taking a parent QObject*.
    template <class T>
    void declareComponent(T *component)
    {
        const uint key = component->id;
        componentIds.append(key);
        components.insert(key, component);
        factories.insert(key, [](QString instance) -> ComponentBase * {
            T *created = new T(nullptr);
            if (!instance.isEmpty()) {
                created->instanceName = instance;
                created->instanceName.setEvent();
            }
            return created;
        });
        adoptComponent(component);
    }

    // Component ids in order of registration; one entry per registration.
    QList<uint> componentIds;
    // Id to the component registered under it (not owned through this table).
    QHash<uint, ComponentBase *> components;
    // Id to a factory of further instances of the registered class; the caller
    // of a factory owns what it returns.
    QHash<uint, Factory> factories;

    // The registered components in registration order, each once.
    QVector<ComponentBase *> registeredComponents() const;

    // Framework use: `object` of `component` raised its event. Passed on to
    // the sink set with setEventSink (not virtual: the module classes keep
    // exactly the virtual slots hosts rely on).
    void objectEventRaised(ComponentBase *component, ObjectBase *object);

protected:
    using EventSink = std::function<void(ComponentBase *, ObjectBase *)>;
    // Who hears of raised object events (the host link); none by default.
    void setEventSink(EventSink sink) { m_eventSink = std::move(sink); }

    // Runs onCreate once on each registered component; later calls do nothing.
    void createComponents();
    bool componentsCreated() const { return m_created; }

private:
    void adoptComponent(ComponentBase *component);

    QVector<ComponentBase *> m_owned; // every declared component, each once
    QVector<ComponentBase *> m_createdComponents;
    bool m_created = false;
    EventSink m_eventSink;
};

Q_DECLARE_INTERFACE(ModuleBaseKMR, "zu.ModuleBaseLibKMR/1.0")
