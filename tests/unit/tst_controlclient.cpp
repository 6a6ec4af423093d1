// zuhost's client of the daemon, in one process with the daemon's control
// server, its module session and a fake module, over a real UNIX socket in a
// temporary folder: requests and commands of the request core with their
// replies, the module absent, the daemon gone mid-request, the client
// destroyed with requests in flight, lines from a daemon that are no
// messages; every request and command completes exactly once, never before
// its submit() has returned.
#include "control/controlclient.h"
#include "control/controlprotocol.h"
#include "control/controlserver.h"
#include "core/command.h"
#include "core/reply.h"
#include "motor/motordrive.h"
#include "session/modulesession.h"
#include "tests/support/controlwait.h"
#include "tests/support/fakemodule.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using control::ControlClient;
using core::Status;
using session::ModuleRequest;
using session::RequestOutcome;
using zutest::FakeModule;

// Exercises ControlClient against two kinds of peer: a Daemon, which joins a real control server
// and module session to a fake module, and a bare QLocalServer that writes hand-made lines. Each
// test starts its peer, connects through controlwait::connect, submits with handlers made by
// Completions, and then lets the QTRY macros run the event loop until the expected number of
// completions has come. Completions is where the handlers leave their results by label, and the
// checks read them from there. Several tests raise its submitting flag around submit(), so that a
// handler run from inside that call shows up in early.
Q_DECLARE_METATYPE(session::ModuleRequest)

namespace {

// Generous: only a fault reaches it.
constexpr int kWaitMs = 10000;
// A request's own bound where the test waits for it to pass.
constexpr int kShortTimeoutMs = 100;

// The module requests in the rows carry a numeric component id, while the commands here name the
// component. Deriving the id from the name lets both kinds of row refer to the same component
// without a hard-coded number.
quint32 idOf(const char *component)
{
    return zu::componentIdForName(QString::fromLatin1(component));
}

// A command that does not parse ends the whole program through qFatal, because it would be a
// mistake in the test's own JSON and no result of the client. It follows that every command which
// gets past here is well formed, so a refusal that a row expects comes from running the command.
core::Command commandOf(const QByteArray &json)
{
    core::Command command;
    QString reason;
    if (!core::parseCommand(json, &command, &reason))
        qFatal("bad command in the test: %s", qPrintable(reason));
    return command;
}

// What each submission got, by its label: how many times it completed, the
// last outcome or reply, and whether it completed before submit() returned.
struct Completions
{
    // The returned handler writes into this object through the captured pointer. Counting and
    // storing are kept apart, since a second completion would overwrite the stored outcome and be
    // visible only in the count.
    ControlClient::Completion request(const QString &label)
    {
        return [this, label](const RequestOutcome &outcome) {
            // QHash creates a missing entry with the value 0, so the first completion under a
            // label makes it 1 and a repeated one makes it 2.
            ++counts[label];
            outcomes.insert(label, outcome);
            // The flag is up only while the test is inside its submit() calls, so a handler that
            // finds it set was called before submit() returned.
            if (submitting)
                early << label;
        };
    }
    // This is the counterpart of request() for commands. Both kinds count in the same hash, so a
    // request and a command in one test need different labels to be told apart.
    ControlClient::ReplyHandler command(const QString &label)
    {
        return [this, label](const core::Reply &reply) {
            ++counts[label];
            replies.insert(label, reply);
            if (submitting)
                early << label;
        };
    }
    // The sum runs over all labels and cannot show which of them completed: one label completing
    // twice and another not at all also gives 2. Tests with several submissions therefore look at
    // individual labels as well.
    int total() const
    {
        int sum = 0;
        for (int count : counts)
            sum += count;
        return sum;
    }

