/*
 * Runs the dashboard's live channel: takes accepted TCP sockets through the WebSocket handshake,
 * waits for each page's hello with the token, then sends it a snapshot and after that batches of
 * changes. Backend signals and logged requests are queued as JSON in one batch shared by the
 * pages, which flush() sends to those that said hello; a batch grown too large is replaced by a
 * new snapshot. Since the batch is shared, it must be flushed before another page becomes ready.
 * Plottable values are also kept in a bounded history for later snapshots, and pages that stop
 * reading or answering pings are dropped.
 */
#include "web/dashboardlivechannel_p.h"
#include "zutools/jsontext.h"

#include "web/dashboardbackend.h"
#include "web/dashboardconstants_p.h"
#include "web/dashboardrefusallog.h"
#include "web/dashboardrequestlog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sys/socket.h>

Q_LOGGING_CATEGORY(lcDashboard, "zu.dashboard")

namespace web {

using namespace dashboard;

namespace {

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// What a plot can draw: a number, or a value annotated with a frame object. Texts and other values
// are sent live but not remembered.
bool plottable(const QJsonObject &value)
{
    return value.value(QLatin1String("value")).isDouble() ||
           value.value(QLatin1String("frame")).isObject();
}

QString peer(const QWebSocket *socket)
{
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

} // namespace

DashboardLiveChannel::DashboardLiveChannel(DashboardBackend *backend, const DashboardAccess &access,
                                           const Limits &limits, DashboardRefusalLog &refusals,
                                           const DashboardRequestLog &requests, QObject *parent)
    : QObject(parent), m_backend(backend), m_access(access), m_limits(limits), m_refusals(refusals),
      m_requests(requests), m_server(new QWebSocketServer(QStringLiteral("zuhost dashboard"),
                                                          QWebSocketServer::NonSecureMode, this))
{
    // The history's ages are measured on this clock, so an entry's atMs counts from here and is no
    // time of day.
    m_clock.start();
    m_server->setHandshakeTimeout(kSortTimeoutMs);
    m_server->setMaxPendingConnections(kMaxLiveClients);
    connect(m_server, &QWebSocketServer::newConnection, this,
            &DashboardLiveChannel::onNewConnection);

    // Started by the first change of a batch, so changes wait at most about one interval and an
    // idle channel wakes nobody up.
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kFlushIntervalMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &DashboardLiveChannel::flush);
    // Repeats, but runs only while there are pages: onNewConnection() starts it and the removal of
    // the last page stops it.
    m_keepAliveTimer.setInterval(kKeepAliveIntervalMs);
    connect(&m_keepAliveTimer, &QTimer::timeout, this, &DashboardLiveChannel::keepAlive);

