#include "zuhost/dashboardmode.h"

#include "cmdline/signalnotifier.h"
#include "core/vocabulary.h"
#include "fleet/fleetdashboardbackend.h"
#include "recorder/historykeeper.h"
#include "interpreter/exitcode.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "mqtt/mqttoptions.h"
#include "web/dashboardmetrics.h"
#include "web/dashboardserver.h"
#include "web/dashboardtoken.h"
#include "zuhost/zuhostoptions.h"

#include <QCoreApplication>

#include <memory>
#include <QTextStream>

#include <csignal>

namespace zuhost {

int runDashboard(const DashboardOptions &options, QTextStream &log)
{
    auto say = [&log](const QString &message) {
        log << "zuhost dashboard: " << message << Qt::endl;
    };
    // The same broker settings as the bridge and the client: user, password
    // file, TLS and keep-alive.
    mqtt::MqttSettings mqtt = mqtt::mqttSettings(options.mqtt);
    // Every robot's retained topics at once on each connection: mosquitto
    // drops what it cannot queue for a client past those in flight.
    mqtt.receiveMaximum = mqtt::kMqttMaxReceiveMaximum;
    mqtt::MqttClient client;
    QString error;
    if (!client.setSettings(mqtt, &error)) {
        say(QStringLiteral("--mqtt: %1").arg(error));
        return interpreter::kExitUsage;
    }
    web::DashboardServer::Settings settings;
    settings.address = options.http.address;
    settings.port = options.http.port;
    QString note;
    if (!web::DashboardToken::resolve(settings.address, options.http.tokenFile, settings.token,
                                     &note, &error)) {
        say(error);
        return interpreter::kExitUsage;
    }
    // The page hears "timeout" from the backend, once a command's deadline
    // and the wait for its reply are over, not earlier from the server.
    if (options.replyTimeoutMs >= 0)
        settings.submitTimeoutMs =
            qMax(settings.submitTimeoutMs, options.replyTimeoutMs +
                                               mqtt::fleet::kCommandDeadlineMarginMs +
                                               core::kReplySlackMs);
    fleet::FleetDashboardBackend backend(client, options.replyTimeoutMs);
    static_assert(web::DashboardMetrics::kMaxRobots == fleet::FleetDashboardBackend::kMaxRobots,
                  "every robot the fleet tracks has its series");
    web::DashboardMetrics metrics(&backend);
    metrics.setBrokerConnected(false);
    QObject::connect(&client, &mqtt::MqttClient::connected, &metrics,
                     [&] { metrics.setBrokerConnected(true); });
    QObject::connect(&client, &mqtt::MqttClient::disconnected, &metrics,
                     [&] { metrics.setBrokerConnected(false); });
    // The fleet's past for the page: every robot's statuses and values, and
    // the commands this dashboard sends.
    std::unique_ptr<recorder::HistoryKeeper> history;
    if (options.history.enabled) {
        history = recorder::HistoryKeeper::open(options.history, recorder::kFleetHistoryFile,
                                                &backend, nullptr, QString(), &error);
        if (!history) {
            say(error);
            return interpreter::kExitUsage;
        }
    }
    web::DashboardServer server(&backend);
    server.setMetrics(&metrics);
    if (history)
        server.setHistory(history->history());
    if (!server.listen(settings, &error)) {
        say(error);
        return interpreter::kExitNoModule;
    }
    QObject::connect(&client, &mqtt::MqttClient::connected, &server,
                     [&] { say(QStringLiteral("connected to %1").arg(client.brokerUrl())); });
    QObject::connect(&client, &mqtt::MqttClient::disconnected, &server, [&](const QString &reason) {
        if (!reason.isEmpty())
            say(QStringLiteral("lost the broker: %1").arg(reason));
    });
    client.connectToBroker();
    say(QStringLiteral("dashboard %1 (%2), broker %3").arg(server.url(), note, client.brokerUrl()));
    if (history)
        say(QStringLiteral("history %1").arg(history->display()));
    cli::SignalNotifier interrupts({SIGINT, SIGTERM, SIGHUP});
    QObject::connect(&interrupts, &cli::SignalNotifier::received, &server, [&](int signalNumber) {
        Q_UNUSED(signalNumber)
        server.close();
        client.disconnectFromBroker();
        QCoreApplication::exit(interpreter::kExitOk);
    });
    return QCoreApplication::exec();
}

} // namespace zuhost
