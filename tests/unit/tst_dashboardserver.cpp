/*
 * Runs a DashboardServer in-process over loopback sockets, with a fake backend in place of the
 * robots and a fake history in place of a store. A test builds a Fixture, changes its settings or
 * fakes, calls start(), and only then talks to the port. Plain requests go through exchange(), the
 * live channel through LivePage, and connections that misbehave through bytes written by hand in
 * RawClient and StalledPage. The clients run on the test's own event loop, so a test has to wait
 * with qWaitFor or the QTRY macros, which keep that loop turning. Expected results live mostly in
 * the _data functions, whose rows feed the test of the same name.
 */
#include "core/valuecodec.h"
#include "tests/support/fakedashboardbackend.h"
#include "tests/support/fakedashboardhistory.h"
#include "motor/motorframe.h"
#include "web/dashboardconstants_p.h"
#include "web/dashboardserver.h"
#include "zutools/objectbase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sys/ioctl.h>
#include <sys/socket.h>

using web::DashboardServer;

// The dashboard server over real sockets: the page's files, the API with its
// token, origin and host checks and its bounds, and the live channel with a
// QWebSocket client (and a raw one that stops reading).
class TestDashboardServer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls these slots through the meta-object. One whose name ends in _data is no test
    // itself: it fills the table for the slot named before the suffix, which then runs once for
    // each row. A renamed test needs its _data slot renamed with it, or its QFETCH calls find no
    // data.
    void submitAccess_data();
    void submitAccess();
    void snapshotNeedsToken();
    void forgetAccess_data();
    void forgetAccess();
    void submitBodies_data();
    void submitBodies();
    void pageFiles_data();
    void pageFiles();
    void missingPage();
    void refusesRemoteAddressWithoutToken_data();
    void refusesRemoteAddressWithoutToken();
    void parseAddress_data();
    void parseAddress();
    void robotThatDoesNotAnswerTimesOut();
    void pendingRequestsAreBounded();
    void clientGoneWhileRobotWorks();
    void liveHello_data();
    void liveHello();
    void liveWithoutHelloIsClosed();
    void livePushesChanges();
    void liveRequestListReachesEveryPage();
    void liveHistoryIsBounded();
    void liveHistoryIsBoundedInBytes();
    void liveFloodSendsSnapshotInstead();
    void slowPageIsDropped();
    void firstSnapshotHasItsOwnAllowance();
    void liveHandshakesAreBounded();
    void oneAddressCannotFillTheServer_data();
    void oneAddressCannotFillTheServer();
    void slowRequestIsCutOff_data();
    void slowRequestIsCutOff();
    void pagesWithoutHelloGiveWay_data();
    void pagesWithoutHelloGiveWay();
    void historyQueries_data();
    void historyQueries();
    void historyParametersRefused_data();
    void historyParametersRefused();
    void historyAccess_data();
    void historyAccess();
    void historyAbsent_data();
    void historyAbsent();
    void historyError_data();
    void historyError();
    void historyThatDoesNotAnswerTimesOut();
    void historyQueriesAreBounded();
    void historyAnswersAfterTheServerIsGone();
};

namespace {

// Plain ASCII, so the tests may turn it into bytes with toLatin1() or toUtf8() and get the same
// header and JSON text.
const QString kToken = QStringLiteral("test-token-0123456789abcdefghijklmnop");
// The text outControl has after driveBody() wrote 0.5 and 0.25. The series test of the history
// expects this same text decoded to a 0.5 and b 0.25, so those numbers and this constant have to
// change together.
const QByteArray kFrame = "7B 00 00 00 3F 00 00 80 3E 03 7D";
// Upper bound of a wait, not a delay: the waits end as soon as their condition holds, so a passing
// run does not spend this time. It is long so that a slow machine does not fail a test.
constexpr int kWaitMs = 10000;
constexpr int kHourMs = 60 * 60 * 1000; // a timeout that no test reaches

// Loopback source addresses of their own, for the per-address limits.
QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}
const QHostAddress kIntruder = loopback(2);
const QHostAddress kNeighbour = loopback(3);

// An answer taken apart by parseReply(). A code of 0 means that no status line could be read, for
// instance because the connection was closed without an answer.
struct HttpReply
{
    int code = 0;
    QByteArray head;
    QByteArray body;

    // Text that is not a JSON object gives an empty object instead of an error, so a missing
    // member reads as an empty string. historyAccess() uses that: its accepted rows expect an
    // empty "status", because an answer with data has none.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    // Matches the name without regard to case and returns the first such header's value, or an
    // empty array if there is none. Splitting at the line feed leaves a carriage return at each
    // line's end, which trimmed() removes. The status line has no colon before its reason text and
    // is passed over.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
};

// Splits at the first blank line and takes the second word of the status line as the code:
// "HTTP/1.1 413 ..." gives 413. Without a blank line indexOf() is -1, left(-1) is empty, and the
// reply stays at code 0 with no head or body. The body is kept as it was sent; a chunked answer
// would not be joined.
HttpReply parseReply(const QByteArray &received)
{
    HttpReply reply;
    const int end = received.indexOf("\r\n\r\n");
    reply.head = received.left(end);
    reply.body = end < 0 ? QByteArray() : received.mid(end + 4);
    const QList<QByteArray> statusLine = reply.head.left(reply.head.indexOf('\r')).split(' ');
    reply.code = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
    return reply;
}

// One request on a connection of its own (from `source`, when given),
// answered and closed.
HttpReply exchange(quint16 port, const QByteArray &request,
                   const QHostAddress &source = QHostAddress())
{
    // The end of the answer is recognised by the server closing the connection, not by a length.
    // The request must therefore ask for that, as httpRequest() does with "Connection: close";
    // otherwise this waits the whole of kWaitMs, warns, and parses what has come so far.
    QTcpSocket socket;
    QByteArray received;
    // Both handlers are connected before connectToHost(), so neither the connection nor the first
    // bytes can come unnoticed.
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    if (!source.isNull() && !socket.bind(source))
        qWarning() << "cannot bind to" << source << socket.errorString();
    // Has to come before the wait: a new socket is already in UnconnectedState, so the condition
    // below would hold at once and the reply would be empty.
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                         kWaitMs))
        qWarning() << "no complete answer in" << kWaitMs << "ms";
    // The socket's buffer can still be read after the connection is closed; this takes whatever
    // readyRead did not hand over.
    received += socket.readAll();
    return parseReply(received);
}

// Builds the request text as it goes on the wire, without checking it, so that tests can send
// wrong hosts, odd paths and bodies. The port is used for the default Host header alone. The
// result ends the connection after one answer, as exchange() needs.
QByteArray httpRequest(const QByteArray &method, const QByteArray &path,
                       const QList<QByteArray> &headers, const QByteArray &body, quint16 port)
{
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\n";
    bool host = false;
    for (const QByteArray &header : headers) {
        // A caller's own Host replaces the default one. The rows with a foreign host name depend
        // on this, since two Host headers would be a different and malformed request.
        host = host || header.toLower().startsWith("host:");
        request += header + "\r\n";
    }
    if (!host)
        request += "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    // A null body and an empty one differ here: QByteArray() sends no Content-Length, while an
    // empty but non-null array sends "Content-Length: 0". The chunked request passes a null body
    // for this reason and appends its chunks afterwards.
    if (!body.isNull())
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return request + "Connection: close\r\n\r\n" + body;
}

// A submit of three operations in one request: two writes, then a read of the frame they lead to.
// Tests count on that shape, expecting two writes run by the backend and the frame at index 2 of
// the results.
QByteArray driveBody(const QString &robot, double a, double b)
{
    const QString c = QStringLiteral("gorvyMotorControl");
    const QJsonArray ops{
        QJsonObject{{"op", "write"}, {"component", c}, {"object", "inControlA"}, {"value", a}},
        QJsonObject{{"op", "write"}, {"component", c}, {"object", "inControlB"}, {"value", b}},
        QJsonObject{{"op", "read"}, {"component", c}, {"object", "outControl"}},
    };
    return QJsonDocument(QJsonObject{{"robot", robot}, {"request", QJsonObject{{"ops", ops}}}})
        .toJson(QJsonDocument::Compact);
}

// The four bytes of the float, lowest first, whatever the byte order of the machine: 1.0f becomes
// 00 00 80 3F. This is the form in which the tests hand real values to the fake backend.
QByteArray floatBytes(float value)
{
    char bytes[sizeof(float)];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, sizeof(bytes));
}

// A backend of two robots and a server over it on a free loopback port.
struct Fixture
{
    // The order of these members matters: the server is given a pointer to the backend, and
    // members are destroyed in reverse, so the server goes while its backend still exists.
    FakeDashboardBackend backend;
    DashboardServer server{&backend};
    DashboardServer::Settings settings;

    // Tests rely on exactly these two, in this order: snapshots are expected to list two robots
    // with robot-1 at index 0, and "robot-9" stands for an unknown one.
    Fixture()
    {
        backend.addRobot("robot-1");
        backend.addRobot("robot-2");
    }

    // The settings are handed to the server here, so a test changes them before this call. A
    // failure is printed and returned; tests wrap the call in QVERIFY, since nothing after it
    // makes sense without a port.
    bool start()
    {
        QString error;
        const bool ok = server.listen(settings, &error);
        if (!ok)
            qWarning() << error;
        return ok;
    }

    // Known only once start() has succeeded. Data rows are made before that, which is why they
    // carry the word PORT and the tests put the number in later.
    quint16 port() const { return server.serverPort(); }

    // Adds the JSON content type that a submit needs, then sends one request on a connection of
    // its own. The headers are taken by value, so the caller's list stays unchanged.
    HttpReply submit(const QByteArray &body, QList<QByteArray> headers = {})
    {
        headers.prepend("Content-Type: application/json");
        return exchange(port(), httpRequest("POST", "/api/submit", headers, body, port()));
    }
};

// A page on the live channel: every message it got, and how it was closed.
struct LivePage
{
    // A well-behaved client of the live channel. The handlers set up in the constructor record
    // everything that arrives, and a test waits on `messages` or `closed`. The constructor does
    // not connect; open() does, or the test opens the socket itself to send another first message
    // or none.
    QWebSocket socket;
    QVector<QJsonObject> messages;
    QString last; // the last message as it came
    bool closed = false;

    explicit LivePage(const QString &origin = QString()) : socket(origin)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            // A message that is not a JSON object is appended as an empty one, so `messages`
            // counts all text messages that came. In these tests the first is the snapshot and
            // later ones normally carry batches of events.
            messages.append(QJsonDocument::fromJson(text.toUtf8()).object());
            last = text;
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
    }

    // Sends the hello as soon as the WebSocket is connected; the default token becomes JSON null,
    // which suits a dashboard without one. Meant for one call per page: a second would add another
    // handler and send the hello twice.
    void open(quint16 port, const QJsonValue &token = QJsonValue())
    {
        QObject::connect(&socket, &QWebSocket::connected, [this, token] {
            socket.sendTextMessage(QString::fromUtf8(
                QJsonDocument(QJsonObject{{"type", "hello"}, {"token", token}}).toJson()));
        });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(port)));
    }

    // Every event of the batches received so far.
    QVector<QJsonObject> events() const
    {
        // A message without an "events" array, such as a snapshot, adds nothing. Events keep the
        // order in which they came, across batches as within them.
        QVector<QJsonObject> all;
        for (const QJsonObject &message : messages) {
            for (const QJsonValue &event : message.value("events").toArray())
                all.append(event.toObject());
        }
        return all;
    }

    // Type and robot must be equal; `field` and `text` need only occur somewhere in the event's
    // compact JSON. The match does not show that the text is the field's value, so callers choose
    // texts that cannot occur by chance, such as a state's name or a whole frame.
    bool hasEvent(const QString &type, const QString &robot, const QString &field,
                  const QString &text) const
    {
        for (const QJsonObject &event : events()) {
            if (event.value("type") == type && event.value("robot") == robot &&
                QJsonDocument(event).toJson(QJsonDocument::Compact).contains(field.toUtf8()) &&
                QJsonDocument(event).toJson(QJsonDocument::Compact).contains(text.toUtf8()))
                return true;
        }
        return false;
    }
};

