// The dashboard's questions to the past answered by a history store: a
// robot's states over a window, the commands newest first with the robot
// filter and the limit, a value series with its thinning and frames, and an
// error at once when the store is gone, each answer once.
#include "history/historystore.h"
#include "recorder/storehistory.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using history::HistoryStore;
using recorder::StoreHistory;
using Window = web::DashboardHistory::Window;

namespace {

// An upper limit, not a delay: the QTRY macro returns as soon as its condition holds, so only a
// failing test waits the full 30 seconds.
constexpr int kWaitMs = 30000;
// Being qint64, it keeps products such as 120 * kMinuteMs in 64 bits, as the millisecond times
// they are added to require.
constexpr qint64 kMinuteMs = 60 * 1000;
// Two hours ago when the test started, and times after it: recent enough
// that the store's retention by age keeps them.
const qint64 kBaseMs = QDateTime::currentMSecsSinceEpoch() / kMinuteMs * kMinuteMs - 120 * kMinuteMs;
const QString kMotor = QStringLiteral("gorvyMotorControl");
// Travels as plain text beside a command and beside the outControl value, and is compared
// character by character when it comes back.
const QString kFrame = QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D");

} // namespace

class TestStoreHistory : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so a row starts
    // from a freshly filled store and cannot see what another row did.
    void init();
    void cleanup();
    void timelineOfARobot_data();
    void timelineOfARobot();
    void auditNewestFirst_data();
    void auditNewestFirst();
    void seriesThinnedWithFrames();
    void storeGoneAnswersAtOnce();

private:
    // Declared before the store, so that member destruction, which runs in reverse, closes the
    // database before its directory is deleted.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<HistoryStore> m_store;
};

void TestStoreHistory::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    history::HistorySettings settings;
    settings.location = m_dir->filePath(QStringLiteral("history.sqlite"));
    m_store = std::make_unique<HistoryStore>(settings);
    // r1 is online from minute 0, module-absent from minute 10 and online again from minute 20
    // with nothing after it, so its last state is still running at the end of any later window.
    m_store->recordStatus({QStringLiteral("r1"), QStringLiteral("online"), kBaseMs});
    m_store->recordStatus({QStringLiteral("r1"), QStringLiteral("module-absent"), kBaseMs + 10 * kMinuteMs});
    m_store->recordStatus({QStringLiteral("r1"), QStringLiteral("online"), kBaseMs + 20 * kMinuteMs});
    m_store->recordStatus({QStringLiteral("r2"), QStringLiteral("offline"), kBaseMs});
    // Even i goes to r1 and odd i to r2: r1 has commands at minutes 0, 2 and 4, r2 at minutes 1
    // and 3. The expected times in auditNewestFirst_data() follow from this.
    for (int i = 0; i < 5; ++i)
        m_store->recordCommand({i % 2 ? QStringLiteral("r2") : QStringLiteral("r1"),
                                kBaseMs + i * kMinuteMs, QStringLiteral("mqtt user@host"),
                                QStringLiteral(R"({"op":"drive","a":0.5,"b":0.25})"),
                                QStringLiteral("ok"), kFrame});
    // One value a second from 0 to 99 seconds, all inside the one-hour window of the series test,
    // and ten times as many as the 10 points it asks for.
    for (int i = 0; i < 100; ++i)
        m_store->recordValue({QStringLiteral("r1"), kMotor, QStringLiteral("inControlA"),
                              kBaseMs + i * 1000, double(i), QString()});
    m_store->recordValue({QStringLiteral("r1"), kMotor, QStringLiteral("outControl"), kBaseMs,
                          0, kFrame});
}

void TestStoreHistory::cleanup()
{
    // The store goes first because the temporary directory deletes its files on destruction, which
    // fails on some platforms while the database is open. After storeGoneAnswersAtOnce() the
    // pointer is already null and the reset does nothing.
    m_store.reset();
    m_dir.reset();
}

