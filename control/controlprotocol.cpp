/*
 * Turns requests, commands, replies, events and module state into one-line JSON messages and back,
 * and works out where the daemon's socket lives. A sender builds an object with one of the Json
 * functions and frames it with encode(); a receiver feeds raw bytes to LineReader, asks typeOf()
 * what came, and picks the matching reader. Readers of what a client sends check types and ranges
 * and give a reason when they refuse, while outcomes and events are read leniently, with missing
 * fields taken as zero or empty. Byte strings travel as hexadecimal text and enum values as the
 * names in the tables below, which both directions share.
 */
#include "control/controlprotocol.h"
#include "zutools/jsontext.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <unistd.h>

namespace control {

namespace {

// Request operations by name, as they travel.
struct OpName
{
    session::ModuleRequest::Op op;
    const char *name;
};
// Writer and reader both walk this table, so an operation without a row would go out with no "op"
// and be refused on arrival. The names are also spelled out in requestFromJson()'s error text,
// which has to be kept in step by hand.
const OpName kOps[] = {
    {session::ModuleRequest::Read, "read"},
    {session::ModuleRequest::Write, "write"},
    {session::ModuleRequest::Describe, "describe"},
    {session::ModuleRequest::Ping, "ping"},
};

struct KindName
{
    session::RequestOutcome::Kind kind;
    const char *name;
};
// Used for a request's outcome and for the outcome inside each command result. A kind without a
// row is written with no "outcome" at all, and outcomeFromJson() then reads it as DaemonLost.
const KindName kKinds[] = {
    {session::RequestOutcome::Replied, "replied"},
    {session::RequestOutcome::TimedOut, "timeout"},
    {session::RequestOutcome::ModuleLost, "module-lost"},
    {session::RequestOutcome::NotSent, "not-sent"},
    {session::RequestOutcome::DaemonLost, "daemon-lost"},
    {session::RequestOutcome::RobotUnavailable, "robot-unavailable"},
};

// The longest bound of a request or command, in milliseconds: a day.
constexpr double kMaxTimeoutMs = 86400000.0;
// Ids travel as JSON numbers, which are doubles here, so they are bounded to the range in which
// neighbouring integers stay distinct. Above it two ids could become the same number and an answer
// could reach the wrong request.
constexpr double kMaxId = core::kMaxExactJsonInteger;

// Cannot fail: QByteArray::fromHex() skips characters that are no hex digits, and a value that is
// no string gives an empty array. A caller that has to refuse malformed text must test it before
// calling this.
QByteArray fromHex(const QJsonValue &value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

// Two lowercase digits a byte, so the bytes 0x0a 0xff become "0aff" and a payload doubles in
// length on the wire.
QString toHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// A JSON number that is an integer in [min, max].
bool integer(const QJsonValue &value, double min, double max, double &out)
{
    // A number in quotes is refused too: "5" is a string, not a double. `out` is left as it was
    // whenever the answer is false.
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // The range is tested before the cast, because converting a double that does not fit qint64 is
    // undefined. The round trip then finds fractions: 1.5 becomes 1, which differs from 1.5, and
    // is refused.
    if (d < min || d > max || d != double(qint64(d)))
        return false;
    out = d;
    return true;
}

} // namespace

QString socketName(quint16 port)
{
    return QStringLiteral("%1.sock").arg(port);
}

// The order matters, since serveSocket() takes the first entry and findSocket() the first that has
// the file. Root with XDG_RUNTIME_DIR set gets both folders, the runtime one in front; another
// user without the variable gets an empty list.
QStringList socketDirectories()
{
    QStringList directories;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        directories << QDir(runtime).filePath(QStringLiteral("zuhost"));
    if (::geteuid() == 0)
        directories << QStringLiteral("/run/zuhost");
    return directories;
}

QString findSocket(quint16 port)
{
    for (const QString &directory : socketDirectories()) {
        const QString path = QDir(directory).filePath(socketName(port));
        // Only the presence of the file is tested, so a socket left behind by a stopped daemon is
        // returned as well; whether anybody listens shows on connecting.
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

QString serveSocket(quint16 port, QString *error)
{
    const QStringList directories = socketDirectories();
    if (directories.isEmpty()) {
        if (error)
            *error = QStringLiteral("no folder for the control socket: XDG_RUNTIME_DIR is not "
                                    "set (give --control PATH)");
        return QString();
    }
    // Only names the path. The folder may not exist yet; ControlServer::listen() creates it.
    return QDir(directories.first()).filePath(socketName(port));
}

QByteArray encode(const QJsonObject &message)
{
    // Newlines inside strings are escaped by the JSON writer and the compact form adds none, so
    // the one appended here is the only raw newline and can mark the end of the message.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

void LineReader::append(const QByteArray &bytes)
{
    // With "A\nB\nC" buffered and both whole lines read, m_offset is 4: the first four bytes go,
    // "C" stays, and the new bytes continue that unfinished line.
    if (m_offset > 0) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

LineReader::Result LineReader::next(QJsonObject &message, QString *error)
{
    const int end = m_buffer.indexOf('\n', m_offset);
    // The bound covers a line still without its newline, or a peer that never ends its line would
    // make the buffer grow without limit. A line of exactly kMaxLineBytes still passes. On TooLong
    // the offset stays put, so a further call reports the same again.
    if (end < 0)
        return m_buffer.size() - m_offset > kMaxLineBytes ? TooLong : NeedMore;
    if (end - m_offset > kMaxLineBytes)
        return TooLong;
    const QByteArray line = m_buffer.mid(m_offset, end - m_offset);
    // Moved past the newline before the line is parsed, so that an Invalid line is used up and the
    // next call goes on with the one after it.
    m_offset = end + 1;
    QString key;
    // Looked for in the raw text, because a parsed QJsonObject holds a single value for each key
    // and no longer shows that a key came twice.
    if (zu::json::hasDuplicateKey(line, &key)) {
        if (error)
            *error = zu::json::duplicateKeyText(key);
        return Invalid;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    // Covers two cases: text that does not parse leaves a null document, and an array parses well
    // but is no object. parseError tells them apart for the message.
    if (!document.isObject()) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError
                         ? QStringLiteral("not JSON: %1 at byte %2")
                               .arg(parseError.errorString())
                               .arg(parseError.offset)
                         : QStringLiteral("not a JSON object");
        return Invalid;
    }
    message = document.object();
    return Message;
}

QString typeOf(const QJsonObject &message)
{
    // A missing "type", or one that is no string, gives an empty string, which ends among the
    // unknown types when the message is dispatched.
    return message.value(QStringLiteral("type")).toString();
}

QJsonObject requestJson(quint64 id, const session::ModuleRequest &request)
{
    QJsonObject json{{QStringLiteral("type"), kRequest},
                     {QStringLiteral("id"), double(id)},
                     {QStringLiteral("timeoutMs"), request.timeoutMs}};
    for (const OpName &op : kOps) {
        if (op.op == request.op)
            json.insert(QStringLiteral("op"), QLatin1String(op.name));
    }
    // Describe and ping address no object, so their messages end with id, timeout and op.
    if (request.op == session::ModuleRequest::Read || request.op == session::ModuleRequest::Write) {
        json.insert(QStringLiteral("component"), double(request.componentId));
        json.insert(QStringLiteral("object"), request.objectName);
        json.insert(QStringLiteral("meta"), request.meta);
    }
    if (request.op == session::ModuleRequest::Write)
        json.insert(QStringLiteral("payload"), toHex(request.payload));
    return json;
}

bool requestFromJson(const QJsonObject &message, quint64 &id, session::ModuleRequest &request,
                     QString *error)
{
    // Returns false so that a check can report and leave in one statement; `error` may be null.
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    double number = 0;
    if (!integer(message.value(QStringLiteral("id")), 0, kMaxId, number))
        return fail(QStringLiteral("a request needs an \"id\": an integer from 0 to 2^53"));
    // The outputs are filled in as each field passes. After a false return `id` and `request` may
    // hold part of the message and must not be used.
    id = quint64(number);
    const QString opName = message.value(QStringLiteral("op")).toString();
    bool known = false;
    for (const OpName &op : kOps) {
        if (opName == QLatin1String(op.name)) {
            request.op = op.op;
            known = true;
        }
    }
    if (!known)
        return fail(
            QStringLiteral("unknown \"op\" '%1' (read, write, describe, ping)").arg(opName));
    // Set before the optional field is looked at, so a message without "timeoutMs" gets the link's
    // default and not whatever `request` held before.
    request.timeoutMs = session::ModuleLink::kDefaultReplyTimeoutMs;
    if (message.contains(QStringLiteral("timeoutMs"))) {
        if (!integer(message.value(QStringLiteral("timeoutMs")), -1, kMaxTimeoutMs, number))
            return fail(QStringLiteral("\"timeoutMs\" is an integer from -1 (none) to 86400000"));
        request.timeoutMs = int(number);
    }
    if (request.op == session::ModuleRequest::Read || request.op == session::ModuleRequest::Write) {
        if (!integer(message.value(QStringLiteral("component")), 0, 4294967295.0, number))
            return fail(QStringLiteral("\"component\" is a component id from 0 to 4294967295"));
        request.componentId = quint32(number);
        if (!message.value(QStringLiteral("object")).isString())
            return fail(QStringLiteral("\"object\" is an object's name"));
        request.objectName = message.value(QStringLiteral("object")).toString();
        // Optional: when it is missing, request.meta keeps the value the caller's object came
        // with.
        if (message.contains(QStringLiteral("meta"))) {
            if (!integer(message.value(QStringLiteral("meta")), -2147483648.0, 2147483647.0,
                         number))
                return fail(QStringLiteral("\"meta\" is a 32-bit integer"));
            request.meta = qint32(number);
        }
    }
    if (request.op == session::ModuleRequest::Write) {
        const QString hex = message.value(QStringLiteral("payload")).toString();
        if (hex.size() % 2 != 0 || QByteArray::fromHex(hex.toLatin1()).size() != hex.size() / 2)
            return fail(QStringLiteral("\"payload\" is hexadecimal digit pairs"));
        request.payload = fromHex(hex);
    }
    return true;
}

QJsonObject resultJson(quint64 id, const session::RequestOutcome &outcome)
{
    QJsonObject json{{QStringLiteral("type"), kResult}, {QStringLiteral("id"), double(id)}};
    for (const KindName &kind : kKinds) {
        if (kind.kind == outcome.kind)
            json.insert(QStringLiteral("outcome"), QLatin1String(kind.name));
    }
    // Replied means the module answered, even if its status or result reports a refusal. The other
    // kinds have no reply to show and carry the error text instead.
    if (outcome.kind == session::RequestOutcome::Replied) {
        json.insert(QStringLiteral("status"), int(outcome.reply.status));
        json.insert(QStringLiteral("result"), int(outcome.reply.result));
        json.insert(QStringLiteral("data"), toHex(outcome.reply.data));
        json.insert(QStringLiteral("roundTripNs"), double(outcome.roundTripNs));
    } else {
        json.insert(QStringLiteral("error"), outcome.error);
    }
    return json;
}

session::RequestOutcome outcomeFromJson(const QJsonObject &message)
{
    session::RequestOutcome outcome;
    const QString kindName = message.value(QStringLiteral("outcome")).toString();
    // Assumed until the name is found in the table, so that an outcome this side does not know
    // ends the request as a failure with an explanation rather than passing for a reply.
    outcome.kind = session::RequestOutcome::DaemonLost;
    outcome.error =
        QStringLiteral("the daemon sent an outcome of no known kind ('%1')").arg(kindName);
    for (const KindName &kind : kKinds) {
        if (kindName == QLatin1String(kind.name)) {
            outcome.kind = kind.kind;
            outcome.error = message.value(QStringLiteral("error")).toString();
        }
    }
    // Fields that the sender leaves out for outcomes other than Replied read as zero or empty, so
    // no test of the kind is needed here.
    outcome.reply.requestId = quint32(message.value(QStringLiteral("id")).toDouble());
    outcome.reply.status = quint8(message.value(QStringLiteral("status")).toInt());
    outcome.reply.result = quint8(message.value(QStringLiteral("result")).toInt());
    outcome.reply.data = fromHex(message.value(QStringLiteral("data")));
    outcome.roundTripNs = qint64(message.value(QStringLiteral("roundTripNs")).toDouble());
    return outcome;
}

QJsonObject commandJson(quint64 id, const core::Command &command,
                        const core::RunOptions &options)
{
    QJsonObject json{{QStringLiteral("type"), kCommand},
                     {QStringLiteral("id"), double(id)},
                     {QStringLiteral("command"), core::commandJson(command)},
                     {QStringLiteral("timeoutMs"), options.timeoutMs}};
    // Sent only when set; without it the reader keeps the value a fresh core::RunOptions starts
    // with.
    if (options.values.allowNonFinite)
        json.insert(QStringLiteral("allowNonFinite"), true);
    return json;
}

bool commandFromJson(const QJsonObject &message, quint64 &id, core::Command &command,
                     core::RunOptions &options, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    double number = 0;
    if (!integer(message.value(QStringLiteral("id")), 0, kMaxId, number))
        return fail(QStringLiteral("a command needs an \"id\": an integer from 0 to 2^53"));
    id = quint64(number);
    const QJsonValue body = message.value(QStringLiteral("command"));
    if (!body.isObject())
        return fail(QStringLiteral("a command needs a \"command\": an object (docs/api.md)"));
    // Options and command are built in locals and handed over at the end, so a refused message
    // leaves the caller's two objects untouched, though `id` may be set by then. Success replaces
    // `options` whole, so anything the caller wants in it has to be set afterwards.
    core::RunOptions parsedOptions;
    if (message.contains(QStringLiteral("timeoutMs"))) {
        if (!integer(message.value(QStringLiteral("timeoutMs")), -1, kMaxTimeoutMs, number))
            return fail(QStringLiteral("\"timeoutMs\" is an integer from -1 (none) to 86400000"));
        parsedOptions.timeoutMs = int(number);
    }
    if (message.contains(QStringLiteral("allowNonFinite"))) {
        if (!message.value(QStringLiteral("allowNonFinite")).isBool())
            return fail(QStringLiteral("\"allowNonFinite\" is true or false"));
        parsedOptions.values.allowNonFinite =
            message.value(QStringLiteral("allowNonFinite")).toBool();
    }
    core::Command parsed;
    QString reason;
    if (!core::parseCommand(body.toObject(), &parsed, &reason))
        return fail(QStringLiteral("the command: %1").arg(reason));
    command = parsed;
    options = parsedOptions;
    return true;
}

namespace {

QJsonObject resultDetail(const core::Result &result)
{
    QJsonObject json{{QStringLiteral("op"), core::opName(result.op)},
                     {QStringLiteral("bytes"), toHex(result.bytes)},
                     {QStringLiteral("roundTripNs"), double(result.roundTripNs)},
                     {QStringLiteral("byModule"), result.byModule}};
    for (const KindName &kind : kKinds) {
        if (kind.kind == result.outcome)
            json.insert(QStringLiteral("outcome"), QLatin1String(kind.name));
    }
    return json;
}

// Lays the extra fields over a result that core::parseReply() has already filled. An unknown "op"
// or "outcome" leaves the parsed value alone, but bytes, round trip and byModule are overwritten
// regardless, with empty, 0 or false when the detail lacks them.
void applyDetail(const QJsonObject &json, core::Result *result)
{
    if (const std::optional<core::Op> op =
            core::opFromName(json.value(QStringLiteral("op")).toString()))
        result->op = *op;
    result->bytes = fromHex(json.value(QStringLiteral("bytes")));
    result->roundTripNs = qint64(json.value(QStringLiteral("roundTripNs")).toDouble());
    result->byModule = json.value(QStringLiteral("byModule")).toBool();
    const QString kindName = json.value(QStringLiteral("outcome")).toString();
    for (const KindName &kind : kKinds) {
        if (kindName == QLatin1String(kind.name))
            result->outcome = kind.kind;
    }
}

} // namespace

QJsonObject replyJson(quint64 id, const core::Reply &reply)
{
    // One entry for each of reply.results, in the same order, because replyFromJson() pairs the
    // two lists by position.
    QJsonArray results;
    for (const core::Result &result : reply.results)
        results.append(resultDetail(result));
    return {{QStringLiteral("type"), kReply},
            {QStringLiteral("id"), double(id)},
            {QStringLiteral("reply"), core::replyJson(reply)},
            {QStringLiteral("detail"),
             QJsonObject{{QStringLiteral("result"), resultDetail(reply.result)},
                         {QStringLiteral("results"), results}}}};
}

bool replyFromJson(const QJsonObject &message, core::Reply &reply, QString *error)
{
    core::Reply parsed;
    if (!core::parseReply(message.value(QStringLiteral("reply")).toObject(), &parsed, error))
        return false;
    const QJsonObject detail = message.value(QStringLiteral("detail")).toObject();
    applyDetail(detail.value(QStringLiteral("result")).toObject(), &parsed.result);
    const QJsonArray results = detail.value(QStringLiteral("results")).toArray();
    // Stops at the shorter list: with three results and two details, the third result keeps just
    // what core::parseReply() gave it.
    for (int i = 0; i < parsed.results.size() && i < results.size(); ++i)
        applyDetail(results.at(i).toObject(), &parsed.results[i]);
    reply = parsed;
    return true;
}

QJsonObject eventJson(const zu::wire::EventMessage &event, qint64 receivedMs)
{
    return {{QStringLiteral("type"), kEvent},
            {QStringLiteral("component"), double(event.componentId)},
            {QStringLiteral("object"), event.objectName},
            {QStringLiteral("value"), toHex(event.value)},
            {QStringLiteral("timeMs"), double(receivedMs)}};
}

zu::wire::EventMessage eventFromJson(const QJsonObject &message, qint64 *receivedMs)
{
    zu::wire::EventMessage event;
    event.componentId = quint32(message.value(QStringLiteral("component")).toDouble());
    event.objectName = message.value(QStringLiteral("object")).toString();
    event.value = fromHex(message.value(QStringLiteral("value")));
    // A caller that has no use for the time may pass null.
    if (receivedMs)
        *receivedMs = qint64(message.value(QStringLiteral("timeMs")).toDouble());
    return event;
}

QJsonObject moduleJson(const session::ModuleListener &server)
{
    // Without a module the message is only type and "connected": false. With one, the description
    // goes as a string holding JSON text, not as a nested object, so the receiver has to parse it
    // separately.
    QJsonObject json{{QStringLiteral("type"), kModule},
                     {QStringLiteral("connected"), server.isModuleConnected()}};
    if (server.isModuleConnected()) {
        json.insert(QStringLiteral("name"), server.moduleName());
        json.insert(QStringLiteral("peer"), server.modulePeer());
        json.insert(QStringLiteral("version"), int(server.moduleVersion()));
        json.insert(QStringLiteral("description"), QString::fromUtf8(server.descriptionJson()));
    }
    return json;
}

} // namespace control
