/*
 * Drives a ModuleListener over real loopback TCP, with a FakeModule or a bare HostLink at the
 * other end, and checks what the host reports through its signals. Most cases build a Connected,
 * wait for the greeting, attach signal spies, then make the module answer, hold back, send broken
 * bytes or vanish. Host and module share one thread, so data moves while a QTRY macro or a
 * linkwait call runs the event loop. A plain QCOMPARE right after such a wait therefore relies on
 * the awaited signal coming no earlier than the effects being compared.
 */
#include "tests/support/linkwait.h"
#include "session/modulelistener.h"
#include "tests/support/fakemodule.h"
#include "tests/support/testbytes.h"
#include "zutools/hostlink_p.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

using session::ModuleListener;
using zutest::FakeModule;

using namespace zu::wire;

namespace {

// For waits that are expected to run out: the full 50 ms is spent, so a larger value slows the run
// without proving more.
constexpr int kShortTimeoutMs = 50;

// The id is computed from the component name, so requests, the description check and hand-made
// messages agree without a hard-coded number.
quint32 motorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
}

// A wire message with a hand-made size field and body.
QByteArray rawMessage(quint8 type, const QByteArray &body)
{
    // The size counts the type byte but not its own four bytes. Type 0x7F with body "abc" gives
    // size 4 and the eight bytes 04 00 00 00 7F 61 62 63. The body is not checked, which lets the
    // malformed rows frame nonsense correctly.
    QByteArray bytes;
    char size[4];
    qToLittleEndian(quint32(body.size() + 1), size);
    bytes.append(size, 4);
    bytes.append(char(type));
    bytes.append(body);
    return bytes;
}

using zutest::floatBytes;
using zutest::le32;

} // namespace

// A host listening on an ephemeral loopback port and a fake module that has
// connected to it and sent its Hello.
struct Connected
{
    // The constructor starts the connection but does not wait for the greeting. A spy attached
    // before waitGreeted() can therefore still catch moduleConnected.
    Connected()
    {
        // Port 0 lets the system pick a free port, so listening has to succeed before serverPort()
        // can be handed to the module. A failure here is fatal because no test could go on.
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen: %s", qPrintable(server.errorString()));
        module->connectTo(server.serverPort());
    }
    bool waitGreeted() { return linkwait::waitForModule(server, ModuleListener::kDefaultReplyTimeoutMs); }

    // Declared before the module so that it is destroyed after it: the module's socket goes away
    // while the server still exists.
    ModuleListener server;
    std::unique_ptr<FakeModule> module = std::make_unique<FakeModule>();
};

// QtTest runs the private slots as tests and pairs a slot with the one of the same name plus
// "_data", which supplies its rows. Renaming one of a pair means renaming the other, or QFETCH
// finds no data.
class TestHostServer : public QObject
{
    Q_OBJECT

private slots:
    void helloGivesNameAndDescription();
    void pipelinedRepliesMatchTheirRequests_data();
    void pipelinedRepliesMatchTheirRequests();
    void synchronousCallsAmongAsynchronousOnes();
    void replyWaitedForInsideASlot();
    void malformedInputReportedAndConnectionKept_data();
    void malformedInputReportedAndConnectionKept();
    void unusableSizeClosesTheConnection_data();
    void unusableSizeClosesTheConnection();
    void badHello_data();
    void badHello();
    void eventsSurfaced();
    void moduleLostFailsPendingRequests();
    void repliesSentRightBeforeCloseStillArrive();
    void closedInsideAMessageReported();
    void moduleMayComeBack();
    void secondModuleRefused();
    void deadModuleMakesWayForTheNext();
    void silentPeerLosesTheSlot();
    void timeoutLeavesLateReplyDeliverable();
    void noModuleNothingSent();
    void howTheHostEndsAConnection_data();
    void howTheHostEndsAConnection();
};

