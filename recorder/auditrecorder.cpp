/*
 * Turns the command audit's signals into rows of the command history. Four slots, one for each
 * kind of signal, reduce their arguments to the same strings (origin, request text, status name,
 * motor frame) and pass them to record(), which applies the failure bound and hands the row to the
 * store. Only an answered command can bring a frame; the other slots pass an empty one.
 */
#include "recorder/auditrecorder.h"

#include "history/historystore.h"
#include "recorder/dashboardrecorder.h"
#include "session/commandaudit.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace recorder {

const QString AuditRecorder::kDropped = QStringLiteral("dropped");

AuditRecorder::AuditRecorder(session::CommandAudit *audit, history::HistoryStore *store,
                             const QString &robot, QObject *parent)
    : QObject(parent), m_store(store), m_robot(robot)
{
    // Of the two objects only the store is kept as a pointer; the audit is tied in by these
    // connections alone.
    connect(audit, &session::CommandAudit::commandLogged, this, &AuditRecorder::onCommand);
    connect(audit, &session::CommandAudit::commandDropLogged, this, &AuditRecorder::onDropped);
    connect(audit, &session::CommandAudit::commandRefusalLogged, this,
            &AuditRecorder::onRefused);
    connect(audit, &session::CommandAudit::requestLogged, this, &AuditRecorder::onRequest);
}

AuditRecorder::~AuditRecorder() = default;

QString AuditRecorder::requestText(const core::ModuleRequest &request)
{
    // The id goes in as a double, the form of a JSON number, which holds integers up to 2^53
    // exactly. Payload bytes 01 ff become "01ff".
    const QJsonObject json{{core::field::op, core::opName(core::Op::Write)},
                           {core::field::component, double(request.componentId)},
                           {core::field::object, request.objectName},
                           {core::field::meta, request.meta},
                           {QStringLiteral("payload"), QString::fromLatin1(request.payload.toHex())}};
    return QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
}

void AuditRecorder::onCommand(const QString &origin, const core::Command &command,
                              const core::Reply &reply)
{
    const QJsonObject replyJson = core::replyJson(reply);
    record(origin, QString::fromUtf8(core::commandBytes(command)),
           core::statusName(reply.result.status), DashboardRecorder::frameOf(replyJson));
}

void AuditRecorder::onDropped(const QString &origin, const core::Command &command,
                              const QString &why)
{
    Q_UNUSED(why)
    record(origin, QString::fromUtf8(core::commandBytes(command)), kDropped, QString());
}

// The bytes are decoded before the text is cut, so the limit counts QString characters and cannot
// split a UTF-8 sequence.
void AuditRecorder::onRefused(const QString &origin, const QByteArray &request,
                              const core::Reply &reply)
{
    // As received, which may be no JSON at all.
    record(origin, QString::fromUtf8(request).left(kMaxRefusedRequestChars),
           core::statusName(reply.result.status), QString());
}

void AuditRecorder::onRequest(const QString &origin, const core::ModuleRequest &request,
                              core::Status status, const QString &reason)
{
    Q_UNUSED(reason)
    record(origin, requestText(request), core::statusName(status), QString());
}

void AuditRecorder::record(const QString &origin, const QString &request, const QString &status,
                           const QString &frame)
{
    // A success skips this block, so a flood of failures neither delays nor displaces it. A
    // dropped run counts as a failure here.
    if (status != core::statusName(core::Status::Ok)) {
        // The window is fixed, not sliding: it opens with a failure, and the first failure 60 s or
        // more later opens the next with a fresh count.
        if (!m_window.isValid() || m_window.elapsed() >= kFailureWindowMs) {
            m_window.start();
            m_failuresInWindow = 0;
        }
        // The 601st failure of a window is only counted. That total runs on over all windows.
        if (m_failuresInWindow >= kMaxFailuresPerWindow) {
            ++m_droppedFailures;
            return;
        }
        ++m_failuresInWindow;
    }
    history::CommandRecord record;
    record.robot = m_robot;
    record.timeMs = QDateTime::currentMSecsSinceEpoch();
    record.origin = origin;
    record.request = request;
    record.status = status;
    record.frame = frame;
    m_store->recordCommand(record);
}

} // namespace recorder
