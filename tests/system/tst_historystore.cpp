// The fleet's history against both backends, SQLite in a temporary folder
// and a real PostgreSQL server the test starts: every kind of record stored
// and answered, the timeline cut to a window, the audit list's filter and
// limit, a series thinned evenly, retention by age and by size, a new store
// on the same database, a database that goes away while the store runs,
// the queue's bound, and texts made to break SQL stored as they are.
#include "history/historystore.h"
#include "tests/support/postgresserver.h"

#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

using namespace history;

// Drives a HistoryStore through its public interface and reads back what it kept, with nearly
// every test run once per backend. Test rows take a new database location, hand over records built
// by small helpers, then ask queries through await(), which turns the store's callback answers
// into return values by running the event loop. Times are written as offsets from s_base, which
// init() sets anew before each row, so expected values stay small and readable. One PostgreSQL
// server is shared by the whole run and stopped and restarted by the outage tests, while SQLite
// outages are made with a file that blocks the folder. Log lines of the store are gathered by a
// message handler, so tests can also count what was reported.
Q_DECLARE_METATYPE(QVector<int>)

namespace {

// Generous bounds that only a fault reaches, under AddressSanitizer on a
// loaded machine as well.
constexpr int kQueryTimeoutMs = 60000;
// Bounds the waits that span several of the store's own retries: for more failed attempts to add
// up, for the return to be noticed, and for the queue to be written out after a repair.
constexpr int kReconnectTimeoutMs = 90000;
// Retries the store makes while its database is away, before the test
// brings it back.
constexpr int kFailedAttemptsWhileAway = 3;

// These two names are the values of the "backend" column and also begin the row names. Code that
// tells the backends apart compares against them, so a new backend needs its own branch in
// freshSettings() and in the outage tests.
const QString kSqlite = QStringLiteral("sqlite");
const QString kPostgres = QStringLiteral("postgresql");
// Only the beginning of the line, since the reason follows it. It has to start with "history: " as
// well, or collectHistoryLines() would not keep it and the counts would stay at zero.
const QString kUnreachableLine = QStringLiteral("history: the database is unreachable: ");
const QString kReachableLine = QStringLiteral("history: the database is reachable again");

// Records are stamped relative to this (a day ago, set for each test), so
// that retention by age (30 days by default) leaves them alone.
qint64 s_base = 0;

// Turns a test's offset into a time in milliseconds since the epoch. at(1000) is one second after
// s_base, and a negative offset goes further back: at(-19 days) is 20 days ago, because s_base
// itself lies one day back.
qint64 at(qint64 relativeMs)
{
    return s_base + relativeMs;
}

// A window relative to s_base; the ends of time stay as they are.
TimeWindow window(qint64 fromMs, qint64 toMs)
{
    return {fromMs == kBeginningOfTime ? fromMs : at(fromMs), toMs == kEndOfTime ? toMs : at(toMs)};
}

// The way back from at(), for comparing answers with a test's offsets. The two ends of time pass
// through untouched, so an entry that is open to the end prints as kEndOfTime itself, which the
// expected texts also insert.
qint64 relative(qint64 timeMs)
{
    return timeMs == kEndOfTime || timeMs == kBeginningOfTime ? timeMs : timeMs - s_base;
}

// The store's log lines, counted; every other message goes on as before.
QStringList s_historyLines;
// Filled by initTestCase() with what qInstallMessageHandler() returned and put back by
// cleanupTestCase(). collectHistoryLines() calls through it for each message, so it has to stay
// valid as long as that handler is installed.
QtMessageHandler s_previousHandler = nullptr;

void collectHistoryLines(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QStringLiteral("history: ")))
        s_historyLines << message;
    // The store's own lines are passed on too, not only the foreign ones, so keeping them for the
    // counts takes nothing away from the handler that was there before.
    s_previousHandler(type, context, message);
}

