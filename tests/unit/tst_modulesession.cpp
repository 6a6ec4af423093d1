// The daemon's request path: requests of several front-ends reach the module
// one at a time in submission order, a batch runs without another
// front-end's requests in between, every request ends exactly once (reply,
// refusal, timeout also while waiting behind a batch, loss, no module), and
// a front-end that goes away mid-request leaves the session working; a batch
// past its idle or total bound is ended for a front-end that waits, not
// before, and its holder is told.
#include "core/drive.h"
#include "session/modulesession.h"
#include "session/sessionrunner.h"
#include "motor/motordrive.h"
#include "tests/support/fakemodule.h"

#include <QtTest>

using session::ModuleLink;
using session::ModuleRequest;
using session::ModuleSession;
using session::RequestOutcome;
using zutest::FakeModule;

using namespace zu::wire;

namespace {

// Also sets the batch bounds in overdueBatchEndsForAWaiter: 100 ms idle and 3 * 100 = 300 ms in
// total. The texts expected there spell out "100 ms" and "300 ms", so a new value here means new
// texts in its rows.
constexpr int kShortTimeoutMs = 100;

quint32 motorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
}

// Addresses the motor component whatever the object; a test that reads an object of another
// component has to replace componentId in the result, as batchKeepsOthersOut does for comport.
ModuleRequest readOf(const QString &object, int timeoutMs = ModuleLink::kDefaultReplyTimeoutMs)
{
    return ModuleRequest::read(motorId(), object, 0, timeoutMs);
}

quint32 sensorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyLDSControl"));
}

ModuleRequest writeOf(quint32 componentId, const QString &object, const QByteArray &payload,
                      int timeoutMs = ModuleLink::kDefaultReplyTimeoutMs)
{
    return ModuleRequest::write(componentId, object, 0, payload, timeoutMs);
}

// The cache's value of an object, empty when not known.
QByteArray cached(const ModuleSession &session, quint32 componentId, const QString &object)
{
    // Unknown and known-but-empty both come back as an empty array. A test that must tell them
    // apart looks at `known` itself, as lateReplyLeavesWrittenObjectUnknown does.
    const std::optional<core::CachedValue> value = session.values().value(componentId, object);
    return value && value->known ? value->bytes : QByteArray();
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
    // The lambdas of the fixture keep its address, so it has to stay where it was built: a local
    // of the test function.
    SessionFixture()
    {
        // Port 0 lets the system pick a free port, so test programs running side by side don't
        // collide. A constructor can't report through QVERIFY, hence the qFatal.
        if (!session.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
        // Hooked up before the module connects, so the first refresh can't be missed.
        QObject::connect(&session.values(), &core::ValueCache::refreshed,
                         [this] { refreshed = true; });
        // Needs the port that listen() was given. The connection completes only once an event loop
        // runs, which leaves a test time to attach its own handlers first.
        module.connectTo(session.server().serverPort());
    }

    // The module connected and the session's reading of its values after
    // the connection done; what the module received so far is forgotten.
    bool connected()
    {
        // Two waits of up to 5 s each, since the refresh follows the connection. Failure is
        // returned and not asserted, because a QVERIFY in here would leave this helper and let the
        // test go on; callers wrap the call in QVERIFY.
        if (!QTest::qWaitFor([this] { return session.server().isModuleConnected(); }, 5000))
            return false;
        if (!QTest::qWaitFor([this] { return refreshed; }, 5000))
            return false;
        // Drops the reads of the refresh, so that a later count such as received.size() == 1 means
        // the test's own first request.
        module.received.clear();
        return true;
    }

    void submit(ModuleSession::FrontEndId frontEnd, const QString &label,
                const ModuleRequest &request)
    {
        // The completion can run inside this call (a session without a module refuses at once) or
        // later from the event loop. Each run appends the label, so a request that ended twice
        // would show up twice in `order`, while `outcomes` would keep just the latest one.
        session.submit(frontEnd, request, [this, label](const RequestOutcome &outcome) {
            order << label;
            outcomes.insert(label, outcome);
        });
    }

    // The requests the module received, as "Read outControl", "Write
    // comport", "Describe" or "Ping".
    QStringList received() const
    {
        QStringList names;
        for (const KMRPacket &packet : module.received) {
            ReadMessage read;
            WriteMessage write;
            // A packet that carries a known type but doesn't parse falls through to "type N", so
            // it fails the comparison of the lists instead of vanishing from them.
            if (packet.type == Read && parseRead(packet.body, read))
                names << QStringLiteral("Read ") + read.objectName;
            else if (packet.type == Write && parseWrite(packet.body, write))
                names << QStringLiteral("Write ") + write.objectName;
            else if (packet.type == Ping)
                names << QStringLiteral("Ping");
            else if (packet.type == Describe)
                names << QStringLiteral("Describe");
            else
                names << QStringLiteral("type %1").arg(packet.type);
        }
        return names;
    }

    ModuleSession session;
    // Goes to true with the cache's signal and never back by itself; a test that expects a further
    // refresh clears it first.
    bool refreshed = false;
    FakeModule module;
    QStringList order; // labels, in the order their outcomes came
    // Looking up a label that has no outcome yet gives a default-constructed one, so tests wait
    // for the label, here or in `order`, before they judge its kind.
    QHash<QString, RequestOutcome> outcomes;
};

// Each test builds its own session and fake module, so no queue, batch or cached value carries
// over from one test or data row to the next.
class TestModuleSession : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test, so the formats are in place for every row.
    void initTestCase() { motor::installHostFormats(); }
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
    void valuesFedByEveryFrontEnd();
    void refreshReadsEveryReadableFirst_data();
    void refreshReadsEveryReadableFirst();
    void lateReplyLeavesWrittenObjectUnknown();
    void deferralOnlyForMarkedHolder_data();
    void deferralOnlyForMarkedHolder();
    void newDescriptionResetsAndRefreshes_data();
    void newDescriptionResetsAndRefreshes();
    void runnersDrivePublishedOnceAfterItsReply();
};

