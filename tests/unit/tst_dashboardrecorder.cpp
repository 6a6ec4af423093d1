// What the fleet's history gets from a dashboard backend: each robot's
// status changes in order at their "since" (when they came without one),
// numbers and motor frames at their "ts" thinned to one per object and
// interval with the interval's latest written when it ends (or when the
// recorder goes, or the robot), nothing that is no finite number or frame,
// the backend's own commands with their origin, status and frame, and all of
// it still there for a second store and recorder on the same SQLite file.
#include "history/historystore.h"
#include "recorder/dashboardrecorder.h"
#include "web/dashboardbackend.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using history::HistoryStore;
using recorder::DashboardRecorder;

namespace {

const QString kRobot = QStringLiteral("robot-1");
const QString kMotor = QStringLiteral("gorvyMotorControl");
const QString kKeyA = QStringLiteral("gorvyMotorControl/inControlA");
const QString kKeyFrame = QStringLiteral("gorvyMotorControl/outControl");
// The expected series and commands hold this exact text, so the spacing and the capital hex digits
// count: a recorder that spelled the same bytes another way would fail the comparisons.
const QString kFrame = QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D");
// Passed through commandAnswered as a whole and compared as a whole, so an origin with spaces,
// colons and dots must come out of the store unaltered.
const QString kOrigin = QStringLiteral("dashboard http 127.0.0.1:40000 with the token");
// An interval no test outlasts, and one a test waits out, in ms.
constexpr int kLongIntervalMs = 3600 * 1000;
constexpr int kShortIntervalMs = 200;
constexpr int kWaitMs = 30000;
// 2026-01-02T03:04:05.000Z, and times after it.
constexpr qint64 kBaseMs = 1767323045000;

// Milliseconds are kept because the tests tell neighbouring points apart by a single one:
// iso(kBaseMs + 1) is 2026-01-02T03:04:05.001Z.
QString iso(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// A backend whose signals the test emits; a snapshot of what it is given.
class SignalBackend : public web::DashboardBackend
{
public:
    // Public so that a test can fill it before it makes a recorder. As it stands it lists no
    // robots, so a recorder then learns of robots from the emitted signals alone.
    QJsonObject snapshotValue{{QStringLiteral("robots"), QJsonArray()}};
    QJsonObject snapshot() const override { return snapshotValue; }
    // Answers at once, inside the call, with a bad request. No test here submits anything;
    // commands reach the recorder through commandAnswered or recordCommand instead.
    void submit(const QString &, const QJsonObject &, ReplyHandler reply) override
    {
        reply(makeReply(web::dashboard::kStatusBadRequest));
    }
};

// A negative sinceMs becomes a JSON null under "since", the form of a status that came without its
// time.
QJsonObject status(const QString &state, qint64 sinceMs)
{
    return QJsonObject{{QStringLiteral("state"), state},
                       {QStringLiteral("module"), QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("protocol"), 1},
                       {QStringLiteral("since"), sinceMs < 0 ? QJsonValue(QJsonValue::Null)
                                                             : QJsonValue(iso(sinceMs))}};
}

// The value is any JSON value, not a double, so that rows can also pass "nan", a 64-bit integer as
// a decimal string or plain text. The type is only a label here; nothing checks that it fits the
// value.
QJsonObject number(const QJsonValue &value, qint64 tsMs, const QString &type = "float")
{
    return QJsonObject{{QStringLiteral("type"), type},
                       {QStringLiteral("value"), value},
                       {QStringLiteral("text"), value.toVariant().toString()},
                       {QStringLiteral("seq"), 1},
                       {QStringLiteral("ts"), iso(tsMs)}};
}

// The decoded "a" and "b" are the same whatever hex is given. The tests expect the hex of "value"
// back, so these two numbers never show in a result.
QJsonObject frame(const QString &hex, qint64 tsMs)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("bytes")},
                       {QStringLiteral("value"), hex},
                       {QStringLiteral("text"), hex + QStringLiteral(" (motor frame: A 0.5, B 0.25)")},
                       {QStringLiteral("frame"),
                        QJsonObject{{QStringLiteral("a"), 0.5}, {QStringLiteral("b"), 0.25}}},
                       {QStringLiteral("seq"), 1},
                       {QStringLiteral("ts"), iso(tsMs)}};
}

