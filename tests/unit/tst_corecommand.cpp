// Commands and replies of the request core, the one dialect of every
// front-end: each op parsed and written back the same, every malformed,
// mistyped or oversized command refused with its reason (prefixed by its
// place in a batch), the reply shapes and their reading back, and the names
// of ops and statuses.
#include "core/command.h"
#include "core/reply.h"
#include "core/vocabulary.h"
#include "zutools/zuwire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace core;

// QtTest keeps the cells of a data table as QVariants, so types used with addColumn() and QFETCH
// must be declared to the meta-type system, outside any namespace.
Q_DECLARE_METATYPE(core::Reply)
Q_DECLARE_METATYPE(core::RequestOutcome)

namespace {

// QJsonObject keeps its members sorted by name, so the order in which a test lists them does not
// show in the bytes. This is what makes comparing whole texts possible.
QByteArray compact(const QJsonObject &json)
{
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

// Makes a batch of any length, so the rows for 64 and 65 ops can sit exactly on either side of the
// limit.
QByteArray pingBatch(int ops)
{
    QJsonArray array;
    for (int i = 0; i < ops; ++i)
        array.append(QJsonObject{{field::op, QStringLiteral("ping")}});
    return compact(QJsonObject{{field::ops, array}});
}

Result result(Status status, const QString &reason, const QJsonObject &members = {})
{
    Result r;
    r.status = status;
    r.reason = reason;
    r.members = members;
    return r;
}

// An outcome in which the module did answer, whether with Ok or with a refusal; the data then
// holds the value or the module's own text.
RequestOutcome replied(quint8 status, const QByteArray &data)
{
    RequestOutcome outcome;
    outcome.kind = RequestOutcome::Replied;
    outcome.reply.status = status;
    outcome.reply.data = data;
    return outcome;
}

// An outcome without any answer from the module: only the kind and the error text are set, and the
// reply keeps its defaults.
RequestOutcome ended(RequestOutcome::Kind kind, const QString &error)
{
    RequestOutcome outcome;
    outcome.kind = kind;
    outcome.error = error;
    return outcome;
}

} // namespace

// Most tests come in pairs, a _data() slot that fills a table and a slot of the same name that
// QtTest runs once for each row.
class TestCoreCommand : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void refuse_data();
    void refuse();
    void parsedFields();
    void replyShapes_data();
    void replyShapes();
    void parseReplyRefuses_data();
    void parseReplyRefuses();
    void statusOfOutcome_data();
    void statusOfOutcome();
    void names();
    void timeTextAsQtWritesIt_data();
    void timeTextAsQtWritesIt();
};

