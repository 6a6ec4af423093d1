/*
 * Translates between the control socket's messages and the program's own types, and works out
 * where that socket lies. Each message is one JSON object on a line of its own: encode() writes
 * it, LineReader cuts the incoming bytes back into objects, and typeOf() tells which reader
 * applies. Requests are checked field by field, since a wrong one has to be answered with a
 * reason; results and events are read leniently, with zero or empty for what is absent. Byte
 * strings travel as hexadecimal text, as JSON has no type for them.
 */
#include "host/controlprotocol.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <unistd.h>

namespace host::control {

namespace {

// Request operations by name, as they travel.
struct OpName
{
    ModuleRequest::Op op;
    const char *name;
};
// Read in both directions, by requestJson() and requestFromJson(), so an operation added here is
// known to both. The text of the unknown "op" error lists the names separately.
const OpName kOps[] = {
    {ModuleRequest::Read, "read"},
    {ModuleRequest::Write, "write"},
    {ModuleRequest::Describe, "describe"},
    {ModuleRequest::Ping, "ping"},
};

struct KindName
{
    RequestOutcome::Kind kind;
    const char *name;
};
// Used by resultJson() to write and by outcomeFromJson() to read; a kind that is not listed would
// travel without its "outcome".
const KindName kKinds[] = {
    {RequestOutcome::Replied, "replied"},        {RequestOutcome::TimedOut, "timeout"},
    {RequestOutcome::ModuleLost, "module-lost"}, {RequestOutcome::NotSent, "not-sent"},
    {RequestOutcome::DaemonLost, "daemon-lost"},
};

QByteArray fromHex(const QJsonValue &value)
{
    // A value that is absent or not a string gives an empty array.
    return QByteArray::fromHex(value.toString().toLatin1());
}

QString toHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// A JSON number that is an integer in [min, max].
bool integer(const QJsonValue &value, double min, double max, double &out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // The range is tested first, because converting a double that does not fit qint64 is
    // undefined. The last test refuses fractions: 3.5 converts to 3, which differs.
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

// The order matters: findSocket() takes the first folder that holds the socket, and serveSocket()
// uses only the first folder. Root with XDG_RUNTIME_DIR set gets both, with the runtime folder
// ahead. The list is empty for another user without that variable.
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
        // Tells only that the path exists, not that anything listens there.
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
    return QDir(directories.first()).filePath(socketName(port));
}

QByteArray encode(const QJsonObject &message)
{
    // Compact JSON holds no raw line break, since one inside a string is written as an escape, so
    // the added '\n' marks the end of the message without doubt.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

void LineReader::append(const QByteArray &bytes)
{
    // The lines already read are dropped here and not in next(), so taking many lines from one
    // chunk does not shift the buffer each time.
    if (m_offset > 0) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);
}

LineReader::Result LineReader::next(QJsonObject &message, QString *error)
{
    const int end = m_buffer.indexOf('\n', m_offset);
    // An unfinished line is measured too, so a peer that never ends its line is noticed as soon as
    // the limit is passed. TooLong leaves m_offset where it is, so further calls report it again.
    if (end < 0)
        return m_buffer.size() - m_offset > kMaxLineBytes ? TooLong : NeedMore;
    if (end - m_offset > kMaxLineBytes)
        return TooLong;
    const QByteArray line = m_buffer.mid(m_offset, end - m_offset);
    // Moved on before parsing, so after Invalid the next call goes on with the following line.
    // With two lines of "{}" waiting, the offset goes from 0 to 3 and then to 6.
    m_offset = end + 1;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (!document.isObject()) {
        // Text such as [1] parses without an error but is no object, hence the two messages.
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
    return message.value(QStringLiteral("type")).toString();
}

QJsonObject requestJson(quint64 id, const ModuleRequest &request)
{
    // JSON numbers are doubles here, which hold integers exactly up to 2^53; requestFromJson()
    // accepts ids up to that same bound.
    QJsonObject json{{QStringLiteral("type"), kRequest},
                     {QStringLiteral("id"), double(id)},
                     {QStringLiteral("timeoutMs"), request.timeoutMs}};
    for (const OpName &op : kOps) {
        if (op.op == request.op)
            json.insert(QStringLiteral("op"), QLatin1String(op.name));
    }
    if (request.op == ModuleRequest::Read || request.op == ModuleRequest::Write) {
        json.insert(QStringLiteral("component"), double(request.componentId));
        json.insert(QStringLiteral("object"), request.objectName);
        json.insert(QStringLiteral("meta"), request.meta);
    }
    if (request.op == ModuleRequest::Write)
        json.insert(QStringLiteral("payload"), toHex(request.payload));
    return json;
}

bool requestFromJson(const QJsonObject &message, quint64 &id, ModuleRequest &request,
                     QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    double number = 0;
    if (!integer(message.value(QStringLiteral("id")), 0, 9007199254740992.0, number))
        return fail(QStringLiteral("a request needs an \"id\": an integer from 0 to 2^53"));
    // Set as soon as it is valid, so when a later field is refused the caller already has the id
    // to answer with.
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
    // The default holds when the field is absent; a field that is present but wrong is an error
    // and does not fall back to it.
    request.timeoutMs = ModuleLink::kDefaultReplyTimeoutMs;
    if (message.contains(QStringLiteral("timeoutMs"))) {
        // The upper bound is 24 hours in milliseconds and fits an int, so the cast below loses
        // nothing.
        if (!integer(message.value(QStringLiteral("timeoutMs")), -1, 86400000.0, number))
            return fail(QStringLiteral("\"timeoutMs\" is an integer from -1 (none) to 86400000"));
        request.timeoutMs = int(number);
    }
    if (request.op == ModuleRequest::Read || request.op == ModuleRequest::Write) {
        // The bound is the largest quint32, so the cast keeps the id unchanged. An absent field is
        // not a number and fails here as well.
        if (!integer(message.value(QStringLiteral("component")), 0, 4294967295.0, number))
            return fail(QStringLiteral("\"component\" is a component id from 0 to 4294967295"));
        request.componentId = quint32(number);
        if (!message.value(QStringLiteral("object")).isString())
            return fail(QStringLiteral("\"object\" is an object's name"));
        request.objectName = message.value(QStringLiteral("object")).toString();
        // Optional: without it request.meta keeps what the caller passed in.
        if (message.contains(QStringLiteral("meta"))) {
            if (!integer(message.value(QStringLiteral("meta")), -2147483648.0, 2147483647.0,
                         number))
                return fail(QStringLiteral("\"meta\" is a 32-bit integer"));
            request.meta = qint32(number);
        }
    }
    if (request.op == ModuleRequest::Write) {
        const QString hex = message.value(QStringLiteral("payload")).toString();
        if (hex.size() % 2 != 0 || QByteArray::fromHex(hex.toLatin1()).size() != hex.size() / 2)
            return fail(QStringLiteral("\"payload\" is hexadecimal digit pairs"));
        request.payload = fromHex(hex);
    }
    return true;
}

QJsonObject resultJson(quint64 id, const RequestOutcome &outcome)
{
    QJsonObject json{{QStringLiteral("type"), kResult}, {QStringLiteral("id"), double(id)}};
    for (const KindName &kind : kKinds) {
        if (kind.kind == outcome.kind)
            json.insert(QStringLiteral("outcome"), QLatin1String(kind.name));
    }
    // A reply and an error text exclude each other: only an outcome with a reply carries status,
    // data and time, the others carry just the reason.
    if (outcome.kind == RequestOutcome::Replied) {
        json.insert(QStringLiteral("status"), int(outcome.reply.status));
        json.insert(QStringLiteral("result"), int(outcome.reply.result));
        json.insert(QStringLiteral("data"), toHex(outcome.reply.data));
        // Exact up to 2^53 ns, which is about 104 days.
        json.insert(QStringLiteral("roundTripNs"), double(outcome.roundTripNs));
    } else {
        json.insert(QStringLiteral("error"), outcome.error);
    }
    return json;
}

RequestOutcome outcomeFromJson(const QJsonObject &message)
{
    RequestOutcome outcome;
    const QString kindName = message.value(QStringLiteral("outcome")).toString();
    // Assumed until the name is found in kKinds, so an unknown or absent "outcome" still ends as a
    // failure with a text. A match replaces both the kind and the error.
    outcome.kind = RequestOutcome::DaemonLost;
    outcome.error =
        QStringLiteral("the daemon sent an outcome of no known kind ('%1')").arg(kindName);
    for (const KindName &kind : kKinds) {
        if (kindName == QLatin1String(kind.name)) {
            outcome.kind = kind.kind;
            outcome.error = message.value(QStringLiteral("error")).toString();
        }
    }
    outcome.reply.requestId = quint32(message.value(QStringLiteral("id")).toDouble());
    outcome.reply.status = quint8(message.value(QStringLiteral("status")).toInt());
    outcome.reply.result = quint8(message.value(QStringLiteral("result")).toInt());
    outcome.reply.data = fromHex(message.value(QStringLiteral("data")));
    outcome.roundTripNs = qint64(message.value(QStringLiteral("roundTripNs")).toDouble());
    return outcome;
}

QJsonObject eventJson(const zu::wire::EventMessage &event, qint64 receivedMs)
{
    // The value stays bare bytes in hexadecimal; no type goes with it, so the receiver needs the
    // module's description to format it.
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
    if (receivedMs)
        *receivedMs = qint64(message.value(QStringLiteral("timeMs")).toDouble());
    return event;
}

QJsonObject moduleJson(const HostServer &server)
{
    QJsonObject json{{QStringLiteral("type"), kModule},
                     {QStringLiteral("connected"), server.isModuleConnected()}};
    // Without a module the message holds just its type and "connected" as false, so a receiver has
    // to test that before it reads the other fields.
    if (server.isModuleConnected()) {
        json.insert(QStringLiteral("name"), server.moduleName());
        json.insert(QStringLiteral("peer"), server.modulePeer());
        json.insert(QStringLiteral("version"), int(server.moduleVersion()));
        // The description goes in as a string that holds JSON text, not as a nested object, so the
        // receiver has to parse it in a second step.
        json.insert(QStringLiteral("description"), QString::fromUtf8(server.descriptionJson()));
    }
    return json;
}

} // namespace host::control