// The live channel's WebSocket upgrade request, written by hand.
QByteArray liveUpgrade(quint16 port)
{
    // Ends with the blank line, so a WebSocket frame can follow directly. The key is fixed because
    // the clients that use this do not check the accept value that the server computes from it.
    return "GET /api/live HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A page that opens the live channel, says hello and then reads nothing:
// the WebSocket handshake and one masked frame written by hand.
struct StalledPage
{
    QTcpSocket socket;

    void open(quint16 port)
    {
        // With a buffer of one byte Qt stops taking data from the kernel almost at once. The
        // kernel's receive buffer then fills, TCP stops the sender, and what the server sends
        // further piles up on its own side, which is the state the queue bounds are about.
        socket.setReadBufferSize(1);
        QObject::connect(&socket, &QTcpSocket::connected, [this, port] {
            const QByteArray hello = R"({"type":"hello","token":null})";
            // A client's frame must be masked, or a WebSocket server has to fail the connection.
            // The seven-bit length used here reaches up to 125 bytes: the hello has 29, which
            // makes the second byte 0x9D. A longer hello would need the extended length field.
            QByteArray frame;
            frame.append(char(0x81));                // a final text frame
            frame.append(char(0x80 | hello.size())); // masked, short length
            frame.append(QByteArray(4, '\0'));       // a zero mask leaves the payload as it is
            frame.append(hello);
            // Upgrade and hello go out together, before the handshake's answer has come. TCP keeps
            // the bytes in order, so the server finds the frame waiting after its handshake, and
            // this page never has to read anything.
            socket.write(liveUpgrade(port) + frame);
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
};

// A connection from a source address of its own that writes `bytes` once
// connected and then nothing, and keeps what it is sent.
struct RawClient
{
    // Holds a connection in whatever state its bytes leave it. The server sees a peer that is
    // connected and does not go on, which a regular HTTP or WebSocket client could not be made to
    // imitate. It never answers a close frame either.
    QTcpSocket socket;
    QByteArray received;

    RawClient(const QHostAddress &source, quint16 port, const QByteArray &bytes)
    {
        QObject::connect(&socket, &QTcpSocket::connected, [this, bytes] {
            // With no bytes nothing at all is written, so the server cannot tell whether this will
            // be a plain request or the live channel.
            if (!bytes.isEmpty())
                socket.write(bytes);
        });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        if (!socket.bind(source))
            qWarning() << "cannot bind to" << source << socket.errorString();
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // The close code of the WebSocket close frame after the handshake's
    // answer, 0 if none came.
    int closeCode() const
    {
        // Reads the first frame after the handshake's blank line. Frames from a server are not
        // masked: 0x88 is a final close frame, then comes one length byte, then the code with its
        // high byte first, so 88 02 03 E8 is 1000. A shorter frame, or another kind of frame in
        // first place, gives 0.
        const int end = received.indexOf("\r\n\r\n");
        const QByteArray frame = end < 0 ? QByteArray() : received.mid(end + 4);
        if (frame.size() < 4 || quint8(frame.at(0)) != 0x88)
            return 0;
        return qFromBigEndian<quint16>(frame.constData() + 2);
    }
    // Turned away by the server: closed, or its WebSocket closed.
    bool refused() const
    {
        // Both signs are needed. This client does not answer a close frame, so its TCP connection
        // can still be up after the server has closed the WebSocket. A socket that is still
        // connecting counts as not refused.
        return socket.state() == QAbstractSocket::UnconnectedState || closeCode() != 0;
    }
};

using RawClients = std::vector<std::unique_ptr<RawClient>>;

// Added to the server's count of held connections, this tells a test when all clients it opened
// have been either kept or turned away.
int refusedCount(const RawClients &clients)
{
    return int(std::count_if(clients.begin(), clients.end(),
                             [](const std::unique_ptr<RawClient> &c) { return c->refused(); }));
}

// Asks the kernel and not Qt, because a stalled page's Qt socket has its tiny buffer full and no
// longer reads, so its own state is not relied on. Reading SO_ERROR also clears it: a caller that
// polls must remember a hit.
int socketError(const QTcpSocket &socket)
{
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Bytes received by the kernel for `socket` and not yet read.
int kernelQueued(const QTcpSocket &socket)
{
    // Shows that data has arrived at a client that does not read it. Stays 0 if the call fails,
    // which a waiting test sees as nothing having come yet.
    int queued = 0;
    ::ioctl(int(socket.socketDescriptor()), FIONREAD, &queued);
    return queued;
}

} // namespace

// --- the API ------------------------------------------------------------

void TestDashboardServer::submitAccess_data()
{
    // The rows give the token the dashboard has, the headers the client sends, and the expected
    // answer. forgetAccess() runs on the same table, so a row added here is checked for both
    // requests and has to make sense for both.
    QTest::addColumn<bool>("token");                // the dashboard has one
    QTest::addColumn<QList<QByteArray>>("headers"); // PORT is replaced
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("status");

    using Headers = QList<QByteArray>;
    const QByteArray bearer = "Authorization: Bearer " + kToken.toLatin1();
    QTest::newRow("loopback, a script") << false << Headers() << 200 << "ok";
    QTest::newRow("loopback, own page")
        << false << Headers{"Origin: http://127.0.0.1:PORT"} << 200 << "ok";
    QTest::newRow("loopback, another site")
        << false << Headers{"Origin: http://evil.example"} << 403 << "forbidden";
    // Host and Origin agree here, as they do when a foreign name is made to resolve to 127.0.0.1.
    // Comparing the two with each other would let this through; the expected 403 requires the host
    // name itself to be checked.
    QTest::newRow("loopback, rebound name")
        << false << Headers{"Host: evil.example:PORT", "Origin: http://evil.example:PORT"} << 403
        << "forbidden";
    QTest::newRow("token, none") << true << Headers{"Origin: http://127.0.0.1:PORT"} << 401
                                 << "unauthorized";
    QTest::newRow("token, wrong") << true << Headers{"Authorization: Bearer nope"} << 401
                                  << "unauthorized";
    QTest::newRow("token, right") << true << Headers{bearer} << 200 << "ok";
    QTest::newRow("token, right, own page")
        << true << Headers{bearer, "Origin: http://127.0.0.1:PORT"} << 200 << "ok";
    // A right token does not make up for a foreign origin: the answer is 403, not 200.
    QTest::newRow("token, right, another site")
        << true << Headers{bearer, "Origin: http://evil.example"} << 403 << "forbidden";
}

void TestDashboardServer::submitAccess()
{
    QFETCH(bool, token);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(int, code);
    QFETCH(QString, status);

    Fixture f;
    if (token)
        f.settings.token = kToken;
    QVERIFY(f.start());
    // The server chose its port in start(), so the placeholder in the Origin and Host headers can
    // be filled in only now.
    for (QByteArray &header : headers)
        header.replace("PORT", QByteArray::number(f.port()));
    const HttpReply reply = f.submit(driveBody("robot-1", 0.5, 0.25), headers);
    QCOMPARE(reply.code, code);
    QCOMPARE(reply.json().value("status").toString(), status);
    // The backend's own count shows that a refusal came before anything was run, which the answer
    // alone could not prove. The accepted request carries two writes.
    QCOMPARE(f.backend.writesRun(), status == "ok" ? 2 : 0);
    if (status == "ok")
        QCOMPARE(reply.json().value("results").toArray().at(2).toObject().value("value").toString(),
                 QString(kFrame));
}

void TestDashboardServer::forgetAccess_data()
{
    // The same rows as for a submit. "ok" in them stands for a request that passes the access
    // checks; what follows is up to forgetAccess().
    submitAccess_data();
}

void TestDashboardServer::forgetAccess()
{
    QFETCH(bool, token);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(int, code);
    QFETCH(QString, status);

    // A forget is checked as a submit is; past the checks this backend,
    // whose robots cannot retire, refuses it.
    Fixture f;
    if (token)
        f.settings.token = kToken;
    QVERIFY(f.start());
    for (QByteArray &header : headers)
        header.replace("PORT", QByteArray::number(f.port()));
    headers.prepend("Content-Type: application/json");
    const HttpReply reply = exchange(
        f.port(), httpRequest("POST", "/api/forget", headers, R"({"robot": "robot-1"})", f.port()));
    QCOMPARE(reply.code, code);
    // Past the access checks the expected status changes from "ok" to "bad-request" while the code
    // stays 200: the request was well formed, and the refusal is its outcome. The reason compared
    // below tells it from a "bad-request" for a malformed body.
    QCOMPARE(reply.json().value("status").toString(),
             status == "ok" ? QStringLiteral("bad-request") : status);
    if (status == "ok")
        QCOMPARE(reply.json().value("reason").toString(),
                 QStringLiteral("this dashboard's robots cannot be forgotten"));
}

void TestDashboardServer::snapshotNeedsToken()
{
    Fixture f;
    f.settings.token = kToken;
    QVERIFY(f.start());
    HttpReply reply =
        exchange(f.port(), httpRequest("GET", "/api/snapshot", {}, QByteArray(), f.port()));
    QCOMPARE(reply.code, 401);
    // The refusal must not give away so much as a robot's name.
    QVERIFY(!reply.body.contains("robot-1"));
    reply = exchange(f.port(), httpRequest("GET", "/api/snapshot",
                                           {"Authorization: Bearer " + kToken.toLatin1()},
                                           QByteArray(), f.port()));
    QCOMPARE(reply.code, 200);
    // Tells browsers and proxies not to store the answer, which holds the robots' state and was
    // given for a token.
    QCOMPARE(reply.header("Cache-Control"), QByteArray("no-store"));
    const QJsonArray robots = reply.json().value("robots").toArray();
    QCOMPARE(robots.size(), 2);
    QCOMPARE(robots.at(0).toObject().value("status").toObject().value("state").toString(),
             QString("online"));
}

void TestDashboardServer::submitBodies_data()
{
    // Code and status say different things. The code tells whether the request was acceptable as a
    // request, and the status what came of it. An unknown robot or a write the module refuses is
    // therefore 200 with a status other than "ok", while a body that cannot be understood is 400.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("status");

    using Headers = QList<QByteArray>;
    const Headers json{"Content-Type: application/json"};
    const QByteArray drive = driveBody("robot-1", 0.5, 0.25);
    QTest::newRow("drive") << QByteArray("POST") << QByteArray("/api/submit") << json << drive
                           << 200 << "ok";
    QTest::newRow("json with charset")
        << QByteArray("POST") << QByteArray("/api/submit")
        << Headers{"Content-Type: application/json; charset=utf-8"} << drive << 200 << "ok";
    QTest::newRow("no content type") << QByteArray("POST") << QByteArray("/api/submit") << Headers()
                                     << drive << 415 << "bad-request";
    // A browser sends text/plain to another site without asking that site first, as it would have
    // to for application/json. Insisting on the JSON type keeps a plain form from driving a robot.
    QTest::newRow("a form's text")
        << QByteArray("POST") << QByteArray("/api/submit") << Headers{"Content-Type: text/plain"}
        << drive << 415 << "bad-request";
    QTest::newRow("not JSON") << QByteArray("POST") << QByteArray("/api/submit") << json
                              << QByteArray("{") << 400 << "bad-request";
    QTest::newRow("bad request") << QByteArray("POST") << QByteArray("/api/submit") << json
                                 << QByteArray(R"({"robot": "robot-1", "request": {"op": "fly"}})")
                                 << 400 << "bad-request";
    QTest::newRow("unknown robot") << QByteArray("POST") << QByteArray("/api/submit") << json
                                   << driveBody("robot-9", 0.5, 0.25) << 200 << "bad-request";
    QTest::newRow("refused by the module")
        << QByteArray("POST") << QByteArray("/api/submit") << json
        << QByteArray(
               R"({"robot": "robot-1", "request": {"op": "write", "component": "gorvyMotorControl",
                      "object": "outControl", "value": "00"}})")
        << 200 << "not-writable";
    // One byte over the limit, and announced in Content-Length, so the size is known from the
    // headers.
    QTest::newRow("too large, said")
        << QByteArray("POST") << QByteArray("/api/submit") << json
        << QByteArray(web::dashboard::kMaxRequestBodyBytes + 1, ' ') << 413 << "too-large";
    // One chunk as it goes on the wire: its size in hex, "1000" for 4096 bytes, then the data.
    // Five of them make 20480 bytes without any Content-Length, so the server has to count as they
    // arrive. The row needs kMaxRequestBodyBytes to stay below that sum.
    const QByteArray chunk =
        QByteArray::number(0x1000, 16) + "\r\n" + QByteArray(0x1000, ' ') + "\r\n";
    QTest::newRow("too large, chunked")
        << QByteArray("POST") << QByteArray("/api/submit")
        << Headers{"Content-Type: application/json", "Transfer-Encoding: chunked"}
        << chunk.repeated(5) + "0\r\n\r\n"
        << 413 << "too-large";
    QTest::newRow("submit with GET") << QByteArray("GET") << QByteArray("/api/submit") << Headers()
                                     << QByteArray() << 405 << "bad-request";
    QTest::newRow("snapshot with POST") << QByteArray("POST") << QByteArray("/api/snapshot") << json
                                        << QByteArray("{}") << 405 << "bad-request";
    QTest::newRow("unknown request") << QByteArray("GET") << QByteArray("/api/nothing") << Headers()
                                     << QByteArray() << 404 << "bad-request";
    // Well formed, so the code is 200; the status is the fake backend's refusal to forget any
    // robot. The two rows after it fail earlier, for what is in the body, and get 400.
    QTest::newRow("forget") << QByteArray("POST") << QByteArray("/api/forget") << json
                            << QByteArray(R"({"robot": "robot-2"})") << 200 << "bad-request";
    QTest::newRow("forget, no robot's name")
        << QByteArray("POST") << QByteArray("/api/forget") << json << QByteArray(R"({"robot": 2})")
        << 400 << "bad-request";
    QTest::newRow("forget, a request beside it")
        << QByteArray("POST") << QByteArray("/api/forget") << json
        << QByteArray(R"({"robot": "robot-2", "request": {"op": "ping"}})") << 400 << "bad-request";
    QTest::newRow("forget with GET") << QByteArray("GET") << QByteArray("/api/forget") << Headers()
                                     << QByteArray() << 405 << "bad-request";
}

void TestDashboardServer::submitBodies()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(QByteArray, body);
    QFETCH(int, code);
    QFETCH(QString, status);

    Fixture f;
    QVERIFY(f.start());
    // An exact match with the header as the row writes it. The body of such a row already has its
    // chunk framing, so it is appended behind the blank line as it is, and the null body keeps
    // httpRequest() from adding a Content-Length that would contradict it.
    const bool chunked = headers.contains("Transfer-Encoding: chunked");
    QByteArray request =
        httpRequest(method, path, headers, chunked ? QByteArray() : body, f.port());
    if (chunked)
        request += body;
    const HttpReply reply = exchange(f.port(), request);
    QCOMPARE(reply.code, code);
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(reply.json().value("status").toString(), status);
    // Checked for every row that is not "ok", so no body that was refused, at whatever stage, may
    // have run a write.
    if (status != "ok")
        QCOMPARE(f.backend.writesRun(), 0);
}

void TestDashboardServer::pageFiles_data()
{
    // For a code other than 200 the last two columns are not looked at, which is why those rows
    // leave them empty.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("contains");

    QTest::newRow("page") << QByteArray("GET") << QByteArray("/") << 200
                          << QByteArray("text/html; charset=utf-8") << QByteArray("<title>");
    QTest::newRow("page by name") << QByteArray("GET") << QByteArray("/index.html") << 200
                                  << QByteArray("text/html; charset=utf-8") << QByteArray("app.js");
    QTest::newRow("script") << QByteArray("GET") << QByteArray("/app.js") << 200
                            << QByteArray("text/javascript; charset=utf-8")
                            << QByteArray("textContent");
    QTest::newRow("plot library") << QByteArray("GET") << QByteArray("/vendor/uPlot.iife.min.js")
                                  << 200 << QByteArray("text/javascript; charset=utf-8")
                                  << QByteArray("uPlot");
    QTest::newRow("style") << QByteArray("GET") << QByteArray("/style.css") << 200
                           << QByteArray("text/css; charset=utf-8") << QByteArray("body");
    // The path goes out exactly as written, because exchange() sends raw bytes; most HTTP clients
    // would resolve the dots themselves and the server would never see them.
    QTest::newRow("outside the root") << QByteArray("GET") << QByteArray("/../dashboardserver.cpp")
                                      << 404 << QByteArray() << QByteArray();
    // The same climb with the dots percent-encoded. It must fail too, so a check made before
    // decoding alone would not be enough.
    QTest::newRow("outside, escaped") << QByteArray("GET") << QByteArray("/%2e%2e/CMakeLists.txt")
                                      << 404 << QByteArray() << QByteArray();
    QTest::newRow("missing") << QByteArray("GET") << QByteArray("/nothing.html") << 404
                             << QByteArray() << QByteArray();
    QTest::newRow("written to") << QByteArray("PUT") << QByteArray("/index.html") << 405
                                << QByteArray() << QByteArray();
}

void TestDashboardServer::pageFiles()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, code);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, contains);

    Fixture f;
    QVERIFY(f.start());
    const HttpReply reply =
        exchange(f.port(), httpRequest(method, path, {}, QByteArray(), f.port()));
    QCOMPARE(reply.code, code);
    // The headers below are demanded of the page's files, not of refusals.
    if (code != 200)
        return;
    QCOMPARE(reply.header("Content-Type"), type);
    QVERIFY(reply.body.contains(contains));
    // Both this and X-Frame-Options keep other sites from showing the page inside a frame, the
    // latter also in browsers that do not know frame-ancestors. With script-src 'self' the page
    // runs scripts from this server and none written inline, so markup that slipped into shown
    // text could not run as one.
    QVERIFY(reply.header("Content-Security-Policy").contains("frame-ancestors 'none'"));
    QVERIFY(reply.header("Content-Security-Policy").contains("script-src 'self'"));
    QCOMPARE(reply.header("X-Frame-Options"), QByteArray("DENY"));
    QCOMPARE(reply.header("X-Content-Type-Options"), QByteArray("nosniff"));
}

