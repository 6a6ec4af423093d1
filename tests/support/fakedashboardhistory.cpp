/*
 * Holds a recorded past in memory and answers timeline, audit and series queries from it. The
 * lists are kept in time order, which the searches by window rely on; a window includes its start
 * and excludes its end. Each query notes its arguments in m_asked and builds its whole result at
 * once, empty but for the text when an error is set. It then leaves the delivery to answer(),
 * which calls back immediately, later, or when releaseHeld() is called.
 */
#include "tests/support/fakedashboardhistory.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kSecondMs = 1000;
constexpr qint64 kDayMs = 24 * 60 * kMinuteMs;
constexpr int kDefaultAuditLimit = 100; // as the history store's, for a limit of 0
// fillDay()'s states, one after the other; its value's period, s.
const QStringList kDayStates{QStringLiteral("online"), QStringLiteral("module-absent"),
                             QStringLiteral("online"), QStringLiteral("connection-broken")};
constexpr double kDayValuePeriodS = 600;

// Equal times keep the order in which they were added: a new 20 goes after both in 10, 20, 20.
template <typename T> void insertByTime(QVector<T> &list, const T &item)
{
    const auto at = std::upper_bound(list.begin(), list.end(), item.timeMs,
                                     [](qint64 t, const T &other) { return t < other.timeMs; });
    list.insert(at, item);
}

} // namespace

FakeDashboardHistory::FakeDashboardHistory(QObject *parent) : QObject(parent) {}

void FakeDashboardHistory::addState(const QString &robot, const QString &state, qint64 timeMs)
{
    insertByTime(m_states[robot], Change{timeMs, state});
}

void FakeDashboardHistory::addCommand(const Command &command)
{
    insertByTime(m_commands, command);
}

void FakeDashboardHistory::addNumber(const QString &robot, const QString &component,
                                     const QString &object, qint64 timeMs, double number)
{
    insertByTime(m_series[seriesKey(robot, component, object)], Point{timeMs, number, QString()});
}

// The number is NaN because a frame has none; its content is in the hex text.
void FakeDashboardHistory::addFrame(const QString &robot, const QString &component,
                                    const QString &object, qint64 timeMs, const QString &hex)
{
    insertByTime(m_series[seriesKey(robot, component, object)],
                 Point{timeMs, std::numeric_limits<double>::quiet_NaN(), hex});
}

// Adds 1440 states and 86400 values. It appends without sorting, so anything already recorded for
// this robot's states or this series must not be later than a day before nowMs.
void FakeDashboardHistory::fillDay(const QString &robot, const QString &component,
                                   const QString &object, qint64 nowMs)
{
    const qint64 start = nowMs - kDayMs;
    QVector<Change> &states = m_states[robot];
    for (qint64 t = start, i = 0; t < nowMs; t += kMinuteMs, ++i)
        states.append(Change{t, kDayStates.at(int(i % kDayStates.size()))});
    QVector<Point> &points = m_series[seriesKey(robot, component, object)];
    points.reserve(points.size() + int(kDayMs / kSecondMs));
    for (qint64 t = start; t < nowMs; t += kSecondMs) {
        // Seconds since the start as a share of the period: after 150 s it is a quarter turn, and
        // the value is 1.
        const double phase = 2 * M_PI * double(t - start) / kSecondMs / kDayValuePeriodS;
        points.append(Point{t, std::sin(phase), QString()});
    }
}

// The list is emptied before the calls run, so a callback that asks again adds to a new list and
// not to the one being walked. Calls run in the order they were asked.
void FakeDashboardHistory::releaseHeld()
{
    const QVector<std::function<void()>> held = std::move(m_held);
    m_held.clear();
    for (const auto &call : held)
        call();
}

// Counts the query when asked, not when delivered. Holding goes before any delay; a negative delay
// calls back before the query returns, and 0 waits for the event loop.
void FakeDashboardHistory::answer(std::function<void()> call)
{
    ++m_queries;
    if (m_holding) {
        m_held.append(std::move(call));
        return;
    }
    if (m_delayMs < 0) {
        call();
        return;
    }
    QTimer::singleShot(m_delayMs, this, std::move(call));
}