// The second column is the normal form of the first: members sorted by name, defaults left out,
// the deadline in UTC with milliseconds. Values keep the JSON type they came with.
void TestCoreCommand::parse_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("written"); // commandBytes() of what was parsed

    // Already in normal form, so it must come back byte for byte.
    const QByteArray read =
        R"({"component":"gorvyMotorControl","object":"outControl","op":"read"})";
    QTest::newRow("read by name") << read << read;
    QTest::newRow("read by id with meta")
        << QByteArray(R"({"op":"read","component":1256558628,"object":"x","meta":5})")
        << QByteArray(R"({"component":1256558628,"meta":5,"object":"x","op":"read"})");
    // 0x4AE59024 is the same number as the 1256558628 of the row above, but as a string it stays
    // in the text form it was given and is not turned into a number.
    QTest::newRow("read by id as text")
        << QByteArray(R"({"op":"read","component":"0x4AE59024","object":"x"})")
        << QByteArray(R"({"component":"0x4AE59024","object":"x","op":"read"})");
    // 0 is the default, so leaving it out loses nothing: read back, the command is the same.
    QTest::newRow("meta 0 is left out")
        << QByteArray(R"({"op":"read","component":"c","object":"x","meta":0})")
        << QByteArray(R"({"component":"c","object":"x","op":"read"})");
    QTest::newRow("write a number")
        << QByteArray(R"({"op":"write","component":"c","object":"x","value":0.5})")
        << QByteArray(R"({"component":"c","object":"x","op":"write","value":0.5})");
    // The string "0.5" must not become the number 0.5 of the row above; the two are different
    // values to whoever carries out the write.
    QTest::newRow("write a string")
        << QByteArray(R"({"op":"write","component":"c","object":"x","value":"0.5"})")
        << QByteArray(R"({"component":"c","object":"x","op":"write","value":"0.5"})");
    QTest::newRow("describe") << QByteArray(R"({"op":"describe"})")
                              << QByteArray(R"({"op":"describe"})");
    QTest::newRow("ping") << QByteArray(R"({"op":"ping"})") << QByteArray(R"({"op":"ping"})");
    QTest::newRow("drive") << QByteArray(R"({"op":"drive","a":0.5,"b":-0.25})")
                           << QByteArray(R"({"a":0.5,"b":-0.25,"op":"drive"})");
    // As a string, "-0" keeps its sign and its spelling on the way through.
    QTest::newRow("drive with strings and a component")
        << QByteArray(R"({"op":"drive","component":"gorvyMotorControl","a":"0.5","b":"-0"})")
        << QByteArray(R"({"a":"0.5","b":"-0","component":"gorvyMotorControl","op":"drive"})");
    QTest::newRow("drive with a component id")
        << QByteArray(R"({"op":"drive","component":7,"a":1,"b":2})")
        << QByteArray(R"({"a":1,"b":2,"component":7,"op":"drive"})");
    // 10:30:17.345 at one hour ahead of UTC is 09:30:17.345Z; the instant stays the same and only
    // its writing changes.
    QTest::newRow("deadline in UTC")
        << QByteArray(R"({"op":"ping","deadline":"2025-03-01T10:30:17.345+01:00"})")
        << QByteArray(R"({"deadline":"2025-03-01T09:30:17.345Z","op":"ping"})");
    // The order of the ops is kept, since it is the order of an array, while the members inside
    // each op are sorted. The deadline came without a fraction and is written with .000.
    QTest::newRow("batch with a drive and a deadline")
        << QByteArray(R"({"ops":[{"op":"drive","a":0.5,"b":0.1},)"
                      R"({"op":"read","component":"c","object":"x"}],)"
                      R"("deadline":"2025-03-01T09:30:17Z"})")
        << QByteArray(R"({"deadline":"2025-03-01T09:30:17.000Z","ops":[{"a":0.5,"b":0.1,"op":)"
                      R"("drive"},{"component":"c","object":"x","op":"read"}]})");
    // A batch with a single op stays a batch and is not reduced to the plain command.
    QTest::newRow("batch of one") << QByteArray(R"({"ops":[{"op":"ping"}]})")
                                  << QByteArray(R"({"ops":[{"op":"ping"}]})");
    // The longest batch allowed; one op more is refused in refuse_data().
    QTest::newRow("batch of 64") << pingBatch(kMaxBatchOps) << pingBatch(kMaxBatchOps);
    // Exactly at the limit for both names; 257 characters are refused in refuse_data().
    const QString longest(kMaxNameChars, QLatin1Char('c'));
    QTest::newRow("names of 256 characters") << compact({{field::op, QStringLiteral("read")},
                                                         {field::component, longest},
                                                         {field::object, longest}})
                                             << compact({{field::component, longest},
                                                         {field::object, longest},
                                                         {field::op, QStringLiteral("read")}});
}

void TestCoreCommand::parse()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, written);

    Command command;
    QString reason;
    // On failure the parser's reason is printed, which tells more than a bare false.
    QVERIFY2(parseCommand(payload, &command, &reason), qPrintable(reason));
    QCOMPARE(commandBytes(command), written);
    // What is written reads back as the same command.
    Command again;
    QVERIFY2(parseCommand(commandBytes(command), &again, &reason), qPrintable(reason));
    QCOMPARE(again, command);
    // The object form is compared as an object, so it must agree with the expected text in content
    // whatever the order of members.
    QCOMPARE(commandJson(command), QJsonDocument::fromJson(written).object());
}

