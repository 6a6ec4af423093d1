// Serving host requests without a socket: the module is driven through
// receiveData() and its replies are caught in sendPacket(), as tests and
// fuzzers do. Covers the hook order, statuses, the changed marker, malformed
// messages and streams, and creating the components before the first request.
#include "objects/zuobject.h"
#include "tests/support/testbytes.h"
#include "zutools/modulebaseappkmr.h"
#include "zutools/zuwire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <limits>

using namespace zu::wire;

namespace {

QStringList *g_log = nullptr; // what the probe's hooks and objects did, in order

void note(const QString &entry)
{
    // The pointer is null before init() sets it and again once cleanup() clears it, so a hook that
    // runs while the module is being built or destroyed leaves no entry.
    if (g_log)
        g_log->append(entry);
}

// A float object whose own hooks are recorded.
class ProbeFloat : public zuObject<float>
{
public:
    void requestEvent() override { note(QStringLiteral("obj.request")); }
    void receiveEvent() override { note(QStringLiteral("obj.receive")); }
    void changeEvent() override { note(QStringLiteral("obj.change")); }
};

// A component whose hooks are recorded: "level" is a writable float, "label" a
// readable and writable text, "out" a readable byte array, "hidden" neither.
class ProbeComponent : public ComponentBase
{
    Q_OBJECT
public:
    // The objects are bound in the order that describeAndPing() expects to find in the JSON
    // description. The flags set here decide the statuses in the tables below: level can be
    // written but not read, out the reverse, and hidden neither.
    explicit ProbeComponent(QObject *parent = nullptr)
        : ComponentBase(parent)
    {
        setName(QStringLiteral("probe"));
        level.name = QStringLiteral("level");
        level.flags |= ObjectBase::Writable;
        bindObject(level);
        label.name = QStringLiteral("label");
        label.flags |= ObjectBase::Readable | ObjectBase::Writable;
        bindObject(label);
        out.name = QStringLiteral("out");
        out.flags |= ObjectBase::Readable;
        bindObject(out);
        hidden.name = QStringLiteral("hidden");
        bindObject(hidden);
        connect(this, &ComponentBase::objectChanged, this,
                [](QString name) { note(QStringLiteral("signal:") + name); });
    }
    void onCreate() override
    {
        ++created;
        note(QStringLiteral("create"));
    }
    void objectRequestEvent(QString name) override { note(QStringLiteral("request:") + name); }
    void objectReceiveEvent(QString name) override { note(QStringLiteral("receive:") + name); }
    void objectChangeEvent(QString name) override
    {
        // The entry is made before the base class runs, so the objectChanged signal lands behind
        // it, as the expected "change:level", "signal:level" demands.
        note(QStringLiteral("change:") + name);
        ComponentBase::objectChangeEvent(name);
    }

    ProbeFloat level;
    zuObject<QString> label{QStringLiteral("hello")};
    // The length is given because the second byte is zero; without it QByteArray would stop there
    // and hold one byte instead of three.
    zuObject<QByteArray> out{QByteArray("\x7b\x00\x7d", 3)};
    zuObject<QByteArray> hidden;
    int created = 0;
};

// Catches what the module sends instead of putting it on a socket.
class CaptureModule : public ModuleBaseAppKMR
{
    Q_OBJECT
public:
    CaptureModule()
        : ModuleBaseAppKMR(QStringLiteral("Probe"), QStringLiteral("127.0.0.1"), QStringLiteral("1"))
    {
        probe = new ProbeComponent;
        declareComponent(probe);
    }
    // Replies pile up here in the order they were sent until a test clears the list. serveOne()
    // clears it itself; tests that feed whole streams through receiveData() have to do so between
    // passes.
    void sendPacket(const KMRPacket &packet) override { sent.append(packet); }

    ProbeComponent *probe;
    QList<KMRPacket> sent;
};

QByteArray wire(const KMRPacket &packet)
{
    QByteArray bytes;
    appendMessage(bytes, packet);
    return bytes;
}

using zutest::floatBytes;

// The id is derived from the component's name, so this text must stay the same as the one passed
// to setName() in ProbeComponent; otherwise requests would end in UnknownComponent.
const quint32 kProbeId = zu::componentIdForName(QStringLiteral("probe"));

} // namespace

// Every test gets a new module and an empty log from init(). Single requests go through
// serveOne(), which returns the parsed reply; tests about framing or order join several messages
// into one byte stream and look at module->sent themselves. The log then tells which hooks ran,
// and in which order.
class TestRequestDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void servesReadsAndWritesWithHooksInOrder_data();
    void servesReadsAndWritesWithHooksInOrder();
    void metaNumbersSelectingNothingLeaveNoTrace_data();
    void metaNumbersSelectingNothingLeaveNoTrace();
    void unknownTargets_data();
    void unknownTargets();
    void objectNamesMatchByTheirUtf8Bytes_data();
    void objectNamesMatchByTheirUtf8Bytes();
    void storedValuesKeepTheirBytes();
    void componentsCreatedBeforeFirstRequest();
    void describeAndPing();
    void malformedMessagesAnsweredAndServingGoesOn_data();
    void malformedMessagesAnsweredAndServingGoesOn();
    void unreadableStreamStartsAfresh_data();
    void unreadableStreamStartsAfresh();
    void messagesSplitAnywhereAreServedOnce();
    void oversizedAnswerIsTooLarge_data();
    void oversizedAnswerIsTooLarge();
    void objectAccessedReportsServedObjects();
    void accessMarksSignalledOnceUntilTaken();
    void listenersMayComeAndGoAtAnyTime();
    void randomInputNeverBreaksServing();

