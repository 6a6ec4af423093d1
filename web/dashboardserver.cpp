/*
 * Serves the dashboard's page, JSON API and live channel on one port, all in the Qt event loop. An
 * accepted descriptor is sorted by a peek at its first bytes: the live request goes to the
 * WebSocket channel, the rest to a libmicrohttpd daemon driven by runHttp(). A submit or history
 * query that is not answered at once has its connection suspended, waits in a pending table under
 * an id with a deadline timer, and is resumed by finishSubmit() or finishHistory(). Whichever of
 * answer, deadline or disconnect takes the id out first settles the request; later ones find
 * nothing.
 */
#include "web/dashboardserver.h"

#include "core/command.h"
#include "web/dashboardbackend.h"
#include "web/dashboardconstants_p.h"
#include "web/dashboardhistory.h"
#include "web/dashboardhistoryquery_p.h"
#include "web/dashboardlivechannel_p.h"
#include "web/dashboardrequest_p.h"
#include "web/dashboardmetrics.h"
#include "web/httpaddress.h"
#include "metrics/metricsconstants.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimerEvent>

#include <microhttpd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcDashboard)

namespace web {

using namespace dashboard;

namespace {

// The request line that opens the live channel; every other one is HTTP.
const QByteArray kLiveRequest = QByteArrayLiteral("GET /api/live ");

const QByteArray kJsonType = QByteArrayLiteral("application/json");
// Names the request log's entry of a submit's answer.
const char *const kRequestEntryHeader = "X-Dashboard-Request";
const QByteArray kTextType = QByteArrayLiteral("text/plain; charset=utf-8");
constexpr double kNsPerSecond = 1e9;

// Page and API alike: nothing but this origin's own files, no framing by
// another site (a click on Send must be the user's), no referrer leaving.
const char *const kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The suffix is lowered first, so INDEX.HTML counts as html. An unknown suffix is sent as plain
// text, and the nosniff header that respond() adds keeps a browser from guessing another type.
QByteArray contentType(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return QByteArrayLiteral("text/html; charset=utf-8");
    if (suffix == QLatin1String("js"))
        return QByteArrayLiteral("text/javascript; charset=utf-8");
    if (suffix == QLatin1String("css"))
        return QByteArrayLiteral("text/css; charset=utf-8");
    if (suffix == QLatin1String("svg"))
        return QByteArrayLiteral("image/svg+xml");
    if (suffix == QLatin1String("png"))
        return QByteArrayLiteral("image/png");
    if (suffix == QLatin1String("json"))
        return kJsonType;
    return kTextType;
}

// A header the client did not send gives a null string, which reads as empty in the checks that
// use it. Latin-1 maps each byte to one character, so odd bytes cannot make the decoding fail.
QString header(MHD_Connection *connection, const char *name)
{
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? QString::fromLatin1(value) : QString();
}

QString peerOf(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return QStringLiteral("(unknown)");
    const QHostAddress address(info->client_addr);
    return address.toString();
}

// Reads errno as it stands now, so call it straight after the failing call, before anything else
// can change it.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// Accepts connections and hands their descriptors on, before any QTcpSocket
// reads from them.
class DashboardListener : public QTcpServer
{
public:
    explicit DashboardListener(std::function<void(qintptr)> incoming, QObject *parent)
        : QTcpServer(parent), m_incoming(std::move(incoming))
    {}

protected:
    // The base class is not called, as it would wrap the descriptor in a QTcpSocket. From here the
    // callback owns the descriptor and has to close it or pass it on.
    void incomingConnection(qintptr descriptor) override { m_incoming(descriptor); }

private:
    std::function<void(qintptr)> m_incoming;
};

// One HTTP request, from the first callback for it to onCompleted(), which deletes it. submitId is
// non-zero just while the request stands in a pending table, for a history query as for a submit.
// `answered` can become true before the connection is suspended, when the backend or the history
// replies within the call.
struct DashboardServer::Request
{
    MHD_Connection *connection = nullptr;
    bool submit = false;    // a submit, answered when its body is in
    bool forget = false;    // the submit is a forget (POST /api/forget)
    bool responded = false; // a response is queued
    bool tooLarge = false;
    QByteArray body;
    quint64 submitId = 0; // while the robot has it
    quint64 entry = 0;    // the submit's entry in the request log
    int deadline = 0;     // the server's timer of its deadline while the robot has it, 0 for none
    bool writes = false;  // its command writes: given up on, its outcome is unknown
    bool suspended = false;
    bool answered = false; // `reply` holds the robot's answer
    QJsonObject reply;
    // A GET of the history (routeHistory()): its query, answered with `code`.
    std::unique_ptr<DashboardHistoryQuery> history;
    unsigned code = MHD_HTTP_OK;
};

// A connection whose kind is not known yet, kept in m_sorting under its descriptor and freed by
// dropSorting(). sort() copies it for the hand-over; in that copy the notifier and timer pointers
// are already on their way to deletion and must not be used.
struct DashboardServer::Sorting
{
    int descriptor = -1;
    sockaddr_storage peer = {};
    socklen_t peerLength = 0;
    QString group;       // DashboardAccess::addressGroup() of the peer
    QElapsedTimer since; // from the connection's acceptance
    QSocketNotifier *notifier = nullptr;
    QTimer *timer = nullptr;
};

// The server's own record of a connection that libmicrohttpd serves, kept in m_httpConnections
// under its descriptor. The descriptor itself is libmicrohttpd's to close; this side at most shuts
// it down.
struct DashboardServer::HttpConnection
{
    int descriptor = -1;
    QString group;
    QString peer;
    // Runs while a request is not in: from the connection's acceptance, then
    // from each response's end. Its end cuts the connection off.
    QTimer *deadline = nullptr;
    bool served = false; // a request was answered: idle now, or a next one on its way
};

// libmicrohttpd's C callbacks.
struct DashboardHttpCallbacks
{
    // MHD_NO makes libmicrohttpd drop the connection without a response, so onRequest() returns
    // false only when no answer could be queued.
    static MHD_Result request(void *self, MHD_Connection *connection, const char *url,
                              const char *method, const char * /*version*/, const char *upload,
                              size_t *uploadSize, void **context)
    {
        auto **request = reinterpret_cast<DashboardServer::Request **>(context);
        return static_cast<DashboardServer *>(self)->onRequest(
                   connection, QByteArray(url), QByteArray(method), upload, uploadSize, request)
                   ? MHD_YES
                   : MHD_NO;
    }

    static void completed(void *self, MHD_Connection *connection, void **context,
                          MHD_RequestTerminationCode /*code*/)
    {
        // The context is cleared before the request goes, so that nothing can reach it through
        // libmicrohttpd once onCompleted() has deleted it.
        auto *request = static_cast<DashboardServer::Request *>(*context);
        *context = nullptr;
        if (request)
            static_cast<DashboardServer *>(self)->onCompleted(connection, request);
    }

