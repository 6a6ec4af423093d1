#pragma once

#include "control/controlprotocol.h"
#include "session/modulelink.h"

#include <QHash>
#include <QLocalSocket>
#include <QSet>
#include <QString>

namespace control {

// A zuhost client's end of the daemon's control socket: the module held by
// the daemon as a ModuleLink. Each request waits for its outcome in an event
// loop, and so does each command of the request core, run whole by the
// daemon; the module's state and description follow the daemon's messages,
// and events come while they are wanted. When the daemon goes away, waiting
// requests end as DaemonLost and daemonLost() is emitted. Owns its socket.
class ControlClient : public session::ModuleLink
{
    Q_OBJECT

public:
    enum class ConnectResult {
        Connected,
        NoDaemon, // nothing at the path
        Stale,    // a socket nobody accepts on: left behind by a daemon that is gone
        Failed,   // no permission, a daemon of another user's, refused, no hello,
                  // another protocol; `error` says
    };

    explicit ControlClient(QObject *parent = nullptr);
    ~ControlClient() override;

    // Connects, makes sure the daemon is this user's or root's (who listens
    // on the socket), and waits for its hello (control::kHelloTimeoutMs).
    ConnectResult connectToDaemon(const QString &path, QString *error);
    bool isConnected() const
    {
        return m_greeted && m_socket.state() == QLocalSocket::ConnectedState;
    }
    QString path() const { return m_path; }
    QString daemonName() const { return m_daemonName; }

    bool isModuleConnected() const override { return isConnected() && m_moduleConnected; }
    QString moduleName() const override { return m_moduleName; }
    QString modulePeer() const override { return m_modulePeer; }
    const zu::ModuleDescription &description() const override { return m_description; }

    session::RequestOutcome read(quint32 componentId, const QString &objectName, qint32 meta,
                        int timeoutMs = kDefaultReplyTimeoutMs) override;
    session::RequestOutcome write(quint32 componentId, const QString &objectName, qint32 meta,
                         const QByteArray &payload,
                         int timeoutMs = kDefaultReplyTimeoutMs) override;
    session::RequestOutcome describe(int timeoutMs = kDefaultReplyTimeoutMs) override;
    session::RequestOutcome ping(int timeoutMs = kDefaultReplyTimeoutMs) override;
    bool waitForModule(int timeoutMs = kWaitForever) override;
    // One command message: the daemon runs it on this client's front-end,
    // inside this client's batch when one is held. Its deadline is now +
    // the timeout (unless the command's own is earlier); the reply is waited
    // for until control::kDaemonGraceMs past it.
    core::Reply runCommand(const core::Command &command,
                               const core::RunOptions &options) override;

    void beginBatch() override;
    void endBatch() override;
    void setEventsWanted(bool wanted) override;

    // When the daemon received the last event.
    QDateTime lastEventTime() const override
    {
        return m_lastEventMs > 0 ? QDateTime::fromMSecsSinceEpoch(m_lastEventMs)
                                 : QDateTime::currentDateTime();
    }

signals:
    void daemonLost(const QString &reason);

private:
    session::RequestOutcome request(const session::ModuleRequest &request);
    void sendMessage(const QJsonObject &message);
    void onReadyRead();
    void onDisconnected();
    void handleMessage(const QJsonObject &message);
    void applyModule(const QJsonObject &module);
    void lose(const QString &reason);

    QLocalSocket m_socket;
    QString m_path;
    control::LineReader m_reader;
    bool m_greeted = false;
    bool m_lost = false;
    QString m_lostReason;
    QString m_daemonName;
    bool m_moduleConnected = false;
    QString m_moduleName;
    QString m_modulePeer;
    zu::ModuleDescription m_description;
    quint64 m_lastId = 0;
    QHash<quint64, session::RequestOutcome> m_outcomes; // arrived, not yet taken by their waiter
    QSet<quint64> m_commands;                  // ids of the commands sent, not yet answered
    QHash<quint64, core::Reply> m_replies; // arrived, not yet taken by their waiter
    qint64 m_lastEventMs = 0;
};

} // namespace control
