#pragma once

#include "control/controlserver.h"
#include "interpreter/exitcode.h"
#include "session/modulesession.h"
#include "serve/serveoptions.h"

#include <QObject>
#include <QString>

#include <memory>

class QTextStream;

namespace mqtt {
class MqttBridge;
}
namespace recorder {
class HistoryKeeper;
}
namespace web {
class DashboardMetrics;
class DashboardServer;
class LocalDashboardBackend;
}

namespace serve {

// `zuhost serve`: the module session and its control socket front-end (and,
// with --http, the web dashboard of the module; with --mqtt, the bridge to a
// broker), with the daemon's log (one line per event worth telling and per
// write or drive of any front-end, to standard error and so to the journal;
// stamped with their time off the journal, serve/daemonlog.h). start()
// listens on both; stop() ends in order: the bridge says "offline" to the
// broker, the control socket goes, the module's connection is closed so
// that the module comes back at once to whoever listens next. Each line has
// a level (--log-level says which are logged). Owns the session and the
// control server; holds the log stream.
class Daemon : public QObject
{
    Q_OBJECT

public:
    Daemon(const ServeOptions &options, QTextStream &logStream, QObject *parent = nullptr);
    ~Daemon() override;

    // Listens for the module and on the control socket; kExitOk, or the exit
    // code of what failed (kExitNoModule: the TCP port; kExitDaemon: the
    // control socket, or another daemon serves it), said in the log.
    interpreter::ExitCode start();
    void stop();

    // Lets through Qt's messages (the broker client's, the dashboard's) of
    // `level` and those before it only, for the rest of the process; the
    // daemon's own lines follow its options' level.
    static void filterQtMessages(LogLevel level);

    session::ModuleSession &session() { return m_session; }
    control::ControlServer &control() { return m_control; }
    QString controlPath() const { return m_control.path(); }
    // The MQTT front-end, with --mqtt; null otherwise.
    mqtt::MqttBridge *bridge() { return m_bridge.get(); }
    // The web dashboard (--http), null when off.
    web::DashboardServer *dashboard() const { return m_dashboard.get(); }

private:
    using Level = LogLevel;
    // One line of the daemon's log, if its level is logged.
    void log(Level level, const QString &message);
    interpreter::ExitCode startDashboard();

    ServeOptions m_options;
    QTextStream &m_log;
    bool m_stamped; // lines start with their time (off the journal)
    ::session::ModuleSession m_session;
    ::control::ControlServer m_control;
    std::unique_ptr<mqtt::MqttBridge> m_bridge;
    std::unique_ptr<web::LocalDashboardBackend> m_dashboardBackend;
    std::unique_ptr<web::DashboardMetrics> m_dashboardMetrics; // fed by the server
    std::unique_ptr<recorder::HistoryKeeper> m_history;        // the page's past; null when off
    std::unique_ptr<web::DashboardServer> m_dashboard;
    bool m_running = false;
};

} // namespace serve