    static void connection(void *self, MHD_Connection *connection, void ** /*socketContext*/,
                           MHD_ConnectionNotificationCode code)
    {
        // The start of a connection needs nothing here: toHttp() enters its record before
        // libmicrohttpd gets the descriptor.
        if (code == MHD_CONNECTION_NOTIFY_CLOSED)
            static_cast<DashboardServer *>(self)->onHttpClosed(connection);
    }

    // Nearly all of it is about clients (closed mid-request, refused by a
    // limit): within the bound of refusals.
    static void log(void *self, const char *format, va_list arguments)
    {
        if (!static_cast<DashboardServer *>(self)->m_refusals.admit())
            return;
        // vsnprintf() cuts a longer message to 511 bytes and still ends it with a zero.
        char text[512];
        std::vsnprintf(text, sizeof(text), format, arguments);
        qCWarning(lcDashboard).noquote() << "http:" << QString::fromLocal8Bit(text).trimmed();
    }
};

DashboardServer::Settings::Settings()
    : submitTimeoutMs(kDefaultSubmitTimeoutMs), helloTimeoutMs(kDefaultHelloTimeoutMs),
      maxQueuedBytes(kDefaultMaxQueuedBytes), historyMaxBytesPerRobot(kHistoryMaxBytesPerRobot),
      historyMaxBytes(kHistoryMaxBytes), requestTimeoutMs(kDefaultHttpRequestTimeoutMs),
      historyTimeoutMs(kDefaultHistoryQueryTimeoutMs)
{}

DashboardServer::DashboardServer(DashboardBackend *backend, QObject *parent)
    : QObject(parent), m_backend(backend)
{
    // Single shot, because runHttp() sets the timer anew after each pass from the timeout
    // libmicrohttpd gives.
    m_httpTimer.setSingleShot(true);
    connect(&m_httpTimer, &QTimer::timeout, this, &DashboardServer::runHttp);
}

DashboardServer::~DashboardServer()
{
    close();
}

// Starts afresh: whatever an earlier call opened is closed first, and a failure at any step closes
// again, so nothing stays half open. The page is loaded and the HTTP daemon is running before the
// port opens, so a connection finds both in place.
bool DashboardServer::listen(const Settings &settings, QString *error)
{
    auto fail = [this, error](const QString &why) {
        close();
        if (error)
            *error = why;
        return false;
    };
    close();
    // Checked before anything is opened. The any-address does not count as loopback, so listening
    // on all interfaces needs a token too.
    if (!settings.address.isLoopback() && settings.token.isEmpty())
        return fail(QStringLiteral("the dashboard on %1 is reachable from other machines and "
                                   "needs a token (--http-token-file FILE, or the one generated "
                                   "on first start); only a loopback address needs none")
                        .arg(settings.address.toString()));
    m_settings = settings;
    m_access = DashboardAccess(settings.token, settings.address.isLoopback());
    const QString root = settings.root.isEmpty() ? defaultRoot() : settings.root;
    // loadPage() and startHttp() write `error` themselves, so their failures only need the
    // close().
    if (!loadPage(root, error)) {
        close();
        return false;
    }
    if (!startHttp(error)) {
        close();
        return false;
    }

    m_listener =
        new DashboardListener([this](qintptr descriptor) { onIncoming(descriptor); }, this);
    if (!m_listener->listen(settings.address, settings.port))
        return fail(QStringLiteral("cannot listen on %1 port %2: %3")
                        .arg(settings.address.toString())
                        .arg(settings.port)
                        .arg(m_listener->errorString()));
    // The listener reports connections from the event loop, so none can reach toLive() before this
    // call has returned with the channel in place.
    m_live = new DashboardLiveChannel(
        m_backend, m_access,
        DashboardLiveChannel::Limits{settings.helloTimeoutMs, settings.maxQueuedBytes,
                                     settings.historyMaxBytesPerRobot, settings.historyMaxBytes},
        m_refusals, m_requests, this);
    connect(m_live, &DashboardLiveChannel::clientDropped, this,
            &DashboardServer::liveClientDropped);
    m_live->setHistoryApi(m_history != nullptr);
    // A new listening starts with a full allowance of log lines, whatever an earlier one used up.
    m_refusals.restart();
    qCInfo(lcDashboard).noquote() << "dashboard at" << url() << "serving" << root
                                  << (m_access.needsToken() ? "(token required)" : "(no login)");
    return true;
}

// Can be called at any time and more than once, since each part is skipped when it is not there.
// The listener goes first so that no new descriptor comes in while the connections being sorted,
// the live channel and the HTTP daemon are taken down after it.
void DashboardServer::close()
{
    delete m_listener;
    m_listener = nullptr;
    // values() makes a copy of the list; dropSorting() removes entries from m_sorting, which would
    // upset a loop over the hash itself.
    for (Sorting *sorting : m_sorting.values())
        dropSorting(sorting, true);
    delete m_live;
    m_live = nullptr;
    stopHttp();
    m_files.clear();
}

// Can be called before or after listen(): listen() tells a new channel whether there is a history,
// and here a channel that already exists is told.
void DashboardServer::setHistory(DashboardHistory *history)
{
    m_history = history;
    if (m_live)
        m_live->setHistoryApi(history != nullptr);
}

bool DashboardServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

QHostAddress DashboardServer::serverAddress() const
{
    return m_listener ? m_listener->serverAddress() : QHostAddress();
}

// The port in use, not the one asked for: with port 0 in the settings this is the one the system
// chose. It is 0 while nothing listens.
quint16 DashboardServer::serverPort() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

// An IPv6 address is put in brackets, as its own colons would otherwise run into the one before
// the port.
QString DashboardServer::url() const
{
    const QHostAddress address = serverAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("http://%1:%2/").arg(host).arg(serverPort());
}

int DashboardServer::liveClientCount() const
{
    return m_live ? m_live->clientCount() : 0;
}

int DashboardServer::liveHandshakingCount() const
{
    return m_live ? m_live->handshakingCount() : 0;
}

int DashboardServer::liveHelloPendingCount() const
{
    return m_live ? m_live->helloPendingCount() : 0;
}

quint64 DashboardServer::droppedLiveClients() const
{
    return m_live ? m_live->droppedClients() : 0;
}

// Takes the first folder, relative to the program's own, that holds an index.html. The source
// folder at the end is returned unchecked; if the page is missing there too, loadPage() reports
// it.
QString DashboardServer::defaultRoot()
{
    const QDir programFolder(QCoreApplication::applicationDirPath());
    for (const char *relative : {ZU_DASHBOARD_INSTALLED_ROOT, ZU_DASHBOARD_HELPER_ROOT}) {
        const QString installed = programFolder.filePath(QString::fromUtf8(relative));
        if (QFileInfo::exists(installed + QStringLiteral("/index.html")))
            return QDir::cleanPath(installed);
    }
    return QStringLiteral(ZU_DASHBOARD_SOURCE_ROOT);
}

bool DashboardServer::parseAddress(const QString &text, QHostAddress &address, quint16 &port,
                                   QString *error)
{
    return parseHttpAddress(text, address, port, error);
}

// --- the page's files -----------------------------------------------------

bool DashboardServer::loadPage(const QString &root, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QDir folder(root);
    // Checked first, since route() answers "/" with this file.
    if (!QFileInfo::exists(folder.filePath(QStringLiteral("index.html"))))
        return fail(QStringLiteral("no dashboard page in %1 (index.html is missing)").arg(root));
    // The page is read into memory once. Requests are then matched against the keys of m_files and
    // never touch the file system, so a path with ".." in it simply has no entry. A file changed
    // on disk shows after the next listen().
    QDirIterator files(root, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (m_files.size() >= kMaxPageFiles)
            return fail(QStringLiteral("more than %1 files in %2").arg(kMaxPageFiles).arg(root));
        QFile file(path);
        // The size is looked at before the file is read, so an oversized one is never loaded.
        if (file.size() > kMaxPageFileBytes)
            return fail(
                QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kMaxPageFileBytes));
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        // The key is the path a browser asks for: css/page.css under the root becomes
        // /css/page.css.
        const QByteArray key = '/' + folder.relativeFilePath(path).toUtf8();
        m_files.insert(key, PageFile{file.readAll(), contentType(path)});
    }
    return true;
}

// --- connections: live channel or HTTP -----------------------------------

template <typename T>
int DashboardServer::countGroup(const QHash<int, T *> &hash, const QString &group)
{
    // A scan over the whole table. It stays short because both tables it is used on, the
    // connections being sorted and the HTTP ones, are bounded by their callers.
    int count = 0;
    for (const T *entry : hash)
        count += entry->group == group ? 1 : 0;
    return count;
}

// Owns the descriptor from here: every early return closes it, and otherwise it goes into
// m_sorting. The overall bound is checked before the one per address, as it needs no look at the
// peer.
void DashboardServer::onIncoming(qintptr descriptor)
{
    const int fd = int(descriptor);
    if (m_sorting.size() >= kMaxSortingConnections) {
        logRefusal(QStringLiteral("a connection: %1 already waiting for their first bytes")
                       .arg(kMaxSortingConnections));
        ::close(fd);
        return;
    }
    auto sorting = std::make_unique<Sorting>();
    // Started now because toHttp() takes the time spent sorting off the request's deadline; a
    // client gains nothing by sending its first bytes late.
    sorting->since.start();
    sorting->peerLength = sizeof(sorting->peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&sorting->peer), &sorting->peerLength) !=
        0) {
        ::close(fd); // gone already
        return;
    }
    const QHostAddress address(reinterpret_cast<const sockaddr *>(&sorting->peer));
    sorting->group = DashboardAccess::addressGroup(address);
    if (countGroup(m_sorting, sorting->group) >= kMaxSortingPerAddress) {
        logRefusal(QStringLiteral("a connection from %1: %2 from %3 already waiting for their "
                                  "first bytes")
                       .arg(address.toString())
                       .arg(kMaxSortingPerAddress)
                       .arg(sorting->group));
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Readable only once the bytes that tell the two apart are in (or the
    // peer has closed): no wake-up for every byte of a slow client.
    const int lowWater = kLiveRequest.size();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof(lowWater));

    // The unique_ptr freed the record on the early returns above. From here m_sorting holds it and
    // dropSorting() deletes it.
    Sorting *waiting = sorting.release();
    waiting->descriptor = fd;
    waiting->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(waiting->notifier, &QSocketNotifier::activated, this,
            [this, waiting] { sort(waiting); });
    waiting->timer = new QTimer(this);
    waiting->timer->setSingleShot(true);
    connect(waiting->timer, &QTimer::timeout, this,
            [this, waiting] { dropSorting(waiting, true); });
    // A peer that sends fewer bytes than the low-water mark and stays connected does not wake the
    // notifier. This timer is what ends such a wait.
    waiting->timer->start(kSortTimeoutMs);
    m_sorting.insert(fd, waiting);
}

