#include "zuhost/zuhostapp.h"

#include "interpreter/commandcompleter.h"
#include "interpreter/commandinterpreter.h"
#include "control/controlclient.h"
#include "control/controlprotocol.h"
#include "serve/daemonlog.h"
#include "fleet/fleetdashboardbackend.h"
#include "fleet/fleetforget.h"
#include "session/modulelistener.h"
#include "session/runtocompletion.h"
#include "mqtt/mqttclient.h"
#include "web/dashboardmetrics.h"
#include "web/dashboardserver.h"
#include "web/dashboardtoken.h"
#include "interpreter/lineeditor.h"
#include "mqtt/mqttbridge.h"
#include "fleet/mqttlink.h"
#include "cmdline/signalnotifier.h"
#include "interpreter/watchcommand.h"
#include "serve/daemon.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/sitelink.h"
#include "zutools/valueformat.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSet>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace zuhost {

namespace {

// Connects `client` to the daemon at `path`, waiting for its hello: one of
// the top level's waits.
control::ControlClient::ConnectResult connectClient(control::ControlClient &client,
                                                    const QString &path, QString *error)
{
    using Result = control::ControlClient::ConnectResult;
    auto why = std::make_shared<QString>(); // the callback may outlive the wait
    const std::optional<Result> result = session::runToCompletion<Result>(
        [&client, &path, why](const std::function<void(Result)> &done) {
            client.connectToDaemon(path, [why, done](Result connected, const QString &reason) {
                *why = reason;
                done(connected);
            });
        });
    *error = result ? *why : QStringLiteral("told to end before the daemon at %1 answered").arg(path);
    return result.value_or(Result::Failed);
}

// Names the zuhost daemon that holds a module port, as a zuhost command
// would find it: by connecting to its control socket for the port
// (`daemonSocket`, empty when there is none).
session::ModuleListener::HolderCheck daemonHolding(const QString &daemonSocket)
{
    return [daemonSocket](const QString &where) -> QString {
        if (daemonSocket.isEmpty())
            return QString();
        control::ControlClient daemon;
        QString error;
        switch (connectClient(daemon, daemonSocket, &error)) {
        case control::ControlClient::ConnectResult::Connected:
            return QStringLiteral("cannot listen on %1: it is held by the zuhost daemon at %2 "
                                  "(use it without --standalone, or stop it)")
                .arg(where, daemonSocket);
        case control::ControlClient::ConnectResult::Failed:
            return QStringLiteral("cannot listen on %1: it is in use, and the zuhost daemon's "
                                  "control socket for the port does not serve this zuhost: %2")
                .arg(where, error);
        case control::ControlClient::ConnectResult::NoDaemon:
        case control::ControlClient::ConnectResult::Stale:
            break;
        }
        return QString();
    };
}

constexpr int kStdinChunkBytes = 4096;
constexpr int kGoOn = -1; // a command line's outcome that does not end the run
constexpr double kMsPerSecond = 1000.0;
constexpr int kSignalExitBase = 128; // exit code of a run a signal ended: 128 + the signal
const char kPrompt[] = "zuhost> ";
// The note of a terminal that waits for the module: shown once the wait has
// lasted this long, and renewed in place this often (ms).
constexpr int kWaitingNoteIntervalMs = 1000;
// Back to the line's start and clear it, to take the note away (VT100).
const char kEraseLine[] = "\r\033[K";
// robots: the statuses' subscription and the end marker, both QoS 1 (see listRobots()).
constexpr int kListingQos = 1;
const char kMarkerPayload[] = "the end of the retained statuses";

} // namespace

