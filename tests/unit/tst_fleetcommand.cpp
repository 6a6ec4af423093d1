// The fleet topics' messages: command requests and batches parsed (and every
// malformed, mistyped or hostile one refused with a reason, leaving nothing
// half-parsed), replies and the retained status built in their exact JSON
// form and read back, and robot ids checked for what one topic level allows.
#include "mqtt/fleetcommand.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace mqtt::fleet;

// Lets QTest store these types in data columns and QFETCH read them back. The macro has to stand
// outside any namespace, hence the full names.
Q_DECLARE_METATYPE(mqtt::fleet::Command)
Q_DECLARE_METATYPE(mqtt::fleet::Result)
Q_DECLARE_METATYPE(QVector<mqtt::fleet::Result>)
Q_DECLARE_METATYPE(mqtt::fleet::RobotState)
Q_DECLARE_METATYPE(mqtt::fleet::Status)

namespace {

// Names the component by text. The id form has a helper of its own, so a row shows which of the
// two members the parser is expected to fill.
Request read(const QString &component, const QString &object, qint32 meta = 0)
{
    Request request;
    request.op = Op::Read;
    request.component = component;
    request.object = object;
    request.meta = meta;
    return request;
}

// Leaves the name empty and sets only the id; 0 is an id like others here, not a sign for "none".
Request readById(quint32 id, const QString &object)
{
    Request request;
    request.op = Op::Read;
    request.componentId = id;
    request.object = object;
    return request;
}

// Starts from a read with the same address and then changes the operation, so both kinds of
// request fill component, object and meta alike.
Request write(const QString &component, const QString &object, const QJsonValue &value,
              qint32 meta = 0)
{
    Request request = read(component, object, meta);
    request.op = Op::Write;
    request.value = value;
    return request;
}

Request bare(Op op)
{
    Request request;
    request.op = op;
    return request;
}

// Leaves `batch` at its default, which is what a request outside an "ops" array is expected to
// give.
Command single(const Request &request)
{
    Command command;
    command.ops = {request};
    return command;
}

// Sets the flag even for one request: {"ops": [...]} with a single element is still a batch and is
// answered with a list of results.
Command batch(const QVector<Request> &ops)
{
    Command command;
    command.ops = ops;
    command.batch = true;
    return command;
}

// Works on its own copy of the command and turns the time into UTC, the form the expected commands
// use whatever zone the payload was written in.
Command until(Command command, const QString &iso)
{
    command.deadline = QDateTime::fromString(iso, Qt::ISODateWithMs).toUTC();
    return command;
}

// Gives the command as JSON for failure messages, since QVERIFY2 can print only text.
QString describe(const Command &command)
{
    return QString::fromUtf8(mqtt::fleet::commandJson(command));
}

const QString kMotor = QStringLiteral("gorvyMotorControl");

// A result as the fleet's users make one: a status, the "value" member
// (undefined: none) and a reason.
Result result(Status status, const QJsonValue &value, const QString &reason)
{
    Result made;
    made.status = status;
    made.reason = reason;
    // Undefined means that there is no "value" member at all, which is not the same as a member
    // holding JSON null.
    if (!value.isUndefined())
        made.members.insert(core::field::value, value);
    return made;
}

// What a reply carries of a result.
bool same(const Result &a, const Result &b)
{
    return a.status == b.status && a.reason == b.reason && a.members == b.members;
}

// Keeps the offset given in the text, unlike until(). The "local time" row of statusJson_data
// relies on that to hand over a time that is not yet in UTC.
QDateTime at(const QString &iso)
{
    return QDateTime::fromString(iso, Qt::ISODateWithMs);
}

} // namespace

// Each slot with a _data partner runs once for each row of that partner. Accepted messages are
// checked for their content and by a round trip; refused ones for a fragment of the reason.
class TestFleetCommand : public QObject
{
    Q_OBJECT

private slots:
    void parseCommand_data();
    void parseCommand();
    void parseCommandRefused_data();
    void parseCommandRefused();

    void statusNames_data();
    void statusNames();
    void replyJson_data();
    void replyJson();
    void batchReplyJson_data();
    void batchReplyJson();
    void parseReplyRefused_data();
    void parseReplyRefused();

    void statusJson_data();
    void statusJson();
    void statusWithoutTime_data();
    void statusWithoutTime();
    void receivedStatus_data();
    void receivedStatus();
    void parseStatusRefused_data();
    void parseStatusRefused();

    void robotId_data();
    void robotId();
    void topics();
    void topicKind_data();
    void topicKind();
    void robotOfTopic_data();
    void robotOfTopic();
    void replyTopic_data();
    void replyTopic();
};