// Rows give the whole reason, word for word, because it is what the user of a front-end gets to
// read. A changed wording has to be changed here as well.
void TestCoreCommand::refuse_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("reason");

    // Whitespace alone counts as empty and gets its own reason instead of a parser's message.
    QTest::newRow("empty") << QByteArray(" \n") << QStringLiteral("the request is empty");
    // A valid JSON value, but not an object, so the reason is about its shape and not its syntax.
    QTest::newRow("a number") << QByteArray("5") << QStringLiteral("a request is a JSON object");
    QTest::newRow("an array") << QByteArray("[1]") << QStringLiteral("a request is a JSON object");
    QTest::newRow("not JSON") << QByteArray("{\"op\":")
                              << QString(); // Qt's text; starts with not JSON
    // All blanks, yet refused for its length: the size is checked before the text is looked at.
    // The limit is 65536 bytes, so 65537 is the first length refused.
    QTest::newRow("too long") << QByteArray(kMaxCommandBytes + 1, ' ')
                              << QStringLiteral("the request is 65537 bytes long, more than 65536");
    QTest::newRow("no op") << QByteArray("{}") << QStringLiteral("no \"op\"");
    QTest::newRow("op not a string")
        << QByteArray(R"({"op":1})") << QStringLiteral("\"op\" must be a string");
    QTest::newRow("unknown op")
        << QByteArray(R"({"op":"jump"})")
        << QStringLiteral("unknown op \"jump\" (read, write, describe, ping or drive)");
    QTest::newRow("unknown member")
        << QByteArray(R"({"op":"ping","x":1})") << QStringLiteral("unknown field \"x\"");
    QTest::newRow("hostile member name") << QByteArray(R"({"op":"ping","a\u0007\"":1})")
                                         << QStringLiteral("unknown field \"a\\u0007\\u0022\"");
    QTest::newRow("read without component") << QByteArray(R"({"op":"read","object":"x"})")
                                            << QStringLiteral("read needs a \"component\"");
    QTest::newRow("read without object") << QByteArray(R"({"op":"read","component":"c"})")
                                         << QStringLiteral("read needs an \"object\"");
    QTest::newRow("component of the wrong type")
        << QByteArray(R"({"op":"read","component":true,"object":"x"})")
        << QStringLiteral("\"component\" must be a name or a numeric id from 0 to 4294967295");
    // 4294967296 is two to the power of 32, one more than a 32-bit id can hold. It must be refused
    // and not wrap round to 0.
    QTest::newRow("component id out of range")
        << QByteArray(R"({"op":"read","component":4294967296,"object":"x"})")
        << QStringLiteral("\"component\" must be a name or a numeric id from 0 to 4294967295");
    // One character over the limit. The reason names the member but does not repeat the overlong
    // text.
    QTest::newRow("component of 257 characters")
        << compact({{field::op, QStringLiteral("read")},
                    {field::component, QString(kMaxNameChars + 1, QLatin1Char('c'))},
                    {field::object, QStringLiteral("x")}})
        << QStringLiteral("\"component\" is longer than 256 characters");
    QTest::newRow("object of 257 characters")
        << compact({{field::op, QStringLiteral("read")},
                    {field::component, QStringLiteral("c")},
                    {field::object, QString(kMaxNameChars + 1, QLatin1Char('o'))}})
        << QStringLiteral("\"object\" is longer than 256 characters");
    // A fraction is refused and not rounded, and the reason gives the range of a 32-bit signed
    // integer.
    QTest::newRow("meta fraction")
        << QByteArray(R"({"op":"read","component":"c","object":"x","meta":1.5})")
        << QStringLiteral("\"meta\" must be an integer from -2147483648 to 2147483647");
    QTest::newRow("write without value")
        << QByteArray(R"({"op":"write","component":"c","object":"x"})")
        << QStringLiteral("write needs a \"value\"");
    // A null is told apart from a missing value, which has its own reason in the row above.
    QTest::newRow("write of null")
        << QByteArray(R"({"op":"write","component":"c","object":"x","value":null})")
        << QStringLiteral("\"value\" must not be null");
    // A member that is known but does not belong to this op is refused by name, unlike the
    // "unknown field" of a name that no op has.
    QTest::newRow("read with a value")
        << QByteArray(R"({"op":"read","component":"c","object":"x","value":1})")
        << QStringLiteral("read takes no \"value\"");
    QTest::newRow("ping with a component") << QByteArray(R"({"op":"ping","component":"c"})")
                                           << QStringLiteral("ping takes no \"component\"");
    QTest::newRow("ping with a") << QByteArray(R"({"op":"ping","a":1})")
                                 << QStringLiteral("ping takes no \"a\"");
    QTest::newRow("write with b")
        << QByteArray(R"({"op":"write","component":"c","object":"x","value":1,"b":1})")
        << QStringLiteral("write takes no \"b\"");
    QTest::newRow("drive with an object")
        << QByteArray(R"({"op":"drive","object":"outControl","a":1,"b":2})")
        << QStringLiteral("drive takes no \"object\"");
    // Its being there is what counts: even the default 0 is refused for a drive.
    QTest::newRow("drive with meta") << QByteArray(R"({"op":"drive","meta":0,"a":1,"b":2})")
                                     << QStringLiteral("drive takes no \"meta\"");
    QTest::newRow("drive with a value") << QByteArray(R"({"op":"drive","value":1,"a":1,"b":2})")
                                        << QStringLiteral("drive takes no \"value\"");
    QTest::newRow("drive without a")
        << QByteArray(R"({"op":"drive","b":2})") << QStringLiteral("drive needs \"a\"");
    QTest::newRow("drive without b")
        << QByteArray(R"({"op":"drive","a":1})") << QStringLiteral("drive needs \"b\"");
    // A bool is not read as 1 or 0; the same goes for the null in the next row.
    QTest::newRow("drive with a bool") << QByteArray(R"({"op":"drive","a":true,"b":2})")
                                       << QStringLiteral("\"a\" must be a number or a string");
    QTest::newRow("drive with a null b") << QByteArray(R"({"op":"drive","a":1,"b":null})")
                                         << QStringLiteral("\"b\" must be a number or a string");
    // Without a zone the time could mean a different instant on each machine, so it is refused and
    // the reason shows a correct example.
    QTest::newRow("bad deadline")
        << QByteArray(R"({"op":"ping","deadline":"2025-03-01T09:30:17"})")
        << QStringLiteral("\"deadline\" must be an ISO 8601 time with its zone, such as "
                          "\"2025-03-01T09:30:17.345Z\"");
    QTest::newRow("65 ops") << pingBatch(kMaxBatchOps + 1)
                            << QStringLiteral("a batch holds at most 64 requests, not 65");
    QTest::newRow("empty batch") << QByteArray(R"({"ops":[]})")
                                 << QStringLiteral("\"ops\" is empty");
    QTest::newRow("ops not an array")
        << QByteArray(R"({"ops":{}})") << QStringLiteral("\"ops\" must be an array of requests");
    // An op beside the list would leave unclear which of the two to run, so the whole command is
    // refused.
    QTest::newRow("batch with an op beside")
        << QByteArray(R"({"ops":[{"op":"ping"}],"op":"ping"})")
        << QStringLiteral("a batch holds nothing but \"ops\", not \"op\"");
    // The place counts from 0, so ops[1] is the second element. The first, though correct in
    // itself, does not save the batch.
    QTest::newRow("batch in a batch") << QByteArray(R"({"ops":[{"op":"ping"},{"ops":[]}]})")
                                      << QStringLiteral("ops[1]: a batch cannot hold a batch");
    QTest::newRow("batch element not an object")
        << QByteArray(R"({"ops":[{"op":"ping"},5]})")
        << QStringLiteral("ops[1]: a request is a JSON object");
    // Op 3 of the row's name is index 2 in the reason. After the prefix the text is the same as
    // for a drive on its own.
    QTest::newRow("bad op 3 of a batch")
        << QByteArray(R"({"ops":[{"op":"ping"},{"op":"describe"},{"op":"drive","a":1}]})")
        << QStringLiteral("ops[2]: drive needs \"b\"");
}

