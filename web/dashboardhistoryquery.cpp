/*
 * Turns a GET path under /api/history/ and its decoded parameters into a checked
 * DashboardHistoryQuery, and turns the history's answers into the JSON of the reply. parse() picks
 * the kind by what follows the prefix, gathers the arguments in a Parameters, which first refuses
 * unknown and repeated names, and then checks each value against its bounds. The caller's query is
 * written only when everything passed. The JSON methods read the parsed query again: its names and
 * window are echoed, and its limits are applied once more, so an answer longer than asked for is
 * still cut.
 */
#include "web/dashboardhistoryquery_p.h"

#include "core/valuecodec.h"
#include "web/dashboardconstants_p.h"
#include "web/dashboardrequestlog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>

#include <cmath>

namespace web {

using namespace dashboard;

namespace {

// The closing slash belongs to the prefix: "/api/history" alone is no history path. parse() cuts
// off exactly this many bytes.
const QByteArray kPrefix = QByteArrayLiteral("/api/history/");

// Returns false in every case, so that a check can end in one `return fail(...)`. A null `reason`
// is allowed and leaves just the result.
bool fail(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}

// The parameters of one query by name; each known name once at most.
class Parameters
{
public:
    // Has to run before the other methods, which read what it stored. It stops at the first bad
    // argument, so `reason` names that one.
    bool take(const DashboardHistoryQuery::Arguments &arguments, const QStringList &known,
              QString *reason)
    {
        for (const auto &argument : arguments) {
            // Cut for the message only, so that a huge name does not come back in the reply; the
            // checks below compare the whole name.
            const QString name = argument.first.left(kMaxNameChars);
            if (!known.contains(argument.first))
                return fail(reason, QStringLiteral("unknown parameter \"%1\"").arg(name));
            // Refused here because insert() would silently replace the first value with the
            // second.
            if (m_values.contains(argument.first))
                return fail(reason, QStringLiteral("\"%1\" is given twice").arg(name));
            m_values.insert(argument.first, argument.second);
        }
        return true;
    }

    bool has(const QString &name) const { return m_values.contains(name); }

    // A name as the API takes a robot's: text, not empty, at most kMaxNameChars.
    bool name(const QString &parameter, bool required, QString *out, QString *reason) const
    {
        // An optional name that is absent leaves `out` as it was, so an audit's robot stays empty
        // and means every robot. One given without text ("robot=") is refused below instead of
        // meaning the same.
        if (!has(parameter))
            return !required || fail(reason, QStringLiteral("\"%1\" is missing").arg(parameter));
        const QString value = m_values.value(parameter);
        if (value.isEmpty() || value.size() > kMaxNameChars)
            return fail(reason, QStringLiteral("\"%1\" is not a name (1 to %2 characters)")
                                    .arg(parameter)
                                    .arg(kMaxNameChars));
        *out = value;
        return true;
    }

    // A whole number from `low` to `high`, in decimal digits.
    bool number(const QString &parameter, qint64 low, qint64 high, qint64 *out,
                QString *reason) const
    {
        // An absent parameter reads as an empty text and fails like a malformed one; callers with
        // a default therefore ask has() first.
        const QString text = m_values.value(parameter);
        // The largest qint64 has 19 digits, so longer texts are out at once, and a 19-digit one
        // that still overflows is caught by `ok`. The digit check also refuses signs and spaces,
        // which toLongLong() alone would let through.
        bool digits = !text.isEmpty() && text.size() <= 19;
        for (const QChar c : text)
            digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        bool ok = false;
        const qint64 value = digits ? text.toLongLong(&ok, 10) : 0;
        if (!ok || value < low || value > high)
            return fail(reason, QStringLiteral("\"%1\" is not a whole number from %2 to %3")
                                    .arg(parameter)
                                    .arg(low)
                                    .arg(high));
        *out = value;
        return true;
    }

