// The daemon's request path: requests of several front-ends reach the module
// one at a time in submission order, a batch runs without another
// front-end's requests in between, every request ends exactly once (reply,
// refusal, timeout also while waiting behind a batch, loss, no module), and
// a front-end that goes away mid-request leaves the session working; a batch
// past its idle or total bound is ended for a front-end that waits, not
// before, and its holder is told.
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
        QObject::connect(&session.values(), &zu::core::ValueCache::refreshed,
                         [this] { refreshed = true; });
        module.connectTo(session.server().serverPort());
    }

    // The module connected and the session's reading of its values after
    // the connection done; what the module received so far is forgotten.
    bool connected()
    {
        if (!session.server().waitForModule(5000))
            return false;
        if (!QTest::qWaitFor([this] { return refreshed; }, 5000))
            return false;
        module.received.clear();
        return true;
    }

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
    bool refreshed = false;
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
    void overdueBatchEndsForAWaiter_data();
    void overdueBatchEndsForAWaiter();
    void overdueBatchKeptWhileNobodyWaits();
    void marksAreCountedPerFrontEnd();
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

void TestModuleSession::overdueBatchEndsForAWaiter_data()
{
    QTest::addColumn<bool>("busy"); // the holder keeps sending (the total bound) or goes idle
    QTest::addColumn<QString>("told");
    QTest::newRow("idle") << false << "ended after 100 ms without a request";
    QTest::newRow("busy past the total bound") << true << "after holding the module for 300 ms";
}

void TestModuleSession::overdueBatchEndsForAWaiter()
{
    QFETCH(bool, busy);
    QFETCH(QString, told);
    SessionFixture f;
    QVERIFY(f.connected());
    constexpr int kIdleMs = kShortTimeoutMs;
    constexpr int kTotalMs = 3 * kShortTimeoutMs;
    // The bound not under test is far beyond the test's waits.
    f.session.setBatchBounds(busy ? 3600 * 1000 : kIdleMs, busy ? kTotalMs : 3600 * 1000);
    QStringList notices;
    connect(&f.session, &ModuleSession::notice, [&](const QString &n) { notices << n; });
    const auto holder = f.session.attach(QStringLiteral("holder"));
    const auto waiter = f.session.attach(QStringLiteral("waiter"));
    f.session.beginBatch(holder);
    // Busy: each outcome submits the next request, with no gap between them.
    int pings = 0;
    RequestOutcome refused;
    std::function<void(const RequestOutcome &)> again = [&](const RequestOutcome &o) {
        if (!o.ok()) {
            refused = o;
            return;
        }
        ++pings;
        if (busy)
            f.session.submit(holder, ping(), again);
    };
    f.session.submit(holder, ping(), again);
    QTRY_VERIFY(pings > 0);
    // The waiter's request, without a timeout of its own: only the batch's
    // bound gets it to the module.
    f.submit(waiter, "waiter", ping(ModuleLink::kWaitForever));
    QTRY_VERIFY_WITH_TIMEOUT(f.outcomes.contains("waiter"), 20000);
    QVERIFY(f.outcomes.value("waiter").ok());
    QCOMPARE(f.session.batchHolder(), 0u);
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.first().startsWith(QLatin1String("holder: its batch was ended")) &&
                 notices.first().contains(told),
             qPrintable(notices.first()));

    // The holder hears it from its next request of the batch, not the module.
    const int atModule = f.module.received.size();
    if (!busy)
        f.session.submit(holder, ping(), again);
    QTRY_COMPARE(refused.kind, RequestOutcome::TimedOut);
    QVERIFY2(refused.error.contains(told), qPrintable(refused.error));
    QCOMPARE(f.module.received.size(), atModule);
    f.session.submit(holder, ping(), again);
    QCOMPARE(f.module.received.size(), atModule);

    // Its end mark closes the ended batch; a new one runs as before.
    refused = RequestOutcome();
    busy = false;
    f.session.endBatch(holder);
    f.session.beginBatch(holder);
    const int before = pings;
    f.session.submit(holder, ping(), again);
    QTRY_COMPARE(pings, before + 1);
    QCOMPARE(f.session.batchHolder(), holder);
    f.session.endBatch(holder);
}

void TestModuleSession::overdueBatchKeptWhileNobodyWaits()
{
    SessionFixture f;
    QVERIFY(f.connected());
    f.session.setBatchBounds(kShortTimeoutMs, 3600 * 1000);
    const auto holder = f.session.attach(QStringLiteral("holder"));
    f.session.beginBatch(holder);
    f.submit(holder, "first", ping());
    QTRY_VERIFY(f.session.batchOverdue());
    // A slow script alone with the module keeps its batch.
    f.submit(holder, "second", ping());
    QTRY_VERIFY(f.outcomes.contains("second"));
    QVERIFY(f.outcomes.value("second").ok());
    QCOMPARE(f.session.batchHolder(), holder);
    f.session.endBatch(holder);
    QCOMPARE(f.session.batchHolder(), 0u);
}

void TestModuleSession::marksAreCountedPerFrontEnd()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto a = f.session.attach(QStringLiteral("A"));
    const auto b = f.session.attach(QStringLiteral("B"));
    f.module.holdReplies = true;
    f.submit(a, "at the module", ping());
    QTRY_COMPARE(f.module.received.size(), 1);
    // Behind the request at the module every mark waits.
    for (int i = 0; i < 5; ++i) {
        f.session.beginBatch(b);
        f.session.endBatch(b);
    }
    QCOMPARE(f.session.queuedMarks(b), 10);
    QCOMPARE(f.session.queuedMarks(a), 0);
    f.module.holdReplies = false;
    f.module.release();
    QTRY_COMPARE(f.session.queuedMarks(b), 0);
    QCOMPARE(f.session.batchHolder(), 0u);
    f.session.beginBatch(b);
    f.session.beginBatch(a);
    QCOMPARE(f.session.queuedMarks(a), 1); // behind B's batch
    QCOMPARE(f.session.detach(b), 0);
    QCOMPARE(f.session.queuedMarks(a), 0);
    QCOMPARE(f.session.batchHolder(), a);
}

QTEST_GUILESS_MAIN(TestModuleSession)
#include "tst_modulesession.moc"