void TestDashboardServer::missingPage()
{
    Fixture f;
    QTemporaryDir empty;
    // A directory that exists but has no index.html. The server must say so when it starts and not
    // come up with a page that cannot be loaded. listen() is called directly here because start()
    // would only print the error.
    f.settings.root = empty.path();
    QString error;
    QVERIFY(!f.server.listen(f.settings, &error));
    QVERIFY2(error.contains("index.html"), qPrintable(error));
    QVERIFY(!f.server.isListening());
}

void TestDashboardServer::refusesRemoteAddressWithoutToken_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("any IPv4") << "0.0.0.0";
    QTest::newRow("any IPv6") << "::";
    // An address from the range reserved for documentation, which the test machine will not have.
    // The refusal must still speak of the token, so it has to come before any attempt to bind.
    QTest::newRow("an interface") << "192.0.2.1";
}

void TestDashboardServer::refusesRemoteAddressWithoutToken()
{
    QFETCH(QString, address);
    Fixture f;
    f.settings.address = QHostAddress(address);
    QString error;
    QVERIFY(!f.server.listen(f.settings, &error));
    QVERIFY2(error.contains("needs a token"), qPrintable(error));
    QVERIFY(!f.server.isListening());
    // A refused listen() leaves nothing behind: the port reads as 0.
    QCOMPARE(f.server.serverPort(), quint16(0));
}

void TestDashboardServer::parseAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");

    // Without an address the result is loopback, so a bare port does not open the dashboard to the
    // network.
    QTest::newRow("port only") << "8090" << true << "127.0.0.1" << 8090;
    QTest::newRow("IPv4") << "192.0.2.1:8090" << true << "192.0.2.1" << 8090;
    QTest::newRow("any") << "0.0.0.0:80" << true << "0.0.0.0" << 80;
    QTest::newRow("localhost") << "localhost:8090" << true << "127.0.0.1" << 8090;
    QTest::newRow("IPv6") << "[::1]:8090" << true << "::1" << 8090;
    // Port 0 is valid and asks the system for a free one.
    QTest::newRow("free port") << "127.0.0.1:0" << true << "127.0.0.1" << 0;
    // Refused because it is ambiguous: "::1:8090" is also a complete IPv6 address in its own
    // right. Brackets are what separates the port from the address.
    QTest::newRow("IPv6 without brackets") << "::1:8090" << false << QString() << 0;
    // Apart from "localhost" names are not accepted; an address has to be written as numbers.
    QTest::newRow("name") << "robot.local:8090" << false << QString() << 0;
    QTest::newRow("port too large") << "127.0.0.1:65536" << false << QString() << 0;
    QTest::newRow("no port") << "127.0.0.1:" << false << QString() << 0;
    QTest::newRow("unclosed bracket") << "[::1:8090" << false << QString() << 0;
}

void TestDashboardServer::parseAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, address);
    QFETCH(int, port);

    QHostAddress parsed;
    // Starts at 1, a value that no row expects, so that the row with port 0 shows that the parser
    // really stored it.
    quint16 parsedPort = 1;
    QString error;
    QCOMPARE(DashboardServer::parseAddress(text, parsed, parsedPort, &error), valid);
    if (valid) {
        QCOMPARE(parsed, QHostAddress(address));
        QCOMPARE(int(parsedPort), port);
    } else {
        // The message has to repeat the text it refuses. What the address and port hold after a
        // failure is left open.
        QVERIFY2(error.contains(text), qPrintable(error));
    }
}

void TestDashboardServer::robotThatDoesNotAnswerTimesOut()
{
    Fixture f;
    // The server's own timeout is short and the backend's is an hour, so only the server's can end
    // this request within the test. The expected answer is 200 with the status "timeout", unlike
    // the history's 503 in the same situation.
    f.settings.submitTimeoutMs = 200;
    f.backend.setUnreachableTimeout(60 * 60 * 1000);
    f.backend.setState("robot-2", "connection-broken");
    QVERIFY(f.start());
    const HttpReply reply = f.submit(driveBody("robot-2", 0.5, 0.25));
    QCOMPARE(reply.code, 200);
    QCOMPARE(reply.json().value("status").toString(), QString("timeout"));
    // The timed-out request must have freed its place among the pending ones, otherwise a dead
    // robot would slowly use up the bound.
    QCOMPARE(f.server.pendingSubmits(), 0);
    // The server still answers.
    QCOMPARE(f.submit(driveBody("robot-1", 0.5, 0.25)).json().value("status").toString(),
             QString("ok"));
}

void TestDashboardServer::pendingRequestsAreBounded()
{
    Fixture f;
    f.backend.setReplyDelay(60 * 60 * 1000);
    QVERIFY(f.start());
    const QByteArray request =
        httpRequest("POST", "/api/submit", {"Content-Type: application/json"},
                    driveBody("robot-1", 0.5, 0.25), f.port());
    // From a few addresses, each within its own limits.
    RawClients waiting;
    for (int i = 0; i < web::dashboard::kMaxPendingSubmits; ++i)
        waiting.push_back(std::make_unique<RawClient>(
            loopback(2 + i / web::dashboard::kMaxSortingPerAddress), f.port(), request));
    QTRY_COMPARE_WITH_TIMEOUT(f.server.pendingSubmits(), web::dashboard::kMaxPendingSubmits,
                              kWaitMs);
    const HttpReply reply = f.submit(driveBody("robot-1", 0.5, 0.25));
    QCOMPARE(reply.code, 503);
    QCOMPARE(reply.json().value("status").toString(), QString("busy"));
    // The fixture goes with requests still waiting: the server must let go of them.
}

void TestDashboardServer::clientGoneWhileRobotWorks()
{
    Fixture f;
    f.backend.setReplyDelay(300);
    QVERIFY(f.start());
    {
        QTcpSocket socket;
        const QByteArray request =
            httpRequest("POST", "/api/submit", {"Content-Type: application/json"},
                        driveBody("robot-1", 0.5, 0.25), f.port());
        QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
        socket.connectToHost(QHostAddress::LocalHost, f.port());
        // Waits until the submit is pending before the block ends and destroys the socket. Without
        // this the client might be gone before the server had read the request, and nothing would
        // be tested.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.pendingSubmits(), 1, kWaitMs);
    } // gone before the robot answers
    // The count must come back to 0 although nobody is left to take the answer, and the request
    // after it shows that the server still works.
    QTRY_COMPARE_WITH_TIMEOUT(f.server.pendingSubmits(), 0, kWaitMs);
    QCOMPARE(f.submit(driveBody("robot-1", 0.5, 0.25)).json().value("status").toString(),
             QString("ok"));
}

// --- the live channel ---------------------------------------------------

