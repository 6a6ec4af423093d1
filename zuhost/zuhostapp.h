#pragma once

#include "interpreter/resultoutput.h"
#include "zuhost/zuhostoptions.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QTextStream>

#include <memory>

class QSocketNotifier;

namespace control {
class ControlClient;
}
namespace fleet {
class MqttLink;
}
namespace interpreter {
class CommandInterpreter;
class LineEditor;
}
namespace session {
class ModuleLink;
class ModuleListener;
}

namespace zuhost {

// The zuhost command, once its command line is parsed: the daemon (serve),
// or a client that reaches the module through a daemon's control socket or,
// where none runs (or --standalone), by listening itself. It then runs one
// command, a -c list or piped script (stopping at the first failure, the
// kind of which is the exit code), the prompt at a terminal (going on after
// failures, printing events, waiting for a lost module), or watch. Owns the
// module link, the session, the printer and the streams.
class ZuhostApp : public QObject
{
    Q_OBJECT

public:
    explicit ZuhostApp(const ZuhostOptions &options, QObject *parent = nullptr);
    ~ZuhostApp() override;

    // Runs to the end; returns the exit code.
    int run();

private:
    int serve();
    int listRobots();
    int forgetRobot();
    static void quietBroker();
    int dashboard();
    bool openLink(int *exitCode);
    void watchModule();
    bool waitForModule(int *exitCode);
    void reportNoModule(int *exitCode);
    void announceModule(bool listing);
    int runCommands();
    int runInteractive();
    int runWatch();
    void startInput();
    void readInput();
    // Runs one command line (or the words of one command); kGoOn or, when the
    // line ends the run, its exit code.
    int runLine(const QString &line, const QStringList &words = QStringList());
    void finish();
    QString historyPath() const;

    ZuhostOptions m_options;
    QTextStream m_out;
    QTextStream m_err;
    interpreter::ResultOutput m_printer;
    std::unique_ptr<session::ModuleListener> m_server;    // standalone
    std::unique_ptr<control::ControlClient> m_client; // through a daemon
    std::unique_ptr<fleet::MqttLink> m_mqtt;        // through a broker (--mqtt)
    session::ModuleLink *m_link = nullptr;
    std::unique_ptr<interpreter::CommandInterpreter> m_session;
    std::unique_ptr<interpreter::LineEditor> m_editor;
    QSocketNotifier *m_stdin = nullptr; // a pipe, or a terminal without line editing
    QByteArray m_input;                 // standard input not yet ended by a newline
    bool m_inputStarted = false;
    bool m_moduleError = false;
    bool m_stopOnFailure = false; // one command, -c or a pipe: the first failure ends the run
    bool m_executing = false;     // a command runs (and waits for its reply)
};

} // namespace zuhost