// Each row pairs a payload with the command it must give. Helpers build the expected side, so
// members a row does not mention keep the defaults of Request and Command.
void TestFleetCommand::parseCommand_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<Command>("expected");

    QTest::newRow("ping") << QByteArray(R"({"op": "ping"})") << single(bare(Op::Ping));
    QTest::newRow("describe") << QByteArray(R"({"op": "describe"})") << single(bare(Op::Describe));
    QTest::newRow("read, meta 0 by default")
        << QByteArray(R"({"op": "read", "component": "gorvyMotorControl", "object": "outControl"})")
        << single(read(kMotor, "outControl"));
    QTest::newRow("read, meta")
        << QByteArray(R"({"op": "read", "component": "c", "object": "o", "meta": 3})")
        << single(read("c", "o", 3));
    // The smallest 32-bit signed value, the lower end of what "meta" may be; one less is refused
    // in parseCommandRefused_data.
    QTest::newRow("meta negative")
        << QByteArray(R"({"op": "read", "component": "c", "object": "o", "meta": -2147483648})")
        << single(read("c", "o", -2147483648));
    // JSON has one kind of number, so an integer is judged by its value and not by how it is
    // written: 2.0 passes, 1.5 does not.
    QTest::newRow("meta as 2.0")
        << QByteArray(R"({"op": "read", "component": "c", "object": "o", "meta": 2.0})")
        << single(read("c", "o", 2));
    // This is 0x4AE59024 in decimal. A JSON number selects the id and a string the name.
    QTest::newRow("component by id")
        << QByteArray(R"({"op": "read", "component": 1256558628, "object": "outControl"})")
        << single(readById(1256558628u, "outControl"));
    QTest::newRow("component id 0")
        << QByteArray(R"({"op": "read", "component": 0, "object": "o"})")
        << single(readById(0, "o"));
    // 2^32 - 1 does not fit a signed 32-bit integer, so a parser reading the id as int would lose
    // it. A double holds it exactly.
    QTest::newRow("largest component id")
        << QByteArray(R"({"op": "read", "component": 4294967295, "object": "o"})")
        << single(readById(4294967295u, "o"));
    // A string stays a name; the bridge looks names up before ids.
    QTest::newRow("digits as a string")
        << QByteArray(R"({"op": "read", "component": "123", "object": "o"})")
        << single(read("123", "o"));
    QTest::newRow("write a float")
        << QByteArray(
               R"({"op": "write", "component": "gorvyMotorControl", "object": "inControlA", "value": 0.5})")
        << single(write(kMotor, "inControlA", 0.5));
    QTest::newRow("write a text")
        << QByteArray(
               R"({"op":"write","component":"gorvyLDSControl","object":"comport","value":"COM3"})")
        << single(write("gorvyLDSControl", "comport", "COM3"));
    // The value's type is checked against the object's by the bridge.
    QTest::newRow("write any JSON value")
        << QByteArray(
               R"({"op": "write", "component": "c", "object": "o", "value": [1, "x", {"a": false}]})")
        << single(write("c", "o", QJsonArray{1, "x", QJsonObject{{"a", false}}}));
    // Names are not limited to ASCII; the payload carries them as UTF-8 and they must come out as
    // the same text.
    QTest::newRow("names in any script")
        << QByteArray(R"({"op": "read", "component": "Компонент", "object": "объект"})")
        << single(read(QStringLiteral("Компонент"), QStringLiteral("объект")));
    QTest::newRow("white space around")
        << QByteArray(" \n{\"op\":\"ping\"}\r\n\t") << single(bare(Op::Ping));
    QTest::newRow("write A, write B, read outControl")
        << QByteArray(R"({"ops": [
             {"op": "write", "component": "gorvyMotorControl", "object": "inControlA", "value": 0.5},
             {"op": "write", "component": "gorvyMotorControl", "object": "inControlB", "value": 0.25},
             {"op": "read", "component": "gorvyMotorControl", "object": "outControl"}]})")
        << batch({write(kMotor, "inControlA", 0.5), write(kMotor, "inControlB", 0.25),
                  read(kMotor, "outControl")});
    // Expected with the batch flag set, so a list of one is not turned into a plain request.
    QTest::newRow("batch of one") << QByteArray(R"({"ops": [{"op": "ping"}]})")
                                  << batch({bare(Op::Ping)});
    // Exactly kMaxBatchOps requests, the most that is accepted. The comma goes before each element
    // but the first, which keeps the text valid JSON.
    QVector<Request> pings(kMaxBatchOps, bare(Op::Ping));
    QByteArray many = "{\"ops\": [";
    for (int i = 0; i < kMaxBatchOps; ++i)
        many += i == 0 ? "{\"op\":\"ping\"}" : ",{\"op\":\"ping\"}";
    QTest::newRow("largest batch") << many + "]}" << batch(pings);
    // The time after which nothing of the command may start, in any zone.
    QTest::newRow("request with a deadline")
        << QByteArray(R"({"op": "ping", "deadline": "2025-03-01T09:30:17.345Z"})")
        << until(single(bare(Op::Ping)), "2025-03-01T09:30:17.345Z");
    QTest::newRow("batch with a deadline")
        << QByteArray(R"({"deadline": "2025-03-01T09:30:17.345Z", "ops": [{"op": "ping"}]})")
        << until(batch({bare(Op::Ping)}), "2025-03-01T09:30:17.345Z");
    // 10:30:17.345 at +01:00 is the instant 09:30:17.345 in UTC, so the offset has to be applied
    // and not dropped.
    QTest::newRow("deadline with an offset")
        << QByteArray(R"({"op": "ping", "deadline": "2025-03-01T10:30:17.345+01:00"})")
        << until(single(bare(Op::Ping)), "2025-03-01T09:30:17.345Z");
    QTest::newRow("deadline in whole seconds")
        << QByteArray(R"({"op": "ping", "deadline": "2025-03-01T09:30:17Z"})")
        << until(single(bare(Op::Ping)), "2025-03-01T09:30:17.000Z");
}

// Parses, compares, then writes the command with commandJson and parses that again. The second
// pass compares commands and not texts, since the payloads differ in spacing and member order from
// what commandJson writes.
void TestFleetCommand::parseCommand()
{
    QFETCH(QByteArray, payload);
    QFETCH(Command, expected);
    Command command;
    QString reason;
    // The namespace is spelled out because this slot has the same name and would hide the
    // function.
    QVERIFY2(mqtt::fleet::parseCommand(payload, &command, &reason), qPrintable(reason));
    QVERIFY2(command == expected, qPrintable(describe(command) + " != " + describe(expected)));
    // What a client builds reads back as the same command.
    Command again;
    QVERIFY2(mqtt::fleet::parseCommand(mqtt::fleet::commandJson(command), &again, &reason),
             qPrintable(reason));
    QVERIFY2(again == command, qPrintable(describe(again)));
}