ZuhostApp::ZuhostApp(const ZuhostOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_out(stdout), m_err(stderr),
      m_printer(m_out, m_err,
                options.json ? interpreter::ResultOutput::Format::Json : interpreter::ResultOutput::Format::Text,
                options.quiet)
{
    m_out.setCodec("UTF-8");
    m_err.setCodec("UTF-8");
}

ZuhostApp::~ZuhostApp()
{
    m_printer.setSink({});
}

int ZuhostApp::run()
{
    if (m_options.mode == ZuhostOptions::Mode::Serve)
        return serve();
    if (m_options.mode == ZuhostOptions::Mode::Robots)
        return listRobots();
    if (m_options.mode == ZuhostOptions::Mode::Forget)
        return forgetRobot();
    if (m_options.mode == ZuhostOptions::Mode::Dashboard)
        return dashboard();
    int exitCode = interpreter::kExitOk;
    if (!openLink(&exitCode))
        return exitCode;
    m_session = std::make_unique<interpreter::CommandInterpreter>(*m_link, m_printer);
    m_session->setReplyTimeout(m_options.replyTimeoutMs);
    m_session->setAllowNonFinite(m_options.allowNonFinite);
    watchModule();

    switch (m_options.mode) {
    case ZuhostOptions::Mode::Watch:
        exitCode = runWatch();
        break;
    case ZuhostOptions::Mode::Command:
        exitCode = runCommands();
        break;
    case ZuhostOptions::Mode::Session:
    case ZuhostOptions::Mode::Serve:
    case ZuhostOptions::Mode::Robots:
    case ZuhostOptions::Mode::Forget:
    case ZuhostOptions::Mode::Dashboard:
        exitCode =
            !m_options.commandsGiven && isatty(STDIN_FILENO) ? runInteractive() : runCommands();
        break;
    }
    finish();
    return exitCode;
}

// --- the daemon -------------------------------------------------------------

int ZuhostApp::serve()
{
    // Qt's own messages (the dashboard's, the broker client's) stamped as
    // the daemon's lines are.
    serve::daemonlog::installMessageHandler(!serve::daemonlog::underJournal());
    // Then the level: what passes it goes on to the stamping handler.
    serve::Daemon::filterQtMessages(m_options.logLevel);
    serve::Daemon daemon(m_options, m_err);
    const interpreter::ExitCode started = daemon.start();
    if (started != interpreter::kExitOk)
        return started;
    cli::SignalNotifier interrupts({SIGINT, SIGTERM, SIGHUP});
    connect(&interrupts, &cli::SignalNotifier::received, this, [&daemon](int signalNumber) {
        Q_UNUSED(signalNumber)
        daemon.stop();
        QCoreApplication::exit(interpreter::kExitOk);
    });
    return QCoreApplication::exec();
}

// --- the fleet: every robot's status ----------------------------------------

// A client's broker connection is no news of its own: the commands' output
// says what went wrong.
void ZuhostApp::quietBroker()
{
    QLoggingCategory::setFilterRules(QStringLiteral("zu.mqtt.info=false"));
}

int ZuhostApp::listRobots()
{
    quietBroker();
    mqtt::MqttClient client;
    QString error;
    // Every status at once: mosquitto drops what it cannot queue for a
    // client past those in flight (docs/mqtt.md).
    mqtt::MqttSettings settings = bridgeSettings(m_options).mqtt;
    settings.receiveMaximum = mqtt::kMqttMaxReceiveMaximum;
    if (!client.setSettings(settings, &error)) {
        m_printer.problem(interpreter::kExitUsage, error);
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
    QEventLoop loop;
    const QString marker = mqtt::fleet::commandTopic(
        (QStringLiteral("zuhost-robots-") + QUuid::createUuid().toString(QUuid::Id128))
            .leftJustified(mqtt::fleet::kMaxRobotIdBytes + 1, QLatin1Char('-')));
    int markerId = -1;
    bool complete = false;
    QString failure;
    connect(&client, &mqtt::MqttClient::messageReceived, this, [&](const mqtt::MqttMessage &message) {
        if (message.topic == marker) {
            complete = true;
            loop.quit();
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
    connect(&client, &mqtt::MqttClient::subscribed, this, [&](const QString &filter) {
        // Again after a reconnection: the statuses and links come again, and
        // so must the marker, once both subscriptions stand.
        if (filter == mqtt::fleet::statusFilter() || filter == mqtt::fleet::siteLinkFilter())
            standing(filter);
        else if (filter == marker)
            markerId = client.publish(marker, QByteArray(kMarkerPayload), kListingQos);
    });
    connect(&client, &mqtt::MqttClient::publishRefused, this,
            [&](int messageId, const QString &topic, const QString &reason) {
                if (messageId != markerId)
                    return;
                failure = QStringLiteral("the broker refused the listing's end marker on %1 "
                                         "(%2): the controller needs to write and read %3")
                              .arg(topic, reason, mqtt::fleet::commandTopic(QStringLiteral("+")));
                loop.quit();
            });
    connect(
        &client, &mqtt::MqttClient::subscribeRefused, this,
        [&failure, &loop, &standing](const QString &filter, const QString &reason) {
            // A controller the ACL keeps from the links sees no site's link
            // down: it lists the robots as their statuses say, as before.
            if (filter == mqtt::fleet::siteLinkFilter()) {
                standing(filter);
                return;
            }
            failure =
                QStringLiteral("the broker refused the subscription %1: %2").arg(filter, reason);
            loop.quit();
        });
    connect(&client, &mqtt::MqttClient::connectFailed, this,
            [&failure, &loop](mqtt::MqttClient::Failure, const QString &reason) {
                failure = reason;
                loop.quit();
            });
    client.subscribe(mqtt::fleet::statusFilter(), kListingQos);
    client.subscribe(mqtt::fleet::siteLinkFilter(), kListingQos);
    client.connectToBroker();
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (!m_options.waitTimeoutGiven)
        deadline.start(fleet::MqttLink::kStatusWaitMs);
    else if (m_options.waitTimeoutMs != ZuhostOptions::kWaitForever)
        deadline.start(m_options.waitTimeoutMs);
    loop.exec();
    client.disconnectFromBroker();
    if (!complete) {
        m_printer.problem(interpreter::kExitRobot,
                          QStringLiteral("broker %1: %2")
                              .arg(client.brokerUrl(),
                                   failure.isEmpty() ? QStringLiteral("no answer") : failure));
        return interpreter::kExitRobot;
    }
    for (auto it = robots.cbegin(); it != robots.cend(); ++it) {
        const mqtt::fleet::RobotStatus &status = it.value();
        const QString state = links.shownState(status);
        const bool unreachable = links.isDown(status.site);
        if (m_printer.isJson()) {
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
            m_out << zu::valueformat::jsonPrintable(
                         QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)))
                  << Qt::endl;
        } else {
            m_out << QStringLiteral("%1  %2  %3  since %4")
                         .arg(zu::valueformat::printable(it.key()), state,
                              status.module.isEmpty() ? QStringLiteral("-")
                                                      : zu::valueformat::printable(status.module),
                              status.since.isValid() ? interpreter::ResultOutput::timeText(status.since)
                                                     : QStringLiteral("unknown"));
            if (unreachable)
                m_out << QStringLiteral("  (site %1 cut off, last reported %2)")
                             .arg(zu::valueformat::printable(status.site),
                                  mqtt::fleet::stateName(status.state));
            m_out << Qt::endl;
        }
    }
    if (robots.isEmpty())
        m_printer.log(QStringLiteral("no robots at the broker %1").arg(client.brokerUrl()));
    return interpreter::kExitOk;
}

int ZuhostApp::forgetRobot()
{
    quietBroker();
    mqtt::MqttClient client;
    QString error;
    // Every retained topic of the robot at once, as for the listing.
    mqtt::MqttSettings settings = bridgeSettings(m_options).mqtt;
    settings.receiveMaximum = mqtt::kMqttMaxReceiveMaximum;
    if (!client.setSettings(settings, &error)) {
        m_printer.problem(interpreter::kExitUsage, error);
        return interpreter::kExitUsage;
    }
    fleet::FleetForget forget(client, m_options.forgetRobot,
                       m_options.waitTimeoutMs > 0 ? m_options.waitTimeoutMs
                                                   : fleet::MqttLink::kStatusWaitMs);
    fleet::FleetForget::Result result;
    QEventLoop loop;
    connect(&forget, &fleet::FleetForget::finished, this, [&](const fleet::FleetForget::Result &finished) {
        result = finished;
        loop.quit();
    });
    QString connectFailure;
    connect(&client, &mqtt::MqttClient::connectFailed, this,
            [&](mqtt::MqttClient::Failure, const QString &reason) {
                connectFailure = reason;
                loop.quit();
            });
    forget.start();
    client.connectToBroker();
    loop.exec();
    client.disconnectFromBroker();
    QEventLoop flush; // the DISCONNECT out before the process ends
    connect(&client, &mqtt::MqttClient::disconnected, &flush, &QEventLoop::quit);
    QTimer::singleShot(fleet::MqttLink::kStatusWaitMs, &flush, &QEventLoop::quit);
    if (client.state() != mqtt::MqttClient::Unconnected)
        flush.exec();
    if (!connectFailure.isEmpty()) {
        m_printer.problem(interpreter::kExitRobot,
                          QStringLiteral("broker %1: %2").arg(client.brokerUrl(), connectFailure));
        return interpreter::kExitRobot;
    }
    const QString state = result.status ? mqtt::fleet::stateName(result.status->state) : QString();
    switch (result.outcome) {
    case fleet::FleetForget::Outcome::Forgotten:
        break;
    case fleet::FleetForget::Outcome::Refused:
        m_printer.problem(interpreter::kExitUsage, result.reason);
        return interpreter::kExitUsage;
    case fleet::FleetForget::Outcome::Unknown:
    case fleet::FleetForget::Outcome::NotAllowed:
    case fleet::FleetForget::Outcome::Failed:
        m_printer.problem(interpreter::kExitRobot, result.reason);
        return interpreter::kExitRobot;
    }
    if (m_printer.isJson()) {
        QJsonArray cleared;
        for (const QString &topic : qAsConst(result.cleared))
            cleared.append(topic);
        const QJsonObject json{{QStringLiteral("kind"), QStringLiteral("forgotten")},
                               {QStringLiteral("robot"), result.robot},
                               {QStringLiteral("state"),
                                state.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(state)},
                               {QStringLiteral("cleared"), cleared}};
        m_out << zu::valueformat::jsonPrintable(
                     QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)))
              << Qt::endl;
        return interpreter::kExitOk;
    }
    for (const QString &topic : qAsConst(result.cleared))
        m_out << QStringLiteral("cleared %1").arg(zu::valueformat::printable(topic)) << Qt::endl;
    m_out << QStringLiteral("robot %1 forgotten (%2): %3 retained topics cleared")
                 .arg(zu::valueformat::printable(result.robot),
                      state.isEmpty() ? QStringLiteral("no status") : state)
                 .arg(result.cleared.size())
          << Qt::endl;
    return interpreter::kExitOk;
}

// --- the fleet's dashboard ---------------------------------------------------

int ZuhostApp::dashboard()
{
    auto log = [this](const QString &message) {
        m_err << "zuhost dashboard: " << message << Qt::endl;
    };
    // The same broker settings as the bridge and the client: user, password
    // file, TLS and keep-alive.
    mqtt::MqttSettings mqtt = bridgeSettings(m_options).mqtt;
    mqtt.url = m_options.dashboardMqttUrl;
    // Every robot's retained topics at once on each connection: mosquitto
    // drops what it cannot queue for a client past those in flight.
    mqtt.receiveMaximum = mqtt::kMqttMaxReceiveMaximum;
    mqtt::MqttClient client;
    QString error;
    if (!client.setSettings(mqtt, &error)) {
        log(QStringLiteral("--mqtt: %1").arg(error));
        return interpreter::kExitUsage;
    }
    web::DashboardServer::Settings settings;
    settings.address = m_options.httpAddress;
    settings.port = m_options.httpPort;
    QString note;
    if (!web::DashboardToken::resolve(settings.address, m_options.httpTokenFile, settings.token,
                                     &note, &error)) {
        log(error);
        return interpreter::kExitUsage;
    }
    // The page hears "timeout" from the backend, once a command's deadline
    // and the wait for its reply are over, not earlier from the server.
    if (m_options.replyTimeoutMs >= 0)
        settings.submitTimeoutMs =
            qMax(settings.submitTimeoutMs, m_options.replyTimeoutMs +
                                               mqtt::fleet::kCommandDeadlineMarginMs +
                                               core::kReplySlackMs);
    fleet::FleetDashboardBackend backend(client, m_options.replyTimeoutMs);
    static_assert(web::DashboardMetrics::kMaxRobots == fleet::FleetDashboardBackend::kMaxRobots,
                  "every robot the fleet tracks has its series");
    web::DashboardMetrics metrics(&backend);
    metrics.setBrokerConnected(false);
    connect(&client, &mqtt::MqttClient::connected, &metrics,
            [&] { metrics.setBrokerConnected(true); });
    connect(&client, &mqtt::MqttClient::disconnected, &metrics,
            [&] { metrics.setBrokerConnected(false); });
    web::DashboardServer server(&backend);
    server.setMetrics(&metrics);
    if (!server.listen(settings, &error)) {
        log(error);
        return interpreter::kExitNoModule;
    }
    connect(&client, &mqtt::MqttClient::connected, this,
            [&] { log(QStringLiteral("connected to %1").arg(client.brokerUrl())); });
    connect(&client, &mqtt::MqttClient::disconnected, this, [&](const QString &reason) {
        if (!reason.isEmpty())
            log(QStringLiteral("lost the broker: %1").arg(reason));
    });
    client.connectToBroker();
    log(QStringLiteral("dashboard %1 (%2), broker %3").arg(server.url(), note, client.brokerUrl()));
    cli::SignalNotifier interrupts({SIGINT, SIGTERM, SIGHUP});
    connect(&interrupts, &cli::SignalNotifier::received, this, [&](int signalNumber) {
        Q_UNUSED(signalNumber)
        server.close();
        client.disconnectFromBroker();
        QCoreApplication::exit(interpreter::kExitOk);
    });
    return QCoreApplication::exec();
}

// --- the module, through a daemon or standalone -------------------------------

bool ZuhostApp::openLink(int *exitCode)
{
    if (!m_options.mqttUrl.isEmpty()) {
        quietBroker();
        const mqtt::MqttBridgeSettings settings = bridgeSettings(m_options);
        m_mqtt = std::make_unique<fleet::MqttLink>(settings.mqtt, settings.robot);
        QString error;
        if (!m_mqtt->start(&error)) {
            m_printer.problem(interpreter::kExitUsage, error);
            *exitCode = interpreter::kExitUsage;
            return false;
        }
        m_link = m_mqtt.get();
        return true;
    }
    const bool lookForDaemon =
        !m_options.standalone && (!m_options.controlPath.isEmpty() || m_options.port != 0);
    const QString path = !lookForDaemon                     ? QString()
                         : !m_options.controlPath.isEmpty() ? m_options.controlPath
                                                            : control::findSocket(m_options.port);
    if (!path.isEmpty()) {
        m_client = std::make_unique<control::ControlClient>();
        QString error;
        switch (connectClient(*m_client, path, &error)) {
        case control::ControlClient::ConnectResult::Connected:
            m_link = m_client.get();
            return true;
        case control::ControlClient::ConnectResult::NoDaemon:
            if (m_options.controlPath.isEmpty())
                break; // the daemon went as it was found: listen instead
            [[fallthrough]];
        case control::ControlClient::ConnectResult::Stale:
        case control::ControlClient::ConnectResult::Failed:
            m_printer.problem(interpreter::kExitDaemon, error);
            *exitCode = interpreter::kExitDaemon;
            return false;
        }
        m_client.reset();
    }

    m_server = std::make_unique<session::ModuleListener>();
    if (!m_server->listen(m_options.listenAddress, m_options.port)) {
        // Who holds the port: the daemon whose socket zuhost would use, if one.
        m_printer.problem(interpreter::kExitNoModule,
                          m_server->listenFailure(daemonHolding(control::findSocket(m_options.port))));
        *exitCode = interpreter::kExitNoModule;
        return false;
    }
    m_printer.log(QStringLiteral("listening on %1:%2, waiting for a module")
                      .arg(m_server->serverAddress().toString())
                      .arg(m_server->serverPort()));
    m_link = m_server.get();
    return true;
}

void ZuhostApp::watchModule()
{
    connect(m_link, &session::ModuleLink::errorOccurred, this, [this](const QString &message) {
        m_printer.problem(interpreter::kExitProtocol,
                          QStringLiteral("module error: %1").arg(message));
        m_moduleError = true;
        // Between two lines of a pipe the run ends here; during a command,
        // once it has returned.
        if (m_stopOnFailure && m_stdin && !m_executing)
            QCoreApplication::exit(interpreter::kExitProtocol);
    });
    connect(m_link, &session::ModuleLink::notice, this,
            [this](const QString &message) { m_printer.log(message); });
}

bool ZuhostApp::waitForModule(int *exitCode)
{
    // Through a broker, without --wait-timeout, a robot that the broker
    // reports away or without a module fails at once (MqttLink's own rule).
    const int timeoutMs = m_mqtt && !m_options.waitTimeoutGiven ? int(session::ModuleLink::kWaitForever)
                                                                : m_options.waitTimeoutMs;
    // A person at a terminal is told that zuhost waits, and since when; a
    // script's standard error gets nothing of it.
    QTimer note;
    QElapsedTimer waited;
    bool noteShown = false;
    if (!m_link->isModuleConnected() && isatty(STDERR_FILENO)) {
        waited.start();
        connect(&note, &QTimer::timeout, this, [this, &waited, &noteShown] {
            m_err << kEraseLine
                  << QStringLiteral("zuhost: waiting for the module (started %1 s ago)")
                         .arg(waited.elapsed() / kMsPerSecond, 0, 'f', 0)
                  << Qt::flush;
            noteShown = true;
        });
        note.start(kWaitingNoteIntervalMs);
    }
    const bool connected =
        session::runToCompletion<bool>([this, timeoutMs](const std::function<void(bool)> &done) {
            m_link->awaitModule(timeoutMs, done);
        }).value_or(false);
    note.stop();
    if (noteShown)
        m_err << kEraseLine << Qt::flush;
    if (connected)
        return true;
    reportNoModule(exitCode);
    return false;
}

void ZuhostApp::reportNoModule(int *exitCode)
{
    if (m_mqtt) {
        m_printer.problem(interpreter::kExitRobot, m_mqtt->unavailableReason());
        *exitCode = interpreter::kExitRobot;
        return;
    }
    if (m_client && !m_client->isConnected()) {
        m_printer.problem(interpreter::kExitDaemon,
                          QStringLiteral("the daemon at %1 went away").arg(m_client->path()));
        *exitCode = interpreter::kExitDaemon;
        return;
    }
    const QString where = m_client ? QStringLiteral("the daemon at %1").arg(m_client->path())
                                   : QStringLiteral("%1:%2")
                                         .arg(m_server->serverAddress().toString())
                                         .arg(m_server->serverPort());
    m_printer.problem(interpreter::kExitNoModule,
                      QStringLiteral("no module connected within %1 s on %2")
                          .arg(QString::number(m_options.waitTimeoutMs / kMsPerSecond), where));
    *exitCode = interpreter::kExitNoModule;
}

void ZuhostApp::announceModule(bool listing)
{
    // Through a daemon the module did not just connect: told at the prompt only.
    const QString name = zu::valueformat::printable(m_link->moduleName());
    if (m_client && listing)
        m_printer.log(QStringLiteral("module %1 (%2) through the daemon at %3")
                          .arg(name, m_link->modulePeer(), m_client->path()));
    else if (!m_client)
        m_printer.log(
            QStringLiteral("module %1 connected from %2").arg(name, m_link->modulePeer()));
    m_session->setNoModuleReason(QString());
    if (listing && !m_printer.isQuiet() && !m_printer.isJson())
        m_session->printDescription();
}

void ZuhostApp::finish()
{
    // The broker told that this client goes, before the process ends.
    if (m_mqtt)
        session::runToCompletion(
            [this](const session::Finish &closed) { m_mqtt->disconnectFromBroker(closed); },
            fleet::MqttLink::kStatusWaitMs);
    // In order, so that the module comes back at once for the next host;
    // that loss is this zuhost's own doing and not told.
    if (!m_server)
        return;
    m_server->disconnect(this);
    m_server->disconnectModule();
}

// --- one command, -c, a pipe ---------------------------------------------------

int ZuhostApp::runCommands()
{
    connect(m_link, &session::ModuleLink::moduleLost, this, [this](const QString &reason) {
        m_printer.log(QStringLiteral("module lost: %1").arg(reason));
        m_session->setNoModuleReason(QStringLiteral("module lost: %1").arg(reason));
    });
    int exitCode = interpreter::kExitOk;
    if (!waitForModule(&exitCode))
        return exitCode;
    // The listing greets a session of commands that this zuhost's module
    // just joined; one command prints its result only.
    announceModule(!m_client && m_options.mode == ZuhostOptions::Mode::Session);
    if (m_moduleError)
        return interpreter::kExitProtocol;

    m_stopOnFailure = true;
    // Held for the whole run: each command's own hold nests inside it.
    m_link->holdBatch();
    if (m_options.mode == ZuhostOptions::Mode::Command) {
        QCoreApplication::processEvents();
        exitCode = runLine(QString(), m_options.commandWords);
    } else if (!m_options.commandsGiven) {
        // Lines as they come, with the event loop running in between: what
        // the module sends while zuhost waits for a line (the answer to a
        // liveness ping, the daemon's news) is read at once.
        startInput();
        exitCode = QCoreApplication::exec();
    } else {
        for (const QString &line : m_options.commands) {
            // Notice what happened while no command ran (a lost module).
            QCoreApplication::processEvents();
            exitCode = m_moduleError ? int(interpreter::kExitProtocol) : runLine(line);
            if (exitCode != kGoOn)
                break;
        }
    }
    m_link->releaseBatch();
    return exitCode == kGoOn ? int(interpreter::kExitOk) : exitCode;
}

int ZuhostApp::runLine(const QString &line, const QStringList &words)
{
    // The command's requests complete in the one wait of the top level.
    m_executing = true;
    const std::optional<interpreter::CommandInterpreter::Result> ran =
        session::runToCompletion<interpreter::CommandInterpreter::Result>(
            [this, &line, &words](
                const std::function<void(interpreter::CommandInterpreter::Result)> &done) {
                if (words.isEmpty())
                    m_session->execute(line, done);
                else
                    m_session->executeWords(words, done);
            });
    m_executing = false;
    // Told to exit while the command ran: the exit's code stands.
    if (!ran)
        return kGoOn;
    const interpreter::CommandInterpreter::Result result = *ran;
    if (result == interpreter::CommandInterpreter::Quit)
        return interpreter::kExitOk;
    if (!m_stopOnFailure)
        return kGoOn;
    if (result == interpreter::CommandInterpreter::Failed)
        return m_session->lastFailure();
    return m_moduleError ? int(interpreter::kExitProtocol) : kGoOn;
}

// --- the prompt -------------------------------------------------------------------

QString ZuhostApp::historyPath() const
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QStringLiteral("history"));
}

