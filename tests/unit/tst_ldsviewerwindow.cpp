// The sensor viewer's window, fed through a pseudo-terminal: the status line
// follows the stream (state, speed, rate, rejected packets) and says when
// nothing arrives; a port whose peer went away says "closed" with its scan
// greyed, and is reopened once the peer is back, by the window's own attempts
// or at once by its button.
#include "lds/gorvyldscomponent.h"
#include "lds/ldsconstants.h"
#include "ldssim/ldsstreamgenerator.h"
#include "ldssim/ptypair.h"
#include "ldsviewer/ldsviewerwindow.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtCharts/QChartView>
#include <QtCharts/QScatterSeries>
#include <QtTest>

#include <memory>

using lds::PtyPair;
using lds::ViewerStatus;
using lds::ViewerWindow;

namespace {

constexpr quint16 kSpeed = 2985; // 298.5 rpm
constexpr int kRevolutions = 3;
constexpr int kSilenceWaitMs = 4 * ViewerStatus::kSilenceMs;
constexpr int kReopenWaitMs = 3 * ViewerWindow::kReopenIntervalMs;

// `revolutions` of a room 1.5 m away all round, with garbage between packets.
QByteArray stream(int revolutions)
{
    lds::StreamGenerator::Table ranges;
    ranges.fill(1500);
    lds::StreamGenerator::Options options;
    options.speed = kSpeed;
    options.garbagePercent = 5.0;
    options.packetLimit = quint64(revolutions) * lds::kPacketsPerRevolution;
    lds::StreamGenerator generator(ranges, ranges, options);
    QByteArray bytes;
    while (!generator.finished())
        generator.generate(bytes, lds::kRevolutionBytes);
    return bytes;
}

bool hasPositiveRate(const QString &status)
{
    static const QRegularExpression rate(QStringLiteral(" · [1-9][0-9]* packets/s · "));
    return rate.match(status).hasMatch();
}

// The sensor component as the viewer creates it, on a port reached through
// a link in a folder of the test's own: the link is pointed at a new
// pseudo-terminal when the "sensor" comes back.
struct Viewer
{
    Viewer()
    {
        component.onCreate();
        plugIn();
        window = std::make_unique<ViewerWindow>(component, link);
        window->reopenPort();
    }
    ~Viewer()
    {
        window.reset();
        component.onDestroy();
    }

    // A new pseudo-terminal behind the port name.
    void plugIn()
    {
        pty = std::make_unique<PtyPair>();
        QFile::remove(link);
        QFile::link(pty->name, link);
    }

    QTemporaryDir folder;
    const QString link = folder.filePath(QStringLiteral("ttyLDS"));
    std::unique_ptr<PtyPair> pty;
    GorvyLDSComponent component{nullptr};
    std::unique_ptr<ViewerWindow> window;
};

} // namespace

class TestViewerWindow : public QObject
{
    Q_OBJECT

private slots:
    void statusFollowsStream();
    void reopensWhenPeerIsBack_data();
    void reopensWhenPeerIsBack();
    void portThatNeverOpenedIsRetried();
};

void TestViewerWindow::statusFollowsStream()
{
    Viewer v;
    QVERIFY(v.pty->isValid());
    QCOMPARE(v.window->portState(), ViewerStatus::Open);
    QVERIFY(v.component.chartView->parentWidget() == v.window.get()); // the chart above the line
    const QString port = QStringLiteral("Port %1: open · ").arg(v.link);
    QVERIFY2(v.window->statusText().startsWith(port + QLatin1String("no packet yet")),
             qPrintable(v.window->statusText()));

    QVERIFY(v.pty->writeAll(stream(kRevolutions)));
    QTRY_VERIFY2(hasPositiveRate(v.window->statusText()), qPrintable(v.window->statusText()));
    const QString status = v.window->statusText();
    QVERIFY2(status.startsWith(port + QStringLiteral("298.5 rpm · ")), qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral(" rejected · ")), qPrintable(status));
    QVERIFY2(status.endsWith(QStringLiteral(" · angles in degrees, ranges in millimetres")),
             qPrintable(status));

    // The stream stops: after a second the line says so, with every
    // packet rejected on the way counted.
    QTRY_VERIFY2_WITH_TIMEOUT(v.window->statusText().contains(QStringLiteral(" · no data for ")),
                              qPrintable(v.window->statusText()), kSilenceWaitMs);
    QCOMPARE(v.window->portState(), ViewerStatus::Open);
    QVERIFY(v.component.decoder().packetsRejected() > 0); // the garbage holds false sync bytes
    QVERIFY2(v.window->statusText().contains(
                 QStringLiteral(" · %1 rejected · ").arg(v.component.decoder().packetsRejected())),
             qPrintable(v.window->statusText()));
}