void TestStoreHistory::timelineOfARobot_data()
{
    QTest::addColumn<QString>("robot");
    QTest::addColumn<qint64>("fromMs");
    QTest::addColumn<qint64>("toMs");
    QTest::addColumn<QStringList>("states");
    // The moment the first state really began, which may lie before the window. It is not compared
    // when no states are expected.
    QTest::addColumn<qint64>("firstStartMs");

    // About an hour before the test runs. The last state must still be reported as ongoing there,
    // since nothing recorded ends it.
    const qint64 end = kBaseMs + 60 * kMinuteMs;
    QTest::newRow("every state") << QStringLiteral("r1") << kBaseMs << end
                                 << QStringList{"online", "module-absent", "online"} << kBaseMs;
    // Minute 15 lies inside the module-absent state of minutes 10 to 20. The entry must begin at
    // the window's edge, minute 15, while its startMs still tells minute 10.
    QTest::newRow("starting inside a state")
        << QStringLiteral("r1") << kBaseMs + 15 * kMinuteMs << end
        << QStringList{"module-absent", "online"} << kBaseMs + 10 * kMinuteMs;
    QTest::newRow("another robot") << QStringLiteral("r2") << kBaseMs << end
                                   << QStringList{"offline"} << kBaseMs;
    // A robot without records gives an empty list and no error; the 0 is a filler.
    QTest::newRow("a robot never seen") << QStringLiteral("r9") << kBaseMs << end << QStringList()
                                        << qint64(0);
}

void TestStoreHistory::timelineOfARobot()
{
    QFETCH(QString, robot);
    QFETCH(qint64, fromMs);
    QFETCH(qint64, toMs);
    QFETCH(QStringList, states);
    QFETCH(qint64, firstStartMs);

    StoreHistory history(m_store.get());
    int answers = 0;
    web::DashboardHistory::Timeline got;
    // The callback writes to locals by reference, so the function has to stay alive until the
    // answer is in; the wait below also runs the event loop that may deliver it.
    history.timeline(robot, Window{fromMs, toMs}, [&](const web::DashboardHistory::Timeline &t) {
        ++answers;
        got = t;
    });
    QTRY_COMPARE_WITH_TIMEOUT(answers, 1, kWaitMs);
    // Checked before the entries, so a failed query reports its own message instead of a puzzling
    // mismatch of lists.
    QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
    QStringList seen;
    for (const auto &entry : got.entries)
        seen << entry.state;
    QCOMPARE(seen, states);
    // first() and last() need a list that is not empty, and the row of the robot never seen has
    // none.
    if (!got.entries.isEmpty()) {
        QCOMPARE(got.entries.first().fromMs, fromMs);
        QCOMPARE(got.entries.first().startMs, firstStartMs);
        QVERIFY(got.entries.last().ongoing);
        QCOMPARE(got.entries.last().toMs, toMs);
    }
    QTest::qWait(0); // a second answer would come from the event loop
    QCOMPARE(answers, 1);
}

void TestStoreHistory::auditNewestFirst_data()
{
    QTest::addColumn<QString>("robot");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QVector<qint64>>("times");

    // An empty robot name means no filter. The limit of 10 is above the five commands recorded, so
    // it cuts nothing; the command at kBaseMs sits exactly on the window's start and is still
    // expected.
    QTest::newRow("every robot") << QString() << 10
                                 << QVector<qint64>{kBaseMs + 4 * kMinuteMs, kBaseMs + 3 * kMinuteMs,
                                                    kBaseMs + 2 * kMinuteMs, kBaseMs + kMinuteMs,
                                                    kBaseMs};
    QTest::newRow("one robot") << QStringLiteral("r2") << 10
                               << QVector<qint64>{kBaseMs + 3 * kMinuteMs, kBaseMs + kMinuteMs};
    // Of minutes 4, 3, 2, 1 and 0 the limit keeps 4 and 3: it must cut the oldest commands, not
    // the first ones recorded.
    QTest::newRow("limited") << QString() << 2
                             << QVector<qint64>{kBaseMs + 4 * kMinuteMs, kBaseMs + 3 * kMinuteMs};
}

