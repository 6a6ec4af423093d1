#pragma once

#include "core/command.h"
#include "core/reply.h"
#include "core/vocabulary.h"
#include "mqtt/mqttconstants.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVector>

#include <optional>

// The messages of a robot's topics under zu/v1/ROBOT/ (docs/mqtt.md): the
// topic names and filters, and the retained status. Commands and replies
// are the request core's (docs/api.md), named here as the fleet's users
// know them. Pure functions on plain values, no sockets.
namespace mqtt::fleet {

// Topic names. `robot` is a valid robot id (isValidRobotId()).
QString robotPrefix(const QString &robot); // "zu/v1/ROBOT/"
QString statusTopic(const QString &robot);
QString descriptionTopic(const QString &robot);
QString commandTopic(const QString &robot);
// Where a robot's replies go: "zu/v1/ROBOT/reply/"; a controller's response
// topic is this prefix and one or more levels of its own.
QString replyPrefix(const QString &robot);
// Whether `topic` is a response topic the robot's bridge publishes a reply
// on: under replyPrefix(robot), every further level valid
// (isValidTopicLevel()), so that no request can point a reply at the
// robot's status, description, values or another robot's topics. Says why
// not in `reason`.
bool isValidReplyTopic(const QString &robot, const QString &topic, QString *reason);
// Publish only where component and object are valid topic levels.
QString valueTopic(const QString &robot, const QString &component, const QString &object);
// Every robot's status: "zu/v1/+/status".
QString statusFilter();
// Every robot's description: "zu/v1/+/description".
QString descriptionFilter();
// Every robot's value topics: "zu/v1/+/value/#".
QString valueFilter();
// One robot's value topics: "zu/v1/ROBOT/value/#".
QString valueFilter(const QString &robot);
// The replies to one reader's commands, every robot's:
// "zu/v1/+/reply/TAG" (`tag` a valid topic level).
QString replyFilter(const QString &tag);
// What a topic under zu/v1/ROBOT/ is.
enum class TopicKind { Other, Status, Description, Command, Reply, Value };
// The kind of `topic`; for a value topic also its component and object, for
// a reply the levels after reply/ (either may be null).
TopicKind topicKind(const QString &topic, QString *component = nullptr, QString *object = nullptr);
// The robot a topic under zu/v1/ belongs to; empty for any other topic.
QString robotOfTopic(const QString &topic);

// Whether `level` can stand as one level of a topic name and of a topic
// filter: not empty, no '/', '+', '#', NUL or other control character, no
// Unicode non-character, no unpaired surrogate. Says why not in `reason`.
bool isValidTopicLevel(const QString &level, QString *reason);
// A robot id: a valid topic level of at most kMaxRobotIdBytes bytes of UTF-8.
// With the ACL's %u it is also the robot's broker user name.
bool isValidRobotId(const QString &id, QString *reason);

// The field names of commands, replies and statuses, for every side that
// builds or reads them (the bridge, the dashboard's backends): the request
// core's, and those of the robot's status.
namespace field {
extern const QString &op;
extern const QString &ops;
extern const QString &component;
extern const QString &object;
extern const QString &meta;
extern const QString &value;
extern const QString &status;
extern const QString &reason;
extern const QString &results;
extern const QString &deadline;
extern const QString state;
extern const QString module;
extern const QString protocol;
extern const QString since;
extern const QString site;
} // namespace field

// Commands and replies are the request core's (docs/api.md); these names
// and forwarding functions keep the fleet's users as they were.
using Op = core::Op;
using Request = core::Operation;
using Command = core::Command;
using Status = core::Status;
using Result = core::Result;
using Reply = core::Reply;

inline QString opName(Op op)
{
    return core::opName(op);
}
// core::parseCommand() of a cmd payload.
inline bool parseCommand(const QByteArray &payload, Command *command, QString *reason)
{
    return core::parseCommand(payload, command, reason);
}
// The payload a client publishes (what parseCommand() reads back).
inline QByteArray commandJson(const Command &command)
{
    return core::commandBytes(command);
}
inline QString statusName(Status status)
{
    return core::statusName(status);
}
inline std::optional<Status> statusFromName(const QString &name)
{
    return core::statusFromName(name);
}
// The status of a module's reply (zu::wire::Status); an unknown code is Malformed.
inline Status statusFromWire(int code)
{
    return core::statusFromWire(quint8(code));
}
// The text of a time in commands and replies: ISO 8601 UTC with milliseconds.
inline QString timeText(const QDateTime &time)
{
    return core::timeText(time);
}
// The reply to a single request.
QByteArray replyJson(const Result &result);
// The reply to a batch: "status" (and "reason") of the first result that is
// not ok (ok when all are), "results" one entry per operation that ran.
QByteArray batchReplyJson(const QVector<Result> &results);
inline bool parseReply(const QByteArray &payload, Reply *reply, QString *error)
{
    return core::parseReply(payload, reply, error);
}

enum class RobotState {
    Online,           // the bridge is up and its module connected
    ModuleAbsent,     // the bridge is up, no module
    Offline,          // the bridge stopped in order
    ConnectionBroken, // the broker lost the bridge (its will)
};
QString stateName(RobotState state);

// The retained content of the status topic.
struct RobotStatus
{
    RobotState state = RobotState::ModuleAbsent;
    QString module; // null: no module ("module": null)
    int protocol = kProtocolVersion;
    QDateTime since; // when the state began; invalid: not known ("since": null)
    // The site whose broker the bridge connects to (zuhost serve --site), a
    // valid topic level; null: none, and no "site" member.
    QString site;

    bool operator==(const RobotStatus &other) const
    {
        return state == other.state && module == other.module && protocol == other.protocol &&
               since == other.since && site == other.site;
    }
};
// {"state": ..., "module": NAME or null, "protocol": 1, "since": ISO-8601 UTC
// with milliseconds, or null when not known}, and "site": NAME when it has one.
QByteArray statusJson(const RobotStatus &status);
// Reads a status message; fields it does not know are ignored. A missing or
// null "since" is an invalid time (not known); a missing "site" is none.
bool parseStatus(const QByteArray &payload, RobotStatus *status, QString *error);
// The status as a reader keeps it. A connection-broken status is the
// bridge's will, which the broker publishes when it loses the bridge, long
// after the bridge wrote it: no time in it (this bridge's has none, earlier
// ones carried their connection's) says when the connection broke. Seen as
// it comes (`retained` false) the break is its `arrival`; a retained one was
// published before the reader subscribed, at a time nobody knows: since is
// invalid. Any other status is kept as it is.
RobotStatus receivedStatus(const RobotStatus &status, bool retained, const QDateTime &arrival);

} // namespace mqtt::fleet