void DashboardServer::sort(Sorting *sorting)
{
    const int fd = sorting->descriptor;
    char head[64];
    // MSG_PEEK leaves the bytes in the socket, so that the WebSocket side or libmicrohttpd reads
    // the request from its start.
    const ssize_t got = ::recv(fd, head, size_t(kLiveRequest.size()), MSG_PEEK);
    // Nothing to read after all: the notifier and the timer stay as they are, and the next wake-up
    // tries again.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got < 0) {
        dropSorting(sorting, true);
        return;
    }
    // Back to the usual mark of one byte. With the old one the new owner would not be woken for
    // the tail of a message shorter than the live request's 14 bytes.
    const int lowWater = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof(lowWater));
    // The pattern ends in a space, so /api/live has to be the whole path: /api/lives or a query
    // after it goes to HTTP. So does a peer that sent less than the pattern before it closed;
    // libmicrohttpd then deals with the end of the connection.
    const bool live =
        got == kLiveRequest.size() && std::memcmp(head, kLiveRequest.constData(), size_t(got)) == 0;
    const Sorting sorted = *sorting; // its descriptor, peer and age outlive it
    // Dropped before the hand-over, or this notifier would go on firing on a descriptor that the
    // new owner also watches.
    dropSorting(sorting, false);
    if (live)
        toLive(sorted);
    else
        toHttp(sorted);
}

// Takes a connection out of m_sorting and frees its record; `sorting` is gone on return. With
// `closeDescriptor` false the descriptor is left open and the caller has to pass it on. The
// notifier is off before the close, since the system may give the same number to the next
// connection.
void DashboardServer::dropSorting(Sorting *sorting, bool closeDescriptor)
{
    m_sorting.remove(sorting->descriptor);
    // Possibly called from their own signals: stopped now, deleted later.
    sorting->notifier->setEnabled(false);
    sorting->notifier->deleteLater();
    sorting->timer->stop();
    sorting->timer->deleteLater();
    if (closeDescriptor)
        ::close(sorting->descriptor);
    delete sorting;
}

void DashboardServer::toLive(const Sorting &sorting)
{
    const int descriptor = sorting.descriptor;
    // The WebSocket handshake is bounded as the sorting before it is: the
    // token and the page limit are checked only once it is done.
    if (m_live->handshakingCount() >= kMaxSortingConnections) {
        logRefusal(QStringLiteral("a live channel connection: %1 already in the WebSocket "
                                  "handshake")
                       .arg(kMaxSortingConnections));
        ::close(descriptor);
        return;
    }
    if (m_live->handshakingCount(sorting.group) >= kMaxSortingPerAddress) {
        logRefusal(QStringLiteral("a live channel connection from %1: %2 already in the "
                                  "WebSocket handshake")
                       .arg(sorting.group)
                       .arg(kMaxSortingPerAddress));
        ::close(descriptor);
        return;
    }
    // Made without a parent, so until adopt() is reached this function has to delete it.
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        qCWarning(lcDashboard).noquote()
            << "cannot take a live channel connection:" << socket->errorString();
        // A failed setSocketDescriptor() leaves the descriptor with the caller, so both the socket
        // and the descriptor are disposed of here.
        delete socket;
        ::close(descriptor);
        return;
    }
    m_live->adopt(socket);
}

