#include "fleet/fleetforget.h"

#include "mqtt/mqttclient.h"
#include "zutools/valueformat.h"

#include <QUuid>

#include <algorithm>

namespace fleet {

namespace {

// The subscriptions, the marker and the clearings: QoS 1, so that the
// broker delivers the marker behind the retained messages it queued before
// it, and says whether it took each clearing.
constexpr int kQos = 1;
const char kMarkerPayload[] = "the end of the robot's retained topics";

} // namespace

FleetForget::FleetForget(mqtt::MqttClient &client, const QString &robot, int timeoutMs,
                         QObject *parent)
    : QObject(parent), m_client(client), m_robot(robot), m_timeoutMs(timeoutMs)
{
    m_result.robot = robot;
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        finish(Outcome::Failed, QStringLiteral("no answer from the broker %1 within %2 ms")
                                    .arg(m_client.brokerUrl())
                                    .arg(m_timeoutMs));
    });
}

FleetForget::~FleetForget()
{
    if (!m_done) {
        for (const QString &filter : qAsConst(m_filters))
            m_client.unsubscribe(filter);
    }
}

void FleetForget::start()
{
    QString reason;
    if (!mqtt::fleet::isValidRobotId(m_robot, &reason)) {
        finish(
            Outcome::Unknown,
            QStringLiteral("robot id '%1': %2").arg(zu::valueformat::printable(m_robot), reason));
        return;
    }
    // A command topic no bridge takes: a level longer than any robot id.
    m_marker = mqtt::fleet::commandTopic(
        (QStringLiteral("zuhost-forget-") + QUuid::createUuid().toString(QUuid::Id128))
            .leftJustified(mqtt::fleet::kMaxRobotIdBytes + 1, QLatin1Char('-')));
    connect(&m_client, &mqtt::MqttClient::messageReceived, this, &FleetForget::onMessage);
    connect(&m_client, &mqtt::MqttClient::subscribed, this, &FleetForget::onSubscribed);
    connect(&m_client, &mqtt::MqttClient::subscribeRefused, this,
            [this](const QString &filter, const QString &reason) {
                if (m_filters.contains(filter))
                    finish(Outcome::NotAllowed,
                           QStringLiteral("the broker refused the subscription "
                                          "%1: %2")
                               .arg(filter, reason));
            });
    connect(&m_client, &mqtt::MqttClient::published, this, [this](int messageId) {
        const auto it = m_pendingClears.find(messageId);
        if (it == m_pendingClears.end())
            return;
        m_result.cleared << it.value();
        m_pendingClears.erase(it);
        if (m_pendingClears.isEmpty())
            finish(Outcome::Forgotten, QString());
    });
    connect(&m_client, &mqtt::MqttClient::publishRefused, this,
            [this](int messageId, const QString &topic, const QString &reason) {
                if (messageId == m_markerId)
                    finish(Outcome::NotAllowed,
                           QStringLiteral("the broker refused the end marker on %1 (%2): the "
                                          "controller needs to write and read zu/v1/+/cmd")
                               .arg(topic, reason));
                else if (m_pendingClears.contains(messageId))
                    finish(Outcome::NotAllowed,
                           QStringLiteral("the broker refused clearing %1 (%2): forgetting a "
                                          "robot needs a broker user allowed to write its "
                                          "topics (docs/mqtt.md: fleet-admin)")
                               .arg(topic, reason));
            });
    m_filters = QStringList{mqtt::fleet::statusTopic(m_robot), mqtt::fleet::descriptionTopic(m_robot),
                            mqtt::fleet::valueFilter(m_robot)};
    for (const QString &filter : qAsConst(m_filters))
        m_client.subscribe(filter, kQos);
    m_deadline.start(m_timeoutMs);
}