// Counts what was logged since init() last cleared the list, so a result of 1 means once in this
// data row. Matching by prefix lets a test count reports whose ending, such as the reason, differs
// by backend.
int linesStartingWith(const QString &prefix)
{
    int n = 0;
    for (const QString &line : qAsConst(s_historyLines))
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

// Waits for one answer of a query of the store, which comes on the
// caller's thread (else it is an error).
template <typename Result>
Result await(const std::function<void(const HistoryStore::Callback<Result> &)> &query)
{
    // A flag of its own, because an empty result without an error is a valid answer and could not
    // be told from one that has not come yet.
    bool done = false;
    Result result;
    // Remembered before the query is made, since inside the callback currentThread() names
    // whichever thread runs the answer.
    QThread *const caller = QThread::currentThread();
    query([&](const Result &answer) {
        result = answer;
        if (QThread::currentThread() != caller)
            result.error = QStringLiteral("(the test: answered on another thread)");
        // Set for an answer on the wrong thread too, so that the wait ends with that error instead
        // of running on to the time limit.
        done = true;
    });
    // qWaitFor() keeps processing this thread's events while it waits, which an answer delivered
    // through the event loop depends on; a plain sleep would hold it back. A timeout becomes the
    // result's error, so the callers' usual check of error reports it.
    if (!QTest::qWaitFor([&] { return done; }, kQueryTimeoutMs))
        result.error = QStringLiteral("(the test: no answer within %1 ms)").arg(kQueryTimeoutMs);
    return result;
}

// Asks and waits in one call. The tests record and then query with no pause between, so they rely
// on an answer that already includes the records handed over before it. Without a window the
// timeline runs on to kEndOfTime, as retentionByAge() expects.
TimelineResult timelineOf(HistoryStore &store, const QString &robot, TimeWindow window = {})
{
    return await<TimelineResult>([&](const auto &done) { store.timeline(robot, window, done); });
}

// The default query names no robot and sets no window: in sqlTextStoredVerbatim() it finds the
// bystander's command as well as the hostile one.
AuditResult auditOf(HistoryStore &store, const AuditQuery &query = {})
{
    return await<AuditResult>([&](const auto &done) { store.audit(query, done); });
}

// The window comes last here, though the store takes it before maxPoints, so that it can be left
// out. Callers wanting each row pass a maxPoints of at least the number of rows, because a smaller
// one thins the series.
SeriesResult seriesOf(HistoryStore &store, const QString &robot, const QString &component,
                      const QString &object, int maxPoints, TimeWindow window = {})
{
    return await<SeriesResult>([&](const auto &done) {
        store.series(robot, component, object, window, maxPoints, done);
    });
}

// An error is folded into the list as a single entry "error: ...", so comparing with the expected
// names fails and shows the reason. Tests also call this to be sure that earlier records have
// reached the database before they go on.
QStringList robotsOf(HistoryStore &store)
{
    const RobotsResult result = await<RobotsResult>([&](const auto &done) { store.robots(done); });
    return result.error.isEmpty() ? result.robots : QStringList{QStringLiteral("error: ") + result.error};
}

// Gives -1 for an error. That is below any bound, so a caller checking for "small enough" has to
// rule out negative sizes first, as retentionBySize() does.
qint64 sizeOf(HistoryStore &store)
{
    const SizeResult result = await<SizeResult>([&](const auto &done) { store.sizeBytes(done); });
    return result.error.isEmpty() ? result.bytes : -1;
}

// Takes an offset from s_base, like the other record helpers, so callers must not apply at()
// themselves. The braces fill the fields by position: robot, state, time.
StatusRecord status(const QString &robot, const QString &state, qint64 timeMs)
{
    return {robot, state, at(timeMs)};
}

// A complete, accepted command. Request and frame are fixed texts that only have to come back as
// they went in; tests in need of a refused or a hostile command take this one and overwrite
// fields.
CommandRecord command(const QString &robot, qint64 timeMs, const QString &origin = QStringLiteral("mqtt ana@desk"))
{
    CommandRecord record;
    record.robot = robot;
    record.timeMs = at(timeMs);
    record.origin = origin;
    record.request = QStringLiteral(R"({"a":0.5,"b":0.25,"op":"drive"})");
    record.status = QStringLiteral("ok");
    record.frame = QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D");
    return record;
}

// A value that carries a number and leaves the frame empty, which valueRoundTrip() checks on the
// way back. The object can be chosen so that a test can write a second series beside the first
// under the same component.
ValueRecord number(const QString &robot, qint64 timeMs, double value,
                   const QString &object = QStringLiteral("inControlA"))
{
    ValueRecord record;
    record.robot = robot;
    record.component = QStringLiteral("gorvyMotorControl");
    record.object = object;
    record.timeMs = at(timeMs);
    record.number = value;
    return record;
}

// The counterpart of number(): only the frame is set, and the number is left at its default. Read
// back, such a value has NaN as its number.
ValueRecord frame(const QString &robot, qint64 timeMs, const QString &hex)
{
    ValueRecord record;
    record.robot = robot;
    record.component = QStringLiteral("gorvyMotorControl");
    record.object = QStringLiteral("outControl");
    record.timeMs = at(timeMs);
    record.frame = hex;
    return record;
}

// Puts a timeline into one line of text, so that a failed comparison shows both timelines whole.
// "online 3000..5000 (since 1000)" is a state that began at 1000 but was cut to a window starting
// at 3000: the range follows the window, "since" does not. No entries give an empty text.
QString describe(const QVector<TimelineEntry> &entries)
{
    QStringList parts;
    for (const TimelineEntry &e : entries)
        parts << QStringLiteral("%1 %2..%3 (since %4%5)")
                     .arg(e.state)
                     .arg(relative(e.fromMs))
                     .arg(relative(e.toMs))
                     .arg(relative(e.startMs))
                     .arg(e.ongoing ? QStringLiteral(", ongoing") : QString());
    return parts.join(QStringLiteral("; "));
}

} // namespace

// Qt Test runs the private slots: initTestCase() once, init() before each data row,
// cleanupTestCase() at the end, and a slot ending in _data to fill the rows of the test it is
// named after. Rows share the PostgreSQL server, the temporary folder and the counter m_databases,
// but take a new database name or blocked path from that counter, so what one row stored does not
// show up in the next.
class TestHistoryStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    // Tests that vary only by backend share backends() for their rows. The slot must still exist
    // under the test's own name with _data added, because that is how Qt Test finds it; without it
    // QFETCH would have no column to read.
    void statusRoundTrip_data() { backends(); }
    void statusRoundTrip();
    void commandRoundTrip_data() { backends(); }
    void commandRoundTrip();
    void valueRoundTrip_data() { backends(); }
    void valueRoundTrip();
    void robotsKnown_data() { backends(); }
    void robotsKnown();
    // Defined separately rather than through backends(), since its rows need further columns. It
    // goes through both backends itself, so each case still runs against SQLite and PostgreSQL.
    void timelineWindow_data();
    void timelineWindow();
    void auditFilterAndLimit_data();
    void auditFilterAndLimit();
    void seriesThinned_data();
    void seriesThinned();
    void retentionByAge_data() { backends(); }
    void retentionByAge();
    void retentionBySize_data() { backends(); }
    void retentionBySize();
    void restartKeepsEverything_data();
    void restartKeepsEverything();
    void unreachableDatabase_data() { backends(); }
    void unreachableDatabase();
    void fullQueueDropsNewestValues_data() { backends(); }
    void fullQueueDropsNewestValues();
    void sqlTextStoredVerbatim_data();
    void sqlTextStoredVerbatim();
    void refusedRecordLeftOut_data() { backends(); }
    void refusedRecordLeftOut();
    void invalidLocation();

private:
    // Under plain private and not among the slots, so Qt Test does not take this or the helpers
    // below for tests of their own.
    void backends();
    // Settings of a fresh database of the backend the row names.
    HistorySettings freshSettings(const QString &backend);
    // Makes the location unreachable, and reachable again.
    void breakDatabase(const QString &backend, const HistorySettings &settings);
    void repairDatabase(const QString &backend, const HistorySettings &settings);
    // An SQLite location under a file where its folder would be.
    HistorySettings unwritableSqlite();

    // Holds the SQLite databases and the blocking files. The folder and its contents are removed
    // when the test object is destroyed.
    QTemporaryDir m_dir;
    // Created in initTestCase() and released in cleanupTestCase(). A test may leave it stopped, so
    // init() looks at it before each row.
    std::unique_ptr<PostgresServer> m_postgres;
    // Raised before each use, for both backends and for blocking files alike, so names run from 1
    // and none is given out twice in a run. Its parity also picks the way to connect to
    // PostgreSQL.
    int m_databases = 0;
};

// The message handler goes in before the server is started, so it is in place for everything that
// follows. If a check here fails, Qt Test runs none of the test functions, which spares them
// failing one by one for want of a server.
void TestHistoryStore::initTestCase()
{
    QVERIFY(m_dir.isValid());
    s_previousHandler = qInstallMessageHandler(collectHistoryLines);
    m_postgres = std::make_unique<PostgresServer>();
    QString error;
    QVERIFY2(m_postgres->start(&error), qPrintable(error));
}

// The server goes first, while messages still pass through collectHistoryLines() to the earlier
// handler; then that handler is put back in its place.
void TestHistoryStore::cleanupTestCase()
{
    m_postgres.reset();
    qInstallMessageHandler(s_previousHandler);
}