private:
    ReplyMessage serveOne(const KMRPacket &request);

    CaptureModule *module = nullptr;
    QStringList log;
};

// The module is left unstarted, so a test can choose whether start() or the first request creates
// the components. Tests that compare the whole log call start() and then clear the log, since
// creating adds a "create" entry.
void TestRequestDispatcher::init()
{
    module = new CaptureModule;
    log.clear();
    g_log = &log;
}

void TestRequestDispatcher::cleanup()
{
    // The log is detached before the module goes, so nothing that runs during its destruction
    // writes to it.
    g_log = nullptr;
    delete module;
    module = nullptr;
}

ReplyMessage TestRequestDispatcher::serveOne(const KMRPacket &request)
{
    module->sent.clear();
    module->receiveData(wire(request));
    ReplyMessage reply;
    // This value stays when there was not exactly one packet or when it was no Reply, so a caller
    // that compares the status fails instead of reading a default as success.
    reply.status = 0xFF;
    if (module->sent.size() == 1 && module->sent.first().type == Reply)
        parseReply(module->sent.first().body, reply);
    return reply;
}

void TestRequestDispatcher::servesReadsAndWritesWithHooksInOrder_data()
{
    QTest::addColumn<bool>("isWrite");
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("meta");
    QTest::addColumn<QByteArray>("payload");
    // Status and result are separate answers. The status tells whether the request was allowed and
    // understood, the result is what the codec returned: a refused read has NotReadable with
    // result 1, an unmarked attribute Ok with result 0.
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("hooks");

    const QStringList none;
    QTest::newRow("read readable value")
        << false << "label" << 0 << QByteArray() << int(Ok) << 1 << QByteArray("hello")
        << QStringList{"request:label"};
    QTest::newRow("read value without Readable")
        << false << "level" << 0 << QByteArray() << int(NotReadable) << 1 << QByteArray()
        << QStringList{"request:level"}; // the object's own requestEvent does not run
    QTest::newRow("read unmarked text attribute")
        << false << "label" << int(ObjectBase::Text1) << QByteArray() << int(Ok) << 0 << QByteArray()
        << QStringList{"request:label"};
    QTest::newRow("read meta value out of range")
        << false << "out" << -1 << QByteArray() << int(Ok) << 0 << QByteArray()
        << QStringList{"request:out"};
    // The object's own hooks come before the component's. The change entries appear because 1.5
    // differs from the initial 0; the next row writes 0 again and gets the receive entries alone.
    QTest::newRow("write changing value")
        << true << "level" << 0 << floatBytes(1.5f) << int(Ok) << 1 << QByteArray()
        << QStringList{"obj.receive", "obj.change", "receive:level", "change:level", "signal:level"};
    QTest::newRow("write same value")
        << true << "level" << 0 << floatBytes(0.0f) << int(Ok) << 1 << QByteArray()
        << QStringList{"obj.receive", "receive:level"};
    // A refused write runs no hook at all, unlike the refused read above, which still runs the
    // component's request hook so that it could prepare the value.
    QTest::newRow("write value without Writable")
        << true << "out" << 0 << QByteArray("xyz") << int(NotWritable) << 1 << QByteArray() << none;
    QTest::newRow("write value of object without flags")
        << true << "hidden" << 0 << QByteArray("xyz") << int(NotWritable) << 1 << QByteArray() << none;
    QTest::newRow("write attribute runs no component hook")
        << true << "level" << int(ObjectBase::Text1) << QByteArray("note") << int(Ok) << 1
        << QByteArray() << none;
}

void TestRequestDispatcher::servesReadsAndWritesWithHooksInOrder()
{
    QFETCH(bool, isWrite);
    QFETCH(QString, object);
    QFETCH(int, meta);
    QFETCH(QByteArray, payload);
    QFETCH(int, status);
    QFETCH(int, result);
    QFETCH(QByteArray, data);
    QFETCH(QStringList, hooks);
    module->start();
    log.clear();
    ObjectBase *target = module->probe->findObject(object);
    QVERIFY(target);
    QByteArray before;
    // The bytes are taken from the object directly, not by a request, so they are available for
    // objects without Readable too. This happens after the log was cleared and must add nothing to
    // it, or the comparison with hooks would fail.
    target->peekValue(before);

    const ReplyMessage reply = isWrite ? serveOne(encodeWrite({77, kProbeId, object, meta, payload}))
                                       : serveOne(encodeRead({77, kProbeId, object, meta}));
    QCOMPARE(reply.requestId, 77u);
    QCOMPARE(int(reply.status), status);
    QCOMPARE(int(reply.result), result);
    QCOMPARE(reply.data, data);
    QCOMPARE(log, hooks);
    // The framework clears the changed marker it reported.
    QCOMPARE(int(target->changed), 0);

    QByteArray after;
    target->peekValue(after);
    // For a refused write the status alone would not show that the payload was kept out, so the
    // value is compared with the bytes taken before the request.
    if (isWrite && status == NotWritable)
        QCOMPARE(after, before);
    if (isWrite && meta == int(ObjectBase::Text1))
        QCOMPARE(target->text1, QString::fromUtf8(payload));
    // A refused write still marks the value present, as the codec does.
    QVERIFY(target->testExtFlag(ObjectBase::Value));
}

