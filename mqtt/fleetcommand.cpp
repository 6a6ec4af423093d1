/*
 * Builds the topic strings and filters of a robot, sorts a received topic back into its kind and
 * parts, and converts replies and statuses to JSON, statuses also back. The builders join levels
 * without checking them, so a caller validates ids and names first with isValidRobotId() or
 * isValidTopicLevel(). A status payload passes parseObject() and then the field checks of
 * parseStatus(); receivedStatus() afterwards settles what its time means to a reader. The
 * functions share only constants, so they can be called in any order.
 */
#include "mqtt/fleetcommand.h"
#include "zutools/jsontext.h"

#include <QJsonDocument>
#include <QStringList>

#include <cmath>

namespace mqtt::fleet {

namespace field {
// References bound to the request core's strings, so a name changed there changes here too; the
// plain strings further down belong to the status message and are defined here.
const QString &op = core::field::op;
const QString &ops = core::field::ops;
const QString &component = core::field::component;
const QString &object = core::field::object;
const QString &meta = core::field::meta;
const QString &value = core::field::value;
const QString &status = core::field::status;
const QString &reason = core::field::reason;
const QString &results = core::field::results;
const QString &deadline = core::field::deadline;
const QString state = QStringLiteral("state");
const QString module = QStringLiteral("module");
const QString protocol = QStringLiteral("protocol");
const QString since = QStringLiteral("since");
const QString site = QStringLiteral("site");
} // namespace field

namespace {

// The one place of the topic prefix and of the levels under a robot.
const QString kRoot = QStringLiteral("zu/v1/");
// The builders, the filters and topicKind() share these levels, so a topic built here is also
// recognised here.
const QString kStatusLevel = QStringLiteral("status");
const QString kDescriptionLevel = QStringLiteral("description");
const QString kCommandLevel = QStringLiteral("cmd");
const QString kReplyLevel = QStringLiteral("reply");
const QString kValueLevel = QStringLiteral("value");

// An integral JSON number within [min, max].
bool integerIn(const QJsonValue &value, double min, double max, double *out)
{
    // A missing member is an undefined value, not a double, and is refused here along with strings
    // and null.
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // 7.0 passes as a whole number and 1.5 does not; on refusal `out` keeps its old value.
    if (!std::isfinite(number) || std::floor(number) != number || number < min || number > max)
        return false;
    *out = number;
    return true;
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Fills `object` only on success and `error` only on failure.
bool parseObject(const QByteArray &payload, QJsonObject *object, QString *error)
{
    QString key;
    // This has to look at the raw bytes before parsing: a QJsonObject holds one value per key, so
    // a repeated key can no longer be seen in it.
    if (zu::json::hasDuplicateKey(payload, &key)) {
        *error = zu::json::duplicateKeyText(key);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not JSON: %1 at byte %2")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    // Valid JSON may still be an array, such as [1], which has no fields to read.
    if (!document.isObject()) {
        *error = QStringLiteral("not a JSON object");
        return false;
    }
    *object = document.object();
    return true;
}

template <typename T> struct Named
{
    T value;
    const char *name;
};

// The table size is deduced from the argument. A value without a row gives a null string.
template <typename T, size_t N> QString nameIn(const Named<T> (&table)[N], T value)
{
    for (const Named<T> &entry : table) {
        if (entry.value == value)
            return QLatin1String(entry.name);
    }
    return QString();
}

// The reverse of nameIn(). The match is exact and case-sensitive: "online" is found, "Online"
// gives nullopt.
template <typename T, size_t N>
std::optional<T> valueIn(const Named<T> (&table)[N], const QString &name)
{
    for (const Named<T> &entry : table) {
        if (name == QLatin1String(entry.name))
            return entry.value;
    }
    return std::nullopt;
}

// Read in both directions, by stateName() and parseStatus(). A RobotState without a row here would
// be written as an empty "state", which parseStatus() refuses as unknown.
constexpr Named<RobotState> kStateNames[] = {
    {RobotState::Online, "online"},
    {RobotState::ModuleAbsent, "module-absent"},
    {RobotState::Offline, "offline"},
    {RobotState::ConnectionBroken, "connection-broken"},
};

// At least four digits, padded with zeros: 0x7F gives "007F", 0x1FFFE gives "1FFFE".
QString hex(uint codePoint)
{
    return QStringLiteral("%1").arg(codePoint, 4, 16, QLatin1Char('0')).toUpper();
}

bool isNonCharacter(uint codePoint)
{
    // The mask drops the plane and the lowest bit, so it catches the last two code points of every
    // plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    return (codePoint >= 0xFDD0 && codePoint <= 0xFDEF) || (codePoint & 0xFFFE) == 0xFFFE;
}

} // namespace

QString robotPrefix(const QString &robot)
{
    return kRoot + robot + QLatin1Char('/');
}

QString statusTopic(const QString &robot)
{
    return robotPrefix(robot) + kStatusLevel;
}

QString descriptionTopic(const QString &robot)
{
    return robotPrefix(robot) + kDescriptionLevel;
}

QString commandTopic(const QString &robot)
{
    return robotPrefix(robot) + kCommandLevel;
}

QString replyPrefix(const QString &robot)
{
    return robotPrefix(robot) + kReplyLevel + QLatin1Char('/');
}

bool isValidReplyTopic(const QString &robot, const QString &topic, QString *reason)
{
    const QString prefix = replyPrefix(robot);
    // The prefix ends in '/', so robot "r1" does not match topics of "r10". A topic equal to the
    // prefix names no level of the controller's own.
    if (!topic.startsWith(prefix) || topic.size() == prefix.size()) {
        *reason = QStringLiteral("it is not under %1").arg(prefix);
        return false;
    }
    // split() keeps empty parts, so "a//b" and a trailing '/' each yield an empty level, which
    // isValidTopicLevel() refuses.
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
    return robotPrefix(robot) + kValueLevel + QLatin1Char('/') + component + QLatin1Char('/') +
           object;
}

QString statusFilter()
{
    return kRoot + QLatin1String("+/") + kStatusLevel;
}

QString descriptionFilter()
{
    return kRoot + QLatin1String("+/") + kDescriptionLevel;
}

QString valueFilter()
{
    // '#' spans the component and object levels. In MQTT it also matches the parent topic ending
    // in "value", which topicKind() reports as Other.
    return kRoot + QLatin1String("+/") + kValueLevel + QLatin1String("/#");
}

QString valueFilter(const QString &robot)
{
    return robotPrefix(robot) + kValueLevel + QLatin1String("/#");
}

QString replyFilter(const QString &tag)
{
    // Matches a reply topic that ends at the tag. One with more levels after the tag passes
    // isValidReplyTopic() but not this filter.
    return kRoot + QLatin1String("+/") + kReplyLevel + QLatin1Char('/') + tag;
}

TopicKind topicKind(const QString &topic, QString *component, QString *object)
{
    const QString robot = robotOfTopic(topic);
    if (robot.isEmpty())
        return TopicKind::Other;
    // For "zu/v1/r1/status" this leaves one level, "status". Splitting an empty rest still yields
    // one empty string, so first() has an element to return.
    const QStringList levels = topic.mid(robotPrefix(robot).size()).split(QLatin1Char('/'));
    const QString &first = levels.first();
    if (levels.size() == 1) {
        if (first == kStatusLevel)
            return TopicKind::Status;
        if (first == kDescriptionLevel)
            return TopicKind::Description;
        if (first == kCommandLevel)
            return TopicKind::Command;
        return TopicKind::Other;
    }
    // Any depth below reply/ counts, and the levels are not validated here.
    if (first == kReplyLevel)
        return TopicKind::Reply;
    // value/COMPONENT/OBJECT: a name with a '/' has no value topic, so the
    // split is unambiguous.
    if (first == kValueLevel && levels.size() == 3 && !levels.at(1).isEmpty() &&
        !levels.at(2).isEmpty()) {
        // Written only once the whole topic is known to be a value topic; for the other kinds the
        // caller's strings stay as they were.
        if (component)
            *component = levels.at(1);
        if (object)
            *object = levels.at(2);
        return TopicKind::Value;
    }
    return TopicKind::Other;
}

QString robotOfTopic(const QString &topic)
{
    if (!topic.startsWith(kRoot))
        return QString();
    const int end = topic.indexOf(QLatin1Char('/'), kRoot.size());
    // Covers both a missing '/' (-1) and an empty id. In "zu/v1/r1/status" the root is 6 long and
    // `end` is 8, so the id is the 2 characters from 6; "zu/v1/r1" alone belongs to no robot.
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
        // A surrogate pair is judged as one code point, since non-characters exist beyond U+FFFF
        // too: D83F DFFF is U+1FFFF. The extra step of `i` keeps the low half from being taken for
        // an unpaired one.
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
        // U+0000 to U+001F, then DEL and the range up to U+009F.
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
    // The limit counts UTF-8 bytes, not QChars: "é" is one QChar but two bytes.
    const int bytes = id.toUtf8().size();
    if (bytes > kMaxRobotIdBytes) {
        *reason =
            QStringLiteral("it is %1 bytes long, more than %2").arg(bytes).arg(kMaxRobotIdBytes);
        return false;
    }
    return true;
}

QByteArray replyJson(const Result &result)
{
    core::Reply reply;
    reply.result = result;
    return core::replyBytes(reply);
}

QByteArray batchReplyJson(const QVector<Result> &results)
{
    core::Reply reply;
    // Marks the reply as a batch even when it holds one result or none.
    reply.batch = true;
    reply.results = results;
    for (const Result &result : results) {
        // The first failure speaks for the batch: Ok, Timeout, BadRequest gives Timeout and its
        // reason. With no failure, or no results, reply.result stays as constructed.
        if (result.status != Status::Ok) {
            reply.result.status = result.status;
            reply.result.reason = result.reason;
            break;
        }
    }
    return core::replyBytes(reply);
}

QString stateName(RobotState state)
{
    return nameIn(kStateNames, state);
}

QByteArray statusJson(const RobotStatus &status)
{
    // An invalid time stays invalid through toUTC() and is written as null below.
    const QDateTime since = status.since.toUTC();
    QJsonObject object{
        {field::state, stateName(status.state)},
        {field::module,
         status.module.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(status.module)},
        {field::protocol, status.protocol},
        {field::since, since.isValid() ? QJsonValue(since.toString(Qt::ISODateWithMs))
                                       : QJsonValue(QJsonValue::Null)},
    };
    // Tests for null, not empty: without a site the member is left out altogether, whereas a null
    // module is written as null.
    if (!status.site.isNull())
        object.insert(field::site, status.site);
    return compact(object);
}

bool parseStatus(const QByteArray &payload, RobotStatus *status, QString *error)
{
    QJsonObject object;
    if (!parseObject(payload, &object, error))
        return false;
    // Filled field by field and copied out at the end, so a refused message leaves the caller's
    // status untouched.
    RobotStatus parsed;
    const QJsonValue state = object.value(field::state);
    // toString() of a missing or non-string state is empty, which matches no row; the type test
    // below then picks the error text.
    const std::optional<RobotState> known = valueIn(kStateNames, state.toString());
    if (!state.isString() || !known) {
        *error =
            state.isString()
                ? QStringLiteral("unknown state %1").arg(core::quotedForReason(state.toString()))
                : QStringLiteral("no \"state\"");
        return false;
    }
    parsed.state = *known;
    const QJsonValue module = object.value(field::module);
    // A missing "module" is undefined, not null, so it is refused; unlike "since", this member
    // must be present.
    if (module.isString()) {
        parsed.module = module.toString();
    } else if (!module.isNull()) {
        *error = QStringLiteral("\"module\" must be a name or null");
        return false;
    }
    double protocol = 0;
    // The upper bound is the largest 32-bit int, so the conversion to int below cannot overflow.
    if (!integerIn(object.value(field::protocol), 0, 2147483647.0, &protocol)) {
        *error = QStringLiteral("\"protocol\" must be a whole number");
        return false;
    }
    parsed.protocol = int(protocol);
    const QJsonValue since = object.value(field::since);
    if (!since.isUndefined() && !since.isNull()) {
        // A "since" that is not a string turns into an empty one here, fails to parse and is
        // refused.
        parsed.since = QDateTime::fromString(since.toString(), Qt::ISODateWithMs);
        if (!parsed.since.isValid()) {
            *error = QStringLiteral("\"since\" must be an ISO 8601 time or null");
            return false;
        }
        // A time with an offset is normalised: 12:00 at +02:00 becomes 10:00 UTC.
        parsed.since = parsed.since.toUTC();
    }
    const QJsonValue site = object.value(field::site);
    // Only a missing member means no site; an explicit null is refused below.
    if (!site.isUndefined()) {
        QString reason;
        if (!site.isString() || !isValidTopicLevel(site.toString(), &reason)) {
            *error = QStringLiteral("\"site\" must be a name that is one topic level");
            return false;
        }
        parsed.site = site.toString();
    }
    *status = parsed;
    return true;
}

RobotStatus receivedStatus(const RobotStatus &status, bool retained, const QDateTime &arrival)
{
    if (status.state != RobotState::ConnectionBroken)
        return status;
    RobotStatus received = status;
    // The time in the payload is replaced either way. For a retained message `arrival` is ignored,
    // as it tells when the reader subscribed and not when the connection broke.
    received.since = retained ? QDateTime() : arrival.toUTC();
    return received;
}

} // namespace mqtt::fleet
