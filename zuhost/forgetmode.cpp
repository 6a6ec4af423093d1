/*
 * Clears a robot's retained topics over a broker connection of its own, then reports the outcome
 * as text or JSON. FleetForget does the work on the client's signals, while this function blocks
 * in two waits: one until the forgetting finished or the connection failed, one until the client
 * has disconnected. The callbacks leave their findings in locals, which are turned into output and
 * an exit code only after both waits.
 */
#include "zuhost/forgetmode.h"

#include "fleet/fleetforget.h"
#include "fleet/mqttlink.h"
#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "mqtt/mqttoptions.h"
#include "session/runtocompletion.h"
#include "zuhost/brokerlink.h"
#include "zuhost/console.h"
#include "zuhost/zuhostoptions.h"
#include "zutools/valueformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zuhost {

int runForget(const FleetAdminOptions &options, Console &console)
{
    quietBrokerClient();
    interpreter::ResultOutput &printer = console.printer;
    // Ends the wait below (the forgetting finished, or no broker); a no-op after it.
    session::Finish ended = [] {};
    QObject context; // of the connections below
    mqtt::MqttClient client;
    QString error;
    // Every retained topic of the robot at once, as for the listing.
    mqtt::MqttSettings settings = mqtt::mqttSettings(options.mqtt);
    settings.receiveMaximum = mqtt::kMqttMaxReceiveMaximum;
    if (!client.setSettings(settings, &error)) {
        printer.problem(interpreter::kExitUsage, error);
        return interpreter::kExitUsage;
    }
    // Only a positive wait option is taken as it is: 5000 stays 5000, while 0 or a negative value
    // (wait forever, for other modes) becomes kStatusWaitMs, so the steps stay bounded.
    fleet::FleetForget forget(client, options.forgetRobot,
                       options.waitTimeoutMs > 0 ? options.waitTimeoutMs
                                                   : fleet::MqttLink::kStatusWaitMs);
    fleet::FleetForget::Result result;
    QObject::connect(&forget, &fleet::FleetForget::finished, &context, [&](const fleet::FleetForget::Result &finished) {
        // Stored before the wait is ended, since the code after the wait reads it.
        result = finished;
        ended();
    });
    QString connectFailure;
    QObject::connect(&client, &mqtt::MqttClient::connectFailed, &context,
            [&](mqtt::MqttClient::Failure, const QString &reason) {
                connectFailure = reason;
                ended();
            });
    // The program's waits (its top level): until the robot is forgotten or
    // no broker answers (FleetForget bounds its own steps), then until the
    // DISCONNECT is out before the process ends, at most as long as a
    // robot's status.
    session::runToCompletion([&](const session::Finish &finish) {
        // Set before anything is started: a signal that came during start() or connectToBroker()
        // would otherwise call the empty function, and this wait, which has no timeout, would miss
        // its end.
        ended = finish;
        forget.start();
        client.connectToBroker();
    });
    client.disconnectFromBroker();
    // A client that is already unconnected has no disconnect left to tell, and waiting for one
    // would take the whole timeout.
    if (client.state() != mqtt::MqttClient::Unconnected)
        session::runToCompletion(
            [&](const session::Finish &finish) {
                QObject::connect(&client, &mqtt::MqttClient::disconnected, &context,
                                 [finish] { finish(); });
            },
            fleet::MqttLink::kStatusWaitMs);
    // Looked at before the outcome: when no broker answered, `result` may still be as it was
    // constructed and says nothing about the robot.
    if (!connectFailure.isEmpty()) {
        printer.problem(interpreter::kExitRobot,
                          QStringLiteral("broker %1: %2").arg(client.brokerUrl(), connectFailure));
        return interpreter::kExitRobot;
    }
    // Stays empty when no status of the robot was seen; the JSON then carries null, the text "no
    // status".
    const QString state = result.status ? mqtt::fleet::stateName(result.status->state) : QString();
    // Only Forgotten goes on to the output below. A refusal counts as wrong usage, the other
    // failures as the robot's, so scripts can tell them apart by exit code.
    switch (result.outcome) {
    case fleet::FleetForget::Outcome::Forgotten:
        break;
    case fleet::FleetForget::Outcome::Refused:
        printer.problem(interpreter::kExitUsage, result.reason);
        return interpreter::kExitUsage;
    case fleet::FleetForget::Outcome::Unknown:
    case fleet::FleetForget::Outcome::NotAllowed:
    case fleet::FleetForget::Outcome::Failed:
        printer.problem(interpreter::kExitRobot, result.reason);
        return interpreter::kExitRobot;
    }
    if (printer.isJson()) {
        QJsonArray cleared;
        for (const QString &topic : qAsConst(result.cleared))
            cleared.append(topic);
        const QJsonObject json{{QStringLiteral("kind"), QStringLiteral("forgotten")},
                               {QStringLiteral("robot"), result.robot},
                               {QStringLiteral("state"),
                                state.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(state)},
                               {QStringLiteral("cleared"), cleared}};
        // One compact object on one line, with the cleared topics as an array, so a reader can
        // take the output line by line.
        console.out << zu::valueformat::jsonPrintable(
                     QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)))
              << Qt::endl;
        return interpreter::kExitOk;
    }
    // A line for each topic, then the sum: two cleared topics give two "cleared" lines and a last
    // one that counts 2.
    for (const QString &topic : qAsConst(result.cleared))
        console.out << QStringLiteral("cleared %1").arg(zu::valueformat::printable(topic)) << Qt::endl;
    console.out << QStringLiteral("robot %1 forgotten (%2): %3 retained topics cleared")
                 .arg(zu::valueformat::printable(result.robot),
                      state.isEmpty() ? QStringLiteral("no status") : state)
                 .arg(result.cleared.size())
          << Qt::endl;
    return interpreter::kExitOk;
}

} // namespace zuhost
