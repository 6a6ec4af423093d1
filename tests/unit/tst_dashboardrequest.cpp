/*
 * Feeds tables of JSON texts to DashboardRequest and compares its verdicts and reasons with those
 * of the request core. validate() gets a request alone; parseSubmit() gets the whole body, with
 * the robot's name around the request, and has a second form that also yields the parsed command.
 * Where validate() refuses, core::parseCommand must refuse in the same words. Where a body is
 * accepted, the command from the second form must equal the one the core reads from the request.
 */
#include "core/command.h"
#include "web/dashboardrequest_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using web::DashboardRequest;

// The check of a submit and its command before it reaches a robot: the
// request core's parser and words.
class TestDashboardRequest : public QObject
{
    Q_OBJECT

private slots:
    void validate_data();
    void validate();
    void batchLimit();
    void parseSubmit_data();
    void parseSubmit();
};

// reasonPart is a piece that the refusal must contain, mostly the member at fault, so that a row
// cannot pass by being refused for another reason. It stays empty for valid rows, where it is not
// looked at.
void TestDashboardRequest::validate_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("reasonPart");

    // The members of a write without braces, so that a row can add its value, or close the object
    // without one.
    const QByteArray a =
        R"("op": "write", "component": "gorvyMotorControl", "object": "inControlA")";
    QTest::newRow("write float") << "{" + a + R"(, "value": 0.5})" << true << QString();
    QTest::newRow("write text") << "{" + a + R"(, "value": "0.5"})" << true << QString();
    // A component may be given by its numeric id instead of its name. The text "x" passes as a
    // value because its type is not judged here.
    QTest::newRow("write by id, meta") << QByteArray(R"({"op": "write", "component": 1256558628,
        "object": "inControlA", "meta": 5, "value": "x"})")
                                       << true << QString();
    QTest::newRow("read") << QByteArray(R"({"op": "read", "component": "c", "object": "o"})")
                          << true << QString();
    // "meta" is a signed number, so -1 is valid; its upper end is tested further down.
    QTest::newRow("negative meta")
        << QByteArray(R"({"op": "read", "component": "c", "object": "o", "meta": -1})") << true
        << QString();
    QTest::newRow("describe all") << QByteArray(R"({"op": "describe"})") << true << QString();
    // "describe" stands alone: a component beside it is refused, not ignored.
    QTest::newRow("describe one") << QByteArray(R"({"op": "describe", "component": "c"})") << false
                                  << "component";
    QTest::newRow("ping") << QByteArray(R"({"op": "ping"})") << true << QString();
    QTest::newRow("batch")
        << QByteArray(
               R"({"ops": [{"op": "ping"}, {"op": "read", "component": "c", "object": "o"}]})")
        << true << QString();

    QTest::newRow("no op") << QByteArray(R"({"component": "c"})") << false << "\"op\"";
    QTest::newRow("unknown op") << QByteArray(R"({"op": "erase"})") << false << "unknown op";
    QTest::newRow("op not text") << QByteArray(R"({"op": 1})") << false << "\"op\"";
    // A misspelt member must be named in the reason, so that a slip such as this one is not
    // silently passed over.
    QTest::newRow("unknown member")
        << QByteArray(R"({"op": "ping", "vaule": 1})") << false << "vaule";
    QTest::newRow("write without value") << "{" + a + "}" << false << "value";
    // A null counts as no value at all and is refused like the row before, whereas an object as
    // value, in the next row, is let through.
    QTest::newRow("write null") << "{" + a + R"(, "value": null})" << false << "value";
    // A value's type is the robot's to check (a bad-request from its resolver).
    QTest::newRow("write object") << "{" + a + R"(, "value": {"x": 1}})" << true << QString();
    QTest::newRow("read with value")
        << QByteArray(R"({"op": "read", "component": "c", "object": "o", "value": 1})") << false
        << "value";
    QTest::newRow("read without object")
        << QByteArray(R"({"op": "read", "component": "c"})") << false << "\"object\"";
    QTest::newRow("read without component")
        << QByteArray(R"({"op": "read", "object": "o"})") << false << "\"component\"";
    QTest::newRow("empty component")
        << QByteArray(R"({"op": "read", "component": "", "object": "o"})") << false
        << "\"component\"";
    // An id has to be a whole number; 1.5 must not be rounded to a component nobody meant.
    QTest::newRow("fractional id")
        << QByteArray(R"({"op": "read", "component": 1.5, "object": "o"})") << false
        << "\"component\"";
    // 4294967296 is 2^32, the first number that no longer fits into 32 unsigned bits. Cut down to
    // them it would turn into 0, so it has to be refused.
    QTest::newRow("id beyond 32 bits")
        << QByteArray(R"({"op": "read", "component": 4294967296, "object": "o"})") << false
        << "\"component\"";
    // Built by code because the name is 257 characters long.
    QTest::newRow("long object name")
        << "{\"op\": \"read\", \"component\": \"c\", \"object\": \"" + QByteArray(257, 'o') + "\"}"
        << false << "\"object\"";
    // 2147483648 is 2^31, one more than the largest signed 32-bit number.
    QTest::newRow("meta beyond 32 bits")
        << QByteArray(R"({"op": "read", "component": "c", "object": "o", "meta": 2147483648})")
        << false << "\"meta\"";
    QTest::newRow("meta text")
        << QByteArray(R"({"op": "read", "component": "c", "object": "o", "meta": "text1"})")
        << false << "\"meta\"";
    QTest::newRow("ping with object")
        << QByteArray(R"({"op": "ping", "object": "o"})") << false << "object";
    QTest::newRow("ops not array") << QByteArray(R"({"ops": {"op": "ping"}})") << false << "array";
    QTest::newRow("ops empty") << QByteArray(R"({"ops": []})") << false << "empty";
    // A batch's "ops" cannot share its object with an "op", since it would be unclear which of the
    // two to run.
    QTest::newRow("ops beside op")
        << QByteArray(R"({"ops": [{"op": "ping"}], "op": "ping"})") << false << "nothing but";
    // A fault inside a batch is reported with the element's index in front, counted from 0.
    QTest::newRow("nested batch") << QByteArray(R"({"ops": [{"ops": [{"op": "ping"}]}]})") << false
                                  << "ops[0]: a batch cannot hold a batch";
    QTest::newRow("batch element not object")
        << QByteArray(R"({"ops": [1]})") << false << "ops[0]";
    // The valid ping does not save the batch: one bad element refuses the whole, and the index
    // points to the second.
    QTest::newRow("bad second element")
        << QByteArray(R"({"ops": [{"op": "ping"}, {"op": "jump"}]})") << false << "ops[1]";

    // The page's Send, and the core's other forms.
    QTest::newRow("drive") << QByteArray(R"({"op": "drive", "a": 0.5, "b": 0.1})") << true
                           << QString();
    // The two numbers may come as strings, a negative zero included, and a component may be named.
    QTest::newRow("drive of a component, strings")
        << QByteArray(R"({"op": "drive", "component": "gorvyMotorControl", "a": "0.5", "b": "-0"})")
        << true << QString();
    QTest::newRow("drive in a batch")
        << QByteArray(R"({"ops": [{"op": "drive", "a": 0, "b": 0}, {"op": "ping"}]})") << true
        << QString();
    // "deadline" is accepted beside the members of an op, so it does not count as unknown the way
    // "vaule" does above.
    QTest::newRow("with a deadline")
        << QByteArray(R"({"op": "ping", "deadline": "2030-03-01T09:30:17.345Z"})") << true
        << QString();
    // A drive needs both numbers; the missing one is not taken as 0.
    QTest::newRow("drive without b") << QByteArray(R"({"op": "drive", "a": 0.5})") << false
                                     << "\"b\"";
    QTest::newRow("drive with an object")
        << QByteArray(R"({"op": "drive", "object": "outControl", "a": 0.5, "b": 0.1})") << false
        << "object";
}

