// The daemon's record of writes and drives: which commands get a line (a
// write, a drive, a batch holding one, any refusal; never a plain read or
// ping), what the line says (the origin, the request as given with its
// control characters escaped and its length bounded, the status and
// reason), and the bound on lines of failures per origin, which a flood
// from one origin or from many cannot pass.
#include "core/command.h"
#include "core/reply.h"
#include "session/commandaudit.h"

#include <QSignalSpy>
#include <QtTest>

using session::CommandAudit;
using core::Command;
using core::Reply;
using core::Status;

namespace {

// Ends the whole run with qFatal when the JSON does not parse: a QVERIFY in here could not stop
// the calling test, and a half-filled command would then be audited as if it were meant.
Command commandOf(const QByteArray &json)
{
    Command command;
    QString reason;
    if (!core::parseCommand(json, &command, &reason))
        qFatal("bad command in the test: %s", qPrintable(reason));
    return command;
}

// A default Reply stands for success, so the reason is ignored for Status::Ok; any other status
// goes through core::refused() with its reason, as a real refusal does.
Reply replyOf(Status status, const QString &reason = QString())
{
    if (status == Status::Ok)
        return Reply();
    return core::refused(status, reason);
}

// Takes the first argument of each lineLogged signal. Tests compare the whole list, so a line too
// many fails them just as a missing one does.
QStringList linesOf(const QSignalSpy &spy)
{
    QStringList lines;
    for (const QList<QVariant> &arguments : spy)
        lines << arguments.at(0).toString();
    return lines;
}

// Has blanks, commas and brackets in it on purpose to look like a full origin; the expected lines
// hold it unchanged between "command from " and the colon.
const QString kOrigin = QStringLiteral("control client 1 (uid 1000, pid 42, zuhost drive 1 1)");
// It parses as a command, so the failures built on it come from the status a test passes in, not
// from the parser.
const QByteArray kBadWrite =
    R"({"op":"write","component":"gorvyMotorControl","object":"nosuch","value":1})";

} // namespace

class TestCommandAudit : public QObject
{
    Q_OBJECT

private slots:
    void logged_data();
    void logged();
    void componentByIdNamed();
    void escapedAndBounded_data();
    void escapedAndBounded();
    void refusedBeforeParsing();
    void droppedRun();
    void failuresBoundedPerOrigin();
    void manyOriginsBounded();
};

