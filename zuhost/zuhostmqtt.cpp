// zuhost-mqtt: every `zuhost --mqtt URL ...` of a controller (robots,
// forget, history, and the commands, scripts, prompt and watch through the broker) in
// a program of its own, which the zuhost front door runs in its own process
// (execv) with its command line.
#include "interpreter/exitcode.h"
#include "zuhost/brokerlink.h"
#include "zuhost/clientrun.h"
#include "zuhost/console.h"
#include "zuhost/forgetmode.h"
#include "zuhost/historymode.h"
#include "zuhost/programstart.h"
#include "zuhost/robotsmode.h"
#include "zuhost/zuhostoptions.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    using zuhost::ZuhostOptions;
    QCoreApplication app(argc, argv);
    ZuhostOptions options;
    int exitCode = interpreter::kExitOk;
    if (!zuhost::startProgram(&options, &exitCode))
        return exitCode;
    if (!options.isBrokerClient())
        return zuhost::notThisProgram("zuhost-mqtt", "zuhost --mqtt URL");
    if (options.mode == ZuhostOptions::Mode::History) {
        zuhost::Console console(options.fleet.json, options.fleet.quiet);
        return zuhost::runHistory(options.fleet, console);
    }
    if (options.mode == ZuhostOptions::Mode::Robots || options.mode == ZuhostOptions::Mode::Forget) {
        zuhost::Console console(options.fleet.json, options.fleet.quiet);
        return options.mode == ZuhostOptions::Mode::Robots ? zuhost::runRobots(options.fleet, console)
                                                           : zuhost::runForget(options.fleet, console);
    }
    zuhost::Console console(options.client.json, options.client.quiet);
    const std::unique_ptr<zuhost::BrokerLink> link =
        zuhost::BrokerLink::open(options.client, console.printer, &exitCode);
    if (!link)
        return exitCode;
    return zuhost::runClientMode(options, *link, console);
}
