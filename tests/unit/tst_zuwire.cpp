// The wire format: exact byte layouts, round trips, what the parsers refuse,
// the str length cut, and the incremental decoder over arbitrary pieces and
// unreadable sizes.
#include "tests/support/testbytes.h"
#include "zutools/zuwire.h"

#include <QtTest>

using namespace zu::wire;

namespace {

using zutest::hex;

// Checks the encoders, the parsers, the in-place views and the stream decoder of the wire format
// against one another and against bytes written out by hand. On the wire a message is a 32-bit
// little-endian size, a type byte and a body; the size counts the type byte and the body but not
// itself. wire() gives the full bytes of a packet, and reencode() parses a body and encodes the
// result again, so that a test can compare both ends. The tests share no state: each builds its
// own packets and decoders, and some take their rows from the slot of the same name ending in
// _data.
QByteArray wire(const KMRPacket &packet)
{
    QByteArray bytes;
    // The result is not looked at: a packet over the size limit is refused and leaves the array as
    // it was, so it would come out here as an empty array.
    appendMessage(bytes, packet);
    return bytes;
}

// Parses `packet` as the message its type says and encodes it again.
KMRPacket reencode(const KMRPacket &packet, bool *ok)
{
    *ok = false;
    // Each case encodes even when the parser refused the body, so the returned packet means
    // something only if `*ok` is true.
    switch (packet.type) {
    case Hello: {
        HelloMessage m;
        *ok = parseHello(packet.body, m);
        return encodeHello(m);
    }
    case Reply: {
        ReplyMessage m;
        *ok = parseReply(packet.body, m);
        return encodeReply(m);
    }
    case Event: {
        EventMessage m;
        *ok = parseEvent(packet.body, m);
        return encodeEvent(m);
    }
    case Read: {
        ReadMessage m;
        *ok = parseRead(packet.body, m);
        return encodeRead(m);
    }
    case Write: {
        WriteMessage m;
        *ok = parseWrite(packet.body, m);
        return encodeWrite(m);
    }
    case Describe:
    // Describe and Ping have the same body, a single id, so one parser serves both and only the
    // type decides which encoder runs.
    case Ping: {
        IdMessage m;
        *ok = parseId(packet.body, m);
        return packet.type == Ping ? encodePing(m) : encodeDescribe(m);
    }
    case Goodbye: {
        GoodbyeMessage m;
        *ok = parseGoodbye(packet.body, m);
        return encodeGoodbye(m);
    }
    // A type without a case leaves `*ok` false, so a row with such a packet fails instead of
    // passing unparsed.
    default:
        return {};
    }
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// it is named after, which then runs once per row. A new test has to be declared here to run at
// all.
class TestZuWire : public QObject
{
    Q_OBJECT

private slots:
    void layout_data();
    void layout();
    void fieldsSurviveRoundTrip();
    void parsersRefuseCutAndTrailingBodies_data();
    void parsersRefuseCutAndTrailingBodies();
    void inPlaceParsersAgreeWithCopyingOnes_data();
    void inPlaceParsersAgreeWithCopyingOnes();
    void replyBuiltInPlaceMatchesEncoded_data();
    void replyBuiltInPlaceMatchesEncoded();
    void longStrCutAtCharacterBoundary();
    void leadingRequestId_data();
    void leadingRequestId();
    void sizeLimitOnAppend();
    void decoderTakesAnyPieces();
    void decoderRefusesUnreadableSizes_data();
    void decoderRefusesUnreadableSizes();
    void decoderAcceptsLargestMessage();
    void decoderViewsPointIntoWhatWasGiven();
};

void TestZuWire::layout_data()
{
    // QFETCH finds a column by this name and its type, so both must match the variable declared in
    // the test.
    QTest::addColumn<KMRPacket>("packet");
    QTest::addColumn<QByteArray>("bytes");

    // The size is 0x10 = 16: type 1, version 2, name length 2, name 5, blob count 4, blob 2. Names
    // carry a 16-bit length, blobs a 32-bit one.
    QTest::newRow("Hello") << encodeHello({1, QStringLiteral("Gorvy"), QByteArray("{}")})
                           << hex("10000000 01 0100 0500 476f727679 02000000 7b7d");
    // The id 0x01020304 has four different bytes, so a wrong byte order shows: it must come out as
    // 04 03 02 01.
    QTest::newRow("Reply") << encodeReply({0x01020304, NotWritable, 1, QByteArray("\xAA", 1)})
                           << hex("0c000000 02 04030201 04 01 01000000 aa");
    // The name is one character but two bytes in UTF-8, so its length field must say 2: lengths
    // count bytes. The empty blob still writes its four-byte count.
    QTest::newRow("Event") << encodeEvent({0xA1B2C3D4, QStringLiteral("é"), QByteArray()})
                           << hex("0d000000 03 d4c3b2a1 0200 c3a9 00000000");
    // The meta value is signed; -1 goes out as four ff bytes.
    QTest::newRow("Read") << encodeRead({7, 0x11223344, QStringLiteral("ab"), -1})
                          << hex("11000000 10 07000000 44332211 0200 6162 ffffffff");
    QTest::newRow("Write") << encodeWrite({8, 1, QStringLiteral("x"), 9, hex("0000803f")})
                           << hex("18000000 11 08000000 01000000 0100 78 09000000 04000000 0000803f");
    QTest::newRow("Describe") << encodeDescribe({0xFFFFFFFF}) << hex("05000000 12 ffffffff");
    QTest::newRow("Ping") << encodePing({0}) << hex("05000000 13 00000000");
    QTest::newRow("Goodbye") << encodeGoodbye({Refused, QStringLiteral("busy")})
                             << hex("08000000 14 01 0400 62757379");
}

void TestZuWire::layout()
{
    QFETCH(KMRPacket, packet);
    QFETCH(QByteArray, bytes);
    // Both sides are turned into spaced hex so that a failure prints readable bytes.
    QCOMPARE(wire(packet).toHex(' '), bytes.toHex(' '));
}

void TestZuWire::fieldsSurviveRoundTrip()
{
    // The last character takes three bytes in UTF-8, so the name is 12 characters but 14 bytes,
    // and a mix-up of the two would shift the fields behind it.
    const QString name = QStringLiteral("inControlA ✓");
    // The blob starts with a zero byte, so code that took it for a zero-terminated string would
    // lose it all.
    const QByteArray blob = hex("00ff7b5c7d");

    ReadMessage read;
    QVERIFY(parseRead(encodeRead({1, 2, name, -7}).body, read));
    QCOMPARE(read.requestId, 1u);
    QCOMPARE(read.componentId, 2u);
    QCOMPARE(read.objectName, name);
    QCOMPARE(read.meta, -7);

    WriteMessage write;
    QVERIFY(parseWrite(encodeWrite({3, 4, name, 10, blob}).body, write));
    QCOMPARE(write.requestId, 3u);
    QCOMPARE(write.componentId, 4u);
    QCOMPARE(write.objectName, name);
    QCOMPARE(write.meta, 10);
    QCOMPARE(write.payload, blob);

    ReplyMessage reply;
    QVERIFY(parseReply(encodeReply({5, Malformed, 0, blob}).body, reply));
    QCOMPARE(reply.requestId, 5u);
    // The field is a plain quint8; the cast gives QCOMPARE the same type on both sides.
    QCOMPARE(reply.status, quint8(Malformed));
    QCOMPARE(reply.data, blob);

    EventMessage event;
    QVERIFY(parseEvent(encodeEvent({6, name, blob}).body, event));
    QCOMPARE(event.componentId, 6u);
    QCOMPARE(event.objectName, name);
    QCOMPARE(event.value, blob);

    HelloMessage hello;
    QVERIFY(parseHello(encodeHello({1, name, blob}).body, hello));
    QCOMPARE(hello.version, quint16(1));
    QCOMPARE(hello.moduleName, name);
    QCOMPARE(hello.description, blob);

    GoodbyeMessage goodbye;
    QVERIFY(parseGoodbye(encodeGoodbye({Refused, name}).body, goodbye));
    QCOMPARE(goodbye.kind, quint8(Refused));
    QCOMPARE(goodbye.reason, name);
}

void TestZuWire::parsersRefuseCutAndTrailingBodies_data()
{
    QTest::addColumn<KMRPacket>("packet");
    QTest::newRow("Hello") << encodeHello({1, QStringLiteral("m"), QByteArray("{}")});
    QTest::newRow("Reply") << encodeReply({1, Ok, 1, QByteArray("data")});
    QTest::newRow("Event") << encodeEvent({1, QStringLiteral("obj"), QByteArray("v")});
    QTest::newRow("Read") << encodeRead({1, 2, QStringLiteral("obj"), 0});
    QTest::newRow("Write") << encodeWrite({1, 2, QStringLiteral("obj"), 0, QByteArray("pay")});
    QTest::newRow("Ping") << encodePing({1});
    QTest::newRow("Goodbye") << encodeGoodbye({Closing, QStringLiteral("bye")});
}

void TestZuWire::parsersRefuseCutAndTrailingBodies()
{
    QFETCH(KMRPacket, packet);
    bool ok = false;
    // The whole body must first be accepted and come back unchanged; otherwise the refusals below
    // would prove nothing.
    QCOMPARE(reencode(packet, &ok).body, packet.body);
    QVERIFY(ok);
    // Every shorter body overruns a field somewhere; every longer one trails.
    for (int length = 0; length < packet.body.size(); ++length) {
        KMRPacket cut{packet.type, packet.body.left(length)};
        reencode(cut, &ok);
        QVERIFY2(!ok, qPrintable(QStringLiteral("accepted %1 of %2 bytes").arg(length).arg(packet.body.size())));
    }
    // One zero byte too many is enough: a parser must use up the body exactly, not just find its
    // fields in it.
    reencode(KMRPacket{packet.type, packet.body + '\0'}, &ok);
    QVERIFY(!ok);
}

void TestZuWire::inPlaceParsersAgreeWithCopyingOnes_data()
{
    QTest::addColumn<KMRPacket>("packet");
    const QString name = QStringLiteral("inControlA ✓");
    const KMRPacket read = encodeRead({1, 2, name, -7});
    const KMRPacket write = encodeWrite({3, 4, name, 10, hex("00ff7b5c7d")});
    QTest::newRow("Read") << read;
    QTest::newRow("Write") << write;
    QTest::newRow("Read, empty name") << encodeRead({5, 6, QString(), 0});
    QTest::newRow("Write, empty payload")
        << encodeWrite({7, 8, QStringLiteral("o"), 0, QByteArray()});
    // Rows that both parsers must refuse matter as much as the good ones, since the test compares
    // the verdicts and not only the fields.
    QTest::newRow("Read cut short") << KMRPacket{Read, read.body.left(read.body.size() - 1)};
    QTest::newRow("Read with a byte behind") << KMRPacket{Read, read.body + '\0'};
    // Twelve bytes hold the two ids (8), the name length (2) and just 2 of the name's 14 bytes.
    QTest::newRow("Write, name overruns") << KMRPacket{Write, write.body.left(12)};
    KMRPacket hugeBlob = write;
    // The count sits 9 bytes before the end: 4 of its own and 5 of blob. The blob starts at offset
    // 32, and 32 + 0xFFFFFFF0 wraps to 16 in 32 bits, which is less than the body's 37 bytes, so a
    // bounds check that adds in 32 bits would accept it. data() detaches the copy, so `write`
    // keeps its bytes for the last row.
    qToLittleEndian<quint32>(0xFFFFFFF0u, hugeBlob.body.data() + hugeBlob.body.size() - 9);
    QTest::newRow("Write, blob count near 4 GiB") << hugeBlob;
    QTest::newRow("Write with a byte behind") << KMRPacket{Write, write.body + '\0'};
}

// The fields a Read and a Write share, parsed in place and by copying.
template <typename Copied>
void compareCommonFields(const ReadRequestView &view, const Copied &copied, const QByteArray &body)
{
    // A QCOMPARE that fails here returns from this helper only; the calling test is marked as
    // failed but goes on.
    QCOMPARE(view.requestId, copied.requestId);
    QCOMPARE(view.componentId, copied.componentId);
    QCOMPARE(QString::fromUtf8(view.objectName, view.objectNameSize), copied.objectName);
    QCOMPARE(view.meta, copied.meta);
    // The name must point into the body itself; a pointer to a copy would fail here even with
    // equal text.
    QVERIFY(view.objectName >= body.constData() &&
            view.objectName <= body.constData() + body.size());
}

// The in-place parsers accept exactly what the copying ones accept, and
// their fields point at the same bytes.
void TestZuWire::inPlaceParsersAgreeWithCopyingOnes()
{
    QFETCH(KMRPacket, packet);
    const QByteArray &body = packet.body;
    // Whatever is not a Read is parsed as a Write, so the rows may hold only these two types.
    if (packet.type == Read) {
        ReadMessage copied;
        ReadRequestView view;
        const bool ok = parseRead(body, copied);
        QCOMPARE(parseRead(body.constData(), body.size(), view), ok);
        if (ok)
            compareCommonFields(view, copied, body);
    } else {
        WriteMessage copied;
        WriteRequestView view;
        const bool ok = parseWrite(body, copied);
        QCOMPARE(parseWrite(body.constData(), body.size(), view), ok);
        if (!ok)
            return;
        compareCommonFields(view, copied, body);
        QCOMPARE(QByteArray(view.payload, view.payloadSize), copied.payload);
        // The payload is the last field, so it must end exactly where the body ends, also when it
        // is empty.
        QCOMPARE(view.payload + view.payloadSize, body.constData() + body.size());
    }
}

void TestZuWire::replyBuiltInPlaceMatchesEncoded_data()
{
    QTest::addColumn<QByteArray>("before"); // what the array held from the last reply
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty array, no data") << QByteArray() << QByteArray();
    QTest::newRow("empty array, data") << QByteArray() << hex("a50007");
    QTest::newRow("longer reply before") << QByteArray(300, 'x') << hex("01");
    // 70000 bytes do not fit in 16 bits, so the count needs its full 32-bit width.
    QTest::newRow("shorter reply before") << QByteArray("ab") << QByteArray(70000, 'd');
}

void TestZuWire::replyBuiltInPlaceMatchesEncoded()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, data);
    QByteArray body = before;
    // The order is fixed: start discards the old content and writes the head, the data is appended
    // behind it, and finish completes the reply with its last argument and the count, which is
    // known only now.
    startReplyBody(body, 0x01020304, NotReadable);
    body.append(data);
    finishReplyBody(body, 1);
    QCOMPARE(body.toHex(' '), encodeReply({0x01020304, NotReadable, 1, data}).body.toHex(' '));
}

