// zuhost, the front door: one command, -c, a pipe, the prompt and watch run
// here, through the daemon or standalone; serve, dashboard and every --mqtt
// mode run in helper programs of their own (zuhost/helperprogram.h), which
// this process becomes, so that a one-shot command loads none of their
// libraries (the HTTP server, the MQTT client, Qt WebSockets, TLS).
#include "interpreter/exitcode.h"
#include "zuhost/clientrun.h"
#include "zuhost/console.h"
#include "zuhost/helperprogram.h"
#include "zuhost/locallink.h"
#include "zuhost/programstart.h"
#include "zuhost/zuhostoptions.h"

#include <QCoreApplication>

#include <vector>

int main(int argc, char **argv)
{
    using zuhost::ZuhostOptions;
    // The arguments as given, for a helper program: QCoreApplication may
    // take some of its own out of argv.
    std::vector<char *> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    QCoreApplication app(argc, argv);
    ZuhostOptions options;
    int exitCode = interpreter::kExitOk;
    if (!zuhost::startProgram(&options, &exitCode))
        return exitCode;
    const QString helper = options.helperProgram();
    if (!helper.isEmpty())
        // A missing helper is told in JSON where the mode's output would be.
        return zuhost::helperprogram::exec(helper, arguments.data(),
                                           options.isBrokerClient() && options.json);

    zuhost::Console console(options.client.json, options.client.quiet);
    const std::unique_ptr<zuhost::LocalLink> link =
        zuhost::LocalLink::open(options.client.connection, console.printer, &exitCode);
    if (!link)
        return exitCode;
    return zuhost::runClientMode(options, *link, console);
}
