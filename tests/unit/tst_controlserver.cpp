// The daemon's control server in one process with its module session and a
// fake module, spoken to line by line over a real UNIX socket in a
// temporary folder: each kind of line and the message it gets back
// (requests, commands, batches, refusals, the module absent, malformed
// lines), a client gone mid-request, and news of the module for every
// client.
#include "control/controlprotocol.h"
#include "control/controlserver.h"
#include "core/command.h"
#include "motor/motordrive.h"
#include "session/modulesession.h"
#include "tests/support/fakemodule.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using zutest::FakeModule;

namespace {

// Generous: only a fault reaches it.
constexpr int kWaitMs = 10000;

// A client of the test's own: writes lines, collects the daemon's messages.
class LineClient
{
public:
    // The lambda captures this, so a LineClient has to stay where it was built; it is passed
    // around by pointer, not by value.
    explicit LineClient(const QString &path)
    {
        QObject::connect(&socket, &QLocalSocket::readyRead, [this] {
            buffer += socket.readAll();
            // One readyRead may bring several lines or only part of one. With "A\nB\nC" in the
            // buffer the loop takes A and B and leaves C for the next call.
            int end = 0;
            while ((end = buffer.indexOf('\n')) >= 0) {
                // A line that is no JSON object is stored as an empty object. It still takes a
                // place in messages, so the count of answers in lines() would notice it.
                messages << QJsonDocument::fromJson(buffer.left(end)).object();
                buffer.remove(0, end + 1);
            }
        });
        socket.connectToServer(path);
    }

    // Runs the event loop until the hello is in, or gives false after kWaitMs. Tests call it
    // before they take messages.size() as their starting index, so the hello lies before that
    // index.
    bool greeted()
    {
        return QTest::qWaitFor([this] { return typed(control::kHello) >= 0; }, kWaitMs);
    }

    // Adds the newline that ends a line of the protocol, so the line passed in must hold none
    // itself. Nothing waits here: the bytes travel while a later qWaitFor() runs the event loop.
    void send(const QByteArray &line) { socket.write(line + '\n'); }

    // The index of the first message of `type` from `from` on, -1 when none.
    int typed(const QString &type, int from = 0) const
    {
        for (int i = from; i < messages.size(); ++i) {
            if (messages.at(i).value(QStringLiteral("type")).toString() == type)
                return i;
        }
        return -1;
    }

    // The first message after the hello that is no news of the module.
    QJsonObject answer(int after) const
    {
        // News of the module can come between a line and its answer, so it is stepped over. An
        // empty object means no answer yet, which is what lines() polls for.
        for (int i = after; i < messages.size(); ++i) {
            const QString type = messages.at(i).value(QStringLiteral("type")).toString();
            if (type != control::kModule && type != control::kHello)
                return messages.at(i);
        }
        return {};
    }

    QLocalSocket socket;
    // Holds what came after the last newline, the start of a line still on its way.
    QByteArray buffer;
    // Kept in order of arrival and only appended to, so an index taken earlier, such as `after` in
    // the tests, stays valid.
    QVector<QJsonObject> messages;
};

// The daemon's side: the session with a fake module, the control server.
struct Daemon
{
    // The control server is built on the session, so session must be declared before it.
    // Destruction runs the other way: the fake module goes first, then the control server, then
    // the session.
    Daemon() : control(session)
    {
        module.modulePairing = true;
        // Port 0 lets the system choose a free port, so runs side by side do not collide; start()
        // asks serverPort() which one it was. A constructor has no result to report a failure
        // with, so it ends the program.
        if (!session.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
    }

    // Gives false when the folder, the socket or the module's connection fails, for the caller to
    // check with QVERIFY. Without a module only the control socket is opened, and a test may
    // connect the module later itself.
    bool start(bool withModule)
    {
        QString error;
        if (!dir.isValid() ||
            control.listen(dir.filePath(QStringLiteral("control.sock")), &error) !=
                control::ControlServer::ListenResult::Listening)
            return false;
        if (!withModule)
            return true;
        // Connecting takes turns of the event loop. Without the wait a test could send its line
        // while the session still counts the module as absent.
        module.connectTo(session.server().serverPort());
        return QTest::qWaitFor([this] { return session.server().isModuleConnected(); }, kWaitMs);
    }

    // Declared first and so removed last, after the control server whose socket lies in it.
    QTemporaryDir dir;
    session::ModuleSession session;
    control::ControlServer control;
    FakeModule module;
};

// Strips the whitespace around the encoded message, a closing newline above all, because
// LineClient::send() adds its own. A second newline would reach the daemon as an empty line.
QByteArray line(const QJsonObject &message)
{
    return control::encode(message).trimmed();
}

QByteArray requestLine(quint64 id, const session::ModuleRequest &request)
{
    return line(control::requestJson(id, request));
}

// The text goes through the real parser first, so a mistake in a row stops the run at once. A
// command meant to be refused by the parser cannot be made here and is written by hand, as in the
// "fly" row.
QByteArray commandLine(quint64 id, const QByteArray &json)
{
    core::Command command;
    QString reason;
    if (!core::parseCommand(json, &command, &reason))
        qFatal("bad command in the test: %s", qPrintable(reason));
    return line(control::commandJson(id, command, core::RunOptions{}));
}

} // namespace

class TestControlServer : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the first test, so the formats are installed before any Daemon
    // exists.
    void initTestCase() { motor::installHostFormats(); }
    void lines_data();
    void lines();
    void oneCommandAtATime();
    void clientGoneMidRequest();
    void moduleNewsForEveryClient();
};