    bool submitting = false; // set around each submit()
    QHash<QString, int> counts;
    QHash<QString, RequestOutcome> outcomes;
    QHash<QString, core::Reply> replies;
    QStringList early;
};

// The daemon's side in this process: a session listening for the fake
// module, a control server on it in a folder of the test's own.
struct Daemon
{
    // Port 0 lets the system pick a free port, so tests can run beside each other and beside a
    // real daemon; start() asks the session for the port it got. The control server is built on
    // the session, which is declared before it and so already exists.
    Daemon() : control(session)
    {
        module.modulePairing = true;
        if (!session.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
    }

    // Brings the control socket up first and then, if wanted, the module. False means that the
    // folder, the socket or the module connection failed; without a module there is nothing more
    // to wait for.
    bool start(bool withModule)
    {
        QString error;
        if (!dir.isValid() ||
            control.listen(dir.filePath(QStringLiteral("control.sock")), &error) !=
                control::ControlServer::ListenResult::Listening) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        if (!withModule)
            return true;
        module.connectTo(session.server().serverPort());
        // Waiting here makes the module's state certain before a client connects. The tests
        // compare isModuleConnected() straight after connecting, without a wait of their own.
        // qWaitFor runs the event loop meanwhile, which both ends of the connection need as they
        // live in this process.
        return QTest::qWaitFor([this] { return session.server().isModuleConnected(); }, kWaitMs);
    }

    // The order of the members matters, as they are destroyed in reverse: the control server goes
    // before the session it refers to, and the folder goes last, after the server whose socket
    // lies in it.
    QTemporaryDir dir;
    session::ModuleSession session;
    control::ControlServer control;
    FakeModule module;
};

} // namespace

// Qt Test calls a slot once for each row that the slot of the same name ending in _data has added.
// Peers, clients and recorders are locals of the slots, so each row starts afresh and a write in
// one row cannot change what another reads.
class TestControlClient : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots, so the formats are installed before any
    // command is parsed or run.
    void initTestCase() { motor::installHostFormats(); }
    void requests_data();
    void requests();
    void commands_data();
    void commands();
    void describeRenewsTheDescription();
    void completionsComeAfterSubmit();
    void daemonGoneMidRequest_data();
    void daemonGoneMidRequest();
    void destroyedWithRequestsInFlight();
    void linesFromTheDaemon_data();
    void linesFromTheDaemon();
    void unansweredRequestEnds();
};

// A wireStatus of -1 stands for an outcome without an answer from the module; requests() then asks
// for an error text instead. An empty data column means that the reply's data is not compared.
void TestControlClient::requests_data()
{
    QTest::addColumn<bool>("withModule");
    QTest::addColumn<ModuleRequest>("request");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("wireStatus");
    QTest::addColumn<QByteArray>("data");

    const quint32 lds = idOf("gorvyLDSControl");
    QTest::newRow("read") << true << ModuleRequest::read(lds, QStringLiteral("comport"), 0)
                          << int(RequestOutcome::Replied) << int(zu::wire::Ok)
                          << QByteArray("COM19");
    QTest::newRow("write") << true
                           << ModuleRequest::write(lds, QStringLiteral("comport"), 0, "COM7")
                           << int(RequestOutcome::Replied) << int(zu::wire::Ok) << QByteArray();
    QTest::newRow("ping") << true << ModuleRequest::ping() << int(RequestOutcome::Replied)
                          << int(zu::wire::Ok) << QByteArray();
    // A refusal is still an answer, so its kind is Replied and only the wire status tells it from
    // a success.
    QTest::newRow("the module's refusal")
        << true << ModuleRequest::read(lds, QStringLiteral("nosuch"), 0)
        << int(RequestOutcome::Replied) << int(zu::wire::UnknownObject) << QByteArray();
    // Here the daemon can be reached but has no module, which gives NotSent. DaemonLost is kept
    // for trouble between the client and the daemon.
    QTest::newRow("module absent") << false << ModuleRequest::ping() << int(RequestOutcome::NotSent)
                                   << -1 << QByteArray();
}

