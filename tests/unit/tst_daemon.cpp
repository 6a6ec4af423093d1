// serve::Daemon in this process, on the event dispatcher `zuhost serve` runs
// on, its module a fake module over loopback TCP on a port of the kernel's
// choice, its clients plain descriptors on its control socket in a folder
// of the test's: a batch and a drive answered right; the session's order
// kept when two clients submit at once; a client that goes away mid-batch;
// the module lost mid-batch ending each request once (also with a client's
// every unanswered request queued, each ended inside the one before it);
// and no event posted between reading a request line and writing its
// result. Also which command lines zuhost's front door hands to the
// daemon's program, zuhost-serve, which chooses the dispatcher.
#include "control/controlprotocol.h"
#include "core/vocabulary.h"
#include "motor/motordrive.h"
#include "motor/motorframe.h"
#include "serve/daemon.h"
#include "serve/eventdispatcher.h"
#include "tests/support/fakemodule.h"
#include "zuhost/zuhostoptions.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using zuhost::ZuhostOptions;
using zutest::FakeModule;

namespace {

constexpr int kWaitMs = 15000;
constexpr int kReadChunkBytes = 65536;

// The environment asked for GLib's dispatcher (QT_NO_GLIB=0) when the test began.
bool g_glibAsked = false;

quint32 motorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
}

quint32 sensorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyLDSControl"));
}

QByteArray floatHex(float value)
{
    char bytes[sizeof(float)];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, int(sizeof(bytes))).toHex();
}

