// The motor command frame: 0x7B, the byte-stuffed payload of two little-endian
// floats, the stuffed checksum, 0x7D. Checked byte for byte against known
// frames, for its length bounds and checksum, and for exact round trips of
// every float bit pattern through the decoder.

#include "motor/motorconstants.h"
#include "motor/motorframe.h"
#include "motor/motorframedecoder.h"
#include "tests/support/testbytes.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cstring>

using motor::FrameDecoder;

namespace {

using zutest::hex;
using zutest::le32;

// Copies the bit pattern, where a cast would convert the number: 0x3f800000 becomes 1.0f and not
// 1065353216.0f.
float fromBits(quint32 bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Results are compared through this, because as floats a NaN never equals itself and -0.0 equals
// 0.0.
quint32 toBits(float f)
{
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The escape, start and end bytes: the three values that may not stand unescaped between the
// delimiters.
bool isFrameByte(quint8 b)
{
    return b == 0x5c || b == 0x7b || b == 0x7d;
}

// Undoes the stuffing between start and end byte, checking on the way that
// the frame is well formed. Empty on any fault (with the reason in `fault`).
QByteArray unstuff(const QByteArray &frame, QString *fault)
{
    // The size is checked first, since front() and back() need a byte to look at, and a single
    // byte can't be both start and end.
    if (frame.size() < 2 || quint8(frame.front()) != 0x7b || quint8(frame.back()) != 0x7d) {
        *fault = QStringLiteral("no start or end byte");
        return {};
    }
    QByteArray inner;
    for (int i = 1; i < frame.size() - 1; ++i) {
        const quint8 b = quint8(frame.at(i));
        if (b == 0x7b || b == 0x7d) {
            *fault = QStringLiteral("frame byte %1 unescaped at %2").arg(b, 0, 16).arg(i);
            return {};
        }
        if (b != 0x5c) {
            inner.append(char(b));
            continue;
        }
        // Without this check an escape as the last inner byte, as in 7B 5C 7D, would take the end
        // byte for its partner.
        if (i + 1 >= frame.size() - 1) {
            *fault = QStringLiteral("escape at the end");
            return {};
        }
        // Stuffing flips bit 0x20, and flipping it again restores the byte: 5C 5B gives 7B, 5C 7C
        // gives 5C, 5C 5D gives 7D.
        const quint8 original = quint8(frame.at(++i)) ^ 0x20u;
        // Escaping a byte that doesn't need it is a fault as well: 5C 41 would give 61. The second
        // XOR turns the value back into the byte as it stood in the frame.
        if (!isFrameByte(original)) {
            *fault = QStringLiteral("escape followed by %1").arg(original ^ 0x20u, 0, 16);
            return {};
        }
        inner.append(char(original));
    }
    // The checksum is still there as the last byte. `fault` is written on a fault alone, so
    // callers pass in an empty string.
    return inner;
}

// A float bit pattern whose bytes are often ones that need stuffing.
quint32 randomBits(QRandomGenerator &gen)
{
    static const quint8 interesting[] = {0x5c, 0x7b, 0x7d, 0x00, 0xff, 0x80, 0x7f, 0x7c, 0x5b};
    quint32 bits = 0;
    for (int i = 0; i < 4; ++i) {
        quint32 byte = gen.bounded(256u);
        // About one byte in three is drawn from the list; evenly random bytes would need stuffing
        // just 3 times in 256. The list also holds 7C and 5B, which are what 5C and 7B turn into
        // behind an escape.
        if (gen.bounded(3u) == 0)
            byte = interesting[gen.bounded(quint32(sizeof interesting))];
        bits |= byte << (8 * i);
    }
    return bits;
}

// Fixed, so a failing pair turns up again in the next run. roundTripRandom uses kSeed + 1 and so
// draws other pairs than frameProperties.
constexpr quint32 kSeed = 0x6f727679;
constexpr int kRandomPairs = 20000;

// Bit patterns that a numeric comparison would get wrong or a conversion
// would alter.
const quint32 kEdgeBits[] = {
    0x7fc00000, // quiet NaN
    0xffc00000, // negative quiet NaN
    0x7f800001, // signalling NaN
    0x7fbfffff, // signalling NaN, all payload bits
    0x7fffffff, // quiet NaN, all payload bits
    0x7fc07b5c, // NaN whose payload needs stuffing
    0xff7d7b5c, // negative NaN, three stuffed bytes
    0x7f800000, // +inf
    0xff800000, // -inf
    0x80000000, // -0.0
    0x00000000, // 0.0
    0x00000001, // smallest denormal
    0x807fffff, // largest negative denormal
    0x007b7d5c, // denormal, three stuffed bytes
    0x7f7fffff, // largest finite
    0x00800000, // smallest normal
    0x5c5c5c5c, // every byte stuffed
    0x7b7b7b7b, 0x7d7d7d7d,
};

} // namespace

// The encoder is held against literal bytes, against unstuff(), which shares no code with it, and
// against the decoder. A mistake that encoder and decoder had in common would pass a round trip
// but not the first two.
class TestMotorFrame : public QObject
{
    Q_OBJECT

private slots:
    void workedExamples_data();
    void workedExamples();
    void appendsToWhatIsThere();
    void lengthBounds_data();
    void lengthBounds();
    void frameProperties();
    void roundTrip_data();
    void roundTrip();
    void roundTripRandom();
    void decodeFrameTakesOneWholeFrame_data();
    void decodeFrameTakesOneWholeFrame();
    void frameAnnotation();
};

void TestMotorFrame::workedExamples_data()
{
    QTest::addColumn<float>("a");
    QTest::addColumn<float>("b");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("checksum");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("zeros") << 0.0f << 0.0f << hex("00 00 00 00 00 00 00 00") << 0x00
                           << hex("7B 00 00 00 00 00 00 00 00 00 7D");
    // The checksum brings the sum to 0 modulo 256: 80 + 3F + 80 + BF = 1FE, the low byte is FE,
    // and 100 - FE = 02.
    QTest::newRow("1, -1") << 1.0f << -1.0f << hex("00 00 80 3F 00 00 80 BF") << 0x02
                           << hex("7B 00 00 80 3F 00 00 80 BF 02 7D");
    QTest::newRow("0.5, 0.25") << 0.5f << 0.25f << hex("00 00 00 3F 00 00 80 3E") << 0x03
                               << hex("7B 00 00 00 3F 00 00 80 3E 03 7D");
    QTest::newRow("-0, 0") << -0.0f << 0.0f << hex("00 00 00 80 00 00 00 00") << 0x80
                           << hex("7B 00 00 00 80 00 00 00 00 80 7D");
    // The sum runs over the bytes before stuffing: 7B + 3F + 5C + 3F = 155, low byte 55, so the
    // checksum is AB.
    QTest::newRow("payload stuffed 7B and 5C")
        << 0.98046875f << 0.859375f << hex("00 00 7B 3F 00 00 5C 3F") << 0xAB
        << hex("7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D");
    QTest::newRow("payload stuffed 7D") << 0.98828125f << 0.0f << hex("00 00 7D 3F 00 00 00 00")
                                        << 0x44 << hex("7B 00 00 5C 5D 3F 00 00 00 00 44 7D");
    // The checksum is stuffed like a payload byte: the sum 1A4 leaves A4, the checksum is 5C, and
    // it goes out as 5C 7C.
    QTest::newRow("checksum 5C") << 1.0f << -0.6484375f << hex("00 00 80 3F 00 00 26 BF") << 0x5C
                                 << hex("7B 00 00 80 3F 00 00 26 BF 5C 7C 7D");
    QTest::newRow("checksum 7B") << 0.0f << 0.7734375f << hex("00 00 00 00 00 00 46 3F") << 0x7B
                                 << hex("7B 00 00 00 00 00 00 46 3F 5C 5B 7D");
    QTest::newRow("checksum 7D") << 0.0f << 0.765625f << hex("00 00 00 00 00 00 44 3F") << 0x7D
                                 << hex("7B 00 00 00 00 00 00 44 3F 5C 5D 7D");
}

void TestMotorFrame::workedExamples()
{
    QFETCH(float, a);
    QFETCH(float, b);
    QFETCH(QByteArray, payload);
    QFETCH(int, checksum);
    QFETCH(QByteArray, frame);

    char packed[motor::kPayloadBytes];
    motor::packPayload(a, b, packed);
    // Compared as hex text, so that a failure prints readable bytes.
    QCOMPARE(QByteArray(packed, motor::kPayloadBytes).toHex(' '), payload.toHex(' '));

    const QByteArray encoded = motor::encodeFrame(a, b);
    QCOMPARE(encoded.toHex(' '), frame.toHex(' '));

    QString fault;
    QCOMPARE(unstuff(encoded, &fault).toHex(' '), (payload + char(checksum)).toHex(' '));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    float decodedA = 0.0f;
    float decodedB = 0.0f;
    QVERIFY(motor::decodeFrame(frame, &decodedA, &decodedB));
    // Bits and not floats, or the row with -0 would pass even if the sign were lost.
    QCOMPARE(toBits(decodedA), toBits(a));
    QCOMPARE(toBits(decodedB), toBits(b));
}

void TestMotorFrame::appendsToWhatIsThere()
{
    QByteArray out("xy");
    const QByteArray payload = hex("00 00 80 3F 00 00 80 BF");
    motor::appendFrame(out, payload.constData(), payload.size());
    QCOMPARE(out.toHex(' '), hex("78 79 7B 00 00 80 3F 00 00 80 BF 02 7D").toHex(' '));

    // No payload: start byte, checksum 0, end byte.
    out.clear();
    // A null pointer is fine with a length of 0. The empty sum gives checksum 0, and the frame is
    // three bytes long.
    motor::appendFrame(out, nullptr, 0);
    QCOMPARE(out.toHex(' '), hex("7B 00 7D").toHex(' '));
}

void TestMotorFrame::lengthBounds_data()
{
    QTest::addColumn<quint32>("a");
    QTest::addColumn<quint32>("b");
    QTest::addColumn<int>("length");

    QTest::newRow("nothing stuffed") << 0x3f800000u << 0xbf800000u << motor::kMinFrameBytes;
    QTest::newRow("one payload byte") << 0x0000005cu << 0x00000000u << 12;
    QTest::newRow("checksum only") << 0x00000000u << 0x000000a4u << 12;       // checksum 5C
    // 8 * 5C = 2E0, low byte E0, so the checksum 20 needs no stuffing: 11 + 8 = 19 bytes.
    QTest::newRow("payload all stuffed") << 0x5c5c5c5cu << 0x5c5c5c5cu << 19; // checksum 20
    // 7B + 3 * 5C + 4 * 7D = 383, low byte 83, so the checksum is 7D. All nine inner bytes are
    // doubled: 11 + 9 = 20.
    QTest::newRow("everything stuffed") << 0x7b5c5c5cu << 0x7d7d7d7du << motor::kMaxFrameBytes;
}

void TestMotorFrame::lengthBounds()
{
    QFETCH(quint32, a);
    QFETCH(quint32, b);
    QFETCH(int, length);

    // The rows use the constants themselves, so the numbers are pinned here: start, 8 payload
    // bytes, checksum and end make 11, and stuffing adds at most 9.
    QCOMPARE(motor::kMinFrameBytes, 11);
    QCOMPARE(motor::kMaxFrameBytes, 20);
    const QByteArray frame = motor::encodeFrame(fromBits(a), fromBits(b));
    QCOMPARE(frame.size(), length);
}

// Every frame is well formed, 11 to 20 bytes long, one byte longer per stuffed
// byte, and its unstuffed payload and checksum add up to 0 modulo 256.
void TestMotorFrame::frameProperties()
{
    QRandomGenerator gen(kSeed);
    QVector<QPair<quint32, quint32>> pairs;
    // Each of the 19 patterns is paired with each, itself included: 361 pairs ahead of the random
    // ones.
    for (quint32 a : kEdgeBits) {
        for (quint32 b : kEdgeBits)
            pairs.append({a, b});
    }
    // The elements of a braced list are evaluated left to right, so the same seed gives the same
    // pairs with any compiler.
    for (int i = 0; i < kRandomPairs; ++i)
        pairs.append({randomBits(gen), randomBits(gen)});

    for (const auto &pair : qAsConst(pairs)) {
        const QByteArray frame = motor::encodeFrame(fromBits(pair.first), fromBits(pair.second));
        const QByteArray context = "a=" + QByteArray::number(pair.first, 16) +
                                   " b=" + QByteArray::number(pair.second, 16) + " frame " +
                                   frame.toHex(' ');
        QVERIFY2(frame.size() >= 11 && frame.size() <= 20, context);

        QString fault;
        const QByteArray inner = unstuff(frame, &fault);
        QVERIFY2(fault.isEmpty(), qPrintable(fault + QLatin1Char(' ') + context));
        // Eight payload bytes and the checksum.
        QCOMPARE(inner.size(), 9);
        QVERIFY2(inner.left(8) == le32(pair.first) + le32(pair.second), context);

        quint8 sum = 0;
        int stuffed = 0;
        for (const char c : inner) {
            // The cast keeps the low byte, so the sum wraps at 256 just as the checksum expects.
            sum = quint8(sum + quint8(c));
            stuffed += isFrameByte(quint8(c)) ? 1 : 0;
        }
        QVERIFY2(sum == 0, context);
        QVERIFY2(frame.size() == 11 + stuffed, context);
    }
}

void TestMotorFrame::roundTrip_data()
{
    QTest::addColumn<quint32>("a");
    QTest::addColumn<quint32>("b");

    // Its bytes 00 00 80 3F need no stuffing, so in a mixed row the stuffed payload bytes come
    // from the pattern under test.
    const quint32 partner = 0x3f800000; // 1.0
    for (quint32 bits : kEdgeBits) {
        QTest::addRow("a=%08x", bits) << bits << partner;
        QTest::addRow("b=%08x", bits) << partner << bits;
        QTest::addRow("both=%08x", bits) << bits << bits;
    }
}

void TestMotorFrame::roundTrip()
{
    QFETCH(quint32, a);
    QFETCH(quint32, b);

    FrameDecoder decoder;
    const QVector<FrameDecoder::Command> commands =
        decoder.feed(motor::encodeFrame(fromBits(a), fromBits(b)));
    // Checked before the indexing below, which would run past the end if no command came back.
    QCOMPARE(commands.size(), 1);
    QCOMPARE(toBits(commands[0].a), a);
    QCOMPARE(toBits(commands[0].b), b);
    QCOMPARE(decoder.framesDiscarded(), quint64(0));
}

// Many random pairs in one stream: every command comes back with its exact
// bit patterns, in order.
void TestMotorFrame::roundTripRandom()
{
    QRandomGenerator gen(kSeed + 1);
    QVector<QPair<quint32, quint32>> pairs;
    QByteArray stream;
    for (int i = 0; i < kRandomPairs; ++i) {
        const QPair<quint32, quint32> pair{randomBits(gen), randomBits(gen)};
        pairs.append(pair);
        // The frames follow each other without a gap, so the decoder has to find each start right
        // behind the previous end.
        stream += motor::encodeFrame(fromBits(pair.first), fromBits(pair.second));
    }

    FrameDecoder decoder;
    const QVector<FrameDecoder::Command> commands = decoder.feed(stream);
    QCOMPARE(commands.size(), pairs.size());
    for (int i = 0; i < pairs.size(); ++i) {
        const QByteArray context = "pair " + QByteArray::number(i) +
                                   " a=" + QByteArray::number(pairs[i].first, 16) +
                                   " b=" + QByteArray::number(pairs[i].second, 16);
        QVERIFY2(toBits(commands[i].a) == pairs[i].first, context);
        QVERIFY2(toBits(commands[i].b) == pairs[i].second, context);
    }
    // Equal commands alone wouldn't show that the decoder threw something away on the way; the
    // three counters do.
    QCOMPARE(decoder.framesDecoded(), quint64(kRandomPairs));
    QCOMPARE(decoder.framesDiscarded(), quint64(0));
    QCOMPARE(decoder.bytesSkipped(), quint64(0));
}

// decodeFrame says yes to exactly one valid frame and nothing around it.
void TestMotorFrame::decodeFrameTakesOneWholeFrame_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("decodes");
    QTest::newRow("one frame") << hex("7B 00 00 00 3F 00 00 80 3E 03 7D") << true;
    QTest::newRow("stuffed") << hex("7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D") << true;
    // The right checksum is 03; with 04 the bytes add up to 01 and not 00.
    QTest::newRow("bad checksum") << hex("7B 00 00 00 3F 00 00 80 3E 04 7D") << false;
    QTest::newRow("a byte behind") << hex("7B 00 00 00 3F 00 00 80 3E 03 7D 00") << false;
    QTest::newRow("a byte before") << hex("00 7B 00 00 00 3F 00 00 80 3E 03 7D") << false;
    // Both frames are valid on their own; the answer is still no, because the call stands for
    // exactly one.
    QTest::newRow("two frames")
        << hex("7B 00 00 00 00 00 00 00 00 00 7D 7B 00 00 00 00 00 00 00 00 00 7D") << false;
    QTest::newRow("short") << hex("7B 00 00 00 3F 00 00 80 03 7D") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestMotorFrame::decodeFrameTakesOneWholeFrame()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, decodes);
    // Null outputs are allowed when just the yes or no is wanted.
    QCOMPARE(motor::decodeFrame(bytes, nullptr, nullptr), decodes);
}

void TestMotorFrame::frameAnnotation()
{
    QCOMPARE(motor::frameAnnotation(hex("7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D")),
             QStringLiteral("motor frame: A 0.98046875, B 0.859375"));
    // Bytes that don't decode get an empty annotation, here because of the wrong checksum, and not
    // a text about the fault.
    QCOMPARE(motor::frameAnnotation(hex("7B 00 00 00 3F 00 00 80 3E 04 7D")), QString());
}

// Nothing here needs a GUI, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestMotorFrame)

#include "tst_motorframe.moc"