// The reason column holds a fragment that must appear in the actual reason. For broken JSON it is
// just the prefix "not JSON: ", so the rows do not depend on the wording that follows.
void TestFleetCommand::parseCommandRefused_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("reason");

    QTest::newRow("empty") << QByteArray() << "the request is empty";
    // White space alone counts as empty and gets the same reason, not a parser's message.
    QTest::newRow("white space") << QByteArray(" \n ") << "the request is empty";
    QTest::newRow("not JSON") << QByteArray("{op: ping}") << "not JSON: ";
    // Not valid JSON either, but as it does not open an object, the reason names what is expected.
    // The rows for arrays, strings, null and numbers share it.
    QTest::newRow("a word") << QByteArray("ping") << "a request is a JSON object";
    QTest::newRow("cut short") << QByteArray(R"({"op": "read", "component": "c")") << "not JSON: ";
    QTest::newRow("garbage after it") << QByteArray(R"({"op": "ping"} x)") << "not JSON: ";
    QTest::newRow("two requests") << QByteArray(R"({"op": "ping"}{"op": "ping"})") << "not JSON: ";
    // Refused before Qt's parser, which keeps memory of the first of two.
    QTest::newRow("a member given twice")
        << QByteArray(R"({"op": "ping", "op": "read", "component": "c", "object": "o"})")
        << "the key \"op\" is given twice";
    // Qt's parser takes a NUL inside a string; the reason shows it escaped.
    QTest::newRow("NUL inside") << QByteArray("{\"op\": \"pi\0ng\"}", 15)
                                << "unknown op \"pi\\u0000ng\"";
    // The bytes C2 9B are U+009B in UTF-8. The literal is split because a hex escape takes as many
    // hex digits as follow, and would swallow the 2.
    QTest::newRow("C1 control inside") << QByteArray("{\"op\": \"\xC2\x9B"
                                                     "2Jping\"}")
                                       << "unknown op \"\\u009b2Jping\"";
    // Only the first 40 characters are echoed, followed by dots, so the size of a reason does not
    // grow with the input.
    QTest::newRow("long unknown op") << QByteArray("{\"op\": \"") + QByteArray(1000, 'x') + "\"}"
                                     << "unknown op \"" + QString(40, 'x') + "...\" (read";
    // C3 opens a two-byte sequence, but 28 is no continuation byte. The op itself is fine, so the
    // refusal has to come from the encoding.
    QTest::newRow("invalid UTF-8")
        << QByteArray("{\"op\": \"ping\", \"object\": \"\xC3\x28\"}") << "not JSON: ";
    // 1e400 is beyond the range of a double, which ends near 1.8e308, so it must not end up as an
    // infinite id.
    QTest::newRow("number out of range")
        << QByteArray(R"({"op": "read", "component": 1e400, "object": "o"})") << "not JSON: ";
    // The brackets balance, so only the depth of 5000 arrays is at fault.
    QTest::newRow("nested beyond reason")
        << QByteArray(R"({"op":"write","component":"c","object":"o","value":)") +
               QByteArray(5000, '[') + QByteArray(5000, ']') + "}"
        << "not JSON: ";
    QTest::newRow("array") << QByteArray(R"([{"op": "ping"}])") << "a request is a JSON object";
    QTest::newRow("string") << QByteArray(R"("ping")") << "a request is a JSON object";
    QTest::newRow("null") << QByteArray("null") << "a request is a JSON object";
    QTest::newRow("number") << QByteArray("42") << "a request is a JSON object";
    // The text value alone has kMaxCommandBytes characters, so the members around it take the
    // payload over the limit. The payload is otherwise a valid write.
    QTest::newRow("too large")
        << QByteArray(R"({"op": "write", "component": "c", "object": "o", "value": ")") +
               QByteArray(kMaxCommandBytes, 'x') + "\"}"
        << "more than 65536";

    QTest::newRow("no op") << QByteArray(R"({"component": "c", "object": "o"})") << "no \"op\"";
    QTest::newRow("op not a string") << QByteArray(R"({"op": 1})") << "\"op\" must be a string";
    QTest::newRow("op null") << QByteArray(R"({"op": null})") << "\"op\" must be a string";
    QTest::newRow("unknown op") << QByteArray(R"({"op": "reed"})")
                                << "unknown op \"reed\" (read, write, describe, ping or drive)";
    QTest::newRow("op in capitals") << QByteArray(R"({"op": "READ"})") << "unknown op \"READ\"";
    // Unknown members are refused and not skipped, so a sender learns that part of the request
    // would have had no effect.
    QTest::newRow("unknown field")
        << QByteArray(R"({"op": "ping", "id": 7})") << "unknown field \"id\"";
    // Were the misspelt member skipped, the request would run with meta 0 in place of 1 and could
    // address something else without notice.
    QTest::newRow("misspelt meta")
        << QByteArray(R"({"op": "read", "component": "c", "object": "o", "mata": 1})")
        << "unknown field \"mata\"";
    QTest::newRow("read without component")
        << QByteArray(R"({"op": "read", "object": "o"})") << "read needs a \"component\"";
    QTest::newRow("read without object")
        << QByteArray(R"({"op": "read", "component": "c"})") << "read needs an \"object\"";
    QTest::newRow("write without value")
        << QByteArray(R"({"op": "write", "component": "c", "object": "o"})")
        << "write needs a \"value\"";
    // Null gets a reason of its own, apart from the one for a missing value in the row above.
    QTest::newRow("write null")
        << QByteArray(R"({"op": "write", "component": "c", "object": "o", "value": null})")
        << "\"value\" must not be null";
    QTest::newRow("read with a value")
        << QByteArray(R"({"op": "read", "component": "c", "object": "o", "value": 1})")
        << "read takes no \"value\"";
    QTest::newRow("ping with a component")
        << QByteArray(R"({"op": "ping", "component": "c"})") << "ping takes no \"component\"";
    QTest::newRow("describe with an object")
        << QByteArray(R"({"op": "describe", "object": "o"})") << "describe takes no \"object\"";
    // Refused although 0 is the default: the presence of the member counts, not its value.
    QTest::newRow("describe with a meta")
        << QByteArray(R"({"op": "describe", "meta": 0})") << "describe takes no \"meta\"";

    const QString componentType = QStringLiteral("\"component\" must be a name or a numeric id");
    // Covers the edges of an id: an empty name, a negative number, a fraction and 4294967296,
    // which is 2^32 and so one past the largest id. The other JSON types follow.
    for (const char *component : {"\"\"", "-1", "1.5", "4294967296", "true", "null", "{}", "[]"}) {
        QTest::addRow("component %s", component)
            << QByteArray("{\"op\": \"read\", \"component\": ") + component + ", \"object\": \"o\"}"
            << componentType;
    }
    // A number is refused here, unlike for "component": objects are addressed by name only.
    for (const char *object : {"\"\"", "5", "null", "[\"o\"]"}) {
        QTest::addRow("object %s", object)
            << QByteArray("{\"op\": \"write\", \"component\": \"c\", \"object\": ") + object +
                   ", \"value\": 1}"
            << "\"object\" must be a non-empty string";
    }
    // 2147483648 and -2147483649 lie one outside the signed 32-bit range at either end. A string
    // of digits is not converted.
    for (const char *meta : {"1.5", "\"3\"", "2147483648", "-2147483649", "true", "null"}) {
        QTest::addRow("meta %s", meta)
            << QByteArray(
                   "{\"op\": \"read\", \"component\": \"c\", \"object\": \"o\", \"meta\": ") +
                   meta + "}"
            << "\"meta\" must be an integer";
    }

    QTest::newRow("ops not an array")
        << QByteArray(R"({"ops": {"op": "ping"}})") << "\"ops\" must be an array";
    QTest::newRow("ops empty") << QByteArray(R"({"ops": []})") << "\"ops\" is empty";
    // The text starts with one request and the loop adds kMaxBatchOps more, so there are 65, one
    // over the limit.
    QByteArray tooMany = "{\"ops\": [{\"op\":\"ping\"}";
    for (int i = 1; i <= kMaxBatchOps; ++i)
        tooMany += ",{\"op\":\"ping\"}";
    QTest::newRow("batch too long") << tooMany + "]}"
                                    << "a batch holds at most 64 requests, not 65";
    // A batch with an "op" beside it would leave open which of the two is meant, so neither is
    // taken.
    QTest::newRow("batch and op") << QByteArray(R"({"ops": [{"op": "ping"}], "op": "ping"})")
                                  << "a batch holds nothing but \"ops\", not \"op\"";
    // The index counts from 0 and points at the second element, so the sender can find the wrong
    // request in a long batch.
    QTest::newRow("batch element not an object")
        << QByteArray(R"({"ops": [{"op": "ping"}, "ping"]})")
        << "ops[1]: a request is a JSON object";
    // Batches do not nest, which keeps the limit on their length a limit on the requests of one
    // command.
    QTest::newRow("batch in a batch") << QByteArray(R"({"ops": [{"ops": [{"op": "ping"}]}]})")
                                      << "ops[0]: a batch cannot hold a batch";
    // Without a zone the instant would depend on the clock settings of the machine that reads it,
    // so no zone is assumed.
    QTest::newRow("deadline without a zone")
        << QByteArray(R"({"op": "ping", "deadline": "2025-03-01T09:30:17.345"})")
        << "\"deadline\" must be an ISO 8601 time with its zone";
    // The same instant as in the accepted rows, in milliseconds since 1970; only the text form is
    // taken.
    QTest::newRow("deadline as a number")
        << QByteArray(R"({"op": "ping", "deadline": 1740821417345})")
        << "\"deadline\" must be an ISO 8601 time with its zone";
    QTest::newRow("deadline no time") << QByteArray(R"({"op": "ping", "deadline": "soon"})")
                                      << "\"deadline\" must be an ISO 8601 time with its zone";
    // A deadline belongs to the whole command. Inside an element it is an unknown field like any
    // other.
    QTest::newRow("deadline inside a batch's request")
        << QByteArray(R"({"ops": [{"op": "ping", "deadline": "2025-03-01T09:30:17.345Z"}]})")
        << "ops[0]: unknown field \"deadline\"";
    // Nothing of a batch runs when one of its requests is wrong.
    QTest::newRow("batch with a wrong request")
        << QByteArray(
               R"({"ops": [{"op": "write", "component": "c", "object": "o", "value": 1}, {"op": "reed"}]})")
        << "ops[1]: unknown op \"reed\"";
}

