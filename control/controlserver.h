#pragma once

#include "core/boundedlog.h"
#include "control/controlprotocol.h"
#include "session/modulesession.h"
#include "session/sessionrunner.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

class QLocalSocket;
class QSocketNotifier;

namespace control {

// The daemon's local control socket, a front-end of the module session:
// accepts zuhost clients on a Unix domain socket that only its owner may
// use, and turns each client's messages into session calls (its requests in
// order, its batches, its wish for events, its commands of the request core
// run on its own front-end inside its own batch), the outcomes and replies
// and the module's state and events back into messages. A client that goes away, mid-request
// or not, is detached from the session; nothing else notices.
//
// A lock file beside the socket (PATH.lock, holding the daemon's pid) makes
// sure one daemon serves one socket: a second one is refused, and a socket
// left behind by a daemon that is gone is replaced. The socket's folder must
// be this user's and writable by nobody else, the lock a plain file of this
// user's (never followed through a symbolic link). A client that leaves
// more than control::kMaxUnreadBytes of the daemon's output unread is
// dropped; one with control::kMaxUnansweredRequests requests and commands or
// control::kMaxWaitingMarks batch marks waiting has its next one refused;
// past control::kMaxClients clients, or when a new one would take one of
// the control::kDescriptorReserve descriptors below the limit, a new one is
// turned away. Accepting keeps a spare descriptor, so that with none left
// at all a client is still turned away and the socket goes on listening. Owns the listening socket,
// the spare descriptor and the client connections; holds a reference to the session.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    enum class ListenResult {
        Listening,
        AlreadyServed, // another daemon holds the lock; `error` names it
        Failed,        // the folder, the lock or the socket could not be made
    };

    explicit ControlServer(session::ModuleSession &session, QObject *parent = nullptr);
    ~ControlServer() override;

    // Creates the socket's folder (owner only) where it is missing, takes
    // the lock and listens on `path`.
    ListenResult listen(const QString &path, QString *error);
    // Stops listening, ends every client's connection, removes the socket
    // and the lock file.
    void close();

    QString path() const { return m_path; }
    int clientCount() const { return m_clients.size(); }

signals:
    // A line for the daemon's log.
    void logMessage(const QString &message);

private:
    struct Client
    {
        QLocalSocket *socket = nullptr; // owned
        session::ModuleSession::FrontEndId frontEnd = 0;
        control::LineReader reader;
        bool wantsEvents = false;
        int unanswered = 0; // requests and commands whose result or reply has not been sent
        int batchDepth = 0; // begin marks this client sent that no end mark has matched
        bool commandRunning = false; // one command at a time: its reply comes first
        QString origin;              // who it is, for the daemon's log of writes: peerOrigin()
    };

    // "control client N (uid U, pid P, COMMAND LINE)": the client's
    // credentials as the kernel gives them (SO_PEERCRED) and its command line
    // while it runs.
    static QString peerOrigin(const QString &label, int fd);

    bool listenOn(const QString &path, QString *error);
    void onAcceptable();
    void turnAway(int fd, const QString &why);
    void logRefusal(const QString &line);
    void addClient(QLocalSocket *socket);
    void onReadyRead(QLocalSocket *socket);
    void onDisconnected(QLocalSocket *socket);
    void handleMessage(Client &client, const QJsonObject &message);
    void runCommand(Client &client, const QJsonObject &message);
    void refuse(Client &client, const QJsonValue &id, const QString &why);
    void send(Client &client, const QJsonObject &message);
    void broadcast(const QJsonObject &message, bool eventsOnly);
    bool write(Client &client, const QByteArray &line);
    void dropUnread(QLocalSocket *socket);
    bool takeLock(const QString &lockPath, QString *error, bool *heldByOther);
    void releaseLock();

    session::ModuleSession &m_session;
    session::SessionRunner m_runner; // the clients' commands, each on the client's front-end
    int m_listenFd = -1;
    QSocketNotifier *m_acceptNotifier = nullptr; // owned, while listening
    int m_descriptorLimit = 0;                   // RLIMIT_NOFILE's soft limit when listening began
    int m_spareFd = -1;            // given up for a moment to turn a client away when none is left
    QTimer m_acceptPause;          // accepting again after running out of descriptors
    core::BoundedLog m_refusalLog{control::kMaxRefusalLogsPerMinute, control::kRefusalLogWindowMs};
    QString m_path;
    int m_lockFd = -1;
    QString m_lockPath;
    QHash<QLocalSocket *, Client> m_clients;
    int m_lastClient = 0;
};

} // namespace control
