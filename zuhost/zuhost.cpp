#include "gorvyversion.h"
#include "interpreter/resultoutput.h"
#include "serve/eventdispatcher.h"
#include "zuhost/zuhostapp.h"
#include "zuhost/zuhostoptions.h"
#include "motor/motordrive.h"

#include <QCoreApplication>
#include <QTextStream>

using interpreter::ResultOutput;
using zuhost::ZuhostApp;
using zuhost::ZuhostOptions;

int main(int argc, char **argv)
{
    // The daemon on Qt's UNIX event dispatcher, chosen before the application exists.
    if (serve::servesDaemon(argc, argv))
        serve::chooseEventDispatcher();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zuhost"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GORVY_VERSION));
    // A byte value that is a motor frame is shown decoded beside its bytes,
    // and in JSON also as its two values; drive knows the motor component.
    motor::installHostFormats();

    const zuhost::ZuhostOptions options = zuhost::ZuhostOptions::parse(QCoreApplication::arguments());
    QTextStream out(stdout);
    QTextStream err(stderr);
    switch (options.action) {
    case zuhost::ZuhostOptions::Action::Help:
        out << options.helpText;
        return interpreter::kExitOk;
    case zuhost::ZuhostOptions::Action::Version:
        out << "zuhost " << GORVY_VERSION << Qt::endl;
        return interpreter::kExitOk;
    case zuhost::ZuhostOptions::Action::Error:
        if (options.json || QCoreApplication::arguments().contains(QStringLiteral("--json"))) {
            interpreter::ResultOutput(out, err, interpreter::ResultOutput::Format::Json)
                .error(interpreter::kExitUsage, options.error);
            return interpreter::kExitUsage;
        }
        err << "zuhost: " << options.error << Qt::endl << "Try 'zuhost --help'." << Qt::endl;
        return interpreter::kExitUsage;
    case zuhost::ZuhostOptions::Action::Run:
        break;
    }
    zuhost::ZuhostApp zuhost(options);
    return zuhost.run();
}
