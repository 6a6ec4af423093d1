#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <limits>

// The plain values the history store takes and gives back. Times are ms
// since the epoch, UTC.
namespace history {

// A robot's status changed: state is the text of the status topic
// ("online", "module-absent", "connection-broken", "offline") or
// "unreachable"; timeMs the broker's arrival time.
struct StatusRecord
{
    QString robot;
    QString state;
    qint64 timeMs = 0;
};

// A command sent to a robot: who sent it (origin, such as "mqtt
// user@host"), the request as JSON text, its reply's status, and the motor
// frame it left as hex text (empty when none).
struct CommandRecord
{
    QString robot;
    qint64 timeMs = 0;
    QString origin;
    QString request;
    QString status;
    QString frame;
};

// One value of an object: a number, or a frame as hex text (frame not
// empty). A non-finite number is stored as no number.
struct ValueRecord
{
    QString robot;
    QString component;
    QString object;
    qint64 timeMs = 0;
    double number = 0;
    QString frame;

    bool isFrame() const { return !frame.isEmpty(); }
};

constexpr qint64 kBeginningOfTime = std::numeric_limits<qint64>::min();
constexpr qint64 kEndOfTime = std::numeric_limits<qint64>::max();

// A window of time: from fromMs (inclusive) to toMs (exclusive).
struct TimeWindow
{
    qint64 fromMs = kBeginningOfTime;
    qint64 toMs = kEndOfTime;
};

// One state of a robot's timeline, cut to the window asked for: fromMs and
// toMs are within it; startMs is when the state really began (before the
// window for the first entry, when the window starts inside it); ongoing
// when no later change is known (toMs is then the window's end).
struct TimelineEntry
{
    QString state;
    qint64 fromMs = 0;
    qint64 toMs = 0;
    qint64 startMs = 0;
    bool ongoing = false;
};

struct TimelineResult
{
    QString error; // empty: the query ran
    QVector<TimelineEntry> entries;
};

// Which commands the audit list gives: one robot's (robot not empty) or all,
// within the window, newest first, at most limit (1..kMaxAuditLimit).
struct AuditQuery
{
    QString robot;
    TimeWindow window;
    int limit = 0; // 0: kDefaultAuditLimit
};

struct AuditResult
{
    QString error;
    QVector<CommandRecord> commands;
};

// One point of a value series: a number (NaN when the row has none) or a frame.
struct SeriesPoint
{
    qint64 timeMs = 0;
    double number = 0;
    QString frame;
};

// A value series in time order; when the window held more rows than the
// points asked for, every k-th of them, evenly (totalPoints says how many).
struct SeriesResult
{
    QString error;
    QVector<SeriesPoint> points;
    qint64 totalPoints = 0;
};

// The size the retention bound applies to (docs/history.md).
struct SizeResult
{
    QString error;
    qint64 bytes = 0;
};

struct RobotsResult
{
    QString error;
    QStringList robots; // sorted
};

} // namespace history
