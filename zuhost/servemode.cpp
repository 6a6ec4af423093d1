#include "zuhost/servemode.h"

#include "cmdline/signalnotifier.h"
#include "interpreter/exitcode.h"
#include "serve/daemon.h"
#include "serve/daemonlog.h"
#include "serve/serveoptions.h"

#include <QCoreApplication>

#include <csignal>

namespace zuhost {

int runServe(const serve::ServeOptions &options, QTextStream &log)
{
    // Qt's own messages (the dashboard's, the broker client's) stamped as
    // the daemon's lines are.
    serve::daemonlog::installMessageHandler(!serve::daemonlog::underJournal());
    // Then the level: what passes it goes on to the stamping handler.
    serve::Daemon::filterQtMessages(options.logLevel);
    serve::Daemon daemon(options, log);
    const interpreter::ExitCode started = daemon.start();
    if (started != interpreter::kExitOk)
        return started;
    cli::SignalNotifier interrupts({SIGINT, SIGTERM, SIGHUP});
    QObject::connect(&interrupts, &cli::SignalNotifier::received, &daemon,
                     [&daemon](int signalNumber) {
                         Q_UNUSED(signalNumber)
                         daemon.stop();
                         QCoreApplication::exit(interpreter::kExitOk);
                     });
    return QCoreApplication::exec();
}

} // namespace zuhost
