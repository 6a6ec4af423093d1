// The viewer as a program, fed by the simulator: without a display and
// without QT_QPA_PLATFORM it runs on the offscreen platform and says so in
// its first line, an explicit platform is taken as it is, and --screenshot
// saves the window with its status line.
#include "testsupport/displayless.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kWaitMs = 30000;

} // namespace

class TestGorvyLdsViewer : public QObject
{
    Q_OBJECT

private slots:
    void screenshotWithoutDisplay_data();
    void screenshotWithoutDisplay();
};

void TestGorvyLdsViewer::screenshotWithoutDisplay_data()
{
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM, empty for none
    QTest::addColumn<bool>("choosesOffscreen");
    QTest::newRow("nothing set") << QString() << true;
    QTest::newRow("an explicit platform wins") << QStringLiteral("offscreen") << false;
}

void TestGorvyLdsViewer::screenshotWithoutDisplay()
{
    QFETCH(QString, platform);
    QFETCH(bool, choosesOffscreen);
    QTemporaryDir folder;
    const QString picture = folder.filePath(QStringLiteral("viewer.png"));

    QProcess sim;
    sim.setProcessEnvironment(zutest::environmentWithoutDisplay(platform));
    sim.start(QStringLiteral(LDS_SIM_PATH),
              {QStringLiteral("--revolutions"), QStringLiteral("3"), QStringLiteral("--"),
               QStringLiteral(LDS_VIEWER_PATH), QStringLiteral("--screenshot"), picture});
    QVERIFY(sim.waitForFinished(kWaitMs));
    const QStringList errors =
        QString::fromUtf8(sim.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(sim.exitCode() == 0, qPrintable(errors.join(QLatin1Char('\n'))));
    QCOMPARE(errors.count(QLatin1String(zutest::kOffscreenChosenLine)), choosesOffscreen ? 1 : 0);
    if (choosesOffscreen)
        QCOMPARE(errors.first(), QLatin1String(zutest::kOffscreenChosenLine));

    // The window: the chart and, beneath it, the status line.
    const QImage image(picture);
    QVERIFY(!image.isNull());
    QVERIFY(image.height() >= image.width()); // taller than the square chart alone would be
}

QTEST_GUILESS_MAIN(TestGorvyLdsViewer)
#include "tst_gorvyldsviewer.moc"
