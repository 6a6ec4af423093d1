// session::writeNow, on both kinds of socket the daemon writes to (a
// QLocalSocket on a Unix socket, as the control socket's clients; a
// QTcpSocket, as the module): the bytes are with the peer before the event
// loop turns, they stay in order behind bytes the kernel refused before,
// and a peer that has gone ends the connection from the event loop, never
// inside the call. The peer is a plain descriptor, so that no library
// reads behind the test's back.
#include "session/socketwrite.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 15000;
constexpr int kSmallBufferBytes = 4096; // asked of the kernel; it may give more
constexpr int kChunkBytes = 1000;
constexpr int kChunksAfterFull = 50;
constexpr int kMaxChunks = 100000; // far beyond any socket buffer

// The device under test and the other end of its connection.
struct Pair
{
    ~Pair()
    {
        device.reset();
        if (peer >= 0)
            ::close(peer);
    }

    QIODevice *io() const { return device.get(); }
    qintptr descriptor() const
    {
        if (auto *local = qobject_cast<QLocalSocket *>(device.get()))
            return local->socketDescriptor();
        return static_cast<QTcpSocket *>(device.get())->socketDescriptor();
    }

    // Everything the peer can read now, without waiting.
    QByteArray readPeer()
    {
        QByteArray all;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(peer, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0)
                return all;
            all.append(chunk, int(n));
        }
    }

    std::unique_ptr<QIODevice> device;
    int peer = -1;
    QTcpServer server;
};

std::unique_ptr<Pair> makePair(const QString &kind)
{
    auto pair = std::make_unique<Pair>();
    if (kind == QLatin1String("local")) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return nullptr;
        auto socket = std::make_unique<QLocalSocket>();
        if (!socket->setSocketDescriptor(fds[0], QLocalSocket::ConnectedState,
                                         QIODevice::ReadWrite))
            return nullptr;
        pair->device = std::move(socket);
        pair->peer = fds[1];
        return pair;
    }
    if (!pair->server.listen(QHostAddress::LocalHost, 0))
        return nullptr;
    pair->peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(pair->server.serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(pair->peer, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        return nullptr;
    if (!pair->server.waitForNewConnection(kWaitMs))
        return nullptr;
    QTcpSocket *socket = pair->server.nextPendingConnection();
    socket->setParent(nullptr);
    pair->device.reset(socket);
    return pair;
}

QByteArray chunk(int number)
{
    return QByteArray::number(number).rightJustified(kChunkBytes, '.');
}

} // namespace

class TestSocketWrite : public QObject
{
    Q_OBJECT

private slots:
    void writtenBeforeTheLoopTurns_data();
    void writtenBeforeTheLoopTurns();
    void orderKeptBehindWhatTheKernelRefused_data();
    void orderKeptBehindWhatTheKernelRefused();
    void goneConnectionEndsFromTheEventLoop_data();
    void goneConnectionEndsFromTheEventLoop();
};

void TestSocketWrite::writtenBeforeTheLoopTurns_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("unix socket (control client)") << QStringLiteral("local");
    QTest::newRow("tcp (module)") << QStringLiteral("tcp");
}

void TestSocketWrite::writtenBeforeTheLoopTurns()
{
    QFETCH(QString, kind);
    const std::unique_ptr<Pair> pair = makePair(kind);
    QVERIFY(pair);
    const QByteArray line = "{\"type\":\"result\",\"id\":1}\n";
    session::writeNow(*pair->io(), pair->descriptor(), line);
    // No event processed since: the kernel has the bytes, the device none.
    QCOMPARE(pair->io()->bytesToWrite(), qint64(0));
    pollfd readable = {pair->peer, POLLIN, 0};
    QVERIFY(::poll(&readable, 1, kWaitMs) == 1);
    QCOMPARE(pair->readPeer(), line);
}

void TestSocketWrite::orderKeptBehindWhatTheKernelRefused_data()
{
    writtenBeforeTheLoopTurns_data();
}

void TestSocketWrite::orderKeptBehindWhatTheKernelRefused()
{
    QFETCH(QString, kind);
    const std::unique_ptr<Pair> pair = makePair(kind);
    QVERIFY(pair);
    const int small = kSmallBufferBytes;
    ::setsockopt(int(pair->descriptor()), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ::setsockopt(pair->peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    // Chunks until the kernel refuses part of one, and some more behind it.
    QByteArray expected;
    int number = 0;
    while (pair->io()->bytesToWrite() == 0 && number < kMaxChunks) {
        expected += chunk(number);
        session::writeNow(*pair->io(), pair->descriptor(), chunk(number++));
    }
    QVERIFY2(pair->io()->bytesToWrite() > 0, "the kernel never refused a byte");
    for (int i = 0; i < kChunksAfterFull; ++i) {
        expected += chunk(number);
        session::writeNow(*pair->io(), pair->descriptor(), chunk(number++));
    }
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += pair->readPeer()).size() >= expected.size(), kWaitMs);
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
}

void TestSocketWrite::goneConnectionEndsFromTheEventLoop_data()
{
    writtenBeforeTheLoopTurns_data();
}

void TestSocketWrite::goneConnectionEndsFromTheEventLoop()
{
    QFETCH(QString, kind);
    const std::unique_ptr<Pair> pair = makePair(kind);
    QVERIFY(pair);
    QSignalSpy disconnected(pair->io(), SIGNAL(disconnected()));
    // The peer resets the connection, as a client killed mid-request.
    const linger hard{1, 0};
    ::setsockopt(pair->peer, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(pair->peer);
    pair->peer = -1;
    // However often it is written to, the connection ends in the event
    // loop: a caller that holds on to its client meanwhile holds nothing stale.
    for (int i = 0; i < kChunksAfterFull; ++i) {
        session::writeNow(*pair->io(), pair->descriptor(), chunk(i));
        QCOMPARE(disconnected.count(), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, kWaitMs);
}

QTEST_GUILESS_MAIN(TestSocketWrite)
#include "tst_socketwrite.moc"
