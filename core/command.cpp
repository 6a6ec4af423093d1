/*
 * Turns request bytes into a Command and back, and formats the times and quoted text that go with
 * it. The byte parser checks size, first character and duplicate keys, then hands the object to
 * the JSON parser, which takes off the deadline and passes each request to parseOperation(). One
 * table, kOpInfo, says which fields an operation takes, for parsing and writing alike. A failed
 * parse returns false with a reason, which must not be null, and leaves the caller's Command as it
 * was.
 */
#include "core/command.h"
#include "zutools/jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <initializer_list>

namespace core {

namespace {

// Of a request's own text in a reason.
constexpr int kMaxQuotedChars = 40;
// These limits are doubles because integerIn() compares the JSON number before the cast to quint32
// or qint32; casting a double outside the target's range is undefined in C++.
constexpr double kMaxComponentId = 4294967295.0;
constexpr double kMinMeta = -2147483648.0;
constexpr double kMaxMeta = 2147483647.0;
// timeText() formats these years itself; Qt the others.
constexpr int kFirstFormattedYear = 1;
constexpr int kLastFormattedYear = 9999;
constexpr qint64 kMsPerSecond = 1000;
constexpr int kTmFirstYear = 1900;

// An integral JSON number within [min, max].
bool integerIn(const QJsonValue &value, double min, double max, double *out)
{
    // A number in quotes is refused, not converted. Of real numbers, 3.0 passes as 3, while 3.5
    // fails because its floor is 3.
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < min || number > max)
        return false;
    *out = number;
    return true;
}

// Which members an operation takes.
struct OpInfo
{
    Op op;
    bool addressed;  // component, object and meta
    bool takesValue; // value
    bool drives;     // a, b and an optional component
};

// Drive is not marked as addressed, because its component is optional and it takes no object or
// meta; the parser and the writer each handle that component through `drives`.
constexpr OpInfo kOpInfo[] = {
    {Op::Read, true, false, false},      {Op::Write, true, true, false},
    {Op::Describe, false, false, false}, {Op::Ping, false, false, false},
    {Op::Drive, false, false, true},
};

const OpInfo &infoFor(Op op)
{
    for (const OpInfo &info : kOpInfo) {
        if (info.op == op)
            return info;
    }
    // Reached only by an Op without a row above, which would then be handled as a read: a new
    // operation needs its own row.
    return kOpInfo[0];
}

// Returns false in every case, which lets a parser store the reason and leave in one statement.
bool fail(QString *reason, const QString &why)
{
    *reason = why;
    return false;
}

bool nameTooLong(const QString &name)
{
    return name.size() > kMaxNameChars;
}

// Sets either the name or the id, by JSON type: "7" is a name, 7 is an id. An empty string falls
// through to integerIn(), which refuses it as no number, and so gets the general message.
bool parseComponent(const QJsonValue &component, Operation *out, QString *reason)
{
    double id = 0;
    if (component.isString() && !component.toString().isEmpty()) {
        if (nameTooLong(component.toString()))
            return fail(
                reason,
                QStringLiteral("\"component\" is longer than %1 characters").arg(kMaxNameChars));
        out->component = component.toString();
        return true;
    }
    if (integerIn(component, 0, kMaxComponentId, &id)) {
        out->componentId = quint32(id);
        return true;
    }
    return fail(reason, QStringLiteral("\"component\" must be a name or a numeric id from 0 to "
                                       "4294967295"));
}

// Checks only that the field is there and is a number or a string; null, booleans, arrays and
// objects are refused. The value is kept as sent, with no check of its range or text.
bool parseDriveValue(const QJsonObject &object, const QString &name, QJsonValue *out,
                     QString *reason)
{
    const QJsonValue value = object.value(name);
    if (value.isUndefined())
        return fail(reason, QStringLiteral("drive needs %1").arg(quotedForReason(name)));
    if (!value.isDouble() && !value.isString())
        return fail(reason,
                    QStringLiteral("%1 must be a number or a string").arg(quotedForReason(name)));
    *out = value;
    return true;
}

bool parseOperation(const QJsonObject &object, Operation *out, QString *reason)
{
    // Unknown keys are refused before anything else, because a misspelt optional field would
    // otherwise be dropped without a word: "mata" for "meta" would leave the operation on its
    // default meta.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString &key = it.key();
        if (key != field::op && key != field::component && key != field::object &&
            key != field::meta && key != field::value && key != field::a && key != field::b)
            return fail(reason, QStringLiteral("unknown field %1").arg(quotedForReason(key)));
    }
    const QJsonValue opValue = object.value(field::op);
    if (opValue.isUndefined())
        return fail(reason, QStringLiteral("no \"op\""));
    if (!opValue.isString())
        return fail(reason, QStringLiteral("\"op\" must be a string"));
    const std::optional<Op> op = opFromName(opValue.toString());
    if (!op)
        return fail(reason, QStringLiteral("unknown op %1 (read, write, describe, ping or drive)")
                                .arg(quotedForReason(opValue.toString())));
    const OpInfo &info = infoFor(*op);
    const QString opText = opName(*op);
    for (const QString &name : {field::component, field::object, field::meta}) {
        // A drive may name a component but not an object or meta; describe and ping may have none
        // of the three. A field that does not apply is an error even when its value is null, since
        // contains() looks only at the key.
        const bool takes = info.addressed || (info.drives && name == field::component);
        if (!takes && object.contains(name))
            return fail(reason,
                        QStringLiteral("%1 takes no %2").arg(opText, quotedForReason(name)));
    }
    if (!info.takesValue && object.contains(field::value))
        return fail(reason, QStringLiteral("%1 takes no \"value\"").arg(opText));
    for (const QString &name : {field::a, field::b}) {
        if (!info.drives && object.contains(name))
            return fail(reason,
                        QStringLiteral("%1 takes no %2").arg(opText, quotedForReason(name)));
    }