// Each row is run by lines() against a Daemon of its own, so the COM7 written by the batch row
// cannot disturb the row that reads COM19.
void TestControlServer::lines_data()
{
    QTest::addColumn<bool>("withModule");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("type");   // of the answer
    QTest::addColumn<QString>("member"); // NAME=TEXT of the answer, or NAME~PART of its text
    QTest::addColumn<bool>("hasId");     // the answer names the line's id

    // Requests name a component by its numeric id, while the command rows below give its name.
    const quint32 lds = zu::componentIdForName(QStringLiteral("gorvyLDSControl"));
    // A result carries the object's bytes as hex text: "COM19" is expected as 434f4d3139.
    QTest::newRow("read") << true
                          << requestLine(1, session::ModuleRequest::read(lds, QStringLiteral("comport"), 0))
                          << "result" << QString("data=%1").arg(QString::fromLatin1(QByteArray("COM19").toHex()))
                          << true;
    QTest::newRow("ping") << true << requestLine(2, session::ModuleRequest::ping()) << "result"
                          << "outcome=replied" << true;
    // A refusal by the module is still a "result", since the request was carried out and answered.
    // Its status is the wire's number, where a command's reply gives a name such as
    // unknown-component.
    QTest::newRow("the module's refusal")
        << true << requestLine(3, session::ModuleRequest::read(lds, QStringLiteral("nosuch"), 0))
        << "result" << QString("status=%1").arg(int(zu::wire::UnknownObject)) << true;
    // Nothing could be sent, yet the line itself was well formed, so the answer is a result with
    // its outcome and not an error.
    QTest::newRow("request without a module")
        << false << requestLine(4, session::ModuleRequest::ping()) << "result"
        << "outcome=not-sent" << true;
    // The op is unknown but the id could be read, so the error names it and the client can tell
    // which line failed.
    QTest::newRow("request of no known op")
        << true << QByteArray(R"({"type":"request","id":5,"op":"launch"})") << "error"
        << QString() << true;
    QTest::newRow("command")
        << true
        << commandLine(6, R"({"op":"read","component":"gorvyLDSControl","object":"comport"})")
        << "reply" << "status=ok" << true;
    QTest::newRow("drive") << true << commandLine(7, R"({"op":"drive","a":0.5,"b":0.25})")
                           << "reply" << "status=ok" << true;
    QTest::newRow("batch")
        << true
        << commandLine(8, R"({"ops":[{"op":"ping"},{"op":"write","component":"gorvyLDSControl","object":"comport","value":"COM7"}]})")
        << "reply" << "status=ok" << true;
    QTest::newRow("command refused by name")
        << true << commandLine(9, R"({"op":"read","component":"nosuch","object":"x"})") << "reply"
        << "status=unknown-component" << true;
    QTest::newRow("command without a module") << false << commandLine(10, R"({"op":"ping"})")
                                              << "reply" << "status=module-absent" << true;
    QTest::newRow("command that is no command")
        << true << QByteArray(R"({"type":"command","id":11,"command":{"op":"fly"}})") << "error"
        << QString() << true;
    // From here on the lines carry no id, so the answer can name none.
    QTest::newRow("no JSON") << true << QByteArray("hello daemon") << "error" << QString() << false;
    // Qt's JSON parser accepts a repeated key without complaint, so this refusal needs a check
    // beyond it.
    QTest::newRow("a key twice") << true << QByteArray(R"({"type":"status","type":"status"})")
                                 << "error" << QString() << false;
    QTest::newRow("no object") << true << QByteArray("[1,2]") << "error" << QString() << false;
    QTest::newRow("unknown type") << true << QByteArray(R"({"type":"launch"})") << "error"
                                  << "message~unknown message type 'launch'" << false;
    // The one client is the test's own connection.
    QTest::newRow("status") << true << QByteArray(R"({"type":"status"})") << "status"
                            << "clients=1" << false;
}