void TestRequestDispatcher::metaNumbersSelectingNothingLeaveNoTrace_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("meta");
    for (const QString &object : {QStringLiteral("label"), QStringLiteral("level")}) {
        // Two objects times seven numbers make 14 rows. 11 is the first number above the valid
        // range. If numbers were reduced modulo 32 to pick a flag bit, 32 would pass for 0 and
        // 4000031 for 31, so such a mix-up would show in testExtFlag().
        for (int meta : {-1, 11, 31, 32, 4000031, std::numeric_limits<qint32>::max(),
                         std::numeric_limits<qint32>::min()})
            QTest::addRow("%s, meta %d", qPrintable(object), meta) << object << meta;
    }
}

// A number outside 0..10 gets the answers the codec gives it (a read: result
// 0, no data; a write: result 1), but the object is not asked, so it
// remembers nothing: a host writing millions of new numbers leaves every
// object as it was.
void TestRequestDispatcher::metaNumbersSelectingNothingLeaveNoTrace()
{
    QFETCH(QString, object);
    QFETCH(int, meta);
    module->start();
    ObjectBase *target = module->probe->findObject(object);
    QVERIFY(target);
    log.clear();

    ReplyMessage reply = serveOne(encodeWrite({1, kProbeId, object, meta, QByteArray("x")}));
    QCOMPARE(int(reply.status), int(Ok));
    QCOMPARE(int(reply.result), 1);
    QVERIFY(reply.data.isEmpty());
    // Even for a number that selects nothing the write is answered with result 1, so the empty log
    // and the unset flag are what prove that the object was left alone.
    QVERIFY(log.isEmpty());
    QVERIFY(!target->testExtFlag(ObjectBase::MetaValue(meta)));

    reply = serveOne(encodeRead({2, kProbeId, object, meta}));
    QCOMPARE(int(reply.status), int(Ok));
    QCOMPARE(int(reply.result), 0);
    QVERIFY(reply.data.isEmpty());
    // Reading still runs the component's request hook, since the object itself was found; it is
    // the meta value number that selects nothing.
    QCOMPARE(log, QStringList{QStringLiteral("request:") + object});
    QVERIFY(!target->testExtFlag(ObjectBase::MetaValue(meta)));

    // The meta values that do select something are served as before.
    reply = serveOne(encodeWrite({3, kProbeId, object, ObjectBase::Text2, QByteArray("t")}));
    // Writing Text2 marks it as present, which is why the read that follows gets result 1 and the
    // text. A number that selects nothing must never gain such a mark.
    QCOMPARE(int(reply.result), 1);
    QVERIFY(target->testExtFlag(ObjectBase::Text2));
    reply = serveOne(encodeRead({4, kProbeId, object, ObjectBase::Text2}));
    QCOMPARE(int(reply.result), 1);
    QCOMPARE(reply.data, QByteArray("t"));
}

void TestRequestDispatcher::unknownTargets_data()
{
    QTest::addColumn<bool>("isWrite");
    QTest::addColumn<quint32>("componentId");
    QTest::addColumn<QString>("object");
    QTest::addColumn<int>("status");
    // The object name is valid in both component rows, so the id alone causes the refusal. In the
    // rows after them the id is right and the name misses, by swapped letters, by case, by a
    // trailing blank or by being empty: names are compared exactly.
    QTest::newRow("read, unknown component") << false << kProbeId + 1 << "label" << int(UnknownComponent);
    QTest::newRow("write, unknown component") << true << 0u << "label" << int(UnknownComponent);
    QTest::newRow("read, unknown object") << false << kProbeId << "lable" << int(UnknownObject);
    QTest::newRow("write, other letter case") << true << kProbeId << "Label" << int(UnknownObject);
    QTest::newRow("trailing blank") << true << kProbeId << "label " << int(UnknownObject);
    QTest::newRow("framework's own object") << false << kProbeId << "description" << int(UnknownObject);
    QTest::newRow("empty name") << false << kProbeId << "" << int(UnknownObject);
}

void TestRequestDispatcher::unknownTargets()
{
    QFETCH(bool, isWrite);
    QFETCH(quint32, componentId);
    QFETCH(QString, object);
    QFETCH(int, status);
    module->start();
    log.clear();
    const ReplyMessage reply = isWrite
                                   ? serveOne(encodeWrite({5, componentId, object, 0, QByteArray("v")}))
                                   : serveOne(encodeRead({5, componentId, object, 0}));
    QCOMPARE(reply.requestId, 5u);
    QCOMPARE(int(reply.status), status);
    QCOMPARE(reply.result, quint8(0));
    QVERIFY(!reply.data.isEmpty()); // an error text
    // No hook runs, not even the component's request hook, because that one needs an object that
    // was found.
    QVERIFY(log.isEmpty());
    // The write rows carry "v" under names close to "label". A lookup that ignored case or blanks
    // would have replaced the text here.
    QCOMPARE(module->probe->label.storage, QStringLiteral("hello"));
}

