/*
 * Reads what was recorded of one robot from a history store and prints it, without contacting a
 * broker. The start time and the location are settled first, then the store is opened and asked
 * for the timeline and the audit over the same window. Both answers arrive through callbacks, and
 * one wait covers the two. Nothing is printed on standard output as history until both are in and
 * free of errors.
 */
#include "zuhost/historymode.h"

#include "history/historysettings.h"
#include "history/historystore.h"
#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"
#include "recorder/historykeeper.h"
#include "recorder/historytext.h"
#include "session/runtocompletion.h"
#include "zuhost/console.h"
#include "zuhost/zuhostoptions.h"

#include <QDateTime>
#include <QFileInfo>

namespace zuhost {

int runHistory(const FleetAdminOptions &options, Console &console)
{
    interpreter::ResultOutput &printer = console.printer;
    // Read once, so that the start time, the window's end and the printed lines all refer to the
    // same moment.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    qint64 sinceMs = 0;
    QString error;
    if (!recorder::parseSince(options.historySince, nowMs, &sinceMs, &error)) {
        printer.problem(interpreter::kExitUsage, QStringLiteral("--since: %1").arg(error));
        return interpreter::kExitUsage;
    }
    // A file that is not there yet is no history: it is not made by reading.
    const QString location = options.history.location.isEmpty()
                                 ? recorder::defaultHistoryLocation(recorder::kFleetHistoryFile)
                                 : options.history.location;
    history::DatabaseLocation parsed;
    // The path is looked at only for a location that parsed as SQLite. Other backends, and
    // locations that don't parse, go on to openHistoryStore(), whose failure is reported below.
    if (history::parseLocation(location, &parsed, &error) &&
        parsed.backend == history::DatabaseLocation::Backend::Sqlite &&
        !QFileInfo::exists(parsed.path)) {
        printer.problem(interpreter::kExitUsage,
                        QStringLiteral("no history at %1 (zuhost dashboard keeps it there; "
                                       "--history names another)")
                            .arg(parsed.path));
        return interpreter::kExitUsage;
    }
    QString display;
    recorder::HistoryOptions reading = options.history;
    // The resolved location, so that the store opened is the one just checked, also when the
    // option was empty.
    reading.location = location;
    const std::unique_ptr<history::HistoryStore> store =
        recorder::openHistoryStore(reading, recorder::kFleetHistoryFile, &display, &error);
    if (!store) {
        printer.problem(interpreter::kExitUsage, error);
        return interpreter::kExitUsage;
    }

    history::TimeWindow window;
    window.fromMs = sinceMs;
    // One past now, so a record stamped nowMs lies within the window whether or not its end
    // counts: with nowMs 1000 the end is 1001.
    window.toMs = nowMs + 1;
    history::AuditQuery query;
    query.robot = options.historyRobot;
    query.window = window;
    history::TimelineResult timeline;
    history::AuditResult audit;
    // The program's one wait (its top level): both answers.
    session::runToCompletion([&](const session::Finish &finish) {
        // Shared between the copies of `one` in the two callbacks, and kept alive by them after
        // this function has returned. The answers may come in either order: the first makes the
        // count 1, the second makes it 2 and ends the wait.
        auto answered = std::make_shared<int>(0);
        auto one = [answered, finish] {
            if (++*answered == 2)
                finish();
        };
        store->timeline(options.historyRobot, window, [&timeline, one](const history::TimelineResult &r) {
            timeline = r;
            one();
        });
        store->audit(query, [&audit, one](const history::AuditResult &r) {
            audit = r;
            one();
        });
    });
    // Both answers are checked together, so a failure of either one prints no half history.
    const QString why = recorder::historyError(timeline, audit);
    if (!why.isEmpty()) {
        printer.problem(interpreter::kExitRefused,
                        QStringLiteral("history %1: %2").arg(display, why));
        return interpreter::kExitRefused;
    }
    const QStringList lines =
        printer.isJson() ? recorder::historyJson(options.historyRobot, timeline, audit, nowMs)
                         : recorder::historyText(options.historyRobot, timeline, audit, nowMs);
    for (const QString &line : lines)
        console.out << line << Qt::endl;
    // An empty history is no failure: a note goes to the log and the exit code stays kExitOk.
    if (lines.isEmpty())
        printer.log(QStringLiteral("nothing recorded of %1 since %2 in %3")
                        .arg(options.historyRobot, recorder::timeText(sinceMs), display));
    return interpreter::kExitOk;
}

} // namespace zuhost
