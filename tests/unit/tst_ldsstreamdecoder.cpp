// The decoder of the sensor's revolution stream: which packets it takes into
// the range table, which it rejects, how it finds its way back into a stream
// after garbage, and that cutting a stream into chunks of any size changes
// nothing. Fixtures are built here byte by byte, independently of the
// simulator's encoder.

#include "lds/ldsconstants.h"
#include "lds/ldsstreamdecoder.h"

#include <QRandomGenerator>
#include <QVector>
#include <QtTest>

#include <array>

using lds::StreamDecoder;

namespace {

using Table = QVector<quint16>;

constexpr quint16 kUntouched = 0xBEEF; // what the table holds before a test
constexpr quint16 kSpeed = 3000;       // 300.0 rpm
constexpr char kSync = char(0xFA);

void put16(QByteArray &out, quint16 value)
{
    out.append(char(value & 0xff));
    out.append(char(value >> 8));
}

// Ranges of a revolution whose bytes never contain 0xFA by accident: the low
// byte of 500 + 8d is never 0xFA, the high byte stays below 0x0E.
Table revolutionRanges()
{
    Table ranges(lds::kDegrees);
    for (int degree = 0; degree < lds::kDegrees; ++degree)
        ranges[degree] = quint16(500 + 8 * degree);
    return ranges;
}

// Packet `number` carrying degrees 6 * number .. 6 * number + 5 of `ranges`.
QByteArray packet(int number, const Table &ranges, quint16 speed = kSpeed)
{
    QByteArray out;
    out.append(kSync);
    out.append(char(0xA0 + number));
    put16(out, speed);
    for (int k = 0; k < 6; ++k) {
        put16(out, quint16(100 + k));         // intensity
        put16(out, ranges[6 * number + k]);   // range, mm
        put16(out, 0);                        // reserved
    }
    put16(out, 0x1234); // checksum: not relied on
    return out;
}

QByteArray revolution(const Table &ranges, quint16 speed = kSpeed)
{
    QByteArray out;
    for (int number = 0; number < 60; ++number)
        out += packet(number, ranges, speed);
    return out;
}

// `table` with degrees 6p .. 6p+5 of `from` for every p in `packets`.
Table withPackets(Table table, const Table &from, std::initializer_list<int> packets)
{
    for (int p : packets)
        for (int k = 0; k < 6; ++k)
            table[6 * p + k] = from[6 * p + k];
    return table;
}

Table untouched()
{
    return Table(lds::kDegrees, kUntouched);
}

struct Result
{
    Table table = untouched();
    quint64 accepted = 0;
    quint64 rejected = 0;
    quint64 skipped = 0;
    int pending = 0;
    quint16 speed = 0;
};

Result decodeInChunks(const QByteArray &stream, int chunk, int *largestPending = nullptr)
{
    StreamDecoder decoder;
    Result r;
    for (int offset = 0; offset < stream.size(); offset += chunk) {
        decoder.feed(stream.constData() + offset, qMin(chunk, stream.size() - offset), r.table.data());
        if (largestPending)
            *largestPending = qMax(*largestPending, decoder.bytesPending());
    }
    r.accepted = decoder.packetsAccepted();
    r.rejected = decoder.packetsRejected();
    r.skipped = decoder.bytesSkipped();
    r.pending = decoder.bytesPending();
    r.speed = decoder.rotationSpeed();
    return r;
}

} // namespace

Q_DECLARE_METATYPE(Table)

class TestLdsStreamDecoder : public QObject
{
    Q_OBJECT

private slots:
    void streams_data();
    void streams();
    void chunked_data();
    void chunked();
    void onePacketOnTheWire();
    void resetDropsAPacketInProgress();

private:
    static void addStreams();
};

