#include "fleetcommand.h"

#include "zutools/zuwire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cmath>
#include <initializer_list>

namespace zu::fleet {

namespace field {
const QString op = QStringLiteral("op");
const QString ops = QStringLiteral("ops");
const QString component = QStringLiteral("component");
const QString object = QStringLiteral("object");
const QString meta = QStringLiteral("meta");
const QString value = QStringLiteral("value");
const QString status = QStringLiteral("status");
const QString reason = QStringLiteral("reason");
const QString results = QStringLiteral("results");
const QString state = QStringLiteral("state");
const QString module = QStringLiteral("module");
const QString protocol = QStringLiteral("protocol");
const QString since = QStringLiteral("since");
const QString deadline = QStringLiteral("deadline");
} // namespace field

namespace {

const QString kRoot = QStringLiteral("zu/v1/");
// Of a request's own text in a reason.
constexpr int kMaxQuotedChars = 40;

// A text taken from a request, quoted for a reason: control characters
// escaped, and cut short, so that a hostile request cannot make the reply or
// a log line huge or garbled.
QString quoted(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (int i = 0; i < text.size() && i < kMaxQuotedChars; ++i) {
        const QChar c = text.at(i);
        if (c.category() == QChar::Other_Control || c == QLatin1Char('"') ||
            c == QLatin1Char('\\'))
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (text.size() > kMaxQuotedChars)
        out += QStringLiteral("...");
    return out + QLatin1Char('"');
}

// An integral JSON number within [min, max].
bool integerIn(const QJsonValue &value, double min, double max, double *out)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < min || number > max)
        return false;
    *out = number;
    return true;
}

struct OpInfo
{
    Op op;
    const char *name;
    bool addressed; // takes component, object and meta
    bool takesValue;
};

constexpr OpInfo kOpInfo[] = {
    {Op::Read, "read", true, false},
    {Op::Write, "write", true, true},
    {Op::Describe, "describe", false, false},
    {Op::Ping, "ping", false, false},
};

const OpInfo &infoFor(Op op)
{
    for (const OpInfo &info : kOpInfo) {
        if (info.op == op)
            return info;
    }
    return kOpInfo[0];
}

bool parseRequest(const QJsonObject &object, Request *out, QString *reason)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString &key = it.key();
        if (key != field::op && key != field::component && key != field::object &&
            key != field::meta && key != field::value) {
            *reason = QStringLiteral("unknown field %1").arg(quoted(key));
            return false;
        }
    }
    const QJsonValue opValue = object.value(field::op);
    if (opValue.isUndefined()) {
        *reason = QStringLiteral("no \"op\"");
        return false;
    }
    if (!opValue.isString()) {
        *reason = QStringLiteral("\"op\" must be a string");
        return false;
    }
    const OpInfo *info = nullptr;
    for (const OpInfo &candidate : kOpInfo) {
        if (opValue.toString() == QLatin1String(candidate.name))
            info = &candidate;
    }
    if (!info) {
        *reason = QStringLiteral("unknown op %1 (read, write, describe or ping)")
                      .arg(quoted(opValue.toString()));
        return false;
    }
    const QString opText = QLatin1String(info->name);
    for (const QString &field : {field::component, field::object, field::meta}) {
        if (!info->addressed && object.contains(field)) {
            *reason = QStringLiteral("%1 takes no %2").arg(opText, quoted(field));
            return false;
        }
    }
    if (!info->takesValue && object.contains(field::value)) {
        *reason = QStringLiteral("%1 takes no \"value\"").arg(opText);
        return false;
    }

    Request request;
    request.op = info->op;
    if (info->addressed) {
        const QJsonValue component = object.value(field::component);
        double id = 0;
        if (component.isUndefined()) {
            *reason = QStringLiteral("%1 needs a \"component\"").arg(opText);
            return false;
        }
        if (component.isString() && !component.toString().isEmpty()) {
            request.component = component.toString();
        } else if (integerIn(component, 0, 4294967295.0, &id)) {
            request.componentId = quint32(id);
        } else {
            *reason = QStringLiteral("\"component\" must be a name or a numeric id from 0 to "
                                     "4294967295");
            return false;
        }
        const QJsonValue objectName = object.value(field::object);
        if (objectName.isUndefined()) {
            *reason = QStringLiteral("%1 needs an \"object\"").arg(opText);
            return false;
        }
        if (!objectName.isString() || objectName.toString().isEmpty()) {
            *reason = QStringLiteral("\"object\" must be a non-empty string");
            return false;
        }
        request.object = objectName.toString();
        if (object.contains(field::meta)) {
            double meta = 0;
            if (!integerIn(object.value(field::meta), -2147483648.0, 2147483647.0, &meta)) {
                *reason = QStringLiteral("\"meta\" must be an integer from -2147483648 to "
                                         "2147483647");
                return false;
            }
            request.meta = qint32(meta);
        }
    }
    if (info->takesValue) {
        const QJsonValue value = object.value(field::value);
        if (value.isUndefined()) {
            *reason = QStringLiteral("%1 needs a \"value\"").arg(opText);
            return false;
        }
        if (value.isNull()) {
            *reason = QStringLiteral("\"value\" must not be null");
            return false;
        }
        request.value = value;
    }
    *out = request;
    return true;
}