// Each of the module's requests through the daemon, as the session ends it.
void TestControlClient::requests()
{
    QFETCH(bool, withModule);
    QFETCH(ModuleRequest, request);
    QFETCH(int, kind);
    QFETCH(int, wireStatus);
    QFETCH(QByteArray, data);

    Daemon daemon;
    QVERIFY(daemon.start(withModule));
    ControlClient client;
    QString error;
    QCOMPARE(controlwait::connect(client, daemon.control.path(), &error),
             ControlClient::ConnectResult::Connected);
    // There is no wait before this check: the client has to know the module's state by the time
    // the connection counts as made.
    QCOMPARE(client.isModuleConnected(), withModule);

    Completions done;
    done.submitting = true;
    client.submit(request, done.request(QStringLiteral("it")));
    // The flag must drop before the event loop runs again, or a completion that arrives in good
    // order would be recorded as early.
    done.submitting = false;
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 1, kWaitMs);
    const RequestOutcome outcome = done.outcomes.value(QStringLiteral("it"));
    QCOMPARE(int(outcome.kind), kind);
    // For the module absent row wireStatus is -1, so the reply is left alone and the outcome has
    // to explain itself in error.
    if (wireStatus >= 0)
        QCOMPARE(int(outcome.reply.status), wireStatus);
    else
        QVERIFY2(!outcome.error.isEmpty(), "a failure says why");
    if (!data.isEmpty())
        QCOMPARE(outcome.reply.data, data);
    QVERIFY(done.early.isEmpty());
    // The client must have dropped its record of the request once the handler ran; an entry left
    // behind could be completed a second time later.
    QCOMPARE(client.pendingCompletions(), 0);
}

// A member such as "value=COM19" names one member of the result and the text expected in it. An
// empty member and a results value of -1 switch the matching check off.
void TestControlClient::commands_data()
{
    QTest::addColumn<bool>("withModule");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("member"); // of the result: the member's name=its text
    QTest::addColumn<int>("results");    // a batch's results; -1: no batch

    QTest::newRow("read") << true
                          << QByteArray(R"({"op":"read","component":"gorvyLDSControl","object":"comport"})")
                          << "ok" << "value=COM19" << -1;
    QTest::newRow("write") << true
                           << QByteArray(R"({"op":"write","component":"gorvyLDSControl","object":"comport","value":"COM7"})")
                           << "ok" << "value=COM7" << -1;
    QTest::newRow("drive") << true << QByteArray(R"({"op":"drive","a":0.5,"b":0.25})") << "ok"
                           << QString() << -1;
    QTest::newRow("batch") << true
                           << QByteArray(R"({"ops":[{"op":"ping"},{"op":"read","component":"gorvyLDSControl","object":"comport"}]})")
                           << "ok" << QString() << 2;
    // The ping succeeds and the write is refused, and the status of the whole reply is the refused
    // operation's. The number of results is not checked in this row.
    QTest::newRow("batch stopping at a refusal")
        << true
        << QByteArray(R"({"ops":[{"op":"ping"},{"op":"write","component":"gorvyMotorControl","object":"outControl","value":"7B"}]})")
        << "not-writable" << QString() << -1;
    // An unknown name does not make the JSON malformed: commandOf() accepts it, and the refusal
    // comes back in the reply.
    QTest::newRow("unknown component")
        << true << QByteArray(R"({"op":"read","component":"nosuch","object":"x"})")
        << "unknown-component" << QString() << -1;
    QTest::newRow("value that is no number")
        << true
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA","value":"x"})")
        << "bad-request" << QString() << -1;
    // The request core names this case by a status of its own, whereas the same ping sent as a
    // plain module request ends with the kind NotSent.
    QTest::newRow("module absent") << false << QByteArray(R"({"op":"ping"})") << "module-absent"
                                   << QString() << -1;
}