void TestModuleSession::batchKeepsOthersOut_data()
{
    QTest::addColumn<bool>("batch");
    QTest::addColumn<QStringList>("atModule");
    // A submits a1 (held at the module), then B its ping, then A a2, a3.
    QTest::newRow("no batch: submission order")
        << false << QStringList{"Read inControlA", "Ping", "Read outControl", "Read comport"};
    // The batch moves just B's ping, from second place to last; A's own requests keep their order
    // in both rows.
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
    // With a1 unanswered, whatever is submitted after it has to queue, which makes the order at
    // the module depend on the session and not on timing.
    f.module.holdReplies = true;
    if (batch)
        f.session.beginBatch(a);
    f.submit(a, "a1", readOf("inControlA"));
    // a1 must be at the module before B submits. From here on the queue alone decides what goes
    // next.
    QTRY_COMPARE(f.module.received.size(), 1);
    f.submit(b, "b", ping());
    f.submit(a, "a2", readOf("outControl"));
    // readOf() fills in the motor component, but comport belongs to the sensor component.
    ModuleRequest other = readOf("comport");
    other.componentId = zu::componentIdForName(QStringLiteral("gorvyLDSControl"));
    f.submit(a, "a3", other);
    // The end mark queues behind a3. If it took effect at once, B's ping, submitted before a2,
    // would go out ahead of a2 and a3.
    if (batch)
        f.session.endBatch(a);
    // One request at a time: nothing else went out while a1 was unanswered.
    QCOMPARE(f.module.received.size(), 1);
    // Cleared before the release, so that the requests which follow a1 are answered as they
    // arrive.
    f.module.holdReplies = false;
    f.module.release();
    QTRY_COMPARE(f.order.size(), 4);
    QCOMPARE(f.received(), atModule);
    // A refusal by the module is a regular end too: a1 completes with the module's status, and the
    // queue moves on to the next request.
    QCOMPARE(f.outcomes.value("a1").reply.status, quint8(NotReadable));
    QVERIFY(f.outcomes.value("a2").ok());
    QCOMPARE(f.outcomes.value("a3").reply.data, QByteArray("COM19"));
    QVERIFY(f.outcomes.value("b").ok());
    // 0 stands for no holder: the queued end mark was carried out once A's last request was
    // through.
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
    // The 2 covers the request at the module and the one still queued.
    QCOMPARE(f.session.detach(gone), 2);
    f.submit(stays, "after", ping());
    // The module now answers a read whose submitter is gone. That reply must neither reach a
    // completion nor keep "after" from being served.
    f.module.holdReplies = false;
    f.module.release();
    // Neither request of the detached front-end has its completion called, not even with an error;
    // otherwise its labels would stand in this list.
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
    // Once "first" is answered the module is idle, so the open batch is the one thing that can
    // hold back the waiter's ping.
    QTRY_COMPARE(f.order, QStringList{"first"});
    f.submit(waiter, "waits", ping());
    // The holder keeps its batch open: the waiter's request stays queued.
    QCOMPARE(f.session.batchHolder(), holder);
    QCOMPARE(f.session.queuedRequests(), 1);
    QCOMPARE(f.module.received.size(), 1);
    // Detaching ends the batch without an end mark; without that, a holder that goes away would
    // block the others.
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
    // Waits until the module is free again, so that the next request waits for the batch and not
    // for a reply.
    QTRY_COMPARE(f.order, QStringList{"held"});
    QElapsedTimer clock;
    // Started before the submit, so the measured time can't be shorter than the request's real
    // wait.
    clock.start();
    f.submit(waiter, "late", ping(kShortTimeoutMs));
    QTRY_COMPARE(f.order, (QStringList{"held", "late"}));
    // The slack of 5 ms allows for a timer that fires a little early; Qt's coarse timers aim to
    // keep within 5 percent, which is 5 ms of 100.
    QVERIFY(clock.elapsed() >= kShortTimeoutMs - 5);
    const RequestOutcome late = f.outcomes.value("late");
    QCOMPARE(late.kind, RequestOutcome::TimedOut);
    // The text has to name the batch as the cause, so that the client doesn't take the module for
    // dead.
    QVERIFY2(late.error.contains(QLatin1String("another client's batch")), qPrintable(late.error));
    // The one packet is the holder's ping: the timeout ran while the request was queued, and it
    // was never sent.
    QCOMPARE(f.module.received.size(), 1);
    f.session.endBatch(holder);
    // The same front-end is served again once the batch is over; its timed-out request leaves
    // nothing behind that blocks it.
    f.submit(waiter, "now", ping());
    QTRY_VERIFY(f.outcomes.contains("now"));
    QVERIFY(f.outcomes.value("now").ok());
}

