#pragma once

#include "zutools/componentbase.h"
#include "zutools/objectbase.h"
#include "zutools/requestdispatcher.h"

#include <QByteArray>
#include <QString>

namespace zutest {

// Serves one host write of the value of the bound object `objectName`, the
// way the framework's link does (zu::RequestDispatcher::writeObject). Returns
// false when the component has no bound object of that name.
inline bool hostWrite(ComponentBase &component, const QString &objectName, const QByteArray &payload)
{
    ObjectBase *object = component.findObject(objectName);
    if (!object)
        return false;
    zu::RequestDispatcher::writeObject(component, *object, payload);
    return true;
}

} // namespace zutest