void TestFleetCommand::parseCommandRefused()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);
    // A recognisable command stands in the output beforehand, so a parser that fills in some
    // members before it refuses is caught by the comparison below.
    const Command untouched = single(read("before", "before", 9));
    Command command = untouched;
    QString actual;
    QVERIFY(!mqtt::fleet::parseCommand(payload, &command, &actual));
    QVERIFY2(actual.contains(reason), qPrintable(actual));
    QVERIFY(!actual.isEmpty());
    QVERIFY(command == untouched);
    // The reason goes into a bad-request reply as it is.
    QJsonParseError error;
    // Reasons may quote parts of the input, with quotes and escapes in them. Reading the reply
    // back shows that they survive being put into JSON and arrive unchanged.
    const QJsonDocument reply = QJsonDocument::fromJson(
        mqtt::fleet::replyJson(result(Status::BadRequest, QJsonValue::Undefined, actual)), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(reply.object().value("reason").toString(), actual);
}

// Ties each status to its name and, for those a module itself can reply with, to its code, which
// runs from 0 to 6. The others arise outside the module and carry -1.
void TestFleetCommand::statusNames_data()
{
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("wireCode"); // -1: not a module's reply status

    QTest::newRow("ok") << Status::Ok << "ok" << 0;
    QTest::newRow("unknown-component") << Status::UnknownComponent << "unknown-component" << 1;
    QTest::newRow("unknown-object") << Status::UnknownObject << "unknown-object" << 2;
    QTest::newRow("not-readable") << Status::NotReadable << "not-readable" << 3;
    QTest::newRow("not-writable") << Status::NotWritable << "not-writable" << 4;
    QTest::newRow("malformed") << Status::Malformed << "malformed" << 5;
    QTest::newRow("bad-request") << Status::BadRequest << "bad-request" << -1;
    QTest::newRow("module-absent") << Status::ModuleAbsent << "module-absent" << -1;
    QTest::newRow("timeout") << Status::Timeout << "timeout" << -1;
    QTest::newRow("expired") << Status::Expired << "expired" << -1;
    QTest::newRow("too-large") << Status::TooLarge << "too-large" << 6;
    QTest::newRow("mismatch") << Status::Mismatch << "mismatch" << -1;
}

void TestFleetCommand::statusNames()
{
    QFETCH(Status, status);
    QFETCH(QString, name);
    QFETCH(int, wireCode);
    QCOMPARE(mqtt::fleet::statusName(status), name);
    // The result is optional: a name that is not known gives no value instead of a default status.
    QVERIFY(mqtt::fleet::statusFromName(name) == status);
    if (wireCode >= 0)
        QVERIFY(mqtt::fleet::statusFromWire(wireCode) == status);
    // Names are matched by case, so OK is not taken for ok.
    QVERIFY(!mqtt::fleet::statusFromName(name.toUpper()));
    // A reply status a newer module might send is not mistaken for success.
    QVERIFY(mqtt::fleet::statusFromWire(7) == Status::Malformed);
    // 7 is the first code past the table and 255 lies far beyond it; both come out as a failure.
    QVERIFY(mqtt::fleet::statusFromWire(255) == Status::Malformed);
}

// QJsonObject keeps its keys sorted, which is why "reason" comes before "status" and "status"
// before "value" in the expected texts. They can therefore be compared byte for byte.
void TestFleetCommand::replyJson_data()
{
    QTest::addColumn<Result>("result");
    QTest::addColumn<QByteArray>("json");

    // An empty reason and an undefined value leave no trace: neither member appears, not even as
    // "" or null.
    QTest::newRow("ok") << result(Status::Ok, QJsonValue::Undefined, QString())
                        << QByteArray(R"({"status":"ok"})");
    QTest::newRow("ok with a frame")
        << result(Status::Ok, "7B 00 00 00 3F 00 00 80 3E 03 7D", QString())
        << QByteArray(R"({"status":"ok","value":"7B 00 00 00 3F 00 00 80 3E 03 7D"})");
    QTest::newRow("ok with a float")
        << result(Status::Ok, 0.25, QString()) << QByteArray(R"({"status":"ok","value":0.25})");
    // A value may be a whole object, as in the answer to a describe, and is nested as it is, not
    // turned into a string.
    QTest::newRow("ok with a description")
        << result(Status::Ok, QJsonObject{{"module", "Gorvy"}}, QString())
        << QByteArray(R"({"status":"ok","value":{"module":"Gorvy"}})");
    QTest::newRow("bad-request")
        << result(Status::BadRequest, QJsonValue::Undefined, "unknown op \"reed\"")
        << QByteArray(R"({"reason":"unknown op \"reed\"","status":"bad-request"})");
    QTest::newRow("not-writable")
        << result(Status::NotWritable, QJsonValue::Undefined, "the object is not writable")
        << QByteArray(R"({"reason":"the object is not writable","status":"not-writable"})");
    QTest::newRow("module-absent")
        << result(Status::ModuleAbsent, QJsonValue::Undefined, "no module connected")
        << QByteArray(R"({"reason":"no module connected","status":"module-absent"})");
    QTest::newRow("timeout") << result(Status::Timeout, QJsonValue::Undefined, "no reply")
                             << QByteArray(R"({"reason":"no reply","status":"timeout"})");
}

