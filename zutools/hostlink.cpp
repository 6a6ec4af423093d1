#include "hostlink_p.h"

#include "frameworkconstants.h"

#include <QEvent>
#include <QHostInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zu {

namespace {

bool toSockaddr(const QHostAddress &address, quint16 port, sockaddr_storage &storage,
                socklen_t &length)
{
    std::memset(&storage, 0, sizeof(storage));
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (isIPv4) {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(ipv4);
        length = sizeof(sockaddr_in);
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof(bytes.c));
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

void setSocketOptions(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// The notifier of a connected socket's incoming bytes. Its activation runs
// the link's handler itself instead of emitting the two activated() signals
// QSocketNotifier emits for it: it is the one thing the link does per
// request. Owned by the link as a child.
class ReadNotifier : public QSocketNotifier
{
public:
    ReadNotifier(int fd, std::function<void()> onActivated, QObject *parent)
        : QSocketNotifier(fd, QSocketNotifier::Read, parent)
        , m_onActivated(std::move(onActivated))
    {
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::SockAct)
            return QSocketNotifier::event(event);
        m_onActivated();
        return true;
    }

private:
    std::function<void()> m_onActivated;
};

} // namespace

HostLink::HostLink(QObject *parent)
    : QObject(parent)
{
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this,
            [this] { attemptFailed(tr("connection timed out")); });
}

HostLink::~HostLink()
{
    close();
}

bool HostLink::connectToHost(const QString &host, quint16 port)
{
    if (m_state != Unconnected)
        return false;
    ++m_generation;
    m_orderlyClose = false;
    m_port = port;
    m_addresses.clear();
    m_nextAddress = 0;

    QHostAddress literal;
    if (literal.setAddress(host)) {
        m_addresses.append(literal);
        m_state = Connecting;
        tryNextAddress();
    } else {
        m_state = Resolving;
        m_lookupId = QHostInfo::lookupHost(host, this, SLOT(onLookedUp(QHostInfo)));
    }
    return true;
}

void HostLink::close()
{
    ++m_generation;
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    releaseSocket();
    m_addresses.clear();
    m_state = Unconnected;
}

bool HostLink::write(const QByteArray &bytes)
{
    if (m_state != Connected)
        return false;
    if (bytes.isEmpty())
        return true;
    if (bytesToWrite() > 0) {
        // Behind what waits already: queued as it is (shared, not copied).
        m_backlog.push_back(bytes);
        m_backlogBytes += bytes.size();
        updateReadPause();
        return true;
    }
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::send(m_fd, data, size_t(left), MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            left -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno))
            break;
        // The connection is gone. Report it from the event loop: the caller
        // may be in the middle of serving what the host sent.
        const QString reason = qt_error_string(n < 0 ? errno : EPIPE);
        m_orderlyClose = false;
        releaseSocket();
        m_state = Unconnected;
        const quint64 generation = ++m_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation, reason] {
                if (generation == m_generation)
                    emit disconnected(reason);
            },
            Qt::QueuedConnection);
        return false;
    }
    if (left > 0) {
        // The unsent rest stays where it is: the array is kept, from an offset.
        m_backlog.push_back(bytes);
        m_backlogOffset = int(bytes.size() - left);
        m_backlogBytes = left;
        m_writeNotifier->setEnabled(true);
        updateReadPause();
    }
    return true;
}

void HostLink::onLookedUp(const QHostInfo &info)
{
    if (m_state != Resolving || info.lookupId() != m_lookupId)
        return;
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        m_state = Unconnected;
        emit connectFailed(info.error() != QHostInfo::NoError ? info.errorString()
                                                               : tr("host name has no address"));
        return;
    }
    m_addresses = info.addresses();
    m_state = Connecting;
    tryNextAddress();
}

void HostLink::tryNextAddress()
{
    Q_ASSERT(m_state == Connecting && m_fd < 0);
    const QHostAddress address = m_addresses.at(m_nextAddress++);
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!toSockaddr(address, m_port, storage, length)) {
        failAttemptLater(tr("unsupported address %1").arg(address.toString()));
        return;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        failAttemptLater(qt_error_string(errno));
        return;
    }
    setSocketOptions(fd);
    m_fd = fd;
    // Non-blocking: in progress (EINPROGRESS, or EINTR which lets it go on);
    // the socket becomes writable when the handshake is over either way.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) < 0
        && errno != EINPROGRESS && errno != EINTR) {
        failAttemptLater(qt_error_string(errno));
        return;
    }
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &HostLink::onWritable);
    m_connectTimer.start(zu::kConnectTimeoutMs);
}