void DashboardServer::toHttp(const Sorting &sorting)
{
    const int descriptor = sorting.descriptor;
    const QString peer = QHostAddress(reinterpret_cast<const sockaddr *>(&sorting.peer)).toString();
    // Refused here, before libmicrohttpd's own limits (the same numbers, a
    // backstop), so that the log says why and an IPv6 peer counts by its /64.
    if (m_httpConnections.size() >= kMaxHttpConnections) {
        logRefusal(QStringLiteral("an HTTP connection from %1: %2 open")
                       .arg(peer)
                       .arg(kMaxHttpConnections));
        ::close(descriptor);
        return;
    }
    if (countGroup(m_httpConnections, sorting.group) >= kMaxHttpConnectionsPerAddress) {
        logRefusal(QStringLiteral("an HTTP connection from %1: %2 open from %3")
                       .arg(peer)
                       .arg(kMaxHttpConnectionsPerAddress)
                       .arg(sorting.group));
        ::close(descriptor);
        return;
    }

    // From here the record stands for the connection in the counts above, until onHttpClosed() or
    // the failure branch below removes it.
    auto *connection = new HttpConnection;
    connection->descriptor = descriptor;
    connection->group = sorting.group;
    connection->peer = peer;
    connection->deadline = new QTimer(this);
    connection->deadline->setSingleShot(true);
    // The lambda may hold the bare pointer because the timer is deleted wherever the record is, so
    // it cannot fire for a record that is gone.
    connect(connection->deadline, &QTimer::timeout, this, [this, connection] {
        if (!connection->served) // else most likely a keep-alive connection left idle
            logRefusal(QStringLiteral("an HTTP request from %1: not in after %2 ms")
                           .arg(connection->peer)
                           .arg(m_settings.requestTimeoutMs));
        // libmicrohttpd sees the end of the connection and closes it (and
        // onHttpClosed() forgets it) in its next run.
        ::shutdown(connection->descriptor, SHUT_RDWR);
        scheduleHttp();
    });
    // The limit counts from the acceptance: with 10000 ms allowed and 2500 ms spent sorting, 7500
    // ms are left. qMax() turns an overdrawn limit into 0, which ends the connection at the next
    // turn of the event loop.
    connection->deadline->start(
        int(qMax<qint64>(0, m_settings.requestTimeoutMs - sorting.since.elapsed())));
    // Entered before MHD_add_connection(), which can already call back: onHttpClosed() must find
    // the record by its descriptor.
    m_httpConnections.insert(descriptor, connection);
    // Closes the descriptor itself when it cannot take the connection.
    if (MHD_add_connection(m_http, descriptor, reinterpret_cast<const sockaddr *>(&sorting.peer),
                           sorting.peerLength) != MHD_YES) {
        logRefusal(QStringLiteral("an HTTP connection from %1: %2").arg(peer, errnoText()));
        // Unless libmicrohttpd has reported it closed already.
        if (HttpConnection *refused = m_httpConnections.take(descriptor)) {
            delete refused->deadline;
            delete refused;
        }
    }
    // Queued so that libmicrohttpd takes up the new connection in a run soon, without waiting for
    // its epoll descriptor or a timeout.
    scheduleHttp();
}

// Finds the server's record through the descriptor. Null when libmicrohttpd gives no descriptor or
// the record is already gone, so each caller checks.
DashboardServer::HttpConnection *DashboardServer::httpConnection(MHD_Connection *connection) const
{
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? m_httpConnections.value(int(info->connect_fd), nullptr) : nullptr;
}

// Ends the wait for the client: its request is in, or has been answered without the rest.
// onCompleted() starts the same timer again for the next request on the connection.
void DashboardServer::requestIn(MHD_Connection *connection)
{
    if (HttpConnection *entry = httpConnection(connection))
        entry->deadline->stop();
}

void DashboardServer::onHttpClosed(MHD_Connection *connection)
{
    HttpConnection *entry = httpConnection(connection);
    if (!entry)
        return;
    // The record goes together with the connection. Left behind, it would count against the limits
    // and sit under a descriptor number that the system can give to a later connection.
    m_httpConnections.remove(entry->descriptor);
    delete entry->deadline;
    delete entry;
}

// --- libmicrohttpd in this event loop --------------------------------------

