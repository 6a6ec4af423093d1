// Reconnection delays: doubling up to the cap, jitter only ever shortening a
// delay and never below the jitter floor, and starting over after reset().
#include "zutools/reconnectbackoff.h"

#include <QtTest>

using zu::ReconnectBackoff;

// Each test builds its own ReconnectBackoff, so no growth carries over from one to the next. Most
// pass the jitter to nextDelayMs() to get exact delays; randomJitterStaysInRange() leaves it out
// and can check a range only.
class TestReconnectBackoff : public QObject
{
    Q_OBJECT

private slots:
    void doublesUpToCap_data();
    void doublesUpToCap();
    void randomJitterStaysInRange();
    void resetStartsOver();
    void connectionEndedRule_data();
    void connectionEndedRule();
};

void TestReconnectBackoff::doublesUpToCap_data()
{
    QTest::addColumn<double>("jitter");
    QTest::addColumn<QList<int>>("delays");
    QTest::newRow("no jitter") << 0.0 << QList<int>{500, 1000, 2000, 4000, 8000, 10000, 10000};
    // The cap limits the base before jitter shortens it: at full jitter 20 % comes off, so 500
    // gives 400 and the capped 10000 gives 8000.
    QTest::newRow("full jitter") << 1.0 << QList<int>{400, 800, 1600, 3200, 6400, 8000, 8000};
    QTest::newRow("half jitter") << 0.5 << QList<int>{450, 900, 1800, 3600, 7200, 9000, 9000};
}

void TestReconnectBackoff::doublesUpToCap()
{
    QFETCH(double, jitter);
    QFETCH(QList<int>, delays);
    ReconnectBackoff backoff; // the window's defaults: 0.5 s to 10 s, 20 % jitter
    QList<int> actual;
    for (int i = 0; i < delays.size(); ++i)
        actual << backoff.nextDelayMs(jitter);
    QCOMPARE(actual, delays);
}

void TestReconnectBackoff::randomJitterStaysInRange()
{
    ReconnectBackoff backoff(100, 400, 50);
    for (int round = 0; round < 200; ++round) {
        // The base must be read before the call, because nextDelayMs() moves it on to the
        // following step.
        const int base = backoff.baseMs();
        const int delay = backoff.nextDelayMs();
        QVERIFY2(delay <= base && delay >= base / 2, qPrintable(QString::number(delay)));
        QVERIFY(delay > 0);
    }
    QCOMPARE(backoff.baseMs(), 400);
}

void TestReconnectBackoff::resetStartsOver()
{
    ReconnectBackoff backoff;
    // Five calls already lift the base from 500 to the cap (16000 is cut to 10000); the other five
    // show that it stays there.
    for (int i = 0; i < 10; ++i)
        backoff.nextDelayMs(0.0);
    QCOMPARE(backoff.baseMs(), 10000);
    backoff.reset();
    QCOMPARE(backoff.nextDelayMs(0.0), 500);
    QCOMPARE(backoff.nextDelayMs(0.0), 1000);
}

void TestReconnectBackoff::connectionEndedRule_data()
{
    QTest::addColumn<qint64>("heldMs");
    QTest::addColumn<bool>("orderly");
    QTest::addColumn<int>("nextDelay");
    QTest::newRow("broke at once") << qint64(10) << false << 4000;
    // 4999 and 5000 pin the limit: holding for exactly 5 s counts as held. 4000 means the doubling
    // went on after 2000, 500 that it started over.
    QTest::newRow("broke just before holding") << qint64(4999) << false << 4000;
    QTest::newRow("held 5 s, then broke") << qint64(5000) << false << 500;
    QTest::newRow("host closed in order at once") << qint64(10) << true << 500;
    QTest::newRow("host closed in order after holding") << qint64(60000) << true << 500;
}

void TestReconnectBackoff::connectionEndedRule()
{
    QFETCH(qint64, heldMs);
    QFETCH(bool, orderly);
    QFETCH(int, nextDelay);
    ReconnectBackoff backoff;
    for (int i = 0; i < 3; ++i)
        backoff.nextDelayMs(0.0); // 500, 1000, 2000 handed out
    backoff.connectionEnded(heldMs, orderly);
    QCOMPARE(backoff.nextDelayMs(0.0), nextDelay);
}

QTEST_APPLESS_MAIN(TestReconnectBackoff)
#include "tst_reconnectbackoff.moc"