void TestHistoryStore::init()
{
    // Starts the counts afresh, so a test may expect exactly one report however many outages
    // earlier rows went through.
    s_historyLines.clear();
    // Taken anew for each row. One day back leaves room for offsets of some seconds to remain in
    // the past, while records at those offsets are still far younger than 30 days.
    s_base = QDateTime::currentMSecsSinceEpoch() - kMsPerDay;
    // A row that fails between breakDatabase() and repairDatabase() leaves the server stopped.
    // Starting it here keeps that failure from spreading to the rows after it.
    if (!m_postgres->isRunning()) {
        QString error;
        QVERIFY2(m_postgres->start(&error), qPrintable(error));
    }
}

void TestHistoryStore::backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << kSqlite;
    QTest::newRow("postgresql") << kPostgres;
}

// Each call gives a location that nothing has used yet, so a second store on the same data must be
// given the same settings object again, not a second call. For PostgreSQL the server has to be
// running, because the database is created here.
HistorySettings TestHistoryStore::freshSettings(const QString &backend)
{
    HistorySettings settings;
    const QString name = QStringLiteral("history%1").arg(++m_databases);
    if (backend == kSqlite) {
        // A folder that does not exist yet: the store makes it.
        settings.location = m_dir.filePath(name + QStringLiteral("/fleet/history.db"));
    } else {
        // QVERIFY returns without a value and so cannot be used in a function that returns
        // settings. A failure is logged with its reason, and the location is handed out
        // regardless.
        QString error;
        if (!m_postgres->createDatabase(name, &error))
            qWarning("%s", qPrintable(error));
        // Every other database over the unix socket, the rest over TCP.
        settings.location = m_databases % 2 ? m_postgres->url(name) : m_postgres->socketUrl(name);
    }
    return settings;
}

// Makes, say, "blocker5" an ordinary file and then names "blocker5/history.db" as the location. No
// folder can be made where a file is, so the store cannot open its database until repairDatabase()
// removes the file.
HistorySettings TestHistoryStore::unwritableSqlite()
{
    HistorySettings settings;
    const QString blocker = m_dir.filePath(QStringLiteral("blocker%1").arg(++m_databases));
    QFile file(blocker);
    if (!file.open(QIODevice::WriteOnly))
        qWarning("cannot write %s", qPrintable(blocker));
    settings.location = blocker + QStringLiteral("/history.db");
    return settings;
}

// Does something for PostgreSQL only, where it stops the shared server. An SQLite test gets its
// outage from unwritableSqlite() instead and is cut off from the start, so there is nothing to do
// for it here.
void TestHistoryStore::breakDatabase(const QString &backend, const HistorySettings &settings)
{
    Q_UNUSED(settings);
    if (backend == kPostgres) {
        QString error;
        QVERIFY2(m_postgres->stop(&error), qPrintable(error));
    }
}

// PostgreSQL is started again with the data it had. For SQLite the settings must come from
// unwritableSqlite(): the parent path of the location is then the blocking file. With a location
// from freshSettings() that path would be a folder, which QFile::remove() does not delete.
void TestHistoryStore::repairDatabase(const QString &backend, const HistorySettings &settings)
{
    if (backend == kPostgres) {
        QString error;
        QVERIFY2(m_postgres->start(&error), qPrintable(error));
    } else {
        // The file in the way of the folder goes.
        QVERIFY(QFile::remove(QFileInfo(settings.location).absolutePath()));
    }
}

void TestHistoryStore::statusRoundTrip()
{
    QFETCH(QString, backend);
    HistoryStore store(freshSettings(backend));
    const QStringList states{QStringLiteral("online"), QStringLiteral("module-absent"),
                             QStringLiteral("connection-broken"), QStringLiteral("offline"),
                             QStringLiteral("unreachable")};
    // The states start at 1000, 2000 and so on to 5000, one second apart, and the window used
    // below ends well after the last of them.
    for (int i = 0; i < states.size(); ++i)
        store.recordStatus(status(QStringLiteral("robot1"), states[i], 1000 * (i + 1)));
    const TimelineResult result = timelineOf(store, QStringLiteral("robot1"), window(0, 10000));
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QCOMPARE(result.entries.size(), states.size());
    for (int i = 0; i < states.size(); ++i) {
        const TimelineEntry &entry = result.entries[i];
        QCOMPARE(entry.state, states[i]);
        QCOMPARE(entry.startMs, at(1000 * (i + 1)));
        QCOMPARE(entry.fromMs, at(1000 * (i + 1)));
        // A state lasts until the next one starts: the first runs from 1000 to 2000. The fifth has
        // no successor, so it reaches to the window's end at 10000 and is the only one marked as
        // ongoing.
        QCOMPARE(entry.toMs, at(i + 1 < states.size() ? 1000 * (i + 2) : 10000));
        QCOMPARE(entry.ongoing, i + 1 == states.size());
    }
    // Asking for a robot with no records must give no entries, and not those of robot1 in the same
    // database.
    QVERIFY(timelineOf(store, QStringLiteral("robot2"), window(0, 10000)).entries.isEmpty());
    QVERIFY(store.isReachable());
}

void TestHistoryStore::commandRoundTrip()
{
    QFETCH(QString, backend);
    HistoryStore store(freshSettings(backend));
    // The two commands differ by 250 ms, so a store that kept whole seconds would lose both their
    // times and their order.
    CommandRecord sent = command(QStringLiteral("robot1"), 1714564800250);
    CommandRecord refused = command(QStringLiteral("robot1"), 1714564800500);
    refused.request = QStringLiteral(R"({"component":"gorvyMotorControl","object":"outControl","op":"write","value":"7B"})");
    refused.status = QStringLiteral("not-writable");
    // A refused command sent nothing, so its frame is empty and has to come back empty.
    refused.frame.clear();
    store.recordCommand(sent);
    store.recordCommand(refused);
    const AuditResult result = auditOf(store);
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QCOMPARE(result.commands.size(), 2);
    // The later command is expected first, because the audit list runs from newest to oldest: the
    // one ending in 500 before the one ending in 250. Every field is compared, so a mix-up of two
    // columns shows.
    for (const auto &[got, want] : {std::pair{result.commands[0], refused}, std::pair{result.commands[1], sent}}) {
        QCOMPARE(got.robot, want.robot);
        QCOMPARE(got.timeMs, want.timeMs);
        QCOMPARE(got.origin, want.origin);
        QCOMPARE(got.request, want.request);
        QCOMPARE(got.status, want.status);
        QCOMPARE(got.frame, want.frame);
    }
}