void TestModuleSession::inFlightTimeoutThenNextRequestServed()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto id = f.session.attach(QStringLiteral("one"));
    // Both replies are held, so "slow" runs into its 100 ms at the module while "next", with the
    // default timeout, waits in the queue.
    f.module.holdReplies = true;
    f.submit(id, "slow", ping(kShortTimeoutMs));
    f.submit(id, "next", readOf("outControl"));
    QTRY_VERIFY(f.outcomes.contains("slow"));
    QCOMPARE(f.outcomes.value("slow").kind, RequestOutcome::TimedOut);
    // The next one went out after the timeout; both replies come late and
    // only the one still awaited is taken.
    QTRY_COMPARE(f.module.received.size(), 2);
    // The module now answers both. The reply to "slow" belongs to a request that has already ended
    // and must not complete "next".
    f.module.holdReplies = false;
    f.module.release();
    QTRY_VERIFY(f.outcomes.contains("next"));
    QVERIFY(f.outcomes.value("next").ok());
    // Also shows that the late reply didn't complete "slow" a second time, which would have added
    // its label again.
    QCOMPARE(f.order, (QStringList{"slow", "next"}));
}

void TestModuleSession::everyRequestEndsWithoutModule()
{
    // Built without the fixture, because the fixture brings a module along.
    ModuleSession session;
    QVERIFY(session.listen(QHostAddress::LocalHost, 0));
    const auto id = session.attach(QStringLiteral("lonely"));
    QList<RequestOutcome> outcomes;
    // No event loop turns between the submits and the count below, so each completion has to run
    // within submit(). That is why a caller must be ready for its completion before it calls
    // submit().
    for (int i = 0; i < 3; ++i)
        session.submit(id, ping(), [&](const RequestOutcome &o) { outcomes << o; });
    QCOMPARE(outcomes.size(), 3);
    for (const RequestOutcome &o : outcomes) {
        QCOMPARE(o.kind, RequestOutcome::NotSent);
        QVERIFY(o.error.contains(QLatin1String("no module connected")));
    }
    // A refused request must not stay queued, or a module that connects later would get it after
    // its submitter was told that it failed.
    QCOMPARE(session.queuedRequests(), 0);
}