// Turns a query that answers through a callback into a plain return value by running the event
// loop until the callback has come. Result needs a default constructor and an "error" text. An
// answer given before query returns works too, as done is then already true when the wait starts.
template <typename Result>
Result await(const std::function<void(const HistoryStore::Callback<Result> &)> &query)
{
    bool done = false;
    Result result;
    query([&](const Result &answer) {
        result = answer;
        done = true;
    });
    // A missing answer becomes an error text, which timelineOf and seriesOf hand back as their
    // only entry, so that the failing comparison shows the cause.
    if (!QTest::qWaitFor([&] { return done; }, kWaitMs))
        result.error = QStringLiteral("(the test: no answer)");
    return result;
}

// "STATE@MS" for each entry of the robot's timeline.
QStringList timelineOf(HistoryStore &store, const QString &robot)
{
    const auto result = await<history::TimelineResult>(
        [&](const auto &done) { store.timeline(robot, history::TimeWindow(), done); });
    // The error stands alone in the list. Each row of statusesInOrder expects at least two
    // entries, so its size check fails and prints the error before anything is split at the "@".
    if (!result.error.isEmpty())
        return {result.error};
    QStringList entries;
    for (const history::TimelineEntry &entry : result.entries)
        entries << QStringLiteral("%1@%2").arg(entry.state).arg(entry.startMs);
    return entries;
}

// "NUMBER@MS" or "FRAME@MS" for each point of the key's series.
QStringList seriesOf(HistoryStore &store, const QString &robot, const QString &key)
{
    // The key must hold a slash: "gorvyMotorControl/inControlA" gives the component
    // "gorvyMotorControl" and the object "inControlA", which the store takes separately.
    const QStringList parts = key.split(QLatin1Char('/'));
    const auto result = await<history::SeriesResult>([&](const auto &done) {
        store.series(robot, parts.at(0), parts.at(1), history::TimeWindow(), 1000, done);
    });
    if (!result.error.isEmpty())
        return {result.error};
    QStringList points;
    // A point with an empty frame is taken as a number. QString::number writes six significant
    // digits, so -2 gives "-2" and 18446744073709551615 gives "1.84467e+19", the spelling the
    // expected series use.
    for (const history::SeriesPoint &point : result.points)
        points << QStringLiteral("%1@%2")
                      .arg(point.frame.isEmpty() ? QString::number(point.number) : point.frame)
                      .arg(point.timeMs);
    return points;
}

// The error is dropped here. A query without an answer gives an empty list, so a caller has to
// compare the size and not just loop over the commands.
QVector<history::CommandRecord> commandsOf(HistoryStore &store)
{
    const auto result = await<history::AuditResult>(
        [&](const auto &done) { store.audit(history::AuditQuery(), done); });
    return result.commands;
}

} // namespace

// A store on an SQLite file of a temporary folder, kept however old.
struct StoreFixture
{
    // Gives the same path on every call, which lets keptForTheNextStore open a second store on the
    // file of the first.
    history::HistorySettings settings() const
    {
        history::HistorySettings settings;
        settings.location = folder.filePath(QStringLiteral("history.sqlite"));
        // The tests write at fixed times from kBaseMs on, which fall further into the past with
        // each day; a limit in days would sooner or later drop them.
        settings.retentionDays = 0;
        return settings;
    }

    // The order of these members matters. The folder comes first because the store's initializer
    // reads its path through settings(), and members go in reverse order, so the store is gone
    // before the folder is deleted.
    QTemporaryDir folder;
    SignalBackend backend;
    // Held by pointer so that a test can end this store and put another in its place while the
    // folder and the backend stay.
    std::unique_ptr<HistoryStore> store = std::make_unique<HistoryStore>(settings());
};