    connect(backend, &DashboardBackend::statusChanged, this,
            [this](const QString &robot, const QJsonObject &status) {
                // queueEvent() asks the same again; asking here saves building the event when no
                // page would get it.
                if (queueing())
                    queueEvent({{QStringLiteral("type"), QStringLiteral("status")},
                                {QStringLiteral("robot"), robot},
                                {QStringLiteral("status"), status}});
            });
    connect(backend, &DashboardBackend::descriptionChanged, this,
            [this](const QString &robot, const QJsonObject &description) {
                if (queueing())
                    queueEvent({{QStringLiteral("type"), QStringLiteral("description")},
                                {QStringLiteral("robot"), robot},
                                {QStringLiteral("description"), description}});
            });
    connect(backend, &DashboardBackend::valueChanged, this,
            [this](const QString &robot, const QString &key, const QJsonObject &value) {
                // Done whether or not a page is listening, since the history is for pages that
                // connect later.
                remember(robot, key, value);
                if (queueing())
                    queueEvent({{QStringLiteral("type"), QStringLiteral("value")},
                                {QStringLiteral("robot"), robot},
                                {QStringLiteral("key"), key},
                                {QStringLiteral("value"), value}});
            });
    connect(backend, &DashboardBackend::robotRemoved, this, [this](const QString &robot) {
        // The robot's share has to leave the total before its entries go; otherwise the total
        // would stay too high and pruneAllHistory() would throw out other robots' entries for it.
        const auto it = m_history.find(robot);
        if (it != m_history.end()) {
            m_historyBytes -= it->bytes;
            m_history.erase(it);
        }
        queueEvent({{QStringLiteral("type"), QStringLiteral("removed")},
                    {QStringLiteral("robot"), robot}});
    });
}

DashboardLiveChannel::~DashboardLiveChannel()
{
    // Pages open or being closed: none may call back into this half-destroyed
    // object while its children go.
    const QList<QWebSocket *> sockets =
        findChildren<QWebSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWebSocket *socket : sockets) {
        // Disconnected first because abort() can emit disconnected(), which would run
        // onDisconnected() in the middle of this loop.
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

namespace {
// The same text for the QTcpSocket and for the QWebSocket made from it, which is what links the
// two; address and port together tell apart the connections open at one time.
QString peerKey(const QHostAddress &address, quint16 port)
{
    return QStringLiteral("%1 %2").arg(address.toString()).arg(port);
}
} // namespace

// Takes over a connected socket, whose descriptor and peer must still be readable. It shows up
// again in onNewConnection() once the upgrade is done.
void DashboardLiveChannel::adopt(QTcpSocket *socket)
{
    // Remembered to find the connection again once it is a QWebSocket.
    const QString key = peerKey(socket->peerAddress(), socket->peerPort());
    // The descriptor is noted now because QWebSocket does not offer it, and drop() needs it to set
    // a socket option.
    m_handshaking.insert(key, Handshake{int(socket->socketDescriptor()),
                                        DashboardAccess::addressGroup(socket->peerAddress())});
    // Covers a socket that goes away before its upgrade, which would otherwise be counted by
    // handshakingCount() for good.
    connect(socket, &QObject::destroyed, this, [this, key] { m_handshaking.remove(key); });
    // The WebSocket server owns it during the handshake, the QWebSocket after.
    socket->setParent(m_server);
    m_server->handleConnection(socket);
}

// Nothing is lost when the entry is not queued: the snapshot that a new page or a resync gets
// carries the request list.
void DashboardLiveChannel::requestLogged(const QJsonObject &entry)
{
    if (queueing())
        queueEvent({{QStringLiteral("type"), QStringLiteral("request")},
                    {QStringLiteral("entry"), entry}});
}

int DashboardLiveChannel::handshakingCount(const QString &group) const
{
    int count = 0;
    for (const Handshake &handshake : m_handshaking)
        count += handshake.group == group ? 1 : 0;
    return count;
}

// Ready means that the hello was accepted; pages still waiting for it, or refused, get no events.
int DashboardLiveChannel::readyClientCount() const
{
    int ready = 0;
    for (const Client &client : m_clients)
        ready += client.ready ? 1 : 0;
    return ready;
}

int DashboardLiveChannel::helloPendingCount(const QString &group) const
{
    int count = 0;
    for (const Client &client : m_clients)
        count += !client.ready && client.group == group ? 1 : 0;
    return count;
}

// Returns whether the newcomer may be added, closing at most one waiting page for it. When its own
// address is at the limit, only pages of that address can be closed: a fifth waiting page from one
// address replaces the oldest of its four.
bool DashboardLiveChannel::makeRoomForNewPage(QWebSocket *newcomer, const QString &group)
{
    // The page waiting longest for its hello gives way (from the newcomer's
    // address, or from any): a page says hello as soon as it is open, so the
    // newcomer is more likely one that will.
    const bool addressFull = helloPendingCount(group) >= kMaxHelloPendingPerAddress;
    if (!addressFull && helloPendingCount() < kMaxHelloPendingPages &&
        m_clients.size() < kMaxLiveClients)
        return true;
    // Arrival numbers only grow, so the smallest is the longest wait. A page that has said hello
    // is not a candidate.
    auto oldest = m_clients.end();
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (!it->ready && (!addressFull || it->group == group) &&
            (oldest == m_clients.end() || it->arrival < oldest->arrival))
            oldest = it;
    }
    // With the address at its limit there is a candidate for certain, so this is the case where
    // all slots are held by pages that said hello; the newcomer is the one to go.
    if (oldest == m_clients.end()) {
        if (m_refusals.admit())
            qCWarning(lcDashboard).noquote()
                << "live channel from" << peer(newcomer) << "refused: already" << kMaxLiveClients
                << "pages open";
        return false;
    }
    // Copied out because the erase below ends the entry, while the socket lives on until its close
    // is done.
    QWebSocket *evicted = oldest->socket;
    if (m_refusals.admit()) {
        if (addressFull)
            qCWarning(lcDashboard).noquote()
                << "live channel from" << peer(evicted) << "closed: no hello yet, and"
                << kMaxHelloPendingPerAddress << "pages from" << group
                << "without hello when another came";
        else
            qCWarning(lcDashboard).noquote()
                << "live channel from" << peer(evicted) << "closed: no hello yet, and"
                << helloPendingCount() << "pages without hello," << m_clients.size()
                << "in all, when another came";
    }
    // Otherwise the timer, which lives as long as the socket, could still fire during the closing
    // and close the page a second time with another code.
    oldest->helloTimer->stop();
    m_clients.erase(oldest);
    close(evicted, kCloseBusy, QStringLiteral("too many pages open"));
    return true;
}

void DashboardLiveChannel::onNewConnection()
{
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        // As a direct child the socket is found by the destructor, even when it is refused and not
        // listed in m_clients.
        socket->setParent(this);
        // A hello is all a page has to say, so a small bound keeps it from making the server
        // buffer large messages.
        socket->setMaxAllowedIncomingMessageSize(kMaxLiveMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxLiveMessageBytes);
        // Connected before the checks below, because onDisconnected() is also what frees a refused
        // socket.
        connect(socket, &QWebSocket::disconnected, this,
                [this, socket] { onDisconnected(socket); });
        // Upgraded: out of the handshake, whether it stays or is refused.
        const QString key = peerKey(socket->peerAddress(), socket->peerPort());
        const int descriptor = m_handshaking.value(key).descriptor;
        m_handshaking.remove(key);
        const QString group = DashboardAccess::addressGroup(socket->peerAddress());

        const QString host = QString::fromLatin1(socket->request().rawHeader("Host"));
        // Checked after the upgrade, as only an open WebSocket can carry a close code and reason
        // to the page.
        const DashboardAccess::Verdict verdict = m_access.checkLiveUpgrade(socket->origin(), host);
        if (verdict != DashboardAccess::Allowed) {
            if (m_refusals.admit())
                qCWarning(lcDashboard).noquote() << "live channel from" << peer(socket)
                                                 << "refused:" << DashboardAccess::reason(verdict);
            close(socket, kCloseForbidden, DashboardAccess::reason(verdict));
            continue;
        }
        if (!makeRoomForNewPage(socket, group)) {
            close(socket, kCloseBusy, QStringLiteral("too many pages open"));
            continue;
        }

        Client client;
        client.socket = socket;
        client.descriptor = descriptor;
        client.group = group;
        client.arrival = ++m_arrivals;
        // A child of the socket, so it ends with it and its handler cannot run for a deleted page.
        client.helloTimer = new QTimer(socket);
        client.helloTimer->setSingleShot(true);
        connect(client.helloTimer, &QTimer::timeout, this, [this, socket] {
            if (m_refusals.admit())
                qCInfo(lcDashboard).noquote()
                    << "live channel from" << peer(socket) << "said no hello";
            close(socket, kCloseNoHello, QStringLiteral("no hello"));
        });
        client.helloTimer->start(m_limits.helloTimeoutMs);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &message) { onMessage(socket, message); });
        // Any pong clears the whole count, so only pings missed in a row lead to a drop. The page
        // is looked up because it may have left m_clients.
        connect(socket, &QWebSocket::pong, this, [this, socket] {
            const auto it = m_clients.find(socket);
            if (it != m_clients.end())
                it->missedPongs = 0;
        });
        m_clients.insert(socket, client);
        if (!m_keepAliveTimer.isActive())
            m_keepAliveTimer.start();
    }
}