void TestRequestDispatcher::objectNamesMatchByTheirUtf8Bytes_data()
{
    QTest::addColumn<QByteArray>("name"); // the bytes of the request's str
    QTest::addColumn<int>("status");
    // "größe"
    QTest::newRow("UTF-8") << zutest::hex("6772 c3b6 c39f 65") << int(Ok);
    // The name has five characters but seven bytes in UTF-8. In Latin-1 it has five, and f6 and df
    // do not form valid UTF-8, so they decode to replacement characters and match nothing.
    QTest::newRow("the same letters in Latin-1")
        << zutest::hex("6772 f6 df 65") << int(UnknownObject);
    QTest::newRow("ASCII look-alike") << QByteArray("grosse") << int(UnknownObject);
    // This has as many characters as the real name, so a comparison by length, or one that skips
    // characters beyond ASCII, would be caught.
    QTest::newRow("ASCII of the same length") << QByteArray("grose") << int(UnknownObject);
    // c3 opens a two-byte character whose second byte is absent. The name must be refused as
    // unknown, not matched by its beginning.
    QTest::newRow("cut inside a character") << zutest::hex("6772 c3") << int(UnknownObject);
    QTest::newRow("ASCII name beside it") << QByteArray("label") << int(Ok);
}

// A name is the UTF-8 text of its bytes: names beyond ASCII are found as
// the host spells them in UTF-8, and in no other spelling.
void TestRequestDispatcher::objectNamesMatchByTheirUtf8Bytes()
{
    QFETCH(QByteArray, name);
    QFETCH(int, status);
    zuObject<QByteArray> size{QByteArray("42")};
    size.name = QStringLiteral("größe");
    size.flags |= ObjectBase::Readable;
    // The object is bound before start() and the request, so it is found beside the four that
    // ProbeComponent binds itself.
    module->probe->bindObject(size);
    module->start();
    log.clear();

    // The body is put together by hand, since encodeRead() takes the name as a QString and could
    // not carry bytes that are no valid UTF-8. The fields are request id, component id, name
    // length in bytes, name and meta value number.
    QByteArray body = zutest::le32(8) + zutest::le32(kProbeId) +
                      zutest::le16(quint16(name.size())) + name + zutest::le32(0);
    const ReplyMessage reply = serveOne(KMRPacket{Read, body});
    QCOMPARE(reply.requestId, 8u);
    QCOMPARE(int(reply.status), status);
    if (status == Ok) {
        const QString found = QString::fromUtf8(name);
        QCOMPARE(log, QStringList{QStringLiteral("request:") + found});
        QCOMPARE(reply.data,
                 found == QLatin1String("label") ? QByteArray("hello") : QByteArray("42"));
    } else {
        QVERIFY(log.isEmpty());
        // The error text names the object as decoded from the request, so invalid bytes show up in
        // it as the same replacement characters that fromUtf8() gives here.
        QVERIFY(QString::fromUtf8(reply.data).contains(QString::fromUtf8(name)));
    }
}

// Payloads arrive in buffers the framework reuses for the next request:
// what an object stored keeps its bytes, however many requests follow in
// the same stream, and so does a reply kept by whoever sendPacket gave it to.
void TestRequestDispatcher::storedValuesKeepTheirBytes()
{
    zuObject<QByteArray> first;
    first.name = QStringLiteral("first");
    first.flags |= ObjectBase::Readable | ObjectBase::Writable;
    zuObject<QByteArray> second;
    second.name = QStringLiteral("second");
    second.flags |= ObjectBase::Readable | ObjectBase::Writable;
    module->probe->bindObject(first);
    module->probe->bindObject(second);
    module->start();

    QByteArray bytes;
    bytes += wire(encodeWrite({1, kProbeId, QStringLiteral("first"), 0, QByteArray("1111")}));
    bytes += wire(encodeRead({2, kProbeId, QStringLiteral("first"), 0}));
    bytes += wire(encodeWrite({3, kProbeId, QStringLiteral("second"), 0, QByteArray("2222")}));
    bytes += wire(encodeWrite({4, kProbeId, QStringLiteral("label"), 0, QByteArray("3333")}));
    bytes += wire(encodeWrite(
        {5, kProbeId, QStringLiteral("first"), ObjectBase::Typed1, QByteArray("4444")}));
    bytes += wire(encodeRead({6, kProbeId, QStringLiteral("second"), 0}));
    // All six requests arrive in one call, so they are served back to back. Any stored value that
    // still pointed into a reused buffer would by now hold the bytes of a later request, which is
    // why every payload differs.
    module->receiveData(bytes);
    QCOMPARE(first.storage, QByteArray("1111"));
    QCOMPARE(first.typed1, QByteArray("4444"));
    QCOMPARE(second.storage, QByteArray("2222"));
    QCOMPARE(module->probe->label.storage, QStringLiteral("3333"));

    QCOMPARE(module->sent.size(), 6);
    QList<QByteArray> data;
    for (const KMRPacket &packet : qAsConst(module->sent)) {
        ReplyMessage reply;
        QVERIFY(parseReply(packet.body, reply));
        // The number of replies handled so far gives the expected id: none before the first, so id
        // 1, and five before the last, so id 6. This also proves that replies keep the order of
        // the requests.
        QCOMPARE(reply.requestId, quint32(data.size() + 1));
        data.append(reply.data);
    }
    // Replies are numbered from 1 but indexed from 0, so index 1 is the read of "first" and index
    // 5 the read of "second".
    QCOMPARE(data.at(1), QByteArray("1111"));
    QCOMPARE(data.at(5), QByteArray("2222"));

    // A later write of the same length goes over the stored bytes; readers
    // holding the old value keep it.
    QByteArray held = first.storage;
    serveOne(encodeWrite({7, kProbeId, QStringLiteral("first"), 0, QByteArray("5555")}));
    // held and first.storage share one buffer until either is written, as QByteArray copies do.
    // Writing into the stored bytes must therefore detach first, or held would read 5555 as well.
    QCOMPARE(first.storage, QByteArray("5555"));
    QCOMPARE(held, QByteArray("1111"));
}

