// The daemon's request path: requests of several front-ends reach the module
// one at a time in submission order, a batch runs without another
// front-end's requests in between, every request ends exactly once (reply,
// refusal, timeout also while waiting behind a batch, loss, no module), and
// a front-end that goes away mid-request leaves the session working.
#include "host/modulesession.h"
#include "testsupport/fakemodule.h"

#include <QtTest>

using host::ModuleLink;
using host::ModuleRequest;
using host::ModuleSession;
using host::RequestOutcome;
using zutest::FakeModule;

using namespace zu::wire;

namespace {

constexpr int kShortTimeoutMs = 100;

quint32 motorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
}

ModuleRequest readOf(const QString &object, int timeoutMs = ModuleLink::kDefaultReplyTimeoutMs)
{
    return ModuleRequest::read(motorId(), object, 0, timeoutMs);
}

ModuleRequest ping(int timeoutMs = ModuleLink::kDefaultReplyTimeoutMs)
{
    return ModuleRequest::ping(timeoutMs);
}

} // namespace

// A session with a fake module connected, and the outcomes its front-ends
// got, by a label each request was submitted under.
struct SessionFixture
{
    SessionFixture()
    {
        if (!session.server().listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
        module.connectTo(session.server().serverPort());
    }

    bool connected() { return session.server().waitForModule(5000); }

    void submit(ModuleSession::FrontEndId frontEnd, const QString &label,
                const ModuleRequest &request)
    {
        session.submit(frontEnd, request, [this, label](const RequestOutcome &outcome) {
            order << label;
            outcomes.insert(label, outcome);
        });
    }

    // The requests the module received, as "Read outControl" or "Ping".
    QStringList received() const
    {
        QStringList names;
        for (const KMRPacket &packet : module.received) {
            ReadMessage read;
            if (packet.type == Read && parseRead(packet.body, read))
                names << QStringLiteral("Read ") + read.objectName;
            else if (packet.type == Ping)
                names << QStringLiteral("Ping");
            else
                names << QStringLiteral("type %1").arg(packet.type);
        }
        return names;
    }

    ModuleSession session;
    FakeModule module;
    QStringList order; // labels, in the order their outcomes came
    QHash<QString, RequestOutcome> outcomes;
};

class TestModuleSession : public QObject
{
    Q_OBJECT

private slots:
    void batchKeepsOthersOut_data();
    void batchKeepsOthersOut();
    void frontEndVanishesMidRequest();
    void vanishingBatchHolderReleasesTheModule();
    void waitingBehindABatchTimesOut();
    void inFlightTimeoutThenNextRequestServed();
    void everyRequestEndsWithoutModule();
    void moduleLostEndsInFlightAndQueued();
    void completionMaySubmitAgain();
};

void TestModuleSession::batchKeepsOthersOut_data()
{
    QTest::addColumn<bool>("batch");
    QTest::addColumn<QStringList>("atModule");
    // A submits a1 (held at the module), then B its ping, then A a2, a3.
    QTest::newRow("no batch: submission order")
        << false << QStringList{"Read inControlA", "Ping", "Read outControl", "Read comport"};
    QTest::newRow("batch: A's requests together")
        << true << QStringList{"Read inControlA", "Read outControl", "Read comport", "Ping"};
}

void TestModuleSession::batchKeepsOthersOut()
{
    QFETCH(bool, batch);
    QFETCH(QStringList, atModule);
    SessionFixture f;
    QVERIFY(f.connected());
    const auto a = f.session.attach(QStringLiteral("A"));
    const auto b = f.session.attach(QStringLiteral("B"));
    f.module.holdReplies = true;
    if (batch)
        f.session.beginBatch(a);
    f.submit(a, "a1", readOf("inControlA"));
    QTRY_COMPARE(f.module.received.size(), 1);
    f.submit(b, "b", ping());
    f.submit(a, "a2", readOf("outControl"));
    ModuleRequest other = readOf("comport");
    other.componentId = zu::componentIdForName(QStringLiteral("gorvyLDSControl"));
    f.submit(a, "a3", other);
    if (batch)
        f.session.endBatch(a);
    // One request at a time: nothing else went out while a1 was unanswered.
    QCOMPARE(f.module.received.size(), 1);
    f.module.holdReplies = false;
    f.module.release();
    QTRY_COMPARE(f.order.size(), 4);
    QCOMPARE(f.received(), atModule);
    QCOMPARE(f.outcomes.value("a1").reply.status, quint8(NotReadable));
    QVERIFY(f.outcomes.value("a2").ok());
    QCOMPARE(f.outcomes.value("a3").reply.data, QByteArray("COM19"));
    QVERIFY(f.outcomes.value("b").ok());
    QCOMPARE(f.session.batchHolder(), 0u);
}

void TestModuleSession::frontEndVanishesMidRequest()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto gone = f.session.attach(QStringLiteral("gone"));
    const auto stays = f.session.attach(QStringLiteral("stays"));
    f.module.holdReplies = true;
    f.submit(gone, "in flight", readOf("outControl"));
    f.submit(gone, "queued", ping());
    QTRY_COMPARE(f.module.received.size(), 1);
    QCOMPARE(f.session.detach(gone), 2);
    f.submit(stays, "after", ping());
    f.module.holdReplies = false;
    f.module.release();
    QTRY_COMPARE(f.order, QStringList{"after"});
    QVERIFY(f.outcomes.value("after").ok());
    // The queued request of the vanished front-end never reached the module.
    QCOMPARE(f.received(), (QStringList{"Read outControl", "Ping"}));
}