void DashboardLiveChannel::onMessage(QWebSocket *socket, const QString &message)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end() || it->ready)
        return; // a page says nothing after its hello; whatever it sends is ignored

    const QByteArray text = message.toUtf8();
    // A repeated key is refused because the parser would keep just one of the two values. Such a
    // text, like one that is no JSON object, becomes an empty object and fails the type check
    // below with the same answer as a wrong token.
    const QJsonObject hello =
        zu::json::hasDuplicateKey(text) ? QJsonObject() : QJsonDocument::fromJson(text).object();
    const QJsonValue token = hello.value(QLatin1String("token"));
    if (hello.value(QLatin1String("type")).toString() != QLatin1String("hello") ||
        !m_access.tokenMatches(token.isString() ? token.toString() : QString())) {
        if (m_refusals.admit())
            qCWarning(lcDashboard).noquote()
                << "live channel from" << peer(socket)
                << "refused:" << DashboardAccess::reason(DashboardAccess::Unauthorized);
        close(socket, kCloseUnauthorized, QStringLiteral("unauthorized"));
        return;
    }
    it->helloTimer->stop();
    flush(); // the changes before its snapshot go to the pages that had the state before them
    // Set only after the flush, so that the page does not get changes its snapshot already
    // contains; from here on changes are queued for it too.
    it->ready = true;
    const QByteArray snapshot = snapshotMessage();
    // Written here, not through send(): send() resets the allowance while
    // less than the bound is unsent, which right now (nothing sent yet) would
    // take the snapshot's share away before the snapshot is even queued.
    it->allowance = m_limits.maxQueuedBytes + snapshot.size();
    qCInfo(lcDashboard).noquote() << "live channel open to" << peer(socket);
    socket->sendTextMessage(QString::fromUtf8(snapshot));
}

