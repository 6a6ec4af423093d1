/*
 * Keeps a bounded list of submitted commands and renders each as a short text for the pages. add()
 * builds one JSON entry from a command and its reply, cuts its texts and drops the oldest entry
 * past the bound; entries() copies what is left into an array.
 */
#include "web/dashboardrequestlog.h"

#include "web/dashboardbackend.h"
#include "web/dashboardconstants_p.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace web {

using namespace dashboard;

namespace {

// `text` cut to `chars`, an ellipsis marking the cut.
QString bounded(const QString &text, int chars)
{
    // The ellipsis counts towards the bound: with `chars` 5, "abcdef" becomes four letters and the
    // ellipsis, while "abcde" stays whole.
    if (text.size() <= chars)
        return text;
    return text.left(chars - 1) + QChar(0x2026);
}

// A member of a command as given: a string as it is, a number as JSON writes it.
QString memberText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    // QJsonDocument takes an array or an object, not a bare number, so the value travels in an
    // array: 0.5 is written as [0.5] and loses its first and last byte.
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2)); // without the brackets
}

QString operationText(const QJsonObject &op)
{
    const QString name = op.value(QLatin1String("op")).toString();
    QString text = name;
    if (name == QLatin1String("drive")) {
        if (op.contains(QLatin1String("component")))
            text = memberText(op.value(QLatin1String("component"))) + QStringLiteral(": ") + text;
        return text + QStringLiteral(" A %1, B %2")
                          .arg(memberText(op.value(QLatin1String("a"))),
                               memberText(op.value(QLatin1String("b"))));
    }
    if (!op.contains(QLatin1String("object")))
        return text; // describe, ping
    text += QLatin1Char(' ') + memberText(op.value(QLatin1String("component"))) + QLatin1Char('.') +
            op.value(QLatin1String("object")).toString();
    // A missing meta reads as 0 and is left out of the text, as an explicit 0 is.
    const int meta = op.value(QLatin1String("meta")).toInt();
    if (meta != 0)
        text += QStringLiteral(" meta %1").arg(meta);
    if (op.contains(QLatin1String("value")))
        text += QLatin1Char(' ') + memberText(op.value(QLatin1String("value")));
    return text;
}

} // namespace

QString DashboardRequestLog::requestText(const QJsonObject &request)
{
    if (!request.contains(QLatin1String("ops")))
        return bounded(operationText(request), kRequestLogTextChars);
    QString text;
    for (const QJsonValue &op : request.value(QLatin1String("ops")).toArray()) {
        if (!text.isEmpty())
            text += QStringLiteral("; ");
        text += operationText(op.toObject());
        // Strictly longer, so that bounded() still sees an overflow and marks the cut. A text of
        // exactly the bound goes on to the next operation.
        if (text.size() > kRequestLogTextChars)
            break; // cut below; the rest would not show
    }
    return bounded(text, kRequestLogTextChars);
}

QJsonObject DashboardRequestLog::add(quint64 id, const QDateTime &time, const QString &robot,
                                     const QJsonObject &request, const QJsonObject &reply,
                                     const QString &origin)
{
    const QJsonObject entry{
        {QStringLiteral("id"), qint64(id)},
        {QStringLiteral("time"), DashboardBackend::isoTime(time)},
        {QStringLiteral("robot"), bounded(robot, kMaxNameChars)},
        {QStringLiteral("request"), requestText(request)},
        {QStringLiteral("status"),
         bounded(reply.value(QLatin1String("status")).toString(), kRequestLogStatusChars)},
        {QStringLiteral("reason"),
         bounded(reply.value(QLatin1String("reason")).toString(), kRequestLogReasonChars)},
        {QStringLiteral("origin"), bounded(origin, kRequestLogOriginChars)},
    };
    m_entries.push_back(entry);
    // The entry dropped is the one added first, which need not have the lowest id: replies may
    // come in another order than their submits.
    while (int(m_entries.size()) > kRequestLogEntries)
        m_entries.pop_front();
    return entry;
}

QJsonArray DashboardRequestLog::entries() const
{
    QJsonArray all;
    for (const QJsonObject &entry : m_entries)
        all.append(entry);
    return all;
}

} // namespace web