void TestModuleSession::moduleLostEndsInFlightAndQueued()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto id = f.session.attach(QStringLiteral("one"));
    // The fake module drops the connection when a request arrives, so the first ping is lost in
    // flight while the second is still queued.
    f.module.disconnectOnRequest = true;
    f.submit(id, "in flight", ping());
    f.submit(id, "queued", ping());
    QTRY_COMPARE(f.order.size(), 2);
    // The two kinds tell the client different things: after ModuleLost the module may have acted
    // on the request, after NotSent it never got it.
    QCOMPARE(f.outcomes.value("in flight").kind, RequestOutcome::ModuleLost);
    QCOMPARE(f.outcomes.value("queued").kind, RequestOutcome::NotSent);
}

void TestModuleSession::completionMaySubmitAgain()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto id = f.session.attach(QStringLiteral("chain"));
    int done = 0;
    // Submits from inside a completion, so the session must already be able to take a request
    // while it reports an outcome. The function captures itself by reference and so has to outlive
    // the chain, which the wait for the fifth outcome takes care of.
    std::function<void(const RequestOutcome &)> again = [&](const RequestOutcome &o) {
        // In a lambda QVERIFY leaves just the lambda: on a failure the chain stops, and the wait
        // for five outcomes then runs out.
        QVERIFY(o.ok());
        // Outcomes 1 to 4 submit another ping and the fifth doesn't, which makes the five packets
        // counted at the end.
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
    // The texts tell which bound ended the batch, and their numbers follow from kShortTimeoutMs:
    // 100 for idle, 300 for the total.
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
    // Keeps the latest failed outcome of the holder; its kind and text are checked once the batch
    // has been ended.
    RequestOutcome refused;
    std::function<void(const RequestOutcome &)> again = [&](const RequestOutcome &o) {
        // A refusal stops the chain. Submitting again from here would only draw the next refusal,
        // on and on.
        if (!o.ok()) {
            refused = o;
            return;
        }
        ++pings;
        // `busy` is read through the reference at each outcome, so clearing it further down stops
        // the resubmitting.
        if (busy)
            f.session.submit(holder, ping(), again);
    };
    f.session.submit(holder, ping(), again);
    // The batch is in use before anyone waits. The idle holder falls silent after this one ping,
    // while the busy one keeps the module occupied.
    QTRY_VERIFY(pings > 0);
    // The waiter's request, without a timeout of its own: only the batch's
    // bound gets it to the module.
    f.submit(waiter, "waiter", ping(ModuleLink::kWaitForever));
    QTRY_VERIFY_WITH_TIMEOUT(f.outcomes.contains("waiter"), 20000);
    QVERIFY(f.outcomes.value("waiter").ok());
    QCOMPARE(f.session.batchHolder(), 0u);
    // The end of the batch is announced once, not again for each request that is refused
    // afterwards.
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.first().startsWith(QLatin1String("holder: its batch was ended")) &&
                 notices.first().contains(told),
             qPrintable(notices.first()));

    // The holder hears it from its next request of the batch, not the module.
    const int atModule = f.module.received.size();
    // An idle holder has nothing under way that could carry the message, so it has to submit. The
    // busy chain brings the next request by itself.
    if (!busy)
        f.session.submit(holder, ping(), again);
    // The refusal comes from the session as a timeout and carries the same reason as the notice.
    QTRY_COMPARE(refused.kind, RequestOutcome::TimedOut);
    QVERIFY2(refused.error.contains(told), qPrintable(refused.error));
    QCOMPARE(f.module.received.size(), atModule);
    // One refusal doesn't reopen the batch: until its end mark, a further request of the holder
    // isn't sent to the module either.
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
    // The new batch stands under the same bounds, but nobody is waiting, so it is not ended.
    QCOMPARE(f.session.batchHolder(), holder);
    f.session.endBatch(holder);
}

