#pragma once

#include "core/modulerequest.h"
#include "core/vocabulary.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

// Replies as every front-end sends them (docs/api.md, "Replies"): one
// dialect. Pure functions on plain values.
namespace core {

// The outcome of one operation.
struct Result
{
    Status status = Status::Ok;
    QString reason; // set for every status but ok
    // read, write, drive: type, value, text[, note][, frame]; describe: value; ping: ms
    QJsonObject members;
    // Not in JSON: for zuhost's text lines and exit codes.
    Op op = Op::Ping;
    QByteArray bytes; // read, drive: the bytes read; write: written (local runs)
    qint64 roundTripNs = 0;
    RequestOutcome::Kind outcome = RequestOutcome::Replied; // how the deciding request ended
    bool byModule = false; // the module's own refusal (exit 1, not 2)
};

// The reply to a command.
struct Reply
{
    Result result;           // single: the op's; batch: status/reason of the first failure, or ok
    QVector<Result> results; // batch: one per op that ran, up to and including the first failure
    bool batch = false;      // a batch refused before anything ran has no "results"
};

// A reply refused before anything ran: no "results".
Reply refused(Status status, const QString &reason);
// The status of a request's outcome, and its reason: a module's reply by its
// code (the module's text, printable, as the reason of a refusal), TimedOut
// as timeout, every other kind as module-absent.
Status statusOf(const RequestOutcome &outcome, QString *reason);
// {"status", "reason" unless ok, and the members}.
QJsonObject resultJson(const Result &result);
// A single reply is its result's JSON; a batch's adds "results".
QJsonObject replyJson(const Reply &reply);
QByteArray replyBytes(const Reply &reply); // compact
// Reads a reply back (the JSON parts of it). On failure returns false,
// leaves `reply` as it was and says why in `error`.
bool parseReply(const QJsonObject &json, Reply *reply, QString *error);
bool parseReply(const QByteArray &payload, Reply *reply, QString *error);

} // namespace core
