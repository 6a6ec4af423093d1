#include "fleet/mqttlink.h"
#include "zutools/jsontext.h"

#include "core/vocabulary.h"
#include "session/commandaudit.h"
#include "zutools/valueformat.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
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
            [this](mqtt::MqttClient::Failure, const QString &reason) {
                m_lastFailure = reason;
                emit reachChanged();
            });
    connect(m_client.get(), &mqtt::MqttClient::disconnected, this, [this](const QString &reason) {
        if (!reason.isEmpty())
            m_lastFailure = reason;
        failExchanges();
        emit reachChanged();
    });
    m_clock.start();
}

MqttLink::~MqttLink()
{
    session::RequestOutcome closed;
    closed.kind = session::RequestOutcome::RobotUnavailable;
    closed.error = QStringLiteral("the link to the broker %1 was closed").arg(m_client->brokerUrl());
    m_exchanges.clear();
    closeLink(closed);
    // Orderly, without waiting: disconnectFromBroker() first waits for that.
    m_client->disconnect(this);
    if (m_client->isConnected())
        m_client->disconnectFromBroker();
}

void MqttLink::disconnectFromBroker(const std::function<void()> &closed)
{
    if (m_client->state() == mqtt::MqttClient::Unconnected) {
        closed();
        return;
    }
    auto *context = new QObject(this);
    const auto over = [context, closed] {
        context->deleteLater();
        closed();
    };
    connect(m_client.get(), &mqtt::MqttClient::disconnected, context, over);
    connect(m_client.get(), &mqtt::MqttClient::connectFailed, context, over);
    m_client->disconnectFromBroker();
    if (m_client->state() == mqtt::MqttClient::Unconnected && context->parent())
        QMetaObject::invokeMethod(context, over, Qt::QueuedConnection);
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

bool MqttLink::moduleOutOfReach(bool waitingForever) const
{
    // Forever only while the robot is on its way; a robot the broker
    // reports away or without a module fails at once unless told to wait.
    return waitingForever && m_status && m_status->state != mqtt::fleet::RobotState::Online;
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
        emit reachChanged();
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
        // Only a reply to an exchange in flight counts: a late one, or one
        // under correlation data never sent, is dropped.
        const auto it = m_exchanges.find(message.correlationData);
        if (it == m_exchanges.end())
            return;
        const Exchange exchange = *it;
        m_exchanges.erase(it);
        exchange.done(completeReply(reply, exchange), true);
        return;
    }
    QString component, object;
    if (m_eventsWanted && mqtt::fleet::robotOfTopic(message.topic) == m_robot &&
        mqtt::fleet::topicKind(message.topic, &component, &object) == mqtt::fleet::TopicKind::Value)
        onValue(component, object, message.payload);
}

MqttLink::RequestId MqttLink::submitCommand(const core::Command &command,
                                            const core::RunOptions &options, ReplyHandler done)
{
    const RequestId id = trackCommand(std::move(done));
    if (isCommandPending(id))
        exchange(command, options,
                 [this, id](const core::Reply &reply, bool) { completeCommand(id, reply); });
    return id;
}

void MqttLink::exchange(const core::Command &command, const core::RunOptions &options,
                        ExchangeDone done)
{
    // What ends before anything is published ends from the event loop too.
    const auto endSoon = [this, done](const core::Reply &reply) {
        QMetaObject::invokeMethod(this, [done, reply] { done(reply, false); },
                                  Qt::QueuedConnection);
    };
    if (!m_client->isConnected() || !isModuleConnected()) {
        endSoon(unanswered(core::Status::ModuleAbsent, session::RequestOutcome::RobotUnavailable,
                           unavailableReason()));
        return;
    }
    core::Command sent = command;
    // The robot runs nothing of it past the reply timeout; the reply of what
    // ran before then is awaited a little longer, so that a command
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
    // In flight from before the publication, so that no reply comes too
    // early to be taken.
    m_exchanges.insert(key, Exchange{command, timeoutMs, m_clock.nsecsElapsed(), done});
    if (m_client->publish(message) < 0) {
        m_exchanges.remove(key);
        endSoon(unanswered(core::Status::ModuleAbsent, session::RequestOutcome::RobotUnavailable,
                           unavailableReason()));
        return;
    }
    if (waitMs < 0)
        return;
    QTimer::singleShot(waitMs, this, [this, key] {
        const auto it = m_exchanges.find(key);
        if (it == m_exchanges.end())
            return;
        const Exchange exchange = *it;
        m_exchanges.erase(it);
        // Sent and not answered: a write of it may have run on the robot.
        const QString why = QStringLiteral("no reply from robot %1 within %2 ms")
                                .arg(m_robot)
                                .arg(exchange.timeoutMs);
        exchange.done(unanswered(core::Status::Timeout, session::RequestOutcome::TimedOut,
                                 core::writes(exchange.command) ? core::outcomeUnknown(why) : why),
                      false);
    });
}