void TestCoreCommand::refuse()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, reason);

    Command command;
    // A mark to recognise the command by: three default ops that no payload of the table would
    // leave behind, checked again after the refusal.
    command.ops.resize(3); // left as it was
    QString why;
    QVERIFY(!parseCommand(payload, &command, &why));
    // What follows the prefix is Qt's wording and can differ between its versions, so only the
    // start is compared.
    if (reason.isEmpty())
        QVERIFY2(why.startsWith(QLatin1String("not JSON: ")), qPrintable(why));
    else
        QCOMPARE(why, reason);
    // A batch that fails at its last op must not hand back the ops parsed before it, or a caller
    // could run half of it.
    QCOMPARE(command.ops.size(), 3);
    QVERIFY(!command.batch);
}

// The round trips above would miss a value kept in the wrong field but written back correctly, so
// the fields are looked at one by one here.
void TestCoreCommand::parsedFields()
{
    Command command;
    QString reason;
    QVERIFY(parseCommand(QByteArray(R"({"ops":[{"op":"drive","component":7,"a":"-0","b":0.1},)"
                                    R"({"op":"write","component":"c","object":"x","meta":3,)"
                                    R"("value":"7b"}],"deadline":"2025-03-01T09:30:17.345Z"})"),
                         &command, &reason));
    QVERIFY(command.batch);
    QCOMPARE(command.ops.size(), 2);
    QCOMPARE(command.deadline, QDateTime(QDate(2025, 3, 1), QTime(9, 30, 17, 345), Qt::UTC));
    const Operation &drive = command.ops.at(0);
    QCOMPARE(drive.op, Op::Drive);
    // A component is given either by id or by name: with the id set the name is empty, and the
    // write below shows the reverse.
    QCOMPARE(drive.componentId, std::optional<quint32>(7));
    QVERIFY(drive.component.isEmpty());
    // Still a string. As a number the spelling "-0" would be gone.
    QCOMPARE(drive.a, QJsonValue(QStringLiteral("-0")));
    QCOMPARE(drive.b, QJsonValue(0.1));
    const Operation &write = command.ops.at(1);
    QCOMPARE(write.op, Op::Write);
    QCOMPARE(write.component, QStringLiteral("c"));
    QCOMPARE(write.componentId, std::nullopt);
    QCOMPARE(write.object, QStringLiteral("x"));
    QCOMPARE(write.meta, 3);
    // Kept in lower case and as text; nothing interprets the value while parsing.
    QCOMPARE(write.value, QJsonValue(QStringLiteral("7b")));

    // The object form takes the same command as its text.
    Command fromObject;
    // The overload that takes an object must give the same command as the one that takes bytes,
    // deadline and batch included.
    QVERIFY(parseCommand(commandJson(command), &fromObject, &reason));
    QCOMPARE(fromObject, command);
}