// Each test has a fixture of its own, hence an empty history. The recorder is always declared
// after the fixture, so it goes first and can still write what waits to a living store.
class TestDashboardRecorder : public QObject
{
    Q_OBJECT

private slots:
    void statusesInOrder_data();
    void statusesInOrder();
    void robotsKnownBefore();
    void valuesThinned_data();
    void valuesThinned();
    void latestWrittenWhenItsIntervalEnds();
    void removedRobotNoLongerFollowed();
    void commandsWithTheirOrigin_data();
    void commandsWithTheirOrigin();
    void keptForTheNextStore();
};

void TestDashboardRecorder::statusesInOrder_data()
{
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QList<qint64>>("sinces"); // -1: none given
    QTest::addColumn<QStringList>("timeline"); // "STATE@MS"; "STATE@now": when it came

    QTest::newRow("online, absent, online")
        << QStringList{"online", "module-absent", "online"}
        << QList<qint64>{kBaseMs, kBaseMs + 1000, kBaseMs + 2500}
        << QStringList{QStringLiteral("online@%1").arg(kBaseMs),
                       QStringLiteral("module-absent@%1").arg(kBaseMs + 1000),
                       QStringLiteral("online@%1").arg(kBaseMs + 2500)};
    // The -1 makes status() send a null "since", so the second change can only be dated by its
    // arrival.
    QTest::newRow("a broken connection without its time: when it came")
        << QStringList{"online", "connection-broken"} << QList<qint64>{kBaseMs, -1}
        << QStringList{QStringLiteral("online@%1").arg(kBaseMs), "connection-broken@now"};
    // All three carry the same "since", as if the robot's own status had never moved. Only the
    // first can be placed at kBaseMs; the later two must be dated by their arrival, or they would
    // share one millisecond and replace each other.
    QTest::newRow("unreachable behind a cut site link")
        << QStringList{"online", "unreachable", "online"}
        << QList<qint64>{kBaseMs, kBaseMs, kBaseMs}
        << QStringList{QStringLiteral("online@%1").arg(kBaseMs), "unreachable@now", "online@now"};
    // Three statuses give two entries. The repeated "offline" has no time and must neither add an
    // entry nor move the first one from kBaseMs to now.
    QTest::newRow("the same state again is no change")
        << QStringList{"offline", "offline", "online"}
        << QList<qint64>{kBaseMs, -1, kBaseMs + 5}
        << QStringList{QStringLiteral("offline@%1").arg(kBaseMs),
                       QStringLiteral("online@%1").arg(kBaseMs + 5)};
}

void TestDashboardRecorder::statusesInOrder()
{
    QFETCH(QStringList, states);
    QFETCH(QList<qint64>, sinces);
    QFETCH(QStringList, timeline);
    StoreFixture f;
    DashboardRecorder recorder(&f.backend, f.store.get());
    // Taken before the first signal, as after is taken behind the last, so that an entry expected
    // "@now" can be checked against a range instead of an exact time.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < states.size(); ++i) {
        // Each in a millisecond of its own: of two changes in one, the
        // timeline keeps the later alone.
        const qint64 previous = QDateTime::currentMSecsSinceEpoch();
        // Without the wait, the last two changes of the row about the cut site link, both dated by
        // their arrival, could fall into one millisecond and leave two entries where three are
        // expected.
        QVERIFY(QTest::qWaitFor(
            [previous] { return QDateTime::currentMSecsSinceEpoch() > previous; }, kWaitMs));
        emit f.backend.statusChanged(kRobot, status(states.at(i), sinces.at(i)));
    }
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QStringList got = timelineOf(*f.store, kRobot);
    // Stops here on a wrong count, which keeps the at(i) calls on both lists below within range.
    QVERIFY2(got.size() == timeline.size(), qPrintable(got.join(QLatin1Char(' '))));
    for (int i = 0; i < got.size(); ++i) {
        if (!timeline.at(i).endsWith(QLatin1String("@now"))) {
            QCOMPARE(got.at(i), timeline.at(i));
            continue;
        }
        // For "unreachable@now" the state is compared by putting "@now" back behind it, and the
        // number behind the "@" has to lie between before and after, both included.
        const QStringList parts = got.at(i).split(QLatin1Char('@'));
        QCOMPARE(parts.at(0) + QStringLiteral("@now"), timeline.at(i));
        QVERIFY2(parts.at(1).toLongLong() >= before && parts.at(1).toLongLong() <= after,
                 qPrintable(got.at(i)));
    }
}

