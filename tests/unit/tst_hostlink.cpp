// The module's host link over real loopback sockets: greeting, the motor
// commands end to end, refusals, pipelining, losing and regaining the host,
// malformed input, events (also while the host does not read) and connection
// attempts.
#include "module/gorvymodule.h"
#include "motor/gorvymotorcomponent.h"
#include "motor/motorframe.h"
#include "objects/zuobject.h"
#include "tests/support/loopbackhost.h"
#include "tests/support/testbytes.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <memory>

using zutest::LoopbackHost;

using namespace zu::wire;
using State = ModuleBaseAppKMR::ConnectionState;

namespace {

using zutest::floatBytes;
using zutest::hex;

const quint32 kMotorId = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));

QByteArray wireMessage(quint32 size, const QByteArray &rest)
{
    return zutest::le32(size) + rest;
}

// A component with one large readable value, to fill the socket.
class BulkComponent : public ComponentBase
{
    Q_OBJECT
public:
    explicit BulkComponent(QObject *parent = nullptr) : ComponentBase(parent)
    {
        setName(QStringLiteral("bulk"));
        blob.name = QStringLiteral("blob");
        blob.flags |= ObjectBase::Readable;
        bindObject(blob);
    }
    void onCreate() override {}
    zuObject<QByteArray> blob;
};

class BulkModule : public ModuleBaseAppKMR
{
    Q_OBJECT
public:
    BulkModule(const QString &port)
        : ModuleBaseAppKMR(QStringLiteral("Bulk"), QStringLiteral("127.0.0.1"), port)
    {
        component = new BulkComponent;
        declareComponent(component);
    }
    BulkComponent *component;
};

} // namespace

class TestHostLink : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void greetsWithHelloAndDescription();
    void motorFramesThroughTheWire_data();
    void motorFramesThroughTheWire();
    void refusedAndUnknownTargets_data();
    void refusedAndUnknownTargets();
    void pipelinedRequestsAnsweredInOrder();
    void hostDropsConnectionAndModuleServesAgain();
    void hostStopsAndComesBackOnSamePort();
    void malformedInput_data();
    void malformedInput();
    void eventsRaisedWhileDisconnectedFollowHello();
    void eventsCoalescedPerLoopPass();
    void invalidAddressIsNotTried_data();
    void invalidAddressIsNotTried();
    void refusedConnectionReportsFailure();
    void attemptCanBeAborted_data();
    void attemptCanBeAborted();
    void hostNameTriesEachAddress();
    void destroyingModuleClosesConnection();
    void hostThatDoesNotReadGetsEverythingLater();
    void eventsWaitWhileTheHostDoesNotRead();
    void smallReadsOfALargeValueWaitForTheirReplies();

private:
    // Connects the fixture's module to the fixture's host and takes the Hello.
    void connectModule();
    GorvyMotorComponent *motor() const
    {
        return qobject_cast<GorvyMotorComponent *>(module->components.value(kMotorId));
    }

    std::unique_ptr<LoopbackHost> host;
    std::unique_ptr<GorvyModule> module;
};

void TestHostLink::init()
{
    host = std::make_unique<LoopbackHost>();
    QVERIFY(host->isListening());
    module = std::make_unique<GorvyModule>(QStringLiteral("127.0.0.1"), host->portText());
}

void TestHostLink::cleanup()
{
    module.reset();
    host.reset();
}

void TestHostLink::connectModule()
{
    const int before = host->connectionCount();
    module->tryConnect();
    QVERIFY(host->waitForConnection(before + 1));
    QTRY_VERIFY(module->isActive());
    const KMRPacket hello = host->takeMessage();
    QCOMPARE(hello.type, quint8(Hello));
}