void TestHostServer::helloGivesNameAndDescription()
{
    Connected c;
    // Has to exist before the wait, since moduleConnected is emitted while waitGreeted() runs the
    // event loop.
    QSignalSpy connected(&c.server, &ModuleListener::moduleConnected);
    QVERIFY(c.waitGreeted());
    QCOMPARE(connected.count(), 1);
    QCOMPARE(c.server.moduleName(), QStringLiteral("Gorvy"));
    QCOMPARE(c.server.moduleVersion(), quint16(1));

    const zu::ModuleDescription &d = c.server.description();
    QCOMPARE(d.module, QStringLiteral("Gorvy"));
    QCOMPARE(d.protocol, 1);
    QCOMPARE(d.components.size(), 2);
    // A reference into the description itself, because the lookups below are compared by address:
    // findComponent() has to return this very element, not an equal one.
    const zu::ModuleDescription::Component &motor = d.components.at(0);
    QCOMPARE(motor.name, QStringLiteral("gorvyMotorControl"));
    QCOMPARE(motor.id, motorId());
    QCOMPARE(motor.description, QStringLiteral("Компонент управления моторами робота"));
    QCOMPARE(motor.objects.size(), 3);
    QCOMPARE(motor.objects.at(0).name, QStringLiteral("inControlA"));
    QCOMPARE(motor.objects.at(1).name, QStringLiteral("inControlB"));
    QCOMPARE(motor.objects.at(2).name, QStringLiteral("outControl"));
    QCOMPARE(motor.objects.at(0).flags, quint8(0x05));
    QCOMPARE(motor.objects.at(0).typeCode, quint8(ObjectBase::RealType));
    QCOMPARE(motor.objects.at(0).size, quint16(4));
    QCOMPARE(motor.objects.at(2).flags, quint8(0x03));
    // A component can be looked up by its id, written in hex with 0x or in decimal, as well as by
    // name. Names are case-sensitive, as the last check shows with a capital G.
    QCOMPARE(d.findComponent(QStringLiteral("0x%1").arg(motorId(), 0, 16)), &motor);
    QCOMPARE(d.findComponent(QString::number(motorId())), &motor);
    QVERIFY(!d.findComponent(QStringLiteral("GorvyMotorControl")));
}

void TestHostServer::pipelinedRepliesMatchTheirRequests_data()
{
    QTest::addColumn<int>("release");
    QTest::addColumn<bool>("orderError");
    QTest::newRow("all in one write") << int(FakeModule::Release::OneWrite) << false;
    QTest::newRow("byte by byte") << int(FakeModule::Release::ByteByByte) << false;
    // Replies out of order are still matched by id and delivered, but the host also reports an
    // error about them.
    QTest::newRow("reversed") << int(FakeModule::Release::Reversed) << true;
}

void TestHostServer::pipelinedRepliesMatchTheirRequests()
{
    QFETCH(int, release);
    QFETCH(bool, orderError);
    Connected c;
    QVERIFY(c.waitGreeted());
    // The value lives in the fake module, so finding "frame" in the reply data shows that the read
    // reached this object and not another.
    c.module->findObject(motorId(), QStringLiteral("outControl"))->value = "frame";
    // Holding the replies keeps all five requests pending at once, so the release mode alone
    // decides how and in what order the answers arrive.
    c.module->holdReplies = true;
    QSignalSpy replies(&c.server, &ModuleListener::replyReceived);
    QSignalSpy errors(&c.server, &ModuleListener::errorOccurred);

    const quint32 readOut = c.server.sendRead(motorId(), QStringLiteral("outControl"), 0);
    const quint32 readIn = c.server.sendRead(motorId(), QStringLiteral("inControlA"), 0);
    const quint32 ping = c.server.sendPing();
    const quint32 writeOut =
        c.server.sendWrite(motorId(), QStringLiteral("outControl"), 0, QByteArray("x"));
    const quint32 describe = c.server.sendDescribe();
    const QList<quint32> ids{readOut, readIn, ping, writeOut, describe};
    // A set drops duplicates, so equal sizes mean that all ids differ. Id 0 is excluded because
    // the send methods return it when nothing was sent.
    QCOMPARE(QSet<quint32>(ids.begin(), ids.end()).size(), ids.size());
    QVERIFY(!ids.contains(0u));
    QCOMPARE(c.server.pendingRequests(), 5);
    // The module must have read all five requests before the release; one still in transit would
    // have no held reply to let go.
    QTRY_COMPARE(c.module->received.size(), 5);

    c.module->release(FakeModule::Release(release));
    QTRY_COMPARE(replies.count(), 5);
    // Keyed by request id rather than arrival order, so the same checks serve the reversed row.
    QHash<quint32, ReplyMessage> byId;
    for (const QList<QVariant> &args : replies) {
        const ReplyMessage r = args.at(0).value<ReplyMessage>();
        byId.insert(r.requestId, r);
    }
    QCOMPARE(byId.value(readOut).status, quint8(Ok));
    QCOMPARE(byId.value(readOut).data, QByteArray("frame"));
    // A refusal by the module is an ordinary reply with a status: inControlA cannot be read and
    // outControl cannot be written, yet both requests are answered and leave the pending count.
    QCOMPARE(byId.value(readIn).status, quint8(NotReadable));
    QCOMPARE(byId.value(ping).status, quint8(Ok));
    QVERIFY(byId.value(ping).data.isEmpty());
    QCOMPARE(byId.value(writeOut).status, quint8(NotWritable));
    QCOMPARE(byId.value(describe).data, c.module->descriptionJson());
    QCOMPARE(c.server.pendingRequests(), 0);
    QCOMPARE(!errors.isEmpty(), orderError);
}