void TestHistoryStore::valueRoundTrip()
{
    QFETCH(QString, backend);
    HistoryStore store(freshSettings(backend));
    // Picked to strain the number's way through SQL: a tiny and the most negative finite double
    // are out of a float's range, 0.1 has no exact binary form, and the sign has to survive.
    const QVector<double> numbers{0.5, -0.25, 1e-300, -1.7976931348623157e308, 0.1};
    for (int i = 0; i < numbers.size(); ++i)
        QVERIFY(store.recordValue(number(QStringLiteral("robot1"), 100 + i, numbers[i])));
    QVERIFY(store.recordValue(frame(QStringLiteral("robot1"), 200, QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D"))));
    // A non-finite number has no SQL form in both: it comes back as no number.
    QVERIFY(store.recordValue(number(QStringLiteral("robot1"), 300, qInf())));

    const SeriesResult numbersBack = seriesOf(store, QStringLiteral("robot1"),
                                              QStringLiteral("gorvyMotorControl"),
                                              QStringLiteral("inControlA"), 100);
    QVERIFY2(numbersBack.error.isEmpty(), qPrintable(numbersBack.error));
    // One more than the finite numbers, as the infinite value written at 300 still counts as a
    // row. With room for 100 points nothing is thinned away.
    QCOMPARE(numbersBack.totalPoints, numbers.size() + 1);
    QCOMPARE(numbersBack.points.size(), numbers.size() + 1);
    for (int i = 0; i < numbers.size(); ++i) {
        QCOMPARE(numbersBack.points[i].timeMs, at(100 + i));
        QCOMPARE(numbersBack.points[i].number, numbers[i]);
        QVERIFY(numbersBack.points[i].frame.isEmpty());
    }
    // The last point is the row written with infinity. NaN is not equal to itself, so it is tested
    // with isnan() and not by comparison.
    QVERIFY(std::isnan(numbersBack.points.last().number));

    // The frame was written under another object of the same component, so it forms a series of
    // its own with one point and did not appear among the numbers above.
    const SeriesResult frames = seriesOf(store, QStringLiteral("robot1"), QStringLiteral("gorvyMotorControl"),
                                         QStringLiteral("outControl"), 100);
    QCOMPARE(frames.points.size(), 1);
    QCOMPARE(frames.points[0].timeMs, at(200));
    QCOMPARE(frames.points[0].frame, QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D"));
    QVERIFY(std::isnan(frames.points[0].number));
    // A window leaves out what is outside it: from inclusive, to exclusive.
    const SeriesResult within = seriesOf(store, QStringLiteral("robot1"), QStringLiteral("gorvyMotorControl"),
                                         QStringLiteral("inControlA"), 100, window(101, 103));
    // Values exist at 100 to 104. The window 101 to 103 takes 101 and 102; the value at exactly
    // 103 belongs to a window that starts there, so adjoining windows neither share nor lose a
    // row.
    QCOMPARE(within.points.size(), 2);
    QCOMPARE(within.points[0].timeMs, at(101));
    QCOMPARE(within.points[1].timeMs, at(102));
}

// A robot is known from any kind of record: here one by a status, one by a command and one by
// values. The answer is sorted by name although the records were written in another order, and
// robot1 with its two values is listed once.
void TestHistoryStore::robotsKnown()
{
    QFETCH(QString, backend);
    HistoryStore store(freshSettings(backend));
    // A fresh database must answer with an empty list. Had the query failed, robotsOf() would
    // return an "error: " entry and this comparison would show it.
    QCOMPARE(robotsOf(store), QStringList());
    store.recordStatus(status(QStringLiteral("robot2"), QStringLiteral("online"), 10));
    store.recordCommand(command(QStringLiteral("robot3"), 20));
    store.recordValue(number(QStringLiteral("robot1"), 30, 1));
    store.recordValue(number(QStringLiteral("robot1"), 40, 2));
    QCOMPARE(robotsOf(store), (QStringList{QStringLiteral("robot1"), QStringLiteral("robot2"),
                                           QStringLiteral("robot3")}));
}

void TestHistoryStore::timelineWindow_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<qint64>("fromMs");
    QTest::addColumn<qint64>("toMs");
    QTest::addColumn<QString>("expected");
    // online at 1000, module-absent at 5000, online again at 9000 (twice:
    // the same state reported again), offline at 12000.
    for (const QString &backend : {kSqlite, kPostgres}) {
        // Returns a pointer because a lambda without a stated return type would drop the reference
        // and try to copy the row. The caller dereferences it and streams the values in the order
        // of the columns above.
        const auto row = [&](const char *name) {
            return &QTest::newRow(qPrintable(backend + QLatin1Char(' ') + QLatin1String(name)));
        };
        *row("starts inside a state") << backend << qint64(3000) << qint64(10000)
            << QStringLiteral("online 3000..5000 (since 1000); module-absent 5000..9000 (since 5000); "
                              "online 9000..10000 (since 9000)");
        *row("after the last change") << backend << qint64(13000) << qint64(20000)
            << QStringLiteral("offline 13000..20000 (since 12000, ongoing)");
        *row("starts on a change") << backend << qint64(5000) << qint64(9000)
            << QStringLiteral("module-absent 5000..9000 (since 5000)");
        *row("a repeat is no change") << backend << qint64(9500) << qint64(11000)
            << QStringLiteral("online 9500..11000 (since 9000)");
        *row("before anything") << backend << qint64(0) << qint64(1000) << QString();
        // A window that ends where it begins, or before (a --since later
        // than now), holds no state.
        *row("empty window") << backend << qint64(6000) << qint64(6000) << QString();
        *row("ends before it begins") << backend << qint64(20000) << qint64(13000) << QString();
        *row("everything") << backend << kBeginningOfTime << kEndOfTime
            << QStringLiteral("online 1000..5000 (since 1000); module-absent 5000..9000 (since 5000); "
                              "online 9000..12000 (since 9000); offline 12000..%1 (since 12000, ongoing)")
                   .arg(kEndOfTime);
    }
}

// Each row writes the same history into a database of its own and looks at it through another
// window. A state counts when part of it lies inside: "before anything" ends at 1000, just where
// online begins, so with the end exclusive it holds nothing.
void TestHistoryStore::timelineWindow()
{
    QFETCH(QString, backend);
    QFETCH(qint64, fromMs);
    QFETCH(qint64, toMs);
    QFETCH(QString, expected);
    HistoryStore store(freshSettings(backend));
    const QString robot = QStringLiteral("robot1");
    store.recordStatus(status(robot, QStringLiteral("online"), 1000));
    store.recordStatus(status(robot, QStringLiteral("module-absent"), 5000));
    store.recordStatus(status(robot, QStringLiteral("online"), 9000));
    store.recordStatus(status(robot, QStringLiteral("online"), 10500));
    store.recordStatus(status(robot, QStringLiteral("offline"), 12000));
    // Another robot's changes are not in it.
    store.recordStatus(status(QStringLiteral("robot2"), QStringLiteral("offline"), 4000));
    const TimelineResult result = timelineOf(store, robot, window(fromMs, toMs));
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    // A window that holds no state must succeed with no entries: the error was checked above, and
    // describe() then gives the empty text such rows expect.
    QCOMPARE(describe(result.entries), expected);
}

// A limit of 0 stands for no limit, and an empty robot for every robot. The filters apply before
// the limit: "all three" narrows to robot2's commands at 20 and 40 and then keeps one, the newest,
// at 40.
void TestHistoryStore::auditFilterAndLimit_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("robot");
    QTest::addColumn<qint64>("fromMs");
    QTest::addColumn<qint64>("toMs");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QVector<int>>("expectedTimes"); // newest first
    // Commands of robot1 at 10, 30, 50 and of robot2 at 20, 40.
    for (const QString &backend : {kSqlite, kPostgres}) {
        const auto row = [&](const char *name) {
            return &QTest::newRow(qPrintable(backend + QLatin1Char(' ') + QLatin1String(name)));
        };
        *row("all") << backend << QString() << kBeginningOfTime << kEndOfTime << 0
                    << QVector<int>{50, 40, 30, 20, 10};
        *row("one robot") << backend << QStringLiteral("robot1") << kBeginningOfTime << kEndOfTime
                          << 0 << QVector<int>{50, 30, 10};
        *row("a window") << backend << QString() << qint64(20) << qint64(50) << 0
                         << QVector<int>{40, 30, 20};
        *row("a limit") << backend << QString() << kBeginningOfTime << kEndOfTime << 2
                        << QVector<int>{50, 40};
        *row("all three") << backend << QStringLiteral("robot2") << qint64(0) << qint64(100) << 1
                          << QVector<int>{40};
        *row("a robot not known") << backend << QStringLiteral("robot9") << kBeginningOfTime
                                  << kEndOfTime << 0 << QVector<int>{};
    }
}

void TestHistoryStore::auditFilterAndLimit()
{
    QFETCH(QString, backend);
    QFETCH(QString, robot);
    QFETCH(qint64, fromMs);
    QFETCH(qint64, toMs);
    QFETCH(int, limit);
    QFETCH(QVector<int>, expectedTimes);
    HistoryStore store(freshSettings(backend));
    // Robot1's commands are all handed over before robot2's, so the order of writing is 10, 30,
    // 50, 20, 40. The expected list can only come from sorting by time.
    for (int t : {10, 30, 50})
        store.recordCommand(command(QStringLiteral("robot1"), t));
    for (int t : {20, 40})
        store.recordCommand(command(QStringLiteral("robot2"), t));
    AuditQuery query;
    query.robot = robot;
    query.window = window(fromMs, toMs);
    query.limit = limit;
    const AuditResult result = auditOf(store, query);
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QVector<int> times;
    for (const CommandRecord &c : result.commands) {
        times << int(relative(c.timeMs));
        // Without a robot in the query the rows of both are expected, so there is no single name
        // to compare with.
        if (!robot.isEmpty())
            QCOMPARE(c.robot, robot);
    }
    QCOMPARE(times, expectedTimes);
}

// Of total rows, point k is the row at k * total / maxPoints, rounded up. For 10 rows and 3 points
// that is 0, 3.33 and 6.67, giving rows 0, 4 and 7; for 9 points it gives 0, then 1.11 as 2, up to
// 8.89 as 9. The first row is always kept, the last one not necessarily. With as many points as
// rows or more, nothing is left out.
void TestHistoryStore::seriesThinned_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("maxPoints");
    QTest::addColumn<QVector<int>>("expectedIndices"); // of the rows, in time order
    for (const QString &backend : {kSqlite, kPostgres}) {
        const auto row = [&](const char *name) {
            return &QTest::newRow(qPrintable(backend + QLatin1Char(' ') + QLatin1String(name)));
        };
        *row("fewer than asked") << backend << 10 << 20 << QVector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        *row("as many as asked") << backend << 7 << 7 << QVector<int>{0, 1, 2, 3, 4, 5, 6};
        *row("every second") << backend << 10 << 5 << QVector<int>{0, 2, 4, 6, 8};
        *row("not a divisor") << backend << 10 << 3 << QVector<int>{0, 4, 7};
        *row("one point") << backend << 10 << 1 << QVector<int>{0};
        *row("one fewer") << backend << 10 << 9 << QVector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9};
    }
}

