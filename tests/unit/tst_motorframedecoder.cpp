// The streaming decoder of motor command frames: what it takes, what it
// discards and how it finds its way back into a stream, whole or cut into
// chunks of any size, with its three counters.

#include "motor/motorframe.h"
#include "motor/motorframedecoder.h"
#include "tests/support/testbytes.h"

#include <QtTest>

#include <cstring>

using motor::FrameDecoder;

namespace {

using zutest::floatBytes;
using zutest::hex;

// The payloads of decoded commands, 8 bytes each, in order: compared byte for
// byte so that NaNs and -0.0 count.
QByteArray payloads(const QVector<FrameDecoder::Command> &commands)
{
    // Each command adds its a and then its b, eight bytes together, so n commands give 8n bytes.
    // An empty list gives an empty array, which is what rows without a good frame expect.
    QByteArray out;
    for (const FrameDecoder::Command &c : commands)
        out += floatBytes(c.a) + floatBytes(c.b);
    return out;
}

// Known frames and their payloads.
const QByteArray kPlain = hex("7B 00 00 80 3F 00 00 80 BF 02 7D"); // 1.0, -1.0
// Between 7B and 7D a frame holds nine bytes once unstuffed: eight of payload and a checksum that
// brings the sum of all nine to zero modulo 256. Here 80 + 3F + 80 + BF = 1FE, and 1FE + 02 = 200.
const QByteArray kPlainPayload = hex("00 00 80 3F 00 00 80 BF");
// A stuffed byte travels as 5C and the byte with bit 20 flipped: 7B becomes 5C 5B and 5C becomes
// 5C 7C. The checksum is taken over the unstuffed bytes: 7B + 3F + 5C + 3F = 155, and 155 + AB =
// 200.
const QByteArray kStuffed = hex("7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D"); // payload 7B, 5C
const QByteArray kStuffedPayload = hex("00 00 7B 3F 00 00 5C 3F");
// 46 + 3F = 85 needs the checksum 7B, which equals the start byte and so has to be stuffed like
// payload.
const QByteArray kStuffedSum = hex("7B 00 00 00 00 00 00 46 3F 5C 5B 7D"); // checksum 7B
const QByteArray kStuffedSumPayload = hex("00 00 00 00 00 00 46 3F");

} // namespace

// Qt Test pairs slots by name: streams_data() builds the table, then streams() runs once per row.
// Each run makes its own decoder, so the counters start from zero and no row leans on another.
class TestMotorFrameDecoder : public QObject
{
    Q_OBJECT

private slots:
    void streams_data();
    void streams();
    void chunked_data();
    void chunked();
    void splitInTwo_data();
    void splitInTwo();
    void countersAccumulate();
    void resetForgetsFrame();
    void emptyFeed();

private:
    // A stream with every kind of fault between good frames, and what it holds.
    static QByteArray mixedStream();
    static QByteArray mixedPayloads();
    // Typed quint64 like the counters, because QCOMPARE wants one type on both sides. Both numbers
    // must change together with mixedStream().
    static constexpr quint64 kMixedDiscarded = 5;
    static constexpr quint64 kMixedSkipped = 4;
};

QByteArray TestMotorFrameDecoder::mixedStream()
{
    // Discarded are the cut kStuffed.left(5), the frame with 5C 41, the one with 5C before 7D, the
    // eight-byte one and 7B 00 5C: five. Skipped are a, b, the lone 7D and the final 5C: four.
    return QByteArray("ab") + kPlain + kStuffed.left(5) + kStuffedSum + hex("7D") +
           hex("7B 00 00 5C 41 3F 00 00 80 BF 02 7D") + kStuffed +
           hex("7B 00 00 80 3F 00 00 80 BF 5C 7D") + kPlain + hex("7B 00 80 3F 00 00 80 BF 02 7D") +
           kStuffedSum + hex("7B 00 5C") + kStuffed + hex("5C");
}

