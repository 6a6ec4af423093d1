#pragma once

#include "componentbase.h"
#include "objectbase.h"

#include <QByteArray>
#include <QString>

namespace zutest {

// Serves one host write of an object's value the way the framework's link
// does: writeMeta(Value) on the bound object, then the component's
// objectReceiveEvent, then, when the changed marker is set, the marker is
// cleared and objectChangeEvent runs. For tools and tests that drive a
// component without a host. Returns false when the component has no bound
// object of that name.
inline bool hostWrite(ComponentBase &component, const QString &objectName, const QByteArray &payload)
{
    ObjectBase *object = component.findObject(objectName);
    if (!object)
        return false;
    object->writeMeta(payload, ObjectBase::Value);
    component.objectReceiveEvent(objectName);
    if (object->changed) {
        object->changed = 0;
        component.objectChangeEvent(objectName);
    }
    return true;
}

} // namespace zutest
