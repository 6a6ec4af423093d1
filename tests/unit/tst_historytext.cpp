// The lines of `zuhost --mqtt URL history ROBOT`: a timeline's states and
// the commands in text and as JSON, durations, escaped texts, the queries'
// errors, and the TIME of --since (ISO 8601 or a time ago) with its refusals.
#include "recorder/historytext.h"

#include <QtTest>

#include <cstdlib>
#include <ctime>

using history::AuditResult;
using history::CommandRecord;
using history::TimelineEntry;
using history::TimelineResult;

// Checks the functions that turn a robot's recorded timeline and commands into printable lines,
// and the parser that reads a start time back from text. The small builders make results in
// memory, so no database is involved, and the data tables pair each input with its exact expected
// output. All rows hang on one fixed base time: commands lie two minutes after it, the rendering
// clock ninety minutes after it, and relative times are counted back from it. The expected texts
// also depend on the time zone set before the first test.
Q_DECLARE_METATYPE(TimelineResult)
Q_DECLARE_METATYPE(AuditResult)

namespace {

// 2026-01-02T03:04:05.678Z
constexpr qint64 kBaseMs = 1767323045678;
constexpr qint64 kMinuteMs = 60 * 1000;

TimelineResult timelineOf(const QVector<TimelineEntry> &entries)
{
    TimelineResult result;
    result.entries = entries;
    return result;
}

// Sets fromMs to the same value as startMs, so no row here covers an entry whose two starts
// differ.
TimelineEntry entry(const QString &state, qint64 startMs, qint64 toMs, bool ongoing)
{
    TimelineEntry made;
    made.state = state;
    made.startMs = startMs;
    made.fromMs = startMs;
    made.toMs = toMs;
    made.ongoing = ongoing;
    return made;
}

AuditResult auditOf(const QVector<CommandRecord> &commands)
{
    AuditResult result;
    result.commands = commands;
    return result;
}

// Every command gets the time kBaseMs plus two minutes, which is the 03:06:05.678 in the expected
// lines. An empty frame stands for a command that has none.
CommandRecord command(const QString &origin, const QString &request, const QString &status,
                      const QString &frame)
{
    CommandRecord made;
    made.robot = QStringLiteral("robot-1");
    made.timeMs = kBaseMs + 2 * kMinuteMs;
    made.origin = origin;
    made.request = request;
    made.status = status;
    made.frame = frame;
    return made;
}

} // namespace

// Qt Test runs initTestCase() once before the other slots, and calls a slot named with the suffix
// _data to fill the rows for the test of the same name.
class TestHistoryText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lines_data();
    void lines();
    void errors();
    void durations_data();
    void durations();
    void since_data();
    void since();
};

void TestHistoryText::initTestCase()
{
    // Times in text are local: UTC here, so that the lines are the same anywhere.
    qputenv("TZ", "UTC");
    // qputenv() only changes the environment; tzset() makes the C library take over the new zone
    // before any time is formatted.
    tzset();
}

void TestHistoryText::lines_data()
{
    QTest::addColumn<TimelineResult>("timeline");
    QTest::addColumn<AuditResult>("audit");
    QTest::addColumn<QStringList>("text");
    QTest::addColumn<QStringList>("json");

    // The first state lasts 60500 ms, shown as "1m 0s" because milliseconds are dropped from a
    // minute up. The second is ongoing, so its length runs to now and not to kEndOfTime: 5400000 -
    // 60500 = 5339500 ms, or 1h 28m 59s. JSON keeps the exact milliseconds, gives null as the end
    // of an ongoing state, and nests a request that parses as an object. Its keys are in
    // alphabetical order, which matters as whole strings are compared.
    QTest::newRow("states and a command")
        << timelineOf({entry("online", kBaseMs, kBaseMs + kMinuteMs + 500, false),
                       entry("module-absent", kBaseMs + kMinuteMs + 500, history::kEndOfTime, true)})
        << auditOf({command("dashboard http 10.0.0.5:5000", R"({"a":0.5,"b":0.25,"op":"drive"})",
                            "ok", "7B 00 00 00 3F 00 00 80 3E 03 7D")})
        << QStringList{
               "robot-1  online  from 2026-01-02 03:04:05.678 +0000  to 2026-01-02 03:05:06.178 +0000  1m 0s",
               "robot-1  module-absent  from 2026-01-02 03:05:06.178 +0000  ongoing  1h 28m 59s",
               "robot-1  command 2026-01-02 03:06:05.678 +0000  dashboard http 10.0.0.5:5000  "
               R"({"a":0.5,"b":0.25,"op":"drive"}  -> ok  frame 7B 00 00 00 3F 00 00 80 3E 03 7D)"}
        << QStringList{
               R"({"durationMs":60500,"from":"2026-01-02T03:04:05.678Z","kind":"state","ongoing":false,"robot":"robot-1","state":"online","to":"2026-01-02T03:05:06.178Z"})",
               R"({"durationMs":5339500,"from":"2026-01-02T03:05:06.178Z","kind":"state","ongoing":true,"robot":"robot-1","state":"module-absent","to":null})",
               R"({"frame":"7B 00 00 00 3F 00 00 80 3E 03 7D","kind":"command","origin":"dashboard http 10.0.0.5:5000","request":{"a":0.5,"b":0.25,"op":"drive"},"robot":"robot-1","status":"ok","time":"2026-01-02T03:06:05.678Z"})"};
    QTest::newRow("a refused request that is no JSON, escaped")
        << timelineOf({})
        << auditOf({command("mqtt eve@host\x1b[2J", "not\njson", "bad-request", "")})
        << QStringList{"robot-1  command 2026-01-02 03:06:05.678 +0000  \"mqtt eve@host\\x1b[2J\"  "
                       "\"not\\njson\"  -> bad-request"}
        << QStringList{
               R"({"frame":null,"kind":"command","origin":"mqtt eve@host\u001b[2J","request":"not\njson","robot":"robot-1","status":"bad-request","time":"2026-01-02T03:06:05.678Z"})"};
    QTest::newRow("nothing") << timelineOf({}) << auditOf({}) << QStringList() << QStringList();
}

void TestHistoryText::lines()
{
    QFETCH(TimelineResult, timeline);
    QFETCH(AuditResult, audit);
    QFETCH(QStringList, text);
    QFETCH(QStringList, json);
    // Fixed rather than read from the clock, so that the length of an ongoing state is the same on
    // each run.
    const qint64 now = kBaseMs + 90 * kMinuteMs;
    QCOMPARE(recorder::historyText(QStringLiteral("robot-1"), timeline, audit, now), text);
    QCOMPARE(recorder::historyJson(QStringLiteral("robot-1"), timeline, audit, now), json);
    QVERIFY(recorder::historyError(timeline, audit).isEmpty());
}

void TestHistoryText::errors()
{
    TimelineResult timeline;
    AuditResult audit;
    audit.error = QStringLiteral("the database is unreachable: x");
    QCOMPARE(recorder::historyError(timeline, audit),
             QStringLiteral("the commands: the database is unreachable: x"));
    // With both errors set, only the timeline's is reported.
    timeline.error = QStringLiteral("the database is unreachable: x");
    QCOMPARE(recorder::historyError(timeline, audit),
             QStringLiteral("the timeline: the database is unreachable: x"));
}

void TestHistoryText::durations_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    // The casts are needed: Qt Test checks each value against its column's type, and a bare 0
    // would be an int.
    QTest::newRow("none") << qint64(0) << "0.000s";
    QTest::newRow("negative, as none") << qint64(-5) << "0.000s";
    QTest::newRow("under a minute") << qint64(59999) << "59.999s";
    QTest::newRow("a minute") << qint64(60000) << "1m 0s";
    QTest::newRow("hours") << qint64(2 * 3600000 + 3000) << "2h 0m 3s";
    // From a day up the seconds go too: the 999 ms left over here leave no trace, whereas "2h 0m
    // 3s" above keeps its zero minutes.
    QTest::newRow("days") << qint64(3 * 86400000LL + 4 * 3600000 + 5 * 60000 + 999) << "3d 4h 5m";
}

