#include "zuhost/robotsmode.h"

#include "fleet/mqttlink.h"
#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "mqtt/mqttoptions.h"
#include "mqtt/sitelink.h"
#include "session/runtocompletion.h"
#include "zuhost/brokerlink.h"
#include "zuhost/console.h"
#include "zuhost/zuhostoptions.h"
#include "zutools/valueformat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QUuid>

namespace zuhost {

namespace {

// The statuses' and links' subscriptions and the end marker, all QoS 1 (see runRobots()).
constexpr int kListingQos = 1;
const char kMarkerPayload[] = "the end of the retained statuses";

} // namespace

int runRobots(const FleetAdminOptions &options, Console &console)
{
    quietBrokerClient();
    interpreter::ResultOutput &printer = console.printer;
    // Ends the wait below (the listing complete or failed); a no-op after it.
    session::Finish listed = [] {};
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
    // Site brokers' links to this one: a robot behind a cut link is unreachable.
    mqtt::fleet::SiteLinks links;
    QSet<QString> subscribedFilters; // of the statuses and the links, since the last marker
    const QString marker = mqtt::fleet::commandTopic(
        (QStringLiteral("zuhost-robots-") + QUuid::createUuid().toString(QUuid::Id128))
            .leftJustified(mqtt::fleet::kMaxRobotIdBytes + 1, QLatin1Char('-')));
    int markerId = -1;
    bool complete = false;
    QString failure;
    QObject::connect(&client, &mqtt::MqttClient::messageReceived, &context, [&](const mqtt::MqttMessage &message) {
        if (message.topic == marker) {
            complete = true;
            listed();
            return;
        }
        if (!mqtt::fleet::siteOfLinkTopic(message.topic).isEmpty()) {
            links.take(message.topic, message.payload);
            return;
        }
        mqtt::fleet::RobotStatus status;
        QString ignored;
        const QString robot = mqtt::fleet::robotOfTopic(message.topic);
        if (!robot.isEmpty() && mqtt::fleet::parseStatus(message.payload, &status, &ignored))
            robots.insert(robot, mqtt::fleet::receivedStatus(status, message.retain,
                                                           QDateTime::currentDateTimeUtc()));
    });
    // The marker follows once both subscriptions stand (the client renews
    // them in an order of its own).
    auto standing = [&](const QString &filter) {
        subscribedFilters.insert(filter);
        if (subscribedFilters.size() == 2) {
            subscribedFilters.clear();
            client.subscribe(marker, kListingQos);
        }
    };
    QObject::connect(&client, &mqtt::MqttClient::subscribed, &context, [&](const QString &filter) {
        // Again after a reconnection: the statuses and links come again, and
        // so must the marker, once both subscriptions stand.
        if (filter == mqtt::fleet::statusFilter() || filter == mqtt::fleet::siteLinkFilter())
            standing(filter);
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
                listed();
            });
    QObject::connect(
        &client, &mqtt::MqttClient::subscribeRefused, &context,
        [&failure, &listed, &standing](const QString &filter, const QString &reason) {
            // A controller the ACL keeps from the links sees no site's link
            // down: it lists the robots as their statuses say, as before.
            if (filter == mqtt::fleet::siteLinkFilter()) {
                standing(filter);
                return;
            }
            failure =
                QStringLiteral("the broker refused the subscription %1: %2").arg(filter, reason);
            listed();
        });
    QObject::connect(&client, &mqtt::MqttClient::connectFailed, &context,
            [&failure, &listed](mqtt::MqttClient::Failure, const QString &reason) {
                failure = reason;
                listed();
            });
    client.subscribe(mqtt::fleet::statusFilter(), kListingQos);
    client.subscribe(mqtt::fleet::siteLinkFilter(), kListingQos);
    // The program's one wait (its top level): until the listing is complete
    // or has failed, at most --wait-timeout (default: as long as a robot's
    // status; kWaitForever: no limit).
    static_assert(ZuhostOptions::kWaitForever < 0, "a negative limit is none");
    const int timeoutMs = options.waitTimeoutGiven ? options.waitTimeoutMs
                                                   : fleet::MqttLink::kStatusWaitMs;
    session::runToCompletion(
        [&client, &listed](const session::Finish &finish) {
            listed = finish;
            client.connectToBroker();
        },
        timeoutMs);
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
        const QString state = links.shownState(status);
        const bool unreachable = links.isDown(status.site);
        if (printer.isJson()) {
            QJsonObject json{
                {QStringLiteral("robot"), it.key()},
                {QStringLiteral("state"), state},
                {QStringLiteral("module"), status.module.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                                   : QJsonValue(status.module)},
                {QStringLiteral("since"), status.since.isValid()
                                              ? QJsonValue(status.since.toString(Qt::ISODateWithMs))
                                              : QJsonValue(QJsonValue::Null)}};
            if (!status.site.isNull())
                json.insert(QStringLiteral("site"), status.site);
            if (unreachable)
                json.insert(QStringLiteral("reported"), mqtt::fleet::stateName(status.state));
            console.out << zu::valueformat::jsonPrintable(
                         QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)))
                  << Qt::endl;
        } else {
            console.out << QStringLiteral("%1  %2  %3  since %4")
                         .arg(zu::valueformat::printable(it.key()), state,
                              status.module.isEmpty() ? QStringLiteral("-")
                                                      : zu::valueformat::printable(status.module),
                              status.since.isValid() ? interpreter::ResultOutput::timeText(status.since)
                                                     : QStringLiteral("unknown"));
            if (unreachable)
                console.out << QStringLiteral("  (site %1 cut off, last reported %2)")
                                   .arg(zu::valueformat::printable(status.site),
                                        mqtt::fleet::stateName(status.state));
            console.out << Qt::endl;
        }
    }
    if (robots.isEmpty())
        printer.log(QStringLiteral("no robots at the broker %1").arg(client.brokerUrl()));
    return interpreter::kExitOk;
}

} // namespace zuhost
