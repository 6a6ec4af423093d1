/*
 * Runs a watch on a module's objects: it waits for a module, then lets the watch command work from
 * the event loop until a signal or another exit call ends it.
 */
#include "zuhost/watchmode.h"

#include "cmdline/signalnotifier.h"
#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"
#include "interpreter/watchcommand.h"
#include "session/modulelink.h"

#include <QCoreApplication>

#include <csignal>

namespace zuhost {

WatchMode::WatchMode(const ClientOptions &options, const WatchOptions &watch, ClientLink &link,
                     Console &console)
    : ClientMode(options, link, console), m_watch(watch)
{
}

int WatchMode::run()
{
    int exitCode = interpreter::kExitOk;
    if (!waitForModule(&exitCode))
        return exitCode;
    announceModule(false);
    // Connected only after the wait, so announceModule() tells of the first module and these two
    // handlers of later losses and returns.
    connect(&module(), &session::ModuleLink::moduleLost, this,
            [this](const QString &reason) { m_printer.moduleLost(reason); });
    connect(&module(), &session::ModuleLink::moduleConnected, this,
            [this] { m_printer.moduleConnected(module().moduleName(), module().modulePeer()); });
    endWhenDaemonLost();
    interpreter::WatchCommand watch(module(), m_printer);
    // A failed start returns here, before the event loop is entered.
    if (!watch.start(m_watch.component, m_watch.objects, m_watch.intervalMs,
                     m_options.replyTimeoutMs))
        return interpreter::kExitUsage;
    // Interrupting is how a watch ends.
    cli::SignalNotifier interrupts({SIGINT, SIGTERM, SIGHUP});
    connect(&interrupts, &cli::SignalNotifier::received, this,
            [] { QCoreApplication::exit(interpreter::kExitOk); });
    // Blocks until exit() is called; the code passed there, kExitOk for a signal, becomes the
    // result.
    exitCode = QCoreApplication::exec();
    watch.stop();
    return exitCode;
}

} // namespace zuhost
