// The request core's runner on the daemon's module session: the commands
// of two runners reach the module whole and in the order they were run
// (the session's queue alone orders them), a runner that goes away mid-run
// calls back nothing and leaves no batch held, a run on a client's own
// front-end keeps inside the client's batch, and a drive through the
// session, or over a link of its own (session/linkport_p.h), frames exactly its
// pair whatever was written before.
#include "tests/support/linkwait.h"
#include "core/drive.h"
#include "session/modulelistener.h"
#include "session/linkport_p.h"
#include "session/sessionrunner.h"
#include "motor/motorframe.h"
#include "tests/support/fakemodule.h"

#include <QtTest>

using namespace core;
using session::ModuleSession;
using session::SessionRunner;
using zutest::FakeModule;

namespace {

// Runs real commands over a loopback connection to a fake module that records each packet it gets,
// then checks the replies, the recorded requests and who holds the session's batch. The session
// tests that need a module build a SessionFixture, call connected() once, and only then start
// runners, so the record holds nothing but their own traffic. A drive shows up there as six
// requests, five writes and a read of the output, and several expected lists and counts rest on
// that. Replies arrive through the event loop, which turns inside the QTRY waits; checks placed
// before such a wait see the state right after the call.
constexpr int kWaitMs = 10000; // far beyond any answer of the fake module

// Goes through the same parser as real input. A typo in a test's JSON aborts the program here, so
// it cannot pass for a failure of the runner.
Command commandOf(const QByteArray &json)
{
    Command command;
    QString reason;
    if (!parseCommand(json, &command, &reason))
        qFatal("bad command in the test: %s", qPrintable(reason));
    return command;
}

// Nine significant digits are enough to bring any float back exactly: 0.1f is written as
// 0.100000001 and reads back as the same float. The tests compare frames byte for byte with
// encodeFrame() of the original floats, so fewer digits could break them.
QByteArray driveJson(float a, float b)
{
    return QStringLiteral(R"({"op":"drive","a":%1,"b":%2})")
        .arg(double(a), 0, 'g', 9)
        .arg(double(b), 0, 'g', 9)
        .toUtf8();
}

quint32 motorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
}

} // namespace

// A session with the fake module connected.
struct SessionFixture
{
    // Port 0 lets the system pick a free port, which the module then asks the server for. The
    // refresh signal is connected before the module is, so the first refresh cannot be missed.
    SessionFixture()
    {
        if (!session.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
        QObject::connect(&session.values(), &core::ValueCache::refreshed,
                         [this] { refreshed = true; });
        module.connectTo(session.server().serverPort());
    }

    // The module connected and the session's reading of its values after
    // the connection done; what the module received so far is forgotten.
    bool connected()
    {
        // The order matters: the reading of values starts only after the connection, and its
        // requests reach the module too. Clearing the record before that reading is done would
        // leave some of them among the requests a test expects.
        if (!QTest::qWaitFor([this] { return session.server().isModuleConnected(); }, kWaitMs))
            return false;
        if (!QTest::qWaitFor([this] { return refreshed; }, kWaitMs))
            return false;
        module.received.clear();
        return true;
    }

    // The requests the module received: "Read outControl", "Write inControlA", "Ping".
    QStringList received() const
    {
        QStringList names;
        // Keeps the order of arrival. A read or write whose body does not parse falls through to
        // "type N", so it shows up as a mismatch and is not dropped.
        for (const KMRPacket &packet : module.received) {
            zu::wire::ReadMessage read;
            zu::wire::WriteMessage write;
            if (packet.type == zu::wire::Read && zu::wire::parseRead(packet.body, read))
                names << QStringLiteral("Read ") + read.objectName;
            else if (packet.type == zu::wire::Write && zu::wire::parseWrite(packet.body, write))
                names << QStringLiteral("Write ") + write.objectName;
            else if (packet.type == zu::wire::Ping)
                names << QStringLiteral("Ping");
            else
                names << QStringLiteral("type %1").arg(packet.type);
        }
        return names;
    }

    ModuleSession session;
    // Set by the first refresh and never reset, so it tells only that the values were read once.
    bool refreshed = false;
    FakeModule module;
};

class TestSessionRunner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void twoRunnersRunWholeAndInOrder_data();
    void twoRunnersRunWholeAndInOrder();
    void destroyedMidRunCallsNothingAndHoldsNothing();
    void cancelledOnAClientsFrontEnd_data();
    void cancelledOnAClientsFrontEnd();
    void noModule();
    void runOnAClientsFrontEnd_data();
    void runOnAClientsFrontEnd();
    void driveFromAStaleState();
    void driveOverALinkOfItsOwn();
};

