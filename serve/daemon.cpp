#include "serve/daemon.h"

#include "session/runtocompletion.h"

#include "core/vocabulary.h"
#include "control/controlprotocol.h"
#include "serve/daemonlog.h"
#include "web/localdashboardbackend.h"
#include "mqtt/mqttbridge.h"
#include "mqtt/mqttoptions.h"
#include "web/dashboardmetrics.h"
#include "recorder/historykeeper.h"
#include "web/dashboardserver.h"
#include "web/dashboardtoken.h"
#include "zutools/valueformat.h"

#include <QTextStream>

#include <cstdio>

namespace serve {

namespace {

// The MQTT bridge's settings: the broker connection, the robot's name
// (default: the host name), the reply timeout and the site broker's name.
mqtt::MqttBridgeSettings bridgeSettings(const ServeOptions &options)
{
    mqtt::MqttBridgeSettings settings;
    settings.mqtt = mqtt::mqttSettings(options.mqtt);
    settings.robot = mqtt::robotOrHostName(options.robot);
    settings.replyTimeoutMs = options.replyTimeoutMs;
    settings.site = options.site;
    return settings;
}

} // namespace

Daemon::Daemon(const ServeOptions &options, QTextStream &logStream, QObject *parent)
    : QObject(parent), m_options(options), m_log(logStream), m_stamped(!daemonlog::underJournal()),
      m_control(m_session)
{
    // The control socket tells of clients refused or cut off.
    connect(&m_control, &control::ControlServer::logMessage, this,
            [this](const QString &message) { log(Level::Warning, message); });
    // Every write and drive of every front-end, as it ended.
    connect(&m_session.audit(), &session::CommandAudit::lineLogged, this,
            [this](const QString &message) { log(Level::Info, message); });
    const session::ModuleListener &server = m_session.server();
    connect(&m_session, &session::ModuleSession::moduleConnected, this, [this, &server] {
        log(Level::Info,
            QStringLiteral("module %1 connected from %2")
                .arg(zu::valueformat::printable(server.moduleName()), server.modulePeer()));
    });
    connect(&m_session, &session::ModuleSession::moduleLost, this, [this](const QString &reason) {
        log(Level::Warning, QStringLiteral("module lost: %1").arg(reason));
    });
    connect(&m_session, &session::ModuleSession::errorOccurred, this, [this](const QString &message) {
        log(Level::Warning, QStringLiteral("module error: %1").arg(message));
    });
    connect(&m_session, &session::ModuleSession::notice, this,
            [this](const QString &message) { log(Level::Info, message); });
}

Daemon::~Daemon()
{
    stop();
}

interpreter::ExitCode Daemon::start()
{
    QString error;
    const QString path = m_options.controlPath.isEmpty()
                             ? control::serveSocket(m_options.port, &error)
                             : m_options.controlPath;
    if (path.isEmpty()) {
        log(Level::Error, error);
        return interpreter::kExitDaemon;
    }
    // The control socket first: a second daemon is told so, rather than
    // that the module's port is taken.
    switch (m_control.listen(path, &error)) {
    case control::ControlServer::ListenResult::Listening:
        break;
    case control::ControlServer::ListenResult::AlreadyServed:
    case control::ControlServer::ListenResult::Failed:
        log(Level::Error, error);
        return interpreter::kExitDaemon;
    }
    const session::ModuleListener &server = m_session.server();
    if (!m_session.listen(m_options.listenAddress, m_options.port)) {
        log(Level::Error, QStringLiteral("cannot listen on %1:%2: %3")
                              .arg(m_options.listenAddress.toString())
                              .arg(m_options.port)
                              .arg(server.errorString()));
        m_control.close();
        return interpreter::kExitNoModule;
    }
    if (m_options.mqtt.isSet()) {
        m_bridge = std::make_unique<mqtt::MqttBridge>(m_session, bridgeSettings(m_options));
        // The bridge's lines, news and refusals alike, carry no level of their own.
        connect(m_bridge.get(), &mqtt::MqttBridge::logMessage, this,
                [this](const QString &message) { log(Level::Info, message); });
        if (!m_bridge->start(&error)) {
            log(Level::Error, QStringLiteral("MQTT: %1").arg(error));
            m_bridge.reset();
            m_session.close();
            m_control.close();
            return interpreter::kExitUsage;
        }
    }
    m_running = true;
    log(Level::Info, QStringLiteral("listening on %1:%2 for a module; control socket %3")
                         .arg(server.serverAddress().toString())
                         .arg(server.serverPort())
                         .arg(path));
    if (m_options.httpEnabled) {
        const interpreter::ExitCode dashboard = startDashboard();
        if (dashboard != interpreter::kExitOk) {
            stop();
            return dashboard;
        }
    }
    return interpreter::kExitOk;
}

interpreter::ExitCode Daemon::startDashboard()
{
    web::DashboardServer::Settings settings;
    settings.address = m_options.http.address;
    settings.port = m_options.http.port;
    QString note;
    QString error;
    if (!web::DashboardToken::resolve(settings.address, m_options.http.tokenFile, settings.token,
                                     &note, &error)) {
        log(Level::Error, QStringLiteral("dashboard: %1").arg(error));
        return interpreter::kExitUsage;
    }
    // Each command of a page is bound by the reply timeout from its arrival;
    // the server waits for its reply a little longer, so that a page is never
    // told "timeout" while its writes may still run.
    settings.submitTimeoutMs = qMax(settings.submitTimeoutMs,
                                    m_options.replyTimeoutMs + core::kReplySlackMs);
    // The robot is named as the MQTT bridge names it.
    m_dashboardBackend = std::make_unique<web::LocalDashboardBackend>(
        m_session, bridgeSettings(m_options).robot, m_options.replyTimeoutMs);
    m_dashboardMetrics = std::make_unique<web::DashboardMetrics>(m_dashboardBackend.get());
    m_dashboard = std::make_unique<web::DashboardServer>(m_dashboardBackend.get());
    m_dashboard->setMetrics(m_dashboardMetrics.get());
    // The robot's past for the page: its statuses and values, and every
    // front-end's commands with their origin from the session's audit.
    if (m_options.history.enabled) {
        m_history = recorder::HistoryKeeper::open(
            m_options.history, recorder::kServeHistoryFile, m_dashboardBackend.get(),
            &m_session.audit(), bridgeSettings(m_options).robot, &error);
        if (!m_history) {
            log(Level::Error, QStringLiteral("dashboard: %1").arg(error));
            m_dashboard.reset();
            m_dashboardMetrics.reset();
            m_dashboardBackend.reset();
            return interpreter::kExitUsage;
        }
        m_dashboard->setHistory(m_history->history());
    }
    if (!m_dashboard->listen(settings, &error)) {
        log(Level::Error, QStringLiteral("dashboard: %1").arg(error));
        m_dashboard.reset();
        m_history.reset();
        m_dashboardMetrics.reset();
        m_dashboardBackend.reset();
        return interpreter::kExitNoModule;
    }
    log(Level::Info, QStringLiteral("dashboard %1 (%2)").arg(m_dashboard->url(), note));
    if (m_history)
        log(Level::Info, QStringLiteral("history %1").arg(m_history->display()));
    return interpreter::kExitOk;
}

void Daemon::stop()
{
    if (!m_running)
        return;
    m_running = false;
    if (m_bridge) {
        // "offline" reaches the broker before the process ends: the
        // program's end, one of its top level's waits.
        session::runToCompletion(
            [this](const session::Finish &stopped) { m_bridge->stop(stopped); });
        m_bridge.reset();
    }
    m_dashboard.reset();
    m_dashboardMetrics.reset();
    m_dashboardBackend.reset();
    m_control.close();
    m_session.close();
    m_session.disconnectModule();
    log(Level::Info, QStringLiteral("stopped"));
}

void Daemon::log(Level level, const QString &message)
{
    if (level <= m_options.logLevel)
        m_log << daemonlog::line(QStringLiteral("zuhost serve: ") + message, m_stamped)
              << Qt::endl;
}

namespace {

// The level filterQtMessages() lets through, and the handler it passes them to.
LogLevel g_qtLevel = LogLevel::Info;
QtMessageHandler g_nextHandler = nullptr;

LogLevel levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return LogLevel::Debug;
    case QtInfoMsg:
        return LogLevel::Info;
    case QtWarningMsg:
        return LogLevel::Warning;
    case QtCriticalMsg:
    case QtFatalMsg:
        break;
    }
    return LogLevel::Error;
}

void filteredMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A fatal message ends the process whatever the level.
    if (type != QtFatalMsg && levelOf(type) > g_qtLevel)
        return;
    if (g_nextHandler)
        g_nextHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

void Daemon::filterQtMessages(LogLevel level)
{
    g_qtLevel = level;
    static bool installed = false;
    if (!installed) {
        installed = true;
        g_nextHandler = qInstallMessageHandler(filteredMessage);
    }
}

} // namespace serve