// Commands of the request core run whole by the daemon, their replies as
// the core gives them.
void TestControlClient::commands()
{
    QFETCH(bool, withModule);
    QFETCH(QByteArray, command);
    QFETCH(QString, status);
    QFETCH(QString, member);
    QFETCH(int, results);

    Daemon daemon;
    QVERIFY(daemon.start(withModule));
    ControlClient client;
    QString error;
    QCOMPARE(controlwait::connect(client, daemon.control.path(), &error),
             ControlClient::ConnectResult::Connected);

    Completions done;
    done.submitting = true;
    client.submitCommand(commandOf(command), core::RunOptions{}, done.command(QStringLiteral("it")));
    done.submitting = false;
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 1, kWaitMs);
    const core::Reply reply = done.replies.value(QStringLiteral("it"));
    QCOMPARE(core::statusName(reply.result.status), status);
    if (status != QLatin1String("ok"))
        QVERIFY2(!reply.result.reason.isEmpty(), "a refusal says why");
    if (!member.isEmpty()) {
        // The text is cut at the first equals sign only: "value=COM19" gives the name "value" and
        // the text "COM19", and a further equals sign would stay in the text.
        const QString name = member.section(QLatin1Char('='), 0, 0);
        // Going through QVariant turns a JSON number into text too, so one string column serves
        // for members of either type.
        QCOMPARE(reply.result.members.value(name).toVariant().toString(),
                 member.section(QLatin1Char('='), 1));
    }
    if (results >= 0) {
        QVERIFY(reply.batch);
        QCOMPARE(reply.results.size(), results);
    }
    QVERIFY(done.early.isEmpty());
    QCOMPARE(client.pendingCompletions(), 0);
}

// A Describe through the daemon is the client's description from then on.
void TestControlClient::describeRenewsTheDescription()
{
    Daemon daemon;
    QVERIFY(daemon.start(true));
    ControlClient client;
    QString error;
    QCOMPARE(controlwait::connect(client, daemon.control.path(), &error),
             ControlClient::ConnectResult::Connected);
    // The client has a description from connecting alone, before any Describe was submitted.
    // Without this check the later absence of the component would prove nothing.
    QVERIFY(client.description().findComponent(QStringLiteral("gorvyLDSControl")));
    // This relies on gorvyLDSControl being the last component of the fake module. The two checks
    // at the end confirm that it was this one that went and that gorvyMotorControl stayed.
    daemon.module.components.removeLast();
    Completions done;
    client.submit(ModuleRequest::describe(), done.request(QStringLiteral("describe")));
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 1, kWaitMs);
    QVERIFY(done.outcomes.value(QStringLiteral("describe")).ok());
    // The description is looked at directly after the completion, so it must be renewed by the
    // time the handler has run.
    QVERIFY(!client.description().findComponent(QStringLiteral("gorvyLDSControl")));
    QVERIFY(client.description().findComponent(QStringLiteral("gorvyMotorControl")));
}