void TestDashboardRequest::validate()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QFETCH(QString, reasonPart);

    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Guards the table itself. A typing error in a row's JSON would give an empty object, which is
    // refused as well, and the row might then pass without testing what it says.
    QVERIFY2(document.isObject(), json.constData());
    QString reason;
    QCOMPARE(DashboardRequest::validate(document.object(), &reason), valid);
    if (!valid) {
        QVERIFY2(reason.contains(reasonPart), qPrintable(reason));
        // The request core's own words, as MQTT and zuhost give them.
        core::Command command;
        QString coreReason;
        // The reasons are compared in full, not by a part, so that a dashboard user reads the same
        // text as the users of the core's other ways in.
        QVERIFY(!core::parseCommand(document.object(), &command, &coreReason));
        QCOMPARE(reason, coreReason);
    }
}

// Tries both sides of the limit with one growing array: 64 pings pass, and the 65th makes the
// batch too long.
void TestDashboardRequest::batchLimit()
{
    QJsonArray ops;
    for (int i = 0; i < 64; ++i)
        ops.append(QJsonObject{{"op", "ping"}});
    QString reason;
    QVERIFY(DashboardRequest::validate(QJsonObject{{"ops", ops}}, &reason));
    ops.append(QJsonObject{{"op", "ping"}});
    QVERIFY(!DashboardRequest::validate(QJsonObject{{"ops", ops}}, &reason));
    QVERIFY2(reason.contains("at most 64"), qPrintable(reason));
    core::Command command;
    QString coreReason;
    QVERIFY(!core::parseCommand(QJsonObject{{"ops", ops}}, &command, &coreReason));
    QCOMPARE(reason, coreReason);
}