QJsonObject requestObject(const Request &request)
{
    const OpInfo &info = infoFor(request.op);
    QJsonObject object{{field::op, QLatin1String(info.name)}};
    if (info.addressed) {
        if (request.componentId)
            object.insert(field::component, double(*request.componentId));
        else
            object.insert(field::component, request.component);
        object.insert(field::object, request.object);
        if (request.meta != 0)
            object.insert(field::meta, request.meta);
    }
    if (info.takesValue)
        object.insert(field::value, request.value);
    return object;
}

QJsonObject resultObject(const Result &result)
{
    QJsonObject object{{field::status, statusName(result.status)}};
    if (!result.value.isUndefined() && !result.value.isNull())
        object.insert(field::value, result.value);
    if (!result.reason.isEmpty())
        object.insert(field::reason, result.reason);
    return object;
}

bool parseResult(const QJsonObject &object, Result *out, QString *error)
{
    const QJsonValue status = object.value(field::status);
    const std::optional<Status> parsed = statusFromName(status.toString());
    if (!status.isString() || !parsed) {
        *error = status.isString()
                     ? QStringLiteral("unknown status %1").arg(quoted(status.toString()))
                     : QStringLiteral("no \"status\"");
        return false;
    }
    const QJsonValue reason = object.value(field::reason);
    if (!reason.isUndefined() && !reason.isString()) {
        *error = QStringLiteral("\"reason\" must be a string");
        return false;
    }
    out->status = *parsed;
    const QJsonValue value = object.value(field::value);
    out->value = value.isNull() ? QJsonValue(QJsonValue::Undefined) : value;
    out->reason = reason.toString();
    return true;
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool parseObject(const QByteArray &payload, QJsonObject *object, QString *error,
                 const QString &notAnObject = QStringLiteral("not a JSON object"))
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not JSON: %1 at byte %2")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        *error = notAnObject;
        return false;
    }
    *object = document.object();
    return true;
}

// A command's "deadline": an ISO 8601 time that names its zone ("Z" or an
// offset), so that the robot's reading of it does not depend on its own zone.
bool parseDeadline(const QJsonValue &value, QDateTime *deadline, QString *reason)
{
    const QString text = value.toString();
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!value.isString() || !parsed.isValid() || parsed.timeSpec() == Qt::LocalTime) {
        *reason = QStringLiteral("\"deadline\" must be an ISO 8601 time with its zone, such as "
                                 "\"2025-03-01T09:30:17.345Z\"");
        return false;
    }
    *deadline = parsed.toUTC();
    return true;
}

template <typename T> struct Named
{
    T value;
    const char *name;
};

template <typename T, size_t N> QString nameIn(const Named<T> (&table)[N], T value)
{
    for (const Named<T> &entry : table) {
        if (entry.value == value)
            return QLatin1String(entry.name);
    }
    return QString();
}

