#pragma once

#include "web/dashboardaccess.h"
#include "web/dashboardrefusallog.h"
#include "web/dashboardrequestlog.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

struct MHD_Connection;
struct MHD_Daemon;
class QSocketNotifier;
class QTcpServer;

namespace web {

class DashboardBackend;
class DashboardHistory;
class DashboardLiveChannel;
class DashboardMetrics;

// The dashboard's web server on one address and port: the page's files, a
// JSON API and the live channel, all in the thread that runs the event loop.
//
//   GET  /                 the page (index.html) and its files from the root folder
//   GET  /api/snapshot     the backend's snapshot
//   POST /api/submit       {"robot": ROBOT, "request": request or batch} (application/json,
//                          at most kMaxRequestBodyBytes) -> the reply; HTTP 200 for every
//                          reply of a robot, refusals of its own with their status:
//                          400 bad-request, 401 unauthorized, 403 forbidden, 413 too-large,
//                          415 bad-request, 503 busy
//   GET  /api/live         the live channel's WebSocket (DashboardLiveChannel)
//   GET  /metrics          the metrics in Prometheus' text format, when given
//                          (setMetrics()); checked as a GET of the API is
//   GET  /api/history/timeline|audit|series?...
//                          the recorded past, when given (setHistory()); checked as
//                          the snapshot is; 404 no-history without one, 503
//                          unavailable when it cannot answer (DashboardHistoryQuery)
//
// Every command submitted (its body well-formed) is noted, once answered, in
// the request log that every page's live channel carries; a submit's answer
// names its entry in the header X-Dashboard-Request (the entry's id).
//
// One port serves both protocols: each new connection is held until the
// first bytes of its request show whether it opens the live channel; those
// go to Qt WebSockets, every other one to libmicrohttpd, which runs without
// a thread of its own from this event loop (its epoll descriptor and its
// timeout). Access is checked by DashboardAccess; a server on an address
// other than loopback does not start without a token. Holds the backend,
// does not own it; the backend must outlive the server.
class DashboardServer : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QHostAddress address = QHostAddress(QHostAddress::LocalHost);
        quint16 port = 0;      // 0: any free port
        QString root;          // the page's folder; empty: defaultRoot()
        QString token;         // empty: no login, loopback only
        int submitTimeoutMs;   // a request the robot has not answered by then: "timeout"
        int helloTimeoutMs;    // a live channel that has not said hello by then is closed
        qint64 maxQueuedBytes; // unsent to one page; more and it is dropped
        // The plot history kept for pages that open later, in bytes: of one
        // robot, and of all robots together.
        qint64 historyMaxBytesPerRobot;
        qint64 historyMaxBytes;
        // An HTTP request not in by then (from its connection's opening or the
        // previous response on it) is cut off with its connection.
        int requestTimeoutMs;
        int historyTimeoutMs; // a history query not answered by then: 503 "timeout"
        Settings();
    };

    explicit DashboardServer(DashboardBackend *backend, QObject *parent = nullptr);
    ~DashboardServer() override;

    // Starts serving. On failure returns false, says why in `error` and
    // serves nothing.
    bool listen(const Settings &settings, QString *error);
    void close();
    bool isListening() const;
    // Serves `metrics` as GET /metrics and feeds it the commands, pages and
    // refusals; not owned, outlives the server (nullptr: none).
    void setMetrics(DashboardMetrics *metrics) { m_metrics = metrics; }
    // Answers GET /api/history/... from `history` and says so in the
    // snapshots ("historyApi": true); not owned, outlives the server
    // (nullptr: none).
    void setHistory(DashboardHistory *history);

    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    // http://ADDRESS:PORT/, as a browser would be pointed at it.
    QString url() const;

    // Connections accepted and still waiting for their first bytes.
    int sortingCount() const { return int(m_sorting.size()); }
    // Connections handed to the HTTP server and not yet closed by it.
    int httpConnectionCount() const { return int(m_httpConnections.size()); }
    int liveClientCount() const;
    // Connections that asked for the live channel and are still in its handshake.
    int liveHandshakingCount() const;
    // Pages on the live channel that have not said hello yet.
    int liveHelloPendingCount() const;
    quint64 droppedLiveClients() const;
    int pendingSubmits() const { return int(m_pendingSubmits.size()); }
    int pendingHistoryQueries() const { return int(m_pendingHistory.size()); }

    // The installed page (DATADIR/zuhost/dashboard beside the program's
    // BINDIR, or beside the folder of zuhost's helper programs, which serve
    // it) or, for a program run from the build tree, the source's page.
    static QString defaultRoot();
    // Parses "ADDRESS:PORT", "[IPV6]:PORT", "localhost:PORT" or a bare "PORT"
    // (loopback). On failure returns false and says why.
    static bool parseAddress(const QString &text, QHostAddress &address, quint16 &port,
                             QString *error);

signals:
    // A page was dropped for not reading what it was sent.
    void liveClientDropped();