void MqttLink::failExchanges()
{
    // Sent and not answered: a write of it may have run on the robot.
    while (!m_exchanges.isEmpty()) {
        const Exchange exchange = m_exchanges.begin().value();
        m_exchanges.erase(m_exchanges.begin());
        const QString why = unavailableReason();
        exchange.done(unanswered(core::Status::ModuleAbsent,
                                 session::RequestOutcome::RobotUnavailable,
                                 core::writes(exchange.command) ? core::outcomeUnknown(why) : why),
                      false);
    }
}

core::Reply MqttLink::completeReply(core::Reply reply, const Exchange &exchange)
{
    const core::Command &command = exchange.command;
    const qint64 roundTripNs = m_clock.nsecsElapsed() - exchange.sentAtNs;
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

void MqttLink::runOne(const core::Operation &operation, int timeoutMs,
                      const std::function<void(const session::RequestOutcome &outcome,
                                               const core::Result &result)> &done)
{
    core::Command command;
    command.ops = {operation};
    core::RunOptions options;
    options.timeoutMs = timeoutMs;
    exchange(command, options, [this, done](const core::Reply &reply, bool heard) {
        done(outcomeOf(reply.result, heard), reply.result);
    });
}

session::RequestOutcome MqttLink::outcomeOf(const core::Result &result, bool heard) const
{
    session::RequestOutcome outcome;
    outcome.kind = result.outcome;
    outcome.roundTripNs = result.roundTripNs;
    if (!heard) {
        // No reply of the robot's: why, as this link found it.
        outcome.error = result.reason;
        return outcome;
    }
    const int wire = wireStatusOf(result.status);
    if (wire >= 0 && outcome.kind == session::RequestOutcome::Replied) {
        outcome.reply.status = quint8(wire);
        if (result.status == core::Status::Ok)
            outcome.reply.data = result.bytes;
        return outcome;
    }
    switch (result.status) {
    case core::Status::Timeout:
        outcome.kind = session::RequestOutcome::TimedOut;
        outcome.error = QStringLiteral("robot %1: the module gave no reply in time").arg(m_robot);
        break;
    case core::Status::Expired:
        outcome.kind = session::RequestOutcome::TimedOut;
        outcome.error = QStringLiteral("robot %1: the request reached it after its deadline and "
                                       "did not run (%2; do both clocks keep time?)")
                            .arg(m_robot, result.reason);
        break;
    case core::Status::ModuleAbsent:
        outcome.kind = session::RequestOutcome::RobotUnavailable;
        outcome.error = QStringLiteral("robot %1: module absent").arg(m_robot);
        break;
    default:
        outcome.kind = session::RequestOutcome::NotSent;
        outcome.error =
            QStringLiteral("robot %1 refused the request: %2").arg(m_robot, result.reason);
        break;
    }
    return outcome;
}

MqttLink::RequestId MqttLink::submit(const core::ModuleRequest &request, Completion done)
{
    const RequestId id = track(std::move(done));
    if (!isPending(id))
        return id;
    core::Operation operation;
    switch (request.op) {
    case core::ModuleRequest::Read:
        operation.op = core::Op::Read;
        break;
    case core::ModuleRequest::Write:
        operation.op = core::Op::Write;
        break;
    case core::ModuleRequest::Describe:
        operation.op = core::Op::Describe;
        break;
    case core::ModuleRequest::Ping:
        operation.op = core::Op::Ping;
        break;
    }
    if (request.op == core::ModuleRequest::Read || request.op == core::ModuleRequest::Write) {
        operation.componentId = request.componentId;
        operation.object = request.objectName;
        operation.meta = request.meta;
    }
    if (request.op == core::ModuleRequest::Write) {
        // The value as the core's dialect gives these bytes; the robot
        // encodes it again by the same policy.
        const QJsonObject value = core::decode(readType(operation), request.payload);
        operation.value = value.contains(core::field::note)
                              ? QJsonValue(core::hexText(request.payload))
                              : value.value(core::field::value);
    }
    const bool describe = request.op == core::ModuleRequest::Describe;
    runOne(operation, request.timeoutMs,
           [this, id, describe](const session::RequestOutcome &given, const core::Result &result) {
               session::RequestOutcome outcome = given;
               if (describe && outcome.ok()) {
                   outcome.reply.data =
                       QJsonDocument(result.members.value(core::field::value).toObject())
                           .toJson(QJsonDocument::Compact);
                   zu::ModuleDescription description;
                   QString error;
                   if (zu::ModuleDescription::fromJson(outcome.reply.data, description, &error))
                       m_description = description;
               }
               complete(id, outcome);
           });
    return id;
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
