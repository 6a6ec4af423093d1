/*
 * Replaces the running process with a helper program, looked for in two places relative to this
 * program's own folder. The caller's argv goes to the helper untouched, so the helper parses the
 * command line again itself. Control comes back only on failure, which is reported in the form
 * asked for and turned into a usage exit code.
 */
#include "zuhost/helperprogram.h"

#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace zuhost {

namespace helperprogram {

namespace {

// Says that the helper could not be run; kExitUsage.
int cannotRun(const QString &message, bool json)
{
    // Streams of its own, as the callers pass no console.
    QTextStream out(stdout);
    QTextStream err(stderr);
    out.setCodec("UTF-8");
    err.setCodec("UTF-8");
    if (json)
        interpreter::ResultOutput(out, err, interpreter::ResultOutput::Format::Json)
            .error(interpreter::kExitUsage, message);
    else
        err << "zuhost: " << message << Qt::endl;
    return interpreter::kExitUsage;
}

} // namespace

QStringList candidates(const QString &programFolder, const QString &name)
{
    const QDir folder(programFolder);
    // The order is the preference. With the program in /usr/bin, the second candidate for a helper
    // `h` is /usr/bin/h.
    return {QDir::cleanPath(folder.filePath(QStringLiteral(ZUHOST_HELPER_DIR "/") + name)),
            QDir::cleanPath(folder.filePath(name))};
}

int exec(const QString &name, char **argv, bool json)
{
    const QStringList paths = candidates(QCoreApplication::applicationDirPath(), name);
    for (const QString &path : paths) {
        // Only a missing file leads on to the next candidate; one that exists but can't be run
        // ends the search with its error.
        if (!QFileInfo::exists(path))
            continue;
        // The same streams go on in the helper: nothing of ours is left unwritten.
        std::fflush(stdout);
        std::fflush(stderr);
        ::execv(QFile::encodeName(path).constData(), argv);
        // Reached only when execv failed, as on success it does not return; errno holds the
        // reason.
        return cannotRun(QStringLiteral("cannot run %1: %2")
                             .arg(path, QString::fromLocal8Bit(std::strerror(errno))),
                         json);
    }
    return cannotRun(QStringLiteral("%1 is missing: zuhost runs this mode in it, and looked for "
                                    "it at %2 (reinstall zuhost)")
                         .arg(name, paths.join(QStringLiteral(" and "))),
                     json);
}

} // namespace helperprogram

} // namespace zuhost