void TestHistoryStore::seriesThinned()
{
    QFETCH(QString, backend);
    QFETCH(int, total);
    QFETCH(int, maxPoints);
    QFETCH(QVector<int>, expectedIndices);
    HistoryStore store(freshSettings(backend));
    const QString robot = QStringLiteral("robot1");
    // Uneven times, and two rows at one time kept in the order written.
    QVector<qint64> times;
    // Gives 0, 10, 40, 40, 160, 250 and so on: row 3 repeats the time of row 2. Were thinning done
    // by time and not by row, the growing gaps would change which rows are kept.
    for (int i = 0; i < total; ++i)
        times << (i == 3 ? times.last() : qint64(i) * i * 10);
    for (int i = 0; i < total; ++i)
        store.recordValue(number(robot, times[i], i));
    // Another object's and another robot's rows are not counted.
    store.recordValue(number(robot, 5, 100, QStringLiteral("inControlB")));
    // Time 5 lies between the first two rows of the series. If this row were counted, all later
    // rows would move by one and both the total and the kept indices would be wrong.
    store.recordValue(number(QStringLiteral("robot2"), 5, 100));
    const SeriesResult result = seriesOf(store, robot, QStringLiteral("gorvyMotorControl"),
                                         QStringLiteral("inControlA"), maxPoints);
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    // The total tells how many rows there were before thinning, so it stays at the number written
    // however few points come back.
    QCOMPARE(result.totalPoints, total);
    QVector<int> indices;
    for (const SeriesPoint &p : result.points) {
        // Each value was written with its own row index as the number, so the points themselves
        // tell which rows were kept, and the index also finds the time to compare with.
        indices << int(p.number);
        QCOMPARE(p.timeMs, at(times[int(p.number)]));
    }
    QCOMPARE(indices, expectedIndices);
}