template <typename T, size_t N>
std::optional<T> valueIn(const Named<T> (&table)[N], const QString &name)
{
    for (const Named<T> &entry : table) {
        if (name == QLatin1String(entry.name))
            return entry.value;
    }
    return std::nullopt;
}

constexpr Named<RobotState> kStateNames[] = {
    {RobotState::Online, "online"},
    {RobotState::ModuleAbsent, "module-absent"},
    {RobotState::Offline, "offline"},
    {RobotState::ConnectionBroken, "connection-broken"},
};

constexpr Named<Status> kStatusNames[] = {
    {Status::Ok, "ok"},
    {Status::UnknownComponent, "unknown-component"},
    {Status::UnknownObject, "unknown-object"},
    {Status::NotReadable, "not-readable"},
    {Status::NotWritable, "not-writable"},
    {Status::Malformed, "malformed"},
    {Status::BadRequest, "bad-request"},
    {Status::ModuleAbsent, "module-absent"},
    {Status::Timeout, "timeout"},
    {Status::Expired, "expired"},
};

QString hex(uint codePoint)
{
    return QStringLiteral("%1").arg(codePoint, 4, 16, QLatin1Char('0')).toUpper();
}

bool isNonCharacter(uint codePoint)
{
    return (codePoint >= 0xFDD0 && codePoint <= 0xFDEF) || (codePoint & 0xFFFE) == 0xFFFE;
}

} // namespace

QString robotPrefix(const QString &robot)
{
    return kRoot + robot + QLatin1Char('/');
}

QString statusTopic(const QString &robot)
{
    return robotPrefix(robot) + QLatin1String("status");
}

QString descriptionTopic(const QString &robot)
{
    return robotPrefix(robot) + QLatin1String("description");
}

QString commandTopic(const QString &robot)
{
    return robotPrefix(robot) + QLatin1String("cmd");
}

QString replyPrefix(const QString &robot)
{
    return robotPrefix(robot) + QLatin1String("reply/");
}

bool isValidReplyTopic(const QString &robot, const QString &topic, QString *reason)
{
    const QString prefix = replyPrefix(robot);
    if (!topic.startsWith(prefix) || topic.size() == prefix.size()) {
        *reason = QStringLiteral("it is not under %1").arg(prefix);
        return false;
    }
    const QStringList levels = topic.mid(prefix.size()).split(QLatin1Char('/'));
    for (const QString &level : levels) {
        QString why;
        if (!isValidTopicLevel(level, &why)) {
            *reason = QStringLiteral("a level under %1 is not valid: %2").arg(prefix, why);
            return false;
        }
    }
    return true;
}

QString valueTopic(const QString &robot, const QString &component, const QString &object)
{
    return robotPrefix(robot) + QLatin1String("value/") + component + QLatin1Char('/') + object;
}

QString statusFilter()
{
    return kRoot + QLatin1String("+/status");
}

QString robotOfTopic(const QString &topic)
{
    if (!topic.startsWith(kRoot))
        return QString();
    const int end = topic.indexOf(QLatin1Char('/'), kRoot.size());
    if (end <= kRoot.size())
        return QString();
    return topic.mid(kRoot.size(), end - kRoot.size());
}

bool isValidTopicLevel(const QString &level, QString *reason)
{
    if (level.isEmpty()) {
        *reason = QStringLiteral("it is empty");
        return false;
    }
    for (int i = 0; i < level.size(); ++i) {
        const QChar c = level.at(i);
        uint codePoint = c.unicode();
        if (c.isHighSurrogate() && i + 1 < level.size() && level.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(c, level.at(i + 1));
            ++i;
        } else if (c.isSurrogate()) {
            *reason = QStringLiteral("it holds an unpaired UTF-16 surrogate");
            return false;
        }
        if (codePoint == '/') {
            *reason = QStringLiteral("it holds \"/\", which separates topic levels");
            return false;
        }
        if (codePoint == '+' || codePoint == '#') {
            *reason = QStringLiteral("it holds \"%1\", an MQTT wildcard").arg(QChar(codePoint));
            return false;
        }
        if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) {
            *reason = QStringLiteral("it holds the control character U+%1").arg(hex(codePoint));
            return false;
        }
        if (isNonCharacter(codePoint)) {
            *reason = QStringLiteral("it holds the Unicode non-character U+%1").arg(hex(codePoint));
            return false;
        }
    }
    return true;
}

