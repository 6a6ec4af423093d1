#pragma once

#include "dashboardaccess.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace zu {

class DashboardBackend;
class DashboardRefusalLog;

// The dashboard's live channel: a WebSocket per open page that pushes every
// change of the backend. A page's first message is its hello,
// {"type": "hello", "token": TOKEN or null}; the answer is
// {"type": "snapshot", "robots": [...], "history": [{"robot", "key", "value"}]},
// then batches {"type": "batch", "events": [...]} of
//   {"type": "status", "robot": R, "status": {...}}
//   {"type": "description", "robot": R, "description": {...}}
//   {"type": "value", "robot": R, "key": "COMPONENT/OBJECT", "value": {...}}
//   {"type": "removed", "robot": R}
// a few times a second while anything changes (a fresh snapshot instead when
// more changed than one batch holds: kMaxBatchEvents, kMaxBatchBytes), and
// every kKeepAliveIntervalMs {"type": "keepalive"} with a WebSocket ping; a
// page that answers no pings is dropped.
//
// Bounded: a page whose unsent data exceeds the limit (plus the size of its
// first snapshot) is dropped, the history keeps per robot only the last
// numeric values and motor frames of the last minutes, and at most
// kMaxLiveClients pages are open at once. Owned by the DashboardServer, whose
// backend and refusal log must outlive it.
class DashboardLiveChannel : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int helloTimeoutMs;
        qint64 maxQueuedBytes;
    };

    // Refused pages are logged within the server's bound, `refusals`.
    DashboardLiveChannel(DashboardBackend *backend, const DashboardAccess &access,
                         const Limits &limits, DashboardRefusalLog &refusals,
                         QObject *parent = nullptr);
    ~DashboardLiveChannel() override;

    // Takes a connection whose request is the WebSocket upgrade of the
    // live channel; owns it from here on.
    void adopt(QTcpSocket *socket);

    int clientCount() const { return int(m_clients.size()); }
    // Connections adopted and still in the WebSocket handshake.
    int handshakingCount() const { return int(m_handshaking.size()); }
    int readyClientCount() const;
    // Pages dropped for not reading what was sent to them.
    quint64 droppedClients() const { return m_dropped; }

signals:
    void clientDropped();

private:
    struct Client
    {
        QWebSocket *socket = nullptr;
        int descriptor = -1; // of its TCP connection, for an abortive close
        QTimer *helloTimer = nullptr;
        bool ready = false;   // said hello with a valid token
        qint64 allowance = 0; // unsent bytes tolerated
        int missedPongs = 0;
    };

    struct HistoryEntry
    {
        qint64 atMs = 0; // m_clock
        QString key;
        QJsonObject value;
        qint64 bytes = 0; // of key and value as they go into a snapshot
    };
    struct RobotHistory
    {
        std::deque<HistoryEntry> entries; // oldest first
        qint64 bytes = 0;                 // of the entries
    };

    void onNewConnection();
    void onMessage(QWebSocket *socket, const QString &message);
    void onDisconnected(QWebSocket *socket);
    void queueEvent(const QJsonObject &event);
    void remember(const QString &robot, const QString &key, const QJsonObject &value);
    // Drops what is too old or past a robot's bounds; then, while all
    // robots' history is past its bound, the oldest entry of any robot.
    void pruneHistory(RobotHistory &history);
    void pruneAllHistory();
    void dropOldest(RobotHistory &history);
    QByteArray snapshotMessage();
    void flush();
    void keepAlive();
    // Sends `message` unless the page is already too far behind, in which
    // case it is dropped; false then.
    bool send(Client &client, const QString &message);
    void drop(Client &client);
    void close(QWebSocket *socket, int code, const QString &reason);

    DashboardBackend *m_backend;
    DashboardAccess m_access;
    Limits m_limits;
    DashboardRefusalLog &m_refusals;
    QWebSocketServer *m_server;
    QHash<QWebSocket *, Client> m_clients;
    QHash<QString, int> m_handshaking; // descriptors by peer "address port", until upgraded
    QByteArray m_pending;              // the next batch's events, serialised, comma-separated
    int m_pendingEvents = 0;
    bool m_resync = false; // too many events: send snapshots instead
    QTimer m_flushTimer;
    QTimer m_keepAliveTimer;
    QElapsedTimer m_clock;
    QHash<QString, RobotHistory> m_history; // by robot
    qint64 m_historyBytes = 0;              // of all robots' entries
    quint64 m_dropped = 0;
};

} // namespace zu
