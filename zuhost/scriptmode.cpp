#include "zuhost/scriptmode.h"

#include "interpreter/exitcode.h"
#include "zuhost/clientlink.h"
#include "zuhost/stdinlines.h"

#include <QCoreApplication>

namespace zuhost {

ScriptMode::ScriptMode(const ClientOptions &options, const ScriptOptions &script,
                       ClientLink &link, Console &console)
    : ClientMode(options, link, console), m_script(script)
{
}

ScriptMode::~ScriptMode() = default;

int ScriptMode::run()
{
    // The listing greets a session of commands that this zuhost's module
    // just joined.
    return runStoppingAtFailure(m_link.daemonPath().isEmpty(), [this] {
        if (m_script.commandsGiven)
            return runGiven();
        // Lines as they come, with the event loop running in between: what
        // the module sends while zuhost waits for a line (the answer to a
        // liveness ping, the daemon's news) is read at once.
        m_input = new StdinLines([this](const QString &line) { return runLine(line); }, this);
        m_readingInput = true;
        m_input->start();
        return QCoreApplication::exec();
    });
}

int ScriptMode::runGiven()
{
    int exitCode = kGoOn;
    for (const QString &line : qAsConst(m_script.commands)) {
        // Notice what happened while no command ran (a lost module): the
        // top level, between its waits.
        QCoreApplication::processEvents();
        exitCode = m_moduleError ? int(interpreter::kExitProtocol) : runLine(line);
        if (exitCode != kGoOn)
            break;
    }
    return exitCode;
}

} // namespace zuhost