void TestHostLink::greetsWithHelloAndDescription()
{
    QSignalSpy states(module.get(), &ModuleBaseAppKMR::connectionStateChanged);
    module->tryConnect();
    QCOMPARE(module->connectionState(), ModuleBaseAppKMR::Connecting);
    QVERIFY(host->waitForConnection());
    QVERIFY(host->waitForMessages(1));

    const KMRPacket packet = host->messages().takeFirst();
    QCOMPARE(packet.type, quint8(Hello));
    HelloMessage hello;
    QVERIFY(parseHello(packet.body, hello));
    QCOMPARE(hello.version, quint16(1));
    QCOMPARE(hello.moduleName, QStringLiteral("Gorvy"));
    const QJsonDocument description = QJsonDocument::fromJson(hello.description);
    QCOMPARE(description.object(), module->getJsonConfig());
    QVERIFY(!hello.description.contains('\n')); // compact

    QTRY_COMPARE(module->connectionState(), ModuleBaseAppKMR::Connected);
    QCOMPARE(states.size(), 2);
    QCOMPARE(states.at(0).at(0).value<State>(), ModuleBaseAppKMR::Connecting);
    QCOMPARE(states.at(1).at(0).value<State>(), ModuleBaseAppKMR::Connected);
    QVERIFY(module->isActive());
}

void TestHostLink::motorFramesThroughTheWire_data()
{
    QTest::addColumn<float>("a");
    QTest::addColumn<float>("b");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("zeros") << 0.0f << 0.0f << hex("7B000000000000000000 7D");
    QTest::newRow("one, minus one") << 1.0f << -1.0f << hex("7B0000803F000080BF027D");
    QTest::newRow("half, quarter") << 0.5f << 0.25f << hex("7B0000003F0000803E037D");
    QTest::newRow("negative zero") << -0.0f << 0.0f << hex("7B0000008000000000807D");
    QTest::newRow("payload stuffed")
        << 0.98046875f << 0.859375f << hex("7B00005C5B3F00005C7C3FAB7D");
    QTest::newRow("payload 7D stuffed") << 0.98828125f << 0.0f << hex("7B00005C5D3F00000000447D");
    QTest::newRow("checksum 5C") << 1.0f << -0.6484375f << hex("7B0000803F000026BF5C7C7D");
    QTest::newRow("checksum 7B") << 0.0f << 0.7734375f << hex("7B000000000000463F5C5B7D");
    QTest::newRow("checksum 7D") << 0.0f << 0.765625f << hex("7B000000000000443F5C5D7D");
}

void TestHostLink::motorFramesThroughTheWire()
{
    QFETCH(float, a);
    QFETCH(float, b);
    QFETCH(QByteArray, frame);
    connectModule();

    // A write that leaves a value as it was is not reported, so first move
    // both inputs away from the values under test.
    QCOMPARE(host->write(kMotorId, QStringLiteral("inControlA"), floatBytes(2.0f)).status,
             quint8(Ok));
    QCOMPARE(host->write(kMotorId, QStringLiteral("inControlB"), floatBytes(2.0f)).status,
             quint8(Ok));

    const ReplyMessage writeA = host->write(kMotorId, QStringLiteral("inControlA"), floatBytes(a));
    QCOMPARE(writeA.status, quint8(Ok));
    QCOMPARE(writeA.result, quint8(1));
    QVERIFY(writeA.data.isEmpty());
    QCOMPARE(host->write(kMotorId, QStringLiteral("inControlB"), floatBytes(b)).status, quint8(Ok));

    const ReplyMessage read = host->read(kMotorId, QStringLiteral("outControl"));
    QCOMPARE(read.requestId, host->lastRequestId());
    QCOMPARE(read.status, quint8(Ok));
    QCOMPARE(read.result, quint8(1));
    QCOMPARE(read.data.toHex(' '), frame.toHex(' '));
}

void TestHostLink::refusedAndUnknownTargets_data()
{
    QTest::addColumn<bool>("isWrite");
    QTest::addColumn<quint32>("componentId");
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("errorText");

    QTest::newRow("write outControl")
        << true << kMotorId << "outControl" << int(NotWritable) << false;
    QTest::newRow("read inControlA")
        << false << kMotorId << "inControlA" << int(NotReadable) << false;
    QTest::newRow("unknown component")
        << false << kMotorId + 1 << "outControl" << int(UnknownComponent) << true;
    QTest::newRow("unknown object")
        << true << kMotorId << "inControlC" << int(UnknownObject) << true;
    QTest::newRow("name in other case")
        << false << kMotorId << "outcontrol" << int(UnknownObject) << true;
}

