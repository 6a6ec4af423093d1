/*
 * Passes the dashboard's queries on to the history store and copies each answer into the
 * dashboard's own types. The three queries share one path: check that the store still exists,
 * convert the window, and hand over a callback that rebuilds the result and calls `done`. An error
 * from the store travels in the same answer as the data, so `done` is the single way back for
 * success and failure.
 */
#include "recorder/storehistory.h"

#include "history/historystore.h"

namespace recorder {

namespace {

const QString kStoreGone = QStringLiteral("the history is closed");

history::TimeWindow windowOf(const web::DashboardHistory::Window &window)
{
    history::TimeWindow converted;
    converted.fromMs = window.fromMs;
    converted.toMs = window.toMs;
    return converted;
}

} // namespace

StoreHistory::StoreHistory(history::HistoryStore *store) : m_store(store) {}

void StoreHistory::timeline(const QString &robot, const Window &window, TimelineHandler done)
{
    // Here `done` runs before this method returns, so callers must be ready for an answer during
    // the call itself.
    if (!m_store) {
        done(Timeline{kStoreGone, {}});
        return;
    }
    // The callback holds its own copy of `done` and does not capture `this`, so it needs nothing
    // from this object when the store runs it.
    m_store->timeline(robot, windowOf(window), [done](const history::TimelineResult &result) {
        Timeline timeline;
        timeline.error = result.error;
        timeline.entries.reserve(result.entries.size());
        // The fields are matched by position, and three of them are times: swapping `fromMs`,
        // `toMs` and `startMs` would still compile.
        for (const history::TimelineEntry &entry : result.entries)
            timeline.entries.append(
                {entry.state, entry.fromMs, entry.toMs, entry.startMs, entry.ongoing});
        done(timeline);
    });
}

void StoreHistory::audit(const QString &robot, const Window &window, int limit, AuditHandler done)
{
    if (!m_store) {
        done(Audit{kStoreGone, {}});
        return;
    }
    history::AuditQuery query;
    query.robot = robot;
    query.window = windowOf(window);
    query.limit = limit;
    m_store->audit(query, [done](const history::AuditResult &result) {
        Audit audit;
        audit.error = result.error;
        audit.commands.reserve(result.commands.size());
        for (const history::CommandRecord &command : result.commands)
            audit.commands.append({command.robot, command.timeMs, command.origin, command.request,
                                   command.status, command.frame});
        done(audit);
    });
}

void StoreHistory::series(const QString &robot, const QString &component, const QString &object,
                          const Window &window, int maxPoints, SeriesHandler done)
{
    if (!m_store) {
        done(Series{kStoreGone, {}, 0});
        return;
    }
    m_store->series(robot, component, object, windowOf(window), maxPoints,
                    [done](const history::SeriesResult &result) {
                        Series series;
                        series.error = result.error;
                        // The store's own figure, not a count of the points copied below, so it
                        // may differ from the list's size.
                        series.totalPoints = result.totalPoints;
                        series.points.reserve(result.points.size());
                        for (const history::SeriesPoint &point : result.points)
                            series.points.append({point.timeMs, point.number, point.frame});
                        done(series);
                    });
}

} // namespace recorder