void FleetForget::onSubscribed(const QString &filter)
{
    if (m_decided)
        return;
    // Again after a reconnection: the retained messages come again, and so must the marker.
    if (filter == m_filters.at(2)) {
        m_filters << m_marker;
        m_client.subscribe(m_marker, kQos);
    } else if (filter == m_marker) {
        m_markerId = m_client.publish(m_marker, QByteArray(kMarkerPayload), kQos);
    }
}

void FleetForget::onMessage(const mqtt::MqttMessage &message)
{
    if (m_decided)
        return;
    if (message.topic == m_marker) {
        decide();
        return;
    }
    if (mqtt::fleet::robotOfTopic(message.topic) != m_robot)
        return;
    QString component, object;
    switch (mqtt::fleet::topicKind(message.topic, &component, &object)) {
    case mqtt::fleet::TopicKind::Status: {
        m_haveStatus = !message.payload.isEmpty();
        m_statusError.clear();
        m_result.status.reset();
        if (!m_haveStatus)
            break;
        mqtt::fleet::RobotStatus status;
        QString error;
        if (mqtt::fleet::parseStatus(message.payload, &status, &error))
            m_result.status =
                mqtt::fleet::receivedStatus(status, message.retain, QDateTime::currentDateTimeUtc());
        else
            m_statusError = error;
        break;
    }
    case mqtt::fleet::TopicKind::Description:
        m_haveDescription = !message.payload.isEmpty();
        break;
    case mqtt::fleet::TopicKind::Value:
        if (message.payload.isEmpty())
            m_valueTopics.remove(message.topic);
        else
            m_valueTopics.insert(message.topic);
        break;
    case mqtt::fleet::TopicKind::Command:
    case mqtt::fleet::TopicKind::Reply:
    case mqtt::fleet::TopicKind::Other:
        break;
    }
}

void FleetForget::decide()
{
    m_decided = true;
    if (!m_haveStatus && !m_haveDescription && m_valueTopics.isEmpty()) {
        finish(Outcome::Unknown, QStringLiteral("the broker %1 keeps nothing of robot %2")
                                     .arg(m_client.brokerUrl(), m_robot));
        return;
    }
    if (!m_statusError.isEmpty()) {
        finish(Outcome::Refused,
               QStringLiteral("robot %1's status cannot be read (%2): not forgotten")
                   .arg(m_robot, zu::valueformat::printable(m_statusError)));
        return;
    }
    if (m_result.status && (m_result.status->state == mqtt::fleet::RobotState::Online ||
                            m_result.status->state == mqtt::fleet::RobotState::ModuleAbsent)) {
        finish(Outcome::Refused,
               QStringLiteral("robot %1 is %2: only a robot that is offline or whose "
                              "connection is broken can be forgotten")
                   .arg(m_robot, mqtt::fleet::stateName(m_result.status->state)));
        return;
    }
    clearAll();
}

void FleetForget::clearAll()
{
    // The values first, the status last: a reader that sees the status go
    // forgets the robot, and nothing of it comes after.
    QStringList clearing = m_valueTopics.values();
    std::sort(clearing.begin(), clearing.end());
    if (m_haveDescription)
        clearing << mqtt::fleet::descriptionTopic(m_robot);
    if (m_haveStatus)
        clearing << mqtt::fleet::statusTopic(m_robot);
    for (const QString &topic : qAsConst(clearing)) {
        const int id = m_client.publish(topic, QByteArray(), kQos, true);
        if (id < 0) {
            finish(Outcome::Failed,
                   QStringLiteral("not connected to the broker %1").arg(m_client.brokerUrl()));
            return;
        }
        m_pendingClears.insert(id, topic);
    }
}

void FleetForget::finish(Outcome outcome, const QString &reason)
{
    if (m_done)
        return;
    m_done = true;
    m_deadline.stop();
    disconnect(&m_client, nullptr, this, nullptr);
    for (const QString &filter : qAsConst(m_filters))
        m_client.unsubscribe(filter);
    m_result.outcome = outcome;
    m_result.reason = reason;
    const Result result = m_result;
    QMetaObject::invokeMethod(
        this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
}

} // namespace fleet