// A recorder made after the backend knew robots starts with their statuses
// and values.
void TestDashboardRecorder::robotsKnownBefore()
{
    StoreFixture f;
    // Has to be set before the recorder is made. No signal is emitted in this test, so whatever
    // the store ends up with was read from this snapshot.
    f.backend.snapshotValue = QJsonObject{
        {QStringLiteral("robots"),
         QJsonArray{QJsonObject{{QStringLiteral("robot"), kRobot},
                                {QStringLiteral("status"), status("online", kBaseMs)},
                                {QStringLiteral("description"), QJsonValue(QJsonValue::Null)},
                                {QStringLiteral("values"),
                                 QJsonObject{{kKeyA, number(0.5, kBaseMs + 1)}}}}}}};
    DashboardRecorder recorder(&f.backend, f.store.get());
    QCOMPARE(timelineOf(*f.store, kRobot), QStringList{QStringLiteral("online@%1").arg(kBaseMs)});
    // The first value of an object is written without waiting for the interval to end, and that
    // holds for one from the snapshot as well; its time is its own "ts", one millisecond after the
    // status.
    QCOMPARE(seriesOf(*f.store, kRobot, kKeyA),
             QStringList{QStringLiteral("0.5@%1").arg(kBaseMs + 1)});
}

// Each row has two expected series: first is read while the recorder lives and an hour's interval
// is running, series after the recorder has gone and written what waited.
void TestDashboardRecorder::valuesThinned_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonArray>("values"); // all within one interval
    QTest::addColumn<QStringList>("first");  // the series while the interval lasts
    QTest::addColumn<QStringList>("series"); // once the recorder is gone

    const QString at0 = QStringLiteral("@%1").arg(kBaseMs);
    const QString at3 = QStringLiteral("@%1").arg(kBaseMs + 3);
    // 0.5 opens the interval and is written at once. 0.25 and 1 each wait until the next value
    // replaces them, so -2 at kBaseMs + 3 is the one left to write at the end.
    QTest::newRow("numbers: the first and the interval's last")
        << kKeyA
        << QJsonArray{number(0.5, kBaseMs), number(0.25, kBaseMs + 1), number(1, kBaseMs + 2),
                      number(-2, kBaseMs + 3)}
        << QStringList{"0.5" + at0} << QStringList{"0.5" + at0, "-2" + at3};
    // Frames are thinned by the same rule as numbers: the middle frame is replaced while it waits.
    // The last equals the first and is written all the same, as a point at its own time.
    QTest::newRow("frames as hex")
        << kKeyFrame
        << QJsonArray{frame(kFrame, kBaseMs), frame("7B 00 00 00 00 00 00 00 00 00 7D", kBaseMs + 1),
                      frame(kFrame, kBaseMs + 3)}
        << QStringList{kFrame + at0} << QStringList{kFrame + at0, kFrame + at3};
    // The "nan" does not open the interval, so 0.5 at kBaseMs + 1 is the first point. The "inf"
    // does not take the waiting place, and the closing "-inf" does not push out the 1.5 that waits
    // there.
    QTest::newRow("non-finite numbers left out")
        << kKeyA
        << QJsonArray{number("nan", kBaseMs), number(0.5, kBaseMs + 1), number("inf", kBaseMs + 2),
                      number(1.5, kBaseMs + 3), number("-inf", kBaseMs + 4)}
        << QStringList{QStringLiteral("0.5@%1").arg(kBaseMs + 1)}
        << QStringList{QStringLiteral("0.5@%1").arg(kBaseMs + 1), "1.5" + at3};
    // A JSON number read as a double cannot hold each integer of this size, hence the string. It
    // is recorded as a number, seen here at six digits. With one value nothing waits, so both
    // series are equal.
    QTest::newRow("an integer beyond 2^53 as its decimal string")
        << QStringLiteral("gorvyMotorControl/counter")
        << QJsonArray{number("18446744073709551615", kBaseMs, "uint64")}
        << QStringList{"1.84467e+19" + at0} << QStringList{"1.84467e+19" + at0};
    // Each of the four fails in its own way: a text, bytes that are no motor frame, a null value
    // without a "ts", and a "float" whose string is no number. None may leave a point, not even
    // when the recorder goes.
    QTest::newRow("texts, bytes, unknown values and wrong lengths left out")
        << kKeyA
        << QJsonArray{number("COM3", kBaseMs, "text"), number("7B 00", kBaseMs + 1, "bytes"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("float")},
                                  {QStringLiteral("value"), QJsonValue(QJsonValue::Null)},
                                  {QStringLiteral("text"), QStringLiteral("(unknown)")}},
                      number("00 00 80", kBaseMs + 2)}
        << QStringList() << QStringList();
}