int ZuhostApp::runInteractive()
{
    if (isatty(STDOUT_FILENO)) {
        m_editor = std::make_unique<interpreter::LineEditor>(QString::fromLatin1(kPrompt));
        m_editor->setHistoryFile(historyPath());
        m_editor->setCompleter([this](const QString &before, const QString &word) {
            return interpreter::CommandCompleter::candidates(m_link->description(), before, word);
        });
        interpreter::LineEditor *editor = m_editor.get();
        m_printer.setSink([editor](interpreter::ResultOutput::Channel channel, const QString &line) {
            editor->printLine(line, channel == interpreter::ResultOutput::Channel::Err);
        });
        connect(editor, &interpreter::LineEditor::lineEntered, this, [this](const QString &line) {
            if (runLine(line) != kGoOn) {
                m_editor->stop();
                QCoreApplication::exit(interpreter::kExitOk);
            }
        });
        connect(editor, &interpreter::LineEditor::endOfInput, this,
                [] { QCoreApplication::exit(interpreter::kExitOk); });
    }

    connect(m_link, &session::ModuleLink::moduleConnected, this, [this] {
        announceModule(true);
        startInput();
    });
    connect(m_link, &session::ModuleLink::moduleLost, this, [this](const QString &reason) {
        m_printer.moduleLost(QStringLiteral("%1; waiting for it to come back").arg(reason));
        m_session->setNoModuleReason(
            QStringLiteral("module lost: %1; waiting for it to come back").arg(reason));
    });
    connect(m_link, &session::ModuleLink::eventReceived, this, [this](const zu::wire::EventMessage &event) {
        if (!m_printer.isQuiet())
            m_session->printEvent(event, m_link->lastEventTime());
    });
    if (m_client) {
        connect(m_client.get(), &control::ControlClient::daemonLost, this, [this](const QString &reason) {
            m_printer.problem(interpreter::kExitDaemon, reason);
            QCoreApplication::exit(interpreter::kExitDaemon);
        });
    }
    m_link->setEventsWanted(true);

    cli::SignalNotifier interrupts({SIGINT, SIGTERM, SIGHUP, SIGWINCH});
    connect(&interrupts, &cli::SignalNotifier::received, this, [this](int signalNumber) {
        if (signalNumber == SIGWINCH) {
            if (m_editor)
                m_editor->terminalResized();
            return;
        }
        if (signalNumber == SIGINT && m_editor && m_editor->isActive()) {
            m_editor->cancelLine();
            return;
        }
        QCoreApplication::exit(kSignalExitBase + signalNumber);
    });

    if (m_link->isModuleConnected()) {
        announceModule(true);
        startInput();
    } else {
        if (m_client)
            m_printer.log(QStringLiteral("the daemon at %1 has no module yet; waiting for it")
                              .arg(m_client->path()));
        // At the prompt a person waits for the module as long as it takes,
        // unless told otherwise.
        if (m_options.waitTimeoutGiven && m_options.waitTimeoutMs != ZuhostOptions::kWaitForever) {
            QTimer::singleShot(m_options.waitTimeoutMs, this, [this] {
                if (m_inputStarted)
                    return;
                int exitCode = interpreter::kExitNoModule;
                reportNoModule(&exitCode);
                QCoreApplication::exit(exitCode);
            });
        }
    }
    const int exitCode = QCoreApplication::exec();
    if (m_editor)
        m_editor->stop();
    m_printer.setSink({});
    return exitCode;
}

