#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <utility>

class QHostInfo;
class QSocketNotifier;

namespace zu {

// The module's TCP connection to its host. It resolves the host name, connects
// without blocking (trying each address in turn, each within
// zu::kConnectTimeoutMs) and then moves bytes. It works on the socket
// descriptor directly, with QSocketNotifier and non-blocking read()/send():
// what write() is given goes to the kernel inside that call, not on a later
// pass of the event loop, and needs no intermediate buffer. TCP_NODELAY and
// SO_KEEPALIVE are set (what QAbstractSocket::LowDelayOption and
// KeepAliveOption set), so no reply waits on Nagle's algorithm.
//
// What the kernel does not take at once waits in a queue of the arrays given
// to write(), shared, not copied, each sent from an offset. While more than
// zu::kMaxWriteBacklogBytes wait, reading pauses; once they have drained to
// zu::kResumeWriteBacklogBytes it goes on and backlogDrained() tells the
// owner, which may then produce more.
//
// Failures are reported through signals from the event loop, never from
// inside connectToHost() or write(); close() reports nothing. Owned by the
// module as a child QObject; GUI thread only.
class HostLink : public QObject
{
    Q_OBJECT

public:
    enum State {
        Unconnected,
        Resolving,  // host name lookup under way
        Connecting, // TCP handshake under way
        Connected,
    };
    Q_ENUM(State)

    explicit HostLink(QObject *parent = nullptr);
    ~HostLink() override;

    // Starts an attempt to connect to host (an address or a name) and port.
    // Only from Unconnected; returns false otherwise. The attempt ends in
    // connected() or connectFailed().
    bool connectToHost(const QString &host, quint16 port);

    // Ends the connection, or the attempt under way, at once. Unsent bytes are
    // dropped. Emits nothing.
    void close();

    State state() const { return m_state; }

    // Whether the last established connection ended because the host closed
    // it in order (end of stream, no socket error), rather than by an error,
    // a reset or close(). Set when disconnected() is emitted.
    bool endedByOrderlyClose() const { return m_orderlyClose; }

    // Sends `bytes` (Connected only; false otherwise). What the kernel takes
    // now leaves now; the rest is kept, in order, and sent as the socket
    // allows. While more than zu::kMaxWriteBacklogBytes wait, reading pauses,
    // so a host that does not read its replies cannot make the module read
    // without bound. A send error ends the connection (disconnected() follows
    // from the event loop).
    bool write(const QByteArray &bytes);

    // Who takes the bytes as they come from the host, one read() each: the
    // link's read buffer itself, valid during the call (a copy keeps its
    // bytes). Called directly, not through a signal: it is the one thing the
    // link does per request. The receiver may write and close.
    using Receiver = std::function<void(const QByteArray &data)>;
    void setReceiver(Receiver receiver) { m_receiver = std::move(receiver); }

    // Bytes given to write() and not yet taken by the kernel.
    qint64 bytesToWrite() const { return m_backlogBytes; }
    // Whether reading pauses because too many bytes wait to be sent.
    bool isBacklogFull() const { return m_readPaused; }

signals:
    void connected();
    // An attempt ended without a connection; `error` is the last address's error.
    void connectFailed(const QString &error);
    // An established connection ended (the host closed it, or a socket error).
    void disconnected(const QString &reason);
    // The unsent bytes that paused reading have drained to
    // zu::kResumeWriteBacklogBytes; reading goes on. Emitted last in the
    // link's own handling, so a slot may write and close.
    void backlogDrained();

private slots:
    // Connected by name: QHostInfo's functor overload leaks its slot object
    // when the lookup is aborted.
    void onLookedUp(const QHostInfo &info);

private:
    void tryNextAddress();
    void attemptFailed(const QString &error);
    void failAttemptLater(const QString &error);
    void onWritable();
    void onReadable();
    void flushBacklog();
    void connectionEnded(const QString &reason, bool orderly = false);
    void releaseSocket();
    void updateReadPause();

    State m_state = Unconnected;
    quint64 m_generation = 0; // advances with every attempt and every close
    int m_fd = -1;
    quint16 m_port = 0;
    int m_lookupId = -1;
    QList<QHostAddress> m_addresses;
    int m_nextAddress = 0;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer m_connectTimer;
    QByteArray m_readBuffer;
    Receiver m_receiver;
    std::deque<QByteArray> m_backlog; // unsent, oldest first; the first from m_backlogOffset on
    int m_backlogOffset = 0;
    qint64 m_backlogBytes = 0; // unsent bytes in m_backlog
    bool m_readPaused = false; // backlog full: the read notifier is off
    bool m_orderlyClose = false;
};

} // namespace zu
