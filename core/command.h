#pragma once

#include "core/vocabulary.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVector>

#include <optional>

// Commands as every front-end receives them (docs/api.md, "Requests"): one
// parser for MQTT, HTTP and the control socket. Pure functions on plain
// values.
namespace core {

// One operation of a command, as given: names are not looked up here.
struct Operation
{
    Op op = Op::Ping;
    QString component;                  // read, write, drive: a name, or an id as text
    std::optional<quint32> componentId; // given as a JSON number
    QString object;                     // read, write
    qint32 meta = 0;                    // read, write
    QJsonValue value;                   // write
    QJsonValue a, b;                    // drive

    bool operator==(const Operation &other) const;
};

// What a front-end asks for: one operation, or a batch ({"ops": [..]}) run in
// order with nothing of any other front-end in between.
struct Command
{
    QVector<Operation> ops; // one unless batch
    bool batch = false;
    QDateTime deadline; // UTC; invalid: none. Nothing of the command starts after it

    bool operator==(const Command &other) const;
};

// Parses a command. On failure returns false, leaves `command` as it was and
// gives the reason of the bad-request reply (with "ops[i]: " in a batch): an
// unknown op, an unknown member or one that does not belong to the op, a
// missing member, one of the wrong type, a name over kMaxNameChars, an empty
// or oversized batch, a batch inside a batch, a deadline that is no time with
// its zone.
bool parseCommand(const QJsonObject &json, Command *command, QString *reason);
// The same for a command's JSON text; also refuses one over kMaxCommandBytes,
// an empty one and one that is not a JSON object.
bool parseCommand(const QByteArray &payload, Command *command, QString *reason);
// The JSON that parseCommand() reads back as `command`.
QJsonObject commandJson(const Command &command);
QByteArray commandBytes(const Command &command); // compact
// A time in commands and replies: ISO 8601 UTC with milliseconds.
QString timeText(const QDateTime &time);
// A time for people: local, with milliseconds and the offset from UTC as
// `date -R` writes it ("2026-01-02 04:04:05.000 +0100").
QString localTimeText(const QDateTime &time);
// Whether the command writes (a write or a drive, alone or in a batch).
bool writes(const Command &command);
// The reason of a command given up on after it may have written: whether
// the write reached the module is not known ("the outcome is unknown: WHY").
QString outcomeUnknown(const QString &why);
// A text taken from a request, for a reason: in double quotes, control
// characters, '"' and '\' escaped, and cut short, so that a hostile request
// can make neither the reply nor a log line huge or garbled.
QString quotedForReason(const QString &text);

} // namespace core