    // Filled locally and copied out at the end, so a failure halfway leaves `out` unchanged.
    Operation operation;
    operation.op = *op;
    if (info.addressed) {
        const QJsonValue component = object.value(field::component);
        if (component.isUndefined())
            return fail(reason, QStringLiteral("%1 needs a \"component\"").arg(opText));
        if (!parseComponent(component, &operation, reason))
            return false;
        const QJsonValue objectName = object.value(field::object);
        if (objectName.isUndefined())
            return fail(reason, QStringLiteral("%1 needs an \"object\"").arg(opText));
        if (!objectName.isString() || objectName.toString().isEmpty())
            return fail(reason, QStringLiteral("\"object\" must be a non-empty string"));
        if (nameTooLong(objectName.toString()))
            return fail(
                reason,
                QStringLiteral("\"object\" is longer than %1 characters").arg(kMaxNameChars));
        operation.object = objectName.toString();
        // An absent meta keeps the default of Operation, but a meta that is present must be valid:
        // null, "1" and 1.5 all end in the error.
        if (object.contains(field::meta)) {
            double meta = 0;
            if (!integerIn(object.value(field::meta), kMinMeta, kMaxMeta, &meta))
                return fail(reason, QStringLiteral("\"meta\" must be an integer from -2147483648 "
                                                   "to 2147483647"));
            operation.meta = qint32(meta);
        }
    }
    if (info.drives) {
        if (object.contains(field::component) &&
            !parseComponent(object.value(field::component), &operation, reason))
            return false;
        if (!parseDriveValue(object, field::a, &operation.a, reason) ||
            !parseDriveValue(object, field::b, &operation.b, reason))
            return false;
    }
    if (info.takesValue) {
        const QJsonValue value = object.value(field::value);
        if (value.isUndefined())
            return fail(reason, QStringLiteral("%1 needs a \"value\"").arg(opText));
        // Null is told apart from a missing field and refused with its own reason. Other JSON
        // values pass here, including false, 0, an empty string, arrays and objects.
        if (value.isNull())
            return fail(reason, QStringLiteral("\"value\" must not be null"));
        operation.value = value;
    }
    *out = operation;
    return true;
}

QJsonObject operationJson(const Operation &operation)
{
    const OpInfo &info = infoFor(operation.op);
    QJsonObject object{{field::op, opName(operation.op)}};
    // A drive writes its component only if one was set. The test is whether the optional id holds
    // a value, not whether it is nonzero, so id 0 is still written.
    if (info.addressed ||
        (info.drives && (operation.componentId || !operation.component.isEmpty()))) {
        // The id wins if both are set. It is written as a double because ids above 2147483647 do
        // not fit an int, while a double holds each quint32 exactly.
        if (operation.componentId)
            object.insert(field::component, double(*operation.componentId));
        else
            object.insert(field::component, operation.component);
    }
    if (info.addressed) {
        object.insert(field::object, operation.object);
        if (operation.meta != 0)
            object.insert(field::meta, operation.meta);
    }
    if (info.takesValue)
        object.insert(field::value, operation.value);
    if (info.drives) {
        object.insert(field::a, operation.a);
        object.insert(field::b, operation.b);
    }
    return object;
}