// Without a daemon every submission fails, from the event loop, once.
void TestControlClient::completionsComeAfterSubmit()
{
    // This client is never connected, so both submissions are bound to fail. They still have to go
    // through the handlers, and later, because a caller may not expect its handler to run inside
    // submit().
    ControlClient client;
    Completions done;
    done.submitting = true;
    client.submit(ModuleRequest::ping(), done.request(QStringLiteral("request")));
    client.submitCommand(commandOf(R"({"op":"ping"})"), core::RunOptions{},
                         done.command(QStringLiteral("command")));
    done.submitting = false;
    // No event loop has run since the submissions, so a completion counted here could only have
    // come from inside the submit calls.
    QCOMPARE(done.total(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 2, kWaitMs);
    QCOMPARE(done.outcomes.value(QStringLiteral("request")).kind, RequestOutcome::DaemonLost);
    QCOMPARE(done.replies.value(QStringLiteral("command")).result.outcome,
             RequestOutcome::DaemonLost);
    QVERIFY(done.early.isEmpty());
}

void TestControlClient::daemonGoneMidRequest_data()
{
    QTest::addColumn<bool>("closeServer"); // else the daemon's process "dies": its socket aborted
    QTest::newRow("the daemon stops") << true;
    QTest::newRow("the daemon's side is cut") << false;
}

// The daemon goes while a request and commands wait at the module: each
// ends once as DaemonLost, a write as one that may have run, and the
// client says daemonLost once.
void TestControlClient::daemonGoneMidRequest()
{
    QFETCH(bool, closeServer);

    // The daemon is held by pointer so that it can be destroyed in the middle of the test while
    // the client lives on.
    auto daemon = std::make_unique<Daemon>();
    QVERIFY(daemon->start(true));
    // With replies held back, the submissions are sure to be still open when the daemon goes. This
    // has to be set before the first submission.
    daemon->module.holdReplies = true;
    ControlClient client;
    QString error;
    QCOMPARE(controlwait::connect(client, daemon->control.path(), &error),
             ControlClient::ConnectResult::Connected);
    QSignalSpy lost(&client, &ControlClient::daemonLost);

    Completions done;
    client.submit(ModuleRequest::ping(), done.request(QStringLiteral("ping")));
    client.submitCommand(
        commandOf(R"({"op":"write","component":"gorvyLDSControl","object":"comport","value":"COM7"})"),
        core::RunOptions{}, done.command(QStringLiteral("write")));
    // Waiting until the module has received something proves that a request travelled the whole
    // way. Otherwise the connection might be cut before anything was sent, which is a different
    // case.
    QTRY_VERIFY_WITH_TIMEOUT(!daemon->module.received.isEmpty(), kWaitMs);
    QCOMPARE(done.total(), 0);

    // Closing the control server leaves the session and the module running. Resetting the pointer
    // destroys all of them together, server, session and module.
    if (closeServer)
        daemon->control.close();
    else
        daemon.reset();
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 2, kWaitMs);
    // The total of 2 could also come from one submission completing twice, so each label is
    // checked for exactly one completion.
    QCOMPARE(done.counts.value(QStringLiteral("ping")), 1);
    QCOMPARE(done.counts.value(QStringLiteral("write")), 1);
    QCOMPARE(done.outcomes.value(QStringLiteral("ping")).kind, RequestOutcome::DaemonLost);
    const core::Reply write = done.replies.value(QStringLiteral("write"));
    QCOMPARE(write.result.outcome, RequestOutcome::DaemonLost);
    // The write had been submitted and its effect cannot be known any more. The reason has to say
    // so, as a caller that took this for "not done" might repeat the write.
    QVERIFY2(write.result.reason.contains(QLatin1String("the outcome is unknown")), qPrintable(write.result.reason));
    // Two submissions ended but the connection was lost once, so the signal belongs to the
    // connection and not to each request.
    QCOMPARE(lost.count(), 1);
    QVERIFY(!client.isConnected());
    QCOMPARE(client.pendingCompletions(), 0);

    // Later submissions fail at once, from the event loop.
    client.submit(ModuleRequest::ping(), done.request(QStringLiteral("after")));
    QTRY_COMPARE_WITH_TIMEOUT(done.counts.value(QStringLiteral("after")), 1, kWaitMs);
    QCOMPARE(done.outcomes.value(QStringLiteral("after")).kind, RequestOutcome::DaemonLost);
    // The ping, the write and the later ping make 3. Running the queued events first gives a
    // surplus completion the chance to show itself.
    QCoreApplication::processEvents(); // what is queued runs: no second completion
    QCOMPARE(done.total(), 3);
}

