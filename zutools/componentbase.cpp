/*
 * Ties value objects to the component that publishes them and carries their events upward. Binding
 * records the link on both sides, in the component's list and in the object's owner pointer, and
 * destroying either side clears the other's. A raised event goes from the object to its component
 * and on to the module, if one is set.
 */
#include "componentbase.h"

#include "modulebasekmr.h"
#include "zulog_p.h"

namespace {
constexpr quint32 kFnvOffsetBasis = 2166136261u;
constexpr quint32 kFnvPrime = 16777619u;
} // namespace

namespace zu {
quint32 componentIdForName(const QString &name)
{
    quint32 hash = kFnvOffsetBasis;
    const QByteArray bytes = name.toUtf8();
    for (const char c : bytes) {
        // The cast keeps a byte above 0x7F from being sign-extended where char is signed: 0xC3
        // would otherwise enter as 0xFFFFFFC3 and change the id. The product wraps modulo 2^32,
        // and an empty name yields the offset basis.
        hash ^= quint8(c);
        hash *= kFnvPrime;
    }
    return hash;
}
} // namespace zu

ComponentBase::ComponentBase(QObject *parent)
    : QObject(parent)
    , description(QStringLiteral("description"))
    , id(QStringLiteral("id"))
    , instanceName(QStringLiteral("instanceName"))
{
    // These three get their owner here and stay out of m_bound, so findObject does not search
    // them.
    description.m_owner = this;
    id.m_owner = this;
    instanceName.m_owner = this;
}

ComponentBase::~ComponentBase()
{
    // Objects that are members of a derived class are gone already and have
    // unbound themselves; any still bound outlive the component. The three
    // framework objects end after the list, so they must not report to it.
    for (ObjectBase *object : qAsConst(m_bound))
        object->m_owner = nullptr;
    description.m_owner = nullptr;
    id.m_owner = nullptr;
    instanceName.m_owner = nullptr;
}

void ComponentBase::objectDestroyed(ObjectBase *object)
{
    // Removing one entry is enough, since bindObject refuses duplicates.
    m_bound.removeOne(object);
}

void ComponentBase::setName(const QString &name)
{
    m_name = name;
    setObjectName(name);
    id = zu::componentIdForName(name);
}

void ComponentBase::bindObject(ObjectBase &object)
{
    if (object.m_owner && object.m_owner != this) {
        qCWarning(zuFramework, "object \"%s\" is bound to another component already",
                  qUtf8Printable(object.name));
        return;
    }
    if (m_bound.contains(&object) || findObject(object.name)) {
        qCWarning(zuFramework, "component \"%s\" already has an object named \"%s\"",
                  qUtf8Printable(m_name), qUtf8Printable(object.name));
        return;
    }
    object.m_owner = this;
    m_bound.append(&object);
    // An event raised before binding had no owner to report to, so it is passed on now.
    if (object.eventPending())
        objectEventRaised(&object);
}

ObjectBase *ComponentBase::findObject(const QString &objectName) const
{
    for (ObjectBase *object : m_bound) {
        if (object->name == objectName)
            return object;
    }
    return nullptr;
}

QVector<ObjectBase *> ComponentBase::allObjects()
{
    QVector<ObjectBase *> objects{&description, &id, &instanceName};
    objects += m_bound;
    return objects;
}

void ComponentBase::onDestroy() {}

void ComponentBase::objectRequestEvent(QString) {}

void ComponentBase::objectReceiveEvent(QString) {}

void ComponentBase::objectChangeEvent(QString name)
{
    emit objectChanged(name);
}

void ComponentBase::objectEventRaised(ObjectBase *object)
{
    if (m_module)
        m_module->objectEventRaised(this, object);
}