void TestDashboardRecorder::valuesThinned()
{
    QFETCH(QString, key);
    QFETCH(QJsonArray, values);
    QFETCH(QStringList, first);
    QFETCH(QStringList, series);
    StoreFixture f;
    // Held by pointer so that the test can end the recorder midway and still query the store. The
    // interval of an hour rules out that a timer writes the waiting value first.
    auto recording = std::make_unique<DashboardRecorder>(&f.backend, f.store.get(), kLongIntervalMs);
    emit f.backend.statusChanged(kRobot, status("online", kBaseMs));
    for (const QJsonValue &value : values)
        emit f.backend.valueChanged(kRobot, key, value.toObject());
    // Another object has an interval of its own.
    emit f.backend.valueChanged(kRobot, QStringLiteral("gorvyMotorControl/inControlB"),
                                number(0.75, kBaseMs));
    QCOMPARE(seriesOf(*f.store, kRobot, key), first);
    // Sent while the other key's interval was already running, yet in the store at once: the
    // thinning goes by object, not by robot.
    QCOMPARE(seriesOf(*f.store, kRobot, QStringLiteral("gorvyMotorControl/inControlB")),
             QStringList{QStringLiteral("0.75@%1").arg(kBaseMs)});
    // The destructor writes the waiting value, and it needs the store for that, so a recorder must
    // go before its store does.
    recording.reset();
    QCOMPARE(seriesOf(*f.store, kRobot, key), series);
}

// The interval's latest value is written when the interval ends, with the
// recorder still there, and the next one waits for the interval after.
void TestDashboardRecorder::latestWrittenWhenItsIntervalEnds()
{
    StoreFixture f;
    DashboardRecorder recorder(&f.backend, f.store.get(), kShortIntervalMs);
    // 1 is written at once, 2 waits, and 3 takes its place before the interval is over.
    emit f.backend.valueChanged(kRobot, kKeyA, number(1, kBaseMs));
    emit f.backend.valueChanged(kRobot, kKeyA, number(2, kBaseMs + 1));
    emit f.backend.valueChanged(kRobot, kKeyA, number(3, kBaseMs + 2));
    // The macro runs the event loop while it polls, which gives the recorder's timer the chance to
    // fire. A count of zero means that the waiting value has been handed to the store.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.waitingValues(), 0, kWaitMs);
    const QStringList points = seriesOf(*f.store, kRobot, kKeyA);
    // Only a lower bound, so that the test also passes on a slow machine where 2 found an interval
    // of its own and was written too. The first and the last point are fixed either way.
    QVERIFY2(points.size() >= 2, qPrintable(points.join(QLatin1Char(' '))));
    QCOMPARE(points.first(), QStringLiteral("1@%1").arg(kBaseMs));
    QCOMPARE(points.last(), QStringLiteral("3@%1").arg(kBaseMs + 2));
}

