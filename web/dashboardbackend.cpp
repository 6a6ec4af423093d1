/*
 * Builds the JSON objects that dashboard backends share and gives forget() its refusing default.
 * The refusal is made with makeReply() and handed over before forget() returns.
 */
#include "web/dashboardbackend.h"

#include "core/command.h"

#include <QDateTime>
#include <QJsonValue>

namespace web {

DashboardBackend::DashboardBackend(QObject *parent) : QObject(parent) {}

DashboardBackend::~DashboardBackend() = default;

void DashboardBackend::forget(const QString &robot, ReplyHandler reply)
{
    Q_UNUSED(robot)
    reply(makeReply(dashboard::kStatusBadRequest,
                    QStringLiteral("this dashboard's robots cannot be forgotten")));
}

QJsonObject DashboardBackend::makeStatus(const QString &state, const QString &module, int protocol,
                                         const QDateTime &since)
{
    // An empty module name or an invalid time becomes JSON null, so the keys are present in every
    // status.
    return QJsonObject{
        {QStringLiteral("state"), state},
        {QStringLiteral("module"), module.isEmpty() ? QJsonValue() : QJsonValue(module)},
        {QStringLiteral("protocol"), protocol},
        {QStringLiteral("since"), since.isValid() ? QJsonValue(isoTime(since)) : QJsonValue()},
    };
}

QString DashboardBackend::isoTime(const QDateTime &time)
{
    return core::timeText(time);
}

QJsonObject DashboardBackend::makeReply(const QString &status, const QString &reason)
{
    QJsonObject reply{{QStringLiteral("status"), status}};
    // Unlike the nulls of makeStatus(), an empty reason leaves its key out.
    if (!reason.isEmpty())
        reply.insert(QStringLiteral("reason"), reason);
    return reply;
}

} // namespace web
