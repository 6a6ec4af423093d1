#pragma once

#include "core/vocabulary.h"

#include "zutools/zuwire.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace core {

// One request to the module as a front-end hands it over: the component by
// id and the object by exact name (names are resolved by the front-end, from
// the session's description), the payload already encoded. A plain value.
// session::ModuleRequest is an alias of it.
struct ModuleRequest
{
    enum Op {
        Read,
        Write,
        Describe,
        Ping,
    };
    Op op = Ping;
    quint32 componentId = 0;
    QString objectName;
    qint32 meta = 0;
    QByteArray payload;                     // Write only
    int timeoutMs = kDefaultReplyTimeoutMs; // kNoTimeout for none

    static ModuleRequest read(quint32 componentId, const QString &objectName, qint32 meta,
                              int timeoutMs = kDefaultReplyTimeoutMs);
    static ModuleRequest write(quint32 componentId, const QString &objectName, qint32 meta,
                               const QByteArray &payload, int timeoutMs = kDefaultReplyTimeoutMs);
    static ModuleRequest describe(int timeoutMs = kDefaultReplyTimeoutMs);
    static ModuleRequest ping(int timeoutMs = kDefaultReplyTimeoutMs);

    bool operator==(const ModuleRequest &other) const;
};

// How one request to the module ended. A plain value;
// session::RequestOutcome is an alias of it.
struct RequestOutcome
{
    enum Kind {
        Replied,          // `reply` holds the module's answer (its status may be a refusal)
        TimedOut,         // no reply in time
        ModuleLost,       // the module went away before it replied
        NotSent,          // no module connected, or the request does not fit one message
        DaemonLost,       // the daemon that carries the request went away or stopped answering
        RobotUnavailable, // through a broker: the robot's bridge is away or has no module
    };
    Kind kind = NotSent;
    zu::wire::ReplyMessage reply;
    QString error;          // why, unless Replied
    qint64 roundTripNs = 0; // from sending to the reply, measured where the module is held

    bool ok() const { return kind == Replied && reply.status == zu::wire::Ok; }
};

} // namespace core