void TestSessionRunner::initTestCase()
{
    // A drive command carries just the two numbers; this profile names the component and the
    // objects they go to. It is set once for all tests here and cleared in cleanupTestCase().
    DriveProfile profile;
    profile.component = QStringLiteral("gorvyMotorControl");
    profile.inputA = QStringLiteral("inControlA");
    profile.inputB = QStringLiteral("inControlB");
    profile.output = QStringLiteral("outControl");
    profile.decodeFrame = motor::decodeFrame;
    setDriveProfile(profile);
}

void TestSessionRunner::cleanupTestCase()
{
    setDriveProfile(std::nullopt);
}

void TestSessionRunner::twoRunnersRunWholeAndInOrder_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QStringList>("atModule");
    const QByteArray reads =
        R"({"ops":[{"op":"read","component":"gorvyMotorControl","object":"outControl"},)"
        R"({"op":"read","component":"gorvyLDSControl","object":"comport"},)"
        R"({"op":"read","component":"gorvyMotorControl","object":"outControl"}]})";
    QTest::newRow("a batch, then pings")
        << reads << QByteArray(R"({"ops":[{"op":"ping"},{"op":"ping"}]})")
        << QStringList{"Read outControl", "Read comport", "Read outControl", "Ping", "Ping"};
    // The first six entries are the drive: B, then A three times, then B again, then the output.
    // The seventh is the second runner's read, which must not slip in among them.
    QTest::newRow("a drive, then a read")
        << driveJson(0.5f, 0.25f)
        << QByteArray(R"({"op":"read","component":"gorvyMotorControl","object":"outControl"})")
        << QStringList{"Write inControlB", "Write inControlA", "Write inControlA",
                       "Write inControlA", "Write inControlB", "Read outControl",
                       "Read outControl"};
    // A single write command makes two requests, and the ping has to wait for the read-back as
    // well.
    QTest::newRow("a write and its read-back, then a ping")
        << QByteArray(
               R"({"op":"write","component":"gorvyLDSControl","object":"comport","value":"COM3"})")
        << QByteArray(R"({"op":"ping"})") << QStringList{"Write comport", "Read comport", "Ping"};
}

void TestSessionRunner::twoRunnersRunWholeAndInOrder()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QStringList, atModule);
    SessionFixture f;
    QVERIFY(f.connected());
    // Declared after the fixture, the runners are destroyed before the session they run on.
    SessionRunner mqtt(f.session, QStringLiteral("mqtt"));
    SessionRunner dashboard(f.session, QStringLiteral("dashboard"));
    QStringList replies;
    QHash<QString, Reply> byName;
    mqtt.run(commandOf(first), RunOptions{}, [&](const Reply &reply) {
        replies << QStringLiteral("mqtt");
        byName.insert(QStringLiteral("mqtt"), reply);
    });
    dashboard.run(commandOf(second), RunOptions{}, [&](const Reply &reply) {
        replies << QStringLiteral("dashboard");
        byName.insert(QStringLiteral("dashboard"), reply);
    });
    // No event has been processed since the two calls, so both commands still count as running,
    // the second one while it waits its turn.
    QCOMPARE(mqtt.running(), 1);
    QCOMPARE(dashboard.running(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), 2, kWaitMs);
    QCOMPARE(replies, (QStringList{"mqtt", "dashboard"}));
    QCOMPARE(byName.value(QStringLiteral("mqtt")).result.status, Status::Ok);
    QCOMPARE(byName.value(QStringLiteral("dashboard")).result.status, Status::Ok);
    QCOMPARE(f.received(), atModule);
    QCOMPARE(mqtt.running(), 0);
    QCOMPARE(dashboard.running(), 0);
    // Front-end 0 stands for nobody: each runner has given its batch back.
    QCOMPARE(f.session.batchHolder(), ModuleSession::FrontEndId(0));
}

