#pragma once

#include "mqttconstants.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVector>

#include <optional>

// The messages of a robot's topics under zu/v1/ROBOT/ (docs/mqtt.md): the
// topic names, the command requests on "cmd" and their replies, and the
// retained status. Pure functions on plain values, no sockets; values stay
// JSON here (turning them into an object's wire bytes needs its type and is
// the bridge's part).
namespace zu::fleet {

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
// builds or reads them (the bridge, the dashboard's backends).
namespace field {
extern const QString op;
extern const QString ops;
extern const QString component;
extern const QString object;
extern const QString meta;
extern const QString value;
extern const QString status;
extern const QString reason;
extern const QString results;
extern const QString state;
extern const QString module;
extern const QString protocol;
extern const QString since;
extern const QString deadline;
} // namespace field

enum class Op { Read, Write, Describe, Ping };
QString opName(Op op);

// One operation of a command.
struct Request
{
    Op op = Op::Ping;
    QString component;                  // read, write: the name as given (empty when by id)
    std::optional<quint32> componentId; // read, write: given as a number
    QString object;                     // read, write
    qint32 meta = 0;                    // read, write
    QJsonValue value;                   // write: as sent; its type is checked against the object's

    bool operator==(const Request &other) const;
};

// What a cmd payload asks for: one request, or a batch ({"ops": [...]}) run
// in order with nothing from any other client in between.
struct Command
{
    QVector<Request> ops; // one for a single request
    bool batch = false;
    // The time after which nothing of the command may start ("deadline": an
    // ISO 8601 time with its zone, beside "op" or "ops"); invalid: none.
    QDateTime deadline;

    bool operator==(const Command &other) const
    {
        return batch == other.batch && ops == other.ops && deadline == other.deadline;
    }
};

// Parses a cmd payload. On failure returns false, leaves `command` as it was
// and gives the reason of the bad-request reply: not JSON, not an object, an
// unknown op, an unknown field or one that does not belong to the op, a
// missing field, a field of the wrong type, an empty or oversized batch, a
// batch inside a batch, a deadline that is no time with its zone, a payload
// over kMaxCommandBytes.
bool parseCommand(const QByteArray &payload, Command *command, QString *reason);
// The payload a client publishes (what parseCommand() reads back).
QByteArray commandJson(const Command &command);

// The outcome of one operation, as a reply names it.
enum class Status {
    Ok,
    UnknownComponent,
    UnknownObject,
    NotReadable,
    NotWritable,
    Malformed,    // the module refused the value's encoding
    BadRequest,   // the request itself is wrong; see the reason
    ModuleAbsent, // the bridge has no module connected
    Timeout,      // the module did not answer in time
    Expired,      // the command's deadline passed before it (or this request) could start
};
QString statusName(Status status);
// The text of a time in commands and replies: ISO 8601 UTC with milliseconds.
QString timeText(const QDateTime &time);
std::optional<Status> statusFromName(const QString &name);
// The status of a module's reply (zu::wire::Status); an unknown code is Malformed.
Status statusFromWire(int code);

struct Result
{
    Status status = Status::Ok;
    QJsonValue value = QJsonValue::Undefined; // undefined or null: no "value"
    QString reason;                           // empty: no "reason"

    bool operator==(const Result &other) const
    {
        return status == other.status && value == other.value && reason == other.reason;
    }
};

// The reply to a single request: {"status": ..., "value": ..., "reason": ...}.
QByteArray replyJson(const Result &result);
// The reply to a batch: "status" is that of the first result that is not ok
// (ok when all are), "results" one entry per operation that ran.
QByteArray batchReplyJson(const QVector<Result> &results);

// A reply as a client reads it.
struct Reply
{
    Result result;           // the top level: status, value, reason
    QVector<Result> results; // a batch's
    bool batch = false;
};
bool parseReply(const QByteArray &payload, Reply *reply, QString *error);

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
    QDateTime since; // when the state began

    bool operator==(const RobotStatus &other) const
    {
        return state == other.state && module == other.module && protocol == other.protocol &&
               since == other.since;
    }
};
// {"state": ..., "module": NAME or null, "protocol": 1, "since": ISO-8601 UTC
// with milliseconds}.
QByteArray statusJson(const RobotStatus &status);
// Reads a status message; fields it does not know are ignored.
bool parseStatus(const QByteArray &payload, RobotStatus *status, QString *error);

} // namespace zu::fleet