void TestHistoryStore::retentionByAge()
{
    QFETCH(QString, backend);
    HistorySettings settings = freshSettings(backend);
    settings.retentionDays = 30;
    // A day ago is s_base: these are 40 and 20 days ago.
    const qint64 old = -39 * kMsPerDay;
    const qint64 recent = -19 * kMsPerDay;
    // One store does both the writing and the trimming; the settings are complete before it is
    // built.
    HistoryStore store(settings);
    // robot1: states from before the bound and after; robot2: one state
    // from before the bound, which is still its state now; robot3: nothing
    // but old values.
    store.recordStatus(status(QStringLiteral("robot1"), QStringLiteral("online"), old));
    store.recordStatus(status(QStringLiteral("robot1"), QStringLiteral("offline"), old + 1));
    store.recordStatus(status(QStringLiteral("robot1"), QStringLiteral("online"), recent));
    store.recordStatus(status(QStringLiteral("robot2"), QStringLiteral("online"), old));
    store.recordCommand(command(QStringLiteral("robot1"), old));
    store.recordCommand(command(QStringLiteral("robot1"), recent));
    store.recordValue(number(QStringLiteral("robot1"), old, 1));
    store.recordValue(number(QStringLiteral("robot1"), recent, 2));
    store.recordValue(number(QStringLiteral("robot3"), old, 3));

    // There is no wait before this query: the test expects records past the age bound to be gone
    // already from the first answer. Robot1 has a newer state, so both its old ones go and the
    // timeline begins at the recent one.
    const TimelineResult robot1 = timelineOf(store, QStringLiteral("robot1"));
    QCOMPARE(describe(robot1.entries),
             QStringLiteral("online %1..%2 (since %1, ongoing)").arg(recent).arg(kEndOfTime));
    // The one state a robot is in is kept however old.
    const TimelineResult robot2 = timelineOf(store, QStringLiteral("robot2"));
    QCOMPARE(describe(robot2.entries),
             QStringLiteral("online %1..%2 (since %1, ongoing)").arg(old).arg(kEndOfTime));
    const AuditResult commands = auditOf(store);
    QCOMPARE(commands.commands.size(), 1);
    QCOMPARE(commands.commands[0].timeMs, at(recent));
    const SeriesResult values = seriesOf(store, QStringLiteral("robot1"), QStringLiteral("gorvyMotorControl"),
                                         QStringLiteral("inControlA"), 100);
    QCOMPARE(values.points.size(), 1);
    QCOMPARE(values.points[0].timeMs, at(recent));
    // Robot3 had only an old value, so once that is gone the robot is no longer known. Robot2
    // stays on the list through its one kept state.
    QCOMPARE(robotsOf(store), (QStringList{QStringLiteral("robot1"), QStringLiteral("robot2")}));
}

void TestHistoryStore::retentionBySize()
{
    QFETCH(QString, backend);
    HistorySettings settings = freshSettings(backend);
    // Above what the empty schema takes (SQLite: a page per table and
    // index; PostgreSQL: index and catalogue pages), far below what is written.
    settings.retentionBytes = backend == kSqlite ? 96 * 1024 : 512 * 1024;
    // PostgreSQL gets more rows to go with its larger bound, so that on both backends the data
    // would overrun the bound if nothing were trimmed.
    const int written = backend == kSqlite ? 5000 : 20000;
    const qint64 start = 0;
    HistoryStore store(settings);
    store.recordStatus(status(QStringLiteral("robot1"), QStringLiteral("online"), start));
    for (int i = 0; i < written; ++i)
        store.recordValue(number(QStringLiteral("robot1"), start + i, i));
    // The checks on the kept numbers below hold only if every value was taken into the queue; a
    // value dropped there would look like a gap made by trimming.
    QVERIFY(store.droppedValues() == 0);
    // Trimmed oldest first, in passes, until the size is within the bound.
    QTRY_VERIFY_WITH_TIMEOUT(sizeOf(store) >= 0 && sizeOf(store) <= settings.retentionBytes,
                             kQueryTimeoutMs);
    // Asking for as many points as were written rules out thinning, so the points are the very
    // rows that are left.
    const SeriesResult values = seriesOf(store, QStringLiteral("robot1"), QStringLiteral("gorvyMotorControl"),
                                         QStringLiteral("inControlA"), written);
    QVERIFY2(values.error.isEmpty(), qPrintable(values.error));
    QVERIFY2(values.totalPoints > 0 && values.totalPoints < written,
             qPrintable(QString::number(values.totalPoints)));
    // The newest rows are those kept, without a gap.
    QCOMPARE(values.points.last().number, double(written - 1));
    // With numbers equal to write order, the first kept one follows from the count: had 1200 of
    // 5000 rows remained, they would run from 3800 to 4999. Together with the last number this
    // shows that only the oldest went.
    QCOMPARE(values.points.first().number, double(written - values.totalPoints));
    // The robot's state is kept.
    QCOMPARE(timelineOf(store, QStringLiteral("robot1")).entries.size(), 1);
}

void TestHistoryStore::restartKeepsEverything_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("closeWithQueue"); // the first store ends with records still queued
    for (const QString &backend : {kSqlite, kPostgres}) {
        QTest::newRow(qPrintable(backend + QStringLiteral(" after a query"))) << backend << false;
        QTest::newRow(qPrintable(backend + QStringLiteral(" with records queued"))) << backend << true;
    }
}

// The inner block ends the first store's life before the second opens the same database. In the
// row with queued records no query comes before that end, so the store's destructor has to see to
// it that what is still waiting gets written.
void TestHistoryStore::restartKeepsEverything()
{
    QFETCH(QString, backend);
    QFETCH(bool, closeWithQueue);
    const HistorySettings settings = freshSettings(backend);
    {
        HistoryStore store(settings);
        store.recordStatus(status(QStringLiteral("robot1"), QStringLiteral("online"), 1000));
        store.recordCommand(command(QStringLiteral("robot1"), 2000));
        store.recordValue(number(QStringLiteral("robot1"), 3000, 0.5));
        if (!closeWithQueue)
            QCOMPARE(robotsOf(store), QStringList{QStringLiteral("robot1")});
    }
    HistoryStore store(settings);
    // Written by the second store, it also closes the state that the first one left open. The
    // timeline checked below therefore joins records of both: online until 4000, offline from
    // there.
    store.recordStatus(status(QStringLiteral("robot1"), QStringLiteral("offline"), 4000));
    QCOMPARE(robotsOf(store), QStringList{QStringLiteral("robot1")});
    QCOMPARE(describe(timelineOf(store, QStringLiteral("robot1"), window(0, 5000)).entries),
             QStringLiteral("online 1000..4000 (since 1000); offline 4000..5000 (since 4000, ongoing)"));
    QCOMPARE(auditOf(store).commands.size(), 1);
    QCOMPARE(seriesOf(store, QStringLiteral("robot1"), QStringLiteral("gorvyMotorControl"),
                      QStringLiteral("inControlA"), 10).points.size(), 1);
    QCOMPARE(linesStartingWith(kUnreachableLine), 0);
}