void TestHostServer::synchronousCallsAmongAsynchronousOnes()
{
    Connected c;
    QVERIFY(c.waitGreeted());
    QSignalSpy replies(&c.server, &ModuleListener::replyReceived);
    // Left unanswered on purpose, so that its reply arrives while the synchronous write below is
    // waiting for a different id.
    const quint32 early = c.server.sendPing();

    ModuleListener::Outcome a =
        linkwait::write(c.server, motorId(), QStringLiteral("inControlA"), 0, floatBytes(0.5f));
    QVERIFY2(a.ok(), qPrintable(a.error));
    ModuleListener::Outcome b =
        linkwait::write(c.server, motorId(), QStringLiteral("inControlB"), 0, floatBytes(0.25f));
    QVERIFY(b.ok());
    QVERIFY(b.reply.data.isEmpty());
    const ModuleListener::Outcome frame = linkwait::read(c.server, motorId(), QStringLiteral("outControl"), 0);
    QVERIFY(frame.ok());
    // The frame carries both values just written, as little-endian floats: 7B, then 0000003F for
    // 0.5, 0000803E for 0.25, then 03 and 7D. It would differ if either write were lost or the two
    // were swapped.
    QCOMPARE(frame.reply.data, QByteArray::fromHex("7B0000003F0000803E037D"));
    QCOMPARE(frame.reply.result, quint8(1));

    const ModuleListener::Outcome unknown = linkwait::read(c.server, 0x1234, QStringLiteral("outControl"), 0);
    // Replied means that an answer came, not that it was favourable. ok() is false here because
    // the status is not Ok, so callers have to look at both to tell a refusal from a lost module.
    QCOMPARE(unknown.kind, ModuleListener::Outcome::Replied);
    QCOMPARE(unknown.reply.status, quint8(UnknownComponent));
    QVERIFY(!unknown.ok());

    // The early asynchronous ping was answered first and reported as such.
    QCOMPARE(replies.first().at(0).value<ReplyMessage>().requestId, early);
    // One ping, two writes and two reads: replies that a synchronous call waited for are emitted
    // through replyReceived too.
    QCOMPARE(replies.count(), 5);
}

void TestHostServer::replyWaitedForInsideASlot()
{
    Connected c;
    QVERIFY(c.waitGreeted());
    ModuleListener::Outcome inner;
    // The ping waits inside a slot that the server itself is calling while it delivers an event.
    // The server has to be re-entrant here: the nested event loop must still read and dispatch the
    // reply before this slot returns.
    connect(&c.server, &ModuleListener::eventReceived, this,
            [&](const EventMessage &) { inner = linkwait::ping(c.server); });
    c.module->sendEvent(motorId(), QStringLiteral("outControl"), "x");
    QTRY_COMPARE(inner.kind, ModuleListener::Outcome::Replied);
    QVERIFY(inner.ok());
}