// One line of each kind and what the daemon answers it with.
void TestControlServer::lines()
{
    QFETCH(bool, withModule);
    QFETCH(QByteArray, sent);
    QFETCH(QString, type);
    QFETCH(QString, member);
    QFETCH(bool, hasId);

    Daemon daemon;
    QVERIFY(daemon.start(withModule));
    LineClient client(daemon.control.path());
    QVERIFY(client.greeted());
    // Everything from this index on came after the hello; answer() and the count at the end both
    // start here.
    const int after = client.messages.size();
    client.send(sent);
    QVERIFY(QTest::qWaitFor([&] { return !client.answer(after).isEmpty(); }, kWaitMs));
    const QJsonObject answer = client.answer(after);
    QCOMPARE(answer.value(QStringLiteral("type")).toString(), type);
    // An id is a JSON number; a missing one is undefined and gives false. Only its presence is
    // compared here, not its value.
    QCOMPARE(answer.value(QStringLiteral("id")).isDouble(), hasId);
    if (type == QLatin1String("error"))
        QVERIFY2(!answer.value(QStringLiteral("message")).toString().isEmpty(), "says why");
    // The equals sign is looked for first, so a row using the tilde must have no equals sign in
    // its text.
    if (member.contains(QLatin1Char('='))) {
        const QString name = member.section(QLatin1Char('='), 0, 0);
        // Takes all that follows the first equals sign, so the expected text may hold further
        // ones.
        const QString expected = member.section(QLatin1Char('='), 1);
        QJsonValue value = answer.value(name);
        // The status of a command may sit one level down, in the message's own "reply" object. The
        // outer message is looked at first.
        if (type == QLatin1String("reply") && value.isUndefined())
            value = answer.value(QStringLiteral("reply")).toObject().value(name);
        // Going through QVariant lets one text column check strings and numbers alike: the number
        // 1 of the status row compares equal to "1".
        QCOMPARE(value.toVariant().toString(), expected);
    } else if (member.contains(QLatin1Char('~'))) {
        const QString text = answer.value(member.section(QLatin1Char('~'), 0, 0)).toString();
        QVERIFY2(text.contains(member.section(QLatin1Char('~'), 1)), qPrintable(text));
    }
    // Every line gets one answer: nothing else follows it.
    client.send(R"({"type":"status"})");
    // This status marks the end of the exchange. The search starts one past `after` so that in the
    // "status" row the first status is not taken for the second.
    QVERIFY(QTest::qWaitFor([&] { return client.typed(control::kStatus, after + 1) >= 0; }, kWaitMs));
    int answers = 0;
    for (int i = after; i < client.messages.size(); ++i) {
        const QString t = client.messages.at(i).value(QStringLiteral("type")).toString();
        if (t != control::kModule && t != control::kEvent)
            ++answers;
    }
    // One for the row's line and one for the status just asked for. A stray second answer would
    // make it 3.
    QCOMPARE(answers, 2);
}

// A second command of a client while its first runs is refused, the first
// still answered.
void TestControlServer::oneCommandAtATime()
{
    Daemon daemon;
    QVERIFY(daemon.start(true));
    // With its replies held back, the module keeps the first command running for as long as the
    // test needs it.
    daemon.module.holdReplies = true;
    LineClient client(daemon.control.path());
    QVERIFY(client.greeted());
    const int after = client.messages.size();
    client.send(commandLine(1, R"({"op":"ping"})"));
    client.send(commandLine(2, R"({"op":"ping"})"));
    QVERIFY(QTest::qWaitFor([&] { return client.typed(control::kError, after) >= 0; }, kWaitMs));
    const QJsonObject refusal = client.messages.at(client.typed(control::kError, after));
    QCOMPARE(refusal.value(QStringLiteral("id")).toInt(), 2);
    // The refusal needs no word from the module, so it can arrive before the first ping has got
    // there. The wait makes sure that ping is at the module before replies are released.
    QVERIFY(!daemon.module.received.isEmpty() ||
            QTest::qWaitFor([&] { return !daemon.module.received.isEmpty(); }, kWaitMs));
    daemon.module.holdReplies = false;
    daemon.module.release();
    QVERIFY(QTest::qWaitFor([&] { return client.typed(control::kReply, after) >= 0; }, kWaitMs));
    // The reply must belong to the first command; the refused one must not have taken its place.
    QCOMPARE(client.messages.at(client.typed(control::kReply, after)).value(QStringLiteral("id")).toInt(),
             1);
}

