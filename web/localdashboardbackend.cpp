/*
 * Presents one module session as a single robot. Signals of the session and its value cache come
 * in and go out again as status, description and value signals carrying the robot's name, while
 * snapshot() gives the same data in one object. Commands take the other way: submit() and
 * submitFrom() lead to the parsing of JSON, submitParsed() takes a command parsed already, and
 * they end in run() or, on a wrong robot name or a parse error, in refuse().
 */
#include "web/localdashboardbackend.h"

#include "core/command.h"
#include "core/reply.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace web {


LocalDashboardBackend::LocalDashboardBackend(session::ModuleSession &session, const QString &robot,
                                             int replyTimeoutMs, QObject *parent)
    : web::DashboardBackend(parent), m_session(session),
      m_runner(session, QStringLiteral("dashboard")), m_robot(robot),
      m_replyTimeoutMs(replyTimeoutMs), m_state(web::dashboard::kStateModuleAbsent),
      m_since(QDateTime::currentDateTimeUtc())
{
    connect(&m_session, &session::ModuleSession::moduleConnected, this,
            &LocalDashboardBackend::onModuleConnected);
    // Only the state changes here: m_description keeps its last content until the next description
    // arrives.
    connect(&m_session, &session::ModuleSession::moduleLost, this,
            [this] { setState(web::dashboard::kStateModuleAbsent); });
    connect(&m_session, &session::ModuleSession::descriptionChanged, this,
            &LocalDashboardBackend::onDescriptionChanged);
    connect(&m_session.values(), &core::ValueCache::changed, this,
            &LocalDashboardBackend::onValueChanged);
    // The signal of a module that connected earlier has already passed, so its description and
    // online state are taken up here.
    if (m_session.server().isModuleConnected())
        onModuleConnected();
}

LocalDashboardBackend::~LocalDashboardBackend() = default;

QJsonObject LocalDashboardBackend::status() const
{
    const bool online = m_state == web::dashboard::kStateOnline;
    // A robot that is not online is reported with an empty module name.
    return makeStatus(m_state, online ? m_session.server().moduleName() : QString(),
                      zu::wire::kProtocolVersion, m_since);
}

// Repeating the current state neither moves m_since nor emits, so m_since stays the time the state
// was entered. Both fields are set before the signal because status() reads them.
void LocalDashboardBackend::setState(const QString &state)
{
    if (state == m_state)
        return;
    m_state = state;
    m_since = QDateTime::currentDateTimeUtc();
    emit statusChanged(m_robot, status());
}

QJsonObject LocalDashboardBackend::snapshot() const
{
    QJsonObject values;
    for (const core::CachedValue &value : m_session.values().values())
        values.insert(value.key(), core::valueJson(value));
    const QJsonObject robot{{QStringLiteral("robot"), m_robot},
                            {QStringLiteral("status"), status()},
                            {QStringLiteral("description"), m_description.isEmpty()
                                                                ? QJsonValue(QJsonValue::Null)
                                                                : QJsonValue(m_description)},
                            {QStringLiteral("values"), values}};
    return QJsonObject{{QStringLiteral("robots"), QJsonArray{robot}}};
}

// The description goes out first, so a listener told that the robot is online has already been
// sent it.
void LocalDashboardBackend::onModuleConnected()
{
    onDescriptionChanged();
    setState(web::dashboard::kStateOnline);
}

void LocalDashboardBackend::onDescriptionChanged()
{
    m_description = m_session.server().description().toJsonObject();
    emit descriptionChanged(m_robot, m_description);
}

void LocalDashboardBackend::onValueChanged(const core::CachedValue &value)
{
    emit valueChanged(m_robot, value.key(), core::valueJson(value));
}

void LocalDashboardBackend::submit(const QString &robot, const QJsonObject &request,
                                   ReplyHandler reply)
{
    submitFrom(QStringLiteral("dashboard"), robot, request, std::move(reply));
}

void LocalDashboardBackend::submitFrom(const QString &origin, const QString &robot,
                                       const QJsonObject &request, ReplyHandler reply)
{
    if (robot != m_robot) {
        refuse(origin, request, QStringLiteral("no robot named %1").arg(robot), reply);
        return;
    }
    core::Command command;
    QString reason;
    if (!core::parseCommand(request, &command, &reason)) {
        refuse(origin, request, reason, reply);
        return;
    }
    run(origin, command, std::move(reply));
}

// `request` serves only the record of a refusal, while `command` is what runs, so the caller must
// pass two forms of the same command.
void LocalDashboardBackend::submitParsed(const QString &origin, const QString &robot,
                                         const QJsonObject &request, const core::Command &command,
                                         ReplyHandler reply)
{
    if (robot != m_robot) {
        refuse(origin, request, QStringLiteral("no robot named %1").arg(robot), reply);
        return;
    }
    run(origin, command, std::move(reply));
}

// A refusal is answered inside the submitting call, so a caller must be ready for its handler to
// run before that call returns.
void LocalDashboardBackend::refuse(const QString &origin, const QJsonObject &request,
                                   const QString &why, const ReplyHandler &reply)
{
    reply(makeReply(core::statusName(core::Status::BadRequest), why));
    m_session.audit().commandRefused(origin, QJsonDocument(request).toJson(QJsonDocument::Compact),
                                     core::refused(core::Status::BadRequest, why));
}

void LocalDashboardBackend::run(const QString &origin, const core::Command &command,
                                ReplyHandler reply)
{
    core::RunOptions options;
    options.timeoutMs = m_replyTimeoutMs;
    options.origin = origin;
    // The handler moves into the callback, which captures nothing of this object.
    m_runner.run(command, options, [reply = std::move(reply)](const core::Reply &done) {
        reply(core::replyJson(done));
    });
}

} // namespace web