void TestFleetCommand::replyJson()
{
    QFETCH(Result, result);
    QFETCH(QByteArray, json);
    // Checks the writing first, then parses the expected text and not the written one, so each
    // direction is held to the same fixed form.
    QCOMPARE(mqtt::fleet::replyJson(result), json);
    Reply reply;
    QString error;
    QVERIFY2(mqtt::fleet::parseReply(json, &reply, &error), qPrintable(error));
    // Without a "results" member the reply has to be taken for that of a single request.
    QVERIFY(!reply.batch);
    QVERIFY(same(reply.result, result));
}

// A batch reply holds the result of each request in order, plus a status for the whole. That
// status is "ok" when no result failed.
void TestFleetCommand::batchReplyJson_data()
{
    QTest::addColumn<QVector<Result>>("results");
    QTest::addColumn<QByteArray>("json");

    const Result ok = result(Status::Ok, QJsonValue::Undefined, QString());
    const Result frame = result(Status::Ok, "7B 00 00 00 3F 00 00 80 3E 03 7D", QString());
    QTest::newRow("write A, write B, read outControl")
        << QVector<Result>{ok, ok, frame}
        << QByteArray(
               R"({"results":[{"status":"ok"},{"status":"ok"},{"status":"ok","value":"7B 00 00 00 3F 00 00 80 3E 03 7D"}],"status":"ok"})");
    // Two results fail here, and the overall status and reason are those of the earlier one,
    // not-writable, and not those of the later timeout.
    QTest::newRow("the first failure names the batch")
        << QVector<Result>{ok, result(Status::NotWritable, QJsonValue::Undefined, "not writable"),
                           result(Status::Timeout, QJsonValue::Undefined, "no reply")}
        << QByteArray(
               R"({"reason":"not writable","results":[{"status":"ok"},{"reason":"not writable","status":"not-writable"},{"reason":"no reply","status":"timeout"}],"status":"not-writable"})");
    // One result is still written as a list, with its status and reason repeated at the top.
    QTest::newRow("failed at the start")
        << QVector<Result>{result(Status::ModuleAbsent, QJsonValue::Undefined, "no module")}
        << QByteArray(
               R"({"reason":"no module","results":[{"reason":"no module","status":"module-absent"}],"status":"module-absent"})");
}

void TestFleetCommand::batchReplyJson()
{
    QFETCH(QVector<Result>, results);
    QFETCH(QByteArray, json);
    QCOMPARE(mqtt::fleet::batchReplyJson(results), json);
    Reply reply;
    QString error;
    QVERIFY2(mqtt::fleet::parseReply(json, &reply, &error), qPrintable(error));
    QVERIFY(reply.batch);
    // Must stand before the loop, since at() on a shorter list would run past its end.
    QCOMPARE(reply.results.size(), results.size());
    for (int i = 0; i < results.size(); ++i)
        QVERIFY(same(reply.results.at(i), results.at(i)));
}

// The fragments name the member at fault and, for lists, its place. A reply that cannot be
// understood must not pass for any status.
void TestFleetCommand::parseReplyRefused_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");

    QTest::newRow("not JSON") << QByteArray("ok") << "not JSON";
    QTest::newRow("array") << QByteArray("[]") << "not a JSON object";
    QTest::newRow("no status") << QByteArray(R"({"value": 1})") << "no \"status\"";
    // An unknown status name is refused outright, whereas an unknown code from a module is mapped
    // to malformed.
    QTest::newRow("unknown status")
        << QByteArray(R"({"status": "fine"})") << "unknown status \"fine\"";
    QTest::newRow("reason not text")
        << QByteArray(R"({"status": "bad-request", "reason": 5})") << "\"reason\"";
    QTest::newRow("results not an array")
        << QByteArray(R"({"status": "ok", "results": {}})") << "\"results\"";
    QTest::newRow("result not an object")
        << QByteArray(R"({"status": "ok", "results": [1]})") << "results[0]";
    // The first result is good, so the index in the reason has to be that of the second one.
    QTest::newRow("result without status")
        << QByteArray(R"({"status": "ok", "results": [{"status": "ok"}, {}]})")
        << "results[1]: no \"status\"";
}

void TestFleetCommand::parseReplyRefused()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    Reply reply;
    QString actual;
    QVERIFY(!mqtt::fleet::parseReply(payload, &reply, &actual));
    QVERIFY2(actual.contains(error), qPrintable(actual));
}

// Null and empty strings differ in these rows: QString() as module is written as null, "" as an
// empty name. A null site is left out of the JSON altogether.
void TestFleetCommand::statusJson_data()
{
    QTest::addColumn<RobotState>("state");
    QTest::addColumn<QString>("module");
    QTest::addColumn<QDateTime>("since");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("site"); // null: none

    const QDateTime utc = at("2025-03-01T09:30:12.345Z");
    QTest::newRow("online")
        << RobotState::Online << "Gorvy" << utc
        << QByteArray(
               R"({"module":"Gorvy","protocol":1,"since":"2025-03-01T09:30:12.345Z","state":"online"})")
        << QString();
    QTest::newRow("module-absent")
        << RobotState::ModuleAbsent << QString() << utc
        << QByteArray(
               R"({"module":null,"protocol":1,"since":"2025-03-01T09:30:12.345Z","state":"module-absent"})")
        << QString();
    QTest::newRow("offline")
        << RobotState::Offline << QString() << utc
        << QByteArray(
               R"({"module":null,"protocol":1,"since":"2025-03-01T09:30:12.345Z","state":"offline"})")
        << QString();
    QTest::newRow("connection-broken")
        << RobotState::ConnectionBroken << QString() << utc
        << QByteArray(
               R"({"module":null,"protocol":1,"since":"2025-03-01T09:30:12.345Z","state":"connection-broken"})")
        << QString();
    // The bridge's will: the time of a break is not known when it is written.
    QTest::newRow("connection-broken, no time")
        << RobotState::ConnectionBroken << QString() << QDateTime()
        << QByteArray(R"({"module":null,"protocol":1,"since":null,"state":"connection-broken"})")
        << QString();
    // Any time zone is written as UTC; whole seconds keep their milliseconds.
    QTest::newRow("local time")
        << RobotState::Online << "Gorvy" << at("2025-03-01T11:30:12+02:00")
        << QByteArray(
               R"({"module":"Gorvy","protocol":1,"since":"2025-03-01T09:30:12.000Z","state":"online"})")
        << QString();
    // The literal becomes an empty but non-null QString, so the name is written as "" and must not
    // turn into null, which stands for no module.
    QTest::newRow("empty module name")
        << RobotState::Online << "" << utc
        << QByteArray(
               R"({"module":"","protocol":1,"since":"2025-03-01T09:30:12.345Z","state":"online"})")
        << QString();
    // A robot behind a site broker names its site; its will does too.
    QTest::newRow("site")
        << RobotState::Online << "Gorvy" << utc
        << QByteArray(
               R"({"module":"Gorvy","protocol":1,"since":"2025-03-01T09:30:12.345Z","site":"north","state":"online"})")
        << "north";
    // Both at once: the time is written as null while the site is still named, so a reader can
    // place a robot whose connection broke.
    QTest::newRow("site, will")
        << RobotState::ConnectionBroken << QString() << QDateTime()
        << QByteArray(
               R"({"module":null,"protocol":1,"since":null,"site":"hall-2","state":"connection-broken"})")
        << "hall-2";
}