void TestDashboardServer::liveHello_data()
{
    // A close code of 0 means that the channel stays open and starts with a snapshot. The other
    // codes arrive in a close frame, so these clients are let through the WebSocket handshake and
    // turned away on the channel itself.
    QTest::addColumn<bool>("token");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("hello"); // the first message
    QTest::addColumn<int>("closeCode"); // 0: open, with a snapshot

    const QString right = QString(R"({"type":"hello","token":"%1"})").arg(kToken);
    QTest::newRow("loopback") << false << QString() << R"({"type":"hello","token":null})" << 0;
    QTest::newRow("loopback, own page") << false << "http://127.0.0.1:PORT"
                                        << R"({"type":"hello","token":null})" << 0;
    QTest::newRow("loopback, another site")
        << false << "http://evil.example"
        << R"({"type":"hello","token":null})" << web::dashboard::kCloseForbidden;
    QTest::newRow("token, right") << true << QString() << right << 0;
    QTest::newRow("token, none") << true << QString() << R"({"type":"hello","token":null})"
                                 << web::dashboard::kCloseUnauthorized;
    QTest::newRow("token, wrong") << true << QString() << R"({"type":"hello","token":"nope"})"
                                  << web::dashboard::kCloseUnauthorized;
    QTest::newRow("token as a number") << true << QString() << R"({"type":"hello","token":7})"
                                       << web::dashboard::kCloseUnauthorized;
    // The token is right and only the type differs, so this fails on the type alone.
    QTest::newRow("not a hello") << true << QString() << QString(right).replace("hello", "hi")
                                 << web::dashboard::kCloseUnauthorized;
    // Even without a token, where any loopback page may connect, the first message has to be a
    // proper hello.
    QTest::newRow("not JSON") << false << QString() << "hello" << web::dashboard::kCloseUnauthorized;
}

void TestDashboardServer::liveHello()
{
    QFETCH(bool, token);
    QFETCH(QString, origin);
    QFETCH(QString, hello);
    QFETCH(int, closeCode);

    Fixture f;
    if (token)
        f.settings.token = kToken;
    QVERIFY(f.start());
    LivePage page(QString(origin).replace("PORT", QString::number(f.port())));
    // Sends the row's text itself instead of using LivePage::open(), which can only send a
    // well-formed hello.
    QObject::connect(&page.socket, &QWebSocket::connected,
                     [&] { page.socket.sendTextMessage(hello); });
    page.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(f.port())));
    if (closeCode == 0) {
        QTRY_VERIFY_WITH_TIMEOUT(!page.messages.isEmpty(), kWaitMs);
        const QJsonObject snapshot = page.messages.first();
        QCOMPARE(snapshot.value("type").toString(), QString("snapshot"));
        QCOMPARE(snapshot.value("robots").toArray().size(), 2);
        QVERIFY(snapshot.value("history").isArray());
        QVERIFY(!page.closed);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(page.closed, kWaitMs);
        QCOMPARE(int(page.socket.closeCode()), closeCode);
        // A page that is turned away must not have received anything before the close, in
        // particular no snapshot.
        QVERIFY(page.messages.isEmpty());
    }
}

void TestDashboardServer::liveWithoutHelloIsClosed()
{
    Fixture f;
    // The page below connects but never sends its hello, so this short time is what ends it.
    f.settings.helloTimeoutMs = 100;
    QVERIFY(f.start());
    LivePage page;
    page.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(f.port())));
    QTRY_VERIFY_WITH_TIMEOUT(page.closed, kWaitMs);
    QCOMPARE(int(page.socket.closeCode()), web::dashboard::kCloseNoHello);
    // Waited for and not compared at once, since the server may drop the page from its count a
    // little after the client has seen the close.
    QTRY_COMPARE_WITH_TIMEOUT(f.server.liveClientCount(), 0, kWaitMs);
}

void TestDashboardServer::livePushesChanges()
{
    Fixture f;
    QVERIFY(f.start());
    LivePage page;
    page.open(f.port());
    // The snapshot has to be in before the first change is made. A change made earlier could be
    // part of the snapshot and would then never come as an event.
    QTRY_COMPARE_WITH_TIMEOUT(page.messages.size(), 1, kWaitMs);

    f.backend.setState("robot-2", "module-absent");
    QTRY_VERIFY_WITH_TIMEOUT(page.hasEvent("status", "robot-2", "state", "module-absent"), kWaitMs);
    // 0.75 has an exact binary form, so the float reads "0.75" in the JSON. With 0.1f the text
    // would be the longer decimal of the nearest float, and the search below would miss it.
    f.backend.setValue("robot-1", "gorvyMotorControl", "inControlA", floatBytes(0.75f));
    QTRY_VERIFY_WITH_TIMEOUT(
        page.hasEvent("value", "robot-1", "gorvyMotorControl/inControlA", "0.75"), kWaitMs);
    // A write through the API: the new frame reaches the page too.
    QCOMPARE(f.submit(driveBody("robot-1", 0.5, 0.25)).json().value("status").toString(),
             QString("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(
        page.hasEvent("value", "robot-1", "gorvyMotorControl/outControl", kFrame), kWaitMs);
    f.backend.removeRobot("robot-2");
    QTRY_VERIFY_WITH_TIMEOUT(page.hasEvent("removed", "robot-2", "robot", "robot-2"), kWaitMs);
}

void TestDashboardServer::liveRequestListReachesEveryPage()
{
    // Two operators' pages: a command sent through the server by either
    // reaches both lists, with what became of it and where it came from
    // (never the token), and a page opened later has it in its snapshot.
    Fixture f;
    f.settings.token = kToken;
    QVERIFY(f.start());
    LivePage first;
    LivePage second;
    first.open(f.port(), kToken);
    second.open(f.port(), kToken);
    // Both pages must be past their snapshots before the first command, or one of them would find
    // the command there and not get it as an event.
    QTRY_COMPARE_WITH_TIMEOUT(first.messages.size(), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(second.messages.size(), 1, kWaitMs);
    QCOMPARE(first.messages.first().value("requests").toArray(), QJsonArray());

    const QByteArray auth = "Authorization: Bearer " + kToken.toUtf8();
    const QByteArray write = R"({"robot": "robot-1", "request": {"op": "write",
        "component": "gorvyMotorControl", "object": "inControlA", "value": 0.5}})";
    const HttpReply driven = f.submit(write, {auth});
    QCOMPARE(driven.json().value("status").toString(), QString("ok"));
    // 1e40 is a valid JSON number and fits a double, but a float ends at about 3.4e38. The request
    // is therefore refused for its value, and the refusal has to appear in the list just as a
    // success does.
    const QByteArray refused = R"({"robot": "robot-2", "request": {"op": "write",
        "component": "gorvyMotorControl", "object": "inControlA", "value": 1e40}})";
    const HttpReply outOfRange = f.submit(refused, {auth});
    QCOMPARE(outOfRange.json().value("status").toString(), QString("bad-request"));

    // Collects the "entry" objects of a page's request events, in the order they came, leaving out
    // the value events that the write causes as well.
    const auto entries = [](const LivePage &page) {
        QVector<QJsonObject> all;
        for (const QJsonObject &event : page.events()) {
            if (event.value("type") == "request")
                all.append(event.value("entry").toObject());
        }
        return all;
    };
    QTRY_COMPARE_WITH_TIMEOUT(entries(first).size(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(entries(second).size(), 2, kWaitMs);
    // Same entries, same order, and the same ids and times: both pages are told of one shared
    // list.
    QCOMPARE(entries(first), entries(second));
    const QJsonObject ok = entries(first).at(0);
    QCOMPARE(ok.value("robot").toString(), QString("robot-1"));
    QCOMPARE(ok.value("request").toString(), QString("write gorvyMotorControl.inControlA 0.5"));
    QCOMPARE(ok.value("status").toString(), QString("ok"));
    QCOMPARE(ok.value("origin").toString(), QString("127.0.0.1"));
    QVERIFY(QDateTime::fromString(ok.value("time").toString(), Qt::ISODateWithMs).isValid());
    QVERIFY(ok.value("time").toString().endsWith('Z'));
    // The answer names its entry.
    QCOMPARE(driven.header("X-Dashboard-Request").toInt(), ok.value("id").toInt());
    const QJsonObject bad = entries(first).at(1);
    QCOMPARE(bad.value("status").toString(), QString("bad-request"));
    QCOMPARE(bad.value("reason").toString(), outOfRange.json().value("reason").toString());
    // The reason names the offending value as a double is usually printed, "1e+40", not as it was
    // written in the request.
    QVERIFY(bad.value("reason").toString().contains("1e+40"));
    QCOMPARE(outOfRange.header("X-Dashboard-Request").toInt(), bad.value("id").toInt());
    // The token went over these connections in the hellos and over HTTP with each command, so
    // every message received is searched for it, snapshots included.
    for (const LivePage *page : {&first, &second}) {
        for (const QJsonObject &message : page->messages)
            QVERIFY(!QJsonDocument(message).toJson().contains(kToken.toUtf8()));
    }

    LivePage later;
    later.open(f.port(), kToken);
    QTRY_COMPARE_WITH_TIMEOUT(later.messages.size(), 1, kWaitMs);
    // A page that comes later finds the whole list in its snapshot, oldest first, with entries
    // equal to those the others got as events.
    const QJsonArray listed = later.messages.first().value("requests").toArray();
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed.at(0).toObject(), ok);
    QCOMPARE(listed.at(1).toObject(), bad);
}

void TestDashboardServer::liveHistoryIsBounded()
{
    Fixture f;
    QVERIFY(f.start());
    LivePage first; // the history is kept while a page is open, and for later ones
    first.open(f.port());
    QTRY_COMPARE_WITH_TIMEOUT(first.messages.size(), 1, kWaitMs);
    // A hundred more than fit, so the oldest have to go. The values are the whole numbers 1, 2, 3
    // and so on, which a float holds exactly up to 16777216, so the last one can be compared
    // without tolerance.
    const int pushed = web::dashboard::kHistoryPerRobot + 100;
    for (int i = 1; i <= pushed; ++i)
        f.backend.setValue("robot-1", "gorvyMotorControl", "inControlA", floatBytes(float(i)));

    LivePage later;
    later.open(f.port());
    QTRY_VERIFY_WITH_TIMEOUT(!later.messages.isEmpty(), kWaitMs);
    QJsonArray history;
    for (const QJsonValue &entry : later.messages.first().value("history").toArray()) {
        // The bound is per robot, so another robot's entries must not be counted.
        if (entry.toObject().value("robot") == "robot-1")
            history.append(entry);
    }
    QCOMPARE(history.size(), web::dashboard::kHistoryPerRobot);
    const QJsonObject last = history.last().toObject();
    QCOMPARE(last.value("key").toString(), QString("gorvyMotorControl/inControlA"));
    QCOMPARE(last.value("value").toObject().value("value").toDouble(), double(pushed));
}

