#pragma once

#include "web/dashboardaccess.h"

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

namespace web {

class DashboardBackend;
class DashboardRefusalLog;
class DashboardRequestLog;

// The dashboard's live channel: a WebSocket per open page that pushes every
// change of the backend. A page's first message is its hello,
// {"type": "hello", "token": TOKEN or null}; the answer is
// {"type": "snapshot", "robots": [...], "history": [{"robot", "key", "value"}],
//  "requests": [entry, ...], "historyApi": BOOL} (the request log's entries,
// oldest first; whether the server answers GET /api/history/...),
// then batches {"type": "batch", "events": [...]} of
//   {"type": "status", "robot": R, "status": {...}}
//   {"type": "description", "robot": R, "description": {...}}
//   {"type": "value", "robot": R, "key": "COMPONENT/OBJECT", "value": {...}}
//   {"type": "removed", "robot": R}
//   {"type": "request", "entry": entry}   a command answered (DashboardRequestLog)
// a few times a second while anything changes (a fresh snapshot instead when
// more changed than one batch holds: kMaxBatchEvents, kMaxBatchBytes), and
// every kKeepAliveIntervalMs {"type": "keepalive"} with a WebSocket ping; a
// page that answers no pings is dropped.
//
// Bounded: a page whose unsent data exceeds the limit (plus the size of its
// first snapshot) is dropped, the history keeps per robot only the last
// numeric values and motor frames of the last minutes, and at most
// kMaxLiveClients pages are open at once. Of those, pages that have not said
// hello yet take at most kMaxHelloPendingPages, kMaxHelloPendingPerAddress
// from one address: a new page finding no room closes the one waiting longest
// for its hello (of its own address when that is the limit), so that a page
// that says hello at once gets in while fewer than kMaxLiveClients pages said
// hello. Owned by the DashboardServer, whose backend, refusal log and
// request log must outlive it.
class DashboardLiveChannel : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int helloTimeoutMs;
        qint64 maxQueuedBytes;
        qint64 historyMaxBytesPerRobot;
        qint64 historyMaxBytes;
    };

    // Refused pages are logged within the server's bound, `refusals`.
    DashboardLiveChannel(DashboardBackend *backend, const DashboardAccess &access,
                         const Limits &limits, DashboardRefusalLog &refusals,
                         const DashboardRequestLog &requests, QObject *parent = nullptr);
    ~DashboardLiveChannel() override;

    // Takes a connection whose request is the WebSocket upgrade of the
    // live channel; owns it from here on.
    void adopt(QTcpSocket *socket);

    // An entry just added to the request log: pushed to every page.
    void requestLogged(const QJsonObject &entry);
    // Whether the snapshots say that the server answers GET /api/history/...
    void setHistoryApi(bool available) { m_historyApi = available; }

    int clientCount() const { return int(m_clients.size()); }
    // Connections adopted and still in the WebSocket handshake, in all or
    // from one DashboardAccess::addressGroup().
    int handshakingCount() const { return int(m_handshaking.size()); }
    int handshakingCount(const QString &group) const;
    int readyClientCount() const;
    // Pages that have not said hello yet, in all or from one address group.
    int helloPendingCount() const { return clientCount() - readyClientCount(); }
    int helloPendingCount(const QString &group) const;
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
        QString group;        // DashboardAccess::addressGroup() of the peer
        quint64 arrival = 0;  // order of arrival, the oldest lowest
        bool ready = false;   // said hello with a valid token
        qint64 allowance = 0; // unsent bytes tolerated
        int missedPongs = 0;
    };

    // A connection in the WebSocket handshake.
    struct Handshake
    {
        int descriptor = -1;
        QString group; // DashboardAccess::addressGroup() of the peer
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
    // Makes room for a new page from `group` that has not said hello yet,
    // closing another that has not either if need be; false if there is none
    // (every slot taken by pages that did).
    bool makeRoomForNewPage(QWebSocket *newcomer, const QString &group);
    void onMessage(QWebSocket *socket, const QString &message);
    void onDisconnected(QWebSocket *socket);
    // Whether an event would go anywhere: pages said hello, and no
    // snapshot replaces the batch. Checked before an event is built.
    bool queueing() const;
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
    const DashboardRequestLog &m_requests;
    QWebSocketServer *m_server;
    QHash<QWebSocket *, Client> m_clients;
    QHash<QString, Handshake> m_handshaking; // by peer "address port", until upgraded
    quint64 m_arrivals = 0;                  // pages adopted so far, for Client::arrival
    QByteArray m_pending;                    // the next batch's events, serialised, comma-separated
    int m_pendingEvents = 0;
    bool m_resync = false; // too many events: send snapshots instead
    QTimer m_flushTimer;
    QTimer m_keepAliveTimer;
    QElapsedTimer m_clock;
    QHash<QString, RobotHistory> m_history; // by robot
    qint64 m_historyBytes = 0;              // of all robots' entries
    quint64 m_dropped = 0;
    bool m_historyApi = false;
};

} // namespace web
