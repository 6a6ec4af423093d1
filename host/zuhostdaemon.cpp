/*
 * Keeps zuhost running as a service around one module session. start() opens the control socket,
 * the module's port, the MQTT bridge if a URL is given and the dashboard if enabled, in that
 * order, and takes down what it had opened when a step fails. These front-ends share m_session,
 * whose signals the constructor turns into log lines. stop() ends them again, the bridge first
 * because its farewell needs a running event loop. filterQtMessages() stands apart and applies the
 * log level to Qt's own messages.
 */
#include "host/zuhostdaemon.h"

#include "core/vocabulary.h"
#include "host/controlprotocol.h"
#include "host/daemonlog.h"
#include "host/localdashboardbackend.h"
#include "host/mqttbridge.h"
#include "web/dashboardmetrics.h"
#include "web/dashboardserver.h"
#include "web/dashboardtoken.h"
#include "zutools/valueformat.h"

#include <QEventLoop>
#include <QTextStream>

#include <cstdio>

namespace host {

ZuhostDaemon::ZuhostDaemon(const ZuhostOptions &options, QTextStream &logStream, QObject *parent)
    : QObject(parent), m_options(options), m_log(logStream), m_stamped(!daemonlog::underJournal()),
      m_control(m_session)
{
    // The control socket tells of clients refused or cut off.
    connect(&m_control, &ControlServer::logMessage, this,
            [this](const QString &message) { log(Level::Warning, message); });
    // Every write and drive of every front-end, as it ended.
    connect(&m_session.audit(), &CommandAudit::lineLogged, this,
            [this](const QString &message) { log(Level::Info, message); });
    HostServer &server = m_session.server();
    // The module chooses its own name, so it goes through printable(), which keeps control
    // characters out of the log.
    connect(&m_session, &ModuleSession::moduleConnected, this, [this, &server] {
        log(Level::Info,
            QStringLiteral("module %1 connected from %2")
                .arg(zu::valueformat::printable(server.moduleName()), server.modulePeer()));
    });
    connect(&m_session, &ModuleSession::moduleLost, this, [this](const QString &reason) {
        log(Level::Warning, QStringLiteral("module lost: %1").arg(reason));
    });
    connect(&m_session, &ModuleSession::errorOccurred, this, [this](const QString &message) {
        log(Level::Warning, QStringLiteral("module error: %1").arg(message));
    });
    connect(&m_session, &ModuleSession::notice, this,
            [this](const QString &message) { log(Level::Info, message); });
}

// Harmless after an explicit stop() or a failed start(), as stop() returns at once when nothing is
// running.
ZuhostDaemon::~ZuhostDaemon()
{
    stop();
}

ZuhostOptions::ExitCode ZuhostDaemon::start()
{
    QString error;
    // A path given in the options wins; otherwise the socket follows from the port, and an empty
    // result means that `error` holds the reason.
    const QString path = m_options.controlPath.isEmpty()
                             ? control::serveSocket(m_options.port, &error)
                             : m_options.controlPath;
    if (path.isEmpty()) {
        log(Level::Error, error);
        return ZuhostOptions::kExitDaemon;
    }
    // The control socket first: a second daemon is told so, rather than
    // that the module's port is taken.
    switch (m_control.listen(path, &error)) {
    case ControlServer::ListenResult::Listening:
        break;
    case ControlServer::ListenResult::AlreadyServed:
    case ControlServer::ListenResult::Failed:
        log(Level::Error, error);
        return ZuhostOptions::kExitDaemon;
    }
    HostServer &server = m_session.server();
    if (!server.listen(m_options.listenAddress, m_options.port)) {
        log(Level::Error, QStringLiteral("cannot listen on %1:%2: %3")
                              .arg(m_options.listenAddress.toString())
                              .arg(m_options.port)
                              .arg(server.errorString()));
        m_control.close();
        return ZuhostOptions::kExitNoModule;
    }
    if (!m_options.mqttUrl.isEmpty()) {
        // Its log signal is connected before start(), so that lines written while starting are not
        // lost.
        m_bridge = std::make_unique<MqttBridge>(m_session, bridgeSettings(m_options));
        // The bridge's lines, news and refusals alike, carry no level of their own.
        connect(m_bridge.get(), &MqttBridge::logMessage, this,
                [this](const QString &message) { log(Level::Info, message); });
        if (!m_bridge->start(&error)) {
            log(Level::Error, QStringLiteral("MQTT: %1").arg(error));
            m_bridge.reset();
            server.close();
            m_control.close();
            return ZuhostOptions::kExitUsage;
        }
    }
    // Up to here each failure closes by hand what was opened before it, since stop() does nothing
    // while m_running is false. From here on stop() does the cleaning up, as for a dashboard that
    // fails below.
    m_running = true;
    log(Level::Info, QStringLiteral("listening on %1:%2 for a module; control socket %3")
                         .arg(server.serverAddress().toString())
                         .arg(server.serverPort())
                         .arg(path));
    if (m_options.httpEnabled) {
        const ZuhostOptions::ExitCode dashboard = startDashboard();
        if (dashboard != ZuhostOptions::kExitOk) {
            stop();
            return dashboard;
        }
    }
    return ZuhostOptions::kExitOk;
}

// Returns kExitUsage when the token cannot be settled and kExitNoModule when the address cannot be
// listened on. The three dashboard objects are either all kept or all released.
ZuhostOptions::ExitCode ZuhostDaemon::startDashboard()
{
    zu::DashboardServer::Settings settings;
    settings.address = m_options.httpAddress;
    settings.port = m_options.httpPort;
    QString note;
    QString error;
    if (!zu::DashboardToken::resolve(settings.address, m_options.httpTokenFile, settings.token,
                                     &note, &error)) {
        log(Level::Error, QStringLiteral("dashboard: %1").arg(error));
        return ZuhostOptions::kExitUsage;
    }
    // Each command of a page is bound by the reply timeout from its arrival;
    // the server waits for its reply a little longer, so that a page is never
    // told "timeout" while its writes may still run.
    settings.submitTimeoutMs = qMax(settings.submitTimeoutMs,
                                    m_options.replyTimeoutMs + zu::core::kReplySlackMs);
    // The robot is named as the MQTT bridge names it.
    m_dashboardBackend = std::make_unique<LocalDashboardBackend>(
        m_session, bridgeSettings(m_options).robot, m_options.replyTimeoutMs);
    // The metrics and the server are given plain pointers to the backend, and the server one to
    // the metrics. They are therefore made in this order and released in the opposite one, here
    // and in stop().
    m_dashboardMetrics = std::make_unique<zu::DashboardMetrics>(m_dashboardBackend.get());
    m_dashboard = std::make_unique<zu::DashboardServer>(m_dashboardBackend.get());
    m_dashboard->setMetrics(m_dashboardMetrics.get());
    if (!m_dashboard->listen(settings, &error)) {
        log(Level::Error, QStringLiteral("dashboard: %1").arg(error));
        m_dashboard.reset();
        m_dashboardMetrics.reset();
        m_dashboardBackend.reset();
        return ZuhostOptions::kExitNoModule;
    }
    log(Level::Info, QStringLiteral("dashboard %1 (%2)").arg(m_dashboard->url(), note));
    return ZuhostOptions::kExitOk;
}

void ZuhostDaemon::stop()
{
    if (!m_running)
        return;
    // Cleared first, because the event loop below may deliver a second request to stop, which then
    // returns at once.
    m_running = false;
    if (m_bridge) {
        // "offline" reaches the broker before the process ends.
        QEventLoop loop;
        // The bridge may call back before stop() returns. quit() would then have no effect on a
        // loop not yet running, and exec() would never end; the flag skips it.
        bool done = false;
        m_bridge->stop([&loop, &done] {
            done = true;
            loop.quit();
        });
        if (!done)
            loop.exec();
        m_bridge.reset();
    }
    m_dashboard.reset();
    m_dashboardMetrics.reset();
    m_dashboardBackend.reset();
    m_control.close();
    // The port is closed before the module is dropped, so that a module connecting again at once
    // finds no listener.
    m_session.server().close();
    m_session.server().disconnectModule();
    log(Level::Info, QStringLiteral("stopped"));
}

// Needs LogLevel to run from the gravest to the most detailed: at Warning, errors and warnings
// pass and Info is left out. Qt::endl flushes, so each line is out as soon as it is logged.
void ZuhostDaemon::log(Level level, const QString &message)
{
    if (level <= m_options.logLevel)
        m_log << daemonlog::line(QStringLiteral("zuhost serve: ") + message, m_stamped)
              << Qt::endl;
}

namespace {

// The level filterQtMessages() lets through, and the handler it passes them to.
ZuhostOptions::LogLevel g_qtLevel = ZuhostOptions::LogLevel::Info;
// Null until filterQtMessages() has stored the handler it replaced; filteredMessage() prints to
// standard error itself in that case.
QtMessageHandler g_nextHandler = nullptr;

// Critical and fatal messages both count as errors, there being no graver level.
ZuhostOptions::LogLevel levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return ZuhostOptions::LogLevel::Debug;
    case QtInfoMsg:
        return ZuhostOptions::LogLevel::Info;
    case QtWarningMsg:
        return ZuhostOptions::LogLevel::Warning;
    case QtCriticalMsg:
    case QtFatalMsg:
        break;
    }
    return ZuhostOptions::LogLevel::Error;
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

// May be called again to change the level. The handler is installed only once: a second time,
// qInstallMessageHandler() would return filteredMessage() itself as the one to pass messages on
// to, and it would call itself without end.
void ZuhostDaemon::filterQtMessages(ZuhostOptions::LogLevel level)
{
    g_qtLevel = level;
    static bool installed = false;
    if (!installed) {
        installed = true;
        g_nextHandler = qInstallMessageHandler(filteredMessage);
    }
}

} // namespace host