void TestSessionRunner::destroyedMidRunCallsNothingAndHoldsNothing()
{
    SessionFixture f;
    QVERIFY(f.connected());
    // With its first request unanswered the drive cannot go on, which fixes the moment at which
    // the runner is destroyed.
    f.module.holdReplies = true;
    int calls = 0;
    auto doomed = std::make_unique<SessionRunner>(f.session, QStringLiteral("mqtt"));
    doomed->run(commandOf(driveJson(0.5f, 0.25f)), RunOptions{}, [&](const Reply &) { ++calls; });
    QTRY_COMPARE_WITH_TIMEOUT(f.module.received.size(), 1, kWaitMs);
    QVERIFY(f.session.batchHolder() != 0);
    doomed.reset();
    // Checked without a turn of the event loop in between: the destructor itself has to free the
    // batch and drop what was queued.
    QCOMPARE(f.session.batchHolder(), ModuleSession::FrontEndId(0));
    QCOMPARE(f.session.queuedRequests(), 0);

    // The held reply goes to nobody; another front-end is served at once.
    f.module.holdReplies = false;
    f.module.release();
    SessionRunner dashboard(f.session, QStringLiteral("dashboard"));
    std::optional<Reply> pong;
    dashboard.run(commandOf(R"({"op":"ping"})"), RunOptions{},
                  [&](const Reply &reply) { pong = reply; });
    QTRY_VERIFY_WITH_TIMEOUT(pong.has_value(), kWaitMs);
    QCOMPARE(pong->result.status, Status::Ok);
    // Just the first of the drive's six requests went out; the other five were never sent.
    QCOMPARE(f.received(), (QStringList{"Write inControlB", "Ping"}));
    QCOMPARE(calls, 0);
}

void TestSessionRunner::cancelledOnAClientsFrontEnd_data()
{
    QTest::addColumn<bool>("held"); // the client holds a batch of its own
    QTest::newRow("in a batch of the run's") << false;
    QTest::newRow("in the client's batch") << true;
}

// A client that goes away mid-command: its run is cancelled before its
// front-end is detached, calls back nothing, leaves no batch, and the
// runner forgets it.
void TestSessionRunner::cancelledOnAClientsFrontEnd()
{
    QFETCH(bool, held);
    SessionFixture f;
    QVERIFY(f.connected());
    f.module.holdReplies = true;
    SessionRunner runner(f.session, QStringLiteral("control"));
    const ModuleSession::FrontEndId client = f.session.attach(QStringLiteral("client 1"));
    // Both rows end up with the client as batch holder: here it takes the batch itself, otherwise
    // the run takes one under the client's id. The flag passed to runOn() has to agree with this.
    if (held)
        f.session.beginBatch(client);
    int calls = 0;
    runner.runOn(client, held, commandOf(driveJson(0.5f, 0.25f)), RunOptions{},
                 [&](const Reply &) { ++calls; });
    QTRY_COMPARE_WITH_TIMEOUT(f.module.received.size(), 1, kWaitMs);
    QCOMPARE(f.session.batchHolder(), client);
    QCOMPARE(runner.running(), 1);
    runner.cancel(client);
    // The count drops within cancel(), before the module has answered the request still on its
    // way.
    QCOMPARE(runner.running(), 0);
    f.session.detach(client);
    // In the held row nobody calls endBatch(), so the client's own batch must be gone by now all
    // the same.
    QCOMPARE(f.session.batchHolder(), ModuleSession::FrontEndId(0));
    runner.cancel(client); // gone already: nothing

    f.module.holdReplies = false;
    f.module.release();
    SessionRunner dashboard(f.session, QStringLiteral("dashboard"));
    std::optional<Reply> pong;
    dashboard.run(commandOf(R"({"op":"ping"})"), RunOptions{},
                  [&](const Reply &reply) { pong = reply; });
    QTRY_VERIFY_WITH_TIMEOUT(pong.has_value(), kWaitMs);
    QCOMPARE(f.received(), (QStringList{"Write inControlB", "Ping"}));
    QCOMPARE(calls, 0);
}