bool isValidRobotId(const QString &id, QString *reason)
{
    if (!isValidTopicLevel(id, reason))
        return false;
    const int bytes = id.toUtf8().size();
    if (bytes > kMaxRobotIdBytes) {
        *reason =
            QStringLiteral("it is %1 bytes long, more than %2").arg(bytes).arg(kMaxRobotIdBytes);
        return false;
    }
    return true;
}

QString opName(Op op)
{
    return QLatin1String(infoFor(op).name);
}

bool Request::operator==(const Request &other) const
{
    return op == other.op && component == other.component && componentId == other.componentId &&
           object == other.object && meta == other.meta && value == other.value;
}

bool parseCommand(const QByteArray &payload, Command *command, QString *reason)
{
    if (payload.size() > kMaxCommandBytes) {
        *reason = QStringLiteral("the request is %1 bytes long, more than %2")
                      .arg(payload.size())
                      .arg(kMaxCommandBytes);
        return false;
    }
    if (payload.trimmed().isEmpty()) {
        *reason = QStringLiteral("the request is empty");
        return false;
    }
    // Qt's parser takes only an object or an array at the top; anything else
    // is not a request, whether or not it is JSON.
    const QString notAnObject = QStringLiteral("a request is a JSON object");
    const char first = payload.trimmed().at(0);
    if (first != '{' && first != '[') {
        *reason = notAnObject;
        return false;
    }
    QJsonObject object;
    if (!parseObject(payload, &object, reason, notAnObject))
        return false;

    Command parsed;
    if (object.contains(field::deadline)) {
        if (!parseDeadline(object.value(field::deadline), &parsed.deadline, reason))
            return false;
        object.remove(field::deadline);
    }
    if (!object.contains(field::ops)) {
        parsed.ops.resize(1);
        if (!parseRequest(object, &parsed.ops[0], reason))
            return false;
        *command = parsed;
        return true;
    }

    parsed.batch = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() != field::ops) {
            *reason =
                QStringLiteral("a batch holds nothing but \"ops\", not %1").arg(quoted(it.key()));
            return false;
        }
    }
    const QJsonValue ops = object.value(field::ops);
    if (!ops.isArray()) {
        *reason = QStringLiteral("\"ops\" must be an array of requests");
        return false;
    }
    const QJsonArray array = ops.toArray();
    if (array.isEmpty()) {
        *reason = QStringLiteral("\"ops\" is empty");
        return false;
    }
    if (array.size() > kMaxBatchOps) {
        *reason = QStringLiteral("a batch holds at most %1 requests, not %2")
                      .arg(kMaxBatchOps)
                      .arg(array.size());
        return false;
    }
    parsed.ops.resize(array.size());
    for (int i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("ops[%1]: ").arg(i);
        if (!array.at(i).isObject()) {
            *reason = where + QStringLiteral("a request is a JSON object");
            return false;
        }
        const QJsonObject element = array.at(i).toObject();
        if (element.contains(field::ops)) {
            *reason = where + QStringLiteral("a batch cannot hold a batch");
            return false;
        }
        if (!parseRequest(element, &parsed.ops[i], reason)) {
            *reason = where + *reason;
            return false;
        }
    }
    *command = parsed;
    return true;
}

QByteArray commandJson(const Command &command)
{
    QJsonObject object;
    if (!command.batch && command.ops.size() == 1) {
        object = requestObject(command.ops.first());
    } else {
        QJsonArray ops;
        for (const Request &request : command.ops)
            ops.append(requestObject(request));
        object.insert(field::ops, ops);
    }
    if (command.deadline.isValid())
        object.insert(field::deadline, timeText(command.deadline));
    return compact(object);
}