void TestFleetCommand::statusJson()
{
    QFETCH(RobotState, state);
    QFETCH(QString, module);
    QFETCH(QDateTime, since);
    QFETCH(QByteArray, json);
    QFETCH(QString, site);
    RobotStatus status;
    status.state = state;
    status.module = module;
    status.since = since;
    status.site = site;
    QCOMPARE(mqtt::fleet::statusJson(status), json);

    RobotStatus parsed;
    QString error;
    // Reads the expected JSON and not the text written above, so an error made the same way in
    // both directions cannot cancel out.
    QVERIFY2(parseStatus(json, &parsed, &error), qPrintable(error));
    QVERIFY(parsed.state == state);
    // A null and an empty QString compare equal, so the comparison that follows would not notice
    // if one became the other.
    QCOMPARE(parsed.module.isNull(), module.isNull());
    QCOMPARE(parsed.module, module);
    QCOMPARE(parsed.protocol, kProtocolVersion);
    QCOMPARE(parsed.since, since);
    // Comparing two QDateTimes compares instants whatever their zone, so UTC needs a check of its
    // own. An invalid time has no zone worth checking.
    if (since.isValid())
        QCOMPARE(parsed.since.timeSpec(), Qt::UTC);
    QCOMPARE(parsed.site.isNull(), site.isNull());
    QCOMPARE(parsed.site, site);
    QVERIFY(parsed == status);
}

// Null and a missing member mean the same for "since": the status is accepted and its time is
// unknown.
void TestFleetCommand::statusWithoutTime_data()
{
    QTest::addColumn<QByteArray>("payload");

    // An earlier reader's form and a will that leaves the member out.
    QTest::newRow("since null") << QByteArray(
        R"({"state": "connection-broken", "module": null, "protocol": 1, "since": null})");
    QTest::newRow("no since") << QByteArray(
        R"({"state": "connection-broken", "module": null, "protocol": 1})");
}

void TestFleetCommand::statusWithoutTime()
{
    QFETCH(QByteArray, payload);
    RobotStatus status;
    QString error;
    QVERIFY2(parseStatus(payload, &status, &error), qPrintable(error));
    QVERIFY(status.state == RobotState::ConnectionBroken);
    // The time has to stay invalid, so that a user of the status can see that it is unknown
    // instead of showing a made-up one.
    QVERIFY(!status.since.isValid());
}

// What counts is the state together with the retained flag. A broker sets that flag on a message
// it had stored before the subscription, so such a message says nothing about when the break took
// place.
void TestFleetCommand::receivedStatus_data()
{
    QTest::addColumn<RobotState>("state");
    QTest::addColumn<bool>("retained");
    QTest::addColumn<QString>("since"); // "written", "arrival" or "unknown"

    // The will's time, whatever an earlier bridge wrote in it, is not the
    // break's: the break is when the news came, or not known when it was
    // kept from before.
    QTest::newRow("broken, as it comes") << RobotState::ConnectionBroken << false << "arrival";
    // The arrival time would only say when this reader subscribed, so the time is dropped instead.
    QTest::newRow("broken, retained") << RobotState::ConnectionBroken << true << "unknown";
    // For the other states the robot wrote the time itself when the state began, so it is kept,
    // whether the message was retained or not.
    QTest::newRow("online, as it comes") << RobotState::Online << false << "written";
    QTest::newRow("online, retained") << RobotState::Online << true << "written";
    QTest::newRow("offline, retained") << RobotState::Offline << true << "written";
    QTest::newRow("module-absent, retained") << RobotState::ModuleAbsent << true << "written";
}

void TestFleetCommand::receivedStatus()
{
    QFETCH(RobotState, state);
    QFETCH(bool, retained);
    QFETCH(QString, since);
    // The two times are more than two minutes apart, so a mix-up of them cannot pass.
    const QDateTime written = at("2025-03-01T09:30:12.345Z");
    const QDateTime arrival = at("2025-03-01T09:32:40.002Z");
    RobotStatus status;
    status.state = state;
    status.since = written;
    const RobotStatus received = mqtt::fleet::receivedStatus(status, retained, arrival);
    QVERIFY(received.state == state);
    if (since == QLatin1String("written"))
        QCOMPARE(received.since, written);
    else if (since == QLatin1String("arrival"))
        QCOMPARE(received.since, arrival);
    else
        QVERIFY(!received.since.isValid());
}

// Each payload has one fault to find, and the fragment names the member expected in the error.
void TestFleetCommand::parseStatusRefused_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");

    // Spliced into the rows whose fault lies elsewhere, so that a missing time cannot be what they
    // are refused for.
    const QByteArray since = R"("since": "2025-03-01T09:30:12.345Z")";
    QTest::newRow("not JSON") << QByteArray("online") << "not JSON";
    QTest::newRow("no state") << QByteArray("{\"module\": null, \"protocol\": 1, " + since + "}")
                              << "no \"state\"";
    QTest::newRow("unknown state")
        << QByteArray("{\"state\": \"asleep\", \"module\": null, \"protocol\": 1, " + since + "}")
        << "unknown state \"asleep\"";
    // A state of the wrong type is reported like a missing one.
    QTest::newRow("state not text")
        << QByteArray("{\"state\": 1, \"module\": null, \"protocol\": 1, " + since + "}")
        << "no \"state\"";
    QTest::newRow("module a number")
        << QByteArray("{\"state\": \"online\", \"module\": 7, \"protocol\": 1, " + since + "}")
        << "\"module\"";
    // A missing module is refused although null is accepted: a bridge has to say outright that
    // there is none.
    QTest::newRow("no module") << QByteArray("{\"state\": \"online\", \"protocol\": 1, " + since +
                                             "}")
                               << "\"module\"";
    QTest::newRow("protocol text")
        << QByteArray("{\"state\": \"online\", \"module\": null, \"protocol\": \"1\", " + since +
                      "}")
        << "\"protocol\"";
    QTest::newRow("since not a time")
        << QByteArray(R"({"state": "online", "module": null, "protocol": 1, "since": "yesterday"})")
        << "\"since\"";
    QTest::newRow("site a number")
        << QByteArray("{\"state\": \"online\", \"module\": null, \"protocol\": 1, \"site\": 3}")
        << "\"site\"";
    // Unlike the module, a site is left out when there is none; null is refused.
    QTest::newRow("site null")
        << QByteArray("{\"state\": \"online\", \"module\": null, \"protocol\": 1, \"site\": null}")
        << "\"site\"";
    QTest::newRow("site empty")
        << QByteArray("{\"state\": \"online\", \"module\": null, \"protocol\": 1, \"site\": \"\"}")
        << "\"site\"";
    // A site is held to a single topic level, so neither a separator nor a wildcard may be in it.
    QTest::newRow("site of two levels")
        << QByteArray(
               "{\"state\": \"online\", \"module\": null, \"protocol\": 1, \"site\": \"a/b\"}")
        << "\"site\"";
    QTest::newRow("site a wildcard")
        << QByteArray("{\"state\": \"online\", \"module\": null, \"protocol\": 1, \"site\": \"+\"}")
        << "\"site\"";
}

