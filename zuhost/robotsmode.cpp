#include "zuhost/robotsmode.h"

#include "fleet/mqttlink.h"
#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "mqtt/mqttoptions.h"
#include "zuhost/brokerlink.h"
#include "zuhost/console.h"
#include "zuhost/zuhostoptions.h"
#include "zutools/valueformat.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTimer>
#include <QUuid>

namespace zuhost {

namespace {

// The statuses' subscription and the end marker, both QoS 1 (see runRobots()).
constexpr int kListingQos = 1;
const char kMarkerPayload[] = "the end of the retained statuses";

} // namespace

int runRobots(const FleetAdminOptions &options, Console &console)
{
    quietBrokerClient();
    interpreter::ResultOutput &printer = console.printer;
    QObject context; // of the connections below
    mqtt::MqttClient client;
    QString error;
    // Every status at once: mosquitto drops what it cannot queue for a
    // client past those in flight (docs/mqtt.md).
    mqtt::MqttSettings settings = mqtt::mqttSettings(options.mqtt);
    settings.receiveMaximum = mqtt::kMqttMaxReceiveMaximum;
    if (!client.setSettings(settings, &error)) {
        printer.problem(interpreter::kExitUsage, error);
        return interpreter::kExitUsage;
    }
    // The end of the retained statuses: a message of this client's own,
    // published once both subscriptions stand, comes back after every
    // retained status. The broker (mosquitto) delivers a client's QoS 1
    // messages in the order it queued them, whatever their topics, at most
    // the receive maximum of them in flight: the retained statuses were
    // queued when the statuses' subscription was made, the marker when it was
    // published, so no window size lets it overtake them (a subscription's
    // acknowledgement does: it goes out at once). Both at QoS 1: a QoS 0
    // message is not queued behind the others.
    // Its topic is a command topic, which the controller may write and read
    // (docs/mqtt.md), of a level longer than any robot id: no bridge takes it.
    QMap<QString, mqtt::fleet::RobotStatus> robots;
    QEventLoop loop;
    const QString marker = mqtt::fleet::commandTopic(
        (QStringLiteral("zuhost-robots-") + QUuid::createUuid().toString(QUuid::Id128))
            .leftJustified(mqtt::fleet::kMaxRobotIdBytes + 1, QLatin1Char('-')));
    int markerId = -1;
    bool complete = false;
    QString failure;
    QObject::connect(&client, &mqtt::MqttClient::messageReceived, &context, [&](const mqtt::MqttMessage &message) {
        if (message.topic == marker) {
            complete = true;
            loop.quit();
            return;
        }
        mqtt::fleet::RobotStatus status;
        QString ignored;
        const QString robot = mqtt::fleet::robotOfTopic(message.topic);
        if (!robot.isEmpty() && mqtt::fleet::parseStatus(message.payload, &status, &ignored))
            robots.insert(robot, mqtt::fleet::receivedStatus(status, message.retain,
                                                           QDateTime::currentDateTimeUtc()));
    });
    QObject::connect(&client, &mqtt::MqttClient::subscribed, &context, [&](const QString &filter) {
        // Again after a reconnection: the statuses come again, and so must the marker.
        if (filter == mqtt::fleet::statusFilter())
            client.subscribe(marker, kListingQos);
        else if (filter == marker)
            markerId = client.publish(marker, QByteArray(kMarkerPayload), kListingQos);
    });
    QObject::connect(&client, &mqtt::MqttClient::publishRefused, &context,
            [&](int messageId, const QString &topic, const QString &reason) {
                if (messageId != markerId)
                    return;
                failure = QStringLiteral("the broker refused the listing's end marker on %1 "
                                         "(%2): the controller needs to write and read %3")
                              .arg(topic, reason, mqtt::fleet::commandTopic(QStringLiteral("+")));
                loop.quit();
            });
    QObject::connect(
        &client, &mqtt::MqttClient::subscribeRefused, &context,
        [&failure, &loop](const QString &filter, const QString &reason) {
            failure =
                QStringLiteral("the broker refused the subscription %1: %2").arg(filter, reason);
            loop.quit();
        });
    QObject::connect(&client, &mqtt::MqttClient::connectFailed, &context,
            [&failure, &loop](mqtt::MqttClient::Failure, const QString &reason) {
                failure = reason;
                loop.quit();
            });
    client.subscribe(mqtt::fleet::statusFilter(), kListingQos);
    client.connectToBroker();
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (!options.waitTimeoutGiven)
        deadline.start(fleet::MqttLink::kStatusWaitMs);
    else if (options.waitTimeoutMs != ZuhostOptions::kWaitForever)
        deadline.start(options.waitTimeoutMs);
    loop.exec();
    client.disconnectFromBroker();
    if (!complete) {
        printer.problem(interpreter::kExitRobot,
                          QStringLiteral("broker %1: %2")
                              .arg(client.brokerUrl(),
                                   failure.isEmpty() ? QStringLiteral("no answer") : failure));
        return interpreter::kExitRobot;
    }
    for (auto it = robots.cbegin(); it != robots.cend(); ++it) {
        const mqtt::fleet::RobotStatus &status = it.value();
        if (printer.isJson()) {
            QJsonObject json{
                {QStringLiteral("robot"), it.key()},
                {QStringLiteral("state"), mqtt::fleet::stateName(status.state)},
                {QStringLiteral("module"), status.module.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                   : QJsonValue(status.module)},
                {QStringLiteral("since"), status.since.isValid()
                                              ? QJsonValue(status.since.toString(Qt::ISODateWithMs))
                                              : QJsonValue(QJsonValue::Null)}};
            console.out << zu::valueformat::jsonPrintable(
                         QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)))
                  << Qt::endl;
        } else {
            console.out << QStringLiteral("%1  %2  %3  since %4")
                         .arg(zu::valueformat::printable(it.key()),
                              mqtt::fleet::stateName(status.state),
                              status.module.isEmpty() ? QStringLiteral("-")
                                                      : zu::valueformat::printable(status.module),
                              status.since.isValid() ? interpreter::ResultOutput::timeText(status.since)
                                                     : QStringLiteral("unknown"))
                  << Qt::endl;
        }
    }
    if (robots.isEmpty())
        printer.log(QStringLiteral("no robots at the broker %1").arg(client.brokerUrl()));
    return interpreter::kExitOk;
}

} // namespace zuhost