void TestZuWire::longStrCutAtCharacterBoundary()
{
    // 2-byte characters across the 65535-byte limit: the cut must not leave
    // half a character behind.
    const QString text(40000, QChar(0x00E9));
    ReadMessage read;
    const KMRPacket packet = encodeRead({1, 2, text, 3});
    QVERIFY(parseRead(packet.body, read));
    // 40000 characters would take 80000 bytes. 65535 is odd, so 32767 whole characters fit, in
    // 65534 bytes, and the last byte stays unused.
    QCOMPARE(read.objectName, QString(32767, QChar(0x00E9)));
    // The field behind the name still reads correctly, so the length written matches the bytes
    // after the cut.
    QCOMPARE(read.meta, 3);

    const QString ascii(70000, QLatin1Char('a'));
    QVERIFY(parseRead(encodeRead({1, 2, ascii, 3}).body, read));
    // With one-byte characters the limit itself is reached.
    QCOMPARE(read.objectName.size(), kMaxStrBytes);
}

void TestZuWire::leadingRequestId_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<quint32>("id");
    QTest::newRow("empty") << QByteArray() << 0u;
    // Fewer than four bytes hold no id, and the answer is 0 instead of a partial value.
    QTest::newRow("three bytes") << hex("010203") << 0u;
    QTest::newRow("four bytes") << hex("01020304") << 0x04030201u;
    QTest::newRow("more bytes") << hex("ffffffff00") << 0xFFFFFFFFu;
}