void TestDashboardServer::liveHistoryIsBoundedInBytes()
{
    // Robots whose plottable values come with long names: each robot's
    // history stops at its byte bound before its count bound, all robots'
    // together at theirs (the oldest robots' entries go first), and an entry
    // larger than any plot needs is not kept at all. The bounds are made
    // small, so that little has to flow through here.
    Fixture f;
    // Worked through with the sizes below: 30 entries of about 900 bytes are 27 KB, of which a
    // robot may keep 16 KiB, or about 18. Twelve robots at 16 KiB would be 192 KiB, above the 128
    // KiB for all, so roughly eight robots' worth can stay and the earliest must go.
    f.settings.historyMaxBytesPerRobot = 16 * 1024;
    f.settings.historyMaxBytes = 128 * 1024;
    QVERIFY(f.start());
    const QString component = QStringLiteral("gorvyMotorControl");
    const QString padded(800, QChar('p'));
    const QString huge(2000, QChar('h'));
    constexpr int kRobots = 12;
    constexpr int kValuesPerRobot = 30; // about 900 bytes each: 27 KB a robot
    for (int r = 0; r < kRobots; ++r) {
        // Two digits, "robot-00" to "robot-11", so that these names do not collide with the
        // fixture's robot-1 and robot-2.
        const QString robot = QStringLiteral("robot-%1").arg(r, 2, 10, QChar('0'));
        f.backend.addRobot(robot);
        f.backend.addObject(robot, component, padded, ObjectBase::Readable, ObjectBase::RealType, 4,
                            floatBytes(0));
        for (int i = 1; i <= kValuesPerRobot; ++i)
            f.backend.setValue(robot, component, padded, floatBytes(float(i)));
    }
    const QString newest = QStringLiteral("robot-%1").arg(kRobots - 1, 2, 10, QChar('0'));
    // Added to the robot that changed last, whose entries are sure to be kept. If the huge entry
    // is missing from the history, that is due to its own size and not to its age.
    f.backend.addObject(newest, component, huge, ObjectBase::Readable, ObjectBase::RealType, 4,
                        floatBytes(0));
    f.backend.setValue(newest, component, huge, floatBytes(1.0f));

    LivePage page;
    page.open(f.port());
    QTRY_VERIFY_WITH_TIMEOUT(!page.messages.isEmpty(), kWaitMs);
    const QJsonArray history = page.messages.first().value("history").toArray();
    QVERIFY(!history.isEmpty());
    QHash<QString, qint64> bytesByRobot;
    QHash<QString, double> lastByRobot;
    qint64 bytes = 0;
    for (const QJsonValue &entry : history) {
        const QJsonObject object = entry.toObject();
        QVERIFY(!object.value("key").toString().contains(huge));
        // Measures an entry by writing it out again as compact JSON. That counts somewhat more
        // than the server's bounds do, which is why the comparisons below allow some slack for
        // each entry.
        const qint64 size = QJsonDocument(object).toJson(QJsonDocument::Compact).size();
        const QString robot = object.value("robot").toString();
        bytesByRobot[robot] += size;
        // Overwritten with each entry, so after the loop it holds the last one in list order,
        // which is each robot's newest.
        lastByRobot[robot] = object.value("value").toObject().value("value").toDouble();
        bytes += size;
    }
    // An entry's own JSON is a little more than what the bounds count.
    constexpr qint64 kSlack = 64;
    QVERIFY2(bytes <= f.settings.historyMaxBytes + history.size() * kSlack,
             qPrintable(QString::number(bytes)));
    for (auto it = bytesByRobot.cbegin(); it != bytesByRobot.cend(); ++it)
        QVERIFY2(it.value() <= f.settings.historyMaxBytesPerRobot + kValuesPerRobot * kSlack,
                 qPrintable(it.key()));
    // The newest kept, the oldest robots' gone first.
    QVERIFY(!bytesByRobot.contains("robot-00"));
    // The newest robot must still end with its 30th value: neither trimming nor the refused huge
    // entry may cost it its latest one.
    QCOMPARE(lastByRobot.value(newest), double(kValuesPerRobot));
}

void TestDashboardServer::liveFloodSendsSnapshotInstead()
{
    Fixture f;
    QVERIFY(f.start());
    LivePage page;
    page.open(f.port());
    QTRY_COMPARE_WITH_TIMEOUT(page.messages.size(), 1, kWaitMs);
    // More changes than one batch holds, all before the next batch is due
    // (each value another than the one before: an equal one is no change).
    for (int i = 1; i <= web::dashboard::kMaxBatchEvents + 1; ++i)
        f.backend.setValue("robot-1", "gorvyMotorControl", "inControlB", floatBytes(float(i)));
    // Exactly two messages: the first snapshot and the one that replaces the overfull batch. One
    // change more than a batch holds is enough to make the server send the whole state instead of
    // the separate events.
    QTRY_COMPARE_WITH_TIMEOUT(page.messages.size(), 2, kWaitMs);
    const QJsonObject resync = page.messages.at(1);
    QCOMPARE(resync.value("type").toString(), QString("snapshot"));
    // The snapshot holds only the newest value. The changes before it are lost to this page, which
    // is accepted because it shows the current state again.
    const QJsonObject robot = resync.value("robots").toArray().at(0).toObject();
    QCOMPARE(robot.value("values")
                 .toObject()
                 .value("gorvyMotorControl/inControlB")
                 .toObject()
                 .value("value")
                 .toDouble(),
             double(web::dashboard::kMaxBatchEvents + 1));
}

void TestDashboardServer::slowPageIsDropped()
{
    Fixture f;
    // Small, so that the stalled page passes it soon after the kernel's buffers are full.
    f.settings.maxQueuedBytes = 64 * 1024;
    const QString big = QStringLiteral("big");
    f.backend.addObject("robot-1", big, big, ObjectBase::Readable, ObjectBase::TextType, 0,
                        QByteArray());
    QVERIFY(f.start());
    // Has to watch before the first change is made, as the drop is signalled once. The loop below
    // also uses it to know when to stop.
    QSignalSpy dropped(&f.server, &DashboardServer::liveClientDropped);

    LivePage reading;
    reading.open(f.port());
    StalledPage stalled;
    stalled.open(f.port());
    QTRY_COMPARE_WITH_TIMEOUT(f.server.liveClientCount(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(reading.messages.size(), 1, kWaitMs);

    // 200 KiB of changes per batch until the stalled page is behind by more
    // than the kernel's buffers and the bound together. The next batch waits
    // until the reading page has the last one: it reads as fast as it is
    // sent, however slow this machine, so only the stalled page falls behind.
    // The batches are bounded far above what the kernel's buffers hold.
    // (Whether a batch came is seen as it comes: a keep-alive may follow it.)
    constexpr int kMaxBatches = 400; // 80 MiB
    QString awaited;
    bool arrived = false;
    // Looks for the text as each message comes, because the loop clears `messages`, and because
    // other messages may follow the one that matters.
    QObject::connect(&reading.socket, &QWebSocket::textMessageReceived,
                     [&](const QString &text) { arrived = arrived || text.contains(awaited); });
    int sent = 0;
    for (int batch = 0; batch < kMaxBatches && dropped.isEmpty(); ++batch) {
        // Each value is 50 KiB of one letter, and the letter moves on with every value, so none
        // equals the one before it and each counts as a change. After the loop `sent` still names
        // the last letter, from which the awaited text is built.
        for (int i = 0; i < 4; ++i)
            f.backend.setValue("robot-1", big, big, QByteArray(50 * 1024, char('a' + ++sent % 26)));
        awaited = QString(50 * 1024, QChar('a' + sent % 26));
        // Reset only after the awaited text has changed. The handler runs while the event loop
        // turns, so it cannot step in between these two lines.
        arrived = false;
        QTRY_VERIFY_WITH_TIMEOUT(arrived || !dropped.isEmpty(), kWaitMs);
        reading.messages.clear(); // only whether the last one came matters here
    }
    // One drop in all, so the page that kept reading was not hit although it was sent the same
    // amount of data.
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(f.server.droppedLiveClients(), quint64(1));
    QTRY_COMPARE_WITH_TIMEOUT(f.server.liveClientCount(), 1, kWaitMs);
    // Reset, not left to drain: the stalled page's connection is gone at once.
    // (Reading the error clears it: seen once is enough.)
    bool reset = false;
    QTRY_VERIFY_WITH_TIMEOUT(reset = reset || socketError(stalled.socket) == ECONNRESET, kWaitMs);
    // The page that reads keeps its channel and gets the last change.
    QTRY_VERIFY_WITH_TIMEOUT(arrived, kWaitMs);
    QVERIFY(!reading.closed);
}

void TestDashboardServer::firstSnapshotHasItsOwnAllowance()
{
    Fixture f;
    // The first snapshot below is 8 MiB, 128 times this bound. If it were counted like later data,
    // no page could be opened on this backend at all.
    f.settings.maxQueuedBytes = 64 * 1024;
    // A snapshot far larger than the bound and the kernel's buffers together.
    const QString big = QStringLiteral("big");
    f.backend.addObject("robot-1", big, big, ObjectBase::Readable, ObjectBase::TextType, 0,
                        QByteArray(8 * 1024 * 1024, 'x'));
    QVERIFY(f.start());
    QSignalSpy dropped(&f.server, &DashboardServer::liveClientDropped);

    StalledPage stalled;
    stalled.open(f.port());
    // Its snapshot is on the way (far more than the handshake's answer).
    const int arriving = 16 * 1024;
    // More than 16 KiB waiting unread can only be the snapshot, since the handshake's answer is
    // far smaller. From here on the server has begun to send and the stalled page is behind.
    QTRY_VERIFY_WITH_TIMEOUT(kernelQueued(stalled.socket) > arriving, kWaitMs);
    LivePage reading;
    reading.open(f.port());
    QTRY_COMPARE_WITH_TIMEOUT(reading.messages.size(), 1, kWaitMs);

    // One small change: the stalled page is behind by most of its snapshot,
    // which it is allowed on top of the bound, and keeps its channel.
    f.backend.setValue("robot-1", "gorvyMotorControl", "inControlA", floatBytes(0.75f));
    // The batch reaching this page shows that the server has sent the change out, so the check for
    // drops that follows is not made too early.
    QTRY_VERIFY_WITH_TIMEOUT(
        reading.hasEvent("value", "robot-1", "gorvyMotorControl/inControlA", "0.75"), kWaitMs);
    QCOMPARE(dropped.count(), 0);
    QCOMPARE(f.server.liveClientCount(), 2);
}

void TestDashboardServer::liveHandshakesAreBounded()
{
    Fixture f;
    QVERIFY(f.start());
    // Connections that ask for the live channel and never finish the request,
    // from a few addresses, each within its own limit.
    const QByteArray unfinished =
        "GET /api/live HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(f.port()) + "\r\n";
    const int addresses =
        web::dashboard::kMaxSortingConnections / web::dashboard::kMaxSortingPerAddress;
    RawClients stuck;
    for (int i = 0; i < web::dashboard::kMaxSortingConnections; ++i)
        stuck.push_back(std::make_unique<RawClient>(
            loopback(2 + i / web::dashboard::kMaxSortingPerAddress), f.port(), unfinished));
    QTRY_COMPARE_WITH_TIMEOUT(f.server.liveHandshakingCount(),
                              web::dashboard::kMaxSortingConnections, kWaitMs);

    // One more, from yet another address, is closed at once, not after the
    // handshake's timeout.
    const RawClient refused(loopback(2 + addresses), f.port(), unfinished);
    // Half the handshake timeout is the point of this wait: a connection closed within it was
    // turned away on arrival, whereas one merely timed out would still be open.
    QTRY_COMPARE_WITH_TIMEOUT(refused.socket.state(), QAbstractSocket::UnconnectedState,
                              web::dashboard::kSortTimeoutMs / 2);
    // The extra connection must not have pushed out any of those already held, and their own
    // sockets must still be connected.
    QCOMPARE(f.server.liveHandshakingCount(), web::dashboard::kMaxSortingConnections);
    for (const std::unique_ptr<RawClient> &client : stuck)
        QCOMPARE(client->socket.state(), QAbstractSocket::ConnectedState);

    // Once they are gone, a page opens its channel again.
    stuck.clear();
    QTRY_COMPARE_WITH_TIMEOUT(f.server.liveHandshakingCount(), 0, kWaitMs);
    LivePage page;
    page.open(f.port());
    QTRY_COMPARE_WITH_TIMEOUT(page.messages.size(), 1, kWaitMs);
}

// --- one peer against everyone else --------------------------------------

namespace {
// Where a connection is held while it does not go on.
enum Stage { Sorting, Http, LiveHandshake, LiveHello };
} // namespace

void TestDashboardServer::oneAddressCannotFillTheServer_data()
{
    using namespace web::dashboard;
    // Each row sticks at one stage and names the limit that applies there. Each opens as many
    // connections as the server takes in all at that stage, so without a per-address limit one
    // peer would leave no room for others.
    QTest::addColumn<QByteArray>("sent"); // once connected, then nothing; PORT is replaced
    QTest::addColumn<int>("opened");      // connections from the one address
    QTest::addColumn<int>("stage");
    QTest::addColumn<int>("held"); // those the server keeps

    const QByteArray host = "Host: 127.0.0.1:PORT\r\n";
    QTest::newRow("silent connections")
        << QByteArray() << kMaxSortingConnections << int(Sorting) << kMaxSortingPerAddress;
    QTest::newRow("unfinished requests") << "GET / HTTP/1.1\r\n" + host << int(kMaxHttpConnections)
                                         << int(Http) << kMaxHttpConnectionsPerAddress;
    // A handshake that never ends is held by the same per-address limit as a connection that says
    // nothing, though the server counts the two separately.
    QTest::newRow("unfinished live handshakes")
        << "GET /api/live HTTP/1.1\r\n" + host << kMaxSortingConnections << int(LiveHandshake)
        << kMaxSortingPerAddress;
    // The port is not known yet. liveUpgrade(0) ends its Host line in ":0", which is swapped for
    // the placeholder that the test fills in later.
    QTest::newRow("pages without hello")
        << liveUpgrade(0).replace(":0\r\n", ":PORT\r\n") << kMaxLiveClients << int(LiveHello)
        << kMaxHelloPendingPerAddress;
}

// One peer without the token holds as many connections as it can, each
// stuck where the row says; a user from another address still loads the
// page, reads the API and gets the live channel's snapshot.
void TestDashboardServer::oneAddressCannotFillTheServer()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, opened);
    QFETCH(int, stage);
    QFETCH(int, held);

    Fixture f;
    f.settings.token = kToken;
    // Held as long as the peer likes, but for the bounds under test.
    f.settings.requestTimeoutMs = kHourMs;
    f.settings.helloTimeoutMs = kHourMs;
    QVERIFY(f.start());
    sent.replace("PORT", QByteArray::number(f.port()));
    // The server's count for the stage under test, over all addresses. The -1 is for a number that
    // is no Stage and makes the comparisons fail.
    auto holding = [&] {
        switch (Stage(stage)) {
        case Sorting:
            return f.server.sortingCount();
        case Http:
            return f.server.httpConnectionCount();
        case LiveHandshake:
            return f.server.liveHandshakingCount();
        case LiveHello:
            return f.server.liveHelloPendingCount();
        }
        return -1;
    };

    // A few at a time, each few past the stages before this row's bound, so
    // that every one reaches the stage it is to be stuck in or is turned away.
    const int wave =
        std::min(web::dashboard::kMaxSortingPerAddress, web::dashboard::kMaxHelloPendingPerAddress);
    RawClients intruder;
    while (int(intruder.size()) < opened) {
        for (int i = 0; i < wave && int(intruder.size()) < opened; ++i)
            intruder.push_back(std::make_unique<RawClient>(kIntruder, f.port(), sent));
        // Each connection ends up either held or refused, so the two counts together must reach
        // the number opened before the next few are added. Going on sooner would pile up
        // connections in an earlier stage and have them refused there for the wrong reason.
        QVERIFY2(QTest::qWaitFor(
                     [&] { return holding() + refusedCount(intruder) == int(intruder.size()); },
                     kWaitMs),
                 qPrintable(QStringLiteral("%1 held, %2 turned away of %3")
                                .arg(holding())
                                .arg(refusedCount(intruder))
                                .arg(intruder.size())));
    }
    // Taken before the neighbour connects, since the count covers all addresses and the
    // neighbour's own connections pass through the same stages.
    const int holdingThen = holding();

    const QByteArray bearer = "Authorization: Bearer " + kToken.toLatin1();
    // The page itself is given without a token, unlike the API call after it. Somebody has to be
    // able to load the page in order to enter the token.
    QCOMPARE(
        exchange(f.port(), httpRequest("GET", "/", {}, QByteArray(), f.port()), kNeighbour).code,
        200);
    QCOMPARE(exchange(f.port(),
                      httpRequest("GET", "/api/snapshot", {bearer}, QByteArray(), f.port()),
                      kNeighbour)
                 .code,
             200);
    LivePage page;
    page.open(f.port(), kToken);
    QTRY_COMPARE_WITH_TIMEOUT(page.messages.size(), 1, kWaitMs);
    QCOMPARE(page.messages.first().value("type").toString(), QString("snapshot"));
    // The intruder had (and keeps) what its address may hold.
    QCOMPARE(holdingThen, held);
    // The same number seen from the client side: the connections still open are exactly those the
    // address may hold, so serving others did not cost it any of them.
    QCOMPARE(int(intruder.size()) - refusedCount(intruder), held);
}