void TestHostLink::refusedAndUnknownTargets()
{
    QFETCH(bool, isWrite);
    QFETCH(quint32, componentId);
    QFETCH(QString, object);
    QFETCH(int, status);
    QFETCH(bool, errorText);
    connectModule();
    // Leave a frame in outControl that a refused write must not touch.
    host->write(kMotorId, QStringLiteral("inControlA"), floatBytes(1.0f));
    host->write(kMotorId, QStringLiteral("inControlB"), floatBytes(-1.0f));
    const QByteArray frameBefore = *motor()->outControl.valuePtr;

    const ReplyMessage reply = isWrite ? host->write(componentId, object, hex("00112233"))
                                       : host->read(componentId, object);
    QCOMPARE(reply.requestId, host->lastRequestId());
    QCOMPARE(int(reply.status), status);
    QCOMPARE(!reply.data.isEmpty(), errorText);
    if (errorText)
        QVERIFY(QString::fromUtf8(reply.data)
                    .contains(status == UnknownComponent ? QString::number(componentId) : object));
    QCOMPARE(*motor()->outControl.valuePtr, frameBefore);
    // The connection goes on.
    QCOMPARE(host->ping().status, quint8(Ok));
}

void TestHostLink::pipelinedRequestsAnsweredInOrder()
{
    connectModule();
    constexpr int kPairs = 333; // 999 requests, then one Ping
    QByteArray burst;
    quint32 id = 0;
    for (int i = 0; i < kPairs; ++i) {
        appendMessage(burst, encodeWrite({++id, kMotorId, QStringLiteral("inControlA"), 0,
                                          floatBytes(float(i) + 1.0f)}));
        appendMessage(burst, encodeWrite({++id, kMotorId, QStringLiteral("inControlB"), 0,
                                          floatBytes(-float(i) - 1.0f)}));
        appendMessage(burst, encodeRead({++id, kMotorId, QStringLiteral("outControl"), 0}));
    }
    appendMessage(burst, encodePing({++id}));
    host->sendRaw(burst);

    const QList<ReplyMessage> replies = host->takeReplies(int(id));
    QCOMPARE(replies.size(), int(id));
    for (quint32 expected = 1; expected <= id; ++expected) {
        const ReplyMessage &reply = replies.at(int(expected - 1));
        QCOMPARE(reply.requestId, expected);
        QCOMPARE(reply.status, quint8(Ok));
        if (expected % 3 == 0 && expected < id) {
            const int pair = int(expected / 3) - 1;
            QCOMPARE(reply.data, ::motor::encodeFrame(float(pair) + 1.0f, -float(pair) - 1.0f));
        }
    }
}

void TestHostLink::hostDropsConnectionAndModuleServesAgain()
{
    QSignalSpy lost(module.get(), &ModuleBaseAppKMR::connectionLost);
    connectModule();
    host->dropConnection();
    QTRY_COMPARE(lost.size(), 1);
    QVERIFY(!module->isActive());
    QCOMPARE(module->connectionState(), ModuleBaseAppKMR::Disconnected);
    QVERIFY(!module->lastError().isEmpty());

    connectModule(); // greets again
    QCOMPARE(host->connectionCount(), 2);
    QCOMPARE(host->write(kMotorId, QStringLiteral("inControlA"), floatBytes(0.5f)).status,
             quint8(Ok));
    QCOMPARE(host->write(kMotorId, QStringLiteral("inControlB"), floatBytes(0.25f)).status,
             quint8(Ok));
    QCOMPARE(host->read(kMotorId, QStringLiteral("outControl")).data,
             ::motor::encodeFrame(0.5f, 0.25f));
}

void TestHostLink::hostStopsAndComesBackOnSamePort()
{
    QSignalSpy lost(module.get(), &ModuleBaseAppKMR::connectionLost);
    QSignalSpy failed(module.get(), &ModuleBaseAppKMR::connectionFailed);
    connectModule();
    const quint16 port = host->port();
    host.reset(); // the host goes away
    QTRY_COMPARE(lost.size(), 1);

    module->tryConnect();
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(module->connectionState(), ModuleBaseAppKMR::Disconnected);

    host = std::make_unique<LoopbackHost>(port);
    QVERIFY2(host->isListening(), "port taken meanwhile");
    connectModule();
    QCOMPARE(host->ping().status, quint8(Ok));
}