void TestSessionRunner::noModule()
{
    // This session never listens, so no module can be there.
    ModuleSession session;
    SessionRunner runner(session, QStringLiteral("mqtt"));
    std::optional<Reply> reply;
    runner.run(commandOf(R"({"op":"ping"})"), RunOptions{}, [&](const Reply &r) { reply = r; });
    // No wait before this check: the callback runs inside run() when the module is absent. A
    // caller must have everything its callback touches ready before it calls run().
    QVERIFY(reply.has_value());
    QCOMPARE(reply->result.status, Status::ModuleAbsent);
    QCOMPARE(runner.running(), 0);
    QCOMPARE(session.batchHolder(), ModuleSession::FrontEndId(0));
}

void TestSessionRunner::runOnAClientsFrontEnd_data()
{
    QTest::addColumn<bool>("held");
    QTest::newRow("inside the client's batch") << true;
    QTest::newRow("a batch of its own") << false;
}

// A client's front-end runs a drive; another front-end's ping waits for the
// client's batch (held) or the run's own (not held), never in between.
void TestSessionRunner::runOnAClientsFrontEnd()
{
    QFETCH(bool, held);
    SessionFixture f;
    QVERIFY(f.connected());
    const ModuleSession::FrontEndId client = f.session.attach(QStringLiteral("client 1"));
    const ModuleSession::FrontEndId other = f.session.attach(QStringLiteral("client 2"));
    if (held)
        f.session.beginBatch(client);
    SessionRunner runner(f.session, QStringLiteral("control"));
    std::optional<Reply> reply;
    runner.runOn(client, held, commandOf(driveJson(0.5f, 0.1f)), RunOptions{},
                 [&](const Reply &r) { reply = r; });
    bool pinged = false;
    // Submitted while the drive is still under way, so it has to queue behind the batch.
    f.session.submit(other, session::ModuleRequest::ping(),
                     [&](const session::RequestOutcome &outcome) { pinged = outcome.ok(); });
    QTRY_VERIFY_WITH_TIMEOUT(reply.has_value(), kWaitMs);
    QCOMPARE(reply->result.status, Status::Ok);
    QCOMPARE(reply->result.bytes, motor::encodeFrame(0.5f, 0.1f));
    // Only the held row can say where the ping is at this point. The run leaves the client's batch
    // open, so the ping stays queued until endBatch(); in the other row the batch ends with the
    // run, and the ping may or may not have been answered already.
    if (held) {
        QVERIFY(!pinged);
        QCOMPARE(f.session.batchHolder(), client);
        f.session.endBatch(client);
    }
    QTRY_VERIFY_WITH_TIMEOUT(pinged, kWaitMs);
    QCOMPARE(f.received().last(), QStringLiteral("Ping"));
    // Six requests of the drive and the one ping.
    QCOMPARE(f.received().size(), 7);
    // The runner is named "control", but running on a client's front-end must not change that
    // client's label.
    QCOMPARE(f.session.label(client), QStringLiteral("client 1"));
}