void TestViewerWindow::reopensWhenPeerIsBack_data()
{
    QTest::addColumn<bool>("hangUp"); // else the device is removed (ResourceError)
    QTest::addColumn<bool>("byButton");
    QTest::newRow("hung up, back by the window's own attempts") << true << false;
    QTest::newRow("hung up, back by the button, at once") << true << true;
    QTest::newRow("device removed, back by the window's own attempts") << false << false;
}

void TestViewerWindow::reopensWhenPeerIsBack()
{
    QFETCH(bool, hangUp);
    QFETCH(bool, byButton);
    Viewer v;
    QVERIFY(v.pty->writeAll(stream(1)));
    QTRY_VERIFY(v.component.decoder().packetsAccepted() > 0);

    QTRY_VERIFY(v.window->scanIsCurrent());
    QCOMPARE(v.component.series->pen().color(), lds::kPointColour);

    // The sensor goes away (a simulator that ended, a sensor unplugged): the
    // port is closed, not failed, and the scan drawn is greyed as no longer
    // current.
    if (hangUp)
        v.pty->closeMaster();
    else
        emit v.component.serialPort->errorOccurred(QSerialPort::ResourceError);
    QTRY_COMPARE(v.window->portState(), ViewerStatus::PeerGone);
    v.window->updateStatus();
    const QString closed =
        QStringLiteral("Port %1: closed (the other end went away) · reopening every 2 s · ")
            .arg(v.link);
    QVERIFY2(v.window->statusText().startsWith(closed), qPrintable(v.window->statusText()));
    QCOMPARE(v.window->portStateText(), QStringLiteral("closed (the other end went away)"));
    QVERIFY(!v.window->scanIsCurrent());
    QCOMPARE(v.component.series->pen().color(), lds::kStalePointColour);

    // Its terminal is gone too (the name opens nothing; a freed terminal's
    // number may be taken again at once): the reopens fail, and the line
    // still says closed rather than their error.
    v.pty.reset();
    QFile::remove(v.link);
    v.window->reopenPort();
    QVERIFY(!v.component.portFailure().isEmpty());
    QCOMPARE(v.window->portState(), ViewerStatus::PeerGone);
    QVERIFY2(v.window->statusText().startsWith(closed), qPrintable(v.window->statusText()));
    QCOMPARE(v.component.series->pen().color(), lds::kStalePointColour);

    // It comes back under the same name.
    const quint64 before = v.component.decoder().packetsAccepted();
    v.plugIn();
    if (byButton) {
        v.window->reopenButton()->click();
        QCOMPARE(v.window->portState(), ViewerStatus::Open);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(v.window->portState(), ViewerStatus::Open, kReopenWaitMs);
    }
    QVERIFY2(v.window->statusText().startsWith(QStringLiteral("Port %1: open").arg(v.link)),
             qPrintable(v.window->statusText()));
    QCOMPARE(v.component.series->pen().color(), lds::kStalePointColour); // nothing new yet
    QVERIFY(v.pty->writeAll(stream(1)));
    QTRY_VERIFY(v.component.decoder().packetsAccepted() > before);
    // New packets: the scan is current again, in its own colour.
    QTRY_VERIFY(v.window->scanIsCurrent());
    QCOMPARE(v.component.series->pen().color(), lds::kPointColour);
}

void TestViewerWindow::portThatNeverOpenedIsRetried()
{
    QTemporaryDir folder;
    const QString name = folder.filePath(QStringLiteral("ttyNone"));
    GorvyLDSComponent component(nullptr);
    component.onCreate();
    ViewerWindow window(component, name);
    window.reopenPort();
    QCOMPARE(window.portState(), ViewerStatus::Failed);
    QVERIFY2(
        window.statusText().startsWith(QStringLiteral("Port %1: failed (%2) · reopening every 2 s")
                                           .arg(name, component.portFailure())),
        qPrintable(window.statusText()));

    PtyPair pty;
    QVERIFY(QFile::link(pty.name, name));
    QTRY_COMPARE_WITH_TIMEOUT(window.portState(), ViewerStatus::Open, kReopenWaitMs);
    component.onDestroy();
}

QTEST_MAIN(TestViewerWindow)
#include "tst_ldsviewerwindow.moc"