void TestCoreCommand::replyShapes_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QByteArray>("json");

    // The members of a successful read. They are written at the same level as the status, not in
    // an object of their own.
    const QJsonObject value{{field::type, QStringLiteral("float")},
                            {field::value, 0.5},
                            {field::text, QStringLiteral("0.5")}};
    Reply read;
    read.result = result(Status::Ok, QString(), value);
    QTest::newRow("read") << read
                          << QByteArray(
                                 R"({"status":"ok","text":"0.5","type":"float","value":0.5})");

    // The reason holds a closing bracket followed by a quote, which would end a plain raw string
    // too early; hence the delimiter j.
    QTest::newRow("refusal") << refused(Status::UnknownComponent,
                                        QStringLiteral("no component 'x' in module Gorvy "
                                                       "(components: gorvyMotorControl)"))
                             << QByteArray(
                                    R"j({"reason":"no component 'x' in module Gorvy (components: )j"
                                    R"j(gorvyMotorControl)","status":"unknown-component"})j");

    // The reply as a whole repeats the status and reason of the op that failed, while results
    // holds one entry for each op, the successful one with its value.
    Reply batch;
    batch.batch = true;
    batch.result = result(Status::NotWritable, QStringLiteral("read-only"));
    batch.results = {result(Status::Ok, QString(), value),
                     result(Status::NotWritable, QStringLiteral("read-only"))};
    QTest::newRow("batch with a failure")
        << batch
        << QByteArray(R"({"reason":"read-only","results":[{"status":"ok","text":"0.5","type":)"
                      R"("float","value":0.5},{"reason":"read-only","status":"not-writable"}],)"
                      R"("status":"not-writable"})");

    // Nothing ran, so there are no results and the reply looks like that of a single refused
    // command. Only the ops[2] in the reason tells which op was at fault.
    QTest::newRow("batch refused before anything ran")
        << refused(Status::BadRequest, QStringLiteral("ops[2]: c.x: 'q' is not a number"))
        << QByteArray(R"({"reason":"ops[2]: c.x: 'q' is not a number","status":"bad-request"})");

    Reply pong;
    pong.result = result(Status::Ok, QString(), {{field::ms, 1.25}});
    QTest::newRow("ping") << pong << QByteArray(R"({"ms":1.25,"status":"ok"})");

    // A failing status does not drop the members: the caller gets both the reason and what was
    // actually read.
    Reply mismatch;
    mismatch.result =
        result(Status::Mismatch, QStringLiteral("outControl holds A 0.5, B 0.25, not A 0.5, B 0.1"),
               {{field::type, QStringLiteral("bytes")},
                {field::value, QStringLiteral("7B")},
                {field::text, QStringLiteral("7B")}});
    QTest::newRow("mismatch keeps the members of the frame read")
        << mismatch
        << QByteArray(R"({"reason":"outControl holds A 0.5, B 0.25, not A 0.5, B 0.1",)"
                      R"("status":"mismatch","text":"7B","type":"bytes","value":"7B"})");
}