void TestLdsStreamDecoder::addStreams()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<Table>("table");
    QTest::addColumn<quint64>("accepted");
    QTest::addColumn<quint64>("rejected");
    QTest::addColumn<quint64>("skipped");
    QTest::addColumn<int>("pending");
    QTest::addColumn<quint16>("speed");
    QTest::addColumn<bool>("exact"); // false: `accepted` is a lower bound, the rest unchecked

    const Table ranges = revolutionRanges();
    const QByteArray clean = revolution(ranges);

    QTest::newRow("clean revolution, next sync byte arrived")
        << clean + kSync << ranges << quint64(60) << quint64(0) << quint64(0) << 1 << kSpeed << true;

    // The last packet is not yet followed by a sync byte: it waits.
    Table all59 = ranges;
    for (int k = 0; k < 6; ++k)
        all59[6 * 59 + k] = kUntouched;
    QTest::newRow("clean revolution, last packet waits for the next sync byte")
        << clean << all59 << quint64(60 - 1) << quint64(0) << quint64(0) << 42 << kSpeed << true;

    // Garbage with false starts: 0xFA before a byte that is no packet number
    // (skipped), 0xFA before a valid number not followed by 0xFA 42 bytes on
    // (one rejected candidate), a lone 0xFA right before the real packet.
    const QByteArray garbage = QByteArray::fromHex("00 13 FA 00 FA FA A0 7F") + QByteArray(20, '\x11')
        + QByteArray::fromHex("FA A7 01 02 FA");
    QTest::newRow("garbage before a clean revolution")
        << garbage + clean + kSync << ranges << quint64(60) << quint64(2)
        << quint64(garbage.size()) << 1 << kSpeed << true;

    // A range of 0xA3FA puts FA A3, a sync byte and a valid packet number,
    // inside packet 3. In step with the stream the decoder never looks there.
    Table stray = ranges;
    stray[6 * 3 + 2] = 0xA3FA;
    QTest::newRow("stray FA inside the readings, in step")
        << revolution(stray) + kSync << stray << quint64(60) << quint64(0) << quint64(0) << 1 << kSpeed << true;

    // Entering the stream in the middle of packet 3, before the stray FA A3:
    // that false candidate is rejected and the hunt goes on from the byte
    // after it, finding packet 4 where it starts.
    const QByteArray strayStream = revolution(stray);
    const int cut = 3 * 42 + 10; // 10 bytes into packet 3
    Table fromFour = untouched();
    for (int p = 4; p < 60; ++p)
        fromFour = withPackets(fromFour, stray, {p});
    QTest::newRow("stray FA inside the readings, entering mid-packet")
        << strayStream.mid(cut) + kSync << fromFour << quint64(56) << quint64(1)
        << quint64(4 * 42 - cut) << 1 << kSpeed << true;

    // Packet 5 cut short after 20 bytes: its header is a candidate that the
    // byte 42 on rejects; packet 6 right behind it is found.
    QByteArray truncated;
    for (int p = 0; p < 60; ++p)
        truncated += p == 5 ? packet(p, ranges).left(20) : packet(p, ranges);
    Table noFive = ranges;
    for (int k = 0; k < 6; ++k)
        noFive[30 + k] = kUntouched;
    QTest::newRow("truncated packet")
        << truncated + kSync << noFive << quint64(59) << quint64(1) << quint64(20) << 1 << kSpeed << true;

    // Noise, then two clean revolutions: whatever the noise did, the clean
    // part restores every entry, and the speed is that of the last packet.
    QRandomGenerator random(20240611u);
    QByteArray noise(10000, '\0');
    for (char &c : noise)
        c = char(random.bounded(256));
    const QByteArray noisy = noise + clean + revolution(ranges, 4567) + kSync;
    QTest::newRow("ten thousand random bytes, then clean packets")
        << noisy << ranges << quint64(2 * 60 - 1) << quint64(0) << quint64(0) << 1 << quint16(4567)
        << false;
}

void TestLdsStreamDecoder::streams_data()
{
    addStreams();
}