void TestRequestDispatcher::componentsCreatedBeforeFirstRequest()
{
    // start() is left out on purpose: the first request has to create the components itself,
    // before its own hook runs.
    QCOMPARE(module->probe->created, 0);
    serveOne(encodeRead({1, kProbeId, QStringLiteral("label"), 0}));
    QCOMPARE(log.value(0), QStringLiteral("create"));
    QCOMPARE(log.value(1), QStringLiteral("request:label"));
    module->start();
    serveOne(encodePing({2}));
    // The count is still 1 after start() and a further request, so creation happens once whichever
    // of the two comes first.
    QCOMPARE(module->probe->created, 1);
}

void TestRequestDispatcher::describeAndPing()
{
    ReplyMessage reply = serveOne(encodeDescribe({3}));
    QCOMPARE(reply.requestId, 3u);
    QCOMPARE(reply.status, quint8(Ok));
    // The description travels as compact JSON, and the comparison is byte for byte, so both sides
    // must use the same format.
    QCOMPARE(reply.data, QJsonDocument(module->getJsonConfig()).toJson(QJsonDocument::Compact));
    const QJsonArray objects = module->getJsonConfig()
                                   .value(QStringLiteral("components")).toArray()
                                   .at(0).toObject().value(QStringLiteral("objects")).toArray();
    QStringList names;
    for (const QJsonValue &object : objects)
        names << object.toObject().value(QStringLiteral("name")).toString();
    // "hidden" is listed as well: lacking both flags keeps an object's value from being read or
    // written, not its name from being described.
    QCOMPARE(names, (QStringList{"level", "label", "out", "hidden"}));

    // The largest possible id must come back unchanged, so no id value can be set aside as a
    // special mark.
    reply = serveOne(encodePing({0xFFFFFFFFu}));
    QCOMPARE(reply.requestId, 0xFFFFFFFFu);
    QCOMPARE(reply.status, quint8(Ok));
    QCOMPARE(reply.result, quint8(0));
    QVERIFY(reply.data.isEmpty());
}

void TestRequestDispatcher::malformedMessagesAnsweredAndServingGoesOn_data()
{
    QTest::addColumn<KMRPacket>("request");
    // The id sits in the first four bytes of the body, so it can be returned even when the rest is
    // damaged. Where fewer than four bytes arrived, the reply carries 0.
    QTest::addColumn<quint32>("replyId");

    KMRPacket read = encodeRead({21, kProbeId, QStringLiteral("label"), 0});
    KMRPacket cut = read;
    cut.body.chop(1); // the meta value number overruns
    KMRPacket trailing = read;
    // A body has to be used up exactly; a single byte left over makes the message malformed just
    // as a missing one does.
    trailing.body.append('\0');
    KMRPacket write = encodeWrite({22, kProbeId, QStringLiteral("label"), 0, QByteArray("abc")});
    KMRPacket blobOverrun = write;
    // The blob count still says three, but only one of the bytes "abc" is left.
    blobOverrun.body.chop(2);
    KMRPacket hugeBlob = write;
    // The last seven bytes are the blob's four-byte count and "abc", so this overwrites the count.
    // Adding a read position to it in 32 bits would wrap round to a small number and seem to fit.
    // Calling data() detaches the copy, so write keeps its bytes.
    qToLittleEndian<quint32>(0xFFFFFFF0u, hugeBlob.body.data() + hugeBlob.body.size() - 7);

    QTest::newRow("Read cut short") << cut << 21u;
    QTest::newRow("Read with a byte behind") << trailing << 21u;
    QTest::newRow("Write blob overruns") << blobOverrun << 22u;
    QTest::newRow("Write blob count near 4 GiB") << hugeBlob << 22u;
    QTest::newRow("Describe with a byte behind") << KMRPacket{Describe, QByteArray("\x01\0\0\0\0", 5)} << 1u;
    QTest::newRow("Ping without id") << KMRPacket{Ping, QByteArray()} << 0u;
    // The body is well formed, but a Reply is no request, so it is refused like a damaged message,
    // with its id returned.
    QTest::newRow("Reply sent to the module") << encodeReply({9, 0, 0, {}}) << 9u;
    QTest::newRow("unknown type, no body") << KMRPacket{0xEE, QByteArray()} << 0u;
}