void TestHostLink::malformedInput_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<quint32>("replyId");

    // Read body: id 7, component, then a str whose count overruns the body.
    QByteArray overrun = hex("07000000") + hex("01000000") + hex("FF00") + "ab";
    QByteArray trailing = encodePing({9}).body + "x";

    QTest::newRow("size 0") << wireMessage(0, QByteArray()) << true << 0u;
    QTest::newRow("size above limit")
        << wireMessage(kMaxMessageSize + 1, QByteArray(16, 'z')) << true << 0u;
    QTest::newRow("size 0xFFFFFFFF") << wireMessage(0xFFFFFFFFu, QByteArray()) << true << 0u;
    QTest::newRow("overrun body") << wireMessage(quint32(1 + overrun.size()), char(Read) + overrun)
                                  << false << 7u;
    QTest::newRow("trailing byte")
        << wireMessage(quint32(1 + trailing.size()), char(Ping) + trailing) << false << 9u;
    QTest::newRow("unknown type") << wireMessage(5, hex("7F2A000000")) << false << 42u;
    QTest::newRow("Hello from host") << wireMessage(1 + 4, hex("0101000000")) << false << 1u;
    QTest::newRow("body shorter than an id") << wireMessage(3, hex("130102")) << false << 0u;
}

void TestHostLink::malformedInput()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closes);
    QFETCH(quint32, replyId);
    QSignalSpy lost(module.get(), &ModuleBaseAppKMR::connectionLost);
    connectModule();

    host->sendRaw(bytes);
    if (closes) {
        QVERIFY(host->waitForDisconnect());
        QTRY_COMPARE(lost.size(), 1);
        QVERIFY2(module->lastError().contains(QLatin1String("size")),
                 qPrintable(module->lastError()));
        connectModule(); // reconnecting is the caller's: here the test's
    } else {
        const ReplyMessage reply = host->takeReply();
        QCOMPARE(reply.status, quint8(Malformed));
        QCOMPARE(reply.requestId, replyId);
        QCOMPARE(reply.result, quint8(0));
        QVERIFY(!reply.data.isEmpty());
        QCOMPARE(lost.size(), 0);
    }
    QCOMPARE(host->ping().status, quint8(Ok));
    QCOMPARE(host->read(kMotorId, QStringLiteral("outControl")).status, quint8(Ok));
}

void TestHostLink::eventsRaisedWhileDisconnectedFollowHello()
{
    // The component raised the event of its description when constructed.
    *motor()->outControl.valuePtr = hex("7B007D");
    motor()->outControl.setEvent();
    motor()->outControl.setEvent();

    module->tryConnect();
    QVERIFY(host->waitForConnection());
    QVERIFY(host->waitForMessages(3));
    QCOMPARE(host->messages().at(0).type, quint8(Hello));

    QHash<QString, QByteArray> events;
    for (int i = 1; i < host->messages().size(); ++i) {
        const KMRPacket &packet = host->messages().at(i);
        QCOMPARE(packet.type, quint8(Event));
        EventMessage event;
        QVERIFY(parseEvent(packet.body, event));
        QCOMPARE(event.componentId, kMotorId);
        QVERIFY2(!events.contains(event.objectName), qPrintable(event.objectName));
        events.insert(event.objectName, event.value);
    }
    QCOMPARE(events.value(QStringLiteral("outControl")), hex("7B007D"));
    QCOMPARE(QString::fromUtf8(events.value(QStringLiteral("description"))),
             QStringLiteral("Компонент управления моторами робота"));
    QVERIFY(!motor()->outControl.eventPending());
}

void TestHostLink::eventsCoalescedPerLoopPass()
{
    connectModule();
    QVERIFY(host->waitForMessages(1)); // the description's event
    host->messages().clear();

    auto eventsFor = [&](const QString &name) {
        int count = 0;
        for (const KMRPacket &packet : host->skipped()) {
            EventMessage event;
            if (packet.type == Event && parseEvent(packet.body, event) && event.objectName == name)
                ++count;
        }
        return count;
    };

    for (int i = 0; i < 3; ++i) {
        motor()->inControlA.setEvent();
        motor()->outControl.setEvent();
    }
    QVERIFY(host->waitForMessages(2));
    QCOMPARE(host->ping().status, quint8(Ok)); // everything before the Ping's reply is in
    QCOMPARE(eventsFor(QStringLiteral("inControlA")), 1);
    QCOMPARE(eventsFor(QStringLiteral("outControl")), 1);

    // inControlA is not readable: its event carries what a read would, nothing.
    for (const KMRPacket &packet : host->skipped()) {
        EventMessage event;
        QVERIFY(parseEvent(packet.body, event));
        if (event.objectName == QLatin1String("inControlA"))
            QVERIFY(event.value.isEmpty());
    }

    // Raised again after delivery: sent again.
    motor()->inControlA.setEvent();
    QVERIFY(host->waitForMessages(1));
    QCOMPARE(host->ping().status, quint8(Ok));
    QCOMPARE(eventsFor(QStringLiteral("inControlA")), 2);
}