// Each row gives a command, the outcome handed to the audit, and the exact line expected. The
// status travels as an int and is cast back in logged().
void TestCommandAudit::logged_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("status"); // Status
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("line"); // empty: none

    const auto ok = int(Status::Ok);
    QTest::newRow("a write")
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":0.5})")
        << ok << QString()
        << (QStringLiteral("command from ") + kOrigin +
            QStringLiteral(": write gorvyMotorControl.inControlA 0.5 -> ok"));
    // The component "7" is a JSON string here, so it is a name and is printed bare, unlike the
    // numeric ids in componentByIdNamed(). The meta shows up in brackets, and a text value keeps
    // its quotes, so its blank cannot be taken for the end of the value.
    QTest::newRow("a write of a text, its meta")
        << QByteArray(R"({"op":"write","component":"7","object":"name","meta":3,"value":"x y"})")
        << ok << QString()
        << (QStringLiteral("command from ") + kOrigin +
            QStringLiteral(": write 7.name[meta 3] \"x y\" -> ok"));
    // Values are shown as the client gave them: the number 0.5 is bare, the string "-0.25" keeps
    // its quotes. With no component in the request none is named.
    QTest::newRow("a drive") << QByteArray(R"({"op":"drive","a":0.5,"b":"-0.25"})") << ok
                             << QString()
                             << (QStringLiteral("command from ") + kOrigin +
                                 QStringLiteral(": drive a=0.5 b=\"-0.25\" -> ok"));
    QTest::newRow("a drive refused")
        << QByteArray(R"({"op":"drive","component":"gorvyMotorControl","a":1,"b":1})")
        << int(Status::Timeout) << QStringLiteral("the outcome is unknown: no reply in 3000 ms")
        << (QStringLiteral("command from ") + kOrigin +
            QStringLiteral(": drive gorvyMotorControl a=1 b=1 -> timeout: the outcome is "
                           "unknown: no reply in 3000 ms"));
    // One write is enough to log the batch, and then the line holds the whole of it, the read and
    // the ping too, in the order given.
    QTest::newRow("a batch with a write")
        << QByteArray(
               R"({"ops":[{"op":"read","component":"m","object":"a"},)"
               R"({"op":"write","component":"m","object":"b","value":[1,2]},{"op":"ping"}]})")
        << ok << QString()
        << (QStringLiteral("command from ") + kOrigin +
            QStringLiteral(": batch [read m.a; write m.b [1,2]; ping] -> ok"));
    QTest::newRow("a read") << QByteArray(R"({"op":"read","component":"m","object":"a"})") << ok
                            << QString() << QString();
    // A failed read does not get a line merely for failing: with unknown-object it stays silent,
    // while the same read with bad-request in the next row is logged. The status decides.
    QTest::newRow("a read of an unknown object")
        << QByteArray(R"({"op":"read","component":"m","object":"a"})") << int(Status::UnknownObject)
        << QStringLiteral("no object 'a'") << QString();
    QTest::newRow("a read refused as a bad request")
        << QByteArray(R"({"op":"read","component":"m","object":"a"})") << int(Status::BadRequest)
        << QStringLiteral("too many waiting")
        << (QStringLiteral("command from ") + kOrigin +
            QStringLiteral(": read m.a -> bad-request: too many waiting"));
    QTest::newRow("a ping") << QByteArray(R"({"op":"ping"})") << ok << QString() << QString();
    // A describe counts as a read here: a batch in which nothing writes or drives leaves no line.
    QTest::newRow("a batch of reads")
        << QByteArray(R"({"ops":[{"op":"read","component":"m","object":"a"},{"op":"describe"}]})")
        << ok << QString() << QString();
}

void TestCommandAudit::logged()
{
    QFETCH(QByteArray, command);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QFETCH(QString, line);
    CommandAudit audit;
    QSignalSpy spy(&audit, &CommandAudit::lineLogged);
    audit.commandDone(kOrigin, commandOf(command), replyOf(Status(status), reason));
    // An empty expected line means that no signal may come at all, not that an empty line is
    // logged.
    QCOMPARE(linesOf(spy), line.isEmpty() ? QStringList() : QStringList{line});
}

// zuhost sends the component's id: the line names it as the module does.
void TestCommandAudit::componentByIdNamed()
{
    // Only id 7 has a name in this description; the batch below also uses id 9, to show what is
    // printed for an id that cannot be looked up.
    zu::ModuleDescription description;
    zu::ModuleDescription::Component motor;
    motor.id = 7;
    motor.name = QStringLiteral("gorvyMotorControl");
    description.components << motor;
    CommandAudit audit;
    QSignalSpy spy(&audit, &CommandAudit::lineLogged);
    audit.commandDone(kOrigin,
                      commandOf(R"({"ops":[{"op":"write","component":7,"object":"inControlA",)"
                                R"("value":"0.5"},{"op":"drive","component":7,"a":1,"b":0},)"
                                R"({"op":"write","component":9,"object":"x","value":1}]})"),
                      replyOf(Status::Ok), description);
    // The numeric 7 becomes gorvyMotorControl in the write and in the drive alike, while the
    // unknown 9 is printed as #9, which keeps it apart from a component whose name is "9".
    QCOMPARE(linesOf(spy), QStringList{QStringLiteral("command from ") + kOrigin +
                                       QStringLiteral(": batch [write gorvyMotorControl.inControlA "
                                                      "\"0.5\"; drive gorvyMotorControl a=1 b=0; "
                                                      "write #9.x 1] -> ok")});
}

