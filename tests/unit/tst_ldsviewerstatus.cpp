// The sensor viewer's status line: the port's state (a port whose other end
// went away is closed, whatever its reopens report), the rotation speed, the
// packet rate over whole seconds, the rejected packets, "no data for N s"
// after a second without a byte, and the chart's units.
#include "ldsviewer/ldsviewerstatus.h"

#include <QtTest>

using Sample = lds::ViewerStatus::Sample;
// addColumn and QFETCH can only carry a type known to Qt's meta-type system, so the vector is
// declared here, ahead of its first use.
Q_DECLARE_METATYPE(QVector<lds::ViewerStatus::Sample>)

namespace {

const QString kUnits = QStringLiteral(" · angles in degrees, ranges in millimetres");

// An open port at `atMs` with `packets` accepted and nothing else fed.
Sample open(qint64 atMs, quint64 packets, quint64 rejected = 0, quint16 speed = 3000)
{
    Sample sample;
    sample.atMs = atMs;
    sample.state = lds::ViewerStatus::Open;
    sample.packetsAccepted = packets;
    // Each rejection adds one byte, so a sample with new rejects but no new packets still counts
    // as data: 10 packets and 5 rejects make 425 bytes, against 420 before.
    sample.bytesDecoded = packets * 42 + rejected;
    sample.packetsRejected = rejected;
    sample.speed = packets > 0 ? speed : 0;
    return sample;
}

// Only the state and the failure text are set, as the lines expected for a port that is not open
// show no speed, rate or reject count.
Sample notOpen(lds::ViewerStatus::PortState state, const QString &failure = QString())
{
    Sample sample;
    sample.state = state;
    sample.failure = failure;
    return sample;
}

} // namespace

class TestLdsViewerStatus : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
};

// Each row is a history of samples, oldest first, and the line expected after the last of them.
void TestLdsViewerStatus::text_data()
{
    QTest::addColumn<QVector<Sample>>("samples");
    QTest::addColumn<QString>("text");

    const QString port = QStringLiteral("Port /dev/ttyUSB0: ");
    QTest::newRow("open, nothing yet")
        << QVector<Sample>{open(0, 0)} << port + "open · no packet yet · 0 rejected" + kUnits;
    QTest::newRow("a second of packets")
        << QVector<Sample>{open(0, 0), open(1000, 300, 2)}
        << port + "open · 300.0 rpm · 300 packets/s · 2 rejected" + kUnits;
    // Speed is in tenths of a rpm, so 2995 reads 299.5. With only 500 ms covered the rate is left
    // out entirely, not shown as 0.
    QTest::newRow("no rate before a whole second")
        << QVector<Sample>{open(0, 0), open(500, 100, 0, 2995)}
        << port + "open · 299.5 rpm · 0 rejected" + kUnits;
    // The 60 packets of the last 100 ms would make 600 per second; the rate of the last whole
    // second stands instead.
    QTest::newRow("a sample inside a second keeps the last rate")
        << QVector<Sample>{open(0, 0), open(1000, 300), open(1100, 360)}
        << port + "open · 300.0 rpm · 300 packets/s · 0 rejected" + kUnits;
    // Measured from the sample at 1000 ms, where the last rate was taken, not from the one at
    // 1100: 750 - 300 = 450 packets in one second.
    QTest::newRow("the next whole second")
        << QVector<Sample>{open(0, 0), open(1000, 300), open(1100, 360), open(2000, 750)}
        << port + "open · 300.0 rpm · 450 packets/s · 0 rejected" + kUnits;
    QTest::newRow("silent for less than a second")
        << QVector<Sample>{open(0, 0), open(1000, 300), open(1900, 300)}
        << port + "open · 300.0 rpm · 300 packets/s · 0 rejected" + kUnits;
    // The byte count last grew at 1000 ms, so 2500 ms have passed at the end, shown as 2 whole
    // seconds. The speed stays at its last value while the rate falls to 0.
    QTest::newRow("silent for whole seconds")
        << QVector<Sample>{open(0, 0), open(1000, 300), open(2000, 300), open(3500, 300)}
        << port + "open · 300.0 rpm · 0 packets/s · 0 rejected · no data for 2 s" + kUnits;
    // No packet is accepted after the first sample, hence the rate of 0, but the bytes grow from
    // 420 to 425 to 429, so no silence is reported.
    QTest::newRow("garbage is data too")
        << QVector<Sample>{open(0, 10, 0), open(1000, 10, 5), open(2000, 10, 9)}
        << port + "open · 300.0 rpm · 0 packets/s · 9 rejected" + kUnits;
    QTest::newRow("failed") << QVector<Sample>{notOpen(lds::ViewerStatus::Failed,
                                                       "No such file or directory")}
                            << port + "failed (No such file or directory) · reopening every 2 s" +
                                   kUnits;
    QTest::newRow("closed") << QVector<Sample>{open(0, 0), notOpen(lds::ViewerStatus::Closed)}
                            << port + "closed · reopening every 2 s" + kUnits;
    // The sample carries a failure text as in the failed row, yet the line must name the lost peer
    // and leave that text out.
    QTest::newRow("the other end went away")
        << QVector<Sample>{open(0, 0), open(1000, 300),
                           notOpen(lds::ViewerStatus::PeerGone, "No such file or directory")}
        << port + "closed (the other end went away) · reopening every 2 s" + kUnits;
}

void TestLdsViewerStatus::text()
{
    QFETCH(QVector<Sample>, samples);
    QFETCH(QString, text);
    lds::ViewerStatus status(QStringLiteral("/dev/ttyUSB0"));
    // Must match the "every 2 s" in the rows for ports that are not open.
    status.setReopenIntervalMs(2000);
    // Order matters: rate and silence come from comparing a sample with earlier ones, and the text
    // is read only after the last.
    for (const Sample &sample : qAsConst(samples))
        status.add(sample);
    QCOMPARE(status.text(), text);
}

QTEST_APPLESS_MAIN(TestLdsViewerStatus)
#include "tst_ldsviewerstatus.moc"
