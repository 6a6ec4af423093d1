// The simulator's stream, read back by the sensor's own decoder: with and
// without garbage it fills the range table with the scene, a limited stream
// delivers exactly its packets, and the same seed gives the same bytes.

#include "lds/ldsstreamdecoder.h"
#include "ldssim/ldsstreamgenerator.h"

#include <QtTest>

using lds::StreamDecoder;
using lds::StreamGenerator;

namespace {

// A different range for every degree, 300 mm at degree 0 and 3890 at degree 359, so a reading
// stored at the wrong degree shows up in the comparison. None is 0, the value an unfilled entry
// keeps.
StreamGenerator::Table scene()
{
    StreamGenerator::Table ranges{};
    for (int degree = 0; degree < lds::kDegrees; ++degree)
        ranges[size_t(degree)] = quint16(300 + 10 * degree);
    return ranges;
}

} // namespace

class TestLdsStreamGenerator : public QObject
{
    Q_OBJECT

private slots:
    void decodesToTheScene_data();
    void decodesToTheScene();
    void sameSeedSameStream();
};

void TestLdsStreamGenerator::decodesToTheScene_data()
{
    QTest::addColumn<double>("garbagePercent");
    QTest::addColumn<int>("revolutions");
    QTest::addColumn<int>("chunk"); // bytes handed over at a time

    QTest::newRow("clean, one revolution, one call") << 0.0 << 1 << 100000;
    QTest::newRow("clean, three revolutions, small chunks") << 0.0 << 3 << 7;
    // Garbage can cost the decoder real packets, so these rows run many revolutions: a degree lost
    // in one is filled by another before the tables are compared.
    QTest::newRow("5% garbage, twenty revolutions") << 5.0 << 20 << 115;
    QTest::newRow("30% garbage, forty revolutions") << 30.0 << 40 << 1000;
}

void TestLdsStreamGenerator::decodesToTheScene()
{
    QFETCH(double, garbagePercent);
    QFETCH(int, revolutions);
    QFETCH(int, chunk);

    StreamGenerator::Options options;
    options.speed = 3000;
    options.garbagePercent = garbagePercent;
    options.seed = 7;
    options.packetLimit = quint64(revolutions) * lds::kPacketsPerRevolution;
    StreamGenerator generator(scene(), StreamGenerator::Table{}, options);

    StreamDecoder decoder;
    StreamGenerator::Table table{};
    quint64 bytes = 0;
    // `out` starts empty on each pass, so no byte is fed or counted twice, while the decoder and
    // `table` carry over between chunks.
    while (!generator.finished()) {
        QByteArray out;
        generator.generate(out, chunk);
        bytes += quint64(out.size());
        decoder.feed(out, table.data());
    }

    QCOMPARE(generator.packetsGenerated(), options.packetLimit);
    QCOMPARE(table, scene());
    QCOMPARE(decoder.rotationSpeed(), quint16(3000));
    if (garbagePercent == 0.0) {
        QCOMPARE(decoder.packetsAccepted(), options.packetLimit);
        QCOMPARE(decoder.bytesSkipped(), quint64(0));
        // The extra byte is the sync byte after the last packet, without which the decoder would
        // keep that packet pending. One revolution gives 60 * 42 + 1 = 2521 bytes.
        QCOMPARE(bytes, options.packetLimit * lds::kPacketBytes + 1);
    } else {
        const double garbageShare = double(generator.garbageBytes()) / double(bytes);
        // The percentage is relative to the packet bytes, the share to all bytes: 30% gives 30 /
        // 130, about 0.23, and passes between roughly 0.16 and 0.30.
        const double asked = garbagePercent / (100.0 + garbagePercent);
        QVERIFY2(qAbs(garbageShare - asked) < 0.3 * asked, qPrintable(QString::number(garbageShare)));
        QVERIFY(decoder.packetsAccepted() < options.packetLimit);
    }
}

void TestLdsStreamGenerator::sameSeedSameStream()
{
    StreamGenerator::Options options;
    options.garbagePercent = 10.0;
    StreamGenerator a(scene(), scene(), options);
    StreamGenerator b(scene(), scene(), options);
    QByteArray outA;
    QByteArray outB;
    a.generate(outA, 5000);
    // Fifty calls of 100 bytes append up to the 5000 of the single call, so equality also shows
    // that the cuts do not alter the stream.
    for (int i = 0; i < 50; ++i)
        b.generate(outB, 100);
    QCOMPARE(outA, outB);
}

QTEST_APPLESS_MAIN(TestLdsStreamGenerator)
#include "tst_ldsstreamgenerator.moc"