// A command's "deadline": an ISO 8601 time that names its zone ("Z" or an
// offset), so that the robot's reading of it does not depend on its own zone.
bool parseDeadline(const QJsonValue &value, QDateTime *deadline, QString *reason)
{
    const QString text = value.toString();
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Qt gives a text without a zone the LocalTime spec, which is how "2025-03-01T09:30:17" is
    // caught. With "+02:00" at its end the same text passes and is stored as 07:30:17 UTC.
    if (!value.isString() || !parsed.isValid() || parsed.timeSpec() == Qt::LocalTime)
        return fail(reason, QStringLiteral("\"deadline\" must be an ISO 8601 time with its zone, "
                                           "such as \"2025-03-01T09:30:17.345Z\""));
    *deadline = parsed.toUTC();
    return true;
}

} // namespace

bool Operation::operator==(const Operation &other) const
{
    return op == other.op && component == other.component && componentId == other.componentId &&
           object == other.object && meta == other.meta && value == other.value && a == other.a &&
           b == other.b;
}

bool Command::operator==(const Command &other) const
{
    // The batch flag counts: a batch of one request differs from the same request sent alone.
    return batch == other.batch && ops == other.ops && deadline == other.deadline;
}

bool parseCommand(const QJsonObject &json, Command *command, QString *reason)
{
    QJsonObject object = json;
    Command parsed;
    if (object.contains(field::deadline)) {
        if (!parseDeadline(object.value(field::deadline), &parsed.deadline, reason))
            return false;
        // Must go before the checks below, as both the single request and the batch refuse keys
        // they do not know. Only the outer object is treated so, which means a deadline inside an
        // element of "ops" fails as an unknown field.
        object.remove(field::deadline);
    }
    // The key alone decides the form. An empty object is therefore taken as a single request and
    // fails for want of an "op".
    if (!object.contains(field::ops)) {
        parsed.ops.resize(1);
        if (!parseOperation(object, &parsed.ops[0], reason))
            return false;
        *command = parsed;
        return true;
    }

    parsed.batch = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() != field::ops)
            return fail(reason, QStringLiteral("a batch holds nothing but \"ops\", not %1")
                                    .arg(quotedForReason(it.key())));
    }
    const QJsonValue ops = object.value(field::ops);
    if (!ops.isArray())
        return fail(reason, QStringLiteral("\"ops\" must be an array of requests"));
    const QJsonArray array = ops.toArray();
    if (array.isEmpty())
        return fail(reason, QStringLiteral("\"ops\" is empty"));
    // Checked before the operations are allocated and parsed; exactly kMaxBatchOps requests are
    // accepted.
    if (array.size() > kMaxBatchOps)
        return fail(reason, QStringLiteral("a batch holds at most %1 requests, not %2")
                                .arg(kMaxBatchOps)
                                .arg(array.size()));
    parsed.ops.resize(array.size());
    for (int i = 0; i < array.size(); ++i) {
        const QString where = QStringLiteral("ops[%1]: ").arg(i);
        if (!array.at(i).isObject())
            return fail(reason, where + QStringLiteral("a request is a JSON object"));
        const QJsonObject element = array.at(i).toObject();
        // parseOperation() would refuse "ops" too, but only as an unknown field; this gives the
        // clearer reason.
        if (element.contains(field::ops))
            return fail(reason, where + QStringLiteral("a batch cannot hold a batch"));
        // One bad request fails the whole batch. The index counts from 0, so a third request
        // without its operation reads: ops[2]: no "op".
        if (!parseOperation(element, &parsed.ops[i], reason)) {
            *reason = where + *reason;
            return false;
        }
    }
    *command = parsed;
    return true;
}

bool parseCommand(const QByteArray &payload, Command *command, QString *reason)
{
    if (payload.size() > kMaxCommandBytes)
        return fail(reason, QStringLiteral("the request is %1 bytes long, more than %2")
                                .arg(payload.size())
                                .arg(kMaxCommandBytes));
    // Used only for the two checks on emptiness and the first character. The parser gets the
    // untrimmed payload, so the byte offset in its error counts from the start of what was sent.
    const QByteArray trimmed = payload.trimmed();
    if (trimmed.isEmpty())
        return fail(reason, QStringLiteral("the request is empty"));
    // Qt's parser takes only an object or an array at the top; anything else
    // is not a request, whether or not it is JSON.
    const QString notAnObject = QStringLiteral("a request is a JSON object");
    if (trimmed.at(0) != '{' && trimmed.at(0) != '[')
        return fail(reason, notAnObject);
    // Looked for in the raw bytes, because a QJsonObject keeps one value per key and the
    // repetition could no longer be seen after parsing.
    QString key;
    if (zu::json::hasDuplicateKey(payload, &key))
        return fail(reason, zu::json::duplicateKeyText(key));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(reason, QStringLiteral("not JSON: %1 at byte %2")
                                .arg(parseError.errorString())
                                .arg(parseError.offset));
    // An array passes the first-character check, so a well-formed one is turned away here, and a
    // malformed one gets the parser's error instead.
    if (!document.isObject())
        return fail(reason, notAnObject);
    return parseCommand(document.object(), command, reason);
}

