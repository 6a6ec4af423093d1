/*
 * Carries a module's requests to a robot through an MQTT broker and makes each look like a
 * blocking call. start() settles the topics and begins connecting; from then on onMessage() takes
 * in what arrives: status and description decide whether isModuleConnected() holds, and replies
 * are put by for the run() that waits for them. read(), write(), describe() and ping() each build
 * one request and hand it to run(), which publishes it and turns the event loop until the reply,
 * the time limit or the loss of the broker. Events are handled during that wait, so members can
 * change under a waiting call.
 */
#include "host/mqttlink.h"

#include "zutools/valueformat.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTimer>
#include <QUuid>
#include <QtEndian>

#include <cmath>

namespace host {

namespace {

using zu::fleet::Status;

constexpr int kFloatBytes = 4;
// A double holds each whole number up to this size exactly; 2^53 + 1 is the first it cannot.
constexpr double kMaxExactJsonInteger = 9007199254740992.0; // 2^53

// The module's status code of a reply status; -1 for those that are no
// reply of the module's.
int wireStatusOf(Status status)
{
    // The statuses that end in -1 were made on the way, not by the module, and run() gives them
    // outcomes of its own. There is no default, so that a compiler can point out a Status value
    // added later.
    switch (status) {
    case Status::Ok:
        return zu::wire::Ok;
    case Status::UnknownComponent:
        return zu::wire::UnknownComponent;
    case Status::UnknownObject:
        return zu::wire::UnknownObject;
    case Status::NotReadable:
        return zu::wire::NotReadable;
    case Status::NotWritable:
        return zu::wire::NotWritable;
    case Status::Malformed:
        return zu::wire::Malformed;
    case Status::BadRequest:
    case Status::ModuleAbsent:
    case Status::Timeout:
    case Status::Expired:
        break;
    }
    return -1;
}

// Runs the event loop until `done` holds or `timeoutMs` passed (kWaitForever: no limit).
template <typename Done> bool waitUntil(Done done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer tick;
    // The condition is tested before the time, so a limit of 0 still looks once, and an answer
    // that came in the last round counts even when the time is up.
    while (!done()) {
        const qint64 left = timeoutMs < 0 ? -1 : timeoutMs - clock.elapsed();
        if (timeoutMs >= 0 && left <= 0)
            return false;
        if (left >= 0) {
            // The timer ends the sleep below; without it a quiet connection would hold
            // processEvents() past the limit. It is set anew each round to what is left: of 5000
            // ms, with an event after 1200, it gets 3800. UniqueConnection keeps the rounds from
            // adding one connection each.
            tick.setSingleShot(true);
            QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit,
                             Qt::UniqueConnection);
            tick.start(int(left));
        }
        // Slots run in here and may replace the status or the description, or start another
        // request.
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

MqttLink::MqttLink(const zu::MqttSettings &settings, const QString &robot, QObject *parent)
    : ModuleLink(parent), m_client(std::make_unique<zu::MqttClient>()), m_settings(settings),
      m_robot(robot)
{
    connect(m_client.get(), &zu::MqttClient::messageReceived, this, &MqttLink::onMessage);
    connect(m_client.get(), &zu::MqttClient::connectFailed, this,
            [this](zu::MqttClient::Failure, const QString &reason) { m_lastFailure = reason; });
    // A disconnect that gives no reason leaves the earlier one in place for unavailableReason().
    connect(m_client.get(), &zu::MqttClient::disconnected, this, [this](const QString &reason) {
        if (!reason.isEmpty())
            m_lastFailure = reason;
    });
}

MqttLink::~MqttLink()
{
    // The client is destroyed after this body, so the loop is turned here until the disconnect has
    // gone through, for at most kStatusWaitMs.
    if (m_client->isConnected()) {
        m_client->disconnectFromBroker();
        waitUntil([this] { return m_client->state() == zu::MqttClient::Unconnected; },
                  kStatusWaitMs);
    }
}

bool MqttLink::start(QString *error)
{
    QString reason;
    if (!zu::fleet::isValidRobotId(m_robot, &reason)) {
        *error =
            QStringLiteral("--robot '%1': %2").arg(zu::valueformat::printable(m_robot), reason);
        return false;
    }
    // Half of a random UUID's 32 hexadecimal digits tells this link from others. It goes into the
    // reply topic, so that two hosts addressing one robot do not receive each other's replies, and
    // into the client id when the settings name none.
    const QString self = QUuid::createUuid().toString(QUuid::Id128).left(16);
    m_replyTopic = zu::fleet::replyPrefix(m_robot) + QStringLiteral("zuhost-") + self;
    zu::MqttSettings settings = m_settings;
    // A clean start makes the broker discard an earlier session under the same client id. Its
    // reply subscription would be of no use, since the reply topic is new for each start.
    settings.cleanStart = true;
    if (settings.clientId.isEmpty())
        settings.clientId = QStringLiteral("zuhost-") + self;
    if (!m_client->setSettings(settings, error))
        return false;
    m_client->subscribe(zu::fleet::statusTopic(m_robot), 1);
    m_client->subscribe(zu::fleet::descriptionTopic(m_robot), 1);
    m_client->subscribe(m_replyTopic, 1, zu::MqttClient::NoRetained);
    // Only begins the connection: true from start() says nothing yet about the broker or the
    // robot, which waitForModule() waits for.
    m_client->connectToBroker();
    return true;
}

bool MqttLink::isModuleConnected() const
{
    // The description is required as well, because read() and write() convert values by the object
    // kinds it gives.
    return m_client->isConnected() && m_status &&
           m_status->state == zu::fleet::RobotState::Online && m_haveDescription;
}

QString MqttLink::modulePeer() const
{
    return QStringLiteral("robot %1 at %2").arg(m_robot, m_client->brokerUrl());
}

QString MqttLink::unavailableReason() const
{
    // The checks go from the broker towards the module, and the first that fails gives the reason.
    // Call this only while isModuleConnected() is false: with everything in place it would still
    // end at the last line and report a missing description.
    if (!m_client->isConnected())
        return QStringLiteral("broker %1 not reached%2")
            .arg(m_client->brokerUrl(),
                 m_lastFailure.isEmpty() ? QString() : QStringLiteral(": ") + m_lastFailure);
    if (!m_status)
        return QStringLiteral("robot %1 is not known to the broker %2 (no status)")
            .arg(m_robot, m_client->brokerUrl());
    switch (m_status->state) {
    case zu::fleet::RobotState::Online:
        break;
    case zu::fleet::RobotState::ModuleAbsent:
        return QStringLiteral("robot %1: module absent").arg(m_robot);
    case zu::fleet::RobotState::Offline:
    case zu::fleet::RobotState::ConnectionBroken:
        return QStringLiteral("robot %1 is not connected (%2 since %3)")
            .arg(m_robot, zu::fleet::stateName(m_status->state),
                 m_status->since.toString(Qt::ISODateWithMs));
    }
    return QStringLiteral("robot %1: no description yet").arg(m_robot);
}

// A timeout of 0 or more is waited out unless the module turns up, whatever the status says. A
// negative one is cut to kStatusWaitMs and also ends as soon as the status is something other than
// Online.
bool MqttLink::waitForModule(int timeoutMs)
{
    // Forever only while the robot is on its way; a robot the broker
    // reports away or without a module fails at once unless told to wait.
    const int limit = timeoutMs < 0 ? kStatusWaitMs : timeoutMs;
    const bool known = waitUntil(
        [this, timeoutMs] {
            return isModuleConnected() ||
                   (timeoutMs < 0 && m_status && m_status->state != zu::fleet::RobotState::Online);
        },
        limit);
    // The wait also ends well for a robot reported away, so the connection itself is asked for
    // once more.
    return known && isModuleConnected();
}

void MqttLink::onMessage(const zu::MqttMessage &message)
{
    if (message.topic == zu::fleet::statusTopic(m_robot)) {
        zu::fleet::RobotStatus status;
        QString error;
        // A payload that does not parse leaves the last good status in force.
        if (!zu::fleet::parseStatus(message.payload, &status, &error)) {
            emit errorOccurred(QStringLiteral("robot %1's status: %2").arg(m_robot, error));
            return;
        }
        // Taken before m_status changes, so that a signal goes out only when the answer changes; a
        // repeated Online is silent. The reason of a loss is built after the assignment and so
        // tells the new state.
        const bool was = isModuleConnected();
        m_status = status;
        if (was && !isModuleConnected())
            emit moduleLost(unavailableReason());
        else if (!was && isModuleConnected())
            emit moduleConnected();
        return;
    }
    if (message.topic == zu::fleet::descriptionTopic(m_robot)) {
        QString error;
        zu::ModuleDescription description;
        if (!zu::ModuleDescription::fromJson(message.payload, description, &error)) {
            emit errorOccurred(QStringLiteral("robot %1's description: %2").arg(m_robot, error));
            return;
        }
        // Status and description may come in either order; whichever completes the pair emits
        // moduleConnected(). A description cannot end the connection, as m_haveDescription is
        // never reset, so no loss is looked for here.
        const bool was = isModuleConnected();
        m_description = description;
        m_haveDescription = true;
        if (!was && isModuleConnected())
            emit moduleConnected();
        return;
    }
    if (message.topic == m_replyTopic) {
        zu::fleet::Reply reply;
        QString error;
        if (!zu::fleet::parseReply(message.payload, &reply, &error)) {
            emit errorOccurred(QStringLiteral("robot %1's reply: %2").arg(m_robot, error));
            return;
        }
        // Only a reply that run() waits for is kept: a late one, or one under
        // correlation data never sent, would stay for the session's life.
        if (m_awaited.contains(message.correlationData))
            m_replies.insert(message.correlationData, reply);
    }
}

// Sends one request and blocks until it is settled. With a timeout of 1500 ms the command's
// deadline is 1500 ms from now, the message expiry is (1500 + 999) / 1000 = 2 s, rounded up
// because MQTT counts it in whole seconds, and the wait is 1500 ms plus the margin. A negative
// timeout sets neither deadline nor expiry and waits until a reply comes or the broker is lost.
// `result` is filled only when a reply arrived.
RequestOutcome MqttLink::run(const zu::fleet::Request &request, int timeoutMs,
                             zu::fleet::Result *result)
{
    RequestOutcome outcome;
    if (!m_client->isConnected() || !isModuleConnected()) {
        outcome.kind = RequestOutcome::RobotUnavailable;
        outcome.error = unavailableReason();
        return outcome;
    }
    zu::fleet::Command command;
    command.ops = {request};
    // The robot runs nothing of it past the reply timeout; the reply of what
    // ran before then is waited for a little longer, so that a request
    // reported as timed out has not run.
    if (timeoutMs >= 0)
        command.deadline = QDateTime::currentDateTimeUtc().addMSecs(timeoutMs);
    const int waitMs = timeoutMs < 0 ? timeoutMs : timeoutMs + zu::fleet::kCommandDeadlineMarginMs;
    zu::MqttMessage message;
    message.topic = zu::fleet::commandTopic(m_robot);
    message.payload = zu::fleet::commandJson(command);
    message.qos = 1;
    message.responseTopic = m_replyTopic;
    // The counter goes up before use and is not reset, so each request of this link has its own
    // key, from "1" on. This keeps requests apart when one is started while another waits.
    message.correlationData = QByteArray::number(++m_nextCorrelation);
    // A request that cannot reach the robot in time is dropped by the
    // broker rather than run late.
    if (timeoutMs > 0)
        message.messageExpirySeconds = quint32(qMax(1, (timeoutMs + 999) / 1000));
    const QByteArray key = message.correlationData;
    // Awaited from before the publication, so that no reply comes too early
    // to be kept, and until run() returns, whichever way.
    m_awaited.insert(key);
    // The guard uses `key` by reference, so it must be declared after it: it is then destroyed
    // first, while the key still exists.
    const auto awaitedUntilReturn = qScopeGuard([this, &key] {
        m_awaited.remove(key);
        m_replies.remove(key);
    });
    QElapsedTimer clock;
    clock.start();
    if (m_client->publish(message) < 0) {
        outcome.kind = RequestOutcome::RobotUnavailable;
        outcome.error = unavailableReason();
        return outcome;
    }
    const bool answered = waitUntil(
        [this, &key] { return m_replies.contains(key) || !m_client->isConnected(); }, waitMs);
    // The reply is looked for before the connection, so one that came just ahead of a disconnect
    // still counts. Without a reply, `answered` can only mean that the broker was lost.
    if (!m_replies.contains(key)) {
        outcome.kind = answered ? RequestOutcome::RobotUnavailable : RequestOutcome::TimedOut;
        outcome.error =
            answered
                ? unavailableReason()
                : QStringLiteral("no reply from robot %1 within %2 ms").arg(m_robot).arg(timeoutMs);
        return outcome;
    }
    const zu::fleet::Reply reply = m_replies.take(key);
    outcome.roundTripNs = clock.nsecsElapsed();
    *result = reply.result;
    const int wire = wireStatusOf(reply.result.status);
    // A refusal by the module, such as NotWritable, is Replied too; the caller tells it from
    // success by reply.status.
    if (wire >= 0) {
        outcome.kind = RequestOutcome::Replied;
        outcome.reply.status = quint8(wire);
        return outcome;
    }
    switch (reply.result.status) {
    case Status::Timeout:
        outcome.kind = RequestOutcome::TimedOut;
        outcome.error = QStringLiteral("robot %1: the module gave no reply in time").arg(m_robot);
        break;
    case Status::Expired:
        outcome.kind = RequestOutcome::TimedOut;
        outcome.error = QStringLiteral("robot %1: the request reached it after its deadline and "
                                       "did not run (%2; do both clocks keep time?)")
                            .arg(m_robot, reply.result.reason);
        break;
    case Status::ModuleAbsent:
        outcome.kind = RequestOutcome::RobotUnavailable;
        outcome.error = QStringLiteral("robot %1: module absent").arg(m_robot);
        break;
    // The module's own statuses returned above, which leaves BadRequest for this branch.
    default:
        outcome.kind = RequestOutcome::NotSent;
        outcome.error =
            QStringLiteral("robot %1 refused the request: %2").arg(m_robot, reply.result.reason);
        break;
    }
    return outcome;
}

// The pointer leads into m_description and holds only until that is next assigned, which can
// happen whenever the event loop turns. Use it at once and do not keep it across run().
const zu::ModuleDescription::Object *MqttLink::findObject(quint32 componentId,
                                                          const QString &objectName) const
{
    const zu::ModuleDescription::Component *component = m_description.findComponent(componentId);
    return component ? component->findObject(objectName) : nullptr;
}

// Undefined means that the bytes have no JSON form for their kind, a wrong length for a float or
// an integer included; write() then sends nothing. Without a known object the bytes go out as
// hexadecimal text.
QJsonValue MqttLink::jsonOfBytes(const zu::ModuleDescription::Object *object, qint32 meta,
                                 const QByteArray &bytes)
{
    int width = 0;
    const zu::valueformat::Kind kind =
        object ? zu::valueformat::kindOf(*object, meta, &width) : zu::valueformat::Bytes;
    switch (kind) {
    case zu::valueformat::Float:
        if (bytes.size() == kFloatBytes) {
            const float value = qFromLittleEndian<float>(bytes.constData());
            if (std::isfinite(value))
                return double(value);
        }
        break;
    case zu::valueformat::SignedInteger:
    case zu::valueformat::UnsignedInteger:
        // The bounds on the width keep the shifts below within 0 to 63 bits, as shifting a 64-bit
        // value by 64 is undefined.
        if (bytes.size() == width && width >= 1 && width <= 8) {
            quint64 raw = 0;
            for (int i = 0; i < width; ++i)
                raw |= quint64(quint8(bytes.at(i))) << (8 * i);
            // Moving the value to the top and back copies its sign bit into the unused bits. For
            // the 2 bytes FE FF, raw is 0xFFFE and unused is 48: signed gives -2, unsigned 65534.
            const int unused = 64 - 8 * width;
            const double value = kind == zu::valueformat::SignedInteger
                                     ? double(qint64(raw << unused) >> unused)
                                     : double(raw);
            if (std::fabs(value) <= kMaxExactJsonInteger)
                return value;
        }
        break;
    case zu::valueformat::Text:
        return QString::fromUtf8(bytes);
    case zu::valueformat::Bytes:
        // toHex() gives "(empty)" for no bytes, which is for people to read; JSON gets an empty
        // string, and bytesOfJson() turns that back into no bytes.
        return bytes.isEmpty() ? QString() : zu::valueformat::toHex(bytes);
    }
    return QJsonValue(QJsonValue::Undefined);
}

// The way back from jsonOfBytes(). Numbers are first written out as text, so that numbers and
// strings go through the same parse() for the object's kind and width. 17 significant digits are
// enough to bring any double back unchanged. A missing or null value counts as empty text.
bool MqttLink::bytesOfJson(const zu::ModuleDescription::Object *object, qint32 meta,
                           const QJsonValue &value, QByteArray *bytes, QString *error)
{
    int width = 0;
    const zu::valueformat::Kind kind =
        object ? zu::valueformat::kindOf(*object, meta, &width) : zu::valueformat::Bytes;
    QString text;
    if (value.isDouble())
        text = kind == zu::valueformat::Float ? QString::number(value.toDouble(), 'g', 17)
                                              : QString::number(qint64(value.toDouble()));
    else if (value.isString())
        text = value.toString();
    else if (value.isUndefined() || value.isNull())
        text = QString();
    else {
        *error = QStringLiteral("a value that is neither a number nor a string");
        return false;
    }
    if (kind == zu::valueformat::Text) {
        *bytes = text.toUtf8();
        return true;
    }
    // No text means no bytes, a valid value of this kind, and is settled here without the
    // hexadecimal parser.
    if (kind == zu::valueformat::Bytes && text.isEmpty()) {
        bytes->clear();
        return true;
    }
    return zu::valueformat::parse(text, kind, width, *bytes, error);
}

RequestOutcome MqttLink::read(quint32 componentId, const QString &objectName, qint32 meta,
                              int timeoutMs)
{
    zu::fleet::Request request;
    request.op = zu::fleet::Op::Read;
    request.componentId = componentId;
    request.object = objectName;
    request.meta = meta;
    zu::fleet::Result result;
    RequestOutcome outcome = run(request, timeoutMs, &result);
    if (outcome.ok()) {
        QString error;
        // The object is looked up after run(), not before, since a description arriving during the
        // wait replaces m_description and would leave an earlier pointer dangling.
        if (!bytesOfJson(findObject(componentId, objectName), meta, result.value,
                         &outcome.reply.data, &error)) {
            emit errorOccurred(
                QStringLiteral("robot %1's value of %2: %3").arg(m_robot, objectName, error));
            // The outcome keeps the module's status; the data is emptied so that no half-converted
            // value is taken for the object's.
            outcome.reply.data.clear();
        }
    }
    return outcome;
}

RequestOutcome MqttLink::write(quint32 componentId, const QString &objectName, qint32 meta,
                               const QByteArray &payload, int timeoutMs)
{
    zu::fleet::Request request;
    request.op = zu::fleet::Op::Write;
    request.componentId = componentId;
    request.object = objectName;
    request.meta = meta;
    request.value = jsonOfBytes(findObject(componentId, objectName), meta, payload);
    // Decided before run(), so nothing has been published when NotSent is returned.
    if (request.value.isUndefined()) {
        RequestOutcome outcome;
        outcome.kind = RequestOutcome::NotSent;
        outcome.error = QStringLiteral("%1: the value has no JSON form (a non-finite float or an "
                                       "integer past 2^53)")
                            .arg(objectName);
        return outcome;
    }
    zu::fleet::Result result;
    return run(request, timeoutMs, &result);
}

// The reply data is the description as compact JSON text. The stored description is replaced only
// when that text parses, else the earlier one stays. m_haveDescription needs no change: run() gets
// a reply only where it was already true.
RequestOutcome MqttLink::describe(int timeoutMs)
{
    zu::fleet::Request request;
    request.op = zu::fleet::Op::Describe;
    zu::fleet::Result result;
    RequestOutcome outcome = run(request, timeoutMs, &result);
    if (outcome.ok()) {
        outcome.reply.data = QJsonDocument(result.value.toObject()).toJson(QJsonDocument::Compact);
        zu::ModuleDescription description;
        QString error;
        if (zu::ModuleDescription::fromJson(outcome.reply.data, description, &error))
            m_description = description;
    }
    return outcome;
}

// Takes the same path as the other requests, so roundTripNs covers the broker and the robot's side
// as well as the module.
RequestOutcome MqttLink::ping(int timeoutMs)
{
    zu::fleet::Request request;
    request.op = zu::fleet::Op::Ping;
    zu::fleet::Result result;
    return run(request, timeoutMs, &result);
}

} // namespace host