void TestModuleSession::vanishingBatchHolderReleasesTheModule()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto holder = f.session.attach(QStringLiteral("holder"));
    const auto waiter = f.session.attach(QStringLiteral("waiter"));
    f.session.beginBatch(holder);
    f.submit(holder, "first", ping());
    QTRY_COMPARE(f.order, QStringList{"first"});
    f.submit(waiter, "waits", ping());
    // The holder keeps its batch open: the waiter's request stays queued.
    QCOMPARE(f.session.batchHolder(), holder);
    QCOMPARE(f.session.queuedRequests(), 1);
    QCOMPARE(f.module.received.size(), 1);
    f.session.detach(holder);
    QTRY_COMPARE(f.order, (QStringList{"first", "waits"}));
    QVERIFY(f.outcomes.value("waits").ok());
}

void TestModuleSession::waitingBehindABatchTimesOut()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto holder = f.session.attach(QStringLiteral("holder"));
    const auto waiter = f.session.attach(QStringLiteral("waiter"));
    f.session.beginBatch(holder);
    f.submit(holder, "held", ping());
    QTRY_COMPARE(f.order, QStringList{"held"});
    QElapsedTimer clock;
    clock.start();
    f.submit(waiter, "late", ping(kShortTimeoutMs));
    QTRY_COMPARE(f.order, (QStringList{"held", "late"}));
    QVERIFY(clock.elapsed() >= kShortTimeoutMs - 5);
    const RequestOutcome late = f.outcomes.value("late");
    QCOMPARE(late.kind, RequestOutcome::TimedOut);
    QVERIFY2(late.error.contains(QLatin1String("another client's batch")), qPrintable(late.error));
    QCOMPARE(f.module.received.size(), 1);
    f.session.endBatch(holder);
    f.submit(waiter, "now", ping());
    QTRY_VERIFY(f.outcomes.contains("now"));
    QVERIFY(f.outcomes.value("now").ok());
}

void TestModuleSession::inFlightTimeoutThenNextRequestServed()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto id = f.session.attach(QStringLiteral("one"));
    f.module.holdReplies = true;
    f.submit(id, "slow", ping(kShortTimeoutMs));
    f.submit(id, "next", readOf("outControl"));
    QTRY_VERIFY(f.outcomes.contains("slow"));
    QCOMPARE(f.outcomes.value("slow").kind, RequestOutcome::TimedOut);
    // The next one went out after the timeout; both replies come late and
    // only the one still awaited is taken.
    QTRY_COMPARE(f.module.received.size(), 2);
    f.module.holdReplies = false;
    f.module.release();
    QTRY_VERIFY(f.outcomes.contains("next"));
    QVERIFY(f.outcomes.value("next").ok());
    QCOMPARE(f.order, (QStringList{"slow", "next"}));
}

void TestModuleSession::everyRequestEndsWithoutModule()
{
    ModuleSession session;
    QVERIFY(session.server().listen(QHostAddress::LocalHost, 0));
    const auto id = session.attach(QStringLiteral("lonely"));
    QList<RequestOutcome> outcomes;
    for (int i = 0; i < 3; ++i)
        session.submit(id, ping(), [&](const RequestOutcome &o) { outcomes << o; });
    QCOMPARE(outcomes.size(), 3);
    for (const RequestOutcome &o : outcomes) {
        QCOMPARE(o.kind, RequestOutcome::NotSent);
        QVERIFY(o.error.contains(QLatin1String("no module connected")));
    }
    QCOMPARE(session.queuedRequests(), 0);
}

void TestModuleSession::moduleLostEndsInFlightAndQueued()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto id = f.session.attach(QStringLiteral("one"));
    f.module.disconnectOnRequest = true;
    f.submit(id, "in flight", ping());
    f.submit(id, "queued", ping());
    QTRY_COMPARE(f.order.size(), 2);
    QCOMPARE(f.outcomes.value("in flight").kind, RequestOutcome::ModuleLost);
    QCOMPARE(f.outcomes.value("queued").kind, RequestOutcome::NotSent);
}

void TestModuleSession::completionMaySubmitAgain()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto id = f.session.attach(QStringLiteral("chain"));
    int done = 0;
    std::function<void(const RequestOutcome &)> again = [&](const RequestOutcome &o) {
        QVERIFY(o.ok());
        if (++done < 5)
            f.session.submit(id, ping(), again);
    };
    f.session.submit(id, ping(), again);
    QTRY_COMPARE(done, 5);
    QCOMPARE(f.module.received.size(), 5);
}

QTEST_GUILESS_MAIN(TestModuleSession)
#include "tst_modulesession.moc"
