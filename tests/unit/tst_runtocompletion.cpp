// The one wait of the command line's top level: it ends when the work
// finishes (also before the loop turns), at its bound, or when the
// application is told to exit; a finish that comes after it does nothing.
#include "session/runtocompletion.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

namespace {

// Generous: only a fault reaches it.
constexpr int kWaitMs = 10000;
// A bound the wait is to reach (ms).
constexpr int kShortBoundMs = 50;

} // namespace

class TestRunToCompletion : public QObject
{
    Q_OBJECT

private slots:
    void ends_data();
    void ends();
    void valueOfTheWork();
    void lateFinishDoesNothing();
    void exitEndsTheWait();
};

void TestRunToCompletion::ends_data()
{
    QTest::addColumn<QString>("how"); // how the work ends
    QTest::addColumn<int>("boundMs");
    QTest::addColumn<bool>("finished");

    QTest::newRow("before the loop turns") << "at once" << -1 << true;
    QTest::newRow("from the event loop") << "queued" << -1 << true;
    QTest::newRow("from a timer, within the bound") << "timer" << kWaitMs << true;
    QTest::newRow("never, at the bound") << "never" << kShortBoundMs << false;
}

void TestRunToCompletion::ends()
{
    QFETCH(QString, how);
    QFETCH(int, boundMs);
    QFETCH(bool, finished);

    int calls = 0;
    const bool result = session::runToCompletion(
        [&](const session::Finish &finish) {
            ++calls;
            if (how == QLatin1String("at once"))
                finish();
            else if (how == QLatin1String("queued"))
                QMetaObject::invokeMethod(qApp, finish, Qt::QueuedConnection);
            else if (how == QLatin1String("timer"))
                QTimer::singleShot(1, qApp, finish);
        },
        boundMs);
    QCOMPARE(result, finished);
    QCOMPARE(calls, 1);
}

void TestRunToCompletion::valueOfTheWork()
{
    const std::optional<int> value = session::runToCompletion<int>(
        [](const std::function<void(int)> &done) {
            QTimer::singleShot(1, qApp, [done] {
                done(42);
                done(7); // a second finish does not replace the first
            });
        },
        kWaitMs);
    QCOMPARE(value, std::optional<int>(42));
    const std::optional<int> none =
        session::runToCompletion<int>([](const std::function<void(int)> &) {}, kShortBoundMs);
    QVERIFY(!none);
}

// The work's finish, after the wait gave up, neither crashes nor ends a
// later wait.
void TestRunToCompletion::lateFinishDoesNothing()
{
    session::Finish kept;
    QVERIFY(!session::runToCompletion([&](const session::Finish &finish) { kept = finish; },
                                      kShortBoundMs));
    bool secondFinished = false;
    QVERIFY(session::runToCompletion(
        [&](const session::Finish &finish) {
            kept(); // the first wait's: nothing
            QTimer::singleShot(1, qApp, [&secondFinished, finish] {
                secondFinished = true;
                finish();
            });
        },
        kWaitMs));
    QVERIFY(secondFinished);
}

// The application told to exit (a signal's handler at the prompt) ends the
// wait without the work.
void TestRunToCompletion::exitEndsTheWait()
{
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(1, qApp, [] { QCoreApplication::exit(3); });
    QVERIFY(!session::runToCompletion([](const session::Finish &) {}));
    QVERIFY(clock.elapsed() < kWaitMs);
}

QTEST_GUILESS_MAIN(TestRunToCompletion)
#include "tst_runtocompletion.moc"