void TestFleetCommand::parseStatusRefused()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    RobotStatus status;
    QString actual;
    QVERIFY(!parseStatus(payload, &status, &actual));
    QVERIFY2(actual.contains(error), qPrintable(actual));
}

// An id becomes one level of the topics, so the rows go through what such a level cannot hold and
// through the length limit, which counts bytes of UTF-8 and not characters.
void TestFleetCommand::robotId_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("reason"); // empty: valid

    QTest::newRow("plain") << "robot1"
                           << "";
    QTest::newRow("host name") << "lab-robot-7.example.org"
                               << "";
    QTest::newRow("Cyrillic") << QStringLiteral("робот") << "";
    // A character outside the BMP takes two UTF-16 units in a QString. As a proper pair it is
    // accepted; the rows further down use the halves of this very pair alone.
    QTest::newRow("outside the BMP") << QStringLiteral("robot\U0001F916") << "";
    QTest::newRow("blank inside") << "robot one"
                                  << "";
    QTest::newRow("64 bytes") << QString(kMaxRobotIdBytes, 'r') << "";
    // U+0436 takes two bytes in UTF-8, so 32 letters fill the 64 bytes exactly. The row with 33
    // letters comes to 66 and is refused.
    QTest::newRow("32 two-byte letters") << QString(32, QChar(0x0436)) << "";

    QTest::newRow("empty") << ""
                           << "it is empty";
    QTest::newRow("level separator") << "robot/1"
                                     << "\"/\", which separates topic levels";
    QTest::newRow("only a separator") << "/"
                                      << "\"/\"";
    QTest::newRow("single-level wildcard") << "robot+"
                                           << "\"+\", an MQTT wildcard";
    QTest::newRow("multi-level wildcard") << "#"
                                          << "\"#\", an MQTT wildcard";
    // The length is given because a NUL would otherwise end the text: 5 units for robot, one for
    // the NUL and 3 for one make 9.
    QTest::newRow("NUL") << QString::fromUtf16(u"robot\u0000one", 9) << "control character U+0000";
    QTest::newRow("tab") << "robot\t1"
                         << "control character U+0009";
    QTest::newRow("line feed") << "robot\n"
                               << "control character U+000A";
    QTest::newRow("DEL") << "robot\x7F"
                         << "control character U+007F";
    QTest::newRow("C1 control") << QString::fromUtf16(u"robot\u0085") << "control character U+0085";
    QTest::newRow("non-character U+FFFF")
        << QString::fromUtf16(u"robot\uFFFF") << "non-character U+FFFF";
    QTest::newRow("non-character U+FDD0")
        << QString::fromUtf16(u"\uFDD0") << "non-character U+FDD0";
    // Non-characters also exist beyond the BMP, so the check has to join the surrogate pair before
    // it looks at the code point.
    QTest::newRow("non-character U+1FFFE")
        << QStringLiteral("r\U0001FFFE") << "non-character U+1FFFE";
    // The unit after the high surrogate is an ordinary letter, so looking only for some following
    // unit would not be enough.
    QTest::newRow("unpaired high surrogate") << QString(QChar(0xD83E)) + "x"
                                             << "unpaired UTF-16 surrogate";
    QTest::newRow("unpaired low surrogate")
        << "x" + QString(QChar(0xDD16)) << "unpaired UTF-16 surrogate";
    // Nothing follows the high surrogate, so the check must not read past the end to find its
    // partner.
    QTest::newRow("high surrogate at the end")
        << "x" + QString(QChar(0xD83E)) << "unpaired UTF-16 surrogate";
    QTest::newRow("65 bytes") << QString(kMaxRobotIdBytes + 1, 'r')
                              << "65 bytes long, more than 64";
    QTest::newRow("33 two-byte letters") << QString(33, QChar(0x0436)) << "66 bytes long";
}

void TestFleetCommand::robotId()
{
    QFETCH(QString, id);
    QFETCH(QString, reason);
    QString actual;
    const bool valid = isValidRobotId(id, &actual);
    // Tests both directions at once: valid ids have to pass and the others to fail. The reason is
    // compared only for those refused.
    QVERIFY2(valid == reason.isEmpty(), qPrintable(actual));
    if (!valid)
        QVERIFY2(actual.contains(reason), qPrintable(actual));
    // The length bound is the robot id's; a topic level has none.
    if (reason.contains(QLatin1String("bytes long")))
        QVERIFY(isValidTopicLevel(id, &actual));
}

// Fixes the exact topics that the robots and their users have to agree on. The prefixes end in a
// slash, so that of robot1 does not match topics of robot10.
void TestFleetCommand::topics()
{
    QCOMPARE(statusTopic("robot1"), QStringLiteral("zu/v1/robot1/status"));
    QCOMPARE(descriptionTopic("robot1"), QStringLiteral("zu/v1/robot1/description"));
    QCOMPARE(commandTopic("robot1"), QStringLiteral("zu/v1/robot1/cmd"));
    QCOMPARE(valueTopic("robot1", kMotor, "outControl"),
             QStringLiteral("zu/v1/robot1/value/gorvyMotorControl/outControl"));
    QCOMPARE(robotPrefix("robot1"), QStringLiteral("zu/v1/robot1/"));
    QCOMPARE(replyPrefix("robot1"), QStringLiteral("zu/v1/robot1/reply/"));
    // The + takes the place of exactly one level, here the robot, so one subscription covers the
    // statuses of the whole fleet.
    QCOMPARE(statusFilter(), QStringLiteral("zu/v1/+/status"));
    QCOMPARE(descriptionFilter(), QStringLiteral("zu/v1/+/description"));
    // The # stands for the rest of the topic, however deep. Topics with too few or too many levels
    // can arrive as well, and topicKind sorts those out as Other.
    QCOMPARE(valueFilter(), QStringLiteral("zu/v1/+/value/#"));
    QCOMPARE(valueFilter("robot1"), QStringLiteral("zu/v1/robot1/value/#"));
    // A client's own name in the last level lets it receive its replies from any robot and not
    // those meant for other clients.
    QCOMPARE(replyFilter("dashboard-1"), QStringLiteral("zu/v1/+/reply/dashboard-1"));
}