void TestRequestDispatcher::malformedMessagesAnsweredAndServingGoesOn()
{
    QFETCH(KMRPacket, request);
    QFETCH(quint32, replyId);
    module->start();
    log.clear();
    QByteArray bytes = wire(request);
    // The ping follows in the same stream. The bad message's size field is correct, so its end is
    // known and the ping can still be found behind it.
    bytes += wire(encodePing({99}));

    // The warning is required, not just silenced: Qt Test fails a test whose expected message does
    // not appear.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^refused message: ")));
    module->receiveData(bytes);
    QCOMPARE(module->sent.size(), 2);
    ReplyMessage reply;
    QVERIFY(parseReply(module->sent.at(0).body, reply));
    QCOMPARE(reply.status, quint8(Malformed));
    QCOMPARE(reply.requestId, replyId);
    QCOMPARE(reply.result, quint8(0));
    QVERIFY(!reply.data.isEmpty());
    QVERIFY(log.isEmpty()); // nothing was half served
    QVERIFY(parseReply(module->sent.at(1).body, reply));
    QCOMPARE(reply.requestId, 99u);
    QCOMPARE(reply.status, quint8(Ok));
}

void TestRequestDispatcher::unreadableStreamStartsAfresh_data()
{
    QTest::addColumn<quint32>("size");
    // Size 0 is invalid because a message holds at least its type byte. For the other two rows the
    // receiver must decide from the size field alone, without waiting for that many bytes.
    QTest::newRow("size 0") << 0u;
    QTest::newRow("one above the limit") << kMaxMessageSize + 1;
    QTest::newRow("largest u32") << 0xFFFFFFFFu;
}

void TestRequestDispatcher::unreadableStreamStartsAfresh()
{
    QFETCH(quint32, size);
    char field[4];
    qToLittleEndian(size, field);
    QByteArray bytes = wire(encodePing({1}));
    bytes += QByteArray(field, 4);
    bytes += wire(encodePing({2})); // behind the bad size: lost with the stream

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^refused stream: ")));
    module->receiveData(bytes);
    // The ping ahead of the bad size was answered, the one behind it was not: once a size cannot
    // be trusted, there is no telling where the next message begins.
    QCOMPARE(module->sent.size(), 1);
    module->sent.clear();
    // Without a connection there is nothing to close: the next bytes start a new stream.
    QCOMPARE(serveOne(encodePing({3})).requestId, 3u);
}

void TestRequestDispatcher::messagesSplitAnywhereAreServedOnce()
{
    QByteArray stream;
    for (quint32 id = 1; id <= 30; ++id) {
        // Ids divisible by 3 read the label, the others write their own number into level, so the
        // final value shows which write came last.
        stream += wire(id % 3 ? encodeWrite({id, kProbeId, QStringLiteral("level"), 0, floatBytes(float(id))})
                              : encodeRead({id, kProbeId, QStringLiteral("label"), 0}));
    }
    // Pieces of 1 to 3 bytes cut through the size field itself, while 64 can hold the end of one
    // message and the start of another. Each pass ends on a message boundary, so the next starts
    // with nothing left over.
    for (const int piece : {1, 2, 3, 7, 64}) {
        module->sent.clear();
        for (int at = 0; at < stream.size(); at += piece)
            module->receiveData(stream.mid(at, piece));
        QCOMPARE(module->sent.size(), 30);
        for (int i = 0; i < 30; ++i) {
            ReplyMessage reply;
            QVERIFY(parseReply(module->sent.at(i).body, reply));
            QCOMPARE(reply.requestId, quint32(i + 1));
            QCOMPARE(reply.status, quint8(Ok));
        }
    }
    // Request 30 is a read, so 29 was the last value written.
    QCOMPARE(*module->probe->level.valuePtr, 29.0f);
}

// The most data one Reply carries: the message less its type, id, status,
// result and blob count.
constexpr int kLargestData = int(kMaxMessageSize) - 1 - 4 - 1 - 1 - 4;

void TestRequestDispatcher::oversizedAnswerIsTooLarge_data()
{
    QTest::addColumn<int>("meta");
    QTest::addColumn<QByteArray>("written"); // into `out` directly for meta 0, else by a Write
    QTest::addColumn<int>("answerBytes");    // what the read would carry
    // A reply spends 11 bytes on its type, id, status, result and blob count. This row and the
    // next lie on either side of what remains, so counting one of these fields wrongly fails one
    // of them.
    QTest::newRow("value that just fits") << 0 << QByteArray(kLargestData, 'x') << kLargestData;
    QTest::newRow("value one byte too long")
        << 0 << QByteArray(kLargestData + 1, 'x') << kLargestData + 1;
    // 400,000 bytes that are no UTF-8: each becomes U+FFFD, three bytes when read.
    QTest::newRow("text that grows when decoded")
        << int(ObjectBase::Text3) << QByteArray(400000, '\xFF') << 1200000;
}