// A client destroyed with requests and commands in flight completes each of
// them once, as it goes; the daemon goes on serving others.
void TestControlClient::destroyedWithRequestsInFlight()
{
    Daemon daemon;
    QVERIFY(daemon.start(true));
    daemon.module.holdReplies = true;
    // Declared before the client, because the client's destructor runs the handlers and these
    // write into this object.
    Completions done;
    auto client = std::make_unique<ControlClient>();
    QString error;
    QCOMPARE(controlwait::connect(*client, daemon.control.path(), &error),
             ControlClient::ConnectResult::Connected);
    client->submit(ModuleRequest::ping(), done.request(QStringLiteral("ping")));
    client->submit(ModuleRequest::read(idOf("gorvyLDSControl"), QStringLiteral("comport"), 0),
                   done.request(QStringLiteral("read")));
    client->submitCommand(commandOf(R"({"op":"drive","a":0.5,"b":0.25})"), core::RunOptions{},
                          done.command(QStringLiteral("drive")));
    QTRY_VERIFY_WITH_TIMEOUT(!daemon.module.received.isEmpty(), kWaitMs);
    QCOMPARE(done.total(), 0);
    client.reset();
    // This is a plain comparison without waiting: all three completions must have run inside the
    // destructor, since no event loop has run since reset().
    QCOMPARE(done.total(), 3);
    for (const QString &label : {QStringLiteral("ping"), QStringLiteral("read")})
        QCOMPARE(done.outcomes.value(label).kind, RequestOutcome::DaemonLost);
    QCOMPARE(done.replies.value(QStringLiteral("drive")).result.outcome, RequestOutcome::DaemonLost);
    // The server learns of the closed connection only through the event loop, so this check has to
    // wait.
    QTRY_COMPARE_WITH_TIMEOUT(daemon.control.clientCount(), 0, kWaitMs);

    // What the module answers now reaches nobody; the next client is served.
    daemon.module.holdReplies = false;
    daemon.module.release();
    ControlClient next;
    QCOMPARE(controlwait::connect(next, daemon.control.path(), &error),
             ControlClient::ConnectResult::Connected);
    // A recorder of its own keeps the new ping apart from the old one of the same label, so the
    // total in done can still be checked at the end.
    Completions later;
    next.submit(ModuleRequest::ping(), later.request(QStringLiteral("ping")));
    QTRY_COMPARE_WITH_TIMEOUT(later.total(), 1, kWaitMs);
    QVERIFY(later.outcomes.value(QStringLiteral("ping")).ok());
    // The answers released after the client's end must not have reached its handlers, so the total
    // stays at 3.
    QCOMPARE(done.total(), 3);
}

// An empty said means that no notice is looked for. Rows whose connectResult is Failed end at the
// connection, so their line is never sent.
void TestControlClient::linesFromTheDaemon_data()
{
    QTest::addColumn<QByteArray>("hello"); // the daemon's first line; empty: a good hello
    QTest::addColumn<QByteArray>("line");  // what it sends next
    QTest::addColumn<int>("connectResult");
    QTest::addColumn<QString>("said"); // in the connection's error, or a notice
    QTest::addColumn<bool>("staysConnected");

    const QByteArray goodHello = R"({"type":"hello","protocol":1,"daemon":"test","module":{"connected":false}})";
    QTest::newRow("no JSON") << goodHello << QByteArray("this is no message\n")
                             << int(ControlClient::ConnectResult::Connected)
                             << "the daemon sent a line that is no message" << true;
    QTest::newRow("a key twice") << goodHello
                                 << QByteArray(R"({"type":"module","type":"module"})" "\n")
                                 << int(ControlClient::ConnectResult::Connected)
                                 << "the daemon sent a line that is no message" << true;
    // The test's ping is the client's first submission and has the id 1, so 77 matches nothing.
    // The line is well formed, must not complete the ping, and leaves the connection up.
    QTest::newRow("a result nobody awaits")
        << goodHello << QByteArray(R"({"type":"result","id":77,"status":0})" "\n")
        << int(ControlClient::ConnectResult::Connected) << QString() << true;
    // The line has no newline, so there is no place from which the client could read on. It gives
    // the connection up, unlike after a malformed line that does end.
    QTest::newRow("a line past the bound")
        << goodHello << QByteArray(control::kMaxLineBytes + 1, 'x')
        << int(ControlClient::ConnectResult::Connected) << QString() << false;
    QTest::newRow("another protocol")
        << QByteArray(R"({"type":"hello","protocol":99,"daemon":"test","module":{"connected":false}})")
        << QByteArray() << int(ControlClient::ConnectResult::Failed)
        << "speaks control protocol 99" << false;
    QTest::newRow("refused before the hello")
        << QByteArray(R"({"type":"error","message":"too many clients"})") << QByteArray()
        << int(ControlClient::ConnectResult::Failed) << "refused the connection: too many clients"
        << false;
}