protected:
    // The deadlines of submits with their robots.
    void timerEvent(QTimerEvent *event) override;

private:
    struct PageFile
    {
        QByteArray bytes;
        QByteArray type;
    };
    struct Request;        // one HTTP request in progress, libmicrohttpd's per-request pointer
    struct Sorting;        // a new connection waiting for its first bytes
    struct HttpConnection; // a connection with libmicrohttpd, for its limits

    bool loadPage(const QString &root, QString *error);
    bool startHttp(QString *error);
    void stopHttp();
    void onIncoming(qintptr descriptor);
    void sort(Sorting *sorting);
    void dropSorting(Sorting *sorting, bool closeDescriptor);
    // The connection of `sorting` (dropped by then) to either side; each
    // closes it when its limits leave no room.
    void toHttp(const Sorting &sorting);
    void toLive(const Sorting &sorting);
    // Connections in `hash` from one address group.
    template <typename T> static int countGroup(const QHash<int, T *> &hash, const QString &group);
    HttpConnection *httpConnection(MHD_Connection *connection) const;
    // The request on `connection` is in: its deadline no longer runs.
    void requestIn(MHD_Connection *connection);
    void onHttpClosed(MHD_Connection *connection);
    void runHttp();
    void scheduleHttp();

    // libmicrohttpd's callbacks, called from inside MHD_run(), land here.
    friend struct DashboardHttpCallbacks;
    bool onRequest(MHD_Connection *connection, const QByteArray &path, const QByteArray &method,
                   const char *upload, size_t *uploadSize, Request **context);
    // A request is done with, its response sent or its connection gone.
    void onCompleted(MHD_Connection *connection, Request *request);
    // Answers a new request at once, or marks a submit, which is answered
    // once its body is in. False if no response could be queued.
    bool route(MHD_Connection *connection, Request *request, const QByteArray &path,
               const QByteArray &method);
    bool handleSubmit(MHD_Connection *connection, Request *request);
    void finishSubmit(quint64 id, const QJsonObject &reply);
    void stopDeadline(Request *request);
    // A GET of the history: parsed and sent, its connection suspended until
    // the answer (finishHistory()) or its deadline.
    bool routeHistory(MHD_Connection *connection, Request *request, const QByteArray &path,
                      const QByteArray &method);
    bool startHistory(MHD_Connection *connection, Request *request);
    void finishHistory(quint64 id, unsigned code, const QJsonObject &body);
    // The snapshot of the backend and whether the history answers.
    QJsonObject snapshot() const;
    // Queue a response on `connection`; false if libmicrohttpd could not.
    bool respond(MHD_Connection *connection, unsigned code, const QByteArray &body,
                 const QByteArray &type, bool cacheable = false, quint64 entry = 0);
    // Notes a command's reply in the request log and tells the pages.
    void logRequest(quint64 id, const QDateTime &time, const QString &robot,
                    const QJsonObject &command, const QJsonObject &reply, const QString &origin);
    // `entry`: the request log's entry of the submit answered, 0 for none.
    bool respondJson(MHD_Connection *connection, unsigned code, const QJsonObject &body,
                     quint64 entry = 0);
    bool refuse(MHD_Connection *connection, unsigned code, const QString &status,
                const QString &reason);
    // `reason`: counted in the metrics' refusals; empty when the refusal's
    // answer counts it.
    void logRefusal(const QString &what, const QString &reason = QStringLiteral("connection"));
    void countRefusal(const QString &reason);
    bool respondMetrics(MHD_Connection *connection, const QByteArray &method);

    DashboardBackend *m_backend;
    Settings m_settings;
    DashboardAccess m_access;
    QHash<QByteArray, PageFile> m_files; // by path, "/index.html"
    QTcpServer *m_listener = nullptr;
    DashboardLiveChannel *m_live = nullptr;
    QHash<int, Sorting *> m_sorting;                // by descriptor
    QHash<int, HttpConnection *> m_httpConnections; // by descriptor, until libmicrohttpd closes it
    MHD_Daemon *m_http = nullptr;
    QSocketNotifier *m_httpNotifier = nullptr;
    QTimer m_httpTimer;
    bool m_httpRunQueued = false;
    bool m_inHttpRun = false;    // inside MHD_run(), whose callbacks may want another run
    bool m_httpRunAgain = false; // one of them did
    QHash<quint64, Request *> m_pendingSubmits; // by id, waiting for the robot
    QHash<int, quint64> m_submitDeadlines;      // by timer id: the submit's id
    QHash<quint64, Request *>
        m_pendingHistory; // by id (of the same count), waiting for the history
    QHash<int, quint64> m_historyDeadlines; // by timer id: the history query's id
    quint64 m_nextSubmitId = 1;
    DashboardRefusalLog m_refusals; // the live channel's too
    DashboardRequestLog m_requests; // read by the live channel's snapshots
    DashboardMetrics *m_metrics = nullptr;
    DashboardHistory *m_history = nullptr;
};

} // namespace web