void TestHistoryStore::unreachableDatabase()
{
    QFETCH(QString, backend);
    // PostgreSQL: the server stops while the store runs. SQLite: the file's
    // folder cannot be made from the start (a file is where it would be).
    const HistorySettings settings = backend == kSqlite ? unwritableSqlite() : freshSettings(backend);
    HistoryStore store(settings);
    QSignalSpy unreachable(&store, &HistoryStore::databaseUnreachable);
    QSignalSpy reachable(&store, &HistoryStore::databaseReachable);
    const QString robot = QStringLiteral("robot1");
    if (backend == kPostgres) {
        store.recordStatus(status(robot, QStringLiteral("online"), 1000));
        // The answer proves that the first status is in the database. Only then is the server
        // stopped; otherwise that record might still be waiting and the queue count further down
        // would be off by one.
        QCOMPARE(robotsOf(store), QStringList{robot});
        breakDatabase(backend, settings);
    }
    // Records while the database is away: they wait.
    store.recordStatus(status(robot, QStringLiteral("offline"), 2000));
    store.recordCommand(command(robot, 2100));
    store.recordValue(number(robot, 2200, 0.25));
    // wait() is true only for a signal that arrives while it runs, so the count is looked at as
    // well for one that had come earlier.
    QVERIFY(unreachable.wait(kQueryTimeoutMs) || unreachable.count() == 1);
    QVERIFY(!store.isReachable());
    // The reason names the database, as the caller gave it.
    const QString reason = unreachable.at(0).at(0).toString();
    // PostgreSQL locations differ in what follows the user name, as some go over the socket and
    // some over TCP, so only the part they have in common is compared.
    const QString named = backend == kSqlite
                              ? settings.location
                              : QStringLiteral("postgresql://%1@").arg(PostgresServer::kUser);
    QVERIFY2(reason.startsWith(named), qPrintable(reason));
    // A query made during the outage is answered with an error and does not wait for the database
    // to return, unlike records, which are kept for later.
    const TimelineResult whileAway = timelineOf(store, robot);
    QVERIFY2(whileAway.error.startsWith(QStringLiteral("the database is unreachable: ")),
             qPrintable(whileAway.error));
    // Tried again and again, reported once.
    const qint64 attempts = store.failedConnectionAttempts();
    // Counted from the number reached so far: with 2 failures already behind it, the test waits
    // for the fifth. This leaves time for repeated reports, which the two counts below would
    // catch.
    QTRY_VERIFY_WITH_TIMEOUT(store.failedConnectionAttempts() >= attempts + kFailedAttemptsWhileAway,
                             kReconnectTimeoutMs);
    store.recordValue(number(robot, 2300, 0.5));
    QCOMPARE(unreachable.count(), 1);
    QCOMPARE(linesStartingWith(kUnreachableLine), 1);
    // The status, the command and the values at 2200 and 2300. The failed query between them took
    // no place in the queue.
    QCOMPARE(store.queuedRecords(), 4);

    repairDatabase(backend, settings);
    QVERIFY(reachable.wait(kReconnectTimeoutMs) || reachable.count() == 1);
    QVERIFY(store.isReachable());
    // Still one: the return must not be preceded or followed by another report of the same outage.
    QCOMPARE(unreachable.count(), 1);
    QCOMPARE(linesStartingWith(kReachableLine), 1);
    const TimelineResult timeline = timelineOf(store, robot, window(0, 3000));
    QVERIFY2(timeline.error.isEmpty(), qPrintable(timeline.error));
    // The backends differ because only PostgreSQL was reachable at first and got the online state
    // at 1000. The SQLite database comes into being after the repair, so its history starts with
    // the queued offline state.
    QCOMPARE(describe(timeline.entries),
             backend == kSqlite ? QStringLiteral("offline 2000..3000 (since 2000, ongoing)")
                                : QStringLiteral("online 1000..2000 (since 1000); offline 2000..3000 (since 2000, ongoing)"));
    QCOMPARE(auditOf(store).commands.size(), 1);
    const SeriesResult values = seriesOf(store, robot, QStringLiteral("gorvyMotorControl"),
                                         QStringLiteral("inControlA"), 10);
    QCOMPARE(values.points.size(), 2);
    QCOMPARE(values.points[1].number, 0.5);
    // Both counters together show that the outage cost nothing: the queue was written out, and no
    // value was given up along the way.
    QCOMPARE(store.queuedRecords(), 0);
    QCOMPARE(store.droppedValues(), 0);
}

void TestHistoryStore::fullQueueDropsNewestValues()
{
    QFETCH(QString, backend);
    constexpr int kBound = 10;
    HistorySettings settings = backend == kSqlite ? unwritableSqlite() : freshSettings(backend);
    settings.maxQueuedRecords = kBound;
    // Comes after freshSettings(), which needs a running server to create the database, and before
    // the store is built, so that the store finds no database from the outset.
    if (backend == kPostgres)
        breakDatabase(backend, settings);
    HistoryStore store(settings);
    QSignalSpy unreachable(&store, &HistoryStore::databaseUnreachable);
    // Past this point the store has found its database away, so nothing leaves the queue while the
    // test fills it and the counts below are exact.
    QVERIFY(unreachable.wait(kQueryTimeoutMs) || unreachable.count() == 1);
    const QString robot = QStringLiteral("robot1");
    // Twenty values are offered with room for ten: those numbered 0 to 9 are taken, and
    // recordValue() returns false for 10 to 19. What arrives late is turned away; nothing already
    // queued is pushed out for it.
    for (int i = 0; i < 2 * kBound; ++i)
        QCOMPARE(store.recordValue(number(robot, 100 + i, i)), i < kBound);
    // Statuses and commands past the bound are taken all the same.
    store.recordStatus(status(robot, QStringLiteral("online"), 50));
    store.recordCommand(command(robot, 60));
    QVERIFY(!store.recordValue(number(robot, 200, 99)));
    // Ten refused in the loop and the single one after it make 11 dropped. Queued are the ten
    // accepted values plus the status and the command, 12 in all, two over the bound.
    QCOMPARE(store.droppedValues(), kBound + 1);
    QCOMPARE(store.queuedRecords(), kBound + 2);

    repairDatabase(backend, settings);
    QTRY_COMPARE_WITH_TIMEOUT(store.queuedRecords(), 0, kReconnectTimeoutMs);
    const SeriesResult values = seriesOf(store, robot, QStringLiteral("gorvyMotorControl"),
                                         QStringLiteral("inControlA"), 100);
    QCOMPARE(values.points.size(), kBound);
    // The last value to survive is number 9, so the earliest ten were kept and the later ones
    // dropped.
    QCOMPARE(values.points.last().number, double(kBound - 1));
    QCOMPARE(timelineOf(store, robot).entries.size(), 1);
    QCOMPARE(auditOf(store).commands.size(), 1);
}