void TestCoreCommand::replyShapes()
{
    QFETCH(Reply, reply);
    QFETCH(QByteArray, json);

    QCOMPARE(replyBytes(reply), json);
    QCOMPARE(replyJson(reply), QJsonDocument::fromJson(json).object());

    Reply back;
    QString error;
    // Reads the expected text and not the bytes just written, so writer and reader are each held
    // to the same fixed form.
    QVERIFY2(parseReply(json, &back, &error), qPrintable(error));
    QCOMPARE(back.batch, reply.batch);
    // Only the number of results is compared here; their contents are covered by writing the reply
    // again at the end.
    QCOMPARE(back.results.size(), reply.results.size());
    QCOMPARE(back.result.status, reply.result.status);
    QCOMPARE(back.result.reason, reply.result.reason);
    QCOMPARE(back.result.members, reply.result.members);
    QCOMPARE(replyBytes(back), json);
}

void TestCoreCommand::parseReplyRefuses_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error");

    QTest::newRow("not an object") << QByteArray("[1]") << QStringLiteral("not a JSON object");
    QTest::newRow("no status") << QByteArray(R"({"value":1})") << QStringLiteral("no \"status\"");
    // Names of statuses are written with a hyphen, and the form with a space must not be taken for
    // not-writable.
    QTest::newRow("unknown status") << QByteArray(R"({"status":"not writable"})")
                                    << QStringLiteral("unknown status \"not writable\"");
    QTest::newRow("reason not a string") << QByteArray(R"({"status":"timeout","reason":1})")
                                         << QStringLiteral("\"reason\" must be a string");
    QTest::newRow("results not an array") << QByteArray(R"({"status":"ok","results":{}})")
                                          << QStringLiteral("\"results\" must be an array");
    // The first result is correct, so the reason has to name the second, index 1 counted from 0.
    QTest::newRow("result not an object")
        << QByteArray(R"({"status":"ok","results":[{"status":"ok"},1]})")
        << QStringLiteral("results[1]: not an object");
    QTest::newRow("result without a status") << QByteArray(R"({"status":"ok","results":[{}]})")
                                             << QStringLiteral("results[0]: no \"status\"");
}

void TestCoreCommand::parseReplyRefuses()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);

    Reply reply;
    // Shows after the refusal that the reply passed in was left alone, also where earlier parts of
    // the payload were readable.
    reply.result.reason = QStringLiteral("untouched");
    QString why;
    QVERIFY(!parseReply(payload, &reply, &why));
    QCOMPARE(why, error);
    QCOMPARE(reply.result.reason, QStringLiteral("untouched"));
}

