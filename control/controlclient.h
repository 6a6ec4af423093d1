#pragma once

#include "control/controlprotocol.h"
#include "session/modulelink.h"

#include <QHash>
#include <QSet>
#include <QLocalSocket>
#include <QString>

#include <functional>

namespace control {

// A zuhost client's end of the daemon's control socket: the module held by
// the daemon as a ModuleLink. Each request and each command of the request
// core (run whole by the daemon) is one message under the link's id, its
// completion run when the daemon's answer comes; the module's state and
// description follow the daemon's messages, and events come while they are
// wanted. When the daemon goes away, pending requests end as DaemonLost and
// daemonLost() is emitted. Owns its socket.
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

    // How a connection ended: Connected, or why not.
    using Connected = std::function<void(ConnectResult result, const QString &error)>;
    // Connects, makes sure the daemon is this user's or root's (who listens
    // on the socket), and then `done` runs once, from the event loop: on the
    // daemon's hello, or failed (no hello within control::kHelloTimeoutMs,
    // the client destroyed first).
    void connectToDaemon(const QString &path, Connected done);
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

    // A request message; the daemon's result completes it, or the daemon's
    // going away, or control::kDaemonGraceMs past the request's timeout.
    RequestId submit(const core::ModuleRequest &request, Completion done) override;
    // One command message: the daemon runs it on this client's front-end,
    // inside this client's batch when one is held. Its deadline is now +
    // the timeout (unless the command's own is earlier); the reply is waited
    // for until control::kDaemonGraceMs past it.
    RequestId submitCommand(const core::Command &command, const core::RunOptions &options,
                            ReplyHandler done) override;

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

protected:
    bool moduleOutOfReach(bool waitingForever) const override;

private:
    // A command sent and not answered yet.
    struct SentCommand
    {
        bool writes = false; // a write of it may have run when no reply comes
    };

    // Runs `expire` after `waitMs` (negative: never), unless the client has
    // gone; `expire` checks whether its answer came meanwhile.
    void armDeadline(int waitMs, const std::function<void()> &expire);
    // The socket's connection and the check of who serves it.
    ConnectResult openSocket(const QString &path, QString *error);
    void finishConnect(ConnectResult result, const QString &error);
    void sendMessage(const QJsonObject &message);
    void onReadyRead();
    void onDisconnected();
    void handleMessage(const QJsonObject &message);
    void applyModule(const QJsonObject &module);
    void lose(const QString &reason);

    QLocalSocket m_socket;
    Connected m_connecting; // until the connection is made or has failed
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
    QHash<RequestId, SentCommand> m_commands; // commands sent, not yet answered
    QSet<RequestId> m_describes;              // Describe requests sent, not yet answered
    qint64 m_lastEventMs = 0;
};

} // namespace control