void TestDashboardServer::slowRequestIsCutOff_data()
{
    // The first part is sent in one piece and puts the connection into the state the row names.
    // The trickled part is made far too long to be finished in time.
    QTest::addColumn<QByteArray>("first");    // sent at once; PORT is replaced
    QTest::addColumn<int>("answers");         // then, once that many answers are in,
    QTest::addColumn<QByteArray>("trickled"); // one byte of this after another

    const QByteArray host = "Host: 127.0.0.1:PORT\r\n";
    QTest::newRow("headers") << "GET / HTTP/1.1\r\n" + host << 0
                             << QByteArray("X-Slow: ") + QByteArray(4096, 'a');
    QTest::newRow("body") << "POST /api/submit HTTP/1.1\r\n" + host + "Authorization: Bearer " +
                                 kToken.toLatin1() +
                                 "\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 4096\r\n\r\n"
                          << 0 << QByteArray(4096, ' ');
    // A submit answered once its body is in keeps its connection open (what
    // is answered at once closes it).
    const QByteArray ping = R"({"robot":"robot-1","request":{"op":"ping"}})";
    // The first request is complete and answered, and the connection stays open for another. The
    // slow bytes then belong to a second request, which must get a time limit of its own and not
    // benefit from the first having been finished.
    QTest::newRow("next request on the connection")
        << "POST /api/submit HTTP/1.1\r\n" + host + "Authorization: Bearer " + kToken.toLatin1() +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(ping.size()) + "\r\n\r\n" + ping
        << 1 << "GET / HTTP/1.1\r\n" + host + "X-Slow: " + QByteArray(4096, 'a');
}

// A request whose bytes come one at a time, each well within the idle
// timeout, is cut off once its time is up, answered or not.
void TestDashboardServer::slowRequestIsCutOff()
{
    QFETCH(QByteArray, first);
    QFETCH(int, answers);
    QFETCH(QByteArray, trickled);

    Fixture f;
    f.settings.token = kToken;
    f.settings.requestTimeoutMs = 500;
    QVERIFY(f.start());
    first.replace("PORT", QByteArray::number(f.port()));
    trickled.replace("PORT", QByteArray::number(f.port()));
    RawClient slow(kIntruder, f.port(), first);
    auto answered = [&] { return int(slow.received.count("HTTP/1.1 ")); };
    int next = 0;
    QTimer trickle;
    // Sends one byte each time, and only while the connection is up and the expected answers are
    // in. For the last row that keeps the second request from starting before the first has been
    // answered.
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        if (slow.socket.state() == QAbstractSocket::ConnectedState && answered() >= answers &&
            next < trickled.size())
            slow.socket.write(trickled.mid(next++, 1));
    });
    // One byte in 20 ms means that over 4096 bytes would take more than 80 seconds. The 500 ms
    // limit cuts the request off after some 25 bytes, yet no pause between two bytes is anywhere
    // near it.
    trickle.start(20);
    QTRY_COMPARE_WITH_TIMEOUT(slow.socket.state(), QAbstractSocket::UnconnectedState, kWaitMs);
    // Bytes must be left over. Otherwise the connection might have ended because the request was
    // completed, and not because its time was up.
    QVERIFY2(next < trickled.size(), "the whole request went through");
    // The request that was cut off gets no answer, so the count stays at what the row had before
    // the trickle.
    QCOMPARE(answered(), answers);
    QTRY_COMPARE_WITH_TIMEOUT(f.server.httpConnectionCount(), 0, kWaitMs);
    // The server is there for the next one.
    QCOMPARE(exchange(f.port(), httpRequest("GET", "/", {}, QByteArray(), f.port())).code, 200);
}

void TestDashboardServer::pagesWithoutHelloGiveWay_data()
{
    using namespace web::dashboard;
    QTest::addColumn<int>("ready");  // pages that said hello, before the others come
    QTest::addColumn<int>("silent"); // pages without hello after them,
    QTest::addColumn<int>("first");  // from 127.0.0.FIRST and on, as many from each as it may

    // Only the bound on pages without hello is reached; there is still room for pages as such.
    QTest::newRow("hello quota taken") << 0 << kMaxHelloPendingPages << 2;
    // The two groups add up to kMaxLiveClients, so every page slot is in use and the newcomer can
    // get in only if one of the silent pages leaves.
    QTest::newRow("every page slot taken")
        << kMaxLiveClients - kMaxHelloPendingPages << kMaxHelloPendingPages << 2;
    // 127.0.0.1: the address of the page with the token.
    QTest::newRow("its own address's share taken") << 0 << kMaxHelloPendingPerAddress << 1;
}

// Pages without hello take every slot left for them; a page with the token
// still gets in, and the one of them waiting longest is closed for it.
void TestDashboardServer::pagesWithoutHelloGiveWay()
{
    using namespace web::dashboard;
    QFETCH(int, ready);
    QFETCH(int, silent);
    QFETCH(int, first);

    Fixture f;
    f.settings.token = kToken;
    f.settings.helloTimeoutMs = kHourMs;
    QVERIFY(f.start());
    std::vector<std::unique_ptr<LivePage>> pages;
    auto openPage = [&] {
        pages.push_back(std::make_unique<LivePage>());
        pages.back()->open(f.port(), kToken);
    };
    // One after another: all at once from one address, most would find its
    // limits taken.
    for (int i = 0; i < ready; ++i) {
        openPage();
        // Each page has to have its snapshot, and so be past its hello, before the next is opened.
        // Otherwise the pages would compete for the hello places themselves.
        QTRY_COMPARE_WITH_TIMEOUT(pages.back()->messages.size(), 1, kWaitMs);
    }

    RawClients waiting;
    for (int i = 0; i < silent; ++i) {
        waiting.push_back(std::make_unique<RawClient>(
            loopback(first + i / kMaxHelloPendingPerAddress), f.port(), liveUpgrade(f.port())));
        // One after another, for the order in which they came.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.liveHelloPendingCount(), i + 1, kWaitMs);
    }
    QCOMPARE(f.server.liveClientCount(), ready + silent);

    openPage();
    QTRY_COMPARE_WITH_TIMEOUT(pages.back()->messages.size(), 1, kWaitMs);
    QCOMPARE(pages.back()->messages.first().value("type").toString(), QString("snapshot"));
    // The first to come has waited longest and is the one to go, with the code for a busy server.
    // The next line makes sure that no other was closed along with it.
    QTRY_COMPARE_WITH_TIMEOUT(waiting.front()->closeCode(), kCloseBusy, kWaitMs);
    QCOMPARE(refusedCount(waiting), 1);
    QCOMPARE(f.server.liveHelloPendingCount(), silent - 1);
    // One out and one in, so the total is unchanged, while the waiting ones are one fewer. The
    // closed page is no longer counted even if its client has not closed the connection.
    QCOMPARE(f.server.liveClientCount(), ready + silent);
}

// --- the history ----------------------------------------------------------

namespace {

// The fake's past: 2023-11-14T22:13:20Z and after.
constexpr qint64 kT = 1700000000000LL;
constexpr qint64 kMinute = 60 * 1000;
constexpr int kSeriesPoints = 100; // robot-1's inControlA, one a second from kT, the value i

// A server over the two robots with a recorded past of theirs.
struct HistoryFixture : Fixture
{
    // Three states for robot-1, with changes at 10 and 20 minutes and the last one still going on;
    // three commands over both robots; a hundred numbers and one frame. The expected texts of
    // historyQueries_data() are worked out from these, so a change here means a change there.
    FakeDashboardHistory history;

    HistoryFixture()
    {
        history.addState("robot-1", "online", kT);
        history.addState("robot-1", "module-absent", kT + 10 * kMinute);
        history.addState("robot-1", "online", kT + 20 * kMinute);
        const QString drive =
            R"({"op": "drive", "component": "gorvyMotorControl", "a": 0.5, "b": 0.25})";
        history.addCommand({"robot-1", kT + 1 * kMinute, "mqtt ops@desk", drive, "ok",
                            QString::fromLatin1(kFrame)});
        history.addCommand({"robot-2", kT + 2 * kMinute, "dashboard http 127.0.0.1",
                            R"({"op": "ping"})", "ok", QString()});
        // A stored request that is not JSON and contains markup. It has to come back as plain text
        // and must not make the query fail.
        history.addCommand(
            {"robot-1", kT + 3 * kMinute, "mqtt ops@desk", "not json <b>", "timeout", QString()});
        for (int i = 0; i < kSeriesPoints; ++i)
            history.addNumber("robot-1", "gorvyMotorControl", "inControlA", kT + i * 1000, i);
        history.addFrame("robot-1", "gorvyMotorControl", "outControl", kT + 5000,
                         QString::fromLatin1(kFrame));
        server.setHistory(&history);
    }