void TestDashboardRequest::parseSubmit_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("reasonPart");

    QTest::newRow("ok") << QByteArray(R"({"robot": "r1", "request": {"op": "ping"}})") << true
                        << QString();
    QTest::newRow("not JSON") << QByteArray("{robot") << false << "not JSON";
    // An empty body is reported as no JSON, just like a broken one; the array in the next row is
    // valid JSON and gets a reason of its own.
    QTest::newRow("empty") << QByteArray() << false << "not JSON";
    QTest::newRow("array") << QByteArray("[1]") << false << "not a JSON object";
    QTest::newRow("no robot") << QByteArray(R"({"request": {"op": "ping"}})") << false
                              << "\"robot\"";
    QTest::newRow("robot number") << QByteArray(R"({"robot": 7, "request": {"op": "ping"}})")
                                  << false << "\"robot\"";
    QTest::newRow("request text") << QByteArray(R"({"robot": "r1", "request": "ping"})") << false
                                  << "\"request\"";
    QTest::newRow("unknown member")
        << QByteArray(R"({"robot": "r1", "request": {"op": "ping"}, "x": 1})") << false << "\"x\"";
    // The body is well formed and the fault lies in the request inside it, so the reason has to be
    // the one from the request's own check.
    QTest::newRow("bad request") << QByteArray(R"({"robot": "r1", "request": {"op": "fly"}})")
                                 << false << "unknown op \"fly\"";
    QTest::newRow("drive") << QByteArray(R"({"robot": "r1", "request": {"op": "drive", "a": 1, "b": 2}})")
                           << true << QString();
    // A batch with a write and a ping gives the comparison of the two writes() functions at the
    // end of the test a mixed case.
    QTest::newRow("batch that writes")
        << QByteArray(R"({"robot": "r1", "request": {"ops": [{"op": "write", "component": "c", )"
                      R"("object": "o", "value": 1}, {"op": "ping"}]}})")
        << true << QString();
}

void TestDashboardRequest::parseSubmit()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(QString, reasonPart);

    // A marker that must survive a refusal: robot may only be set once the whole body has been
    // found valid, so a caller never sees the name from a refused body.
    QString robot = "unchanged";
    QJsonObject request;
    QString reason;
    QCOMPARE(DashboardRequest::parseSubmit(body, robot, request, &reason), valid);
    if (valid) {
        QCOMPARE(robot, QString("r1"));
        QVERIFY(request.contains("op") || request.contains("ops"));
    } else {
        QCOMPARE(robot, QString("unchanged"));
        QVERIFY2(reason.contains(reasonPart), qPrintable(reason));
    }

    // With the parsed command: the same verdict and reason, and the command
    // the core reads from the request.
    QString parsedRobot = "unchanged";
    QJsonObject parsedRequest;
    core::Command command;
    QString parsedReason;
    QCOMPARE(DashboardRequest::parseSubmit(body, parsedRobot, parsedRequest, command, &parsedReason),
             valid);
    // For a refused body this holds "unchanged" on both sides, so the second form leaves its robot
    // alone as well.
    QCOMPARE(parsedRobot, robot);
    QCOMPARE(parsedRequest, request);
    QCOMPARE(parsedReason, reason);
    if (valid) {
        core::Command expected;
        // parsedReason can be used again here, since its comparison with reason is done.
        QVERIFY(core::parseCommand(request, &expected, &parsedReason));
        // The commands are compared through the JSON the core writes for them.
        QCOMPARE(core::commandJson(command), core::commandJson(expected));
        // Whether a command writes can be asked of the parsed command or of the raw request; the
        // two answers must not drift apart.
        QCOMPARE(core::writes(command), DashboardRequest::writes(request));
    }
}

QTEST_GUILESS_MAIN(TestDashboardRequest)
#include "tst_dashboardrequest.moc"