void TestHistoryText::durations()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(recorder::durationText(ms), text);
}

void TestHistoryText::since_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("ms"); // ok: the time
    QTest::addColumn<QString>("error"); // not ok: what the reason starts with

    const qint64 now = kBaseMs;
    QTest::newRow("an hour ago") << "1h" << true << now - 3600000 << "";
    QTest::newRow("30 minutes") << "30m" << true << now - 30 * kMinuteMs << "";
    QTest::newRow("7 days") << "7d" << true << now - 7 * 86400000LL << "";
    QTest::newRow("90 seconds") << "90s" << true << now - 90000 << "";
    QTest::newRow("ISO 8601 UTC") << "2026-01-01T00:00:00Z" << true << qint64(1767225600000) << "";
    // 02:00 at an offset of +02:00 is midnight UTC, so the result is the row above plus 250 ms.
    QTest::newRow("with ms and an offset")
        << "2026-01-01T02:00:00.250+02:00" << true << qint64(1767225600250) << "";
    QTest::newRow("no zone: local (UTC here)")
        << "2026-01-01T00:00:00" << true << qint64(1767225600000) << "";
    QTest::newRow("empty") << "" << false << qint64(0) << "no time given";
    QTest::newRow("a number alone") << "5" << false << qint64(0) << "'5' is no time";
    QTest::newRow("a unit alone") << "h" << false << qint64(0) << "'h' is no time";
    QTest::newRow("negative") << "-1h" << false << qint64(0) << "'-1h' is no time";
    QTest::newRow("a fraction") << "1.5h" << false << qint64(0) << "'1.5h' is no time";
    QTest::newRow("weeks") << "2w" << false << qint64(0) << "'2w' is no time";
    // 999999999 days are about 8.64e16 ms, which still fits in a qint64, so this refusal has to
    // come from a limit and not from an overflow. It has its own wording, unlike the malformed
    // texts.
    QTest::newRow("too long ago") << "999999999d" << false << qint64(0)
                                  << "'999999999d' is more than";
    QTest::newRow("no date") << "2026-13-01" << false << qint64(0) << "'2026-13-01' is no time";
    QTest::newRow("control characters escaped") << "x\x1b" << false << qint64(0)
                                                << "'\"x\\x1b\"' is no time";
}

void TestHistoryText::since()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(qint64, ms);
    QFETCH(QString, error);
    // A start value that no row expects, so a parser that reports success without setting the time
    // fails the comparison below.
    qint64 got = -1;
    QString reason;
    // A mismatch ends the test here, so the checks below run only when the outcome is the expected
    // one. After a refusal just the start of the reason is compared, and the time is not looked
    // at.
    QCOMPARE(recorder::parseSince(text, kBaseMs, &got, &reason), ok);
    if (ok)
        QCOMPARE(got, ms);
    else
        QVERIFY2(reason.startsWith(error), qPrintable(reason));
}

QTEST_GUILESS_MAIN(TestHistoryText)
#include "tst_historytext.moc"