void TestLdsStreamDecoder::streams()
{
    QFETCH(QByteArray, stream);
    QFETCH(Table, table);
    QFETCH(quint64, accepted);
    QFETCH(quint64, rejected);
    QFETCH(quint64, skipped);
    QFETCH(int, pending);
    QFETCH(quint16, speed);
    QFETCH(bool, exact);

    StreamDecoder decoder;
    Table ranges = untouched();
    const int taken = decoder.feed(stream, ranges.data());

    QCOMPARE(ranges, table);
    QCOMPARE(quint64(taken), decoder.packetsAccepted());
    QCOMPARE(decoder.bytesPending(), pending);
    QCOMPARE(decoder.rotationSpeed(), speed);
    // Every byte is in a packet, skipped or pending.
    QCOMPARE(decoder.packetsAccepted() * 42 + decoder.bytesSkipped() + quint64(decoder.bytesPending()),
             quint64(stream.size()));
    QCOMPARE(decoder.bytesFed(), quint64(stream.size()));
    if (exact) {
        QCOMPARE(decoder.packetsAccepted(), accepted);
        QCOMPARE(decoder.packetsRejected(), rejected);
        QCOMPARE(decoder.bytesSkipped(), skipped);
    } else {
        // Noise may fake a packet, but can cost at most the one packet after it.
        QVERIFY2(decoder.packetsAccepted() >= accepted,
                 qPrintable(QString::number(decoder.packetsAccepted())));
    }
}

void TestLdsStreamDecoder::chunked_data()
{
    addStreams();
}

// Every chunk size from 1 byte to beyond a revolution gives what one call
// gives, and the decoder never holds more than a packet and a byte.
void TestLdsStreamDecoder::chunked()
{
    QFETCH(QByteArray, stream);

    const Result whole = decodeInChunks(stream, stream.size());
    for (int chunk = 1; chunk <= lds::kRevolutionBytes + 1; ++chunk) {
        int largestPending = 0;
        const Result r = decodeInChunks(stream, chunk, &largestPending);
        if (r.table != whole.table || r.accepted != whole.accepted || r.rejected != whole.rejected
            || r.skipped != whole.skipped || r.pending != whole.pending || r.speed != whole.speed)
            QFAIL(qPrintable(QStringLiteral("chunks of %1 bytes decode differently").arg(chunk)));
        if (largestPending > StreamDecoder::kWindowBytes)
            QFAIL(qPrintable(QStringLiteral("chunks of %1 bytes left %2 bytes pending")
                                 .arg(chunk).arg(largestPending)));
    }
}

// One packet spelled out: the field positions and byte order of the wire.
void TestLdsStreamDecoder::onePacketOnTheWire()
{
    const QByteArray bytes = QByteArray::fromHex(
        "FA A1 B8 0B"          // sync, packet 1, 3000 = 300.0 rpm
        "10 00 E8 03 00 00"    // degree 6: 1000 mm
        "20 00 01 00 00 00"    // degree 7: 1 mm
        "30 00 00 01 00 00"    // degree 8: 256 mm
        "40 00 A0 0F 00 00"    // degree 9: 4000 mm
        "50 00 FF FF 00 00"    // degree 10: 65535 mm
        "60 00 00 00 FF FF"    // degree 11: 0 mm, reserved bytes set
        "00 00"                // checksum, not relied on
        "FA");
    StreamDecoder decoder;
    Table ranges = untouched();
    QCOMPARE(decoder.feed(bytes, ranges.data()), 1);

    Table expected = untouched();
    expected[6] = 1000;
    expected[7] = 1;
    expected[8] = 256;
    expected[9] = 4000;
    expected[10] = 65535;
    expected[11] = 0;
    QCOMPARE(ranges, expected);
    QCOMPARE(decoder.rotationSpeed(), quint16(3000));
}

// A new port's stream must not complete a packet begun on the old one.
void TestLdsStreamDecoder::resetDropsAPacketInProgress()
{
    const Table ranges = revolutionRanges();
    const QByteArray one = packet(7, ranges);
    StreamDecoder decoder;
    Table table = untouched();
    decoder.feed(one.left(30), table.data());
    decoder.reset();
    QCOMPARE(decoder.bytesPending(), 0);
    decoder.feed(one.mid(30) + kSync, table.data());

    QCOMPARE(decoder.packetsAccepted(), quint64(0));
    QCOMPARE(table, untouched());
    QCOMPARE(decoder.bytesSkipped(), quint64(one.size()));
    // The dropped bytes were still fed.
    QCOMPARE(decoder.bytesFed(), quint64(one.size()) + sizeof kSync);
}

QTEST_APPLESS_MAIN(TestLdsStreamDecoder)
#include "tst_ldsstreamdecoder.moc"
