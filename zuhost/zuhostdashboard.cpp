// zuhost-dashboard: `zuhost dashboard`, the fleet's web dashboard, in a
// program of its own, which the zuhost front door runs in its own process
// (execv) with its command line.
#include "interpreter/exitcode.h"
#include "zuhost/console.h"
#include "zuhost/dashboardmode.h"
#include "zuhost/programstart.h"
#include "zuhost/zuhostoptions.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    zuhost::ZuhostOptions options;
    int exitCode = interpreter::kExitOk;
    if (!zuhost::startProgram(&options, &exitCode))
        return exitCode;
    if (options.mode != zuhost::ZuhostOptions::Mode::Dashboard)
        return zuhost::notThisProgram("zuhost-dashboard", "zuhost dashboard");
    zuhost::Console console(false, false);
    return zuhost::runDashboard(options.dashboard, console.err);
}
