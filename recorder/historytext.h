#pragma once

#include "history/historyrecords.h"

#include <QString>
#include <QStringList>

// What `zuhost --mqtt URL history ROBOT [--since TIME] [--json]` prints of
// the fleet's history: pure functions over the store's answers.
namespace recorder {

// The longest relative TIME, in days.
constexpr qint64 kMaxSinceDays = 100 * 366;

// TIME of --since: ISO 8601 (2026-01-02T03:04:05Z, with ms or an offset;
// without an offset local time; a date alone is its local midnight), or a
// time before `nowMs`: a whole number of seconds, minutes, hours or days
// ("90s", "30m", "1h", "7d"). On success sets `ms` (since the epoch);
// else false and why in `error`.
bool parseSince(const QString &text, qint64 nowMs, qint64 *ms, QString *error);

// The robot's timeline (oldest first) then its commands (as the audit list
// gives them, newest first), one line each, in the style of zuhost's robots
// lines:
//   ROBOT  STATE  from TIME  to TIME  DURATION
//   ROBOT  STATE  from TIME  ongoing  DURATION
//   ROBOT  command TIME  ORIGIN  REQUEST  -> STATUS[  frame HEX]
// TIME as zuhost prints times (local, with the offset from UTC); a state's
// "from" is when it began (before the window for the first); an ongoing
// state lasts until `nowMs`. Texts from outside with control characters
// escaped. Nothing when neither holds anything.
QStringList historyText(const QString &robot, const history::TimelineResult &timeline,
                        const history::AuditResult &audit, qint64 nowMs);
// The same as one JSON object per line, times ISO 8601 UTC with ms:
//   {"kind":"state","robot","state","from","to" (null: ongoing),"ongoing","durationMs"}
//   {"kind":"command","robot","time","origin","request" (its JSON, or the
//    text received when it is none),"status","frame" (null: none)}
QStringList historyJson(const QString &robot, const history::TimelineResult &timeline,
                        const history::AuditResult &audit, qint64 nowMs);
// Why the lines cannot be given: a query's error ("the timeline: ERROR"),
// "" when both ran.
QString historyError(const history::TimelineResult &timeline, const history::AuditResult &audit);

// A duration as the lines give it: "0.250s", "59.999s", "1m 5s", "2h 0m 3s", "3d 4h 5m".
QString durationText(qint64 ms);
// A time as zuhost prints it: local, "2026-01-02 03:04:05.678 +0000".
QString timeText(qint64 ms);

} // namespace recorder
