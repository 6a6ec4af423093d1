/*
 * Turns the command line into options to run with, or into a finished answer. startProgram()
 * returns true only for the Run action and then leaves `exitCode` untouched; for the others it has
 * printed what there is to say and set the code to end with.
 */
#include "zuhost/programstart.h"

#include "gorvyversion.h"
#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"
#include "motor/motordrive.h"
#include "zuhost/zuhostoptions.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace zuhost {

bool startProgram(ZuhostOptions *options, int *exitCode)
{
    // Set before any path is asked for: QStandardPaths builds AppDataLocation, where PromptMode
    // keeps its history, from the application name.
    QCoreApplication::setApplicationName(QStringLiteral("zuhost"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GORVY_VERSION));
    // A byte value that is a motor frame is shown decoded beside its bytes,
    // and in JSON also as its two values; drive knows the motor component.
    motor::installHostFormats();

    *options = ZuhostOptions::parse(QCoreApplication::arguments());
    QTextStream out(stdout);
    QTextStream err(stderr);
    switch (options->action) {
    case ZuhostOptions::Action::Help:
        out << options->helpText;
        *exitCode = interpreter::kExitOk;
        return false;
    case ZuhostOptions::Action::Version:
        out << "zuhost " << GORVY_VERSION << Qt::endl;
        *exitCode = interpreter::kExitOk;
        return false;
    case ZuhostOptions::Action::Error:
        *exitCode = interpreter::kExitUsage;
        // The raw arguments are searched too, since a failed parse may not have got as far as
        // setting options->json.
        if (options->json || QCoreApplication::arguments().contains(QStringLiteral("--json"))) {
            interpreter::ResultOutput(out, err, interpreter::ResultOutput::Format::Json)
                .error(interpreter::kExitUsage, options->error);
            return false;
        }
        err << "zuhost: " << options->error << Qt::endl << "Try 'zuhost --help'." << Qt::endl;
        return false;
    case ZuhostOptions::Action::Run:
        break;
    }
    return true;
}

int notThisProgram(const char *program, const char *what)
{
    std::fprintf(stderr, "%s: runs %s for zuhost only; run zuhost instead\n", program, what);
    return interpreter::kExitUsage;
}

} // namespace zuhost
