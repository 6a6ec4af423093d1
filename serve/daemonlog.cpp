/*
 * Builds log lines with an optional UTC stamp and sends Qt's messages to standard error with it.
 * The installed handler makes its text through line(), which takes the time from stamp().
 * underJournal() stands apart and compares the file behind standard error with the one the
 * environment names.
 */
#include "serve/daemonlog.h"

#include "core/command.h"

#include <QByteArray>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace serve::daemonlog {

namespace {

void stampedMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray text =
        line(qFormatLogMessage(type, context, message), true).toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    // Flushed before the abort below, which need not write out what stdio still buffers.
    std::fflush(stderr);
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

bool underJournal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    // 8:1234 gives device 8 and inode 1234; an unset variable splits into one empty part and
    // counts as no journal.
    const QList<QByteArray> parts = stream.split(':');
    if (parts.size() != 2)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = parts.at(0).toULongLong(&deviceOk);
    const qulonglong inode = parts.at(1).toULongLong(&inodeOk);
    struct stat info = {};
    if (!deviceOk || !inodeOk || ::fstat(STDERR_FILENO, &info) != 0)
        return false;
    return qulonglong(info.st_dev) == device && qulonglong(info.st_ino) == inode;
}

QString stamp(const QDateTime &time)
{
    return core::timeText(time) + QLatin1Char(' ');
}

QString line(const QString &message, bool stamped)
{
    return stamped ? stamp(QDateTime::currentDateTimeUtc()) + message : message;
}

void installMessageHandler(bool stamped)
{
    if (stamped)
        qInstallMessageHandler(stampedMessage);
}

} // namespace serve::daemonlog