QByteArray line(const QJsonObject &message)
{
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray readLine(quint64 id, quint32 component, const QString &object)
{
    return line({{"type", "request"}, {"id", double(id)}, {"op", "read"},
                 {"component", double(component)}, {"object", object}});
}

QByteArray writeLine(quint64 id, const QString &object, float value)
{
    return line({{"type", "request"}, {"id", double(id)}, {"op", "write"},
                 {"component", double(motorId())}, {"object", object},
                 {"payload", QString::fromLatin1(floatHex(value))}});
}

const QByteArray kBegin = "{\"type\":\"begin\"}\n";
const QByteArray kEnd = "{\"type\":\"end\"}\n";

// A control-socket client on a plain descriptor: nothing of Qt's reads,
// writes or posts on its side.
class Client
{
public:
    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() { close(); }

    bool connect(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
        if (m_fd < 0 ||
            ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            return false;
        return QTest::qWaitFor([this] { return !ofType("hello").isEmpty(); }, kWaitMs);
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool send(const QByteArray &bytes)
    {
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
               bytes.size();
    }

    // Every message received so far, in order.
    const QList<QJsonObject> &messages()
    {
        char chunk[kReadChunkBytes];
        for (;;) {
            const ssize_t n = m_fd < 0 ? -1 : ::recv(m_fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0)
                break;
            m_buffer.append(chunk, int(n));
        }
        for (int end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
            m_messages << QJsonDocument::fromJson(m_buffer.left(end)).object();
            m_buffer.remove(0, end + 1);
        }
        return m_messages;
    }
    QList<QJsonObject> ofType(const QString &type)
    {
        QList<QJsonObject> found;
        for (const QJsonObject &message : messages()) {
            if (message.value("type").toString() == type)
                found << message;
        }
        return found;
    }
    bool waitForResults(int count)
    {
        return QTest::qWaitFor([&] { return ofType("result").size() >= count; }, kWaitMs);
    }
    // The daemon's status, asked now: everything it sent before is in.
    QJsonObject status()
    {
        const int before = ofType("status").size();
        if (!send("{\"type\":\"status\"}\n") ||
            !QTest::qWaitFor([&] { return ofType("status").size() > before; }, kWaitMs))
            return {};
        return ofType("status").last();
    }

private:
    int m_fd = -1;
    QByteArray m_buffer;
    QList<QJsonObject> m_messages;
};

// The daemon on a port of the kernel's choice, its control socket in a
// temporary folder, and the fake module connected, its first reads done.
struct Fixture
{
    Fixture()
    {
        const ZuhostOptions parsed = ZuhostOptions::parse(
            {"zuhost", "serve", "--port", "0", "--control", socketPath()});
        options = parsed;
        daemon = std::make_unique<serve::Daemon>(options.serve, logStream);
    }
    ~Fixture()
    {
        // The module goes first: the daemon's orderly close would otherwise
        // wait for a module whose event loop is this one, blocked in it.
        module.socket.abort();
        [[maybe_unused]] const bool gone = QTest::qWaitFor(
            [this] { return !daemon->session().server().isModuleConnected(); }, kWaitMs);
        daemon.reset();
    }
    QString socketPath() const { return QDir(dir.path()).filePath("zuhost/daemon.sock"); }

    bool start()
    {
        if (options.action != ZuhostOptions::Action::Run || daemon->start() != 0)
            return false;
        module.connectTo(daemon->session().server().serverPort());
        // The daemon reads every readable value once the module is in; the
        // tests count what comes after.
        if (!QTest::qWaitFor([this] { return module.received.size() >= module.readableObjects(); },
                             kWaitMs))
            return false;
        module.received.clear();
        return true;
    }
    QString log()
    {
        logStream.flush();
        return logText;
    }

    QTemporaryDir dir;
    ZuhostOptions options;
    QString logText;
    QTextStream logStream{&logText};
    FakeModule module;
    std::unique_ptr<serve::Daemon> daemon;
};

QString objectOf(const KMRPacket &packet)
{
    if (packet.type == zu::wire::Read) {
        zu::wire::ReadMessage read;
        return zu::wire::parseRead(packet.body, read) ? read.objectName : QString();
    }
    zu::wire::WriteMessage write;
    return zu::wire::parseWrite(packet.body, write) ? write.objectName : QString();
}

// Counts the events posted to any object of this thread (queued calls and
// deferred deletes), while it lives.
class PostedEvents : public QObject
{
public:
    PostedEvents() { QCoreApplication::instance()->installEventFilter(this); }
    ~PostedEvents() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall || event->type() == QEvent::DeferredDelete)
            ++count;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

class TestDaemon : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runsOnQtsDispatcher();
    void frontDoorHandsTheDaemonsCommandLine_data();
    void frontDoorHandsTheDaemonsCommandLine();
    void batchAnsweredRight();
    void driveAnsweredRight();
    void twoClientsKeepTheSessionsOrder();
    void clientGoneMidBatch();
    void moduleLostMidBatchEndsEachRequestOnce_data();
    void moduleLostMidBatchEndsEachRequestOnce();
    void noEventPostedOnTheRequestPath();
};

void TestDaemon::initTestCase()
{
    // As zuhost's main: drive knows the motor component.
    motor::installHostFormats();
}

void TestDaemon::runsOnQtsDispatcher()
{
    if (g_glibAsked)
        QSKIP("QT_NO_GLIB=0 asks for GLib's dispatcher");
    QCOMPARE(QAbstractEventDispatcher::instance()->metaObject()->className(),
             "QEventDispatcherUNIX");
}

void TestDaemon::frontDoorHandsTheDaemonsCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("serves");
    QTest::newRow("serve") << QStringList{"serve"} << true;
    QTest::newRow("options before it") << QStringList{"--port", "9000", "serve"} << true;
    QTest::newRow("options after it") << QStringList{"serve", "--port", "0", "--control", "/x"}
                                      << true;
    QTest::newRow("a command") << QStringList{"read", "gorvyMotorControl", "outControl"} << false;
    QTest::newRow("serve as an option's value") << QStringList{"--robot", "serve", "ping"}
                                                << false;
    QTest::newRow("the prompt") << QStringList{} << false;
    QTest::newRow("help") << QStringList{"--help", "serve"} << false;
    QTest::newRow("a wrong serve") << QStringList{"serve", "now"} << false;
    QTest::newRow("the fleet's dashboard")
        << QStringList{"dashboard", "--mqtt", "mqtt://b", "--http", "8081"} << false;
    QTest::newRow("serve's words through a broker")
        << QStringList{"--mqtt", "mqtt://b", "read", "gorvyMotorControl", "outControl"} << false;
}

void TestDaemon::frontDoorHandsTheDaemonsCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, serves);
    const ZuhostOptions options = ZuhostOptions::parse(QStringList{"zuhost"} + arguments);
    QCOMPARE(options.helperProgram() == QLatin1String("zuhost-serve"), serves);
}

void TestDaemon::batchAnsweredRight()
{
    Fixture f;
    QVERIFY(f.start());
    Client client;
    QVERIFY(client.connect(f.socketPath()));
    QVERIFY(client.send(kBegin + writeLine(1, "inControlA", 0.5f) +
                        writeLine(2, "inControlB", 0.25f) +
                        readLine(3, motorId(), "outControl") + kEnd));
    QVERIFY(client.waitForResults(3));
    const QList<QJsonObject> results = client.ofType("result");
    QCOMPARE(results.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(results.at(i).value("id").toInt(), i + 1);
        QCOMPARE(results.at(i).value("outcome").toString(), QStringLiteral("replied"));
        QCOMPARE(results.at(i).value("status").toInt(-1), 0);
    }
    QCOMPARE(results.at(2).value("data").toString().toLatin1(),
             motor::encodeFrame(0.5f, 0.25f).toHex());
    QCOMPARE(f.module.received.size(), 3);
    const QStringList objects{"inControlA", "inControlB", "outControl"};
    for (int i = 0; i < 3; ++i)
        QCOMPARE(objectOf(f.module.received.at(i)), objects.at(i));
    QCOMPARE(client.status().value("batch").toBool(true), false);
    // The writes are in the daemon's log, once each, with their origin.
    QCOMPARE(f.log().count(QRegularExpression("control client 1 .*write")), 2);
}