    // The method can be changed for the row that tries to post. No body is passed, so no
    // Content-Length is sent.
    HttpReply get(const QByteArray &path, QList<QByteArray> headers = {},
                  const QByteArray &method = "GET")
    {
        return exchange(port(), httpRequest(method, path, headers, QByteArray(), port()));
    }
};

// A time in the recorded past as text for a query: at(5 * kMinute) is "1700000300000". Negative
// offsets are allowed and give times before the first record.
QByteArray at(qint64 offsetMs)
{
    return QByteArray::number(kT + offsetMs);
}

// A JSON value as compact text: "online", 1700000000000, {"a":0.5,"b":0.25}.
QString jsonText(const QJsonValue &value)
{
    // A JSON document must be an array or an object, so a single value is put into an array and
    // the two brackets are cut off again: [25] becomes 25. Strings keep their quotes, which makes
    // "25" and 25 different in the comparisons.
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// Each element of `list` as its `members` in compact JSON, joined by blanks.
QStringList elementTexts(const QJsonArray &list, const QStringList &members)
{
    // Puts the members of interest into one line per element, so a whole list can be compared in
    // one step and a failure shows readable text. With "time" and "value" a point of the series
    // reads "1700000025000 25".
    QStringList texts;
    for (const QJsonValue &element : list) {
        QStringList parts;
        for (const QString &member : members)
            parts << jsonText(element.toObject().value(member));
        texts << parts.join(' ');
    }
    return texts;
}

// The three queries, for rows that hold for each.
const QList<QPair<const char *, QByteArray>> kHistoryPaths{
    {"timeline", "/api/history/timeline?robot=robot-1&window=day"},
    {"audit", "/api/history/audit?robot=robot-1"},
    {"series",
     "/api/history/series?robot=robot-1&component=gorvyMotorControl&object=inControlA&window=hour"},
};

} // namespace

void TestDashboardServer::historyQueries_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("robot");
    QTest::addColumn<QString>("object");
    QTest::addColumn<qint64>("from"); // -1: a window of `to` ms ending now
    QTest::addColumn<qint64>("to");
    QTest::addColumn<int>("number");   // the limit or the points passed on
    QTest::addColumn<QString>("list"); // the answer's list
    QTest::addColumn<QStringList>("members");
    QTest::addColumn<QStringList>("expected");

    const QString t = QString::number(kT);
    const QString absentAt = QString::number(kT + 10 * kMinute);
    // The window cuts into both states: "online" is reported from minute 5, where the window
    // begins, but its "start" still says when it really began, at minute 0. "module-absent" ends
    // at minute 15 with the window, though it lasted until minute 20.
    QTest::newRow("timeline from to")
        << "/api/history/timeline?robot=robot-1&from=" + at(5 * kMinute) + "&to=" + at(15 * kMinute)
        << "timeline"
        << "robot-1"
        << "" << kT + 5 * kMinute << kT + 15 * kMinute << 0 << "entries"
        << QStringList{"state", "from", "to", "start", "ongoing"}
        << QStringList{
               QStringLiteral("\"online\" %1 %2 %3 false").arg(kT + 5 * kMinute).arg(absentAt, t),
               QStringLiteral("\"module-absent\" %1 %2 %1 false")
                   .arg(absentAt)
                   .arg(kT + 15 * kMinute)};
    // The records lie far in the past, so only the last state reaches into this window, and it is
    // still going on. Its "from" and "to" depend on the moment of the request and are not
    // compared.
    QTest::newRow("timeline of the last hour")
        << QByteArray("/api/history/timeline?robot=robot-1&window=hour") << "timeline"
        << "robot-1"
        << "" << qint64(-1) << qint64(60 * 60 * 1000) << 0 << "entries"
        << QStringList{"state", "start", "ongoing"}
        << QStringList{QStringLiteral("\"online\" %1 true").arg(kT + 20 * kMinute)};
    // The history must be asked for the decoded name. A robot it does not know is no error: the
    // answer is an empty list.
    QTest::newRow("timeline of a week, a name encoded")
        << QByteArray("/api/history/timeline?window=week&robot=robot%20%2F%3C1%3E") << "timeline"
        << "robot /<1>"
        << "" << qint64(-1) << qint64(7 * 24 * 60 * 60 * 1000) << 0 << "entries"
        << QStringList{"state"} << QStringList{};
    // Without parameters the limit passed on is 100 and the time reaches to the largest allowed.
    // The newest command comes first, and a request that cannot be parsed is its own summary.
    QTest::newRow("audit of every robot")
        << QByteArray("/api/history/audit") << "audit"
        << ""
        << "" << qint64(0) << web::dashboard::kHistoryQueryMaxTimeMs << 100 << "commands"
        << QStringList{"robot", "time", "status", "summary"}
        << QStringList{
               QStringLiteral("\"robot-1\" %1 \"timeout\" \"not json <b>\"").arg(kT + 3 * kMinute),
               QStringLiteral("\"robot-2\" %1 \"ok\" \"ping\"").arg(kT + 2 * kMinute),
               QStringLiteral("\"robot-1\" %1 \"ok\" \"gorvyMotorControl: drive A 0.5, B 0.25\"")
                   .arg(kT + kMinute)};
    // "before" excludes its own moment: the command at minute 3 is left out, the one at minute 2
    // belongs to the other robot, and so the one at minute 1 remains. The request is returned as a
    // string with its original text, not as an object.
    QTest::newRow("audit of one robot, before, limited")
        << "/api/history/audit?robot=robot-1&limit=1&before=" + at(3 * kMinute) << "audit"
        << "robot-1"
        << "" << qint64(0) << kT + 3 * kMinute << 1 << "commands"
        << QStringList{"origin", "request", "frame"}
        << QStringList{
               QStringLiteral("\"mqtt ops@desk\" %1 \"%2\"")
                   .arg(
                       jsonText(
                           R"({"op": "drive", "component": "gorvyMotorControl", "a": 0.5, "b": 0.25})"),
                       QString::fromLatin1(kFrame))};
    // 100 points brought down to 4 leave one in 25: the values 0, 25, 50 and 75 at those seconds.
    // The answer's "totalPoints" still says 100.
    QTest::newRow("series thinned")
        << "/api/history/series?robot=robot-1&component=gorvyMotorControl&object=inControlA&from=" +
               at(0) + "&to=" + at(kSeriesPoints * 1000) + "&points=4"
        << "series"
        << "robot-1"
        << "inControlA" << kT << kT + kSeriesPoints * 1000 << 4 << "points"
        << QStringList{"time", "value"}
        << QStringList{QStringLiteral("%1 0").arg(kT), QStringLiteral("%1 25").arg(kT + 25000),
                       QStringLiteral("%1 50").arg(kT + 50000),
                       QStringLiteral("%1 75").arg(kT + 75000)};
    // The value is the frame's text, and the "frame" beside it comes from the annotator that
    // historyQueries() installs; without that the decoded part would be missing.
    QTest::newRow("series of frames, decoded")
        << "/api/history/series?robot=robot-1&component=gorvyMotorControl&object=outControl&from=" +
               at(0) + "&to=" + at(kMinute)
        << "series"
        << "robot-1"
        << "outControl" << kT << kT + kMinute << web::dashboard::kHistoryQueryDefaultPoints
        << "points" << QStringList{"time", "value", "frame"}
        << QStringList{QStringLiteral("%1 \"%2\" {\"a\":0.5,\"b\":0.25}")
                           .arg(kT + 5000)
                           .arg(QString::fromLatin1(kFrame))};
}

void TestDashboardServer::historyQueries()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, kind);
    QFETCH(QString, robot);
    QFETCH(QString, object);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(int, number);
    QFETCH(QString, list);
    QFETCH(QStringList, members);
    QFETCH(QStringList, expected);

    // Frames decoded as a program showing the motor component decodes them.
    core::setJsonAnnotator(&motor::frameJson);
    // The annotator is set through a free function and would stay in force for later tests. The
    // guard takes it out also when a failed QCOMPARE returns early, and as the fixture is declared
    // after it, the server is gone by then.
    const auto uninstall = qScopeGuard([] { core::setJsonAnnotator({}); });
    HistoryFixture f;
    QVERIFY(f.start());
    // The server takes the time while it handles the request, so the end of a named window must
    // lie between these two readings. An exact value cannot be expected.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const HttpReply reply = f.get(path);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(reply.code, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(reply.header("Cache-Control"), QByteArray("no-store"));

    // What the history was asked.
    const FakeDashboardHistory::Asked &asked = f.history.lastAsked();
    QCOMPARE(f.history.queries(), 1);
    QCOMPARE(asked.kind, kind);
    QCOMPARE(asked.robot, robot);
    QCOMPARE(asked.object, object);
    if (kind == "series")
        QCOMPARE(asked.component, QString("gorvyMotorControl"));
    if (from < 0) { // a named window ending when it was asked
        QVERIFY2(asked.window.toMs >= before && asked.window.toMs <= after,
                 qPrintable(QString::number(asked.window.toMs)));
        // For these rows `to` is the length of the window, not its end.
        QCOMPARE(asked.window.toMs - asked.window.fromMs, to);
    } else {
        QCOMPARE(asked.window.fromMs, from);
        QCOMPARE(asked.window.toMs, to);
    }
    // An audit passes a limit and a series a number of points; for a timeline the points asked for
    // must have stayed at 0.
    QCOMPARE(kind == "audit" ? asked.limit : asked.points, kind == "timeline" ? 0 : number);

    // What the page gets.
    const QJsonObject answer = reply.json();
    QCOMPARE(answer.value("robot").toString(), robot);
    QCOMPARE(elementTexts(answer.value(list).toArray(), members), expected);
    // The number of points before thinning, so that a page can tell that it was given fewer than
    // there are.
    if (kind == "series")
        QCOMPARE(answer.value("totalPoints").toInt(), object == "inControlA" ? kSeriesPoints : 1);
    if (kind == "audit")
        QCOMPARE(answer.value("limit").toInt(), number);
}

void TestDashboardServer::historyParametersRefused_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason"); // a part of it

    const QByteArray timeline = "/api/history/timeline?robot=robot-1";
    const QByteArray series =
        "/api/history/series?robot=robot-1&component=gorvyMotorControl&window=hour";
    // One character over the allowed length, so the row stays right if the limit changes.
    const QByteArray tooLong = QByteArray(web::dashboard::kMaxNameChars + 1, 'r');
    // For the GET rows. The reason is a part of the expected text, enough to show that the request
    // was refused for the parameter meant and not for another.
    auto row = [](const char *name, const QByteArray &path, int code, const QString &reason) {
        QTest::newRow(name) << QByteArray("GET") << path << code << reason;
    };
    row("timeline without robot", "/api/history/timeline?window=hour", 400, "\"robot\" is missing");
    row("robot empty", "/api/history/timeline?robot=&window=hour", 400, "\"robot\" is not a name");
    row("robot too long", "/api/history/timeline?window=hour&robot=" + tooLong, 400,
        "\"robot\" is not a name");
    row("no window", timeline, 400, "give \"from\" and \"to\"");
    row("only from", timeline + "&from=5", 400, "give \"from\" and \"to\"");
    row("window unknown", timeline + "&window=month", 400, "hour, day or week");
    row("window and from", timeline + "&window=hour&from=5", 400, "either \"window\"");
    row("from not a number", timeline + "&from=abc&to=5", 400, "\"from\" is not a whole number");
    row("from negative", timeline + "&from=-5&to=5", 400, "\"from\" is not a whole number");
    // Only digits count as a whole number. A parser for floating-point numbers would take "1e3" as
    // 1000 and let this through.
    row("from in exponent form", timeline + "&from=1e3&to=5000", 400, "\"from\" is not a whole");
    // 253402300800000 is the first millisecond of the year 10000, one more than is allowed.
    row("to past the year 9999", timeline + "&from=0&to=253402300800000", 400,
        "\"to\" is not a whole number");
    // Larger than any 64-bit number. It has to be recognised as too large and must not wrap around
    // to some small time that would pass.
    row("to digits past 64 bits", timeline + "&from=0&to=99999999999999999999", 400,
        "\"to\" is not a whole number");
    row("to before from", timeline + "&from=" + at(0) + "&to=" + at(-1), 400,
        "\"to\" is not after \"from\"");
    row("to equal to from", timeline + "&from=" + at(0) + "&to=" + at(0), 400, "not after");
    row("window of 32 days", timeline + "&from=" + at(0) + "&to=" + at(32LL * 24 * 60 * kMinute),
        400, "a window is at most");
    // Refused and not ignored, so that a misspelt parameter does not quietly give the answer to a
    // different question.
    row("unknown parameter", timeline + "&window=hour&x=1", 400, "unknown parameter \"x\"");
    row("robot twice", timeline + "&window=hour&robot=robot-2", 400, "\"robot\" is given twice");
    row("audit limit 0", "/api/history/audit?limit=0", 400, "\"limit\" is not a whole number");
    // 1001 here and 10001 below are written as numbers, as are the texts they expect; they have to
    // follow if those limits change.
    row("audit limit past its bound", "/api/history/audit?limit=1001", 400, "from 1 to 1000");
    row("audit before not a number", "/api/history/audit?before=now", 400, "\"before\"");
    row("audit with a window", "/api/history/audit?window=hour", 400,
        "unknown parameter \"window\"");
    row("series without object", series, 400, "\"object\" is missing");
    row("series points 0", series + "&object=inControlA&points=0", 400, "\"points\"");
    row("series points past the bound", series + "&object=inControlA&points=10001", 400,
        "from 1 to 10000");
    row("no such query", "/api/history/states?robot=robot-1", 404, "no such request");
    QTest::newRow("posted") << QByteArray("POST") << timeline + "&window=hour" << 405
                            << "the history is read with GET";
}

