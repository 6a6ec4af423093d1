#pragma once

#include <QDateTime>
#include <QString>

// How the daemon's log lines look where they go: standard error, which
// systemd hands to the journal. The journal stamps every line itself; off
// the journal (a terminal, a file, another supervisor) each line starts
// with its time, UTC ISO 8601 with milliseconds. Plain functions; the one
// state is Qt's message handler, installed for the process.
namespace serve::daemonlog {

// Whether standard error is the journal's stream: JOURNAL_STREAM holds
// "DEVICE:INODE" of the stream systemd connected, and standard error is
// that very file (as systemd.exec(5) says to check).
bool underJournal();
// The stamp a line starts with: "2024-05-01T12:00:00.250Z ".
QString stamp(const QDateTime &time);
// `message` as a line of the log: stamped when `stamped`, without its end of line.
QString line(const QString &message, bool stamped);
// Qt's messages (qWarning, qCInfo.. of the libraries the daemon uses)
// written to standard error with the stamp, in Qt's message pattern; with
// `stamped` false Qt's own handler stays (the journal's). Once per process,
// from its main thread.
void installMessageHandler(bool stamped);

} // namespace serve::daemonlog