void TestCommandAudit::escapedAndBounded_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("has");

    QTest::newRow("an escape sequence in a value")
        << QByteArray(R"({"op":"write","component":"m","object":"o","value":"\u001b[2Jx"})")
        << QStringLiteral(R"(write m.o "\u001b[2Jx")");
    // The name with the line break is quoted as well as escaped, while the harmless object name o
    // stays bare. Printed raw, the rest of the name would start a line that looks like a record of
    // its own.
    QTest::newRow("a new line in a name")
        << QByteArray(R"({"op":"write","component":"m\nforged line","object":"o","value":1})")
        << QStringLiteral(R"(write "m\nforged line".o 1)");
    QTest::newRow("a right-to-left override in a drive's value")
        << QByteArray("{\"op\":\"drive\",\"a\":\"1\xe2\x80\xae\",\"b\":2}")
        << QStringLiteral(R"(drive a="1\u202e" b=2)");
}

void TestCommandAudit::escapedAndBounded()
{
    QFETCH(QByteArray, command);
    QFETCH(QString, has);
    CommandAudit audit;
    QSignalSpy spy(&audit, &CommandAudit::lineLogged);
    audit.commandDone(kOrigin, commandOf(command), replyOf(Status::Ok));
    QCOMPARE(spy.count(), 1);
    const QString line = spy.at(0).at(0).toString();
    QVERIFY2(line.contains(has), qPrintable(line));
    // Checks the whole line and not just the fragment, so a raw character is caught wherever it
    // lands: below 0x20, 0x7f, or U+202E.
    for (const QChar c : line)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f && c.unicode() != 0x202e,
                 qPrintable(line));

    // A batch of the longest names: the line stays short.
    QByteArray batch = "{\"ops\":[";
    // Names and number of operations sit right at the core's limits, so the parser still takes the
    // batch (commandOf() would end the run otherwise) and the shortening is left to the audit.
    const QByteArray name(core::kMaxNameChars, 'n');
    for (int i = 0; i < core::kMaxBatchOps; ++i)
        batch += QByteArray(i > 0 ? "," : "") + "{\"op\":\"write\",\"component\":\"" + name +
                 "\",\"object\":\"" + name + "\",\"value\":\"" + name + "\"}";
    batch += "]}";
    audit.commandDone(kOrigin, commandOf(batch), replyOf(Status::Ok));
    QCOMPARE(spy.count(), 2);
    const QString longLine = spy.at(1).at(0).toString();
    // The 40 covers the fixed text around the origin and the request: "command from " has 13
    // characters, ": " 2, "..." 3 and " -> ok" 6, which makes 24 and leaves some room.
    QVERIFY2(longLine.size() < kOrigin.size() + CommandAudit::kMaxRequestChars + 40,
             qPrintable(longLine));
    // The dots stand right before the outcome: the request is what gets cut, never the status
    // behind it.
    QVERIFY(longLine.contains(QLatin1String("... -> ok")));
}

void TestCommandAudit::refusedBeforeParsing()
{
    CommandAudit audit;
    QSignalSpy spy(&audit, &CommandAudit::lineLogged);
    // There is no Command for a request that did not parse, so the raw bytes are handed over, here
    // with a real line break and a real escape character among them.
    audit.commandRefused(QStringLiteral("mqtt reply tag t"), "{\"op\":\"fly\",\n\"x\":\"\x1b[2J\"}",
                         core::refused(Status::BadRequest, QStringLiteral("unknown op")));
    QCOMPARE(spy.count(), 1);
    const QString line = spy.at(0).at(0).toString();
    QVERIFY2(line.startsWith(QLatin1String("command from mqtt reply tag t: request ")),
             qPrintable(line));
    QVERIFY2(line.endsWith(QLatin1String(" -> bad-request: unknown op")), qPrintable(line));
    QVERIFY2(line.contains(QLatin1String("\\x1b[2J")), qPrintable(line));
    QVERIFY2(!line.contains(QLatin1Char('\x1b')) && !line.contains(QLatin1Char('\n')),
             qPrintable(line));
}