void ZuhostApp::startInput()
{
    if (m_inputStarted)
        return;
    m_inputStarted = true;
    if (m_editor) {
        m_editor->start();
        return;
    }
    m_stdin = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_stdin, &QSocketNotifier::activated, this, &ZuhostApp::readInput);
}

void ZuhostApp::readInput()
{
    char chunk[kStdinChunkBytes];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR)
        return; // the notifier fires again
    // Commands wait for their replies in a local event loop; no further
    // input is taken meanwhile, so commands run one after another.
    m_stdin->setEnabled(false);
    if (n <= 0) {
        // The end of the input: a last line without a newline still runs.
        const int exitCode = m_input.isEmpty() ? kGoOn : runLine(QString::fromUtf8(m_input));
        m_input.clear();
        QCoreApplication::exit(exitCode == kGoOn ? int(interpreter::kExitOk) : exitCode);
        return;
    }
    m_input.append(chunk, int(n));
    int end = 0;
    while ((end = m_input.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_input.left(end));
        m_input.remove(0, end + 1);
        const int exitCode = runLine(line);
        if (exitCode != kGoOn) {
            QCoreApplication::exit(exitCode);
            return;
        }
    }
    m_stdin->setEnabled(true);
}

// --- watch ------------------------------------------------------------------------

