/*
 * Starts the zuhost program: it sets up the Qt application and the motor value formats, parses the
 * command line, answers help, version and usage errors by itself and leaves everything else to
 * ZuhostApp, whose result becomes the exit code.
 */
#include "gorvyversion.h"
#include "host/resultprinter.h"
#include "host/zuhostapp.h"
#include "host/zuhostoptions.h"
#include "motor/motordrive.h"

#include <QCoreApplication>
#include <QTextStream>

using host::ResultPrinter;
using host::ZuhostApp;
using host::ZuhostOptions;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zuhost"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GORVY_VERSION));
    // A byte value that is a motor frame is shown decoded beside its bytes,
    // and in JSON also as its two values; drive knows the motor component.
    motor::installHostFormats();

    const ZuhostOptions options = ZuhostOptions::parse(QCoreApplication::arguments());
    QTextStream out(stdout);
    QTextStream err(stderr);
    switch (options.action) {
    case ZuhostOptions::Action::Help:
        out << options.helpText;
        return ZuhostOptions::kExitOk;
    case ZuhostOptions::Action::Version:
        out << "zuhost " << GORVY_VERSION << Qt::endl;
        return ZuhostOptions::kExitOk;
    case ZuhostOptions::Action::Error:
        // After a parse error options.json may not be set although --json was given, so the raw
        // arguments are searched too; a program reading JSON then gets its error in that form.
        if (options.json || QCoreApplication::arguments().contains(QStringLiteral("--json"))) {
            ResultPrinter(out, err, ResultPrinter::Format::Json)
                .error(ZuhostOptions::kExitUsage, options.error);
            return ZuhostOptions::kExitUsage;
        }
        err << "zuhost: " << options.error << Qt::endl << "Try 'zuhost --help'." << Qt::endl;
        return ZuhostOptions::kExitUsage;
    case ZuhostOptions::Action::Run:
        break;
    }
    ZuhostApp zuhost(options);
    return zuhost.run();
}