void TestDashboardServer::historyParametersRefused()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, code);
    QFETCH(QString, reason);

    HistoryFixture f;
    QVERIFY(f.start());
    const HttpReply reply = f.get(path, {}, method);
    QCOMPARE(reply.code, code);
    QCOMPARE(reply.json().value("status").toString(), QString("bad-request"));
    QVERIFY2(reply.json().value("reason").toString().contains(reason),
             qPrintable(reply.json().value("reason").toString()));
    // A parameter that is refused must not have cost the store a query.
    QCOMPARE(f.history.queries(), 0);
}

void TestDashboardServer::historyAccess_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("token");                // the dashboard has one
    QTest::addColumn<QList<QByteArray>>("headers"); // PORT is replaced
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("status");

    using Headers = QList<QByteArray>;
    const QByteArray bearer = "Authorization: Bearer " + kToken.toLatin1();
    for (const auto &query : kHistoryPaths) {
        // Returns the new row so that the caller can go on adding columns to it. The query's name
        // goes in front because the same cases are repeated for each of the three queries, and the
        // path is already filled in.
        auto row = [&query](const char *name) -> QTestData & {
            return QTest::addRow("%s, %s", query.first, name) << query.second;
        };
        row("loopback, a script") << false << Headers() << 200 << "";
        row("loopback, own page") << false << Headers{"Origin: http://127.0.0.1:PORT"} << 200 << "";
        row("loopback, rebound name")
            << false << Headers{"Host: evil.example:PORT", "Origin: http://evil.example:PORT"}
            << 403 << "forbidden";
        row("token, none") << true << Headers() << 401 << "unauthorized";
        row("token, wrong") << true << Headers{"Authorization: Bearer nope"} << 401
                            << "unauthorized";
        row("token, right") << true << Headers{bearer} << 200 << "";
    }
}

void TestDashboardServer::historyAccess()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, token);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(int, code);
    QFETCH(QString, status);

    HistoryFixture f;
    if (token)
        f.settings.token = kToken;
    QVERIFY(f.start());
    for (QByteArray &header : headers)
        header.replace("PORT", QByteArray::number(f.port()));
    const HttpReply reply = f.get(path, headers);
    QCOMPARE(reply.code, code);
    QCOMPARE(reply.json().value("status").toString(), status);
    // Refused before the history is asked anything.
    QCOMPARE(f.history.queries(), code == 200 ? 1 : 0);
    // Data must be there when allowed. When refused, neither a state nor the origin of a command
    // may appear in the body.
    if (code == 200)
        QVERIFY(reply.body.contains("robot-1"));
    else
        QVERIFY(!reply.body.contains("online") && !reply.body.contains("ops@desk"));
}

void TestDashboardServer::historyAbsent_data()
{
    QTest::addColumn<QByteArray>("path");
    for (const auto &query : kHistoryPaths)
        QTest::newRow(query.first) << query.second;
    // An empty robot name would be a 400 if it were looked at. Without a history the answer is 404
    // all the same, so that check comes first; the test repeats the request with a history and
    // then expects the 400.
    QTest::newRow("parameters not checked") << QByteArray("/api/history/timeline?robot=");
}

void TestDashboardServer::historyAbsent()
{
    QFETCH(QByteArray, path);

    Fixture f;
    QVERIFY(f.start());
    HttpReply reply = exchange(f.port(), httpRequest("GET", path, {}, QByteArray(), f.port()));
    QCOMPARE(reply.code, 404);
    QCOMPARE(reply.json().value("status").toString(), QString("no-history"));
    QCOMPARE(reply.json().value("reason").toString(), QString("this dashboard keeps no history"));

    // The snapshots say whether there is one, the live channel's too.
    auto snapshotSays = [&f] {
        return exchange(f.port(), httpRequest("GET", "/api/snapshot", {}, QByteArray(), f.port()))
            .json()
            .value("historyApi");
    };
    // Opens a new page each time, because the flag is read from the first snapshot of a channel.
    // An answer that never comes gives null, which equals neither true nor false.
    auto pageSays = [&f] {
        LivePage page;
        page.open(f.port());
        if (!QTest::qWaitFor([&] { return !page.messages.isEmpty(); }, kWaitMs))
            return QJsonValue();
        return page.messages.first().value("historyApi");
    };
    QCOMPARE(snapshotSays(), QJsonValue(false));
    QCOMPARE(pageSays(), QJsonValue(false));
    FakeDashboardHistory history;
    // Attached while the server is already running; the next requests and pages must see it.
    f.server.setHistory(&history);
    QCOMPARE(snapshotSays(), QJsonValue(true));
    QCOMPARE(pageSays(), QJsonValue(true));
    reply = exchange(f.port(), httpRequest("GET", path, {}, QByteArray(), f.port()));
    QCOMPARE(reply.code, path.endsWith("robot=") ? 400 : 200);
    // Detached before the end of the test: `history` is declared after the fixture and so is
    // destroyed before the server, which would otherwise be left with a pointer to it.
    f.server.setHistory(nullptr);
    QCOMPARE(snapshotSays(), QJsonValue(false));
}

void TestDashboardServer::historyError_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>(
        "delay"); // the history's answer: from the event loop, or before returning
    // The error reaches the server in two ways: later from the event loop, with a delay of 0, or
    // before the query call has returned, with -1. In the second case the server is answered while
    // still busy asking, and both must lead to the same reply.
    for (const auto &query : kHistoryPaths) {
        QTest::addRow("%s, later", query.first) << query.second << 0;
        QTest::addRow("%s, at once", query.first) << query.second << -1;
    }
}

void TestDashboardServer::historyError()
{
    QFETCH(QByteArray, path);
    QFETCH(int, delay);

    HistoryFixture f;
    const QString why = QStringLiteral("the database is unreachable: connection refused");
    f.history.setError(why);
    f.history.setReplyDelay(delay);
    QVERIFY(f.start());
    const HttpReply reply = f.get(path);
    QCOMPARE(reply.code, 503);
    QCOMPARE(reply.json().value("status").toString(), QString("unavailable"));
    QCOMPARE(reply.json().value("reason").toString(), why);
    QCOMPARE(f.history.queries(), 1);
    // An answer that came at once must not leave its query counted as pending either.
    QCOMPARE(f.server.pendingHistoryQueries(), 0);
    // Back: answered again, the same way.
    f.history.setError(QString());
    const HttpReply back = f.get(path);
    QCOMPARE(back.code, 200);
    QVERIFY(back.body.contains("\"robot\":\"robot-1\""));
}

void TestDashboardServer::historyThatDoesNotAnswerTimesOut()
{
    HistoryFixture f;
    f.settings.historyTimeoutMs = 200;
    f.history.setHolding(true);
    QVERIFY(f.start());
    const HttpReply reply = f.get(kHistoryPaths.at(0).second);
    // The store being silent is answered with 503 and the status "timeout", and the reason names
    // the time that was set.
    QCOMPARE(reply.code, 503);
    QCOMPARE(reply.json().value("status").toString(), QString("timeout"));
    QCOMPARE(reply.json().value("reason").toString(),
             QString("the history did not answer in 200 ms"));
    QCOMPARE(f.server.pendingHistoryQueries(), 0);
    // Its late answer, and one of a client gone meanwhile, go nowhere.
    {
        RawClient gone(loopback(1), f.port(),
                       httpRequest("GET", kHistoryPaths.at(1).second, {}, QByteArray(), f.port()));
        // The query must be with the history before its client goes away at the end of the block;
        // otherwise there would be only one late answer to release.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.pendingHistoryQueries(), 1, kWaitMs);
    }
    // Both are still held by the fake: the one the server gave up on and the one whose client
    // left. Releasing them calls back into the server for requests that it has already finished
    // with.
    QCOMPARE(f.history.heldCount(), 2);
    f.history.releaseHeld();
    QCOMPARE(f.server.pendingHistoryQueries(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.server.httpConnectionCount(), 0, kWaitMs);
    // The server still answers.
    f.history.setHolding(false);
    QCOMPARE(f.get(kHistoryPaths.at(2).second).code, 200);
}

void TestDashboardServer::historyQueriesAreBounded()
{
    HistoryFixture f;
    f.history.setHolding(true);
    QVERIFY(f.start());
    // From a few addresses, each within its own limits.
    RawClients waiting;
    // The remainder runs through the three kinds of query in turn, so the bound is shown to cover
    // them together. The addresses are spread as in pendingRequestsAreBounded(), to stay clear of
    // the per-address limits.
    for (int i = 0; i < web::dashboard::kMaxPendingHistoryQueries; ++i)
        waiting.push_back(std::make_unique<RawClient>(
            loopback(2 + i / web::dashboard::kMaxSortingPerAddress), f.port(),
            httpRequest("GET", kHistoryPaths.at(i % 3).second, {}, QByteArray(), f.port())));
    QTRY_COMPARE_WITH_TIMEOUT(f.server.pendingHistoryQueries(),
                              web::dashboard::kMaxPendingHistoryQueries, kWaitMs);
    const HttpReply reply = f.get(kHistoryPaths.at(0).second);
    QCOMPARE(reply.code, 503);
    QCOMPARE(reply.json().value("status").toString(), QString("busy"));
    // Submits keep their own bound.
    QCOMPARE(f.submit(driveBody("robot-1", 0.5, 0.25)).json().value("status").toString(),
             QString("ok"));
    f.history.releaseHeld();
    // Being full must not harm those already waiting: once the history answers, each of them gets
    // its reply.
    for (const auto &client : waiting)
        QTRY_VERIFY_WITH_TIMEOUT(client->received.startsWith("HTTP/1.1 200"), kWaitMs);
    // Exactly as many as the bound: the request turned away as "busy" never reached the history.
    QCOMPARE(f.history.queries(), web::dashboard::kMaxPendingHistoryQueries);
}

void TestDashboardServer::historyAnswersAfterTheServerIsGone()
{
    FakeDashboardHistory history; // outlives the server, as a store may
    history.setHolding(true);
    {
        Fixture f;
        f.server.setHistory(&history);
        QVERIFY(f.start());
        RawClient waiting(
            loopback(1), f.port(),
            httpRequest("GET", kHistoryPaths.at(0).second, {}, QByteArray(), f.port()));
        // The query has to be held by the history before the block ends, since the test is about
        // an answer that finds its server destroyed.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.pendingHistoryQueries(), 1, kWaitMs);
        // The fixture goes with the query suspended: the server lets go of it.
    }
    // The answer is still outstanding after the server's end. Releasing it must not touch the
    // server, so whatever the server left with the history has to notice that it is gone.
    QCOMPARE(history.heldCount(), 1);
    history.releaseHeld(); // its answer goes nowhere
}

// Runs the tests with a QCoreApplication, so no display is needed. The include after it is
// required because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestDashboardServer)
#include "tst_dashboardserver.moc"
