/*
 * Turns results into a reply's JSON, reads that JSON back, and maps the outcome of a module
 * request to a status and reason. Writing goes from replyBytes() through replyJson() to
 * resultJson(), which serves the reply itself and each batch entry. Reading mirrors this, from the
 * text to the object to parseResult(). In both directions the presence of "results" marks a batch.
 */
#include "core/reply.h"
#include "zutools/jsontext.h"

#include "core/command.h"
#include "zutools/valueformat.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace core {

namespace {

bool fail(QString *error, const QString &why)
{
    *error = why;
    return false;
}

bool parseResult(const QJsonObject &object, Result *out, QString *error)
{
    const QJsonValue status = object.value(field::status);
    // toString() gives an empty string for a missing or non-string value, so the type is tested as
    // well; it also picks the message.
    const std::optional<Status> parsed = statusFromName(status.toString());
    if (!status.isString() || !parsed)
        return fail(
            error, status.isString()
                       ? QStringLiteral("unknown status %1").arg(quotedForReason(status.toString()))
                       : QStringLiteral("no \"status\""));
    const QJsonValue reason = object.value(field::reason);
    // A missing reason is accepted whatever the status and becomes an empty string.
    if (!reason.isUndefined() && !reason.isString())
        return fail(error, QStringLiteral("\"reason\" must be a string"));
    Result result;
    result.status = *parsed;
    result.reason = reason.toString();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Other members are kept as they came, so resultJson() writes them out again. A "results"
        // inside a batch entry is dropped here, since batches do not nest.
        if (it.key() != field::status && it.key() != field::reason && it.key() != field::results)
            result.members.insert(it.key(), it.value());
    }
    *out = result;
    return true;
}

} // namespace

Reply refused(Status status, const QString &reason)
{
    Reply reply;
    reply.result.status = status;
    reply.result.reason = reason;
    return reply;
}

Status statusOf(const RequestOutcome &outcome, QString *reason)
{
    switch (outcome.kind) {
    case RequestOutcome::Replied: {
        const quint8 code = outcome.reply.status;
        const Status status = statusFromWire(code);
        // `reason` is not touched on ok: text the caller had in it stays.
        if (status == Status::Ok)
            return status;
        const QString text = zu::valueformat::printable(QString::fromUtf8(outcome.reply.data));
        // Malformed with a different raw code means the code has no status of its own. Its number
        // is then reported, even when the module sent a text.
        if (status == Status::Malformed && code != zu::wire::Malformed)
            *reason = QStringLiteral("the module answered with the unknown status %1").arg(code);
        else if (!text.isEmpty())
            *reason = text;
        else
            *reason = QStringLiteral("the module answered %1").arg(statusName(status));
        return status;
    }
    case RequestOutcome::TimedOut:
        *reason = outcome.error;
        return Status::Timeout;
    // The kinds are listed without a default label, so a compiler's switch warning can point at
    // one added later.
    case RequestOutcome::ModuleLost:
    case RequestOutcome::NotSent:
    case RequestOutcome::DaemonLost:
    case RequestOutcome::RobotUnavailable:
        break;
    }
    *reason = outcome.error;
    return Status::ModuleAbsent;
}

QJsonObject resultJson(const Result &result)
{
    QJsonObject json = result.members;
    // Inserted after the members are copied, so a member of the same name cannot override the
    // status.
    json.insert(field::status, statusName(result.status));
    // A failure carries the key even when its reason is empty, an ok result only when there is a
    // text. The removal drops a "reason" that came in with the members.
    if (result.status != Status::Ok || !result.reason.isEmpty())
        json.insert(field::reason, result.reason);
    else
        json.remove(field::reason);
    return json;
}

QJsonObject replyJson(const Reply &reply)
{
    QJsonObject json = resultJson(reply.result);
    // A batch with an empty list still gets "results": [], which parseReply() reads back as a
    // batch.
    if (reply.batch) {
        QJsonArray results;
        for (const Result &result : reply.results)
            results.append(resultJson(result));
        json.insert(field::results, results);
    }
    return json;
}

QByteArray replyBytes(const Reply &reply)
{
    return QJsonDocument(replyJson(reply)).toJson(QJsonDocument::Compact);
}

bool parseReply(const QJsonObject &json, Reply *reply, QString *error)
{
    Reply parsed;
    if (!parseResult(json, &parsed.result, error))
        return false;
    const QJsonValue results = json.value(field::results);
    if (!results.isUndefined()) {
        if (!results.isArray())
            return fail(error, QStringLiteral("\"results\" must be an array"));
        parsed.batch = true;
        const QJsonArray array = results.toArray();
        for (int i = 0; i < array.size(); ++i) {
            Result result;
            if (!array.at(i).isObject())
                return fail(error, QStringLiteral("results[%1]: not an object").arg(i));
            // The inner text is inserted last, so a "%1" within it is not taken for a place
            // marker. A fault in the second entry starts with "results[1]: ".
            if (!parseResult(array.at(i).toObject(), &result, error)) {
                *error = QStringLiteral("results[%1]: %2").arg(i).arg(*error);
                return false;
            }
            parsed.results.append(result);
        }
    }
    *reply = parsed;
    return true;
}

bool parseReply(const QByteArray &payload, Reply *reply, QString *error)
{
    QString key;
    // Checked on the raw text, because QJsonDocument keeps one value of a repeated key and the
    // parsed object no longer shows the clash.
    if (zu::json::hasDuplicateKey(payload, &key))
        return fail(error, zu::json::duplicateKeyText(key));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(error, QStringLiteral("not JSON: %1 at byte %2")
                               .arg(parseError.errorString())
                               .arg(parseError.offset));
    if (!document.isObject())
        return fail(error, QStringLiteral("not a JSON object"));
    return parseReply(document.object(), reply, error);
}

} // namespace core