void TestModuleSession::overdueBatchKeptWhileNobodyWaits()
{
    SessionFixture f;
    QVERIFY(f.connected());
    // Idle bound 100 ms, total an hour: the batch becomes overdue by idleness alone.
    f.session.setBatchBounds(kShortTimeoutMs, 3600 * 1000);
    const auto holder = f.session.attach(QStringLiteral("holder"));
    f.session.beginBatch(holder);
    f.submit(holder, "first", ping());
    // Overdue is a state of its own: the bound has passed, yet the batch goes on until another
    // front-end has something queued.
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
    // Keeps A's ping at the module, so that the marks below have something to queue behind.
    f.module.holdReplies = true;
    f.submit(a, "at the module", ping());
    QTRY_COMPARE(f.module.received.size(), 1);
    // Behind the request at the module every mark waits.
    for (int i = 0; i < 5; ++i) {
        f.session.beginBatch(b);
        f.session.endBatch(b);
    }
    // Five begin marks and five end marks. They count for B alone, which is why A's count stays 0.
    QCOMPARE(f.session.queuedMarks(b), 10);
    QCOMPARE(f.session.queuedMarks(a), 0);
    f.module.holdReplies = false;
    f.module.release();
    // The marks run off the queue as soon as the ping is answered, without a packet of their own,
    // and the last one is an end, so no holder remains.
    QTRY_COMPARE(f.session.queuedMarks(b), 0);
    QCOMPARE(f.session.batchHolder(), 0u);
    // With the module idle and nothing queued, B's mark takes effect at once, while A's has to
    // wait for B's batch to end.
    f.session.beginBatch(b);
    f.session.beginBatch(a);
    QCOMPARE(f.session.queuedMarks(a), 1); // behind B's batch
    // The 0 counts requests: B holds a batch but has no request in flight or queued.
    QCOMPARE(f.session.detach(b), 0);
    // Checked with no event loop turn since the detach, so A's waiting mark has to be carried out
    // within detach().
    QCOMPARE(f.session.queuedMarks(a), 0);
    QCOMPARE(f.session.batchHolder(), a);
}

void TestModuleSession::valuesFedByEveryFrontEnd()
{
    SessionFixture f;
    QVERIFY(f.connected());
    // Set up after the first refresh, so it counts just the changes that this test brings about.
    QSignalSpy changed(&f.session.values(), &core::ValueCache::changed);
    const auto x = f.session.attach(QStringLiteral("X"));
    const auto y = f.session.attach(QStringLiteral("Y"));
    // X writes an input (the fake module builds a frame of it); Y reads the frame.
    f.submit(x, "write", writeOf(motorId(), "inControlA", core::floatBytes(0.5f)));
    f.submit(y, "read", readOf("outControl"));
    QTRY_COMPARE(f.order.size(), 2);
    QVERIFY(f.outcomes.value("write").ok());
    QVERIFY(f.outcomes.value("read").ok());
    QCOMPARE(cached(f.session, motorId(), "inControlA"), core::floatBytes(0.5f));
    QCOMPARE(cached(f.session, motorId(), "outControl"), motor::encodeFrame(0.5f, 0.0f));
    // One change from X's write and one from Y's read: the write feeds the cache with the written
    // value, with no read of that object.
    QCOMPARE(changed.count(), 2);
    // And the module's own events.
    f.module.sendEvent(sensorId(), QStringLiteral("comport"), "COM4");
    QTRY_COMPARE(cached(f.session, sensorId(), "comport"), QByteArray("COM4"));
    QCOMPARE(changed.count(), 3);
}

void TestModuleSession::refreshReadsEveryReadableFirst_data()
{
    QTest::addColumn<bool>("reconnection");
    QTest::newRow("connection") << false;
    QTest::newRow("reconnection") << true;
}