void TestStoreHistory::auditNewestFirst()
{
    QFETCH(QString, robot);
    QFETCH(int, limit);
    QFETCH(QVector<qint64>, times);

    StoreHistory history(m_store.get());
    int answers = 0;
    web::DashboardHistory::Audit got;
    history.audit(robot, Window{kBaseMs, kBaseMs + 60 * kMinuteMs}, limit,
                  [&](const web::DashboardHistory::Audit &a) {
                      ++answers;
                      got = a;
                  });
    QTRY_COMPARE_WITH_TIMEOUT(answers, 1, kWaitMs);
    QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
    QVector<qint64> seen;
    for (const auto &command : got.commands) {
        seen << command.timeMs;
        QCOMPARE(command.origin, QStringLiteral("mqtt user@host"));
        QCOMPARE(command.status, QStringLiteral("ok"));
        QCOMPARE(command.frame, kFrame);
        // Without a filter both robots turn up, so the name can be checked only when one was asked
        // for.
        if (!robot.isEmpty())
            QCOMPARE(command.robot, robot);
    }
    QCOMPARE(seen, times);
}

void TestStoreHistory::seriesThinnedWithFrames()
{
    StoreHistory history(m_store.get());
    const Window window{kBaseMs, kBaseMs + 60 * kMinuteMs};
    web::DashboardHistory::Series numbers;
    web::DashboardHistory::Series frames;
    int answers = 0;
    // Both series are requested before either is awaited. They share the counter, so the wait
    // below is for two answers.
    history.series(QStringLiteral("r1"), kMotor, QStringLiteral("inControlA"), window, 10,
                   [&](const web::DashboardHistory::Series &s) {
                       ++answers;
                       numbers = s;
                   });
    history.series(QStringLiteral("r1"), kMotor, QStringLiteral("outControl"), window, 10,
                   [&](const web::DashboardHistory::Series &s) {
                       ++answers;
                       frames = s;
                   });
    QTRY_COMPARE_WITH_TIMEOUT(answers, 2, kWaitMs);
    QVERIFY2(numbers.error.isEmpty(), qPrintable(numbers.error));
    // Counts the stored points before thinning: 100, although at most 10 are returned.
    QCOMPARE(numbers.totalPoints, qint64(100));
    QVERIFY(numbers.points.size() <= 10);
    // An empty series would satisfy the upper bound above and skip the loop below.
    QVERIFY(!numbers.points.isEmpty());
    // Strictly rising, so two points with the same time fail as well as points out of order.
    for (int i = 1; i < numbers.points.size(); ++i)
        QVERIFY(numbers.points.at(i - 1).timeMs < numbers.points.at(i).timeMs);
    // A single point is under the limit of 10, so thinning must leave it and its frame text whole.
    // The size is checked before first() is used.
    QCOMPARE(frames.points.size(), 1);
    QCOMPARE(frames.points.first().frame, kFrame);
}

void TestStoreHistory::storeGoneAnswersAtOnce()
{
    StoreHistory history(m_store.get());
    // The history object was built while the store lived and outlives it here, so it has to notice
    // that the store has gone.
    m_store.reset();
    int answers = 0;
    QString error;
    history.timeline(QStringLiteral("r1"), Window{kBaseMs, kBaseMs + 1},
                     [&](const web::DashboardHistory::Timeline &t) {
                         ++answers;
                         error = t.error;
                     });
    history.audit(QString(), Window{kBaseMs, kBaseMs + 1}, 1,
                  [&](const web::DashboardHistory::Audit &) { ++answers; });
    history.series(QStringLiteral("r1"), kMotor, QStringLiteral("inControlA"),
                   Window{kBaseMs, kBaseMs + 1}, 1,
                   [&](const web::DashboardHistory::Series &) { ++answers; });
    // A plain compare on purpose: no event loop runs between the calls and this line, so the three
    // callbacks must have been called from within the calls themselves.
    QCOMPARE(answers, 3);
    QVERIFY(!error.isEmpty());
}

// Gives the tests a QCoreApplication, and with it the event loop that the waits above run, without
// needing a display.
QTEST_GUILESS_MAIN(TestStoreHistory)
#include "tst_storehistory.moc"