QString timeText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QString statusName(Status status)
{
    return nameIn(kStatusNames, status);
}

std::optional<Status> statusFromName(const QString &name)
{
    return valueIn(kStatusNames, name);
}

Status statusFromWire(int code)
{
    switch (code) {
    case wire::Ok:
        return Status::Ok;
    case wire::UnknownComponent:
        return Status::UnknownComponent;
    case wire::UnknownObject:
        return Status::UnknownObject;
    case wire::NotReadable:
        return Status::NotReadable;
    case wire::NotWritable:
        return Status::NotWritable;
    default:
        return Status::Malformed;
    }
}

QByteArray replyJson(const Result &result)
{
    return compact(resultObject(result));
}

QByteArray batchReplyJson(const QVector<Result> &results)
{
    Status overall = Status::Ok;
    QJsonArray array;
    for (const Result &result : results) {
        if (overall == Status::Ok)
            overall = result.status;
        array.append(resultObject(result));
    }
    return compact(QJsonObject{{field::status, statusName(overall)}, {field::results, array}});
}

bool parseReply(const QByteArray &payload, Reply *reply, QString *error)
{
    QJsonObject object;
    if (!parseObject(payload, &object, error))
        return false;
    Reply parsed;
    if (!parseResult(object, &parsed.result, error))
        return false;
    const QJsonValue results = object.value(field::results);
    if (!results.isUndefined()) {
        if (!results.isArray()) {
            *error = QStringLiteral("\"results\" must be an array");
            return false;
        }
        parsed.batch = true;
        const QJsonArray array = results.toArray();
        for (int i = 0; i < array.size(); ++i) {
            Result result;
            if (!array.at(i).isObject() || !parseResult(array.at(i).toObject(), &result, error)) {
                *error =
                    QStringLiteral("results[%1]: %2")
                        .arg(i)
                        .arg(array.at(i).isObject() ? *error : QStringLiteral("not an object"));
                return false;
            }
            parsed.results.append(result);
        }
    }
    *reply = parsed;
    return true;
}

QString stateName(RobotState state)
{
    return nameIn(kStateNames, state);
}

QByteArray statusJson(const RobotStatus &status)
{
    const QDateTime since = status.since.toUTC();
    return compact(QJsonObject{
        {field::state, stateName(status.state)},
        {field::module,
         status.module.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(status.module)},
        {field::protocol, status.protocol},
        {field::since, since.isValid() ? QJsonValue(since.toString(Qt::ISODateWithMs))
                                       : QJsonValue(QJsonValue::Null)},
    });
}

bool parseStatus(const QByteArray &payload, RobotStatus *status, QString *error)
{
    QJsonObject object;
    if (!parseObject(payload, &object, error))
        return false;
    RobotStatus parsed;
    const QJsonValue state = object.value(field::state);
    const std::optional<RobotState> known = valueIn(kStateNames, state.toString());
    if (!state.isString() || !known) {
        *error = state.isString() ? QStringLiteral("unknown state %1").arg(quoted(state.toString()))
                                  : QStringLiteral("no \"state\"");
        return false;
    }
    parsed.state = *known;
    const QJsonValue module = object.value(field::module);
    if (module.isString()) {
        parsed.module = module.toString();
    } else if (!module.isNull()) {
        *error = QStringLiteral("\"module\" must be a name or null");
        return false;
    }
    double protocol = 0;
    if (!integerIn(object.value(field::protocol), 0, 2147483647.0, &protocol)) {
        *error = QStringLiteral("\"protocol\" must be a whole number");
        return false;
    }
    parsed.protocol = int(protocol);
    parsed.since = QDateTime::fromString(object.value(field::since).toString(), Qt::ISODateWithMs);
    if (!parsed.since.isValid()) {
        *error = QStringLiteral("\"since\" must be an ISO 8601 time");
        return false;
    }
    parsed.since = parsed.since.toUTC();
    *status = parsed;
    return true;
}

} // namespace zu::fleet