void TestModuleSession::refreshReadsEveryReadableFirst()
{
    QFETCH(bool, reconnection);
    SessionFixture f;
    // In the plain row nothing has run since the constructor, so the handlers below are in place
    // before the connection comes up. In the other row a first connection and refresh are
    // completed and then dropped.
    if (reconnection) {
        QVERIFY(f.connected());
        f.module.socket.disconnectFromHost();
        // Both ends have to notice the disconnect: the session to treat what follows as a new
        // connection, and the socket because it can't connect again until it is unconnected.
        QTRY_VERIFY(!f.session.server().isModuleConnected());
        QTRY_COMPARE(f.module.socket.state(), QAbstractSocket::UnconnectedState);
        f.refreshed = false;
        f.module.connectTo(f.session.server().serverPort());
    }
    QStringList heard; // "KEY known|unknown", "refreshed", and the outcome of "after"
    connect(&f.session.values(), &core::ValueCache::changed, this,
            [&heard](const core::CachedValue &v) {
                heard << v.key() + (v.known ? QStringLiteral(" known") : QStringLiteral(" unknown"));
            });
    connect(&f.session.values(), &core::ValueCache::refreshed, this,
            [&heard] { heard << QStringLiteral("refreshed"); });
    const auto frontEnd = f.session.attach(QStringLiteral("front-end"));
    // The ping is submitted at the earliest moment a front-end can know of the module, and the
    // refresh's reads must still go out before it.
    connect(&f.session, &ModuleSession::moduleConnected, this, [&] {
        f.session.submit(frontEnd, ping(), [&heard](const RequestOutcome &o) {
            heard << (o.ok() ? QStringLiteral("after") : QStringLiteral("after failed"));
        });
    });
    QTRY_VERIFY(heard.contains(QStringLiteral("after")));
    QCOMPARE(f.received(), (QStringList{"Read outControl", "Read comport", "Ping"}));
    // Ties the list to the fake module's own description: two readable objects and the ping make
    // 3, so no readable object is left out.
    QCOMPARE(f.module.received.size(), f.module.readableObjects() + 1);
    // The inputs can't be read, so the refresh reports them as unknown. Both rows expect the same
    // list: after a reconnection the values are reported anew even where their bytes are the same.
    // "refreshed" comes before the front-end's own outcome.
    QCOMPARE(heard, (QStringList{"gorvyMotorControl/outControl known",
                                 "gorvyLDSControl/comport known",
                                 "gorvyMotorControl/inControlA unknown",
                                 "gorvyMotorControl/inControlB unknown", "refreshed", "after"}));
    QCOMPARE(cached(f.session, sensorId(), "comport"), QByteArray("COM19"));
}

void TestModuleSession::lateReplyLeavesWrittenObjectUnknown()
{
    SessionFixture f;
    QVERIFY(f.connected());
    // The object is known at first, so the unknown state below can only come from the write that
    // timed out.
    QCOMPARE(cached(f.session, sensorId(), "comport"), QByteArray("COM19"));
    const auto id = f.session.attach(QStringLiteral("one"));
    f.module.holdReplies = true;
    f.submit(id, "slow", writeOf(sensorId(), "comport", "COM5", kShortTimeoutMs));
    QTRY_VERIFY(f.outcomes.contains("slow"));
    QCOMPARE(f.outcomes.value("slow").kind, RequestOutcome::TimedOut);
    // After the timeout nobody can tell whether the module holds COM19 or COM5, so the cache drops
    // the old value instead of showing a guess. The object keeps its entry, and just its `known`
    // goes false.
    QVERIFY(!f.session.values().value(sensorId(), "comport")->known);
    // The module took it after all; its reply comes late, before the ping's.
    f.module.holdReplies = false;
    f.module.release();
    // Submitted after the release, so its reply follows the late one. Once the ping is answered
    // the session has already seen the late reply, and the check below is not too early.
    f.submit(id, "ping", ping());
    QTRY_VERIFY(f.outcomes.contains("ping"));
    QVERIFY(f.outcomes.value("ping").ok());
    // The late reply must not bring back either value.
    QVERIFY(!f.session.values().value(sensorId(), "comport")->known);
}

void TestModuleSession::deferralOnlyForMarkedHolder_data()
{
    QTest::addColumn<bool>("markedHolds"); // the marked front-end holds the batch, or another
    QTest::addColumn<QString>("end");      // how the batch ends: "end", "detach" or "unmark"
    QTest::addColumn<bool>("markedLate");  // marked once its batch holds (a run in a client's batch)
    QTest::newRow("marked holder, end mark") << true << "end" << false;
    QTest::newRow("marked holder detaches") << true << "detach" << false;
    QTest::newRow("marked holder unmarked") << true << "unmark" << false;
    // Here the mark is set after the batch has begun; the other rows set it before.
    QTest::newRow("marked while holding, unmarked") << true << "unmark" << true;
    QTest::newRow("another's batch") << false << "end" << false;
}