void TestHostLink::invalidAddressIsNotTried_data()
{
    QTest::addColumn<QString>("hostText");
    QTest::addColumn<QString>("port");
    QTest::newRow("letters") << "127.0.0.1"
                             << "http";
    QTest::newRow("zero") << "127.0.0.1"
                          << "0";
    QTest::newRow("too large") << "127.0.0.1"
                               << "65536";
    QTest::newRow("negative") << "127.0.0.1"
                              << "-80";
    QTest::newRow("empty port") << "127.0.0.1"
                                << "";
    QTest::newRow("empty host") << ""
                                << "8080";
}

void TestHostLink::invalidAddressIsNotTried()
{
    QFETCH(QString, hostText);
    QFETCH(QString, port);
    GorvyModule invalid(hostText, port);
    QSignalSpy states(&invalid, &ModuleBaseAppKMR::connectionStateChanged);
    QVERIFY(!invalid.hasValidAddress());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^not connecting: ")));
    invalid.tryConnect();
    QCOMPARE(states.size(), 0);
    QCOMPARE(invalid.connectionState(), ModuleBaseAppKMR::Disconnected);
    QVERIFY(!invalid.lastError().isEmpty());
}

void TestHostLink::refusedConnectionReportsFailure()
{
    host->stopListening(); // nothing listens on the port any more
    QSignalSpy failed(module.get(), &ModuleBaseAppKMR::connectionFailed);
    QSignalSpy states(module.get(), &ModuleBaseAppKMR::connectionStateChanged);
    module->tryConnect();
    module->tryConnect(); // under way: does nothing
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY(!failed.at(0).at(0).toString().isEmpty());
    QCOMPARE(module->lastError(), failed.at(0).at(0).toString());
    QCOMPARE(states.size(), 2); // Connecting, Disconnected
    QCOMPARE(module->connectionState(), ModuleBaseAppKMR::Disconnected);
}

void TestHostLink::attemptCanBeAborted_data()
{
    QTest::addColumn<QString>("hostText");
    QTest::newRow("address") << "127.0.0.1";
    QTest::newRow("name lookup") << "localhost";
}

void TestHostLink::attemptCanBeAborted()
{
    QFETCH(QString, hostText);
    GorvyModule aborted(hostText, host->portText());
    QSignalSpy states(&aborted, &ModuleBaseAppKMR::connectionStateChanged);
    QSignalSpy failed(&aborted, &ModuleBaseAppKMR::connectionFailed);
    aborted.tryConnect();
    QCOMPARE(aborted.connectionState(), ModuleBaseAppKMR::Connecting);
    aborted.disconnectFromHost();
    QCOMPARE(aborted.connectionState(), ModuleBaseAppKMR::Disconnected);

    // A new attempt after the abort is the only one that gets through.
    module->tryConnect();
    QVERIFY(host->waitForConnection());
    QTRY_VERIFY(module->isActive());
    QCOMPARE(states.size(), 2);
    QCOMPARE(failed.size(), 0);
    QVERIFY(!aborted.isActive());
}

void TestHostLink::hostNameTriesEachAddress()
{
    // "localhost" may resolve to ::1 first, where nothing listens: the link
    // must go on to 127.0.0.1.
    const QHostInfo info = QHostInfo::fromName(QStringLiteral("localhost"));
    bool hasIPv4 = false;
    for (const QHostAddress &address : info.addresses())
        hasIPv4 = hasIPv4 || address == QHostAddress(QHostAddress::LocalHost);
    if (!hasIPv4)
        QSKIP("localhost does not resolve to 127.0.0.1 here");
    GorvyModule named(QStringLiteral("localhost"), host->portText());
    named.tryConnect();
    QVERIFY(host->waitForConnection());
    QTRY_VERIFY(named.isActive());
    QCOMPARE(host->takeMessage().type, quint8(Hello));
}