void TestHostServer::malformedInputReportedAndConnectionKept_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QByteArray goodReplyTail;
    // What follows the id in a valid reply without data: the status, one more byte and a zero blob
    // length, six bytes in all. Rows that use it are well formed up to the one thing they test.
    goodReplyTail.append(char(Ok)).append(char(0)).append(le32(0));

    QTest::newRow("unknown type") << rawMessage(0x7F, "abc") << "unknown message type 0x7f";
    // Ping is a valid type from host to module, but the host does not accept it in the other
    // direction and reports it like an unknown one.
    QTest::newRow("request type from the module")
        << rawMessage(Ping, le32(1)) << "unknown message type 0x13";
    QTest::newRow("reply shorter than its id") << rawMessage(Reply, "\x01\x00\x00")
                                               << "malformed Reply";
    QTest::newRow("reply with trailing byte")
        << rawMessage(Reply, le32(1) + goodReplyTail + "z") << "malformed Reply";
    // The blob announces 5 bytes but 2 follow. The outer size is right, so the fault stays inside
    // this message and the next one can still be found.
    QTest::newRow("reply blob overruns")
        << rawMessage(Reply, le32(1) + QByteArray(1, char(Ok)) + QByteArray(1, 0) + le32(5) + "ab")
        << "malformed Reply";
    // The string length says 9 while "out" supplies 3 bytes. The explicit 2 keeps the zero byte,
    // at which a plain C string would end.
    QTest::newRow("event str overruns")
        << rawMessage(Event, le32(motorId()) + QByteArray("\x09\x00", 2) + "out")
        << "malformed Event";
    // No request has been sent on this fresh connection, so whatever the id, no entry is pending
    // for it.
    QTest::newRow("reply to a request never sent")
        << rawMessage(Reply, le32(777) + goodReplyTail) << "request 777, which is not pending";
    QTest::newRow("reply under id 0") << rawMessage(Reply, le32(0) + goodReplyTail)
                                      << "request 0, which is not pending";
    QTest::newRow("second hello") << FakeModule().helloBytes() << "second Hello";
}

void TestHostServer::malformedInputReportedAndConnectionKept()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    Connected c;
    QVERIFY(c.waitGreeted());
    QSignalSpy errors(&c.server, &ModuleListener::errorOccurred);
    QSignalSpy lost(&c.server, &ModuleListener::moduleLost);
    QSignalSpy events(&c.server, &ModuleListener::eventReceived);
    QSignalSpy replies(&c.server, &ModuleListener::replyReceived);

    c.module->sendRaw(bytes);
    // Exactly one error per bad message. The count is compared again after the ping, to catch an
    // error that comes late.
    QTRY_COMPARE(errors.count(), 1);
    QVERIFY2(errors.first().at(0).toString().contains(error),
             qPrintable(errors.first().at(0).toString()));
    // The stream goes on: the next request is answered.
    QVERIFY(linkwait::ping(c.server).ok());
    QCOMPARE(lost.count(), 0);
    QCOMPARE(events.count(), 0);
    // The single reply is the ping's own, so none of the bad replies was passed on as if it were
    // genuine.
    QCOMPARE(replies.count(), 1);
    QCOMPARE(errors.count(), 1);
    QVERIFY(c.server.isModuleConnected());
}

void TestHostServer::unusableSizeClosesTheConnection_data()
{
    QTest::addColumn<quint32>("size");
    // The size includes the type byte, so the smallest usable value is 1 and zero cannot describe
    // a message.
    QTest::newRow("zero") << quint32(0);
    QTest::newRow("one above the limit") << quint32(kMaxMessageSize + 1);
    QTest::newRow("huge") << quint32(0xFFFFFFFFu);
}

// Unlike a bad body inside a good frame, a bad size leaves no way to tell where the next message
// starts. The host therefore gives up the connection and fails what was pending.
void TestHostServer::unusableSizeClosesTheConnection()
{
    QFETCH(quint32, size);
    Connected c;
    QVERIFY(c.waitGreeted());
    QSignalSpy errors(&c.server, &ModuleListener::errorOccurred);
    QSignalSpy lost(&c.server, &ModuleListener::moduleLost);
    QSignalSpy failed(&c.server, &ModuleListener::requestFailed);
    // Keeps the ping unanswered, so that there is a request for the closing connection to fail.
    c.module->holdReplies = true;
    const quint32 pending = c.server.sendPing();
    QTRY_COMPARE(c.module->received.size(), 1);

    c.module->sendRaw(le32(size) + QByteArray(8, '\x02'));
    QTRY_COMPARE(lost.count(), 1);
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.first().at(0).toString().contains(QLatin1String("cannot be resynchronised")));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().at(0).value<quint32>(), pending);
    QVERIFY(!c.server.isModuleConnected());
    QTRY_COMPARE(c.module->socket.state(), QAbstractSocket::UnconnectedState);
}

