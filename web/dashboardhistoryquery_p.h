#pragma once

#include "web/dashboardhistory.h"

#include <QByteArray>
#include <QJsonObject>
#include <QPair>
#include <QString>
#include <QVector>

namespace web {

// One GET of the recorded past, parsed from its path and query parameters,
// and the JSON of its answer (docs/dashboard.md, "The history"):
//
//   /api/history/timeline  robot, and from and to (ms) or window=hour|day|week ending now
//   /api/history/audit     robot (optional: every robot), limit, before (ms, optional)
//   /api/history/series    robot, component, object, from and to or window, points
//
// Every parameter is checked: names as the API checks a robot's (text, not
// empty, at most kMaxNameChars), times as whole non-negative ms, a window
// of at most kHistoryQueryMaxWindowMs, limit and points within their bounds;
// one unknown or given twice is refused. A value.
class DashboardHistoryQuery
{
public:
    enum Kind { Timeline, Audit, Series };
    // The query parameters as given, decoded, in their order.
    using Arguments = QVector<QPair<QString, QString>>;

    Kind kind = Timeline;
    QString robot; // empty: every robot (audit only)
    QString component;
    QString object;
    DashboardHistory::Window window;
    bool hasBefore = false; // audit: "before" was given (window.toMs)
    int limit = 0;          // audit: commands
    int points = 0;         // series: at most this many

    // Whether `path` is under /api/history/.
    static bool isHistoryPath(const QByteArray &path);
    // Parses `path` (one of the three) and `arguments`, with `nowMs` the end
    // of a named window. On failure returns false and says why in `reason`;
    // `known` is false for a path that is none of the three.
    static bool parse(const QByteArray &path, const Arguments &arguments, qint64 nowMs,
                      DashboardHistoryQuery *query, QString *reason, bool *known);

    QJsonObject timelineJson(const DashboardHistory::Timeline &timeline) const;
    QJsonObject auditJson(const DashboardHistory::Audit &audit) const;
    QJsonObject seriesJson(const DashboardHistory::Series &series) const;
};

} // namespace web