void TestHostLink::destroyingModuleClosesConnection()
{
    connectModule();
    module.reset();
    QVERIFY(host->waitForDisconnect());

    // And one destroyed while its attempt is under way goes quietly.
    auto connecting = std::make_unique<GorvyModule>(QStringLiteral("127.0.0.1"), host->portText());
    connecting->tryConnect();
    connecting.reset();
}

void TestHostLink::hostThatDoesNotReadGetsEverythingLater()
{
    // Replies far beyond what the socket buffers hold: the module keeps them,
    // in order, and stops reading meanwhile, until the host reads again.
    BulkModule bulk(host->portText());
    constexpr int kValueBytes = 512 * 1024;
    constexpr int kReads = 48; // 24 MiB of replies
    QByteArray value(kValueBytes, Qt::Uninitialized);
    for (int i = 0; i < kValueBytes; ++i)
        value[i] = char(i * 7);
    *bulk.component->blob.valuePtr = value;
    const quint32 bulkId = bulk.component->id;

    bulk.tryConnect();
    QVERIFY(host->waitForConnection());
    QTRY_VERIFY(bulk.isActive());
    constexpr qint64 kHostBuffer = 64 * 1024;
    host->pause(kHostBuffer);
    QByteArray burst;
    for (quint32 id = 1; id <= kReads; ++id)
        appendMessage(burst, encodeRead({id, bulkId, QStringLiteral("blob"), 0}));
    host->sendRaw(burst);
    // The module served the whole burst in one go; once the host's buffer is
    // full, the rest waits in the kernel and in the module.
    QTRY_VERIFY(host->socket()->bytesAvailable() >= kHostBuffer);
    host->resume();

    const QList<ReplyMessage> replies = host->takeReplies(kReads, 30000);
    QCOMPARE(replies.size(), kReads);
    for (int i = 0; i < kReads; ++i) {
        QCOMPARE(replies.at(i).requestId, quint32(i + 1));
        QCOMPARE(replies.at(i).data.size(), kValueBytes);
        QVERIFY(replies.at(i).data == value);
    }
    QCOMPARE(host->ping().status, quint8(Ok));
}

void TestHostLink::eventsWaitWhileTheHostDoesNotRead()
{
    // An object raising its event over and over while the host reads nothing
    // adds nothing to what waits to be sent: the event stays pending, once,
    // and follows when the host reads again.
    BulkModule bulk(host->portText());
    constexpr int kValueBytes = 512 * 1024;
    constexpr int kReads = 48; // 24 MiB of replies, far more than the socket buffers hold
    constexpr int kRaises = 20;
    *bulk.component->blob.valuePtr = QByteArray(kValueBytes, 'b');
    const quint32 bulkId = bulk.component->id;
    const QString blob = QStringLiteral("blob");

    bulk.tryConnect();
    QVERIFY(host->waitForConnection());
    QTRY_VERIFY(bulk.isActive());
    QSignalSpy accessed(&bulk, &ModuleBaseAppKMR::objectAccessed);
    constexpr qint64 kHostBuffer = 64 * 1024;
    host->pause(kHostBuffer);
    QByteArray burst;
    for (quint32 id = 1; id <= kReads; ++id)
        appendMessage(burst, encodeRead({id, bulkId, blob, 0}));
    host->sendRaw(burst);
    QTRY_VERIFY(host->socket()->bytesAvailable() >= kHostBuffer);
    // Requests are held back: the replies waiting to be sent are at the bound.
    QVERIFY2(accessed.size() > 0 && accessed.size() < kReads,
             qPrintable(QString::number(accessed.size())));

    QSignalSpy sent(&bulk, &ModuleBaseAppKMR::packetSent);
    for (int i = 0; i < kRaises; ++i) {
        bulk.component->blob.setEvent();
        QCoreApplication::processEvents(); // the event pass the raise asks for
    }
    QCOMPARE(sent.size(), 0);
    QVERIFY(bulk.component->blob.eventPending());

    host->resume();
    const QList<ReplyMessage> replies = host->takeReplies(kReads, 30000);
    QCOMPARE(replies.size(), kReads);
    for (int i = 0; i < kReads; ++i)
        QCOMPARE(replies.at(i).requestId, quint32(i + 1));
    QCOMPARE(host->ping().status, quint8(Ok)); // everything before the Ping's reply is in
    int events = 0;
    for (const KMRPacket &packet : host->skipped()) {
        EventMessage event;
        if (packet.type == Event && parseEvent(packet.body, event) && event.objectName == blob) {
            ++events;
            QCOMPARE(event.value.size(), kValueBytes);
        }
    }
    QCOMPARE(events, 1);
    QVERIFY(!bulk.component->blob.eventPending());
}