    // from and to, or a named window ending at `nowMs`.
    bool window(qint64 nowMs, DashboardHistory::Window *out, QString *reason) const
    {
        const QString named = QStringLiteral("window");
        if (has(named)) {
            // Both forms together are refused rather than one winning, and a lone "from" or "to"
            // beside "window" counts as both.
            if (has(QStringLiteral("from")) || has(QStringLiteral("to")))
                return fail(reason,
                            QStringLiteral("give either \"window\" or \"from\" and \"to\""));
            const QString text = m_values.value(named);
            qint64 span = 0;
            if (text == QLatin1String("hour"))
                span = kHistoryHourMs;
            else if (text == QLatin1String("day"))
                span = kHistoryDayMs;
            else if (text == QLatin1String("week"))
                span = kHistoryWeekMs;
            else
                return fail(reason, QStringLiteral("\"window\" is hour, day or week"));
            // With window=hour and nowMs 1700000000000 this gives 1699996400000 to 1700000000000.
            // The end is exclusive, so something recorded at nowMs itself is outside.
            out->toMs = nowMs;
            out->fromMs = nowMs - span;
            return true;
        }
        if (!has(QStringLiteral("from")) || !has(QStringLiteral("to")))
            return fail(reason, QStringLiteral("give \"from\" and \"to\" (ms) or \"window\""));
        qint64 from = 0;
        qint64 to = 0;
        if (!number(QStringLiteral("from"), 0, kHistoryQueryMaxTimeMs, &from, reason) ||
            !number(QStringLiteral("to"), 0, kHistoryQueryMaxTimeMs, &to, reason))
            return false;
        // The end is exclusive, so equal times would make an empty window; the shortest one
        // accepted is 1 ms.
        if (to <= from)
            return fail(reason, QStringLiteral("\"to\" is not after \"from\""));
        // Both times are non-negative and in order by now, so the difference cannot overflow. The
        // bound of 31 days is 2678400000 ms, more than an int holds.
        if (to - from > kHistoryQueryMaxWindowMs)
            return fail(
                reason,
                QStringLiteral("a window is at most %1 ms long").arg(kHistoryQueryMaxWindowMs));
        out->fromMs = from;
        out->toMs = to;
        return true;
    }

private:
    QHash<QString, QString> m_values;
};

QString bounded(const QString &text, int chars)
{
    return text.size() > chars ? text.left(chars) : text;
}

// JSON has no NaN or infinity, so a point recorded without a number goes out as null and keeps its
// time.
QJsonValue numberJson(double number)
{
    return std::isfinite(number) ? QJsonValue(number) : QJsonValue(QJsonValue::Null);
}

// The short text of a recorded request as the request list writes one;
// a text that is no JSON object shows as it is.
QString summaryOf(const QString &request)
{
    // Works on the whole recorded text, not on the one auditJson() cuts for the reply: an object
    // cut in the middle would no longer parse.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.toUtf8(), &error);
    if (error.error == QJsonParseError::NoError && document.isObject())
        return DashboardRequestLog::requestText(document.object());
    return bounded(request, kRequestLogTextChars);
}

// Times go into JSON as doubles, which hold whole numbers exactly up to 2^53;
// kHistoryQueryMaxTimeMs is well below that.
QJsonValue timeOrNull(bool given, qint64 ms)
{
    return given ? QJsonValue(double(ms)) : QJsonValue(QJsonValue::Null);
}

} // namespace

bool DashboardHistoryQuery::isHistoryPath(const QByteArray &path)
{
    return path.startsWith(kPrefix);
}

bool DashboardHistoryQuery::parse(const QByteArray &path, const Arguments &arguments, qint64 nowMs,
                                  DashboardHistoryQuery *query, QString *reason, bool *known)
{
    // Expects a path for which isHistoryPath() is true, as the prefix is skipped unchecked. The
    // rest must match a name exactly: "timeline/" or "timeline/x" is unknown.
    const QByteArray name = path.mid(kPrefix.size());
    *known = true;
    Parameters parameters;
    // Filled apart from `query`, which a failed parse leaves untouched.
    DashboardHistoryQuery parsed;
    if (name == "timeline") {
        parsed.kind = Timeline;
        if (!parameters.take(arguments,
                             {QStringLiteral("robot"), QStringLiteral("from"), QStringLiteral("to"),
                              QStringLiteral("window")},
                             reason) ||
            !parameters.name(QStringLiteral("robot"), true, &parsed.robot, reason) ||
            !parameters.window(nowMs, &parsed.window, reason))
            return false;
    } else if (name == "audit") {
        parsed.kind = Audit;
        // A qint64 because number() writes one; its upper bound makes the cast to int below
        // lossless.
        qint64 limit = kHistoryQueryDefaultAuditLimit;
        // Without "before" the audit covers all the time the API accepts. "before" moves only the
        // end, which is exclusive: before=5000 gives commands up to 4999 ms.
        parsed.window.fromMs = 0;
        parsed.window.toMs = kHistoryQueryMaxTimeMs;
        if (!parameters.take(
                arguments,
                {QStringLiteral("robot"), QStringLiteral("limit"), QStringLiteral("before")},
                reason) ||
            !parameters.name(QStringLiteral("robot"), false, &parsed.robot, reason))
            return false;
        if (parameters.has(QStringLiteral("limit")) &&
            !parameters.number(QStringLiteral("limit"), 1, kHistoryQueryMaxAuditLimit, &limit,
                               reason))
            return false;
        parsed.hasBefore = parameters.has(QStringLiteral("before"));
        if (parsed.hasBefore &&
            !parameters.number(QStringLiteral("before"), 0, kHistoryQueryMaxTimeMs,
                               &parsed.window.toMs, reason))
            return false;
        parsed.limit = int(limit);
    } else if (name == "series") {
        parsed.kind = Series;
        qint64 points = kHistoryQueryDefaultPoints;
        if (!parameters.take(arguments,
                             {QStringLiteral("robot"), QStringLiteral("component"),
                              QStringLiteral("object"), QStringLiteral("from"),
                              QStringLiteral("to"), QStringLiteral("window"),
                              QStringLiteral("points")},
                             reason) ||
            !parameters.name(QStringLiteral("robot"), true, &parsed.robot, reason) ||
            !parameters.name(QStringLiteral("component"), true, &parsed.component, reason) ||
            !parameters.name(QStringLiteral("object"), true, &parsed.object, reason) ||
            !parameters.window(nowMs, &parsed.window, reason))
            return false;
        // Asked only when given, since number() refuses an absent parameter and would hide the
        // default.
        if (parameters.has(QStringLiteral("points")) &&
            !parameters.number(QStringLiteral("points"), 1, kHistoryQueryMaxPoints, &points,
                               reason))
            return false;
        parsed.points = int(points);
    } else {
        *known = false;
        return fail(
            reason,
            QStringLiteral("no such request: %1").arg(QString::fromUtf8(path.left(kMaxNameChars))));
    }
    *query = parsed;
    return true;
}

QJsonObject DashboardHistoryQuery::timelineJson(const DashboardHistory::Timeline &timeline) const
{
    const int count = timeline.entries.size();
    // Entries are in time order, so skipping from the front keeps the latest. With 20005 entries
    // `first` is 5: the five oldest are left out and "truncated" is true.
    const int first = qMax(0, count - kHistoryQueryMaxTimelineEntries);
    QJsonArray entries;
    for (int i = first; i < count; ++i) {
        const DashboardHistory::TimelineEntry &entry = timeline.entries.at(i);
        entries.append(QJsonObject{{QStringLiteral("state"), bounded(entry.state, kMaxNameChars)},
                                   {QStringLiteral("from"), double(entry.fromMs)},
                                   {QStringLiteral("to"), double(entry.toMs)},
                                   {QStringLiteral("start"), double(entry.startMs)},
                                   {QStringLiteral("ongoing"), entry.ongoing}});
    }
    // "from" and "to" are the window as resolved, so a page that asked for window=day learns which
    // times it got.
    return QJsonObject{{QStringLiteral("robot"), robot},
                       {QStringLiteral("from"), double(window.fromMs)},
                       {QStringLiteral("to"), double(window.toMs)},
                       {QStringLiteral("entries"), entries},
                       {QStringLiteral("truncated"), first > 0}};
}

QJsonObject DashboardHistoryQuery::auditJson(const DashboardHistory::Audit &audit) const
{
    QJsonArray commands;
    // Commands come newest first, so a list longer than the limit loses its oldest. parse() sets
    // `limit` for an audit only; in a query of another kind it is 0 and nothing would be listed.
    const int count = qMin(audit.commands.size(), limit);
    for (int i = 0; i < count; ++i) {
        const DashboardHistory::Command &command = audit.commands.at(i);
        commands.append(QJsonObject{
            {QStringLiteral("robot"), bounded(command.robot, kMaxNameChars)},
            {QStringLiteral("time"), double(command.timeMs)},
            {QStringLiteral("origin"), bounded(command.origin, kMaxNameChars)},
            {QStringLiteral("request"), bounded(command.request, kHistoryQueryRequestChars)},
            {QStringLiteral("summary"), summaryOf(command.request)},
            {QStringLiteral("status"), bounded(command.status, kRequestLogStatusChars)},
            {QStringLiteral("frame"), bounded(command.frame, kHistoryQueryRequestChars)},
        });
    }
    // A null robot stands for every robot, a null "before" for no end given.
    return QJsonObject{
        {QStringLiteral("robot"), robot.isEmpty() ? QJsonValue(QJsonValue::Null) : robot},
        {QStringLiteral("before"), timeOrNull(hasBefore, window.toMs)},
        {QStringLiteral("limit"), limit},
        {QStringLiteral("commands"), commands}};
}

QJsonObject DashboardHistoryQuery::seriesJson(const DashboardHistory::Series &series) const
{
    QJsonArray list;
    // The history has thinned the points already; this only holds an answer that has more than
    // asked for to the bound, and then the latest points fall off.
    const int count = qMin(series.points.size(), points);
    for (int i = 0; i < count; ++i) {
        const DashboardHistory::Point &point = series.points.at(i);
        QJsonObject item{{QStringLiteral("time"), double(point.timeMs)}};
        // An empty frame marks a point as a number, which is why a frame's text must not be empty.
        if (point.frame.isEmpty()) {
            item.insert(QStringLiteral("value"), numberJson(point.number));
        } else {
            // A frame as the live values show it: its hex text and, for a
            // motor frame, {"frame": {"a", "b"}}.
            const QString hex = bounded(point.frame, kHistoryQueryRequestChars);
            // The annotation is made from the same cut text the page gets, so the two agree.
            item.insert(QStringLiteral("value"), hex);
            const QJsonObject annotation =
                core::jsonAnnotation(QByteArray::fromHex(hex.toLatin1()));
            // The annotation's keys go beside "time" and "value" in the same object; insert()
            // would replace either if a key were equal.
            for (auto it = annotation.begin(); it != annotation.end(); ++it)
                item.insert(it.key(), it.value());
        }
        list.append(item);
    }
    // "totalPoints" counts the window before thinning, so a page can tell from it and the list's
    // length that points were left out.
    return QJsonObject{{QStringLiteral("robot"), robot},
                       {QStringLiteral("component"), component},
                       {QStringLiteral("object"), object},
                       {QStringLiteral("from"), double(window.fromMs)},
                       {QStringLiteral("to"), double(window.toMs)},
                       {QStringLiteral("totalPoints"), double(series.totalPoints)},
                       {QStringLiteral("points"), list}};
}

} // namespace web