QJsonObject commandJson(const Command &command)
{
    QJsonObject object;
    // A batch of one keeps its "ops" array, so it parses back as a batch. A command that is not
    // marked as a batch but does not hold exactly one operation is written as an array as well.
    if (!command.batch && command.ops.size() == 1) {
        object = operationJson(command.ops.first());
    } else {
        QJsonArray ops;
        for (const Operation &operation : command.ops)
            ops.append(operationJson(operation));
        object.insert(field::ops, ops);
    }
    if (command.deadline.isValid())
        object.insert(field::deadline, timeText(command.deadline));
    return object;
}

QByteArray commandBytes(const Command &command)
{
    return QJsonDocument(commandJson(command)).toJson(QJsonDocument::Compact);
}

// A drive counts as a write, and one such operation is enough for the whole command.
bool writes(const Command &command)
{
    for (const Operation &op : command.ops) {
        if (op.op == Op::Write || op.op == Op::Drive)
            return true;
    }
    return false;
}

QString outcomeUnknown(const QString &why)
{
    // Adding the prefix only once lets several callers in a row pass the same reason through here.
    static const QString prefix = QStringLiteral("the outcome is unknown: ");
    return why.startsWith(prefix) ? why : prefix + why;
}

QString localTimeText(const QDateTime &time)
{
    // The offset from UTC as `date -R` writes it (+0000, +0530, -0330): the
    // line tells the moment to a reader in another zone, or in the journal.
    constexpr int kSecondsPerMinute = 60;
    constexpr int kMinutesPerHour = 60;
    const QDateTime local = time.toLocalTime();
    const int offsetMinutes = local.offsetFromUtc() / kSecondsPerMinute;
    // The sign is taken from the whole offset, since an offset of -30 minutes has 0 hours and
    // would lose it. For -12600 seconds: -210 minutes, so 210 / 60 = 3 and 210 % 60 = 30, written
    // as -0330.
    const int minutes = qAbs(offsetMinutes);
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")) +
           QLatin1Char(offsetMinutes < 0 ? '-' : '+') +
           QStringLiteral("%1%2")
               .arg(minutes / kMinutesPerHour, 2, 10, QLatin1Char('0'))
               .arg(minutes % kMinutesPerHour, 2, 10, QLatin1Char('0'));
}

QString timeText(const QDateTime &time)
{
    // Qt's ISODateWithMs of the UTC time, without its locale and format
    // parsing: every value, reply and log line carries one.
    if (!time.isValid())
        return QString();
    const qint64 ms = time.toMSecsSinceEpoch();
    // Rounds down for times before 1970 too, where plain division rounds towards zero. For -1 ms
    // this gives -((1 + 999) / 1000) = -1 second, and the milliseconds become -1 + 1000 = 999,
    // never negative.
    const qint64 seconds = ms >= 0 ? ms / kMsPerSecond : -((-ms + kMsPerSecond - 1) / kMsPerSecond);
    const time_t whole = time_t(seconds);
    tm utc = {};
    // Leaves the time to Qt if time_t cannot hold the seconds, if gmtime_r() fails, or if the year
    // would not fit the four digits below.
    if (qint64(whole) != seconds || !::gmtime_r(&whole, &utc) ||
        utc.tm_year + kTmFirstYear < kFirstFormattedYear ||
        utc.tm_year + kTmFirstYear > kLastFormattedYear)
        return time.toUTC().toString(Qt::ISODateWithMs);
    // The text takes 24 characters and its terminator, as years are limited to four digits by now.
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                     utc.tm_year + kTmFirstYear, utc.tm_mon + 1, utc.tm_mday,
                                     utc.tm_hour, utc.tm_min, utc.tm_sec,
                                     int(ms - seconds * kMsPerSecond));
    return QString::fromLatin1(text, length);
}

QString quotedForReason(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (int i = 0; i < text.size() && i < kMaxQuotedChars; ++i) {
        const QChar c = text.at(i);
        if (c.category() == QChar::Other_Control || c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    // The limit counts characters of the request, not of the result, which escapes can make
    // longer. A text of 40 is shown whole; one of 41 loses its last and gets the dots.
    if (text.size() > kMaxQuotedChars)
        out += QStringLiteral("...");
    return out + QLatin1Char('"');
}

} // namespace core