// The batch's holder writes a nudge and a target, and the module sends an
// event, while it holds the module.
void TestModuleSession::deferralOnlyForMarkedHolder()
{
    QFETCH(bool, markedHolds);
    QFETCH(QString, end);
    QFETCH(bool, markedLate);
    SessionFixture f;
    QVERIFY(f.connected());
    core::ValueCache &values = f.session.values();
    QStringList heard; // "OBJECT BYTES"
    connect(&values, &core::ValueCache::changed, this,
            [&heard](const core::CachedValue &v) {
                heard << v.object + QLatin1Char(' ') + QString::fromLatin1(v.bytes.toHex());
            });
    const auto marked = f.session.attach(QStringLiteral("marked"));
    const auto other = f.session.attach(QStringLiteral("other"));
    // With another front-end as the holder, the marked one is attached but holds nothing, so
    // values must be published as they come.
    const auto holder = markedHolds ? marked : other;
    if (!markedLate) {
        f.session.setDefersValues(marked, true);
        QVERIFY(!values.isDeferred()); // marked, but no batch of its yet
    }
    f.session.beginBatch(holder);
    QCOMPARE(f.session.batchHolder(), holder);
    if (markedLate)
        f.session.setDefersValues(marked, true);
    // Deferral needs both, the mark and the batch of the marked front-end, in whichever order they
    // come.
    QCOMPARE(values.isDeferred(), markedHolds);
    const QByteArray nudge = core::floatBytes(0.25f);
    const QByteArray target = core::floatBytes(0.5f);
    // Two writes to one object within the batch: 0.25 is a step on the way and 0.5 the final
    // value. This is what shows whether steps in between are published.
    f.submit(holder, "nudge", writeOf(motorId(), "inControlA", nudge));
    f.submit(holder, "target", writeOf(motorId(), "inControlA", target));
    QTRY_COMPARE(f.order.size(), 2);
    f.module.sendEvent(sensorId(), QStringLiteral("comport"), "COM8");
    // Waits on the value and not on the signal. While deferred the cache still takes each value at
    // once and holds back just the announcement.
    QTRY_COMPARE(f.session.values().value(sensorId(), "comport")->bytes, QByteArray("COM8"));
    const QString nudgeText = QStringLiteral("inControlA ") + QString::fromLatin1(nudge.toHex());
    const QString targetText = QStringLiteral("inControlA ") + QString::fromLatin1(target.toHex());
    const QString eventText = QStringLiteral("comport ") + QString::fromLatin1(QByteArray("COM8").toHex());
    if (markedHolds)
        QCOMPARE(heard, QStringList());
    else
        QCOMPARE(heard, (QStringList{nudgeText, targetText, eventText}));

    // Three ways to end the deferral; each has to publish within the call, as the checks below
    // follow without a turn of the event loop.
    if (end == QLatin1String("end"))
        f.session.endBatch(holder);
    else if (end == QLatin1String("detach"))
        f.session.detach(holder);
    else
        f.session.setDefersValues(marked, false);
    QVERIFY(!values.isDeferred());
    // One announcement per object, with its last value: the nudge never shows. For another's batch
    // all three went out as they came, and its end must add none.
    if (markedHolds)
        QCOMPARE(heard, (QStringList{targetText, eventText}));
    else
        QCOMPARE(heard.size(), 3);
}

void TestModuleSession::newDescriptionResetsAndRefreshes_data()
{
    QTest::addColumn<bool>("changes");
    QTest::newRow("new description") << true;
    QTest::newRow("same description") << false;
}