// Writes of another front-end leave the inputs anywhere; each drive then
// frames exactly its pair.
void TestSessionRunner::driveFromAStaleState()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const ModuleSession::FrontEndId raw = f.session.attach(QStringLiteral("client 1"));
    int written = 0;
    f.session.submit(
        raw,
        session::ModuleRequest::write(motorId(), QStringLiteral("inControlA"), 0, floatBytes(0.5f)),
        [&](const session::RequestOutcome &) { ++written; });
    // Wait for the answer, so that the stale value is in place before the first drive starts.
    QTRY_COMPARE_WITH_TIMEOUT(written, 1, kWaitMs);
    SessionRunner runner(f.session, QStringLiteral("dashboard"));
    // The pairs cover a change of B alone (0.25 to 0.1 with A at 0.5), equal inputs, both inputs
    // changing, a stop, and the same pair twice running, where a drive that relied on an input
    // changing would produce no new frame.
    const QVector<QPair<float, float>> history = {{0.5f, 0.25f}, {0.5f, 0.1f}, {0.7f, 0.7f},
                                                  {0.3f, 0.4f},  {0.0f, 0.0f}, {0.0f, 0.0f}};
    for (const auto &pair : history) {
        std::optional<Reply> reply;
        runner.run(commandOf(driveJson(pair.first, pair.second)), RunOptions{},
                   [&](const Reply &r) { reply = r; });
        QTRY_VERIFY_WITH_TIMEOUT(reply.has_value(), kWaitMs);
        QCOMPARE(reply->result.status, Status::Ok);
        QCOMPARE(reply->result.bytes, motor::encodeFrame(pair.first, pair.second));
        // The reply alone is not enough: the module's own output has to rest on this pair's frame
        // as well.
        QCOMPARE(f.module.findObject(motorId(), QStringLiteral("outControl"))->value,
                 motor::encodeFrame(pair.first, pair.second));
    }
}

// zuhost standalone: the runner over its own ModuleListener, every request
// waited for in turn, from inputs another write left stale.
void TestSessionRunner::driveOverALinkOfItsOwn()
{
    session::ModuleListener server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    FakeModule module;
    module.connectTo(server.serverPort());
    QVERIFY(linkwait::waitForModule(server, kWaitMs));
    // Leaves B at 0.1 before the first pair asks for 0.25.
    QVERIFY(linkwait::write(server, motorId(), QStringLiteral("inControlB"), 0, floatBytes(0.1f)).ok());
    const QVector<QPair<float, float>> history = {{0.5f, 0.25f}, {0.5f, 0.1f}, {0.0f, 0.0f}};
    for (const auto &pair : history) {
        const Reply reply =
            linkwait::runCommand(server, commandOf(driveJson(pair.first, pair.second)), RunOptions{});
        QCOMPARE(reply.result.status, Status::Ok);
        QCOMPARE(reply.result.bytes, motor::encodeFrame(pair.first, pair.second));
    }
    // One request for the stale write and six for each drive: 1 + 6 * 3 = 19. Nothing is cleared
    // first, so any extra request on this link would show.
    QCOMPARE(module.received.size(), 1 + 6 * history.size());
    server.close();
    module.socket.abort();
    // The listener learns of the lost connection from the event loop, so the ping has to wait
    // until it has noticed.
    QTRY_VERIFY_WITH_TIMEOUT(!server.isModuleConnected(), kWaitMs);
    const Reply absent = linkwait::runCommand(server, commandOf(R"({"op":"ping"})"), RunOptions{});
    QCOMPARE(absent.result.status, Status::ModuleAbsent);
}

// Runs with a QCoreApplication, since the sockets and the timed waits need an event loop but no
// display.
QTEST_GUILESS_MAIN(TestSessionRunner)
#include "tst_sessionrunner.moc"