void TestHostServer::badHello_data()
{
    QTest::addColumn<QByteArray>("hello");
    QTest::addColumn<QString>("error");
    // Whether the host counts the module as connected after these bytes, and whether it ends the
    // connection, are separate outcomes. A wrong version closes; an unreadable or missing Hello
    // leaves the connection open but ungreeted; a bad description still greets.
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<bool>("closed");

    QTest::newRow("other version")
        << FakeModule::wireMessage(encodeHello(HelloMessage{2, "Gorvy", "{}"}))
        << "protocol version 2" << false << true;
    // Version 1, then a name length of 5 with 3 bytes of name: 01 00, 05 00, "Gor". The explicit
    // length 7 is needed because of the embedded zeros.
    QTest::newRow("truncated")
        << rawMessage(Hello, QByteArray("\x01\x00\x05\x00Gor", 7)) << "malformed Hello" << false
        << false;
    QTest::newRow("event before hello")
        << FakeModule::wireMessage(encodeEvent(EventMessage{1, "x", "y"})) << "before its Hello"
        << false << false;
    QTest::newRow("description not JSON")
        << FakeModule::wireMessage(encodeHello(HelloMessage{1, "Gorvy", "{nope"}))
        << "description is not JSON" << true << false;
    QTest::newRow("description lacks components")
        << FakeModule::wireMessage(encodeHello(
               HelloMessage{1, "Gorvy", R"({"module":"Gorvy","protocol":1})"}))
        << "\"components\" is not an array" << true << false;
    // 256 is one more than a byte can hold. The error names the position, component 0 object 0, so
    // that a module's author can find the entry.
    QTest::newRow("object flags out of range")
        << FakeModule::wireMessage(encodeHello(HelloMessage{
               1, "Gorvy",
               R"({"module":"Gorvy","protocol":1,"components":[{"id":1,"name":"c",)"
               R"("instanceName":"","description":"","objects":[{"name":"o","flags":256,)"
               R"("typeCode":1,"size":0}]}]})"}))
        << "component 0 object 0: \"flags\"" << true << false;
}

void TestHostServer::badHello()
{
    QFETCH(QByteArray, hello);
    QFETCH(QString, error);
    QFETCH(bool, greeted);
    QFETCH(bool, closed);
    ModuleListener server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QSignalSpy errors(&server, &ModuleListener::errorOccurred);
    QSignalSpy connected(&server, &ModuleListener::moduleConnected);
    FakeModule module;
    // Must be set before connectTo(), or the fake module would send its own good Hello ahead of
    // the bytes under test.
    module.sendHelloOnConnect = false;
    module.connectTo(server.serverPort());
    QVERIFY(module.socket.waitForConnected());
    module.sendRaw(hello);

    QTRY_VERIFY(!errors.isEmpty());
    QVERIFY2(errors.first().at(0).toString().contains(error),
             qPrintable(errors.first().at(0).toString()));
    QCOMPARE(server.isModuleConnected(), greeted);
    QCOMPARE(connected.count(), greeted ? 1 : 0);
    if (closed)
        QTRY_COMPARE(module.socket.state(), QAbstractSocket::UnconnectedState);
    // A description that fails to parse is dropped as a whole: the module stays usable, but no
    // components are listed, even where part of the JSON was sound.
    if (greeted)
        QVERIFY(server.description().components.isEmpty());
    if (!greeted && !closed) {
        // A good Hello still makes the module connected.
        module.sendRaw(module.helloBytes());
        QTRY_VERIFY(server.isModuleConnected());
    }
}