// For example "7:robot-1|17:gorvyMotorControl|inControlA". The lengths keep robot "a|b" with
// component "c" apart from robot "a" with component "b|c".
QString FakeDashboardHistory::seriesKey(const QString &robot, const QString &component,
                                        const QString &object)
{
    // Names are never split: each is kept whole, with its length.
    return QStringLiteral("%1:%2|%3:%4|%5")
        .arg(robot.size())
        .arg(robot)
        .arg(component.size())
        .arg(component)
        .arg(object);
}

// With "online" at 0, "module-absent" at 100 and the window 50 to 200, the entries are online 50
// to 100, still carrying its true start 0, and module-absent 100 to 200, ongoing.
void FakeDashboardHistory::timeline(const QString &robot, const Window &window,
                                    TimelineHandler done)
{
    m_asked = Asked{QStringLiteral("timeline"), robot, {}, {}, window, 0, 0};
    Timeline result;
    result.error = m_error;
    const QVector<Change> states = m_states.value(robot);
    if (m_error.isEmpty()) {
        // The change in force at the window's start, and every one inside it.
        auto first =
            std::upper_bound(states.begin(), states.end(), window.fromMs,
                             [](qint64 t, const Change &change) { return t < change.timeMs; });
        // With no earlier change, the time before the first one stays uncovered.
        if (first != states.begin())
            --first;
        for (auto it = first; it != states.end() && it->timeMs < window.toMs; ++it) {
            const auto next = it + 1;
            // Ongoing means that no later change is recorded at all, not just none in the window.
            const bool ongoing = next == states.end();
            const qint64 end = ongoing ? window.toMs : qMin(next->timeMs, window.toMs);
            // Drops the entry that an empty or reversed window would leave, such as 100 to 100
            // with a change at 50.
            if (end <= window.fromMs)
                continue;
            result.entries.append(TimelineEntry{it->state, qMax(it->timeMs, window.fromMs), end,
                                                it->timeMs, ongoing});
        }
    }
    answer([done, result] { done(result); });
}

// Walks back from the newest. With commands at 10, 20, 30 and 40, the window 10 to 40 and a limit
// of 2, it returns 30 and 20. An empty robot name matches all robots.
void FakeDashboardHistory::audit(const QString &robot, const Window &window, int limit,
                                 AuditHandler done)
{
    m_asked = Asked{QStringLiteral("audit"), robot, {}, {}, window, limit, 0};
    Audit result;
    result.error = m_error;
    const int most = limit > 0 ? limit : kDefaultAuditLimit;
    for (int i = m_commands.size() - 1; m_error.isEmpty() && i >= 0; --i) {
        const Command &command = m_commands.at(i);
        if (result.commands.size() >= most)
            break;
        if ((robot.isEmpty() || command.robot == robot) && command.timeMs >= window.fromMs &&
            command.timeMs < window.toMs)
            result.commands.append(command);
    }
    answer([done, result] { done(result); });
}

void FakeDashboardHistory::series(const QString &robot, const QString &component,
                                  const QString &object, const Window &window, int maxPoints,
                                  SeriesHandler done)
{
    m_asked = Asked{QStringLiteral("series"), robot, component, object, window, 0, maxPoints};
    Series result;
    result.error = m_error;
    if (m_error.isEmpty()) {
        // A lookup that adds nothing: an unknown series gives an empty result without an error.
        const auto found = m_series.constFind(seriesKey(robot, component, object));
        if (found != m_series.constEnd()) {
            const QVector<Point> &points = *found;
            const auto byTime = [](const Point &point, qint64 t) { return point.timeMs < t; };
            const auto begin =
                std::lower_bound(points.begin(), points.end(), window.fromMs, byTime);
            const auto end = std::lower_bound(begin, points.end(), window.toMs, byTime);
            const qint64 total = end - begin;
            result.totalPoints = total;
            // Thins evenly and keeps the first point: 10 points shown as 4 are those at 0, 2, 5
            // and 7. A maxPoints below 1 counts as 1, and with no points the loop and its division
            // are skipped.
            const qint64 shown = qMin<qint64>(total, qMax(1, maxPoints));
            for (qint64 i = 0; i < shown; ++i)
                result.points.append(*(begin + i * total / shown));
        }
    }
    answer([done, result] { done(result); });
}