int ZuhostApp::runWatch()
{
    int exitCode = interpreter::kExitOk;
    if (!waitForModule(&exitCode))
        return exitCode;
    announceModule(false);
    connect(m_link, &session::ModuleLink::moduleLost, this,
            [this](const QString &reason) { m_printer.moduleLost(reason); });
    connect(m_link, &session::ModuleLink::moduleConnected, this,
            [this] { m_printer.moduleConnected(m_link->moduleName(), m_link->modulePeer()); });
    if (m_client) {
        connect(m_client.get(), &control::ControlClient::daemonLost, this, [this](const QString &reason) {
            m_printer.problem(interpreter::kExitDaemon, reason);
            QCoreApplication::exit(interpreter::kExitDaemon);
        });
    }
    interpreter::WatchCommand watch(*m_link, m_printer);
    if (!watch.start(m_options.watchComponent, m_options.watchObjects, m_options.watchIntervalMs,
                     m_options.replyTimeoutMs))
        return interpreter::kExitUsage;
    // Interrupting is how a watch ends.
    cli::SignalNotifier interrupts({SIGINT, SIGTERM, SIGHUP});
    connect(&interrupts, &cli::SignalNotifier::received, this,
            [] { QCoreApplication::exit(interpreter::kExitOk); });
    exitCode = QCoreApplication::exec();
    watch.stop();
    return exitCode;
}

} // namespace zuhost
