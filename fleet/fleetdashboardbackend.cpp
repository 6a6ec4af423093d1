/*
 * Mirrors the fleet's retained MQTT state in memory, within fixed bounds, and carries the
 * dashboard's commands to the robots. onMessage() sorts what arrives by topic and hands it to a
 * handler that updates m_robots and emits a signal; a robot is shown only once its status is in,
 * and what came earlier is held until then. A command is published with a correlation number while
 * its reply handler waits in m_pending, and either the reply or a timer ends it through answer().
 * m_keptBytes totals the descriptions and values kept, so whatever adds, replaces or drops one
 * must adjust it.
 */
#include "fleet/fleetdashboardbackend.h"
#include "zutools/jsontext.h"

#include "core/valuecodec.h"
#include "session/commandaudit.h"
#include "fleet/fleetforget.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "zutools/valueformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace fleet {

namespace {

// Delivery at least once: a reply that arrives twice finds its pending entry gone the second time
// and is ignored.
constexpr int kQos = 1;
constexpr int kBytesPerKiB = 1024;
// The members of a value carried into the note that stands for it, and how
// long a text member may be to be carried.
constexpr int kMaxNoteMemberChars = 64;
// The origin of a command submitted without one, as commandAnswered() gives it.
const QString kOwnOrigin = QStringLiteral("dashboard");

// This form is the key of a robot's values and also the name that valueChanged() and the snapshot
// carry.
QString key(const QString &component, const QString &object)
{
    return component + QLatin1Char('/') + object;
}

// An empty object stands for each failure: a repeated key, text that is not JSON, or JSON that is
// no object. A literal {} looks the same, so callers treat empty as invalid. Repeated keys are
// refused because QJsonDocument would silently keep just one of them.
QJsonObject parseObject(const QByteArray &payload)
{
    if (zu::json::hasDuplicateKey(payload))
        return QJsonObject();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    return error.error == QJsonParseError::NoError && document.isObject() ? document.object()
                                                                          : QJsonObject();
}

// What an object adds to a snapshot, in bytes.
int jsonBytes(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

// A value's stand-in: no value, a text that says why, and the value's
// sequence number, time and type where it had them.
QJsonObject valueNote(const QString &why, const QJsonObject &value)
{
    // "omitted" sets the note apart from an unknown value, whose "value" is null too.
    QJsonObject note{{QStringLiteral("value"), QJsonValue(QJsonValue::Null)},
                     {QStringLiteral("text"), QStringLiteral("(not kept: %1)").arg(why)},
                     {QStringLiteral("omitted"), true}};
    if (value.value(QLatin1String("seq")).isDouble())
        note.insert(QStringLiteral("seq"), value.value(QLatin1String("seq")));
    for (const QString &member : {QStringLiteral("ts"), QStringLiteral("type")}) {
        const QJsonValue text = value.value(member);
        // The limit keeps the note small whatever the original held: a "ts" of 64 characters is
        // carried over, one of 65 is left out.
        if (text.isString() && text.toString().size() <= kMaxNoteMemberChars)
            note.insert(member, text);
    }
    return note;
}

} // namespace

// The tag takes 12 hexadecimal digits of a random UUID, which gives each instance a reply topic of
// its own, so that several dashboards on one broker do not receive each other's replies.
FleetDashboardBackend::FleetDashboardBackend(mqtt::MqttClient &client, int replyTimeoutMs,
                                             QObject *parent)
    : web::DashboardBackend(parent), m_client(client), m_replyTimeoutMs(replyTimeoutMs),
      m_clientTag(QStringLiteral("dashboard-") +
                  QUuid::createUuid().toString(QUuid::Id128).left(12))
{
    // Connected before the subscriptions below, so that no retained message can arrive with nobody
    // listening.
    connect(&m_client, &mqtt::MqttClient::messageReceived, this, &FleetDashboardBackend::onMessage);
    // Every robot's retained state, and the replies to this client's commands;
    // renewed by the client on every connection, so that the retained
    // messages come again and bring every robot up to date.
    m_client.subscribe(mqtt::fleet::statusFilter(), kQos);
    m_client.subscribe(mqtt::fleet::descriptionFilter(), kQos);
    m_client.subscribe(mqtt::fleet::valueFilter(), kQos);
    m_client.subscribe(mqtt::fleet::siteLinkFilter(), kQos);
    // A reply matters only to a command still waiting here, so retained ones are not asked for.
    m_client.subscribe(mqtt::fleet::replyFilter(m_clientTag), kQos, mqtt::MqttClient::NoRetained);
}

// The timers are children of this object; deleting them here detaches them, so QObject's own
// clean-up does not delete them again. Reply handlers still waiting are not called.
FleetDashboardBackend::~FleetDashboardBackend()
{
    for (Pending &pending : m_pending)
        delete pending.timer;
}

// Must match the filter subscribed to in the constructor, which is built from the same tag.
QString FleetDashboardBackend::replyTopic(const QString &robot) const
{
    return mqtt::fleet::replyPrefix(robot) + m_clientTag;
}

void FleetDashboardBackend::onMessage(const mqtt::MqttMessage &message)
{
    // Tested first because a link topic speaks of a site, and has to be handled before the robot
    // checks below return.
    if (!mqtt::fleet::siteOfLinkTopic(message.topic).isEmpty()) {
        onSiteLink(message);
        return;
    }
    // Only a robot id a bridge can have: a valid topic level of at most
    // kMaxRobotIdBytes, so that a name costs no more than that.
    const QString robot = mqtt::fleet::robotOfTopic(message.topic);
    QString invalid;
    if (robot.isEmpty() || !mqtt::fleet::isValidRobotId(robot, &invalid))
        return;
    QString component, object;
    switch (mqtt::fleet::topicKind(message.topic, &component, &object)) {
    case mqtt::fleet::TopicKind::Status:
        // Of these handlers only this one needs the retain flag: whether a status is fresh or
        // stored decides the time it is given.
        onStatus(robot, message.payload, message.retain);
        break;
    case mqtt::fleet::TopicKind::Description:
        onDescription(robot, message.payload);
        break;
    case mqtt::fleet::TopicKind::Value:
        onValue(robot, component, object, message.payload);
        break;
    case mqtt::fleet::TopicKind::Reply:
        onReply(message);
        break;
    case mqtt::fleet::TopicKind::Command:
    case mqtt::fleet::TopicKind::Other:
        break;
    }
}

// Finds or creates the robot's entry; null means the fleet is full and the caller must give up. A
// new entry has an empty status and so stays hidden, but it counts towards kMaxRobots. Use the
// pointer before m_robots is changed again.
FleetDashboardBackend::Robot *FleetDashboardBackend::admit(const QString &robot)
{
    const auto it = m_robots.find(robot);
    if (it != m_robots.end())
        return &it.value();
    // Reached only by an unknown robot, so a full table still takes updates for those it holds.
    if (m_robots.size() >= kMaxRobots) {
        noteRefusal(RobotsBound,
                    QStringLiteral("dashboard: robot %1 refused: the dashboard tracks at most %2 "
                                   "robots; the others keep working")
                        .arg(zu::valueformat::printable(robot), QString::number(kMaxRobots)));
        return nullptr;
    }
    return &m_robots[robot];
}

// Commands still waiting for this robot stay in m_pending and end by their reply or their timer.
void FleetDashboardBackend::drop(const QString &robot)
{
    const auto it = m_robots.find(robot);
    if (it == m_robots.end())
        return;
    // The sizes are read from the entry, so this has to precede the erase.
    m_keptBytes -= it->valuesBytes + it->descriptionBytes;
    m_robots.erase(it);
    emit robotRemoved(robot);
}

// Writes at most one line per bound in each kBoundLogIntervalMs, so that a flood of refused
// messages does not flood the log. Of three refusals in quick succession the first is logged and
// two are counted; the next one after the interval ends with "(and 2 more since the last such
// line)".
void FleetDashboardBackend::noteRefusal(Bound bound, const QString &line)
{
    BoundLog &log = m_boundLogs[bound];
    // The timer is invalid until the first line is logged, which lets that line through at once.
    if (log.lastLogged.isValid() && log.lastLogged.elapsed() < kBoundLogIntervalMs) {
        ++log.unlogged;
        return;
    }
    QString text = line;
    if (log.unlogged > 0)
        text += QStringLiteral(" (and %1 more since the last such line)").arg(log.unlogged);
    log.unlogged = 0;
    log.lastLogged.start();
    qWarning("%s", qPrintable(text));
}

// Combines what the robot reported with what is known of its site's link. When the link is down,
// "state" is what m_links makes of it and "reported" keeps the robot's own word.
QJsonObject FleetDashboardBackend::shownStatus(const mqtt::fleet::RobotStatus &reported) const
{
    QJsonObject status = makeStatus(m_links.shownState(reported), reported.module,
                                    reported.protocol, reported.since);
    if (!reported.site.isNull())
        status.insert(mqtt::fleet::field::site, reported.site);
    if (m_links.isDown(reported.site))
        status.insert(QStringLiteral("reported"), mqtt::fleet::stateName(reported.state));
    return status;
}

void FleetDashboardBackend::onSiteLink(const mqtt::MqttMessage &message)
{
    if (!m_links.take(message.topic, message.payload))
        return;
    const QString site = mqtt::fleet::siteOfLinkTopic(message.topic);
    // A link message can change the shown status of each robot at the site without a word from the
    // robots, so their statuses are worked out again from the kept reports.
    for (auto it = m_robots.begin(); it != m_robots.end(); ++it) {
        // An empty status means that no report has come yet, so there is nothing to work from.
        if (it->status.isEmpty() || it->reported.site != site)
            continue;
        const QJsonObject status = shownStatus(it->reported);
        if (status == it->status)
            continue;
        it->status = status;
        emit statusChanged(it.key(), status);
    }
}

void FleetDashboardBackend::onStatus(const QString &robot, const QByteArray &payload, bool retained)
{
    if (payload.isEmpty()) {
        // A cleared retained status: the robot left the fleet.
        drop(robot);
        return;
    }
    if (payload.size() > kMaxStatusBytes) {
        noteRefusal(StatusBound,
                    QStringLiteral("dashboard: status of %1 ignored: %2 bytes, more than %3")
                        .arg(zu::valueformat::printable(robot), QString::number(payload.size()),
                             QString::number(kMaxStatusBytes)));
        return;
    }
    mqtt::fleet::RobotStatus parsed;
    QString error;
    // The error text goes through printable() like the robot's name, since it may quote the
    // payload.
    if (!mqtt::fleet::parseStatus(payload, &parsed, &error)) {
        qWarning("dashboard: status of %s ignored: %s",
                 qPrintable(zu::valueformat::printable(robot)),
                 qPrintable(zu::valueformat::printable(error)));
        return;
    }
    // A broken connection is as old as its news: its time is when it came.
    parsed = mqtt::fleet::receivedStatus(parsed, retained, QDateTime::currentDateTimeUtc());
    const QJsonObject status = shownStatus(parsed);
    Robot *admitted = admit(robot);
    if (!admitted)
        return;
    Robot &entry = *admitted;
    // Kept even if the shown status stays the same, because onSiteLink() later derives from it.
    entry.reported = parsed;
    if (entry.status == status)
        return;
    // Has to be read before the assignment below, which makes the status non-empty for good.
    const bool first = entry.status.isEmpty();
    entry.status = status;
    emit statusChanged(robot, status);
    // What came before the status was held back: a robot starts with its status.
    if (first && !entry.description.isEmpty())
        emit descriptionChanged(robot, entry.description);
    if (first) {
        for (auto it = entry.values.begin(); it != entry.values.end(); ++it)
            emit valueChanged(robot, it.key(), it.value());
    }
}

void FleetDashboardBackend::onDescription(const QString &robot, const QByteArray &payload)
{
    // Refused, like one that is no description, the robot keeps its last one.
    auto refuse = [this, &robot](Bound bound, qint64 bytes) {
        noteRefusal(bound,
                    QStringLiteral("dashboard: description of %1 refused: %2 bytes, %3")
                        .arg(zu::valueformat::printable(robot), QString::number(bytes),
                             bound == FleetBound
                                 ? QStringLiteral("past the %1 KiB of the fleet's "
                                                  "descriptions and values")
                                       .arg(kMaxFleetBytes / kBytesPerKiB)
                                 : QStringLiteral("more than %1").arg(kMaxDescriptionBytes)));
    };
    // Measured twice: the raw payload here, to spare parsing a huge one, and the re-serialised
    // description below, since that is the form kept and counted.
    if (payload.size() > kMaxDescriptionBytes) {
        refuse(DescriptionBound, payload.size());
        return;
    }
    zu::ModuleDescription parsed;
    if (!zu::ModuleDescription::fromJson(payload, parsed, nullptr))
        return;
    const QJsonObject description = parsed.toJsonObject();
    const int bytes = jsonBytes(description);
    if (bytes > kMaxDescriptionBytes) {
        refuse(DescriptionBound, bytes);
        return;
    }
    // Looks the robot up without admit(), so that a refused description does not leave an empty
    // entry behind.
    const auto known = m_robots.constFind(robot);
    const int before = known == m_robots.constEnd() ? 0 : known->descriptionBytes;
    // The old description's bytes are taken off first, as it is about to be replaced. With 1000
    // bytes kept, 300 of them the old description, a new one of 500 is tested as 1200.
    if (m_keptBytes - before + bytes > kMaxFleetBytes) {
        refuse(FleetBound, bytes);
        return;
    }
    Robot *admitted = admit(robot);
    if (!admitted)
        return;
    Robot &entry = *admitted;
    entry.parsed = parsed;
    entry.description = description;
    m_keptBytes += bytes - entry.descriptionBytes;
    entry.descriptionBytes = bytes;
    // Before the status is in, the description is only stored; onStatus() emits it with the first
    // status.
    if (!entry.status.isEmpty())
        emit descriptionChanged(robot, entry.description);
}

void FleetDashboardBackend::onValue(const QString &robot, const QString &component,
                                    const QString &object, const QByteArray &payload)
{
    const QString k = key(component, object);
    // Not even parsed when it cannot be kept.
    const bool tooLarge = payload.size() > kMaxValueBytes;
    // Three cases meet here: a payload that is too large becomes a note, an empty one an unknown
    // value, and the rest is parsed.
    QJsonObject value = tooLarge || payload.isEmpty() ? QJsonObject() : parseObject(payload);
    // A payload without a "value" member is ignored and the last value stays. A member that is
    // null passes, since only its presence is tested.
    if (!tooLarge && !payload.isEmpty() &&
        (value.isEmpty() || !value.contains(core::field::value)))
        return;
    Robot *admitted = admit(robot);
    if (!admitted)
        return;
    Robot &entry = *admitted;
    // Only a new key is turned away; values already held go on being updated when the robot is at
    // its limit.
    if (!entry.values.contains(k) && entry.values.size() >= mqtt::fleet::kMaxValueTopicsPerRobot)
        return;
    // A cleared topic: the bridge no longer knows the value (a write-only
    // input after the module's restart, a write of unknown fate).
    if (payload.isEmpty())
        value = core::unknownValue(valueType(entry, component, object));
    // A payload over the limit was not parsed, so its note has no sequence number, time or type.
    // The signal below carries what keepValue() returns, which may be a note instead of the value.
    const QJsonObject shown = keepValue(
        robot, entry, k, tooLarge ? tooLargeNote(robot, k, payload.size(), value) : value);
    if (!entry.status.isEmpty())
        emit valueChanged(robot, k, shown);
}

// Serves both size checks: onValue() calls it for the raw payload with an empty value, keepValue()
// for the serialised JSON with the parsed one, whose members the note can then carry.
QJsonObject FleetDashboardBackend::tooLargeNote(const QString &robotName, const QString &key,
                                                qint64 bytes, const QJsonObject &value)
{
    noteRefusal(ValueBound,
                QStringLiteral("dashboard: value %1 of robot %2 not kept: %3 bytes, more than %4")
                    .arg(zu::valueformat::printable(key), zu::valueformat::printable(robotName),
                         QString::number(bytes), QString::number(kMaxValueBytes)));
    return valueNote(QStringLiteral("%1 bytes, more than the dashboard's %2 KiB of a value")
                         .arg(bytes)
                         .arg(kMaxValueBytes / kBytesPerKiB),
                     value);
}

// Stores the value, or a note in its place if it breaks a bound, and returns what is to be shown.
// The result is not stored when even the note does not fit.
QJsonObject FleetDashboardBackend::keepValue(const QString &robotName, Robot &robot,
                                             const QString &key, const QJsonObject &value)
{
    const int keyBytes = key.toUtf8().size();
    // Zero for a new key. Both tests below take this off first, because the new entry replaces the
    // old: a robot at 1000 bytes whose value goes from 200 to 300 is tested as 1100.
    const int before = robot.valueBytes.value(key, 0);
    auto robotFits = [&](int bytes) {
        return robot.valuesBytes - before + bytes <= kMaxRobotValueBytes;
    };
    auto fleetFits = [&](int bytes) { return m_keptBytes - before + bytes <= kMaxFleetBytes; };

    QJsonObject kept = value;
    // Measured anew, because the compact JSON can differ in length from the payload that onValue()
    // checked.
    int bytes = jsonBytes(kept);
    if (bytes > kMaxValueBytes) {
        kept = tooLargeNote(robotName, key, bytes, value);
        bytes = jsonBytes(kept);
    }
    // Added after the check above, as kMaxValueBytes bounds the value alone while the totals count
    // the key too.
    bytes += keyBytes;
    if (!robotFits(bytes) || !fleetFits(bytes)) {
        // When both totals would be passed, the fleet's is the one named.
        const bool fleet = !fleetFits(bytes);
        noteRefusal(fleet ? FleetBound : RobotValuesBound,
                    QStringLiteral("dashboard: value %1 of robot %2 not kept: %3")
                        .arg(zu::valueformat::printable(key), zu::valueformat::printable(robotName),
                             fleet ? QStringLiteral("the fleet's descriptions and values would "
                                                    "pass %1 KiB")
                                         .arg(kMaxFleetBytes / kBytesPerKiB)
                                   : QStringLiteral("the robot's values would pass %1 KiB")
                                         .arg(kMaxRobotValueBytes / kBytesPerKiB)));
        kept = valueNote(fleet ? QStringLiteral("the fleet's values pass the dashboard's %1 KiB")
                                     .arg(kMaxFleetBytes / kBytesPerKiB)
                               : QStringLiteral("the robot's values pass the dashboard's %1 KiB")
                                     .arg(kMaxRobotValueBytes / kBytesPerKiB),
                         value);
        bytes = keyBytes + jsonBytes(kept);
        // The note is tested like a value: with the totals nearly full, even a short note under a
        // new key may not fit.
        if (!robotFits(bytes) || !fleetFits(bytes)) {
            // Not even the note: the old value goes, so that none is shown as current.
            robot.values.remove(key);
            robot.valueBytes.remove(key);
            robot.valuesBytes -= before;
            m_keptBytes -= before;
            return kept;
        }
    }
    robot.values.insert(key, kept);
    robot.valueBytes.insert(key, bytes);
    // valuesBytes must stay the sum of valueBytes, and m_keptBytes the sum of valuesBytes and
    // descriptionBytes over the robots. The change is applied as a difference, +100 when 200 bytes
    // become 300, so it is right for new and replaced keys alike.
    robot.valuesBytes += bytes - before;
    m_keptBytes += bytes - before;
    return kept;
}

// Until a description has come, or for an object it does not list, the type falls back to bytes.
core::ValueType FleetDashboardBackend::valueType(const Robot &robot,
                                                     const QString &componentName,
                                                     const QString &objectName)
{
    const zu::ModuleDescription::Component *component = robot.parsed.findComponent(componentName);
    const zu::ModuleDescription::Object *object =
        component ? component->findObject(objectName) : nullptr;
    return object ? core::valueType(*object) : core::bytesType();
}

// Follows the same rule as the signals: a robot without a status is left out. A null "description"
// means that none has been taken yet.
QJsonObject FleetDashboardBackend::snapshot() const
{
    QJsonArray robots;
    for (auto it = m_robots.begin(); it != m_robots.end(); ++it) {
        if (it->status.isEmpty())
            continue; // values or a description of a robot whose status is not in yet
        QJsonObject values;
        for (auto v = it->values.begin(); v != it->values.end(); ++v)
            values.insert(v.key(), v.value());
        robots.append(QJsonObject{{QStringLiteral("robot"), it.key()},
                                  {QStringLiteral("status"), it->status},
                                  {QStringLiteral("description"),
                                   it->description.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                             : QJsonValue(it->description)},
                                  {QStringLiteral("values"), values}});
    }
    return QJsonObject{{QStringLiteral("robots"), robots}};
}

void FleetDashboardBackend::submit(const QString &robot, const QJsonObject &request,
                                   ReplyHandler reply)
{
    submitFrom(QString(), robot, request, std::move(reply));
}

// `reply` is called before this returns when the command is refused here, and later from answer()
// when it was sent. A caller must be ready for both.
void FleetDashboardBackend::submitFrom(const QString &origin, const QString &robot,
                                       const QJsonObject &request, ReplyHandler reply)
{
    const auto it = m_robots.constFind(robot);
    // The one refusal without commandAnswered(), as there is no known robot to report it for.
    if (it == m_robots.constEnd() || it->status.isEmpty()) {
        reply(makeReply(web::dashboard::kStatusBadRequest,
                        QStringLiteral("no robot named %1").arg(robot)));
        return;
    }
    // Who asked, as commandAnswered() names it.
    const QString asker = origin.isEmpty() ? kOwnOrigin : origin;
    // Reads the shown state, the one the page sees, so the command is refused at once instead of
    // running into the timeout.
    if (it->status.value(QLatin1String("state")).toString() == web::dashboard::kStateModuleAbsent) {
        const QJsonObject refusal = makeReply(web::dashboard::kStatusModuleAbsent);
        emit commandAnswered(robot, asker, request, refusal);
        reply(refusal);
        return;
    }
    // The number is never reused by this object, so a late reply cannot be taken for the answer to
    // a newer command.
    const QByteArray correlation = QByteArray::number(m_nextCorrelation++);
    // The robot runs nothing of it past the reply timeout (even if the
    // broker delivers it late, or this client sends it again after a
    // reconnection); the reply of what ran before then is waited for a
    // little longer, so that a command the page is told timed out has not run.
    QJsonObject stamped = request;
    // Only the copy is stamped: commandAnswered() later reports the request as it was submitted. A
    // negative timeout stamps no deadline.
    if (m_replyTimeoutMs >= 0)
        stamped.insert(
            mqtt::fleet::field::deadline,
            mqtt::fleet::timeText(QDateTime::currentDateTimeUtc().addMSecs(m_replyTimeoutMs)));
    // The response topic and correlation data are MQTT 5 properties that the robot's reply is
    // matched by. The expiry is in whole seconds and at least 1: 5000 ms gives 5, 500 ms gives 1.
    mqtt::MqttMessage message;
    message.topic = mqtt::fleet::commandTopic(robot);
    message.payload = QJsonDocument(stamped).toJson(QJsonDocument::Compact);
    message.qos = kQos;
    message.responseTopic = replyTopic(robot);
    message.correlationData = correlation;
    // Who sends it, for the robot's log (its word, not a proof): this
    // dashboard and the page's peer.
    message.userProperties = {
        {session::CommandAudit::kControllerProperty,
         session::CommandAudit::controllerName(QStringLiteral("zuhost dashboard")) +
             (origin.isEmpty() ? QString() : QStringLiteral(" for ") + origin)}};
    // A command the robot could not take in time must not move it later.
    message.messageExpirySeconds = quint32(qMax(1, m_replyTimeoutMs / 1000));
    // Nothing is pending yet and `reply` has not been moved from, so the failure can be answered
    // directly.
    if (m_client.publish(message) < 0) {
        const QJsonObject refusal =
            makeReply(web::dashboard::kStatusTimeout, QStringLiteral("the broker is not reachable"));
        emit commandAnswered(robot, asker, request, refusal);
        reply(refusal);
        return;
    }
    Pending pending;
    pending.robot = robot;
    pending.origin = asker;
    pending.request = request;
    pending.reply = std::move(reply);
    pending.timer = new QTimer(this);
    pending.timer->setSingleShot(true);
    // Captures the correlation rather than an iterator, which later changes to m_pending could
    // invalidate. If the reply came first, answer() finds no entry and does nothing.
    connect(pending.timer, &QTimer::timeout, this, [this, correlation] {
        answer(correlation,
               makeReply(web::dashboard::kStatusTimeout, QStringLiteral("no reply from the robot")));
    });
    // With a timeout of 5000 ms the deadline is stamped 5000 ms ahead, while the timer runs for
    // 5000 plus kCommandDeadlineMarginMs.
    pending.timer->start(m_replyTimeoutMs < 0
                             ? m_replyTimeoutMs
                             : m_replyTimeoutMs + mqtt::fleet::kCommandDeadlineMarginMs);
    m_pending.insert(correlation, pending);
}

void FleetDashboardBackend::forget(const QString &robot, ReplyHandler reply)
{
    const auto it = m_robots.constFind(robot);
    if (it == m_robots.constEnd() || it->status.isEmpty()) {
        reply(makeReply(web::dashboard::kStatusBadRequest,
                        QStringLiteral("no robot named %1").arg(robot)));
        return;
    }
    // One run per robot at a time; the name is taken out again when FleetForget finishes.
    if (m_forgetting.contains(robot)) {
        reply(makeReply(web::dashboard::kStatusBadRequest,
                        QStringLiteral("robot %1 is being forgotten already").arg(robot)));
        return;
    }
    // The broker's word on its state decides (FleetForget), not this copy.
    m_forgetting.insert(robot);
    // A negative reply timeout is replaced by the default of 5000 ms.
    auto *forgetting = new FleetForget(
        m_client, robot,
        m_replyTimeoutMs >= 0 ? m_replyTimeoutMs : core::kDefaultReplyTimeoutMs, this);
    connect(forgetting, &FleetForget::finished, this,
            [this, forgetting, robot, reply](const FleetForget::Result &result) {
                // Removed before `reply` runs, so that the handler may ask to forget the same
                // robot again.
                m_forgetting.remove(robot);
                // Deferred because this runs inside a signal of the object itself.
                forgetting->deleteLater();
                switch (result.outcome) {
                // The entry in m_robots is not touched here: it goes through drop() when the
                // cleared status arrives as an empty payload.
                case FleetForget::Outcome::Forgotten: {
                    QJsonArray cleared;
                    for (const QString &topic : result.cleared)
                        cleared.append(topic);
                    QJsonObject answer = makeReply(web::dashboard::kStatusOk);
                    answer.insert(QStringLiteral("cleared"), cleared);
                    reply(answer);
                    return;
                }
                // The two share a status, so only the reason tells them apart.
                case FleetForget::Outcome::Refused:
                case FleetForget::Outcome::Unknown:
                    reply(makeReply(web::dashboard::kStatusBadRequest, result.reason));
                    return;
                case FleetForget::Outcome::NotAllowed:
                    reply(makeReply(web::dashboard::kStatusForbidden, result.reason));
                    return;
                case FleetForget::Outcome::Failed:
                    reply(makeReply(web::dashboard::kStatusTimeout, result.reason));
                    return;
                }
            });
    // Started after the connection is made, so that a result given at once is not missed.
    forgetting->start();
}

void FleetDashboardBackend::onReply(const mqtt::MqttMessage &message)
{
    // The correlation data is the one link to the command. No entry means that it was answered or
    // timed out, or was never sent from here.
    const auto it = m_pending.constFind(message.correlationData);
    if (it == m_pending.constEnd())
        return; // late, or another client's
    // Every robot's reply topic of this client is subscribed to: only the
    // robot the command went to answers it.
    if (mqtt::fleet::robotOfTopic(message.topic) != it->robot)
        return;
    // The robot's reply is the whole dialect: passed on as it is.
    QJsonObject reply = parseObject(message.payload);
    // A reply that cannot be read still ends the command, as malformed, rather than leaving the
    // page to wait for the timeout. A repeated key counts as unreadable, since parseObject() then
    // gives an empty object.
    if (reply.isEmpty() || !reply.value(core::field::status).isString())
        reply = makeReply(core::statusName(core::Status::Malformed),
                          QStringLiteral("the robot's reply is no reply"));
    answer(message.correlationData, reply);
}

// The one end of a command that was sent, reached from its reply and from its timer; the first to
// come takes the entry, so the handler runs once.
void FleetDashboardBackend::answer(const QByteArray &correlation, const QJsonObject &reply)
{
    const auto it = m_pending.find(correlation);
    if (it == m_pending.end())
        return;
    // Copied out and erased before the signal and the handler run, because either may submit
    // another command and change m_pending under the iterator.
    Pending pending = *it;
    m_pending.erase(it);
    // Not deleted outright, since this may be running inside that timer's own timeout signal.
    pending.timer->deleteLater();
    emit commandAnswered(pending.robot, pending.origin, pending.request, reply);
    pending.reply(reply);
}

} // namespace fleet