void TestCoreCommand::statusOfOutcome_data()
{
    QTest::addColumn<RequestOutcome>("outcome");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("reason");

    // On success the data is the value read, so it must not turn up as a reason.
    QTest::newRow("ok") << replied(zu::wire::Ok, "x") << QStringLiteral("ok") << QString();
    // The text comes from the module and may hold anything, here an escape sequence that clears a
    // terminal. It is quoted and its escape byte written as \x1b; harmless text, as in the rows
    // below, is passed on without quotes.
    QTest::newRow("module refusal with its text")
        << replied(zu::wire::NotWritable, "read-only\x1b[2J") << QStringLiteral("not-writable")
        << QStringLiteral("\"read-only\\x1b[2J\"");
    // With no text from the module the reason is made from the status name, so a refusal is not
    // left without one.
    QTest::newRow("module refusal without a text")
        << replied(zu::wire::NotReadable, QByteArray()) << QStringLiteral("not-readable")
        << QStringLiteral("the module answered not-readable");
    QTest::newRow("too large") << replied(zu::wire::TooLarge, "2000000 bytes")
                               << QStringLiteral("too-large") << QStringLiteral("2000000 bytes");
    QTest::newRow("malformed") << replied(zu::wire::Malformed, "bad length")
                               << QStringLiteral("malformed") << QStringLiteral("bad length");
    // A code outside the known ones becomes malformed. The reason names the number, the one clue
    // to what was answered, and the module's text "?" is not shown.
    QTest::newRow("unknown status code")
        << replied(9, "?") << QStringLiteral("malformed")
        << QStringLiteral("the module answered with the unknown status 9");
    QTest::newRow("timed out") << ended(RequestOutcome::TimedOut, QStringLiteral("no reply in 5 s"))
                               << QStringLiteral("timeout") << QStringLiteral("no reply in 5 s");
    // This and the next three kinds share the status module-absent, since in each of them the
    // module cannot be reached; the error text is what still tells them apart.
    QTest::newRow("not sent") << ended(RequestOutcome::NotSent, QStringLiteral("no module"))
                              << QStringLiteral("module-absent") << QStringLiteral("no module");
    QTest::newRow("module lost") << ended(RequestOutcome::ModuleLost, QStringLiteral("gone"))
                                 << QStringLiteral("module-absent") << QStringLiteral("gone");
    QTest::newRow("daemon lost") << ended(RequestOutcome::DaemonLost, QStringLiteral("gone"))
                                 << QStringLiteral("module-absent") << QStringLiteral("gone");
    QTest::newRow("robot unavailable")
        << ended(RequestOutcome::RobotUnavailable, QStringLiteral("away"))
        << QStringLiteral("module-absent") << QStringLiteral("away");
}

void TestCoreCommand::statusOfOutcome()
{
    QFETCH(RequestOutcome, outcome);
    QFETCH(QString, status);
    QFETCH(QString, reason);

    QString why;
    // Compared by name and not by enum value, so a failing row prints words that can be read.
    QCOMPARE(statusName(statusOf(outcome, &why)), status);
    QCOMPARE(why, reason);
}