// An answer too large for one message is refused with a status of its own
// and a text saying how large, never with an oversized message; the codec's
// result (true for a value or a text) is kept.
void TestRequestDispatcher::oversizedAnswerIsTooLarge()
{
    QFETCH(int, meta);
    QFETCH(QByteArray, written);
    QFETCH(int, answerBytes);
    // "out" lacks Writable, so a Write of its value would be refused and the bytes are stored
    // directly. Its text attributes accept a Write all the same, as the expected Ok shows.
    if (meta == ObjectBase::Value)
        *module->probe->out.valuePtr = written;
    else
        QCOMPARE(serveOne(encodeWrite({1, kProbeId, QStringLiteral("out"), meta, written})).status,
                 quint8(Ok));

    const bool fitting = answerBytes <= kLargestData;
    // The warning may be announced only for answers that are refused, because an expected message
    // that never comes fails the test.
    if (!fitting)
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^refused message: reply to request 2: "
                                                            "the answer is %1 bytes long")
                                                 .arg(answerBytes)));
    const ReplyMessage reply = serveOne(encodeRead({2, kProbeId, QStringLiteral("out"), meta}));
    QCOMPARE(reply.requestId, 2u);
    QCOMPARE(int(reply.result), 1);
    // The refusal is a message too, so it must keep to the same size limit as the answer it
    // replaces.
    QVERIFY(fits(module->sent.first()));
    if (fitting) {
        QCOMPARE(reply.status, quint8(Ok));
        QCOMPARE(reply.data.size(), answerBytes);
    } else {
        QCOMPARE(reply.status, quint8(TooLarge));
        QCOMPARE(QString::fromUtf8(reply.data),
                 QStringLiteral("the answer is %1 bytes long; a reply carries %2 bytes at most")
                     .arg(answerBytes)
                     .arg(kLargestData));
    }
}

void TestRequestDispatcher::objectAccessedReportsServedObjects()
{
    QSignalSpy accessed(module, &ModuleBaseAppKMR::objectAccessed);
    QByteArray bytes;
    bytes += wire(encodeWrite({1, kProbeId, QStringLiteral("level"), 0, floatBytes(2.0f)}));
    bytes += wire(encodeRead({2, kProbeId, QStringLiteral("out"), 0}));
    bytes += wire(encodeRead({3, kProbeId, QStringLiteral("nothing"), 0})); // not served: not reported
    bytes += wire(encodePing({4}));
    bytes += wire(encodeWrite({5, kProbeId, QStringLiteral("out"), 0, QByteArray()})); // refused, but reached
    module->receiveData(bytes);
    // Of the five requests, 1, 2 and 5 reached an object. The signal carries the component id as
    // its first argument and the object name as its second.
    QCOMPARE(accessed.size(), 3);
    QCOMPARE(accessed.at(0).at(0).toUInt(), kProbeId);
    QCOMPARE(accessed.at(0).at(1).toString(), QStringLiteral("level"));
    QCOMPARE(accessed.at(1).at(1).toString(), QStringLiteral("out"));
    QCOMPARE(accessed.at(2).at(1).toString(), QStringLiteral("out"));
}

// A window refreshes at its own pace: one signal for any number of requests,
// until it takes the marks; requests that reach no component mark nothing.
void TestRequestDispatcher::accessMarksSignalledOnceUntilTaken()
{
    QSignalSpy marked(module, &ModuleBaseAppKMR::objectsAccessed);
    QByteArray bytes = wire(encodePing({1}));
    // The id belongs to no component, so neither this read nor the ping before it leaves a mark.
    bytes += wire(encodeRead({2, kProbeId + 1, QStringLiteral("out"), 0}));
    module->receiveData(bytes);
    QCOMPARE(marked.size(), 0);
    QVERIFY(module->takeAccessedComponents().isEmpty());

    bytes.clear();
    for (quint32 id = 3; id < 40; ++id)
        bytes +=
            wire(encodeWrite({id, kProbeId, QStringLiteral("level"), 0, floatBytes(float(id))}));
    module->receiveData(bytes);
    serveOne(encodeRead({40, kProbeId, QStringLiteral("out"), 0}));
    // 37 writes in one stream and a read in a separate call gave a single signal, since the marks
    // had not been taken in between.
    QCOMPARE(marked.size(), 1);
    QCOMPARE(module->takeAccessedComponents(), QVector<quint32>{kProbeId});
    // Taking the marks empties them, so asking again returns nothing. It also lets the next
    // request signal anew, which the read below relies on.
    QVERIFY(module->takeAccessedComponents().isEmpty());

    serveOne(encodeRead({41, kProbeId, QStringLiteral("out"), 0}));
    QCOMPARE(marked.size(), 2);
    QCOMPARE(module->takeAccessedComponents(), QVector<quint32>{kProbeId});
}