void TestZuWire::leadingRequestId()
{
    QFETCH(QByteArray, body);
    QFETCH(quint32, id);
    // The qualified name is needed: inside the class, the plain name means this test slot.
    QCOMPARE(zu::wire::leadingRequestId(body), id);
}

void TestZuWire::sizeLimitOnAppend()
{
    QByteArray out("prefix");
    // The limit covers the type byte as well, so the largest body is one byte shorter than the
    // limit.
    const KMRPacket largest{Reply, QByteArray(int(kMaxMessageSize) - 1, 'x')};
    QVERIFY(fits(largest));
    QVERIFY(appendMessage(out, largest));
    // The 6 bytes of "prefix", the 4-byte size field, which the limit does not count, and the
    // message.
    QCOMPARE(out.size(), 6 + 4 + int(kMaxMessageSize));

    out = "prefix";
    const KMRPacket tooLarge{Reply, QByteArray(int(kMaxMessageSize), 'x')};
    QVERIFY(!fits(tooLarge));
    QVERIFY(!appendMessage(out, tooLarge));
    // A refused message must leave nothing behind, not even a size field, or the stream would be
    // out of step from there on.
    QCOMPARE(out, QByteArray("prefix"));
}

void TestZuWire::decoderTakesAnyPieces()
{
    // The third packet has an unknown type and an empty body: its size is 1, the smallest the
    // decoder accepts, and the decoder hands the type on without judging it.
    const QList<KMRPacket> packets{encodePing({1}), encodeWrite({2, 3, QStringLiteral("o"), 0, QByteArray(300, 'w')}),
                                   KMRPacket{0x7F, QByteArray()}, encodeRead({4, 5, QStringLiteral("p"), 1})};
    QByteArray stream;
    for (const KMRPacket &packet : packets)
        stream += wire(packet);

    // The stream is 358 bytes long. Pieces of 1 to 3 bytes split the size fields, 301 ends inside
    // the second message, and the last value brings all messages at once.
    for (const int piece : {1, 2, 3, 5, 13, 301, int(stream.size())}) {
        StreamDecoder decoder;
        QList<KMRPacket> decoded;
        for (int at = 0; at < stream.size(); at += piece) {
            decoder.append(stream.mid(at, piece));
            KMRPacket packet;
            StreamDecoder::Result result;
            // One piece may complete several messages, so the decoder is drained before the next
            // append; it must then ask for more and not report an error.
            while ((result = decoder.next(packet)) == StreamDecoder::MessageReady)
                decoded.append(packet);
            QCOMPARE(result, StreamDecoder::NeedMore);
        }
        QCOMPARE(decoded.size(), packets.size());
        for (int i = 0; i < packets.size(); ++i) {
            QCOMPARE(decoded.at(i).type, packets.at(i).type);
            QCOMPARE(decoded.at(i).body, packets.at(i).body);
        }
        QCOMPARE(decoder.buffered(), 0);
    }
}