void TestHostServer::eventsSurfaced()
{
    Connected c;
    QSignalSpy events(&c.server, &ModuleListener::eventReceived);
    QVERIFY(c.waitGreeted());
    c.module->sendEvent(motorId(), QStringLiteral("description"), "Компонент");
    // An empty value is still an event, and an id with its top bit set has to come through as
    // unsigned.
    c.module->sendEvent(0xABCDEF01u, QStringLiteral("outControl"), QByteArray());
    QTRY_COMPARE(events.count(), 2);
    const EventMessage first = events.at(0).at(0).value<EventMessage>();
    QCOMPARE(first.componentId, motorId());
    QCOMPARE(first.objectName, QStringLiteral("description"));
    // Values are raw bytes to the host. The Cyrillic text must arrive as the same UTF-8 bytes that
    // were sent, with no conversion on the way.
    QCOMPARE(first.value, QByteArray("Компонент"));
    const EventMessage second = events.at(1).at(0).value<EventMessage>();
    QCOMPARE(second.componentId, 0xABCDEF01u);
    QVERIFY(second.value.isEmpty());
}

void TestHostServer::moduleLostFailsPendingRequests()
{
    Connected c;
    QVERIFY(c.waitGreeted());
    QSignalSpy lost(&c.server, &ModuleListener::moduleLost);
    QSignalSpy failed(&c.server, &ModuleListener::requestFailed);
    // The module drops the connection as soon as a request reaches it, so neither the describe nor
    // the ping that follows gets an answer.
    c.module->disconnectOnRequest = true;
    const quint32 async = c.server.sendDescribe();

    QElapsedTimer timer;
    timer.start();
    const ModuleListener::Outcome outcome = linkwait::ping(c.server, ModuleListener::kDefaultReplyTimeoutMs);
    QCOMPARE(outcome.kind, ModuleListener::Outcome::ModuleLost);
    // Shows that the loss itself ended the wait; a wait that merely ran out would take the whole
    // timeout.
    QVERIFY(timer.elapsed() < ModuleListener::kDefaultReplyTimeoutMs);
    QVERIFY(outcome.error.contains(QLatin1String("module lost")));
    QCOMPARE(lost.count(), 1);
    // Both requests fail, including the one a synchronous call was waiting for, and the older one
    // is reported first.
    QCOMPARE(failed.count(), 2);
    QCOMPARE(failed.at(0).at(0).value<quint32>(), async);
    QVERIFY(!c.server.isModuleConnected());
    QCOMPARE(c.server.pendingRequests(), 0);

    const ModuleListener::Outcome after = linkwait::ping(c.server);
    // With the module already gone the request is refused before sending, which is a different
    // outcome from losing the module during the wait.
    QCOMPARE(after.kind, ModuleListener::Outcome::NotSent);
    QVERIFY(after.error.contains(QLatin1String("no module connected")));
}

void TestHostServer::repliesSentRightBeforeCloseStillArrive()
{
    Connected c;
    QVERIFY(c.waitGreeted());
    QSignalSpy replies(&c.server, &ModuleListener::replyReceived);
    QSignalSpy failed(&c.server, &ModuleListener::requestFailed);
    QSignalSpy lost(&c.server, &ModuleListener::moduleLost);
    c.module->holdReplies = true;
    c.server.sendPing();
    c.server.sendPing();
    QTRY_COMPARE(c.module->received.size(), 2);
    // Two requests are held and the last reply is discarded, so one answer goes out just before
    // the close. The host has to deliver that reply and fail the other request.
    c.module->held.removeLast();
    c.module->release();
    // disconnectFromHost() lets pending writes go out before it closes; an abort() here could
    // discard the released reply.
    c.module->socket.disconnectFromHost();

    QTRY_COMPARE(lost.count(), 1);
    QCOMPARE(replies.count(), 1);
    QCOMPARE(failed.count(), 1);
}