void TestHostLink::smallReadsOfALargeValueWaitForTheirReplies()
{
    // A burst of small reads of one large text asks for far more than it
    // sends (2,259 reads of 29 bytes each, one read() of the module, ask for
    // 2.2 GB). The module takes requests out of what it received only while
    // the replies waiting to be sent stay bounded, yet answers every one, in
    // order, and what came behind the burst after it.
    connectModule();
    constexpr int kTextBytes = 1000000;
    constexpr int kReads = 2259;
    constexpr qint32 kText4 = ObjectBase::Text4;
    const QString out = QStringLiteral("outControl");
    QByteArray text(kTextBytes, Qt::Uninitialized);
    for (int i = 0; i < kTextBytes; ++i)
        text[i] = char('!' + i % 94);
    QCOMPARE(host->write(kMotorId, out, text, kText4).status, quint8(Ok));
    QSignalSpy accessed(module.get(), &ModuleBaseAppKMR::objectAccessed);

    constexpr qint64 kHostBuffer = 64 * 1024;
    host->pause(kHostBuffer);
    QByteArray burst;
    const quint32 first = host->lastRequestId() + 1;
    for (quint32 id = first; id < first + kReads; ++id)
        appendMessage(burst, encodeRead({id, kMotorId, out, kText4}));
    const quint32 pingId = first + kReads;
    appendMessage(burst, encodePing({pingId}));
    QCOMPARE(burst.size(), kReads * 29 + 9);
    host->sendRaw(burst);

    // While the host reads nothing, the module serves a few reads (what the
    // socket buffers and the bound hold, a few dozen megabytes) and keeps
    // the rest of the burst unserved.
    QTRY_VERIFY(host->socket()->bytesAvailable() >= kHostBuffer);
    QTRY_VERIFY(accessed.size() > 1);
    QTest::qWait(200); // time to serve more, which it must not
    const int servedWhilePaused = accessed.size();
    QVERIFY2(servedWhilePaused > 1 && servedWhilePaused < 100,
             qPrintable(QString::number(servedWhilePaused)));

    host->resume();
    // Replies are checked as they come and dropped, and the loop waits for
    // events rather than polling: 2.2 GB pass through here, which takes a
    // minute or more under the sanitizers. The bound is on a stall, not on
    // the whole: 30 s without a new reply.
    constexpr int kStallMs = 30000;
    quint32 expected = first;
    QString wrong;
    QTimer tick; // wakes the loop now and then, so that the deadline is seen
    tick.start(100);
    QDeadlineTimer deadline(kStallMs);
    while (wrong.isEmpty() && expected <= pingId && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QList<KMRPacket> &messages = host->messages();
        while (!messages.isEmpty() && wrong.isEmpty() && expected <= pingId) {
            const KMRPacket packet = messages.takeFirst();
            ReplyMessage reply;
            if (packet.type != Reply || !parseReply(packet.body, reply))
                continue; // an event
            const QByteArray data = expected == pingId ? QByteArray() : text;
            if (reply.requestId != expected || reply.status != Ok || reply.data != data)
                wrong = QStringLiteral("reply %1 (status %2, %3 bytes) where %4 was due")
                            .arg(reply.requestId)
                            .arg(reply.status)
                            .arg(reply.data.size())
                            .arg(expected);
            ++expected;
            deadline.setRemainingTime(kStallMs);
        }
    }
    const bool done = expected > pingId;
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QVERIFY2(done,
             qPrintable(QStringLiteral("%1 of %2 replies").arg(expected - first).arg(kReads + 1)));
    QCOMPARE(accessed.size(), kReads);
    QCOMPARE(host->ping().status, quint8(Ok));
}

QTEST_GUILESS_MAIN(TestHostLink)
#include "tst_hostlink.moc"