// The kind goes through an int column, as TopicKind is not declared as a metatype above. Component
// and object are filled for value topics and stay empty for the rest.
void TestFleetCommand::topicKind_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("object");

    const int other = int(TopicKind::Other);
    QTest::newRow("status") << "zu/v1/r/status" << int(TopicKind::Status) << ""
                            << "";
    QTest::newRow("description") << "zu/v1/r/description" << int(TopicKind::Description) << ""
                                 << "";
    QTest::newRow("cmd") << "zu/v1/r/cmd" << int(TopicKind::Command) << ""
                         << "";
    QTest::newRow("reply") << "zu/v1/r/reply/dashboard-1" << int(TopicKind::Reply) << ""
                           << "";
    QTest::newRow("value") << "zu/v1/r/value/gorvyMotorControl/outControl" << int(TopicKind::Value)
                           << "gorvyMotorControl"
                           << "outControl";
    QTest::newRow("value without object") << "zu/v1/r/value/gorvyMotorControl" << other << ""
                                          << "";
    // Exactly two levels must follow "value", so a third is not taken as part of the object's
    // name.
    QTest::newRow("value with a level more") << "zu/v1/r/value/a/b/c" << other << ""
                                             << "";
    // The number of levels is right, but an empty one cannot name a component.
    QTest::newRow("value with an empty level") << "zu/v1/r/value//b" << other << ""
                                               << "";
    QTest::newRow("status with a level more") << "zu/v1/r/status/x" << other << ""
                                              << "";
    // A reply needs at least one level that says whom it is for.
    QTest::newRow("bare reply level") << "zu/v1/r/reply" << other << ""
                                      << "";
    QTest::newRow("another root") << "zu/v2/r/status" << other << ""
                                  << "";
    QTest::newRow("no robot") << "zu/v1/" << other << ""
                              << "";
}

void TestFleetCommand::topicKind()
{
    QFETCH(QString, topic);
    QFETCH(int, kind);
    QString component, object;
    QCOMPARE(int(mqtt::fleet::topicKind(topic, &component, &object)), kind);
    // QTEST compares with the column of that name in the current row, so no QFETCH is needed for
    // it.
    QTEST(component, "component");
    QTEST(object, "object");
    // The two outputs may be left out, and the kind must not depend on whether they are asked for.
    QCOMPARE(int(mqtt::fleet::topicKind(topic)), kind);
}

// Gives the robot's level of a topic under the fleet's root, and an empty string where there is
// none to give.
void TestFleetCommand::robotOfTopic_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("robot");

    QTest::newRow("status") << "zu/v1/robot1/status"
                            << "robot1";
    QTest::newRow("value") << "zu/v1/robot1/value/gorvyMotorControl/outControl"
                           << "robot1";
    QTest::newRow("reply") << "zu/v1/robot2/reply/zuhost"
                           << "robot2";
    QTest::newRow("other version") << "zu/v2/robot1/status"
                                   << "";
    QTest::newRow("other tree") << "fleet/robot1/status"
                                << "";
    QTest::newRow("no robot") << "zu/v1//status"
                              << "";
    // A robot's id with nothing below it is no topic of the fleet, so it gives no robot.
    QTest::newRow("nothing under the robot") << "zu/v1/robot1"
                                             << "";
    QTest::newRow("the root") << "zu/v1/"
                              << "";
}

void TestFleetCommand::robotOfTopic()
{
    QFETCH(QString, topic);
    QTEST(mqtt::fleet::robotOfTopic(topic), "robot");
}

// A command's sender chooses where the reply goes, so the topic is held to the addressed robot's
// own reply prefix and to levels that can be published to.
void TestFleetCommand::replyTopic_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("reason"); // empty: valid

    QTest::newRow("a controller's") << "zu/v1/robot1/reply/zuhost-0123456789abcdef"
                                    << "";
    // More than one level after the prefix is allowed, and each is checked separately, as the rows
    // with an empty level and a wildcard show.
    QTest::newRow("levels of its own") << "zu/v1/robot1/reply/ops/alice"
                                       << "";
    // A reply must not stand in for what the robot publishes itself.
    QTest::newRow("a value topic") << "zu/v1/robot1/value/gorvyMotorControl/outControl"
                                   << "it is not under zu/v1/robot1/reply/";
    QTest::newRow("the status") << "zu/v1/robot1/status"
                                << "it is not under zu/v1/robot1/reply/";
    QTest::newRow("the description") << "zu/v1/robot1/description"
                                     << "it is not under zu/v1/robot1/reply/";
    // The prefix is that of the robot addressed, so one robot cannot be made to answer in
    // another's place.
    QTest::newRow("another robot's replies") << "zu/v1/robot2/reply/zuhost"
                                             << "it is not under zu/v1/robot1/reply/";
    // The prefix matches in full, but no level follows it, so this gets the same reason as a topic
    // from elsewhere.
    QTest::newRow("the prefix alone") << "zu/v1/robot1/reply/"
                                      << "it is not under zu/v1/robot1/reply/";
    QTest::newRow("the reply level without a slash") << "zu/v1/robot1/reply"
                                                     << "it is not under zu/v1/robot1/reply/";
    QTest::newRow("elsewhere") << "replies/zuhost"
                               << "it is not under zu/v1/robot1/reply/";
    QTest::newRow("an empty level") << "zu/v1/robot1/reply/a//b"
                                    << "it is empty";
    QTest::newRow("a wildcard") << "zu/v1/robot1/reply/+"
                                << "an MQTT wildcard";
    // U+001B is the escape character. The hex escape in the literal ends at the bracket, which is
    // no hex digit.
    QTest::newRow("a control character") << "zu/v1/robot1/reply/a\x1b[2J"
                                         << "control character U+001B";
}

void TestFleetCommand::replyTopic()
{
    QFETCH(QString, topic);
    QFETCH(QString, reason);
    QString actual;
    QCOMPARE(isValidReplyTopic("robot1", topic, &actual), reason.isEmpty());
    // Needs no branch for valid topics: their expected fragment is empty, and each string contains
    // the empty string.
    QVERIFY2(actual.contains(reason), qPrintable(actual));
}

// Runs the tests without creating an application object, which suits functions that only turn text
// and values into one another.
QTEST_APPLESS_MAIN(TestFleetCommand)
#include "tst_fleetcommand.moc"
