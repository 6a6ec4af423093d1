// The asynchronous module link as the standalone listener gives it, against
// a fake module: every request and command completes exactly once and
// never before its submit() returns, by the module's reply, its timeout, the
// module's loss or the listener's destruction (also a completion that
// submits again while the listener goes); the wait for a module ends once.
#include "core/command.h"
#include "motor/motordrive.h"
#include "session/modulelistener.h"
#include "tests/support/fakemodule.h"
#include "tests/support/linkwait.h"

#include <QtTest>

#include <memory>

using session::ModuleLink;
using session::ModuleListener;
using core::ModuleRequest;
using session::RequestOutcome;
using zutest::FakeModule;

namespace {

// Generous: only a fault reaches it.
constexpr int kWaitMs = 10000;
// A request's own bound where the test waits for it to pass (ms).
constexpr int kShortTimeoutMs = 100;

core::Command commandOf(const QByteArray &json)
{
    core::Command command;
    QString reason;
    if (!core::parseCommand(json, &command, &reason))
        qFatal("bad command in the test: %s", qPrintable(reason));
    return command;
}

// The completions of the submissions, by label.
struct Completions
{
    ModuleLink::Completion request(const QString &label)
    {
        return [this, label](const RequestOutcome &outcome) {
            ++counts[label];
            outcomes.insert(label, outcome);
            if (submitting)
                early << label;
        };
    }
    ModuleLink::ReplyHandler command(const QString &label)
    {
        return [this, label](const core::Reply &reply) {
            ++counts[label];
            replies.insert(label, reply);
            if (submitting)
                early << label;
        };
    }
    int total() const
    {
        int sum = 0;
        for (int count : counts)
            sum += count;
        return sum;
    }

    bool submitting = false;
    QHash<QString, int> counts;
    QHash<QString, RequestOutcome> outcomes;
    QHash<QString, core::Reply> replies;
    QStringList early;
};

// A listener with the fake module connected.
struct Connected
{
    Connected()
    {
        module.modulePairing = true;
        if (!listener->listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
        module.connectTo(listener->serverPort());
    }
    bool ready() { return linkwait::waitForModule(*listener, kWaitMs); }

    std::unique_ptr<ModuleListener> listener = std::make_unique<ModuleListener>();
    FakeModule module;
};

} // namespace

class TestModuleLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { motor::installHostFormats(); }
    void requestEnds_data();
    void requestEnds();
    void lateReplyCompletesNothing();
    void moduleLostMidRequest();
    void destroyedMidRequest();
    void completionSubmittingWhileDestroyed();
    void commandOverTheLinksRequests();
    void awaitModule_data();
    void awaitModule();
};

void TestModuleLink::requestEnds_data()
{
    QTest::addColumn<bool>("withModule");
    QTest::addColumn<bool>("silent"); // the module holds its replies
    QTest::addColumn<int>("kind");

    QTest::newRow("replied") << true << false << int(RequestOutcome::Replied);
    QTest::newRow("timed out") << true << true << int(RequestOutcome::TimedOut);
    QTest::newRow("no module") << false << false << int(RequestOutcome::NotSent);
}

// Each way a request ends, once, after submit() has returned.
void TestModuleLink::requestEnds()
{
    QFETCH(bool, withModule);
    QFETCH(bool, silent);
    QFETCH(int, kind);

    ModuleListener listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    FakeModule module;
    module.holdReplies = silent;
    if (withModule) {
        module.connectTo(listener.serverPort());
        QVERIFY(linkwait::waitForModule(listener, kWaitMs));
    }
    Completions done;
    done.submitting = true;
    const ModuleLink::RequestId first =
        listener.submit(ModuleRequest::ping(kShortTimeoutMs), done.request(QStringLiteral("a")));
    const ModuleLink::RequestId second =
        listener.submit(ModuleRequest::ping(kShortTimeoutMs), done.request(QStringLiteral("b")));
    done.submitting = false;
    QVERIFY(first != 0 && second != 0 && first != second);
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 2, kWaitMs);
    QCOMPARE(int(done.outcomes.value(QStringLiteral("a")).kind), kind);
    QCOMPARE(int(done.outcomes.value(QStringLiteral("b")).kind), kind);
    QVERIFY(done.early.isEmpty());
    QCOMPARE(listener.pendingCompletions(), 0);
}

// A reply after the request's timeout is reported as replyReceived only.
void TestModuleLink::lateReplyCompletesNothing()
{
    Connected c;
    QVERIFY(c.ready());
    c.module.holdReplies = true;
    QSignalSpy replies(c.listener.get(), &ModuleListener::replyReceived);
    Completions done;
    c.listener->submit(ModuleRequest::ping(kShortTimeoutMs), done.request(QStringLiteral("ping")));
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 1, kWaitMs);
    QCOMPARE(done.outcomes.value(QStringLiteral("ping")).kind, RequestOutcome::TimedOut);
    c.module.holdReplies = false;
    c.module.release();
    QTRY_COMPARE_WITH_TIMEOUT(replies.count(), 1, kWaitMs);
    QCOMPARE(done.total(), 1);
}