QByteArray TestMotorFrameDecoder::mixedPayloads()
{
    // Six good frames in stream order. The last one counts although an open escape stands right
    // before its start byte.
    return kPlainPayload + kStuffedSumPayload + kStuffedPayload + kPlainPayload +
           kStuffedSumPayload + kStuffedPayload;
}

void TestMotorFrameDecoder::streams_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("expected");
    // A broken frame adds one here however long it is, and its bytes do not go into skipped, which
    // counts bytes outside frames.
    QTest::addColumn<int>("discarded");
    QTest::addColumn<int>("skipped");

    // Good frames.
    QTest::newRow("plain") << kPlain << kPlainPayload << 0 << 0;
    QTest::newRow("stuffed payload") << kStuffed << kStuffedPayload << 0 << 0;
    QTest::newRow("stuffed checksum") << kStuffedSum << kStuffedSumPayload << 0 << 0;
    QTest::newRow("back to back") << kPlain + kStuffed + kStuffedSum
                                  << kPlainPayload + kStuffedPayload + kStuffedSumPayload << 0 << 0;
    QTest::newRow("all zeros") << hex("7B 00 00 00 00 00 00 00 00 00 7D")
                               << hex("00 00 00 00 00 00 00 00") << 0 << 0;

    // Bytes outside frames are skipped and counted.
    QTest::newRow("garbage before")
        << QByteArray("abc") + hex("7D 5C 00") + kPlain << kPlainPayload << 0 << 6;
    QTest::newRow("garbage between")
        << kPlain + "zz" + hex("7D") + kStuffed << kPlainPayload + kStuffedPayload << 0 << 3;
    QTest::newRow("garbage after") << kPlain + "q" << kPlainPayload << 0 << 1;
    // Outside a frame 5C escapes nothing, so it and its follower are two ordinary skipped bytes.
    QTest::newRow("escape outside a frame") << hex("5C 5B") + kPlain << kPlainPayload << 0 << 2;
    QTest::newRow("only garbage") << QByteArray("no frame here") << QByteArray() << 0 << 13;

    // A start byte inside a frame abandons it and starts a new one.
    QTest::newRow("start inside frame") << kPlain.left(5) + kStuffed << kStuffedPayload << 1 << 0;
    // The 7B is not taken as the follower of 5C: a start byte wins even there, or the good frame
    // would be lost.
    QTest::newRow("start right after escape")
        << hex("7B 00 5C") + kPlain << kPlainPayload << 1 << 0;
    // Ten bytes hold the start, the payload and a right checksum, but without 7D no command comes
    // out.
    QTest::newRow("start before end byte")
        << kPlain.left(10) + kStuffed << kStuffedPayload << 1 << 0;
    QTest::newRow("two start bytes") << hex("7B") + kPlain << kPlainPayload << 1 << 0;

    // Broken stuffing.
    QTest::newRow("escape before end")
        << hex("7B 00 00 80 3F 00 00 80 BF 5C 7D") + kPlain << kPlainPayload << 1 << 0;
    // Nine good bytes with the right checksum are there, yet the escape without a follower spoils
    // the frame.
    QTest::newRow("escape before end of a whole frame")
        << hex("7B 00 00 80 3F 00 00 80 BF 02 5C 7D") + kStuffed << kStuffedPayload << 1 << 0;
    // The first 7D closes the broken frame, so just the second 7D and the 00 are skipped.
    QTest::newRow("escape before end, then garbage")
        << hex("7B 00 5C 7D 7D 00") + kPlain << kPlainPayload << 1 << 2;
    // After the bad pair the rest up to 7D still belongs to the broken frame, hence nothing is
    // skipped.
    QTest::newRow("escape then letter")
        << hex("7B 00 00 5C 41 3F 00 00 80 BF 02 7D") + kStuffed << kStuffedPayload << 1 << 0;
    QTest::newRow("escape then escape")
        << hex("7B 5C 5C 00 80 3F 00 00 80 BF 02 7D") << QByteArray() << 1 << 0;
    // 5C 20 would unstuff to 00, a byte that is never stuffed.
    QTest::newRow("escaped ordinary byte")
        << hex("7B 5C 20 00 80 3F 00 00 80 BF 02 7D") << QByteArray() << 1 << 0;

    // Wrong length or checksum; the sums of these frames are zero.
    QTest::newRow("empty frame") << hex("7B 7D") + kPlain << kPlainPayload << 1 << 0;
    // One 00 less than the plain frame leaves the sum at 200, so the length alone can reject it.
    // The ten-byte row adds a 00 to the same effect.
    QTest::newRow("eight bytes") << hex("7B 00 80 3F 00 00 80 BF 02 7D") << QByteArray() << 1 << 0;
    QTest::newRow("ten bytes") << hex("7B 00 00 00 80 3F 00 00 80 BF 02 7D") << QByteArray() << 1
                               << 0;
    // A frame far over nine bytes is still one discarded frame, and the good one after its 7D is
    // found.
    QTest::newRow("forty zero bytes")
        << hex("7B") + QByteArray(40, '\0') + hex("7D") + kPlain << kPlainPayload << 1 << 0;
    // 03 in place of 02 makes the sum 201, one off zero.
    QTest::newRow("bad checksum") << hex("7B 00 00 80 3F 00 00 80 BF 03 7D") + kStuffed
                                  << kStuffedPayload << 1 << 0;
    QTest::newRow("payload byte off by one")
        << hex("7B 01 00 80 3F 00 00 80 BF 02 7D") << QByteArray() << 1 << 0;
    QTest::newRow("stuffed frame, bad checksum")
        << hex("7B 00 00 5C 5B 3F 00 00 5C 7C 3F AC 7D") << QByteArray() << 1 << 0;

    // A frame still open at the end of the stream counts neither way.
    QTest::newRow("unfinished") << kPlain + kStuffed.left(7) << kPlainPayload << 0 << 0;

    QTest::newRow("mixed") << mixedStream() << mixedPayloads() << int(kMixedDiscarded)
                           << int(kMixedSkipped);
}