// A daemon of the test's own (a bare local server) sends lines that are no
// good messages: the client says so, or gives up on the connection.
void TestControlClient::linesFromTheDaemon()
{
    QFETCH(QByteArray, hello);
    QFETCH(QByteArray, line);
    QFETCH(int, connectResult);
    QFETCH(QString, said);
    QFETCH(bool, staysConnected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QLocalServer fake;
    QVERIFY(fake.listen(dir.filePath(QStringLiteral("fake.sock"))));
    // The hellos in the rows have no newline, so it is added here; without it the client would go
    // on waiting for the end of the line.
    connect(&fake, &QLocalServer::newConnection, this, [&fake, hello] {
        QLocalSocket *peer = fake.nextPendingConnection();
        peer->write(hello + '\n');
    });
    ControlClient client;
    QSignalSpy notices(&client, &ControlClient::notice);
    QSignalSpy lost(&client, &ControlClient::daemonLost);
    QString error;
    QCOMPARE(int(controlwait::connect(client, fake.fullServerName(), &error)), connectResult);
    if (connectResult != int(ControlClient::ConnectResult::Connected)) {
        QVERIFY2(error.contains(said), qPrintable(error));
        QVERIFY(!client.isConnected());
        return;
    }
    // QLocalServer makes the sockets it hands out its children, so the peer can be found here
    // although only the handler above received it.
    QLocalSocket *peer = fake.findChild<QLocalSocket *>();
    QVERIFY(peer);
    Completions done;
    client.submit(ModuleRequest::ping(kShortTimeoutMs), done.request(QStringLiteral("ping")));
    peer->write(line);
    if (staysConnected) {
        if (!said.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(!notices.isEmpty(), kWaitMs);
            QVERIFY2(notices.first().first().toString().contains(said),
                     qPrintable(notices.first().first().toString()));
        }
        // The daemon then answers the ping: the connection still serves.
        RequestOutcome pong;
        // The answer is built with the same functions the protocol offers for results. It carries
        // the id 1, the first one a new client gives out, and an unchanged reply status counts as
        // a success.
        pong.kind = RequestOutcome::Replied;
        peer->write(control::encode(control::resultJson(1, pong)));
        QTRY_COMPARE_WITH_TIMEOUT(done.total(), 1, kWaitMs);
        QVERIFY(done.outcomes.value(QStringLiteral("ping")).ok());
        QVERIFY(client.isConnected());
        QCOMPARE(lost.count(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(done.total(), 1, kWaitMs);
        QCOMPARE(done.outcomes.value(QStringLiteral("ping")).kind, RequestOutcome::DaemonLost);
        QVERIFY(!client.isConnected());
    }
    // This holds for both branches, and in the row with id 77 it shows that the stray result did
    // not complete the ping as well.
    QCOMPARE(done.total(), 1);
}

// A daemon that never answers: the request ends past its own timeout and
// the daemon's grace, once.
void TestControlClient::unansweredRequestEnds()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QLocalServer fake;
    QVERIFY(fake.listen(dir.filePath(QStringLiteral("fake.sock"))));
    connect(&fake, &QLocalServer::newConnection, this, [&fake] {
        fake.nextPendingConnection()->write(
            R"({"type":"hello","protocol":1,"daemon":"test","module":{"connected":false}})" "\n");
    });
    ControlClient client;
    QString error;
    QCOMPARE(controlwait::connect(client, fake.fullServerName(), &error),
             ControlClient::ConnectResult::Connected);
    Completions done;
    client.submit(ModuleRequest::ping(kShortTimeoutMs), done.request(QStringLiteral("ping")));
    // The client waits for the request's own 100 ms and the daemon's grace on top, since the
    // daemon is expected to report a timeout itself. kWaitMs is only slack for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(done.total(), 1, kShortTimeoutMs + control::kDaemonGraceMs + kWaitMs);
    const RequestOutcome outcome = done.outcomes.value(QStringLiteral("ping"));
    // The kind is not TimedOut, as the client cannot tell what became of the request; it knows
    // only that the daemon stayed silent. The connection survives all the same, so DaemonLost does
    // not always mean a closed socket.
    QCOMPARE(outcome.kind, RequestOutcome::DaemonLost);
    QVERIFY2(outcome.error.contains(QLatin1String("reported nothing")), qPrintable(outcome.error));
    QVERIFY(client.isConnected());
}

// Makes a main() with a QCoreApplication, which gives the sockets and timers an event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestControlClient)
#include "tst_controlclient.moc"