bool DashboardServer::startHttp(QString *error)
{
    // No listening socket, as the listener above accepts; epoll, as it gives one descriptor for a
    // QSocketNotifier to watch; suspend and resume for requests that wait for an answer. No flag
    // asks for a thread, so the callbacks run on this one. The options below are variadic: each
    // value needs the very type libmicrohttpd reads, hence the casts to unsigned.
    const unsigned flags =
        MHD_USE_NO_LISTEN_SOCKET | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    // The logger first, so that it gets the messages about the other options too.
    m_http = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &DashboardHttpCallbacks::request, this,
        MHD_OPTION_EXTERNAL_LOGGER, &DashboardHttpCallbacks::log, this, MHD_OPTION_CONNECTION_LIMIT,
        unsigned(kMaxHttpConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        unsigned(kMaxHttpConnectionsPerAddress), MHD_OPTION_CONNECTION_TIMEOUT,
        kHttpIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kHttpConnectionMemoryBytes,
        MHD_OPTION_NOTIFY_COMPLETED, &DashboardHttpCallbacks::completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &DashboardHttpCallbacks::connection, this, MHD_OPTION_END);
    if (!m_http) {
        if (error)
            *error = QStringLiteral("cannot start the HTTP server (libmicrohttpd)");
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(m_http, MHD_DAEMON_INFO_EPOLL_FD);
    // The daemon stays in m_http on this failure; listen() calls close(), which stops it.
    if (!info) {
        if (error)
            *error = QStringLiteral("the HTTP server has no epoll descriptor");
        return false;
    }
    m_httpNotifier = new QSocketNotifier(info->epoll_fd, QSocketNotifier::Read, this);
    connect(m_httpNotifier, &QSocketNotifier::activated, this, &DashboardServer::runHttp);
    return true;
}

void DashboardServer::stopHttp()
{
    if (!m_http)
        return;
    // libmicrohttpd must not be stopped with a connection suspended.
    const QList<Request *> pending = m_pendingSubmits.values() + m_pendingHistory.values();
    // Each request leaves its table before its connection is resumed, so a reply that comes later
    // finds no id and is dropped. An id comes from one counter and stands in at most one of the
    // two tables, so removing it from both is right for either kind. The requests are not deleted
    // here: libmicrohttpd reports them completed when it stops, and onCompleted() frees them.
    for (Request *request : pending) {
        m_pendingSubmits.remove(request->submitId);
        m_pendingHistory.remove(request->submitId);
        request->submitId = 0;
        stopDeadline(request);
        if (request->suspended)
            MHD_resume_connection(request->connection);
        request->suspended = false;
    }
    // Deleted before the daemon stops, since it watches the daemon's epoll descriptor, which is
    // closed with it.
    delete m_httpNotifier;
    m_httpNotifier = nullptr;
    m_httpTimer.stop();
    MHD_stop_daemon(m_http);
    m_http = nullptr;
    // Each reported closed by now; none is left behind if one was not.
    for (HttpConnection *connection : qAsConst(m_httpConnections)) {
        delete connection->deadline;
        delete connection;
    }
    m_httpConnections.clear();
}

// Asks for a pass of runHttp() from the event loop instead of running it inside the caller. The
// flag folds several calls in one turn into a single pass.
void DashboardServer::scheduleHttp()
{
    if (m_httpRunQueued)
        return;
    m_httpRunQueued = true;
    QMetaObject::invokeMethod(this, &DashboardServer::runHttp, Qt::QueuedConnection);
}

void DashboardServer::runHttp()
{
    // Cleared before the work, so that a scheduleHttp() made during the pass queues another one.
    m_httpRunQueued = false;
    if (!m_http)
        return;
    if (m_inHttpRun) { // from one of its callbacks: MHD_run() is not reentrant
        m_httpRunAgain = true;
        return;
    }
    // libmicrohttpd takes a connection a step or two further in each run and
    // says by a timeout of 0 that it can go on at once (a response to send,
    // the next request to read): it runs again here, not after another turn
    // of the event loop, within a bound that leaves the loop its turn.
    m_inHttpRun = true;
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    bool timed = false;
    for (int run = 0; run < kMaxHttpRunsPerPass && m_http; ++run) {
        m_httpRunAgain = false;
        MHD_run(m_http);
        // MHD_NO here means that libmicrohttpd waits for nothing but its sockets; `timed` is then
        // false and the timer is stopped below.
        timed = m_http && MHD_get_timeout(m_http, &timeout) == MHD_YES;
        // Goes round again only if a callback asked for it or libmicrohttpd has work at once. A
        // timeout of 200 ms, for example, ends the loop and goes to the timer.
        if (!m_httpRunAgain && !(timed && timeout == 0))
            break;
    }
    m_inHttpRun = false;
    // The bound ran out with another run still asked for. A timeout of 0 hands it to the timer, so
    // the request for it is not lost.
    if (m_httpRunAgain) {
        m_httpRunAgain = false;
        timed = true;
        timeout = 0;
    }
    if (!m_http)
        return;
    // QTimer takes an int of milliseconds, so a longer timeout is cut to INT_MAX. Waking up early
    // does no more than one extra pass.
    if (timed)
        m_httpTimer.start(int(qMin<MHD_UNSIGNED_LONG_LONG>(timeout, INT_MAX)));
    else
        m_httpTimer.stop();
}

// Called several times for one request: first with the headers, when the context is still null;
// then for each piece of a body; then with no bytes left, when the request is in; and once more
// after a suspended connection is resumed. What the call means is read from the fields of the
// request, so the order of the checks matters.
bool DashboardServer::onRequest(MHD_Connection *connection, const QByteArray &path,
                                const QByteArray &method, const char *upload, size_t *uploadSize,
                                Request **context)
{
    Request *request = *context;
    if (!request) { // the first call: the request line and headers are in
        request = new Request;
        request->connection = connection;
        *context = request;
        const bool handled = route(connection, request, path, method);
        // Submits and history queries are answered in a later call. Every other route has queued
        // its response by now, and later calls only swallow the body.
        request->responded = !request->submit && !request->history;
        return handled;
    }
    const size_t uploaded = *uploadSize;
    *uploadSize = 0; // every byte is taken, kept or not
    if (request->responded)
        return true;
    if (uploaded > 0) {
        // Past the bound the rest is read and dropped (libmicrohttpd takes a
        // response only once the body is in).
        if (request->tooLarge || request->body.size() + qint64(uploaded) > kMaxRequestBodyBytes) {
            // The flag stays set after the buffer is emptied. Without it, the next small piece
            // would fit the bound again and a fragment would pass for the whole body.
            request->tooLarge = true;
            request->body.clear();
        } else {
            request->body.append(upload, int(uploaded));
        }
        return true;
    }
    // No bytes in this call, so the body is complete and a response can be queued.
    if (request->tooLarge) {
        request->responded = true;
        return refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE, kStatusTooLarge,
                      QStringLiteral("a request has at most %1 bytes").arg(kMaxRequestBodyBytes));
    }
    // Comes before the dispatch below: without it the call after a resume would send the same
    // command to the robot a second time.
    if (request->answered) { // resumed with the robot's reply (or the history's answer)
        request->responded = true;
        return respondJson(connection, request->code, request->reply, request->entry);
    }
    if (request->submitId != 0)
        return true; // still with the robot
    if (request->history)
        return startHistory(connection, request);
    return handleSubmit(connection, request);
}

// Runs when a request ends, answered or broken off by the client. Taking its id out of the tables
// is what lets a late reply come in without finding the deleted request; a command's entry in the
// request log is still written then, as that needs no request.
void DashboardServer::onCompleted(MHD_Connection *connection, Request *request)
{
    if (request->submitId != 0) {
        m_pendingSubmits.remove(request->submitId);
        m_pendingHistory.remove(request->submitId);
    }
    stopDeadline(request);
    delete request;
    // The next request on the connection has as long as the first.
    if (HttpConnection *entry = httpConnection(connection)) {
        entry->served = true;
        entry->deadline->start(m_settings.requestTimeoutMs);
    }
}

