#pragma once

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <functional>

namespace web {

// What a dashboard can ask of the fleet's recorded past, for the page's
// timelines, audit list and plots beyond the live five minutes. Every query
// is asynchronous: it answers once through its callback, on the thread that
// asked (later from the event loop, or before returning), with `error` set
// when the history could not answer (its database unreachable, the query
// failed). Times are ms since the epoch, UTC; a window runs from fromMs
// (inclusive) to toMs (exclusive). Robot, component and object names are
// those of the live dashboard, checked only as texts. The dashboard's
// server holds one (DashboardServer::setHistory()), does not own it, and
// ignores an answer that comes after the server is gone.
class DashboardHistory
{
public:
    struct Window
    {
        qint64 fromMs = 0;
        qint64 toMs = 0;
    };

    // One state of a robot within the window: fromMs and toMs cut to it,
    // startMs when the state really began (before the window for the first
    // one), ongoing when no later change is known (toMs is the window's end).
    struct TimelineEntry
    {
        QString state;
        qint64 fromMs = 0;
        qint64 toMs = 0;
        qint64 startMs = 0;
        bool ongoing = false;
    };
    struct Timeline
    {
        QString error;                  // empty: answered
        QVector<TimelineEntry> entries; // in time order
    };

    // One command sent to a robot: who sent it, the request as JSON text,
    // its reply's status, the motor frame it left as hex text (or empty).
    struct Command
    {
        QString robot;
        qint64 timeMs = 0;
        QString origin;
        QString request;
        QString status;
        QString frame;
    };
    struct Audit
    {
        QString error;
        QVector<Command> commands; // newest first
    };

    // One recorded value: a number (NaN when there was none) or a frame's
    // hex text (not empty).
    struct Point
    {
        qint64 timeMs = 0;
        double number = 0;
        QString frame;
    };
    struct Series
    {
        QString error;
        QVector<Point> points;  // in time order, evenly thinned to the points asked for
        qint64 totalPoints = 0; // in the window before thinning
    };

    using TimelineHandler = std::function<void(const Timeline &)>;
    using AuditHandler = std::function<void(const Audit &)>;
    using SeriesHandler = std::function<void(const Series &)>;

    virtual ~DashboardHistory() = default;

    // The states of `robot` over `window`.
    virtual void timeline(const QString &robot, const Window &window, TimelineHandler done) = 0;
    // The commands within `window`, of `robot` or (empty) of every robot,
    // newest first, at most `limit`.
    virtual void audit(const QString &robot, const Window &window, int limit,
                       AuditHandler done) = 0;
    // The values of one object over `window`, at most `maxPoints` of them.
    virtual void series(const QString &robot, const QString &component, const QString &object,
                        const Window &window, int maxPoints, SeriesHandler done) = 0;
};

} // namespace web

// The statuses of the history's refusals (as {"status", "reason"}).
namespace web::dashboard {
inline const QString kStatusNoHistory = QStringLiteral("no-history");    // 404: none is kept
inline const QString kStatusUnavailable = QStringLiteral("unavailable"); // 503: it could not answer
} // namespace web::dashboard
