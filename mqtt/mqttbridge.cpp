#include "mqtt/mqttbridge.h"

#include "core/valuecache.h"
#include "zutools/valueformat.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QTimer>

namespace mqtt {

namespace {

using core::Status;

// How long stop() waits for "offline" to reach the broker.
constexpr int kStopFlushMs = 2000;
// Of a refused response topic in a log line.
constexpr int kMaxLoggedTopicChars = 80;
// The framework's own objects of every component, which are no values
// (ComponentBase): earlier versions published them as value topics.
const QStringList kFrameworkObjects = {QStringLiteral("description"), QStringLiteral("id"),
                                       QStringLiteral("instanceName")};

// The value topic of `component`/`object`, or null when either is no valid
// topic level.
QString valueTopicOf(const QString &robot, const QString &component, const QString &object)
{
    QString reason;
    if (!mqtt::fleet::isValidTopicLevel(component, &reason) ||
        !mqtt::fleet::isValidTopicLevel(object, &reason))
        return QString();
    return mqtt::fleet::valueTopic(robot, component, object);
}

} // namespace

MqttBridge::MqttBridge(session::ModuleSession &session, const MqttBridgeSettings &settings, QObject *parent)
    : QObject(parent), m_session(session), m_settings(settings),
      m_client(std::make_unique<mqtt::MqttClient>()), m_runner(session, QStringLiteral("mqtt")),
      m_refusalLog(mqtt::fleet::kMaxRefusalLogLinesPerWindow, mqtt::fleet::kRefusalLogWindowMs)
{
    connect(&m_refusalLog, &core::BoundedLog::lineLogged, this, &MqttBridge::logMessage);
    m_status.since = QDateTime::currentDateTimeUtc();
    m_status.state = mqtt::fleet::RobotState::ModuleAbsent;
    if (!m_settings.site.isEmpty())
        m_status.site = m_settings.site;

    connect(m_client.get(), &mqtt::MqttClient::connected, this, &MqttBridge::onConnected);
    connect(m_client.get(), &mqtt::MqttClient::messageReceived, this, &MqttBridge::onMessage);
    // A failed attempt, a lost connection and a refused publication are
    // logged by the client: once per cause, with the retry delay.
    connect(m_client.get(), &mqtt::MqttClient::subscribeRefused, this,
            [this](const QString &filter, const QString &reason) {
                emit logMessage(
                    QStringLiteral("broker refused the subscription %1: %2").arg(filter, reason));
            });

    connect(&m_session, &session::ModuleSession::moduleConnected, this, [this] {
        m_status.module = m_session.server().moduleName();
        setState(mqtt::fleet::RobotState::Online);
        publishDescription();
    });
    connect(&m_session, &session::ModuleSession::moduleLost, this, [this] {
        m_status.module.clear();
        setState(mqtt::fleet::RobotState::ModuleAbsent);
    });
    connect(&m_session, &session::ModuleSession::descriptionChanged, this, &MqttBridge::publishDescription);
    // Whichever front-end or event made a value known: the cache emits each
    // change once, so nothing unchanged is published again.
    connect(&m_session.values(), &core::ValueCache::changed, this, &MqttBridge::publishValue);
    connect(&m_session.values(), &core::ValueCache::refreshed, this,
            &MqttBridge::clearStaleValues);
}

MqttBridge::~MqttBridge()
{
    // Nothing the session emits while the runner leaves it (its runs'
    // front-ends detached) reaches members already gone.
    disconnect(&m_session.values(), nullptr, this, nullptr);
    disconnect(&m_session, nullptr, this, nullptr);
}

bool MqttBridge::start(QString *error)
{
    QString reason;
    if (!mqtt::fleet::isValidRobotId(m_settings.robot, &reason)) {
        *error = QStringLiteral("robot id '%1': %2")
                     .arg(zu::valueformat::printable(m_settings.robot), reason);
        return false;
    }
    if (!m_settings.site.isEmpty() && !mqtt::fleet::isValidTopicLevel(m_settings.site, &reason)) {
        *error = QStringLiteral("site '%1': %2")
                     .arg(zu::valueformat::printable(m_settings.site), reason);
        return false;
    }
    mqtt::MqttSettings mqtt = m_settings.mqtt;
    // The user name where there is one: a broker that ties client ids to
    // user names (docs/mqtt.md) gives the bridge that id anyway.
    if (mqtt.clientId.isEmpty())
        mqtt.clientId =
            mqtt.userName.isEmpty() ? QStringLiteral("zuhost-") + m_settings.robot : mqtt.userName;
    mqtt.cleanStart = true;
    // The will: the broker publishes it when the connection breaks, so no
    // time written now is that of the break ("since": null; readers stamp
    // it on arrival, mqtt::fleet::receivedStatus()).
    mqtt::fleet::RobotStatus broken;
    broken.state = mqtt::fleet::RobotState::ConnectionBroken;
    broken.site = m_status.site;
    mqtt.will.topic = mqtt::fleet::statusTopic(m_settings.robot);
    mqtt.will.payload = mqtt::fleet::statusJson(broken);
    mqtt.will.qos = 1;
    mqtt.will.retain = true;
    if (!m_client->setSettings(mqtt, error))
        return false;
    if (m_session.server().isModuleConnected()) {
        m_status.module = m_session.server().moduleName();
        m_status.state = mqtt::fleet::RobotState::Online;
    }
    m_client->subscribe(mqtt::fleet::commandTopic(m_settings.robot), 1, mqtt::MqttClient::NoRetained);
    m_client->connectToBroker();
    emit logMessage(QStringLiteral("robot %1: connecting to the broker %2")
                        .arg(m_settings.robot, m_client->brokerUrl()));
    return true;
}

void MqttBridge::stop(std::function<void()> done)
{
    m_stopping = true;
    if (!m_client->isConnected()) {
        m_client->disconnectFromBroker();
        if (done)
            done();
        return;
    }
    m_status.state = mqtt::fleet::RobotState::Offline;
    m_status.module.clear();
    m_status.since = QDateTime::currentDateTimeUtc();
    publishStatus();
    auto finished = std::make_shared<bool>(false);
    auto finishOnce = [finished, done] {
        if (*finished)
            return;
        *finished = true;
        if (done)
            done();
    };
    connect(m_client.get(), &mqtt::MqttClient::disconnected, this, finishOnce);
    QTimer::singleShot(kStopFlushMs, this, finishOnce);
    m_client->disconnectFromBroker();
}

void MqttBridge::onConnected()
{
    publishStatus();
    if (!m_session.server().isModuleConnected())
        return;
    publishDescription();
    for (const core::CachedValue &value : m_session.values().values())
        publishValue(value);
}

void MqttBridge::setState(mqtt::fleet::RobotState state)
{
    if (m_stopping)
        return;
    m_status.state = state;
    m_status.since = QDateTime::currentDateTimeUtc();
    publishStatus();
}

void MqttBridge::publishStatus()
{
    if (m_client->isConnected())
        m_client->publish(mqtt::fleet::statusTopic(m_settings.robot), mqtt::fleet::statusJson(m_status),
                          1, true);
}

void MqttBridge::publishDescription()
{
    if (!m_client->isConnected() || !m_session.server().isModuleConnected())
        return;
    m_client->publish(mqtt::fleet::descriptionTopic(m_settings.robot),
                      m_session.server().description().toJson(), 1, true);
    clearFrameworkValues();
}

void MqttBridge::clearFrameworkValues()
{
    for (const zu::ModuleDescription::Component &component :
         m_session.server().description().components) {
        for (const QString &object : kFrameworkObjects) {
            const QString topic = valueTopicOf(m_settings.robot, component.name, object);
            if (!topic.isNull())
                publishRetained(topic, QByteArray());
        }
    }
}

void MqttBridge::publishValue(const core::CachedValue &value)
{
    const QString topic = valueTopicOf(m_settings.robot, value.component, value.object);
    if (topic.isNull())
        return;
    if (!value.known) {
        // An empty retained payload deletes the topic: no stale value stays.
        m_valueTopics.remove(topic);
        publishRetained(topic, QByteArray());
        return;
    }
    if (!m_valueTopics.contains(topic) &&
        m_valueTopics.size() >= mqtt::fleet::kMaxValueTopicsPerRobot)
        return;
    m_valueTopics.insert(topic);
    publishRetained(topic,
                    QJsonDocument(core::valueJson(value)).toJson(QJsonDocument::Compact));
}

void MqttBridge::clearStaleValues()
{
    QSet<QString> current;
    for (const core::CachedValue &value : m_session.values().values())
        current.insert(valueTopicOf(m_settings.robot, value.component, value.object));
    const QSet<QString> published = m_valueTopics;
    for (const QString &topic : published) {
        if (!current.contains(topic)) {
            m_valueTopics.remove(topic);
            publishRetained(topic, QByteArray());
        }
    }
}

void MqttBridge::publishRetained(const QString &topic, const QByteArray &payload)
{
    if (m_client->isConnected())
        m_client->publish(topic, payload, 1, true);
}

void MqttBridge::onMessage(const mqtt::MqttMessage &message)
{
    if (message.topic != mqtt::fleet::commandTopic(m_settings.robot))
        return;
    QString reason;
    // A reply goes only where replies belong, never onto a topic the bridge
    // publishes itself; a command whose controller could not hear its
    // outcome does not run.
    if (!message.responseTopic.isEmpty() &&
        !mqtt::fleet::isValidReplyTopic(m_settings.robot, message.responseTopic, &reason)) {
        QString topic = message.responseTopic.left(kMaxLoggedTopicChars);
        if (topic.size() < message.responseTopic.size())
            topic += QStringLiteral("...");
        m_refusalLog.add(QStringLiteral("command refused, not run: its response topic \"%1\": %2")
                             .arg(zu::valueformat::printable(topic), reason));
        return;
    }
    Waiting waiting;
    waiting.message = message;
    waiting.since.start();
    if (!core::parseCommand(message.payload, &waiting.command, &reason)) {
        const core::Reply refusal = core::refused(Status::BadRequest, reason);
        finish(message, refusal, true);
        m_session.audit().commandRefused(originOf(message), message.payload, refusal);
        return;
    }
    if (m_commandsHeld >= mqtt::fleet::kMaxCommandsHeld) {
        const core::Reply refusal = core::refused(
            Status::BadRequest, QStringLiteral("%1 commands are waiting for the module already; "
                                               "try again later")
                                    .arg(mqtt::fleet::kMaxCommandsHeld));
        finish(message, refusal, session::CommandAudit::logs(waiting.command, refusal));
        m_session.audit().commandDone(originOf(message), waiting.command, refusal,
                                      m_session.server().description());
        return;
    }
    ++m_commandsHeld;
    m_waiting.push_back(waiting);
    startNext();
}

void MqttBridge::startNext()
{
    if (m_starting)
        return;
    m_starting = true;
    while (!m_running && !m_waiting.empty()) {
        const Waiting waiting = m_waiting.front();
        m_waiting.pop_front();
        begin(waiting);
    }
    m_starting = false;
}

void MqttBridge::begin(const Waiting &waiting)
{
    // One bound from the command's arrival: the time it waited behind
    // others is part of it, as for a request waiting in the session.
    core::RunOptions options;
    options.timeoutMs = core::kNoTimeout;
    if (m_settings.replyTimeoutMs >= 0) {
        const qint64 left = m_settings.replyTimeoutMs - waiting.since.elapsed();
        if (left <= 0) {
            --m_commandsHeld;
            const core::Reply refusal = core::refused(
                Status::Timeout,
                QStringLiteral("no reply within %1 ms (it waited behind other commands)")
                    .arg(m_settings.replyTimeoutMs));
            finish(waiting.message, refusal, session::CommandAudit::logs(waiting.command, refusal));
            m_session.audit().commandDone(originOf(waiting.message), waiting.command, refusal,
                                          m_session.server().description());
            return;
        }
        options.timeoutMs = int(left);
    }
    // One command of the bridge's at a time: the next starts at this one's
    // reply, so that commands run and reply in the order they came.
    m_running = true;
    options.origin = originOf(waiting.message);
    const mqtt::MqttMessage message = waiting.message;
    const core::Command command = waiting.command;
    m_runner.run(command, options, [this, message, command](const core::Reply &reply) {
        --m_commandsHeld;
        m_running = false;
        finish(message, reply, session::CommandAudit::logs(command, reply));
        // The values this command changed are published when this handler
        // returns (session::SessionRunner): a command waiting starts after,
        // so that even a reply it gives at once comes after them. (None
        // waiting: one that comes later starts from onMessage().)
        if (!m_waiting.empty())
            QMetaObject::invokeMethod(this, &MqttBridge::startNext, Qt::QueuedConnection);
    });
}

void MqttBridge::finish(const mqtt::MqttMessage &message, const core::Reply &answer, bool audited)
{
    if (message.responseTopic.isEmpty() && !audited) {
        QVector<core::Result> results = answer.results;
        if (results.isEmpty())
            results = {answer.result};
        for (const core::Result &result : results) {
            if (result.status != Status::Ok)
                m_refusalLog.add(QStringLiteral("command without a response topic refused: %1%2")
                                     .arg(core::statusName(result.status),
                                          result.reason.isEmpty()
                                              ? QString()
                                              : QStringLiteral(" (%1)").arg(
                                                    zu::valueformat::printable(result.reason))));
        }
    }
    reply(message, core::replyBytes(answer));
}

void MqttBridge::reply(const mqtt::MqttMessage &request, const QByteArray &payload)
{
    if (request.responseTopic.isEmpty() || !m_client->isConnected())
        return;
    mqtt::MqttMessage answer;
    answer.topic = request.responseTopic;
    answer.payload = payload;
    answer.qos = 1;
    answer.correlationData = request.correlationData;
    m_client->publish(answer);
}

QString MqttBridge::originOf(const mqtt::MqttMessage &message) const
{
    const QString prefix = mqtt::fleet::replyPrefix(m_settings.robot);
    QString origin =
        message.responseTopic.startsWith(prefix)
            ? QStringLiteral("mqtt reply tag %1")
                  .arg(session::CommandAudit::peerText(message.responseTopic.mid(prefix.size())))
            : QStringLiteral("mqtt (no response topic)");
    for (const auto &property : message.userProperties) {
        if (property.first == session::CommandAudit::kControllerProperty) {
            origin +=
                QStringLiteral(", controller says %1")
                    .arg(zu::valueformat::quote(property.second.left(session::CommandAudit::kMaxPeerChars)));
            break;
        }
    }
    return origin;
}

} // namespace mqtt