void TestMotorFrameDecoder::streams()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, expected);
    QFETCH(int, discarded);
    QFETCH(int, skipped);

    FrameDecoder decoder;
    const QVector<FrameDecoder::Command> commands = decoder.feed(stream);
    QCOMPARE(payloads(commands).toHex(' '), expected.toHex(' '));
    // Eight payload bytes make one command, so the expected count follows from the expected bytes.
    QCOMPARE(decoder.framesDecoded(), quint64(expected.size() / 8));
    QCOMPARE(decoder.framesDiscarded(), quint64(discarded));
    QCOMPARE(decoder.bytesSkipped(), quint64(skipped));
}

void TestMotorFrameDecoder::chunked_data()
{
    QTest::addColumn<int>("chunk");
    // One row for each chunk size from single bytes up to the whole stream of 117 bytes in one
    // call.
    const int n = mixedStream().size();
    for (int chunk = 1; chunk <= n; ++chunk)
        QTest::addRow("%d", chunk) << chunk;
}

void TestMotorFrameDecoder::chunked()
{
    QFETCH(int, chunk);

    const QByteArray stream = mixedStream();
    FrameDecoder decoder;
    QVector<FrameDecoder::Command> commands;
    // mid() shortens the last chunk by itself. The decoder has to carry an open frame or escape
    // from one call to the next.
    for (int at = 0; at < stream.size(); at += chunk)
        commands += decoder.feed(stream.mid(at, chunk));

    QCOMPARE(payloads(commands).toHex(' '), mixedPayloads().toHex(' '));
    QCOMPARE(decoder.framesDecoded(), quint64(mixedPayloads().size() / 8));
    QCOMPARE(decoder.framesDiscarded(), kMixedDiscarded);
    QCOMPARE(decoder.bytesSkipped(), kMixedSkipped);
}