void TestDashboardRecorder::removedRobotNoLongerFollowed()
{
    StoreFixture f;
    DashboardRecorder recorder(&f.backend, f.store.get(), kLongIntervalMs);
    emit f.backend.statusChanged(kRobot, status("offline", kBaseMs));
    emit f.backend.valueChanged(kRobot, kKeyA, number(1, kBaseMs));
    emit f.backend.valueChanged(kRobot, kKeyA, number(2, kBaseMs + 1));
    // 1 went to the store as the first of its interval, so only 2 is waiting.
    QCOMPARE(recorder.waitingValues(), 1);
    emit f.backend.robotRemoved(kRobot);
    // What it reported before is kept; its removal adds nothing.
    QCOMPARE(recorder.waitingValues(), 0);
    // The recorder is still there and its interval has an hour to run, so it is the removal that
    // wrote 2.
    QCOMPARE(seriesOf(*f.store, kRobot, kKeyA),
             (QStringList{QStringLiteral("1@%1").arg(kBaseMs), QStringLiteral("2@%1").arg(kBaseMs + 1)}));
    QCOMPARE(timelineOf(*f.store, kRobot), QStringList{QStringLiteral("offline@%1").arg(kBaseMs)});
    // Back under the same name, it is followed anew.
    emit f.backend.statusChanged(kRobot, status("offline", kBaseMs));
    emit f.backend.statusChanged(kRobot, status("online", kBaseMs + 9));
    QCOMPARE(timelineOf(*f.store, kRobot),
             (QStringList{QStringLiteral("offline@%1").arg(kBaseMs),
                          QStringLiteral("online@%1").arg(kBaseMs + 9)}));
}

void TestDashboardRecorder::commandsWithTheirOrigin_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("frame");

    // The expected frame is the hex under the reply's "value", not the decoded numbers under
    // "frame".
    QTest::newRow("a drive and its frame")
        << QByteArray(R"({"a":0.5,"b":0.25,"component":"gorvyMotorControl","op":"drive"})")
        << (R"({"frame":{"a":0.5,"b":0.25},"status":"ok","type":"bytes","value":")" +
            kFrame.toLatin1() + R"("})")
        << "ok" << kFrame;
    // The first result is a plain float and gives no frame; the second is the motor frame and
    // does. The status recorded is the batch's own, beside "results".
    QTest::newRow("a batch: the last result's frame")
        << QByteArray(R"({"ops":[{"op":"write","component":"gorvyMotorControl","object":"inControlA","value":0.5},)"
                      R"({"op":"read","component":"gorvyMotorControl","object":"outControl"}]})")
        << (R"({"status":"ok","results":[{"status":"ok","type":"float","value":0.5},)"
            R"({"status":"ok","frame":{"a":0.5,"b":0.25},"type":"bytes","value":")" +
            kFrame.toLatin1() + R"("}]})")
        << "ok" << kFrame;
    // A refusal is recorded like any other command, with its status as the reply spells it and an
    // empty frame, even though the request itself held a hex value.
    QTest::newRow("refused: no frame")
        << QByteArray(R"({"component":"gorvyMotorControl","object":"outControl","op":"write","value":"00"})")
        << QByteArray(R"({"reason":"not writable","status":"not-writable"})") << "not-writable"
        << "";
    QTest::newRow("timed out")
        << QByteArray(R"({"a":0.5,"b":0.25,"op":"drive"})")
        << QByteArray(R"({"reason":"no reply from the robot","status":"timeout"})") << "timeout"
        << "";
}

