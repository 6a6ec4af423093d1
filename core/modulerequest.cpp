/*
 * Builds the plain request values handed to a port and compares them; the two kinds that name no
 * object get id 0, an empty name and no payload.
 */
#include "core/modulerequest.h"

namespace core {

ModuleRequest ModuleRequest::read(quint32 componentId, const QString &objectName, qint32 meta,
                                  int timeoutMs)
{
    // Filled by position: a change in the order of the struct's fields must be followed here and
    // in the other factories.
    return ModuleRequest{Read, componentId, objectName, meta, QByteArray(), timeoutMs};
}

ModuleRequest ModuleRequest::write(quint32 componentId, const QString &objectName, qint32 meta,
                                   const QByteArray &payload, int timeoutMs)
{
    return ModuleRequest{Write, componentId, objectName, meta, payload, timeoutMs};
}

ModuleRequest ModuleRequest::describe(int timeoutMs)
{
    return ModuleRequest{Describe, 0, QString(), 0, QByteArray(), timeoutMs};
}

ModuleRequest ModuleRequest::ping(int timeoutMs)
{
    return ModuleRequest{Ping, 0, QString(), 0, QByteArray(), timeoutMs};
}

bool ModuleRequest::operator==(const ModuleRequest &other) const
{
    // The timeout counts too, so requests alike in all else differ once one gets another timeout.
    return op == other.op && componentId == other.componentId && objectName == other.objectName &&
           meta == other.meta && payload == other.payload && timeoutMs == other.timeoutMs;
}

} // namespace core