void TestMotorFrameDecoder::splitInTwo_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("at");

    const QVector<QPair<QByteArray, QByteArray>> frames{{kStuffed, kStuffedPayload},
                                                        {kStuffedSum, kStuffedSumPayload}};
    for (const auto &frame : frames) {
        // Both ends are included: at 0 the first part is empty, and at the full size the second
        // one is.
        for (int at = 0; at <= frame.first.size(); ++at) {
            QTest::addRow("%s/%d", frame.first.toHex().constData(), at)
                << frame.first << frame.second << at;
        }
    }
}

// A frame cut anywhere, between an escape and its follower too, decodes once
// and only when its last part arrives.
void TestMotorFrameDecoder::splitInTwo()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, expected);
    QFETCH(int, at);

    FrameDecoder decoder;
    const QVector<FrameDecoder::Command> first = decoder.feed(stream.left(at));
    const QVector<FrameDecoder::Command> second = decoder.feed(stream.mid(at));
    // The command must come from the call that brings the 7D: the first one if nothing was cut
    // off, else the second.
    const bool whole = at == stream.size();
    QCOMPARE(payloads(first), whole ? expected : QByteArray());
    QCOMPARE(payloads(second), whole ? QByteArray() : expected);
    QCOMPARE(decoder.framesDecoded(), quint64(1));
    QCOMPARE(decoder.framesDiscarded(), quint64(0));
    QCOMPARE(decoder.bytesSkipped(), quint64(0));
}

void TestMotorFrameDecoder::countersAccumulate()
{
    FrameDecoder decoder;
    // Each call brings one good frame and one empty one; the skipped bytes are x, then y and z,
    // three together.
    decoder.feed(QByteArray("x") + kPlain + hex("7B 7D"));
    decoder.feed(QByteArray("yz") + kStuffed + hex("7B 7D"));
    QCOMPARE(decoder.framesDecoded(), quint64(2));
    QCOMPARE(decoder.framesDiscarded(), quint64(2));
    QCOMPARE(decoder.bytesSkipped(), quint64(3));
}

void TestMotorFrameDecoder::resetForgetsFrame()
{
    FrameDecoder decoder;
    QVERIFY(decoder.feed(kPlain.left(6)).isEmpty());
    // The dropped frame is not counted as discarded, as the checks below show.
    decoder.reset();
    // The rest of the frame is now outside any frame.
    QVERIFY(decoder.feed(kPlain.mid(6)).isEmpty());
    QCOMPARE(decoder.framesDecoded(), quint64(0));
    QCOMPARE(decoder.framesDiscarded(), quint64(0));
    // The five bytes 00 80 BF 02 7D, the last a stray end byte.
    QCOMPARE(decoder.bytesSkipped(), quint64(kPlain.size() - 6));

    // Reset right after an escape: the follower is no longer one.
    QVERIFY(decoder.feed(hex("7B 00 5C")).isEmpty());
    decoder.reset();
    QCOMPARE(payloads(decoder.feed(hex("5B") + kStuffed)), kStuffedPayload);
    QCOMPARE(decoder.framesDiscarded(), quint64(0));
    // Five from before and the 5B now, six in all: reset() drops the open frame but keeps the
    // counters.
    QCOMPARE(decoder.bytesSkipped(), quint64(kPlain.size() - 6 + 1));
}

void TestMotorFrameDecoder::emptyFeed()
{
    FrameDecoder decoder;
    // A null pointer with length 0 is valid input and yields no commands.
    QVERIFY(decoder.feed(nullptr, 0).isEmpty());
    QVERIFY(decoder.feed(QByteArray()).isEmpty());
    QVERIFY(decoder.feed(kPlain.left(4)).isEmpty());
    // An empty feed in the middle of a frame must leave it open, or the remaining bytes below
    // would not complete it.
    QVERIFY(decoder.feed(QByteArray()).isEmpty());
    QCOMPARE(payloads(decoder.feed(kPlain.mid(4))), kPlainPayload);
    QCOMPARE(decoder.bytesSkipped(), quint64(0));
}

QTEST_GUILESS_MAIN(TestMotorFrameDecoder)

#include "tst_motorframedecoder.moc"