void HostLink::failAttemptLater(const QString &error)
{
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, error] {
            if (generation == m_generation && m_state == Connecting)
                attemptFailed(error);
        },
        Qt::QueuedConnection);
}

void HostLink::attemptFailed(const QString &error)
{
    releaseSocket();
    if (m_nextAddress < m_addresses.size()) {
        tryNextAddress();
        return;
    }
    m_state = Unconnected;
    m_addresses.clear();
    emit connectFailed(error);
}

void HostLink::onWritable()
{
    if (m_state == Connected) {
        flushBacklog();
        return;
    }
    if (m_state != Connecting || m_fd < 0)
        return;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    if (error != 0) {
        attemptFailed(qt_error_string(error));
        return;
    }
    m_connectTimer.stop();
    m_writeNotifier->setEnabled(false);
    m_addresses.clear();
    m_readBuffer.reserve(zu::kReadChunkBytes); // so that resizing within it keeps the buffer
    m_readNotifier = new ReadNotifier(m_fd, [this] { onReadable(); }, this);
    m_state = Connected;
    emit connected();
}

void HostLink::onReadable()
{
    const quint64 generation = m_generation;
    for (int chunk = 0; chunk < zu::kMaxReadChunksPerWakeup; ++chunk) {
        // The receiver is handed the buffer itself, cut to what was read; it
        // is the link's own again (detached, if a receiver kept a copy) for
        // the next read.
        m_readBuffer.resize(zu::kReadChunkBytes);
        const ssize_t n = ::read(m_fd, m_readBuffer.data(), size_t(m_readBuffer.size()));
        if (n > 0) {
            m_readBuffer.resize(int(n));
            if (m_receiver)
                m_receiver(m_readBuffer);
            if (generation != m_generation || m_state != Connected || m_readPaused)
                return; // closed, or paused, while the data was served
            if (n < zu::kReadChunkBytes)
                return; // drained; the notifier fires again when more arrives
            continue;
        }
        if (n == 0) {
            connectionEnded(tr("the host closed the connection"), true);
            return;
        }
        if (errno == EINTR)
            continue;
        if (!wouldBlock(errno))
            connectionEnded(qt_error_string(errno));
        return;
    }
}

void HostLink::flushBacklog()
{
    while (!m_backlog.empty()) {
        const QByteArray &first = m_backlog.front();
        const ssize_t n = ::send(m_fd, first.constData() + m_backlogOffset,
                                 size_t(first.size() - m_backlogOffset), MSG_NOSIGNAL);
        if (n > 0) {
            m_backlogOffset += int(n);
            m_backlogBytes -= n;
            if (m_backlogOffset == first.size()) {
                m_backlog.pop_front();
                m_backlogOffset = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno))
            break;
        connectionEnded(qt_error_string(n < 0 ? errno : EPIPE));
        return;
    }
    if (m_backlog.empty())
        m_writeNotifier->setEnabled(false);
    const bool wasFull = m_readPaused;
    updateReadPause();
    if (wasFull && !m_readPaused)
        emit backlogDrained();
}

void HostLink::connectionEnded(const QString &reason, bool orderly)
{
    m_orderlyClose = orderly;
    releaseSocket();
    m_state = Unconnected;
    ++m_generation;
    emit disconnected(reason);
}

void HostLink::releaseSocket()
{
    m_connectTimer.stop();
    // The notifiers may be the sender of the signal being served: disable
    // them now, delete them later.
    for (QSocketNotifier *notifier : {m_readNotifier, m_writeNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_backlog.clear();
    m_backlogOffset = 0;
    m_backlogBytes = 0;
    m_readPaused = false;
}

void HostLink::updateReadPause()
{
    // Paused above the high mark, going on at the low one: a backlog that
    // hovers around one mark does not switch the notifier on every send.
    const bool pause = m_readPaused ? bytesToWrite() > zu::kResumeWriteBacklogBytes
                                    : bytesToWrite() > zu::kMaxWriteBacklogBytes;
    if (pause == m_readPaused || !m_readNotifier)
        return;
    m_readPaused = pause;
    m_readNotifier->setEnabled(!pause);
}

} // namespace zu