void TestZuWire::decoderRefusesUnreadableSizes_data()
{
    QTest::addColumn<QByteArray>("sizeField");
    QTest::newRow("0") << hex("00000000");
    // Read as little-endian this is 0x00100001, one more than the limit of 1048576.
    QTest::newRow("limit + 1") << hex("01001000");
    QTest::newRow("0xFFFFFFFF") << hex("ffffffff");
}

void TestZuWire::decoderRefusesUnreadableSizes()
{
    QFETCH(QByteArray, sizeField);
    StreamDecoder decoder;
    // The message before the bad size must still be delivered; the one behind it must not, because
    // after a size that cannot be trusted nobody knows where the next message starts.
    decoder.append(wire(encodePing({1})) + sizeField + wire(encodePing({2})));
    KMRPacket packet;
    QCOMPARE(decoder.next(packet), StreamDecoder::MessageReady);
    QString error;
    QCOMPARE(decoder.next(packet, &error), StreamDecoder::Fatal);
    QVERIFY(error.contains(QLatin1String("size")));
    QCOMPARE(decoder.buffered(), 0);
    // Stays refused, whatever comes, until reset.
    decoder.append(wire(encodePing({3})));
    QCOMPARE(decoder.next(packet), StreamDecoder::Fatal);
    decoder.reset();
    decoder.append(wire(encodePing({4})));
    QCOMPARE(decoder.next(packet), StreamDecoder::MessageReady);
    QCOMPARE(packet.body, encodePing({4}).body);
}