void TestModuleSession::newDescriptionResetsAndRefreshes()
{
    QFETCH(bool, changes);
    SessionFixture f;
    QVERIFY(f.connected());
    // The name `reset` is overloaded; qOverload<>() picks the signal without arguments.
    QSignalSpy resets(&f.session.values(), qOverload<>(&core::ValueCache::reset));
    QSignalSpy described(&f.session, &ModuleSession::descriptionChanged);
    if (changes) {
        // Adds a readable object to the sensor component, so that the next description differs
        // from the one the session knows.
        f.module.components[1].objects.append(
            FakeModule::Object{QStringLiteral("baud"), quint8(ObjectBase::Readable),
                               ObjectBase::TextType, 0, QByteArray("115200")});
    }
    // Cleared so that it shows a refresh caused by the describe and not the one after the
    // connection.
    f.refreshed = false;
    const auto id = f.session.attach(QStringLiteral("one"));
    f.submit(id, "describe", ModuleRequest::describe());
    QTRY_VERIFY(f.outcomes.contains("describe"));
    QVERIFY(f.outcomes.value("describe").ok());
    if (!changes) {
        // Nothing to do: a ping after it is all the module sees next.
        f.submit(id, "ping", ping());
        QTRY_VERIFY(f.outcomes.contains("ping"));
        QCOMPARE(f.received(), (QStringList{"Describe", "Ping"}));
        QCOMPARE(resets.count(), 0);
        QCOMPARE(described.count(), 0);
        QVERIFY(!f.refreshed);
        return;
    }
    // The describe's outcome comes first and the refresh follows, so it needs a wait of its own.
    QTRY_VERIFY(f.refreshed);
    QCOMPARE(resets.count(), 1);
    QCOMPARE(described.count(), 1);
    // A changed description leads to a read of all three readable objects, the two known before as
    // well as the new one, because the reset dropped their values.
    QCOMPARE(f.received(), (QStringList{"Describe", "Read outControl", "Read comport", "Read baud"}));
    // outControl, comport and the two inputs, which can't be read but have entries too, plus the
    // new baud.
    QCOMPARE(f.session.values().values().size(), 5);
    QCOMPARE(cached(f.session, sensorId(), "baud"), QByteArray("115200"));
    QCOMPARE(cached(f.session, sensorId(), "comport"), QByteArray("COM19"));
}

// A drive from inputs another front-end left stale: its reply, then its
// inputs and frame published once each with their final values; the same
// drive again publishes nothing.
void TestModuleSession::runnersDrivePublishedOnceAfterItsReply()
{
    SessionFixture f;
    QVERIFY(f.connected());
    const auto raw = f.session.attach(QStringLiteral("client 1"));
    // Leaves A at 0.3, so the drive to 0.5 and 0.25 has to change both inputs and the frame.
    f.submit(raw, "stale", writeOf(motorId(), "inControlA", core::floatBytes(0.3f)));
    QTRY_VERIFY(f.outcomes.contains("stale"));
    QStringList heard; // "OBJECT BYTES", then "reply STATUS"
    // Connected after the stale write has ended, so that write is not part of what is heard.
    connect(&f.session.values(), &core::ValueCache::changed, this,
            [&heard](const core::CachedValue &v) {
                heard << v.object + QLatin1Char(' ') + QString::fromLatin1(v.bytes.toHex());
            });
    session::SessionRunner runner(f.session, QStringLiteral("dashboard"));
    core::Command drive;
    QString reason;
    QVERIFY2(core::parseCommand(R"({"op":"drive","a":0.5,"b":0.25})", &drive, &reason),
             qPrintable(reason));
    const auto hex = [](const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); };
    // The frame for 0.5 and 0.25 is 7B 00 00 00 3F 00 00 80 3E 03 7D. The order counts: the reply
    // comes first, then each object once, already with its final value.
    const QStringList once{
        QStringLiteral("reply ok"),
        QStringLiteral("inControlB ") + hex(core::floatBytes(0.25f)),
        QStringLiteral("inControlA ") + hex(core::floatBytes(0.5f)),
        QStringLiteral("outControl ") + hex(motor::encodeFrame(0.5f, 0.25f))};
    // The second pass repeats the drive with the inputs and the frame as they are, so the reply is
    // all that may be heard.
    for (const QStringList &expected : {once, QStringList{QStringLiteral("reply ok")}}) {
        heard.clear();
        bool replied = false;
        runner.run(drive, core::RunOptions{}, [&](const core::Reply &reply) {
            heard << QStringLiteral("reply ") + core::statusName(reply.result.status);
            replied = true;
        });
        QTRY_VERIFY(replied);
        QCOMPARE(heard, expected);
        // The runner must not leave the deferral on after its run, or later changes would stay
        // unpublished.
        QVERIFY(!f.session.values().isDeferred());
    }
}

// Sockets and timers need an event loop but no GUI, so the test also runs on a machine without a
// display.
QTEST_GUILESS_MAIN(TestModuleSession)
#include "tst_modulesession.moc"
