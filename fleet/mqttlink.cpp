#include "fleet/mqttlink.h"
#include "zutools/jsontext.h"

#include "core/vocabulary.h"
#include "session/commandaudit.h"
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

namespace fleet {

namespace {

using core::Status;

// The module's status code of a reply status; -1 for those that are no
// reply of the module's.
int wireStatusOf(core::Status status)
{
    switch (status) {
    case core::Status::Ok:
        return zu::wire::Ok;
    case core::Status::UnknownComponent:
        return zu::wire::UnknownComponent;
    case core::Status::UnknownObject:
        return zu::wire::UnknownObject;
    case core::Status::NotReadable:
        return zu::wire::NotReadable;
    case core::Status::NotWritable:
        return zu::wire::NotWritable;
    case core::Status::Malformed:
        return zu::wire::Malformed;
    case core::Status::TooLarge:
        return zu::wire::TooLarge;
    case core::Status::BadRequest:
    case core::Status::ModuleAbsent:
    case core::Status::Timeout:
    case core::Status::Expired:
    case core::Status::Mismatch:
        break;
    }
    return -1;
}

// Whether the module itself gave `status` (the bridge resolves names before
// anything is sent, so an unknown name is the bridge's answer).
bool isModulesRefusal(core::Status status)
{
    return status == core::Status::NotReadable || status == core::Status::NotWritable ||
           status == core::Status::Malformed || status == core::Status::TooLarge;
}

// Runs the event loop until `done` holds or `timeoutMs` passed (kWaitForever: no limit).
template <typename Done> bool waitUntil(Done done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer tick;
    while (!done()) {
        const qint64 left = timeoutMs < 0 ? -1 : timeoutMs - clock.elapsed();
        if (timeoutMs >= 0 && left <= 0)
            return false;
        if (left >= 0) {
            tick.setSingleShot(true);
            QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit,
                             Qt::UniqueConnection);
            tick.start(int(left));
        }
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A reply to a command that never reached the robot's runner.
core::Reply unanswered(core::Status status, session::RequestOutcome::Kind kind, const QString &reason)
{
    core::Reply reply = core::refused(status, reason);
    reply.result.outcome = kind;
    return reply;
}

} // namespace

MqttLink::MqttLink(const mqtt::MqttSettings &settings, const QString &robot, QObject *parent)
    : session::ModuleLink(parent), m_client(std::make_unique<mqtt::MqttClient>()), m_settings(settings),
      m_robot(robot)
{
    connect(m_client.get(), &mqtt::MqttClient::messageReceived, this, &MqttLink::onMessage);
    connect(m_client.get(), &mqtt::MqttClient::connectFailed, this,
            [this](mqtt::MqttClient::Failure, const QString &reason) { m_lastFailure = reason; });
    connect(m_client.get(), &mqtt::MqttClient::disconnected, this, [this](const QString &reason) {
        if (!reason.isEmpty())
            m_lastFailure = reason;
    });
}

MqttLink::~MqttLink()
{
    if (m_client->isConnected()) {
        m_client->disconnectFromBroker();
        waitUntil([this] { return m_client->state() == mqtt::MqttClient::Unconnected; },
                  kStatusWaitMs);
    }
}

bool MqttLink::start(QString *error)
{
    QString reason;
    if (!mqtt::fleet::isValidRobotId(m_robot, &reason)) {
        *error =
            QStringLiteral("--robot '%1': %2").arg(zu::valueformat::printable(m_robot), reason);
        return false;
    }
    const QString self = QUuid::createUuid().toString(QUuid::Id128).left(16);
    m_replyTopic = mqtt::fleet::replyPrefix(m_robot) + QStringLiteral("zuhost-") + self;
    mqtt::MqttSettings settings = m_settings;
    settings.cleanStart = true;
    if (settings.clientId.isEmpty())
        settings.clientId = QStringLiteral("zuhost-") + self;
    if (!m_client->setSettings(settings, error))
        return false;
    m_client->subscribe(mqtt::fleet::statusTopic(m_robot), 1);
    m_client->subscribe(mqtt::fleet::descriptionTopic(m_robot), 1);
    m_client->subscribe(m_replyTopic, 1, mqtt::MqttClient::NoRetained);
    m_client->connectToBroker();
    return true;
}

bool MqttLink::isModuleConnected() const
{
    return m_client->isConnected() && m_status &&
           m_status->state == mqtt::fleet::RobotState::Online && m_haveDescription;
}

QString MqttLink::modulePeer() const
{
    return QStringLiteral("robot %1 at %2").arg(m_robot, m_client->brokerUrl());
}

QString MqttLink::unavailableReason() const
{
    if (!m_client->isConnected())
        return QStringLiteral("broker %1 not reached%2")
            .arg(m_client->brokerUrl(),
                 m_lastFailure.isEmpty() ? QString() : QStringLiteral(": ") + m_lastFailure);
    if (!m_status)
        return QStringLiteral("robot %1 is not known to the broker %2 (no status)")
            .arg(m_robot, m_client->brokerUrl());
    switch (m_status->state) {
    case mqtt::fleet::RobotState::Online:
        break;
    case mqtt::fleet::RobotState::ModuleAbsent:
        return QStringLiteral("robot %1: module absent").arg(m_robot);
    case mqtt::fleet::RobotState::Offline:
    case mqtt::fleet::RobotState::ConnectionBroken:
        return QStringLiteral("robot %1 is not connected (%2 since %3)")
            .arg(m_robot, mqtt::fleet::stateName(m_status->state),
                 m_status->since.isValid() ? m_status->since.toString(Qt::ISODateWithMs)
                                           : QStringLiteral("unknown"));
    }
    return QStringLiteral("robot %1: no description yet").arg(m_robot);
}

bool MqttLink::waitForModule(int timeoutMs)
{
    // Forever only while the robot is on its way; a robot the broker
    // reports away or without a module fails at once unless told to wait.
    const int limit = timeoutMs < 0 ? kStatusWaitMs : timeoutMs;
    const bool known = waitUntil(
        [this, timeoutMs] {
            return isModuleConnected() ||
                   (timeoutMs < 0 && m_status && m_status->state != mqtt::fleet::RobotState::Online);
        },
        limit);
    return known && isModuleConnected();
}

void MqttLink::onMessage(const mqtt::MqttMessage &message)
{
    if (message.topic == mqtt::fleet::statusTopic(m_robot)) {
        mqtt::fleet::RobotStatus status;
        QString error;
        if (!mqtt::fleet::parseStatus(message.payload, &status, &error)) {
            emit errorOccurred(QStringLiteral("robot %1's status: %2").arg(m_robot, error));
            return;
        }
        const bool was = isModuleConnected();
        m_status =
            mqtt::fleet::receivedStatus(status, message.retain, QDateTime::currentDateTimeUtc());
        if (was && !isModuleConnected())
            emit moduleLost(unavailableReason());
        else if (!was && isModuleConnected())
            emit moduleConnected();
        return;
    }
    if (message.topic == mqtt::fleet::descriptionTopic(m_robot)) {
        QString error;
        zu::ModuleDescription description;
        if (!zu::ModuleDescription::fromJson(message.payload, description, &error)) {
            emit errorOccurred(QStringLiteral("robot %1's description: %2").arg(m_robot, error));
            return;
        }
        const bool was = isModuleConnected();
        m_description = description;
        m_haveDescription = true;
        if (!was && isModuleConnected())
            emit moduleConnected();
        return;
    }
    if (message.topic == m_replyTopic) {
        core::Reply reply;
        QString error;
        if (!core::parseReply(message.payload, &reply, &error)) {
            emit errorOccurred(QStringLiteral("robot %1's reply: %2").arg(m_robot, error));
            return;
        }
        // Only a reply that runCommand() waits for is kept: a late one, or one under
        // correlation data never sent, would stay for the session's life.
        if (m_awaited.contains(message.correlationData))
            m_replies.insert(message.correlationData, reply);
        return;
    }
    QString component, object;
    if (m_eventsWanted && mqtt::fleet::robotOfTopic(message.topic) == m_robot &&
        mqtt::fleet::topicKind(message.topic, &component, &object) == mqtt::fleet::TopicKind::Value)
        onValue(component, object, message.payload);
}

core::Reply MqttLink::runCommand(const core::Command &command,
                                     const core::RunOptions &options)
{
    bool heard = false;
    return exchange(command, options, &heard);
}

core::Reply MqttLink::exchange(const core::Command &command,
                                   const core::RunOptions &options, bool *heard)
{
    *heard = false;
    if (!m_client->isConnected() || !isModuleConnected())
        return unanswered(core::Status::ModuleAbsent, session::RequestOutcome::RobotUnavailable,
                          unavailableReason());
    core::Command sent = command;
    // The robot runs nothing of it past the reply timeout; the reply of what
    // ran before then is waited for a little longer, so that a command
    // reported as timed out has not run.
    const int timeoutMs = options.timeoutMs;
    if (timeoutMs >= 0) {
        const QDateTime deadline = QDateTime::currentDateTimeUtc().addMSecs(timeoutMs);
        if (!sent.deadline.isValid() || deadline < sent.deadline)
            sent.deadline = deadline;
    }
    const int waitMs = timeoutMs < 0 ? timeoutMs : timeoutMs + mqtt::fleet::kCommandDeadlineMarginMs;
    mqtt::MqttMessage message;
    message.topic = mqtt::fleet::commandTopic(m_robot);
    message.payload = core::commandBytes(sent);
    message.qos = 1;
    message.responseTopic = m_replyTopic;
    message.correlationData = QByteArray::number(++m_nextCorrelation);
    // Who sends it, for the robot's log (its word, not a proof).
    message.userProperties = {{session::CommandAudit::kControllerProperty,
                               session::CommandAudit::controllerName(QStringLiteral("zuhost"))}};
    // A command that cannot reach the robot in time is dropped by the
    // broker rather than run late.
    if (timeoutMs > 0)
        message.messageExpirySeconds = quint32(qMax(1, (timeoutMs + 999) / 1000));
    const QByteArray key = message.correlationData;
    // Awaited from before the publication, so that no reply comes too early
    // to be kept, and until runCommand() returns, whichever way.
    m_awaited.insert(key);
    const auto awaitedUntilReturn = qScopeGuard([this, &key] {
        m_awaited.remove(key);
        m_replies.remove(key);
    });
    QElapsedTimer clock;
    clock.start();
    if (m_client->publish(message) < 0)
        return unanswered(core::Status::ModuleAbsent, session::RequestOutcome::RobotUnavailable,
                          unavailableReason());
    const bool answered = waitUntil(
        [this, &key] { return m_replies.contains(key) || !m_client->isConnected(); }, waitMs);
    if (!m_replies.contains(key)) {
        // Sent and not answered: a write of it may have run on the robot.
        const auto given = [&command](const QString &why) {
            return core::writes(command) ? core::outcomeUnknown(why) : why;
        };
        return answered ? unanswered(core::Status::ModuleAbsent, session::RequestOutcome::RobotUnavailable,
                                     given(unavailableReason()))
                        : unanswered(core::Status::Timeout, session::RequestOutcome::TimedOut,
                                     given(QStringLiteral("no reply from robot %1 within %2 ms")
                                               .arg(m_robot)
                                               .arg(timeoutMs)));
    }
    core::Reply reply = m_replies.take(key);
    *heard = true;
    const qint64 roundTripNs = clock.nsecsElapsed();
    // How each request ended, as the statuses say, and the bytes read.
    auto complete = [&](core::Result &result, const core::Operation *operation) {
        result.roundTripNs = roundTripNs;
        result.byModule = isModulesRefusal(result.status);
        if (operation)
            result.op = operation->op;
        switch (result.status) {
        case core::Status::Timeout:
        case core::Status::Expired:
            result.outcome = session::RequestOutcome::TimedOut;
            break;
        case core::Status::ModuleAbsent:
            result.outcome = session::RequestOutcome::RobotUnavailable;
            break;
        case core::Status::BadRequest:
            result.outcome = session::RequestOutcome::NotSent;
            break;
        default:
            result.outcome = session::RequestOutcome::Replied;
            break;
        }
        if (result.status != core::Status::Ok || !operation ||
            (operation->op != core::Op::Read && operation->op != core::Op::Drive))
            return;
        // A value of the wrong length comes as its bytes, with a note.
        const core::ValueType type =
            operation->op == core::Op::Read && !result.members.contains(core::field::note)
                ? readType(*operation)
                : core::bytesType();
        core::EncodePolicy policy;
        policy.allowNonFinite = true; // what was read, not what is sent
        QString error;
        if (!core::encode(type, result.members.value(core::field::value), &result.bytes,
                              &error, policy)) {
            emit errorOccurred(QStringLiteral("robot %1's value: %2").arg(m_robot, error));
            result.bytes.clear();
        }
    };
    if (reply.batch) {
        for (int i = 0; i < reply.results.size(); ++i)
            complete(reply.results[i], i < command.ops.size() ? &command.ops.at(i) : nullptr);
        complete(reply.result, nullptr);
        if (!reply.results.isEmpty())
            reply.result.outcome = reply.results.last().outcome;
    } else {
        complete(reply.result, command.ops.isEmpty() ? nullptr : &command.ops.first());
    }
    return reply;
}

core::ValueType MqttLink::readType(const core::Operation &operation) const
{
    const zu::ModuleDescription::Component *component =
        operation.componentId ? m_description.findComponent(*operation.componentId)
                              : m_description.findComponent(operation.component);
    const zu::ModuleDescription::Object *object =
        component ? component->findObject(operation.object) : nullptr;
    return object ? core::valueType(*object, operation.meta) : core::bytesType();
}

session::RequestOutcome MqttLink::runOne(const core::Operation &operation, int timeoutMs,
                                core::Result *result)
{
    core::Command command;
    command.ops = {operation};
    core::RunOptions options;
    options.timeoutMs = timeoutMs;
    bool heard = false;
    const core::Reply reply = exchange(command, options, &heard);
    *result = reply.result;
    session::RequestOutcome outcome;
    outcome.kind = result->outcome;
    outcome.roundTripNs = result->roundTripNs;
    if (!heard) {
        // No reply of the robot's: why, as this link found it.
        outcome.error = result->reason;
        return outcome;
    }
    const int wire = wireStatusOf(result->status);
    if (wire >= 0 && outcome.kind == session::RequestOutcome::Replied) {
        outcome.reply.status = quint8(wire);
        if (result->status == core::Status::Ok)
            outcome.reply.data = result->bytes;
        return outcome;
    }
    switch (result->status) {
    case core::Status::Timeout:
        outcome.kind = session::RequestOutcome::TimedOut;
        outcome.error = QStringLiteral("robot %1: the module gave no reply in time").arg(m_robot);
        break;
    case core::Status::Expired:
        outcome.kind = session::RequestOutcome::TimedOut;
        outcome.error = QStringLiteral("robot %1: the request reached it after its deadline and "
                                       "did not run (%2; do both clocks keep time?)")
                            .arg(m_robot, result->reason);
        break;
    case core::Status::ModuleAbsent:
        outcome.kind = session::RequestOutcome::RobotUnavailable;
        outcome.error = QStringLiteral("robot %1: module absent").arg(m_robot);
        break;
    default:
        outcome.kind = session::RequestOutcome::NotSent;
        outcome.error =
            QStringLiteral("robot %1 refused the request: %2").arg(m_robot, result->reason);
        break;
    }
    return outcome;
}

session::RequestOutcome MqttLink::read(quint32 componentId, const QString &objectName, qint32 meta,
                              int timeoutMs)
{
    core::Operation operation;
    operation.op = core::Op::Read;
    operation.componentId = componentId;
    operation.object = objectName;
    operation.meta = meta;
    core::Result result;
    return runOne(operation, timeoutMs, &result);
}

session::RequestOutcome MqttLink::write(quint32 componentId, const QString &objectName, qint32 meta,
                               const QByteArray &payload, int timeoutMs)
{
    core::Operation operation;
    operation.op = core::Op::Write;
    operation.componentId = componentId;
    operation.object = objectName;
    operation.meta = meta;
    // The value as the core's dialect gives these bytes; the robot encodes
    // it again by the same policy.
    const QJsonObject value = core::decode(readType(operation), payload);
    operation.value = value.contains(core::field::note) ? QJsonValue(core::hexText(payload))
                                                            : value.value(core::field::value);
    core::Result result;
    return runOne(operation, timeoutMs, &result);
}

session::RequestOutcome MqttLink::describe(int timeoutMs)
{
    core::Operation operation;
    operation.op = core::Op::Describe;
    core::Result result;
    session::RequestOutcome outcome = runOne(operation, timeoutMs, &result);
    if (outcome.ok()) {
        outcome.reply.data = QJsonDocument(result.members.value(core::field::value).toObject())
                                 .toJson(QJsonDocument::Compact);
        zu::ModuleDescription description;
        QString error;
        if (zu::ModuleDescription::fromJson(outcome.reply.data, description, &error))
            m_description = description;
    }
    return outcome;
}

session::RequestOutcome MqttLink::ping(int timeoutMs)
{
    core::Operation operation;
    operation.op = core::Op::Ping;
    core::Result result;
    return runOne(operation, timeoutMs, &result);
}

void MqttLink::setEventsWanted(bool wanted)
{
    if (wanted == m_eventsWanted)
        return;
    m_eventsWanted = wanted;
    // Only what changes from now on: the retained values are no events.
    const QString filter = mqtt::fleet::valueFilter(m_robot);
    if (wanted)
        m_client->subscribe(filter, 1, mqtt::MqttClient::NoRetained);
    else
        m_client->unsubscribe(filter);
}

void MqttLink::onValue(const QString &componentName, const QString &objectName,
                       const QByteArray &payload)
{
    if (payload.isEmpty())
        return; // a cleared topic: the value became unknown, no event
    const zu::ModuleDescription::Component *component = m_description.findComponent(componentName);
    const zu::ModuleDescription::Object *object =
        component ? component->findObject(objectName) : nullptr;
    if (!object)
        return;
    if (zu::json::hasDuplicateKey(payload))
        return;
    const QJsonObject value = QJsonDocument::fromJson(payload).object();
    const QJsonValue json = value.value(core::field::value);
    if (json.isUndefined() || json.isNull())
        return;
    const core::ValueType type = value.contains(core::field::note)
                                         ? core::bytesType()
                                         : core::valueType(*object);
    core::EncodePolicy policy;
    policy.allowNonFinite = true; // what the module holds, not what is sent
    zu::wire::EventMessage event;
    QString error;
    if (!core::encode(type, json, &event.value, &error, policy)) {
        emit errorOccurred(QStringLiteral("robot %1's value of %2.%3: %4")
                               .arg(m_robot, componentName, objectName, error));
        return;
    }
    event.componentId = component->id;
    event.objectName = objectName;
    const QDateTime time =
        QDateTime::fromString(value.value(core::field::ts).toString(), Qt::ISODateWithMs);
    m_lastEventTime = time.isValid() ? time.toLocalTime() : QDateTime::currentDateTime();
    emit eventReceived(event);
}

} // namespace fleet