void TestCoreCommand::names()
{
    // Listed by hand, as C++ cannot walk through an enum. A new status is checked only once it is
    // added here.
    const Status statuses[] = {Status::Ok,          Status::UnknownComponent, Status::UnknownObject,
                               Status::NotReadable, Status::NotWritable,      Status::Malformed,
                               Status::TooLarge,    Status::BadRequest,       Status::ModuleAbsent,
                               Status::Timeout,     Status::Expired,          Status::Mismatch};
    QSet<QString> seen;
    for (Status status : statuses) {
        const QString name = statusName(status);
        QVERIFY(!name.isEmpty());
        // A name must be a single word, so that it can be used in a line of output split at
        // spaces.
        QVERIFY2(!name.contains(QLatin1Char(' ')), qPrintable(name));
        QCOMPARE(statusFromName(name), std::optional<Status>(status));
        seen.insert(name);
    }
    // Twelve statuses must give twelve different names; two sharing one would leave the set
    // smaller.
    QCOMPARE(seen.size(), int(std::size(statuses)));
    // The loop would pass with any spelling that reads back. These literals fix the names that
    // other programs see.
    QCOMPARE(statusName(Status::TooLarge), QStringLiteral("too-large"));
    QCOMPARE(statusName(Status::NotWritable), QStringLiteral("not-writable"));
    QCOMPARE(statusFromName(QStringLiteral("not writable")), std::nullopt);
    QCOMPARE(statusFromWire(zu::wire::TooLarge), Status::TooLarge);
    // A code the wire does not define is mapped to Malformed and not cast to some status that does
    // not exist.
    QCOMPARE(statusFromWire(200), Status::Malformed);

    for (Op op : {Op::Read, Op::Write, Op::Describe, Op::Ping, Op::Drive})
        QCOMPARE(opFromName(opName(op)), std::optional<Op>(op));
    QCOMPARE(opName(Op::Drive), QStringLiteral("drive"));
    // Names of ops are matched with their case, so "Read" is not "read".
    QCOMPARE(opFromName(QStringLiteral("Read")), std::nullopt);
}

void TestCoreCommand::timeTextAsQtWritesIt_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("text");

    const auto utc = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); };
    QTest::newRow("epoch") << utc(0) << "1970-01-01T00:00:00.000Z";
    QTest::newRow("milliseconds") << utc(1714564800250) << "2024-05-01T12:00:00.250Z";
    // One millisecond before the epoch lies in the last second of the day before, with 999 as its
    // fraction. Division that rounds towards zero would get both the second and the day wrong.
    QTest::newRow("before the epoch") << utc(-1) << "1969-12-31T23:59:59.999Z";
    // The neighbour of the row above: exactly one second back the fraction is 0, so no extra
    // second may be taken off.
    QTest::newRow("a second before the epoch") << utc(-1000) << "1969-12-31T23:59:59.000Z";
    // The 7 milliseconds must be padded to 007; written as .7 they would read as 700. The year
    // 2028 has a 29 February.
    QTest::newRow("leap day") << QDateTime(QDate(2028, 2, 29), QTime(23, 59, 59, 7), Qt::UTC)
                              << "2028-02-29T23:59:59.007Z";
    // 01:30 at two hours ahead of UTC is 23:30 of the day before, so the conversion changes the
    // date as well.
    QTest::newRow("another offset")
        << QDateTime(QDate(2026, 12, 20), QTime(1, 30, 0, 42), Qt::OffsetFromUTC, 2 * 3600)
        << "2026-12-19T23:30:00.042Z";
    QTest::newRow("first year") << QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC)
                                << "0001-01-01T00:00:00.000Z";
    QTest::newRow("last year") << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)
                               << "9999-12-31T23:59:59.999Z";
    // The year no longer fits four digits. The empty text leaves the expected form to Qt, and
    // timeText() has to follow it.
    QTest::newRow("past the last year") << QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC)
                                        << QString();
    // Qt's calendar has no year 0, so this is the day right before the first one of the "first
    // year" row.
    QTest::newRow("before the first year") << QDateTime(QDate(-1, 12, 31), QTime(0, 0), Qt::UTC)
                                           << QString();
    QTest::newRow("invalid") << QDateTime() << QString();
}

// Written without Qt's formatter where it can, and always as Qt writes it
// (an empty `text`: whatever Qt writes).
void TestCoreCommand::timeTextAsQtWritesIt()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, text);
    // Qt's own writing of the same instant is the yardstick for each row. The fixed text, where a
    // row has one, makes sure the yardstick itself is what the row expects.
    const QString qt = time.toUTC().toString(Qt::ISODateWithMs);
    if (!text.isEmpty())
        QCOMPARE(qt, text);
    QCOMPARE(timeText(time), qt);
}

QTEST_GUILESS_MAIN(TestCoreCommand)
#include "tst_corecommand.moc"