// packetSent and objectAccessed reach whoever is connected at the time of
// the message, however often listeners were connected and disconnected
// before, and whether they went by disconnect() or by being destroyed.
void TestRequestDispatcher::listenersMayComeAndGoAtAnyTime()
{
    // The base class is used here so that its own sendPacket() runs instead of the capturing
    // override.
    ModuleBaseAppKMR plain(QStringLiteral("Plain"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("1"));
    plain.declareComponent(new ProbeComponent);
    const QByteArray read = wire(encodeRead({1, kProbeId, QStringLiteral("out"), 0}));
    plain.receiveData(read); // served with nobody listening

    // The spy is held by pointer so that reset() can destroy it halfway through. The request that
    // follows must then be served without reaching for the listener that is gone.
    auto sent = std::make_unique<QSignalSpy>(&plain, &ModuleBaseAppKMR::packetSent);
    plain.receiveData(read);
    QCOMPARE(sent->size(), 1);
    QCOMPARE(sent->at(0).at(0).value<KMRPacket>().type, quint8(Reply));
    sent.reset();
    plain.receiveData(read);

    int heard = 0;
    QMetaObject::Connection connection =
        connect(&plain, &ModuleBaseAppKMR::objectAccessed, [&heard] { ++heard; });
    // This spy stays connected to the end and counts all three later requests, while heard misses
    // the one served between disconnect() and the new connection, ending at 2.
    QSignalSpy sentAgain(&plain, &ModuleBaseAppKMR::packetSent);
    plain.receiveData(read);
    QCOMPARE(heard, 1);
    QCOMPARE(sentAgain.size(), 1);
    disconnect(connection);
    plain.receiveData(read);
    QCOMPARE(heard, 1);
    QCOMPARE(sentAgain.size(), 2);
    connection = connect(&plain, &ModuleBaseAppKMR::objectAccessed, [&heard] { ++heard; });
    plain.receiveData(read);
    QCOMPARE(heard, 2);
    QCOMPARE(sentAgain.size(), 3);
}

void TestRequestDispatcher::randomInputNeverBreaksServing()
{
    // Plausible messages with random types and bodies, and random bytes, in
    // random pieces: every message gets exactly one valid Reply until a bad
    // size breaks the stream, and the module serves afterwards.
    QRandomGenerator random(20240611);
    // Most rounds provoke refusals, each with its warning. They are swallowed here, and the
    // earlier handler is put back after the loop.
    QtMessageHandler quiet = [](QtMsgType, const QMessageLogContext &, const QString &) {};
    const QtMessageHandler previous = qInstallMessageHandler(quiet);
    const quint8 types[] = {Read, Write, Describe, Ping, Hello, 0x00, 0xFF};
    for (int round = 0; round < 200; ++round) {
        QByteArray stream;
        int messages = 0;
        const int count = random.bounded(1, 20);
        for (int i = 0; i < count; ++i) {
            KMRPacket packet;
            packet.type = types[random.bounded(int(sizeof(types)))];
            if (random.bounded(2)) {
                // The meta value number runs from -2 to 11, one step or more beyond 0..10 on both
                // sides, and the payload from 0 to 7 bytes, so some writes fit the float and
                // others do not.
                packet = encodeWrite({quint32(i), kProbeId, QStringLiteral("level"), random.bounded(-2, 12),
                                      QByteArray(random.bounded(8), char(random.bounded(256)))});
            }
            // Up to 23 bytes are added: for a message of a random type they are its whole body,
            // for a Write they are trailing bytes that make it malformed.
            const int extra = random.bounded(24);
            for (int b = 0; b < extra; ++b)
                packet.body.append(char(random.bounded(256)));
            // One message in four is cut by anything from nothing to its whole body. The + 1 also
            // keeps the bound above zero when the body is empty.
            if (random.bounded(4) == 0)
                packet.body.chop(random.bounded(packet.body.size() + 1));
            // wire() computes the size field after the body was damaged, so the framing stays
            // intact and every message can be expected to get its reply.
            stream += wire(packet);
            ++messages;
        }
        module->sent.clear();
        for (int at = 0; at < stream.size();) {
            const int piece = random.bounded(1, 40);
            module->receiveData(stream.mid(at, piece));
            at += piece;
        }
        QCOMPARE(module->sent.size(), messages);
        for (const KMRPacket &packet : qAsConst(module->sent)) {
            ReplyMessage reply;
            QCOMPARE(packet.type, quint8(Reply));
            QVERIFY(parseReply(packet.body, reply));
            QVERIFY(reply.status <= Malformed);
        }
        // Bytes that may hold any size field, to a module of their own.
        CaptureModule victim;
        // A new module is used per round because random bytes may end inside a message, and what
        // came next would be taken for its remainder. The number of replies cannot be predicted,
        // so just their type is checked.
        for (int piece = random.bounded(1, 8); piece > 0; --piece) {
            QByteArray garbage;
            for (int b = random.bounded(64); b > 0; --b)
                garbage.append(char(random.bounded(256)));
            victim.receiveData(garbage);
        }
        for (const KMRPacket &packet : qAsConst(victim.sent))
            QCOMPARE(packet.type, quint8(Reply));
    }
    qInstallMessageHandler(previous);
    // The module that went through all the rounds must still answer, which shows that no half-read
    // message was left in its stream.
    QCOMPARE(serveOne(encodePing({12345})).requestId, 12345u);
}

QTEST_GUILESS_MAIN(TestRequestDispatcher)
#include "tst_requestdispatcher.moc"