void TestZuWire::decoderAcceptsLargestMessage()
{
    StreamDecoder decoder;
    const QByteArray message = wire(KMRPacket{Write, QByteArray(int(kMaxMessageSize) - 1, 'b')});
    // Just the size field, which is enough for the decoder to refuse a size but not to deliver a
    // message.
    decoder.append(message.left(4));
    KMRPacket packet;
    QCOMPARE(decoder.next(packet), StreamDecoder::NeedMore); // the size is fine; the rest is awaited
    decoder.append(message.mid(4));
    QCOMPARE(decoder.next(packet), StreamDecoder::MessageReady);
    QCOMPARE(packet.body.size(), int(kMaxMessageSize) - 1);
}

// A view is the message inside the decoder, whole, however it arrived, and it
// stays what it was while the reader takes it, before the next call.
void TestZuWire::decoderViewsPointIntoWhatWasGiven()
{
    const QList<KMRPacket> packets{
        encodeWrite({1, 2, QStringLiteral("o"), 0, QByteArray(5000, 'w')}), encodePing({3}),
        KMRPacket{0x7F, QByteArray()}, encodeRead({4, 5, QStringLiteral("p"), 1})};
    QByteArray stream;
    for (const KMRPacket &packet : packets)
        stream += wire(packet);
    // The first message takes 5024 bytes, so pieces of 4096 split it in two, while the last value
    // puts all four in one append.
    for (const int piece : {1, 7, 4096, int(stream.size())}) {
        StreamDecoder decoder;
        QList<KMRPacket> decoded;
        for (int at = 0; at < stream.size(); at += piece) {
            decoder.append(stream.mid(at, piece));
            StreamDecoder::MessageView view;
            // The bytes are copied out of the view at once, since the next call of the loop may
            // invalidate it.
            while (decoder.next(view) == StreamDecoder::MessageReady)
                decoded.append(KMRPacket{view.type, QByteArray(view.body, view.size)});
        }
        QCOMPARE(decoded.size(), packets.size());
        for (int i = 0; i < packets.size(); ++i) {
            QCOMPARE(decoded.at(i).type, packets.at(i).type);
            QCOMPARE(decoded.at(i).body, packets.at(i).body);
        }
        QCOMPARE(decoder.buffered(), 0);
    }
}

// Supplies main() with a QCoreApplication, which needs no display. The moc file is included below
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestZuWire)
#include "tst_zuwire.moc"