void TestDashboardRecorder::commandsWithTheirOrigin()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QString, status);
    QFETCH(QString, frame);
    StoreFixture f;
    DashboardRecorder recorder(&f.backend, f.store.get());
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // Here the recorder has to find the status and the frame in the reply itself, while
    // recordCommand below is handed both. The two records must then agree in all but robot and
    // origin.
    emit f.backend.commandAnswered(kRobot, kOrigin, QJsonDocument::fromJson(request).object(),
                                   QJsonDocument::fromJson(reply).object());
    // And as the wiring gives one itself.
    recorder.recordCommand(QStringLiteral("robot-2"), QStringLiteral("mqtt user@host"),
                           QString::fromUtf8(request), status, frame);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QVector<history::CommandRecord> commands = commandsOf(*f.store);
    // One record from the signal and one from the direct call. The loop would pass on an empty
    // list, so the count is checked first.
    QCOMPARE(commands.size(), 2);
    for (const history::CommandRecord &command : commands) {
        // The robot tells which of the two records this is, so the test does not depend on the
        // order in which the audit lists them.
        QCOMPARE(command.origin, command.robot == kRobot ? kOrigin : QStringLiteral("mqtt user@host"));
        // Compared as parsed objects, because the text made from the signal's object may differ
        // from the request's bytes in spacing and in the order of members.
        QCOMPARE(QJsonDocument::fromJson(command.request.toUtf8()).object(),
                 QJsonDocument::fromJson(request).object());
        QCOMPARE(command.status, status);
        QCOMPARE(command.frame, frame);
        // Neither way of recording hands over a time, so the recorder has to date the command
        // itself, between before and after.
        QVERIFY(command.timeMs >= before && command.timeMs <= after);
    }
}

// A second store and recorder on the same file, after the first are gone,
// have everything the first recorded, and add to it.
void TestDashboardRecorder::keptForTheNextStore()
{
    StoreFixture f;
    {
        // The inner block ends this recorder while its store is still there, which is what gets
        // the waiting 2 into the file.
        DashboardRecorder recorder(&f.backend, f.store.get(), kLongIntervalMs);
        emit f.backend.statusChanged(kRobot, status("online", kBaseMs));
        emit f.backend.valueChanged(kRobot, kKeyA, number(1, kBaseMs));
        emit f.backend.valueChanged(kRobot, kKeyA, number(2, kBaseMs + 1)); // waits
        recorder.recordCommand(kRobot, kOrigin, QStringLiteral(R"({"op":"ping"})"),
                               QStringLiteral("ok"), QString());
    }
    // Reset first, then made anew: a plain assignment would build the second store while the first
    // still had the file open.
    f.store.reset();
    f.store = std::make_unique<HistoryStore>(f.settings());
    DashboardRecorder recorder(&f.backend, f.store.get(), kLongIntervalMs);
    emit f.backend.statusChanged(kRobot, status("module-absent", kBaseMs + 5));
    // The new recorder has no interval running for this key, so 3 is written at once although the
    // hour of the first recorder is not over.
    emit f.backend.valueChanged(kRobot, kKeyA, number(3, kBaseMs + 6));
    QCOMPARE(timelineOf(*f.store, kRobot),
             (QStringList{QStringLiteral("online@%1").arg(kBaseMs),
                          QStringLiteral("module-absent@%1").arg(kBaseMs + 5)}));
    // 2 is the value that was waiting when the first recorder went; it would be missing here had
    // it been dropped or written too late.
    QCOMPARE(seriesOf(*f.store, kRobot, kKeyA),
             (QStringList{QStringLiteral("1@%1").arg(kBaseMs), QStringLiteral("2@%1").arg(kBaseMs + 1),
                          QStringLiteral("3@%1").arg(kBaseMs + 6)}));
    QCOMPARE(commandsOf(*f.store).size(), 1);
}

// Runs without a display but with an application object and its event loop, on which the waits and
// the recorder's timer depend.
QTEST_GUILESS_MAIN(TestDashboardRecorder)
#include "tst_dashboardrecorder.moc"