void TestCommandAudit::droppedRun()
{
    CommandAudit audit;
    QSignalSpy spy(&audit, &CommandAudit::lineLogged);
    // A drive whose reply nobody waits for any more may still have moved the motors, so it is
    // recorded as dropped. The ping after it changes nothing and gets no line, which the
    // comparison of the whole list shows.
    audit.commandDropped(kOrigin, commandOf(R"({"op":"drive","a":1,"b":0})"),
                         QStringLiteral("its client went away before its reply"));
    audit.commandDropped(kOrigin, commandOf(R"({"op":"ping"})"), QStringLiteral("gone"));
    QCOMPARE(linesOf(spy), QStringList{QStringLiteral("command from ") + kOrigin +
                                       QStringLiteral(": drive a=1 b=0 -> dropped: its client "
                                                      "went away before its reply")});
}

// One origin's failures stop at the bound; its writes that succeed and
// another origin's failures still get their lines.
void TestCommandAudit::failuresBoundedPerOrigin()
{
    constexpr int kFlood = 5 * CommandAudit::kMaxRefusalLinesPerOrigin;
    CommandAudit audit;
    QSignalSpy spy(&audit, &CommandAudit::lineLogged);
    const Command bad = commandOf(kBadWrite);
    // Each round makes two failures, one of a parsed command and one of a request that did not
    // parse, so ten times the bound arrives in all. Both kinds draw on the same bound of the
    // origin: the count below is kMaxRefusalLinesPerOrigin, not twice that.
    for (int i = 0; i < kFlood; ++i) {
        audit.commandDone(kOrigin, bad,
                          core::refused(Status::UnknownObject, QStringLiteral("no object")));
        audit.commandRefused(kOrigin, "{", core::refused(Status::BadRequest, "not JSON"));
    }
    QCOMPARE(spy.count(), CommandAudit::kMaxRefusalLinesPerOrigin);
    audit.commandDone(kOrigin, commandOf(R"({"op":"drive","a":1,"b":0})"), replyOf(Status::Ok));
    audit.commandDone(QStringLiteral("dashboard http 10.0.0.2"), bad,
                      core::refused(Status::UnknownObject, QStringLiteral("no object")));
    const QStringList lines = linesOf(spy);
    // The two extra lines are the successful drive of the origin already at its bound, and the
    // first failure of another origin. The checks below also need them in that order.
    QCOMPARE(lines.size(), CommandAudit::kMaxRefusalLinesPerOrigin + 2);
    QVERIFY2(lines.at(lines.size() - 2).endsWith(QLatin1String("drive a=1 b=0 -> ok")),
             qPrintable(lines.join('\n')));
    QVERIFY2(lines.last().startsWith(QLatin1String("command from dashboard http 10.0.0.2: ")),
             qPrintable(lines.join('\n')));
}

// Origins made up by the thousand (a tag of its own on every command)
// share one bound past the tracked ones.
void TestCommandAudit::manyOriginsBounded()
{
    constexpr int kOrigins = 1000;
    CommandAudit audit;
    QSignalSpy spy(&audit, &CommandAudit::lineLogged);
    const Command bad = commandOf(kBadWrite);
    for (int i = 0; i < kOrigins; ++i) {
        // Three failures per origin have to stay within the bound for one origin, or the sum below
        // would not hold.
        for (int j = 0; j < 3; ++j)
            audit.commandDone(QStringLiteral("mqtt reply tag t%1").arg(i), bad,
                              core::refused(Status::UnknownObject, QStringLiteral("no")));
    }
    // The first kMaxTrackedOrigins origins get all three of their lines; the others together get
    // no more than one origin's bound. Without the shared bound the loop would log 1000 * 3 = 3000
    // lines.
    QCOMPARE(spy.count(),
             CommandAudit::kMaxTrackedOrigins * 3 + CommandAudit::kMaxRefusalLinesPerOrigin);
}

// Gives the tests a QCoreApplication, with no need for a display.
QTEST_GUILESS_MAIN(TestCommandAudit)
#include "tst_commandaudit.moc"
