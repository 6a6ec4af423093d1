// The bound on log lines others can provoke: the first lines of a window go
// out, the rest are counted and summed up in one line when the window ends,
// and the next window starts afresh; a log of one peer's lines names the
// peer in its summary.
#include "core/boundedlog.h"

#include <QSignalSpy>
#include <QtTest>

using core::BoundedLog;

namespace {

constexpr int kMaxLines = 3;
// Longer than any test takes: nothing ends the window while it runs.
constexpr int kLongWindowMs = 600000;
// Short, for the cases that wait for a window's end.
constexpr int kShortWindowMs = 100;
constexpr int kWaitMs = 10000;

// How many lines a summary says were held back; 0 for any other line.
int heldIn(const QString &line)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^(\\d+) more like these in the last ")).match(line);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

} // namespace

class TestBoundedLog : public QObject
{
    Q_OBJECT

private slots:
    void bounded_data();
    void bounded();
    void summedUpWhenTheWindowEnds();
    void nothingToSumUp();
    void summaryNamesItsLabel();
};

void TestBoundedLog::bounded_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("logged");

    QTest::newRow("one") << 1 << 1;
    QTest::newRow("up to the bound") << kMaxLines << kMaxLines;
    QTest::newRow("past the bound") << kMaxLines + 1 << kMaxLines;
    QTest::newRow("a flood") << 2000 << kMaxLines;
}

void TestBoundedLog::bounded()
{
    QFETCH(int, lines);
    QFETCH(int, logged);
    BoundedLog log(kMaxLines, kLongWindowMs);
    QSignalSpy spy(&log, &BoundedLog::lineLogged);
    for (int i = 0; i < lines; ++i)
        log.add(QStringLiteral("line %1").arg(i));
    QCOMPARE(spy.count(), logged);
    // The first ones, in order.
    for (int i = 0; i < logged; ++i)
        QCOMPARE(spy.at(i).at(0).toString(), QStringLiteral("line %1").arg(i));
    QCOMPARE(log.held(), lines - logged);
}

void TestBoundedLog::summedUpWhenTheWindowEnds()
{
    BoundedLog log(kMaxLines, kShortWindowMs);
    QSignalSpy spy(&log, &BoundedLog::lineLogged);
    constexpr int kLines = 50;
    for (int i = 0; i < kLines; ++i)
        log.add(QStringLiteral("line %1").arg(i));
    // However the lines fell into windows on a slow machine: every one was
    // logged or summed up, and no window logged more than the bound.
    const auto accounted = [&] {
        int total = 0;
        for (const QList<QVariant> &arguments : spy) {
            const int held = heldIn(arguments.at(0).toString());
            total += held > 0 ? held : 1;
        }
        return total;
    };
    QTRY_COMPARE_WITH_TIMEOUT(accounted(), kLines, kWaitMs);
    QCOMPARE(log.held(), 0);
    int inWindow = 0;
    for (const QList<QVariant> &arguments : spy) {
        const QString line = arguments.at(0).toString();
        if (heldIn(line) > 0) {
            QVERIFY2(line.endsWith(QLatin1String(" s, not logged one by one")), qPrintable(line));
            inWindow = 0;
        } else {
            QVERIFY(++inWindow <= kMaxLines);
        }
    }
    QVERIFY(heldIn(spy.last().at(0).toString()) > 0);

    // The next window starts afresh.
    const int before = spy.count();
    log.add(QStringLiteral("later"));
    QCOMPARE(spy.count(), before + 1);
    QCOMPARE(spy.last().at(0).toString(), QStringLiteral("later"));
}

void TestBoundedLog::nothingToSumUp()
{
    BoundedLog log(kMaxLines, kShortWindowMs);
    QSignalSpy spy(&log, &BoundedLog::lineLogged);
    log.add(QStringLiteral("only"));
    QCOMPARE(spy.count(), 1);
    QVERIFY(log.isWindowOpen());
    // The window ends without a summary: there is nothing to sum up.
    QTRY_VERIFY_WITH_TIMEOUT(!log.isWindowOpen(), kWaitMs);
    QCOMPARE(spy.count(), 1);
}

// One bound per peer: the summary says whose lines were held back.
void TestBoundedLog::summaryNamesItsLabel()
{
    BoundedLog log(kMaxLines, kShortWindowMs);
    log.setLabel(QStringLiteral("commands from mqtt reply tag t"));
    QSignalSpy spy(&log, &BoundedLog::lineLogged);
    // Lines until one is held back (however slowly they come), then the
    // end of its window.
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; log.held() == 0 && clock.elapsed() < kWaitMs; ++i)
        log.add(QStringLiteral("line %1").arg(i));
    QVERIFY(log.held() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(log.held() == 0, kWaitMs);
    const QString summary = spy.last().at(0).toString();
    QVERIFY2(summary.startsWith(QLatin1String("commands from mqtt reply tag t: ")),
             qPrintable(summary));
    QVERIFY2(summary.endsWith(QLatin1String(" s, not logged one by one")), qPrintable(summary));
}

QTEST_GUILESS_MAIN(TestBoundedLog)
#include "tst_boundedlog.moc"
