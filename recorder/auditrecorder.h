#pragma once

#include "core/command.h"
#include "core/modulerequest.h"
#include "core/reply.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

namespace history {
class HistoryStore;
}
namespace session {
class CommandAudit;
}

namespace recorder {

// Records every command the daemon's audit tells of (a write, a drive, a
// batch holding one, a refusal, a run dropped, a write request of the
// control socket) into the fleet's history as a command of the daemon's one
// robot, with the audit's origin ("control client 1 (uid 1000, pid 42,
// ...)", "mqtt user@host", "dashboard http PEER"), the request as JSON in
// the request core's dialect (a refused one as its text was received), the
// status name ("dropped" for a run dropped) and the motor frame the reply
// carries. Reads and pings are not recorded, as the audit does not log them.
// Failures (any status but ok) are bounded: at most kMaxFailuresPerWindow
// in kFailureWindowMs, the others counted, so that a flood of bad requests
// cannot fill the history (a command the store never drops). Holds the
// audit and the store, which must outlive it.
class AuditRecorder : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMaxFailuresPerWindow = 600;
    static constexpr int kFailureWindowMs = 60 * 1000;
    // Of a refused request's text as received, in characters.
    static constexpr int kMaxRefusedRequestChars = 4096;
    // The status of a run dropped before its reply.
    static const QString kDropped;

    AuditRecorder(session::CommandAudit *audit, history::HistoryStore *store,
                  const QString &robot, QObject *parent = nullptr);
    ~AuditRecorder() override;

    // Failures not recorded for the bound above.
    qint64 droppedFailures() const { return m_droppedFailures; }

    // The JSON text of a control socket's write request, as its message has
    // it without "type", "id" and "timeoutMs": {"op", "component" (id),
    // "object", "meta", "payload" (hex)}.
    static QString requestText(const core::ModuleRequest &request);

private:
    void onCommand(const QString &origin, const core::Command &command, const core::Reply &reply);
    void onDropped(const QString &origin, const core::Command &command, const QString &why);
    void onRefused(const QString &origin, const QByteArray &request, const core::Reply &reply);
    void onRequest(const QString &origin, const core::ModuleRequest &request, core::Status status,
                   const QString &reason);
    void record(const QString &origin, const QString &request, const QString &status,
                const QString &frame);

    history::HistoryStore *m_store;
    QString m_robot;
    QElapsedTimer m_window; // the failures' window, started by its first
    int m_failuresInWindow = 0;
    qint64 m_droppedFailures = 0;
};

} // namespace recorder