bool DashboardServer::route(MHD_Connection *connection, Request *request, const QByteArray &path,
                            const QByteArray &method)
{
    // HEAD goes the way of GET: the same response is queued, and libmicrohttpd leaves out the
    // body.
    const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
    const bool api = path.startsWith("/api/");
    // Without a metrics object the path falls through to the page's files and, unless a file has
    // that name, ends as not found.
    if (path == "/metrics" && m_metrics)
        return respondMetrics(connection, method);

    if (!api) {
        if (!get)
            return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kStatusBadRequest,
                          QStringLiteral("the page's files are only read"));
        // The page's files go out without a token check, which guards the API and the metrics, so
        // nothing confidential belongs in the root folder.
        const auto file = m_files.constFind(path == "/" ? QByteArrayLiteral("/index.html") : path);
        if (file == m_files.constEnd())
            return respond(connection, MHD_HTTP_NOT_FOUND, "not found\n", kTextType);
        return respond(connection, MHD_HTTP_OK, file->bytes, file->type, true);
    }

    if (DashboardHistoryQuery::isHistoryPath(path))
        return routeHistory(connection, request, path, method);
    const bool snapshot = path == "/api/snapshot";
    const bool forget = path == "/api/forget";
    // A forget takes the way of a submit: POST, the right to act, a JSON body, a pending id and a
    // deadline. Only the parsing, the backend call and the request log tell them apart.
    const bool submit = path == "/api/submit" || forget;
    if (!snapshot && !submit)
        return refuse(
            connection, MHD_HTTP_NOT_FOUND, kStatusBadRequest,
            QStringLiteral("no such request: %1").arg(QString::fromUtf8(path.left(kMaxNameChars))));
    if ((snapshot && !get) || (submit && method != MHD_HTTP_METHOD_POST))
        return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kStatusBadRequest,
                      snapshot ? QStringLiteral("the snapshot is read with GET")
                               : QStringLiteral("a request is submitted with POST"));

    // A submit or a forget asks for the right to act, a snapshot only for the right to read.
    const DashboardAccess::Verdict verdict = m_access.checkRequest(
        submit ? DashboardAccess::Act : DashboardAccess::Read, header(connection, "Authorization"),
        header(connection, "Origin"), header(connection, "Host"));
    if (verdict != DashboardAccess::Allowed) {
        // The empty reason keeps logRefusal() from counting: refuse() counts just below, and one
        // refusal must add one to the metrics.
        logRefusal(QStringLiteral("%1 %2 from %3: %4")
                       .arg(QString::fromLatin1(method), QString::fromUtf8(path),
                            peerOf(connection), DashboardAccess::reason(verdict)),
                   QString());
        if (verdict == DashboardAccess::Unauthorized)
            return refuse(connection, MHD_HTTP_UNAUTHORIZED, kStatusUnauthorized,
                          DashboardAccess::reason(verdict));
        return refuse(connection, MHD_HTTP_FORBIDDEN, kStatusForbidden,
                      DashboardAccess::reason(verdict));
    }

    if (snapshot)
        return respondJson(connection, MHD_HTTP_OK, this->snapshot());

    // A plain HTML form cannot send this type. The prefix match lets a parameter through, as in
    // "application/json; charset=utf-8".
    if (!header(connection, "Content-Type")
             .startsWith(QLatin1String(kJsonType), Qt::CaseInsensitive))
        return refuse(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, kStatusBadRequest,
                      QStringLiteral("a request is sent as application/json"));
    bool lengthOk = false;
    const qint64 length = header(connection, "Content-Length").toLongLong(&lengthOk);
    // Refuses early, before the body is sent, when the client declares its length. A chunked body
    // has no such header, lengthOk is then false, and onRequest() keeps the bound as the bytes
    // come in.
    if (lengthOk && length > kMaxRequestBodyBytes)
        return refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE, kStatusTooLarge,
                      QStringLiteral("a request has at most %1 bytes").arg(kMaxRequestBodyBytes));
    // Returning true with no response queued makes libmicrohttpd read on; onRequest() collects the
    // body and then calls handleSubmit().
    request->submit = true;
    request->forget = forget;
    return true;
}

// Parses the body, enters the request in m_pendingSubmits with a deadline, and hands it to the
// backend. If the reply comes within that call it is sent at once; otherwise the connection is
// suspended until finishSubmit().
bool DashboardServer::handleSubmit(MHD_Connection *connection, Request *request)
{
    // Answered here, unless it goes to the robot.
    request->responded = true;
    QString robot;
    QJsonObject command;
    core::Command parsed; // the command as the core reads it, parsed once
    QString reason;
    if (request->forget
            ? !DashboardRequest::parseForget(request->body, robot, &reason)
            : !DashboardRequest::parseSubmit(request->body, robot, command, parsed, &reason))
        return refuse(connection, MHD_HTTP_BAD_REQUEST, kStatusBadRequest, reason);
    const QDateTime received = QDateTime::currentDateTimeUtc();
    const HttpConnection *peer = httpConnection(connection);
    const QString origin = peer ? peer->peer : peerOf(connection);
    // Taken before the bound is checked, so that a command turned away as busy has a number for
    // its log entry and its answer too. submitId is still 0 on that path, so onCompleted() leaves
    // the tables alone.
    const quint64 id = m_nextSubmitId++; // and its entry's in the request log
    request->entry = id;
    if (m_pendingSubmits.size() >= kMaxPendingSubmits) {
        const QJsonObject busy = DashboardBackend::makeReply(
            kStatusBusy,
            QStringLiteral("%1 requests are already waiting for robots").arg(kMaxPendingSubmits));
        // Counted by hand because the answer goes through respondJson(), which can carry the
        // entry's number, and not through refuse().
        countRefusal(kStatusBusy);
        if (!request->forget)
            logRequest(id, received, robot, command, busy, origin);
        return respondJson(connection, MHD_HTTP_SERVICE_UNAVAILABLE, busy, id);
    }

    // Entered before the backend is called, since it may reply within the call and finishSubmit()
    // then has to find the id.
    request->submitId = id;
    request->responded = false;
    m_pendingSubmits.insert(id, request);
    request->writes = core::writes(parsed);
    // A timer of the server's own (timerEvent()), not a QTimer per submit:
    // killed where it ends, from whichever call, with nothing left to delete later.
    request->deadline = startTimer(m_settings.submitTimeoutMs);
    // timerEvent() is given only a timer's number; this table leads from it to the submit.
    m_submitDeadlines.insert(request->deadline, id);

    // Noted when the robot answers, even after the page's deadline or
    // with the page gone: the list shows what became of the command.
    QPointer<DashboardServer> self(this);
    QElapsedTimer roundTrip;
    roundTrip.start();
    // Everything is captured by value, as the request and its connection may be gone when the
    // robot answers. `self` turns null if the server itself is destroyed first.
    auto finished = [self, id, received, robot, command, origin, roundTrip,
                     forget = request->forget](const QJsonObject &reply) {
        if (!self)
            return;
        if (!forget)
            self->logRequest(id, received, robot, command, reply, origin);
        if (!forget && self->m_metrics)
            self->m_metrics->commandAnswered(robot, command, reply,
                                             double(roundTrip.nsecsElapsed()) / kNsPerSecond);
        // Comes after the log entry, so that the entry named in the answer's header exists by the
        // time the page reads it.
        self->finishSubmit(id, reply);
    };
    // Who asked, for a backend's log of writes: the peer, and the token's
    // use (never the token).
    const QString asker =
        QStringLiteral("dashboard http %1%2")
            .arg(origin, m_access.needsToken() ? QStringLiteral(" with the token") : QString());
    if (request->forget)
        m_backend->forget(robot, finished);
    else
        m_backend->submitParsed(asker, robot, command, parsed, finished);
    // The reply came through finishSubmit() while `suspended` was still false, so nothing was
    // resumed. Suspending now would leave the connection waiting for a reply that has already been
    // used up.
    if (request->answered) { // answered before submit() returned
        request->responded = true;
        return respondJson(connection, MHD_HTTP_OK, request->reply, id);
    }
    // The client's deadline stops here; left running it would shut the connection down while the
    // robot is still at work.
    requestIn(connection); // with the robot, which the submit's own deadline bounds
    MHD_suspend_connection(connection);
    request->suspended = true;
    return true;
}