// The module goes while requests and a command wait: each ends once as
// ModuleLost.
void TestModuleLink::moduleLostMidRequest()
{
    Connected c;
    QVERIFY(c.ready());
    c.module.holdReplies = true;
    Completions done;
    c.listener->submit(ModuleRequest::ping(), done.request(QStringLiteral("ping")));
    c.listener->submit(ModuleRequest::describe(), done.request(QStringLiteral("describe")));
    c.listener->submitCommand(commandOf(R"({"op":"drive","a":0.5,"b":0.25})"), core::RunOptions{},
                              done.command(QStringLiteral("drive")));
    QTRY_VERIFY_WITH_TIMEOUT(c.module.received.size() >= 3, kWaitMs);
    c.module.socket.abort();
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 3, kWaitMs);
    QCOMPARE(done.outcomes.value(QStringLiteral("ping")).kind, RequestOutcome::ModuleLost);
    QCOMPARE(done.outcomes.value(QStringLiteral("describe")).kind, RequestOutcome::ModuleLost);
    QCOMPARE(done.replies.value(QStringLiteral("drive")).result.outcome, RequestOutcome::ModuleLost);
    QCoreApplication::processEvents(); // what is queued runs: no second completion
    QCOMPARE(done.total(), 3);
    QCOMPARE(c.listener->pendingCompletions(), 0);
}

// The listener destroyed with requests and a command in flight: each ends
// once, before the destruction is over.
void TestModuleLink::destroyedMidRequest()
{
    Connected c;
    QVERIFY(c.ready());
    c.module.holdReplies = true;
    Completions done;
    c.listener->submit(ModuleRequest::ping(), done.request(QStringLiteral("ping")));
    c.listener->submitCommand(
        commandOf(R"({"op":"write","component":"gorvyLDSControl","object":"comport","value":"COM7"})"),
        core::RunOptions{}, done.command(QStringLiteral("write")));
    QTRY_VERIFY_WITH_TIMEOUT(c.module.received.size() >= 2, kWaitMs);
    c.listener.reset();
    QCOMPARE(done.total(), 2);
    QCOMPARE(done.counts.value(QStringLiteral("ping")), 1);
    QCOMPARE(done.outcomes.value(QStringLiteral("ping")).kind, RequestOutcome::ModuleLost);
    QCOMPARE(done.replies.value(QStringLiteral("write")).result.outcome, RequestOutcome::ModuleLost);
    QCoreApplication::processEvents(); // what is queued runs: no second completion
    QCOMPARE(done.total(), 2);
}

// A completion that submits again while the listener is destroyed gets its
// new request completed too, at once.
void TestModuleLink::completionSubmittingWhileDestroyed()
{
    Connected c;
    QVERIFY(c.ready());
    c.module.holdReplies = true;
    Completions done;
    ModuleListener *listener = c.listener.get();
    const ModuleLink::Completion again = done.request(QStringLiteral("again"));
    c.listener->submit(ModuleRequest::ping(), [&done, listener, again](const RequestOutcome &o) {
        done.request(QStringLiteral("first"))(o);
        listener->submit(ModuleRequest::ping(), again);
    });
    QTRY_VERIFY_WITH_TIMEOUT(!c.module.received.isEmpty(), kWaitMs);
    c.listener.reset();
    QCOMPARE(done.counts.value(QStringLiteral("first")), 1);
    QCOMPARE(done.counts.value(QStringLiteral("again")), 1);
    QVERIFY(!done.outcomes.value(QStringLiteral("again")).ok());
}

// A command over a link of its own: the core's runner over the link's
// requests, its reply after submitCommand() has returned.
void TestModuleLink::commandOverTheLinksRequests()
{
    Connected c;
    QVERIFY(c.ready());
    Completions done;
    done.submitting = true;
    c.listener->submitCommand(commandOf(R"({"op":"read","component":"nosuch","object":"x"})"),
                              core::RunOptions{}, done.command(QStringLiteral("refused")));
    c.listener->submitCommand(
        commandOf(R"({"op":"read","component":"gorvyLDSControl","object":"comport"})"),
        core::RunOptions{}, done.command(QStringLiteral("read")));
    done.submitting = false;
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 2, kWaitMs);
    QVERIFY(done.early.isEmpty());
    QCOMPARE(done.replies.value(QStringLiteral("refused")).result.status,
             core::Status::UnknownComponent);
    QCOMPARE(done.replies.value(QStringLiteral("read")).result.status, core::Status::Ok);
    QCOMPARE(done.replies.value(QStringLiteral("read")).result.bytes, QByteArray("COM19"));
}

void TestModuleLink::awaitModule_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("connected");

    QTest::newRow("a module connects") << "connects" << true;
    QTest::newRow("one is connected already") << "already" << true;
    QTest::newRow("none within the bound") << "none" << false;
    QTest::newRow("the listener goes") << "destroyed" << false;
}

void TestModuleLink::awaitModule()
{
    QFETCH(QString, how);
    QFETCH(bool, connected);

    auto listener = std::make_unique<ModuleListener>();
    QVERIFY(listener->listen(QHostAddress::LocalHost, 0));
    FakeModule module;
    if (how == QLatin1String("already")) {
        module.connectTo(listener->serverPort());
        QVERIFY(linkwait::waitForModule(*listener, kWaitMs));
    }
    int calls = 0;
    bool result = !connected;
    listener->awaitModule(how == QLatin1String("none") ? kShortTimeoutMs : kWaitMs,
                          [&](bool isConnected) {
                              ++calls;
                              result = isConnected;
                          });
    QCOMPARE(calls, 0); // never before it returns
    if (how == QLatin1String("connects"))
        module.connectTo(listener->serverPort());
    if (how == QLatin1String("destroyed"))
        listener.reset();
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWaitMs);
    QCOMPARE(result, connected);
    QCoreApplication::processEvents(); // what is queued runs: no second call
    QCOMPARE(calls, 1);
}

QTEST_GUILESS_MAIN(TestModuleLink)
#include "tst_modulelink.moc"
