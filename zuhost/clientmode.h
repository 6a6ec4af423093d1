#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace interpreter {
class CommandInterpreter;
class ResultOutput;
}
namespace session {
class ModuleLink;
}

namespace zuhost {

class ClientLink;
struct ClientOptions;
struct Console;

// A command line's outcome that does not end the run (else its exit code).
constexpr int kGoOn = -1;

// What the client modes (one command, a script, the prompt, watch) share:
// the command interpreter on the opened link, the module's errors and
// notices told, the wait for the module (with a note at a terminal), its
// greeting, and one command line run. Each mode derives and runs. Holds the
// link and the console; owns the interpreter.
class ClientMode : public QObject
{
    Q_OBJECT

public:
    ClientMode(const ClientOptions &options, ClientLink &link, Console &console);
    ~ClientMode() override;

    // Runs to the end; returns the exit code.
    virtual int run() = 0;

protected:
    session::ModuleLink &module();
    // Waits for the module as long as the options and the link say; false
    // after telling why none came, with the exit code in `exitCode`.
    bool waitForModule(int *exitCode);
    int reportNoModule();
    // Greets the module (`listing`: with its description, as a session does).
    void announceModule(bool listing);
    // Ends the run with kExitDaemon once the daemon the link goes through is gone.
    void endWhenDaemonLost();
    // The frame of a run that stops at the first failure (one command, -c, a
    // pipe): waits for the module, greets it (`listing`: with its
    // description), and runs `commands` in one batch hold; the exit code.
    int runStoppingAtFailure(bool listing, const std::function<int()> &commands);
    // Runs one command line (or the words of one command); kGoOn or, when the
    // line ends the run, its exit code.
    int runLine(const QString &line, const QStringList &words = QStringList());

    const ClientOptions &m_options;
    ClientLink &m_link;
    Console &m_console;
    interpreter::ResultOutput &m_printer;
    std::unique_ptr<interpreter::CommandInterpreter> m_session;
    bool m_moduleError = false;
    bool m_stopOnFailure = false; // one command, -c or a pipe: the first failure ends the run
    bool m_executing = false;     // a command runs (and waits for its reply)
    bool m_readingInput = false;  // lines come from standard input without line editing
};

} // namespace zuhost