// Ends a submit with the robot's reply or the deadline's. The HTTP code stays 200 in both cases,
// since request->code is not touched: what went wrong is in the reply's "status".
void DashboardServer::finishSubmit(quint64 id, const QJsonObject &reply)
{
    Request *request = m_pendingSubmits.take(id);
    if (!request)
        return; // answered already (by the deadline), or the client is gone
    request->submitId = 0;
    stopDeadline(request);
    // A reply without a textual status is replaced, so the client finds one in every answer. The
    // request log has been given the reply as it came.
    request->reply =
        reply.value(QLatin1String("status")).isString()
            ? reply
            : DashboardBackend::makeReply(kStatusBadRequest,
                                          QStringLiteral("the robot's reply has no status"));
    // Set before the connection is resumed, because the run below calls onRequest(), which looks
    // at it. If this is already inside a run, runHttp() only notes that another one is needed.
    request->answered = true;
    if (request->suspended) {
        request->suspended = false;
        MHD_resume_connection(request->connection);
        // Answered now, in this turn of the event loop: libmicrohttpd writes
        // the response in the run that takes the connection back.
        runHttp();
    }
}

// Handles the deadlines of history queries and submits, told apart by the table that holds the
// timer's number; other timers go to the base class. Such a timer repeats until it is killed,
// which finishHistory() and finishSubmit() do through stopDeadline().
void DashboardServer::timerEvent(QTimerEvent *event)
{
    const auto history = m_historyDeadlines.constFind(event->timerId());
    if (history != m_historyDeadlines.constEnd()) {
        finishHistory(history.value(), MHD_HTTP_SERVICE_UNAVAILABLE,
                      DashboardBackend::makeReply(
                          kStatusTimeout, QStringLiteral("the history did not answer in %1 ms")
                                              .arg(m_settings.historyTimeoutMs)));
        return;
    }
    const auto deadline = m_submitDeadlines.constFind(event->timerId());
    if (deadline == m_submitDeadlines.constEnd()) {
        QObject::timerEvent(event);
        return;
    }
    // Copied out, since finishSubmit() removes the table's entry that `deadline` points to.
    const quint64 id = deadline.value();
    const Request *request = m_pendingSubmits.value(id, nullptr);
    if (!request) { // not left running past its submit; never one behind
        killTimer(event->timerId());
        m_submitDeadlines.remove(event->timerId());
        return;
    }
    // Given up on after a write may have run, the page is told that its
    // outcome is unknown, not merely that it timed out.
    const QString why =
        QStringLiteral("no answer from the robot in %1 ms").arg(m_settings.submitTimeoutMs);
    finishSubmit(id, DashboardBackend::makeReply(kStatusTimeout, request->writes
                                                                     ? core::outcomeUnknown(why)
                                                                     : why));
}

// Reached from the answer, from the request's end and from stopHttp(), so a second call has to do
// nothing: the 0 set at the end sees to that. The timer stands in one of the two tables, and
// removing it from the other has no effect.
void DashboardServer::stopDeadline(Request *request)
{
    if (request->deadline == 0)
        return;
    killTimer(request->deadline);
    m_submitDeadlines.remove(request->deadline);
    m_historyDeadlines.remove(request->deadline);
    request->deadline = 0;
}

// --- the history ----------------------------------------------------------

namespace {

// libmicrohttpd's callback for each query parameter, in their order.
MHD_Result collectArgument(void *arguments, MHD_ValueKind /*kind*/, const char *key,
                           const char *value)
{
    // A parameter without "=" has a null value and is kept as an empty string. One given twice is
    // appended twice, so the parser sees both.
    static_cast<DashboardHistoryQuery::Arguments *>(arguments)->append(
        {QString::fromUtf8(key), value ? QString::fromUtf8(value) : QString()});
    // MHD_YES asks for the next parameter; MHD_NO would end the walk here.
    return MHD_YES;
}

} // namespace

// The backend's snapshot with one member added: whether this server has a history to ask. It is
// looked up at each call, so it follows setHistory().
QJsonObject DashboardServer::snapshot() const
{
    QJsonObject snapshot = m_backend->snapshot();
    snapshot.insert(QStringLiteral("historyApi"), m_history != nullptr);
    return snapshot;
}

bool DashboardServer::routeHistory(MHD_Connection *connection, Request *request,
                                   const QByteArray &path, const QByteArray &method)
{
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
        return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kStatusBadRequest,
                      QStringLiteral("the history is read with GET"));
    const DashboardAccess::Verdict verdict =
        m_access.checkRequest(DashboardAccess::Read, header(connection, "Authorization"),
                              header(connection, "Origin"), header(connection, "Host"));
    if (verdict != DashboardAccess::Allowed) {
        // As in route(), the empty reason leaves the counting to refuse().
        logRefusal(QStringLiteral("%1 %2 from %3: %4")
                       .arg(QString::fromLatin1(method),
                            QString::fromUtf8(path.left(kMaxNameChars)), peerOf(connection),
                            DashboardAccess::reason(verdict)),
                   QString());
        return refuse(
            connection,
            verdict == DashboardAccess::Unauthorized ? MHD_HTTP_UNAUTHORIZED : MHD_HTTP_FORBIDDEN,
            verdict == DashboardAccess::Unauthorized ? kStatusUnauthorized : kStatusForbidden,
            DashboardAccess::reason(verdict));
    }
    DashboardHistoryQuery::Arguments arguments;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collectArgument, &arguments);
    auto query = std::make_unique<DashboardHistoryQuery>();
    QString reason;
    bool known = true;
    // Parsed even when there is no history, as only the parser tells whether the path is a known
    // one. The checks below go from the general to the particular: an unknown path, then no
    // history, then bad parameters. Without a history, a query with a bad window is therefore told
    // about the history.
    const bool parsed = DashboardHistoryQuery::parse(
        path, arguments, QDateTime::currentMSecsSinceEpoch(), query.get(), &reason, &known);
    if (!known)
        return refuse(connection, MHD_HTTP_NOT_FOUND, kStatusBadRequest, reason);
    if (!m_history)
        return refuse(connection, MHD_HTTP_NOT_FOUND, kStatusNoHistory,
                      QStringLiteral("this dashboard keeps no history"));
    if (!parsed)
        return refuse(connection, MHD_HTTP_BAD_REQUEST, kStatusBadRequest, reason);
    // Sent once the request is in (the next call), as a submit is.
    request->history = std::move(query);
    return true;
}