void TestHistoryStore::sqlTextStoredVerbatim_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("text");
    // Each text tempts a different misreading: a quote that closes the literal early, markers used
    // for bound parameters, backslash escapes, wildcards of LIKE, comment signs, characters beyond
    // ASCII and beyond 16 bits, and control characters.
    const QStringList texts{
        QStringLiteral("robot'); DROP TABLE commands; --"),
        QStringLiteral("x' OR '1'='1"),
        QStringLiteral("\" OR 1=1 --"),
        QStringLiteral("robot1'; DELETE FROM status_changes WHERE '1'='1"),
        QStringLiteral("$1 ? :name @p %s"),
        QStringLiteral("back\\slash \\' \\\\"),
        QStringLiteral("100% _under_ [x]"),
        QStringLiteral("/* comment */ robot -- tail"),
        QStringLiteral("робот 機器人 \U0001F916"),
        QStringLiteral("tab\tnew\nline\rreturn \x1b[2J"),
    };
    for (const QString &backend : {kSqlite, kPostgres}) {
        // Rows are named by the text's number, as in "sqlite 0", because the texts hold line
        // breaks and control characters that would garble the test's output.
        for (int i = 0; i < texts.size(); ++i)
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(backend).arg(i))) << backend << texts[i];
    }
}

void TestHistoryStore::sqlTextStoredVerbatim()
{
    QFETCH(QString, backend);
    QFETCH(QString, text);
    HistoryStore store(freshSettings(backend));
    // A bystander whose rows must stay as they are.
    store.recordStatus(status(QStringLiteral("robot1"), QStringLiteral("online"), 10));
    store.recordCommand(command(QStringLiteral("robot1"), 20));
    // The same text goes into each text field of the status and the value, and into all those of
    // the command except its frame, so a single field put into a statement unescaped would be
    // enough to fail the row.
    CommandRecord hostile = command(text, 30, text);
    hostile.request = text;
    hostile.status = text;
    store.recordStatus(status(text, text, 40));
    store.recordCommand(hostile);
    ValueRecord value = number(text, 50, 1.5);
    value.component = text;
    value.object = text;
    store.recordValue(value);

    // The place in the list depends on the text. "robot');..." comes before "robot1" because the
    // quote sorts before the digit, while "robot1'; ..." comes after it as the longer of the two.
    QCOMPARE(robotsOf(store), text < QStringLiteral("robot1") ? (QStringList{text, QStringLiteral("robot1")})
                                                              : (QStringList{QStringLiteral("robot1"), text}));
    const TimelineResult timeline = timelineOf(store, text);
    QCOMPARE(timeline.entries.size(), 1);
    QCOMPARE(timeline.entries[0].state, text);
    AuditQuery query;
    // The text is now a search value as well as stored data. Exactly one match is expected, so it
    // has to be compared literally, with wildcards and quotes losing their meaning.
    query.robot = text;
    const AuditResult audit = auditOf(store, query);
    QCOMPARE(audit.commands.size(), 1);
    QCOMPARE(audit.commands[0].robot, text);
    QCOMPARE(audit.commands[0].origin, text);
    QCOMPARE(audit.commands[0].request, text);
    QCOMPARE(audit.commands[0].status, text);
    const SeriesResult series = seriesOf(store, text, text, text, 10);
    QCOMPARE(series.points.size(), 1);
    QCOMPARE(series.points[0].number, 1.5);
    // Both commands are still there after all the hostile writes and queries. With the timeline
    // below, this shows that no text was run as a statement against the bystander's rows.
    QCOMPARE(auditOf(store).commands.size(), 2);
    QCOMPARE(describe(timelineOf(store, QStringLiteral("robot1"), window(0, 100)).entries),
             QStringLiteral("online 10..100 (since 10, ongoing)"));
}

void TestHistoryStore::refusedRecordLeftOut()
{
    QFETCH(QString, backend);
    HistoryStore store(freshSettings(backend));
    // PostgreSQL stores no NUL in a text (Qt's driver sends the values as
    // escaped literals of an EXECUTE, which ends at the NUL); SQLite does.
    // Either way the rest of the batch is written.
    const QString withNul = QStringLiteral("robot") + QChar(0) + QStringLiteral("x");
    // The doubtful record stands between two good ones, so the test shows that neither what came
    // before it nor what follows is lost with it.
    store.recordStatus(status(QStringLiteral("robot1"), QStringLiteral("online"), 10));
    store.recordCommand(command(withNul, 20));
    store.recordStatus(status(QStringLiteral("robot2"), QStringLiteral("online"), 30));
    const QStringList robots = robotsOf(store);
    if (backend == kPostgres) {
        QCOMPARE(robots, (QStringList{QStringLiteral("robot1"), QStringLiteral("robot2")}));
        QCOMPARE(store.rejectedRecords(), 1);
        QCOMPARE(linesStartingWith(QStringLiteral("history: the database refused a record, left out: ")), 1);
    } else {
        // Sorted by bytes: the NUL before the digits.
        QCOMPARE(robots, (QStringList{withNul, QStringLiteral("robot1"), QStringLiteral("robot2")}));
        QCOMPARE(store.rejectedRecords(), 0);
    }
    // A refused record is the record's fault, not an outage: the store must not turn unreachable
    // over it, or it would hold back the records that follow.
    QVERIFY(store.isReachable());
    QCOMPARE(linesStartingWith(kUnreachableLine), 0);
}

// A location that cannot be used at all is treated like a database that is away: one report, and
// queries answered with the same reason. The URL has a user, a host and a port, but nothing after
// the last slash.
void TestHistoryStore::invalidLocation()
{
    HistorySettings settings;
    settings.location = QStringLiteral("postgresql://zuhost:secret@db:5432/");
    HistoryStore store(settings);
    QSignalSpy unreachable(&store, &HistoryStore::databaseUnreachable);
    QVERIFY(unreachable.wait(kQueryTimeoutMs) || unreachable.count() == 1);
    const QString reason = unreachable.at(0).at(0).toString();
    // The reason quotes a fixed pattern and not the URL it was given, so the password does not get
    // into it.
    QCOMPARE(reason, QStringLiteral("the URL names no database (postgresql://USER@HOST:PORT/DBNAME)"));
    // Recording is still accepted by the caller's side; the fault shows only in the signal, the
    // log and the answer to a query.
    store.recordStatus(status(QStringLiteral("robot1"), QStringLiteral("online"), 10));
    const TimelineResult result = timelineOf(store, QStringLiteral("robot1"));
    QCOMPARE(result.error, QStringLiteral("the database is unreachable: ") + reason);
    // Checks every line gathered in this test, not just the report itself, since the password
    // could also slip into another message.
    for (const QString &line : qAsConst(s_historyLines))
        QVERIFY2(!line.contains(QStringLiteral("secret")), qPrintable(line));
    QCOMPARE(linesStartingWith(kUnreachableLine), 1);
}

// Supplies a main() with a QCoreApplication and no GUI. Its event loop is what await(),
// QSignalSpy::wait() and the QTRY macros run on. The include after it is needed because a class
// with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_historystore.moc"