// Also runs for sockets that were refused or evicted and are not in m_clients; for them the
// removal does nothing and just the socket is freed.
void DashboardLiveChannel::onDisconnected(QWebSocket *socket)
{
    m_clients.remove(socket);
    socket->deleteLater();
    if (m_clients.isEmpty())
        m_keepAliveTimer.stop();
}

// False while a resync is due as well: the snapshot is built at the flush and will contain
// whatever changes until then.
bool DashboardLiveChannel::queueing() const
{
    return !m_resync && readyClientCount() > 0;
}

void DashboardLiveChannel::queueEvent(const QJsonObject &event)
{
    if (!queueing())
        return;
    const QByteArray bytes = compact(event);
    // The 5001st event of a batch, or one that would take it past 1 MiB, discards the batch. A
    // single event larger than that does so even when the batch is empty.
    if (m_pendingEvents >= kMaxBatchEvents || m_pending.size() + bytes.size() > kMaxBatchBytes) {
        // More than a batch holds: the pages get the state instead of the changes.
        m_pending.clear();
        m_pendingEvents = 0;
        m_resync = true;
    } else {
        // The events are JSON texts already and are joined by hand; flush() puts the brackets
        // around them.
        if (m_pendingEvents > 0)
            m_pending.append(',');
        m_pending.append(bytes);
        ++m_pendingEvents;
    }
    // Not restarted while it runs, or a steady stream of changes would put the flush off again and
    // again.
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

// Adds one value to its robot's history and then enforces first the robot's bounds, then the total
// of all robots.
void DashboardLiveChannel::remember(const QString &robot, const QString &key,
                                    const QJsonObject &value)
{
    if (!plottable(value))
        return;
    // Counted as the snapshot writes it: the value, the key and the robot.
    const qint64 bytes = compact(value).size() + key.toUtf8().size() + robot.toUtf8().size();
    if (bytes > kHistoryMaxEntryBytes)
        return; // nothing a plot needs is that large
    RobotHistory &history = m_history[robot];
    // Appended in clock order, so the front is the robot's oldest entry; both prunings rely on
    // that.
    history.entries.push_back({m_clock.elapsed(), key, value, bytes});
    history.bytes += bytes;
    m_historyBytes += bytes;
    pruneHistory(history);
    pruneAllHistory();
}

// The entries must not be empty. Both sums are lowered before the entry goes, which keeps
// m_historyBytes equal to the sum over all robots.
void DashboardLiveChannel::dropOldest(RobotHistory &history)
{
    history.bytes -= history.entries.front().bytes;
    m_historyBytes -= history.entries.front().bytes;
    history.entries.pop_front();
}

// Drops from the front until count, bytes and age all fit: a 601st entry pushes out one, while a
// large value may push out several small ones. It runs only when the robot has a new value or a
// snapshot is made, so a silent robot's old entries stay until then.
void DashboardLiveChannel::pruneHistory(RobotHistory &history)
{
    const qint64 oldest = m_clock.elapsed() - kHistoryMaxAgeMs;
    while (!history.entries.empty() && (int(history.entries.size()) > kHistoryPerRobot ||
                                        history.bytes > m_limits.historyMaxBytesPerRobot ||
                                        history.entries.front().atMs < oldest))
        dropOldest(history);
}

// Comparing the front entries is enough, as each robot's are in time order. It goes over all
// robots for each entry dropped, and takes from whichever has the oldest, not from the robot that
// just added one.
void DashboardLiveChannel::pruneAllHistory()
{
    while (m_historyBytes > m_limits.historyMaxBytes) {
        RobotHistory *oldest = nullptr;
        for (RobotHistory &history : m_history) {
            if (!history.entries.empty() &&
                (!oldest || history.entries.front().atMs < oldest->entries.front().atMs))
                oldest = &history;
        }
        if (!oldest)
            return;
        dropOldest(*oldest);
    }
}

// The backend's state with the history, the request list and the historyApi flag added. Entries
// are grouped by robot, in time order within each, and carry no time of their own.
QByteArray DashboardLiveChannel::snapshotMessage()
{
    QJsonObject message = m_backend->snapshot();
    QJsonArray history;
    for (auto it = m_history.begin(); it != m_history.end(); ++it) {
        // Pruned here too, since entries may have aged past the limit after the robot's last
        // value.
        pruneHistory(it.value());
        for (const HistoryEntry &entry : it.value().entries)
            history.append(QJsonObject{{QStringLiteral("robot"), it.key()},
                                       {QStringLiteral("key"), entry.key},
                                       {QStringLiteral("value"), entry.value}});
    }
    message.insert(QStringLiteral("type"), QStringLiteral("snapshot"));
    message.insert(QStringLiteral("history"), history);
    message.insert(QStringLiteral("requests"), m_requests.entries());
    message.insert(QStringLiteral("historyApi"), m_historyApi);
    return compact(message);
}

void DashboardLiveChannel::flush()
{
    QByteArray message;
    if (m_resync)
        message = snapshotMessage();
    else if (m_pendingEvents > 0)
        message = QByteArrayLiteral("{\"type\":\"batch\",\"events\":[") + m_pending +
                  QByteArrayLiteral("]}");
    // Cleared before anything is sent, so that a change queued while sending goes into the next
    // batch instead of being wiped.
    m_pending.clear();
    m_pendingEvents = 0;
    m_resync = false;
    // Happens when the timer fires after a hello has already flushed the batch.
    if (message.isEmpty())
        return;
    const QString text = QString::fromUtf8(message);
    // A copy of the keys, with each page looked up again, because send() may drop a page and so
    // change m_clients during the loop.
    const QList<QWebSocket *> sockets = m_clients.keys();
    for (QWebSocket *socket : sockets) {
        const auto it = m_clients.find(socket);
        if (it != m_clients.end() && it->ready)
            send(*it, text);
    }
}

// Sends a message besides the ping because a browser answers pings by itself and does not show
// them to the page's script.
void DashboardLiveChannel::keepAlive()
{
    const QString message =
        QString::fromUtf8(compact({{QStringLiteral("type"), QStringLiteral("keepalive")}}));
    const QList<QWebSocket *> sockets = m_clients.keys();
    for (QWebSocket *socket : sockets) {
        const auto it = m_clients.find(socket);
        if (it == m_clients.end() || !it->ready)
            continue;
        // Counted before the ping is sent. A page that stops answering reaches 1, 2 and 3 with a
        // ping each and is dropped at 4, so after three unanswered pings, about 60 s from the
        // first of them.
        if (++it->missedPongs > kMissedPongsBeforeDrop) {
            qCWarning(lcDashboard).noquote()
                << "live channel to" << peer(socket) << "answers no pings; closing it";
            drop(*it);
            continue;
        }
        // No ping after a failed send: the page has been dropped by then.
        if (send(*it, message))
            socket->ping();
    }
}

// Returns false when the page was dropped; `client` is then gone and must not be used again.
bool DashboardLiveChannel::send(Client &client, const QString &message)
{
    const qint64 queued = client.socket->bytesToWrite();
    // With a bound of 1 MiB and a first snapshot of 3 MiB the allowance starts at 4 MiB, and falls
    // to 1 MiB for good once no more than that is unsent.
    if (queued <= m_limits.maxQueuedBytes)
        client.allowance = m_limits.maxQueuedBytes; // the first snapshot has gone out
    // Measured before this message is added, so the unsent data can pass the allowance by one
    // message.
    if (queued > client.allowance) {
        qCWarning(lcDashboard).noquote() << "live channel to" << peer(client.socket) << "has"
                                         << queued << "bytes unsent; dropping the slow page";
        drop(client);
        return false;
    }
    client.socket->sendTextMessage(message);
    return true;
}

void DashboardLiveChannel::drop(Client &client)
{
    ++m_dropped;
    // Copied because `client` is an entry of m_clients and is destroyed when it is removed.
    QWebSocket *socket = client.socket;
    // Abortive: a close frame would wait behind the unsent data, and a plain
    // close would leave that data in the kernel until the page reads it.
    if (client.descriptor >= 0) {
        // Lingering for zero seconds makes the kernel discard the unsent data and reset the
        // connection; it has to be set before abort() closes the descriptor.
        const linger reset{1, 0};
        ::setsockopt(client.descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    socket->abort();
    // abort() may already have run onDisconnected(), which removes the page and schedules its
    // deletion; this does it only if that has not happened.
    if (m_clients.remove(socket) > 0)
        socket->deleteLater();
    if (m_clients.isEmpty())
        m_keepAliveTimer.stop();
    // Emitted last, when the page is out of m_clients and the timer is settled, so a receiver sees
    // the final state.
    emit clientDropped();
}

// The polite way out, for refusals. It does not touch m_clients: a page listed there leaves in
// onDisconnected(). The grace timer is bound to the socket, so it does nothing if the socket is
// deleted sooner.
void DashboardLiveChannel::close(QWebSocket *socket, int code, const QString &reason)
{
    socket->close(QWebSocketProtocol::CloseCode(code), reason);
    // A page that does not answer the close frame is cut off.
    QTimer::singleShot(kCloseGraceMs, socket, [socket] { socket->abort(); });
}

} // namespace web
