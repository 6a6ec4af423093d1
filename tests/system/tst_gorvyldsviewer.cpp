// The viewer as a program, fed by the simulator: without a display and
// without QT_QPA_PLATFORM it runs on the offscreen platform and says so in
// its first line, an explicit platform is taken as it is, --screenshot
// saves the window with its status line, and --stats words the port's state
// as the window does.
#include "tests/support/displayless.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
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
    void statsSayClosedWhenSimulatorEnds();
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

// The simulator on a terminal of its own ends (as on Ctrl-C): --stats says
// the port closed because its other end went away, the words of the window's
// status line, also once the reopens fail.
void TestGorvyLdsViewer::statsSayClosedWhenSimulatorEnds()
{
    QProcess sim;
    sim.start(QStringLiteral(LDS_SIM_PATH), QStringList());
    QVERIFY(sim.waitForReadyRead(kWaitMs));
    const QString terminal = QString::fromUtf8(sim.readLine()).trimmed();
    QVERIFY2(terminal.startsWith(QLatin1String("/dev/")), qPrintable(terminal));
    // The viewer opens the terminal through a link of the test's own, which
    // goes before the simulator ends: the reopens then find nothing, as they
    // find nothing of a terminal that is gone, and no terminal that another
    // program gets under the freed number.
    QTemporaryDir folder;
    const QString port = folder.filePath(QStringLiteral("ttyLDS"));
    QVERIFY(QFile::link(terminal, port));

    QProcess viewer;
    // Without the debug lines that the tests turn on, whose flood (some MB)
    // would drown the --stats lines.
    QProcessEnvironment environment = zutest::environmentWithoutDisplay(QString());
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    viewer.setProcessEnvironment(environment);
    viewer.start(QStringLiteral(LDS_VIEWER_PATH), {QStringLiteral("--stats"), port});
    QString errors;
    const auto statsLines = [&] {
        errors += QString::fromUtf8(viewer.readAllStandardError());
        QStringList lines = errors.split(QLatin1Char('\n'));
        lines.removeLast(); // unfinished
        return lines.filter(QRegularExpression(QStringLiteral("^packets [0-9]+ accepted")));
    };
    const QRegularExpression streaming(
        QStringLiteral("^packets [1-9][0-9]* accepted.*; port open,"));
    QTRY_VERIFY_WITH_TIMEOUT(!statsLines().filter(streaming).isEmpty(), kWaitMs);

    QVERIFY(QFile::remove(port));
    sim.terminate();
    QVERIFY(sim.waitForFinished(kWaitMs));
    const QString closed = QStringLiteral("; port closed (the other end went away), backlog ");
    // Five lines later (stats every second), after reopens (every 2 s) that
    // failed, it still says so: every line from the first closed one on.
    QTRY_VERIFY_WITH_TIMEOUT(statsLines().filter(closed).size() >= 5, kWaitMs);
    const QStringList lines = statsLines();
    int firstClosed = 0;
    while (firstClosed < lines.size() && !lines.at(firstClosed).contains(closed))
        ++firstClosed;
    QVERIFY(firstClosed > 0);
    for (const QString &line : lines.mid(firstClosed))
        QVERIFY2(line.contains(closed), qPrintable(line));
    QVERIFY2(lines.at(firstClosed - 1).contains(QLatin1String("; port open,")),
             qPrintable(lines.at(firstClosed - 1)));
    viewer.kill();
    QVERIFY(viewer.waitForFinished(kWaitMs));
}

QTEST_GUILESS_MAIN(TestGorvyLdsViewer)
#include "tst_gorvyldsviewer.moc"