void TestDaemon::driveAnsweredRight()
{
    Fixture f;
    QVERIFY(f.start());
    Client client;
    QVERIFY(client.connect(f.socketPath()));
    QVERIFY(client.send(line({{"type", "command"},
                              {"id", 7},
                              {"command", QJsonObject{{"op", "drive"}, {"a", "0.5"}, {"b", "0.1"}}},
                              {"timeoutMs", kWaitMs}})));
    QVERIFY(QTest::qWaitFor([&] { return !client.ofType("reply").isEmpty(); }, kWaitMs));
    const QJsonObject reply = client.ofType("reply").first();
    QCOMPARE(reply.value("id").toInt(), 7);
    const QJsonObject body = reply.value("reply").toObject();
    QCOMPARE(body.value("status").toString(), QStringLiteral("ok"));
    const QJsonObject frame = body.value("frame").toObject();
    QCOMPARE(frame.value("a").toDouble(), 0.5);
    QVERIFY(qAbs(frame.value("b").toDouble() - 0.1) < 1e-6);
    // The last request is the read of the frame the drive built.
    QVERIFY(!f.module.received.isEmpty());
    QCOMPARE(objectOf(f.module.received.last()), QStringLiteral("outControl"));
    QCOMPARE(client.status().value("batch").toBool(true), false);
}

// Both clients' batches are in the daemon before the first reply: the
// module sees one whole, then the other, and each client its results in order.
void TestDaemon::twoClientsKeepTheSessionsOrder()
{
    Fixture f;
    QVERIFY(f.start());
    Client first;
    Client second;
    Client observer;
    QVERIFY(first.connect(f.socketPath()));
    QVERIFY(second.connect(f.socketPath()));
    QVERIFY(observer.connect(f.socketPath()));
    f.module.holdReplies = true;
    QVERIFY(first.send(kBegin + writeLine(1, "inControlA", 0.5f) +
                       writeLine(2, "inControlB", 0.25f) + readLine(3, motorId(), "outControl") +
                       kEnd));
    QVERIFY(second.send(kBegin + readLine(1, sensorId(), "comport") +
                        readLine(2, sensorId(), "comport") + readLine(3, sensorId(), "comport") +
                        kEnd));
    // One request at the module, five queued behind it.
    QVERIFY(QTest::qWaitFor([&] { return observer.status().value("queuedRequests").toInt() == 5; },
                            kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return f.module.received.size() == 1; }, kWaitMs));
    f.module.holdReplies = false;
    f.module.release();
    QVERIFY(first.waitForResults(3));
    QVERIFY(second.waitForResults(3));
    QCOMPARE(f.module.received.size(), 6);
    QStringList objects;
    for (const KMRPacket &packet : qAsConst(f.module.received))
        objects << objectOf(packet);
    const QStringList firstBatch{"inControlA", "inControlB", "outControl"};
    const QStringList secondBatch{"comport", "comport", "comport"};
    QVERIFY2(objects == firstBatch + secondBatch || objects == secondBatch + firstBatch,
             qPrintable(objects.join(' ')));
    for (Client *client : {&first, &second}) {
        const QList<QJsonObject> results = client->ofType("result");
        QCOMPARE(results.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(results.at(i).value("id").toInt(), i + 1);
            QCOMPARE(results.at(i).value("outcome").toString(), QStringLiteral("replied"));
        }
    }
}

