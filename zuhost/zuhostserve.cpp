// zuhost-serve: `zuhost serve`, the daemon, in a program of its own, which
// the zuhost front door runs in its own process (execv) with its command line.
#include "interpreter/exitcode.h"
#include "serve/eventdispatcher.h"
#include "zuhost/console.h"
#include "zuhost/programstart.h"
#include "zuhost/servemode.h"
#include "zuhost/zuhostoptions.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    // The daemon on Qt's UNIX event dispatcher, chosen before the application
    // exists; this program runs nothing else.
    serve::chooseEventDispatcher();
    QCoreApplication app(argc, argv);
    zuhost::ZuhostOptions options;
    int exitCode = interpreter::kExitOk;
    if (!zuhost::startProgram(&options, &exitCode))
        return exitCode;
    if (options.mode != zuhost::ZuhostOptions::Mode::Serve)
        return zuhost::notThisProgram("zuhost-serve", "zuhost serve");
    zuhost::Console console(false, false);
    return zuhost::runServe(options.serve, console.err);
}