// The counterpart of handleSubmit() for a query whose parameters are already checked: it enters
// the request in m_pendingHistory, asks the history and suspends the connection unless the answer
// came within the call. Queries have a bound of their own, so they take no place from submits.
bool DashboardServer::startHistory(MHD_Connection *connection, Request *request)
{
    request->responded = true;
    if (m_pendingHistory.size() >= kMaxPendingHistoryQueries)
        return refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kStatusBusy,
                      QStringLiteral("%1 queries are already waiting for the history")
                          .arg(kMaxPendingHistoryQueries));
    // From the same counter as the submits, so an id names one request across both tables.
    // onCompleted() and stopHttp() rely on this when they remove it from both.
    const quint64 id = m_nextSubmitId++;
    request->submitId = id;
    request->responded = false;
    m_pendingHistory.insert(id, request);
    // Its deadline is a timer of the server's own, as a submit's (timerEvent()).
    request->deadline = startTimer(m_settings.historyTimeoutMs);
    m_historyDeadlines.insert(request->deadline, id);

    // The answer's JSON is made from a copy of the query: the request may be
    // gone (its client too) when the history answers.
    QPointer<DashboardServer> self(this);
    const DashboardHistoryQuery query = *request->history;
    // Turns a result into an HTTP answer: an empty error gives 200 with the body, any other 503
    // with the error as the reason. The id, not the request, is captured, so an answer after the
    // deadline finds nothing to finish.
    auto answer = [self, id](const QString &error, const QJsonObject &body) {
        if (!self)
            return;
        if (error.isEmpty())
            self->finishHistory(id, MHD_HTTP_OK, body);
        else
            self->finishHistory(id, MHD_HTTP_SERVICE_UNAVAILABLE,
                                DashboardBackend::makeReply(kStatusUnavailable, error));
    };
    switch (query.kind) {
    case DashboardHistoryQuery::Timeline:
        // The JSON is built only from a result without an error; with one, the empty object passed
        // along is not used.
        m_history->timeline(
            query.robot, query.window, [answer, query](const DashboardHistory::Timeline &timeline) {
                answer(timeline.error,
                       timeline.error.isEmpty() ? query.timelineJson(timeline) : QJsonObject());
            });
        break;
    case DashboardHistoryQuery::Audit:
        m_history->audit(query.robot, query.window, query.limit,
                         [answer, query](const DashboardHistory::Audit &audit) {
                             answer(audit.error,
                                    audit.error.isEmpty() ? query.auditJson(audit) : QJsonObject());
                         });
        break;
    case DashboardHistoryQuery::Series:
        m_history->series(query.robot, query.component, query.object, query.window, query.points,
                          [answer, query](const DashboardHistory::Series &series) {
                              answer(series.error, series.error.isEmpty() ? query.seriesJson(series)
                                                                          : QJsonObject());
                          });
        break;
    }
    // As in handleSubmit(): an answer within the call is sent here, as there is no suspended
    // connection to resume. It may be an error, hence the code from the request.
    if (request->answered) { // answered before the call returned
        request->responded = true;
        return respondJson(connection, request->code, request->reply);
    }
    requestIn(connection); // with the history, which the query's own deadline bounds
    MHD_suspend_connection(connection);
    request->suspended = true;
    return true;
}

// Unlike a submit's, the HTTP code is part of the answer: 200 with data, 503 for an error or the
// deadline. Taking the id out first makes the earliest of them count and the rest return at once.
void DashboardServer::finishHistory(quint64 id, unsigned code, const QJsonObject &body)
{
    Request *request = m_pendingHistory.take(id);
    if (!request)
        return; // answered already (by the deadline), or the client is gone
    request->submitId = 0;
    stopDeadline(request);
    request->code = code;
    request->reply = body;
    request->answered = true;
    if (request->suspended) {
        request->suspended = false;
        MHD_resume_connection(request->connection);
        runHttp(); // answered in this turn of the event loop, as a submit is
    }
}

// --- responses ------------------------------------------------------------

bool DashboardServer::respond(MHD_Connection *connection, unsigned code, const QByteArray &body,
                              const QByteArray &type, bool cacheable, quint64 entry)
{
    // Copied by libmicrohttpd, because the bytes are often a temporary of the caller's and the
    // response is written after this function has returned.
    MHD_Response *response = MHD_create_response_from_buffer(
        size_t(body.size()), const_cast<char *>(body.constData()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return false;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.constData());
    // "no-cache" lets a browser keep a page file but makes it ask again before using it;
    // "no-store" keeps API answers and metrics from being stored at all.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL,
                            cacheable ? "no-cache" : "no-store");
    MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    // 0 stands for no entry and leaves the header out.
    if (entry != 0)
        MHD_add_response_header(response, kRequestEntryHeader,
                                QByteArray::number(entry).constData());
    // A queued response is held by the connection with a reference of its own. The one made here
    // has to be given back whether queueing worked or not.
    const bool queued = MHD_queue_response(connection, code, response) == MHD_YES;
    MHD_destroy_response(response);
    // Answered: libmicrohttpd reads no more of the request (the rest of a
    // body it has not read closes the connection after the response).
    if (queued)
        requestIn(connection);
    return queued;
}

bool DashboardServer::respondJson(MHD_Connection *connection, unsigned code,
                                  const QJsonObject &body, quint64 entry)
{
    return respond(connection, code, QJsonDocument(body).toJson(QJsonDocument::Compact), kJsonType,
                   false, entry);
}

void DashboardServer::logRequest(quint64 id, const QDateTime &time, const QString &robot,
                                 const QJsonObject &command, const QJsonObject &reply,
                                 const QString &origin)
{
    // Stored first and then sent to the open pages, so a page sees the very entry that the log
    // keeps, with its texts already cut.
    const QJsonObject entry = m_requests.add(id, time, robot, command, reply, origin);
    if (m_live)
        m_live->requestLogged(entry);
}

// Answers and counts a refusal but writes no log line; a caller that wants one calls logRefusal()
// with an empty reason beforehand.
bool DashboardServer::refuse(MHD_Connection *connection, unsigned code, const QString &status,
                             const QString &reason)
{
    countRefusal(status);
    return respondJson(connection, code, DashboardBackend::makeReply(status, reason));
}

void DashboardServer::logRefusal(const QString &what, const QString &reason)
{
    // Counted ahead of the log's bound, so the metrics include the refusals whose lines are held
    // back.
    if (!reason.isEmpty())
        countRefusal(reason);
    if (m_refusals.admit())
        qCWarning(lcDashboard).noquote() << "refused" << what;
}

void DashboardServer::countRefusal(const QString &reason)
{
    if (m_metrics)
        m_metrics->refused(reason);
}

// Called only with m_metrics set, which route() checks. The access rule is the one for reading the
// API.
bool DashboardServer::respondMetrics(MHD_Connection *connection, const QByteArray &method)
{
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
        return refuse(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kStatusBadRequest,
                      QStringLiteral("the metrics are read with GET"));
    const DashboardAccess::Verdict verdict =
        m_access.checkRequest(DashboardAccess::Read, header(connection, "Authorization"),
                              header(connection, "Origin"), header(connection, "Host"));
    if (verdict != DashboardAccess::Allowed) {
        logRefusal(QStringLiteral("%1 /metrics from %2: %3")
                       .arg(QString::fromLatin1(method), peerOf(connection),
                            DashboardAccess::reason(verdict)),
                   QString());
        return refuse(connection,
                      verdict == DashboardAccess::Unauthorized ? MHD_HTTP_UNAUTHORIZED
                                                               : MHD_HTTP_FORBIDDEN,
                      verdict == DashboardAccess::Unauthorized ? kStatusUnauthorized
                                                               : kStatusForbidden,
                      DashboardAccess::reason(verdict));
    }
    // The number of open pages is taken when the metrics are read, so this gauge is current in
    // each answer.
    m_metrics->setPagesOpen(liveClientCount());
    return respond(connection, MHD_HTTP_OK, m_metrics->render(), metrics::kContentType);
}

} // namespace web