// A client that goes while its request waits at the module is detached;
// the module's late reply reaches nobody, and the next client is served.
void TestControlServer::clientGoneMidRequest()
{
    Daemon daemon;
    QVERIFY(daemon.start(true));
    daemon.module.holdReplies = true;
    {
        // The inner scope is what makes the client go: its destructor closes the socket while both
        // lines below are unanswered.
        LineClient gone(daemon.control.path());
        QVERIFY(gone.greeted());
        gone.send(requestLine(1, session::ModuleRequest::ping()));
        gone.send(commandLine(2, R"({"op":"drive","a":0.5,"b":0.25})"));
        QVERIFY(QTest::qWaitFor([&] { return !daemon.module.received.isEmpty(); }, kWaitMs));
        // Shows that the client was counted, so the 0 awaited below is a real change.
        QCOMPARE(daemon.control.clientCount(), 1);
    }
    // The daemon learns of the closed socket through the event loop. Waiting here, before the
    // release, makes the module's reply come when the client is already gone.
    QVERIFY(QTest::qWaitFor([&] { return daemon.control.clientCount() == 0; }, kWaitMs));
    daemon.module.holdReplies = false;
    daemon.module.release();
    LineClient next(daemon.control.path());
    QVERIFY(next.greeted());
    const int after = next.messages.size();
    // Uses id 1 again, as the departed client did, so ids of different clients are seen not to get
    // in each other's way.
    next.send(requestLine(1, session::ModuleRequest::ping()));
    QVERIFY(QTest::qWaitFor([&] { return next.typed(control::kResult, after) >= 0; }, kWaitMs));
    QCOMPARE(next.messages.at(next.typed(control::kResult, after)).value(QStringLiteral("outcome")).toString(),
             QStringLiteral("replied"));
    // Losing a client must not cost the daemon its module.
    QVERIFY(daemon.session.server().isModuleConnected());
}

// The module's arrival and loss reach every client as "module" messages.
void TestControlServer::moduleNewsForEveryClient()
{
    Daemon daemon;
    QVERIFY(daemon.start(false));
    LineClient first(daemon.control.path());
    LineClient second(daemon.control.path());
    QVERIFY(first.greeted());
    QVERIFY(second.greeted());
    // The hello carries the module's state at the time of greeting, so a client knows it without
    // asking.
    QCOMPARE(first.messages.first().value(QStringLiteral("module")).toObject()
                 .value(QStringLiteral("connected")).toBool(),
             false);
    // Connected only after both greetings, so the arrival has to come as a message of its own and
    // cannot be part of a hello.
    daemon.module.connectTo(daemon.session.server().serverPort());
    for (LineClient *client : {&first, &second}) {
        QVERIFY(QTest::qWaitFor([client] { return client->typed(control::kModule) >= 0; }, kWaitMs));
        const QJsonObject news = client->messages.at(client->typed(control::kModule));
        QCOMPARE(news.value(QStringLiteral("connected")).toBool(), true);
        QCOMPARE(news.value(QStringLiteral("name")).toString(), QStringLiteral("Gorvy"));
    }
    // Taken after the arrival was seen, so the wait below finds the loss and not the earlier news.
    const int firstAfter = first.messages.size();
    // Closes the connection at once, without the orderly end of a module that leaves by itself.
    daemon.module.socket.abort();
    QVERIFY(QTest::qWaitFor([&] { return first.typed(control::kModule, firstAfter) >= 0; }, kWaitMs));
    QCOMPARE(first.messages.at(first.typed(control::kModule, firstAfter))
                 .value(QStringLiteral("connected")).toBool(),
             false);
}

// Gives the tests an event loop for their sockets without needing a display.
QTEST_GUILESS_MAIN(TestControlServer)
#include "tst_controlserver.moc"