// A client that goes away with one request at the module and one queued:
// the queued one never goes, its batch ends, another client is served.
void TestDaemon::clientGoneMidBatch()
{
    Fixture f;
    QVERIFY(f.start());
    auto gone = std::make_unique<Client>();
    Client other;
    QVERIFY(gone->connect(f.socketPath()));
    QVERIFY(other.connect(f.socketPath()));
    f.module.holdReplies = true;
    QVERIFY(gone->send(kBegin + writeLine(1, "inControlA", 0.5f) +
                       readLine(2, motorId(), "outControl")));
    QVERIFY(QTest::qWaitFor([&] { return f.module.received.size() == 1; }, kWaitMs));
    gone.reset();
    QVERIFY(QTest::qWaitFor(
        [&] { return f.log().contains("client 1 went away with 2 requests unanswered"); },
        kWaitMs));
    QVERIFY(other.send(readLine(1, sensorId(), "comport")));
    f.module.holdReplies = false;
    f.module.release(); // the reply nobody waits for
    QVERIFY(other.waitForResults(1));
    QCOMPARE(other.ofType("result").first().value("outcome").toString(),
             QStringLiteral("replied"));
    QCOMPARE(f.module.received.size(), 2);
    QCOMPARE(objectOf(f.module.received.at(0)), QStringLiteral("inControlA"));
    QCOMPARE(objectOf(f.module.received.at(1)), QStringLiteral("comport"));
    const QJsonObject status = other.status();
    QCOMPARE(status.value("batch").toBool(true), false);
    QCOMPARE(status.value("queuedRequests").toInt(-1), 0);
    QCOMPARE(status.value("clients").toInt(), 1);
}

void TestDaemon::moduleLostMidBatchEndsEachRequestOnce_data()
{
    QTest::addColumn<int>("requests");
    QTest::newRow("a batch of three") << 3;
    // Every request a client may have unanswered: each queued one ends
    // inside the ending of the one before it, in a loop, not a recursion.
    QTest::newRow("every request a client may have") << control::kMaxUnansweredRequests;
}

void TestDaemon::moduleLostMidBatchEndsEachRequestOnce()
{
    QFETCH(int, requests);
    Fixture f;
    QVERIFY(f.start());
    Client client;
    QVERIFY(client.connect(f.socketPath()));
    f.module.holdReplies = true;
    QByteArray batch = kBegin;
    for (int i = 1; i <= requests; ++i)
        batch += i % 2 ? writeLine(quint64(i), "inControlA", float(i))
                       : readLine(quint64(i), motorId(), "outControl");
    QVERIFY(client.send(batch + kEnd));
    QVERIFY(QTest::qWaitFor(
        [&] { return client.status().value("queuedRequests").toInt() == requests - 1; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return f.module.received.size() == 1; }, kWaitMs));
    f.module.socket.abort();
    QVERIFY(client.waitForResults(requests));
    // Asked after them: anything more the daemon had to say is in by now.
    const QJsonObject status = client.status();
    QCOMPARE(status.value("queuedRequests").toInt(-1), 0);
    QCOMPARE(status.value("batch").toBool(true), false);
    const QList<QJsonObject> results = client.ofType("result");
    QCOMPARE(results.size(), requests);
    for (int i = 0; i < requests; ++i) {
        QCOMPARE(results.at(i).value("id").toInt(), i + 1);
        QCOMPARE(results.at(i).value("outcome").toString(),
                 i == 0 ? QStringLiteral("module-lost") : QStringLiteral("not-sent"));
    }
    QCOMPARE(f.module.received.size(), 1);
    // The daemon goes on: the module back, the client served.
    f.module.received.clear();
    f.module.holdReplies = false;
    f.module.connectTo(f.daemon->session().server().serverPort());
    QVERIFY(QTest::qWaitFor([&] { return f.daemon->session().server().isModuleConnected(); },
                            kWaitMs));
    QVERIFY(client.send(readLine(quint64(requests + 1), sensorId(), "comport")));
    QVERIFY(client.waitForResults(requests + 1));
    QCOMPARE(client.ofType("result").last().value("outcome").toString(),
             QStringLiteral("replied"));
}

// From reading a request line to writing the module request, and from the
// module's reply to writing the result line: calls, no event posted in
// between (each would cost the daemon another pass of its event loop).
void TestDaemon::noEventPostedOnTheRequestPath()
{
    Fixture f;
    QVERIFY(f.start());
    Client client;
    QVERIFY(client.connect(f.socketPath()));
    QVERIFY(client.status().value("module").toObject().value("connected").toBool());
    const PostedEvents posted;
    QVERIFY(client.send(kBegin + writeLine(1, "inControlA", 0.5f) +
                        writeLine(2, "inControlB", 0.25f) +
                        readLine(3, motorId(), "outControl") + kEnd));
    QVERIFY(client.waitForResults(3));
    QCOMPARE(client.ofType("result").last().value("outcome").toString(),
             QStringLiteral("replied"));
    QCOMPARE(posted.count, 0);
}

int main(int argc, char **argv)
{
    // The dispatcher the daemon runs on, chosen as zuhost-serve's main chooses it.
    g_glibAsked = qgetenv("QT_NO_GLIB") == "0";
    serve::chooseEventDispatcher();
    QCoreApplication app(argc, argv);
    TestDaemon test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_daemon.moc"
