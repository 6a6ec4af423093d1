/*
 * Turns a typed start time into milliseconds since the epoch, and the answers of the timeline and
 * audit queries into lines to print. Both formatters walk the timeline first, then the commands,
 * and share endOf() so that text and JSON agree on how long an ongoing state has lasted. Neither
 * looks at the error members of the results, so historyError() has to be asked separately. The
 * clock is not read here: the caller's `nowMs` is the present throughout.
 */
#include "recorder/historytext.h"

#include "core/command.h"

#include "zutools/valueformat.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace recorder {

namespace {

constexpr qint64 kMsPerSecond = 1000;
constexpr qint64 kSecondsPerMinute = 60;
constexpr qint64 kMinutesPerHour = 60;
constexpr qint64 kHoursPerDay = 24;
constexpr qint64 kMsPerMinute = kMsPerSecond * kSecondsPerMinute;
constexpr qint64 kMsPerHour = kMsPerMinute * kMinutesPerHour;
constexpr qint64 kMsPerDay = kMsPerHour * kHoursPerDay;

const QString kSeparator = QStringLiteral("  ");

QString isoTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// When an entry ends for its duration: an ongoing one now (its end is the
// window's, which may be open).
qint64 endOf(const history::TimelineEntry &entry, qint64 nowMs)
{
    // With a window open until 5000 and `nowMs` at 3000, an ongoing state ends at 3000; a window
    // closed at 2000 keeps 2000.
    return entry.ongoing ? qMin(entry.toMs, nowMs) : entry.toMs;
}

QString jsonLine(const QJsonObject &object)
{
    // Compact output keeps an object on one line, which the one-object-per-line format relies on.
    // QJsonObject sorts its keys, so they come out alphabetically, not in the order written below.
    return zu::valueformat::jsonPrintable(
        QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

} // namespace

bool parseSince(const QString &text, qint64 nowMs, qint64 *ms, QString *error)
{
    // Anchored at both ends, with lower-case units only: "1.5h", "-5m" and "1H" do not match and
    // go on to the ISO 8601 parse, which refuses them.
    static const QRegularExpression relative(QStringLiteral("^([0-9]{1,9})([smhd])$"));
    const QString given = text.trimmed();
    if (given.isEmpty()) {
        *error = QStringLiteral("no time given (ISO 8601, or 90s, 30m, 1h, 7d)");
        return false;
    }
    const QRegularExpressionMatch match = relative.match(given);
    if (match.hasMatch()) {
        // Even 999999999 days make about 8.6e16 ms, where a qint64 holds about 9.2e18.
        const qint64 count = match.captured(1).toLongLong();
        const QChar unit = match.captured(2).at(0);
        // "30m" gives 30 * 60000 = 1800000 ms. The last branch can only be "d", as the pattern
        // admits no other unit.
        const qint64 unitMs = unit == QLatin1Char('s')   ? kMsPerSecond
                              : unit == QLatin1Char('m') ? kMsPerMinute
                              : unit == QLatin1Char('h') ? kMsPerHour
                                                         : kMsPerDay;
        // The count is at most 9 digits: its product stays far from overflow.
        if (count * unitMs > kMaxSinceDays * kMsPerDay) {
            *error = QStringLiteral("'%1' is more than %2 days ago")
                         .arg(zu::valueformat::printable(given))
                         .arg(kMaxSinceDays);
            return false;
        }
        *ms = nowMs - count * unitMs;
        return true;
    }
    // The kMaxSinceDays bound is for relative times only; an absolute time is taken as it stands,
    // even one after `nowMs`.
    const QDateTime time = QDateTime::fromString(given, Qt::ISODateWithMs);
    if (!time.isValid()) {
        *error = QStringLiteral("'%1' is no time: give ISO 8601 (2026-01-02T03:04:05Z) or a "
                                "time ago (90s, 30m, 1h, 7d)")
                     .arg(zu::valueformat::printable(given));
        return false;
    }
    *ms = time.toMSecsSinceEpoch();
    return true;
}

QString durationText(qint64 ms)
{
    // A start later than the end, as when clocks disagree, shows as "0.000s" rather than as a
    // negative time.
    ms = qMax<qint64>(0, ms);
    // Milliseconds are padded to three digits, so 5 ms reads "0.005s" and not "0.5s". From 60000
    // ms on they are dropped: "1m 0s".
    if (ms < kMsPerMinute)
        return QStringLiteral("%1.%2s")
            .arg(ms / kMsPerSecond)
            .arg(ms % kMsPerSecond, 3, 10, QLatin1Char('0'));
    // Each unit is the remainder of the next larger one, rounded down. 273942000 ms is 3 days, 4
    // hours, 5 minutes and 42 seconds; with days present the seconds are left out, giving "3d 4h
    // 5m".
    const qint64 days = ms / kMsPerDay;
    const qint64 hours = ms % kMsPerDay / kMsPerHour;
    const qint64 minutes = ms % kMsPerHour / kMsPerMinute;
    const qint64 seconds = ms % kMsPerMinute / kMsPerSecond;
    if (days > 0)
        return QStringLiteral("%1d %2h %3m").arg(days).arg(hours).arg(minutes);
    if (hours > 0)
        return QStringLiteral("%1h %2m %3s").arg(hours).arg(minutes).arg(seconds);
    return QStringLiteral("%1m %2s").arg(minutes).arg(seconds);
}

QString timeText(qint64 ms)
{
    return core::localTimeText(QDateTime::fromMSecsSinceEpoch(ms));
}

QStringList historyText(const QString &robot, const history::TimelineResult &timeline,
                        const history::AuditResult &audit, qint64 nowMs)
{
    const QString name = zu::valueformat::printable(robot);
    QStringList lines;
    for (const history::TimelineEntry &entry : timeline.entries) {
        // The duration counts from `startMs`, so a state that began before the window shows its
        // whole length, not just the part inside.
        const qint64 end = endOf(entry, nowMs);
        lines << (QStringList{name, zu::valueformat::printable(entry.state),
                              QStringLiteral("from ") + timeText(entry.startMs),
                              entry.ongoing ? QStringLiteral("ongoing")
                                            : QStringLiteral("to ") + timeText(entry.toMs),
                              durationText(end - entry.startMs)})
                     .join(kSeparator);
    }
    for (const history::CommandRecord &command : audit.commands) {
        // The origin, request and status are escaped one by one, before joining, so that a line
        // break within one cannot split the record over two lines.
        QString line = QStringList{name, QStringLiteral("command ") + timeText(command.timeMs),
                                   zu::valueformat::printable(command.origin),
                                   zu::valueformat::printable(command.request),
                                   QStringLiteral("-> ") +
                                       zu::valueformat::printable(command.status)}
                           .join(kSeparator);
        if (!command.frame.isEmpty())
            line += kSeparator + QStringLiteral("frame ") + zu::valueformat::printable(command.frame);
        lines << line;
    }
    return lines;
}

QStringList historyJson(const QString &robot, const history::TimelineResult &timeline,
                        const history::AuditResult &audit, qint64 nowMs)
{
    QStringList lines;
    for (const history::TimelineEntry &entry : timeline.entries) {
        // Strings go in as they are, without printable(): the JSON writer does its own quoting,
        // and escaping them twice would change the values a reader gets back.
        lines << jsonLine({{QStringLiteral("kind"), QStringLiteral("state")},
                           {QStringLiteral("robot"), robot},
                           {QStringLiteral("state"), entry.state},
                           {QStringLiteral("from"), isoTime(entry.startMs)},
                           {QStringLiteral("to"), entry.ongoing ? QJsonValue(QJsonValue::Null)
                                                                : QJsonValue(isoTime(entry.toMs))},
                           {QStringLiteral("ongoing"), entry.ongoing},
                           {QStringLiteral("durationMs"),
                            double(qMax<qint64>(0, endOf(entry, nowMs) - entry.startMs))}});
    }
    for (const history::CommandRecord &command : audit.commands) {
        QJsonParseError parsed;
        // A request that parses as an object is nested as JSON. Anything else stays a string:
        // broken text, but also valid JSON such as [1], which passes the parse and fails
        // isObject().
        const QJsonDocument request = QJsonDocument::fromJson(command.request.toUtf8(), &parsed);
        lines << jsonLine(
            {{QStringLiteral("kind"), QStringLiteral("command")},
             {QStringLiteral("robot"), robot},
             {QStringLiteral("time"), isoTime(command.timeMs)},
             {QStringLiteral("origin"), command.origin},
             {QStringLiteral("request"), parsed.error == QJsonParseError::NoError &&
                                                 request.isObject()
                                             ? QJsonValue(request.object())
                                             : QJsonValue(command.request)},
             {QStringLiteral("status"), command.status},
             {QStringLiteral("frame"), command.frame.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                               : QJsonValue(command.frame)}});
    }
    return lines;
}

QString historyError(const history::TimelineResult &timeline, const history::AuditResult &audit)
{
    // Only the first error is told: when both queries failed, the timeline's hides the one of the
    // commands.
    if (!timeline.error.isEmpty())
        return QStringLiteral("the timeline: ") + timeline.error;
    if (!audit.error.isEmpty())
        return QStringLiteral("the commands: ") + audit.error;
    return QString();
}

} // namespace recorder