void TestHostServer::closedInsideAMessageReported()
{
    Connected c;
    QVERIFY(c.waitGreeted());
    QSignalSpy errors(&c.server, &ModuleListener::errorOccurred);
    QSignalSpy lost(&c.server, &ModuleListener::moduleLost);
    const QByteArray event = FakeModule::wireMessage(
        encodeEvent(EventMessage{motorId(), QStringLiteral("outControl"), "frame"}));
    // The size field still announces the whole message while the last two bytes are missing, so
    // the host is waiting for more when the connection closes.
    c.module->sendRaw(event.left(event.size() - 2));
    c.module->socket.disconnectFromHost();
    QTRY_COMPARE(lost.count(), 1);
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.first().at(0).toString().contains(QLatin1String("inside a message")));
}

void TestHostServer::moduleMayComeBack()
{
    Connected c;
    QVERIFY(c.waitGreeted());
    // Attached after the first greeting, so the count of 1 below belongs to the second module.
    QSignalSpy connected(&c.server, &ModuleListener::moduleConnected);
    QSignalSpy lost(&c.server, &ModuleListener::moduleLost);
    c.module.reset();
    // The host must notice the loss before the new module connects. Otherwise the slot is still
    // taken and the newcomer is refused.
    QTRY_COMPARE(lost.count(), 1);

    c.module = std::make_unique<FakeModule>();
    c.module->moduleName = QStringLiteral("Again");
    c.module->connectTo(c.server.serverPort());
    QVERIFY(c.waitGreeted());
    QCOMPARE(connected.count(), 1);
    QCOMPARE(c.server.moduleName(), QStringLiteral("Again"));
    QVERIFY(linkwait::ping(c.server).ok());
}

void TestHostServer::secondModuleRefused()
{
    Connected c;
    QVERIFY(c.waitGreeted());
    QSignalSpy errors(&c.server, &ModuleListener::errorOccurred);
    QSignalSpy notices(&c.server, &ModuleListener::notice);
    FakeModule second;
    second.moduleName = QStringLiteral("Intruder");
    second.connectTo(c.server.serverPort());
    // Turning away a second module is reported as a notice, not as an error, because the
    // connection being served is unaffected.
    QTRY_COMPARE(notices.count(), 1);
    QVERIFY(notices.first().at(0).toString().contains(QLatin1String("refused")));
    // The refused module is told why before the host closes: the last and
    // only message it gets. This one answers it as a module that does not
    // know the message would, which the host ignores.
    QTRY_COMPARE(second.socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(second.received.size(), 1);
    QCOMPARE(second.received.first().type, quint8(Goodbye));
    GoodbyeMessage goodbye;
    QVERIFY(parseGoodbye(second.received.first().body, goodbye));
    QCOMPARE(goodbye.kind, quint8(Refused));
    QCOMPARE(goodbye.reason, QStringLiteral("this host already serves the module at %1 (one module "
                                            "at a time)")
                                 .arg(c.server.modulePeer()));
    // No error also means that the refused module's answer to the Goodbye was not mistaken for a
    // reply from the module being served.
    QCOMPARE(errors.count(), 0);
    QCOMPARE(c.server.moduleName(), QStringLiteral("Gorvy"));
    QVERIFY(linkwait::ping(c.server).ok());
}

// A module that stopped answering (crashed, cable pulled) leaves a connection
// that never closes; the next module's attempt is refused, but the held one
// must answer a ping or give way, so the reconnecting module gets in.
void TestHostServer::deadModuleMakesWayForTheNext()
{
    Connected c;
    QVERIFY(c.waitGreeted());
    c.module->holdReplies = true; // alive as a socket, answers nothing
    QSignalSpy lost(&c.server, &ModuleListener::moduleLost);
    FakeModule next;
    next.connectTo(c.server.serverPort());
    // The loss follows once the probe ping goes unanswered for kProbeTimeoutMs; three times that
    // leaves room for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, ModuleListener::kProbeTimeoutMs * 3);
    QVERIFY(lost.first().at(0).toString().contains(QLatin1String("ping")));
    // The refused module tries again, as a module does after its backoff.
    QTRY_COMPARE(next.socket.state(), QAbstractSocket::UnconnectedState);
    next.connectTo(c.server.serverPort());
    QVERIFY(linkwait::waitForModule(c.server, 5000));
    // An answer proves that the slot changed hands, since the first module is still set to hold
    // its replies.
    QVERIFY(linkwait::ping(c.server).ok());
}

// A peer that connects and never greets cannot keep the slot.
void TestHostServer::silentPeerLosesTheSlot()
{
    // Connected is not used here because its module greets by itself.
    ModuleListener server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    FakeModule silent;
    silent.sendHelloOnConnect = false;
    silent.connectTo(server.serverPort());
    // The host closes after kHelloTimeoutMs without a Hello; the doubled limit is slack for the
    // test, not part of the rule.
    QTRY_COMPARE_WITH_TIMEOUT(silent.socket.state(), QAbstractSocket::UnconnectedState,
                              ModuleListener::kHelloTimeoutMs * 2);
    FakeModule module;
    module.connectTo(server.serverPort());
    QVERIFY(linkwait::waitForModule(server, 5000));
    QVERIFY(linkwait::ping(server).ok());
}

void TestHostServer::timeoutLeavesLateReplyDeliverable()
{
    Connected c;
    QVERIFY(c.waitGreeted());
    QSignalSpy replies(&c.server, &ModuleListener::replyReceived);
    QSignalSpy errors(&c.server, &ModuleListener::errorOccurred);
    c.module->holdReplies = true;
    const ModuleListener::Outcome outcome = linkwait::ping(c.server, kShortTimeoutMs);
    QCOMPARE(outcome.kind, ModuleListener::Outcome::TimedOut);
    // A timeout ends the wait, not the request: the id stays pending, so the late reply still has
    // an entry to match and causes no error.
    QCOMPARE(c.server.pendingRequests(), 1);

    // Cleared as well as released, because release() deals with the reply already held while the
    // ping at the end needs an immediate answer.
    c.module->holdReplies = false;
    c.module->release();
    QTRY_COMPARE(replies.count(), 1);
    QCOMPARE(c.server.pendingRequests(), 0);
    QCOMPARE(errors.count(), 0);
    QVERIFY(linkwait::ping(c.server).ok());
}

void TestHostServer::noModuleNothingSent()
{
    ModuleListener server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // A return of 0 means that nothing was sent, and sendError() then holds the reason.
    QCOMPARE(server.sendPing(), 0u);
    QVERIFY(server.sendError().contains(QLatin1String("no module connected")));
    QCOMPARE(linkwait::read(server, 1, QStringLiteral("x"), 0).kind, ModuleListener::Outcome::NotSent);
    QVERIFY(!linkwait::waitForModule(server, kShortTimeoutMs));
}

void TestHostServer::howTheHostEndsAConnection_data()
{
    QTest::addColumn<bool>("greets");
    // An orderly end tells the module to come back at once; a connection
    // given up on is reset, so that the module backs off.
    QTest::newRow("disconnectModule: in order") << true;
    QTest::newRow("no Hello in time: reset") << false;
}

void TestHostServer::howTheHostEndsAConnection()
{
    QFETCH(bool, greets);
    ModuleListener server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // The real link class is used instead of FakeModule because the test asks how the module's
    // side judges the end of the connection.
    zu::HostLink link; // the module's side of the framework
    QSignalSpy connected(&link, &zu::HostLink::connected);
    QSignalSpy ended(&link, &zu::HostLink::disconnected);
    QVERIFY(link.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort()));
    QTRY_COMPARE(connected.count(), 1);
    if (greets) {
        FakeModule module; // for its Hello bytes only
        QVERIFY(link.write(module.helloBytes()));
        QVERIFY(linkwait::waitForModule(server, 5000));
        QSignalSpy lost(&server, &ModuleListener::moduleLost);
        server.disconnectModule();
        // Compared without waiting: disconnectModule() emits moduleLost before it returns.
        QCOMPARE(lost.count(), 1);
        QCOMPARE(lost.first().at(0).toString(), QStringLiteral("the host closed the connection"));
        QVERIFY(!server.isModuleConnected());
    }
    // In the row without a Hello nothing is sent, so this wait has to outlast the host's whole
    // greeting timeout.
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, ModuleListener::kHelloTimeoutMs * 2);
    QCOMPARE(link.endedByOrderlyClose(), greets);
}

// Runs the tests under a QCoreApplication, which provides the event loop that sockets need without
// requiring a display. The moc include has to follow because a Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(TestHostServer)
#include "tst_modulelistener.moc"
