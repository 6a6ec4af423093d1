// The control socket's shared pieces: requests and outcomes survive the trip
// as JSON, a request that is not one says why, lines are cut at newlines and
// an endless line is refused, and the socket is looked for where the daemon
// puts it.
#include "control/controlprotocol.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using session::ModuleLink;
using session::ModuleRequest;
using session::RequestOutcome;

// Checks the control protocol's functions without a socket or a daemon. The round trips build a
// message from a value, read it back and compare the fields; requests, commands and replies also
// pass through encode() and LineReader as real lines, while outcomes and events are handed over as
// JSON objects. Other tests feed the reader broken, split or overlong input and look at what
// next() returns, or give the decoders well-formed JSON with one bad field and look for its name
// in the error. The socket lookup is tried on a temporary runtime folder put into the environment.
Q_DECLARE_METATYPE(core::Reply)

Q_DECLARE_METATYPE(ModuleRequest)

class TestControlProtocol : public QObject
{
    Q_OBJECT

private slots:
    void requestRoundTrip_data();
    void requestRoundTrip();
    void badRequest_data();
    void badRequest();
    void outcomeRoundTrip_data();
    void outcomeRoundTrip();
    void eventRoundTrip();
    void commandRoundTrip_data();
    void commandRoundTrip();
    void badCommand_data();
    void badCommand();
    void replyRoundTrip_data();
    void replyRoundTrip();
    void lineReader();
    void keyGivenTwiceIsRefused();
    void overLongLine_data();
    void overLongLine();
    void socketPaths();
};

// The write and read rows use values at the edges of their types, where a trip through JSON
// numbers and text is most likely to lose something.
void TestControlProtocol::requestRoundTrip_data()
{
    QTest::addColumn<ModuleRequest>("request");
    ModuleRequest write;
    write.op = ModuleRequest::Write;
    // The largest 32-bit id does not fit a signed int, so a decoder that went through int would
    // fail here. A JSON number is read as a double, which holds it exactly.
    write.componentId = 0xFFFFFFFFu;
    write.objectName = QStringLiteral("inControlÄ");
    // This is the lowest 32-bit int. It is written as a subtraction because 2147483648 alone does
    // not fit an int, so the direct form would not have that type.
    write.meta = -2147483647 - 1;
    // The length is given because the first byte is zero; without it the constructor would stop
    // there and the payload would be empty.
    write.payload = QByteArray("\x00\x7b\xff", 3);
    write.timeoutMs = 250;
    ModuleRequest read = write;
    read.op = ModuleRequest::Read;
    read.payload.clear();
    read.meta = 9;
    // The marker for no timeout must arrive unchanged, as a lost or altered value would put a
    // bound on a request meant to have none.
    read.timeoutMs = ModuleLink::kWaitForever;
    ModuleRequest ping;
    ping.op = ModuleRequest::Ping;
    ModuleRequest describe;
    describe.op = ModuleRequest::Describe;
    QTest::newRow("write") << write;
    QTest::newRow("read without timeout") << read;
    QTest::newRow("ping") << ping;
    QTest::newRow("describe") << describe;
}

void TestControlProtocol::requestRoundTrip()
{
    QFETCH(ModuleRequest, request);
    const QByteArray line = control::encode(control::requestJson(42, request));
    // The newline is what ends a message for the reader. One inside the JSON would cut the message
    // in two, so exactly one is allowed and it has to be the last byte.
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    control::LineReader reader;
    reader.append(line);
    QJsonObject message;
    QCOMPARE(reader.next(message, nullptr), control::LineReader::Message);
    quint64 id = 0;
    ModuleRequest back;
    QString error;
    QVERIFY2(control::requestFromJson(message, id, back, &error), qPrintable(error));
    QCOMPARE(id, quint64(42));
    QCOMPARE(int(back.op), int(request.op));
    QCOMPARE(back.timeoutMs, request.timeoutMs);
    // A ping or a describe addresses no object, so these fields are compared only for the
    // operations that use them. The payload is compared for all four rows and must stay empty
    // where none was set.
    if (request.op == ModuleRequest::Read || request.op == ModuleRequest::Write) {
        QCOMPARE(back.componentId, request.componentId);
        QCOMPARE(back.objectName, request.objectName);
        QCOMPARE(back.meta, request.meta);
    }
    QCOMPARE(back.payload, request.payload);
}

// Each row is a well-formed JSON object, so the reader lets it pass and the refusal must come from
// requestFromJson(). The error column holds only a part of the expected text, mostly the name of
// the bad field.
void TestControlProtocol::badRequest_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    QTest::newRow("no id") << QByteArray(R"({"type":"request","op":"ping"})") << "\"id\"";
    QTest::newRow("fractional id")
        << QByteArray(R"({"type":"request","id":1.5,"op":"ping"})") << "\"id\"";
    QTest::newRow("unknown op") << QByteArray(R"({"type":"request","id":1,"op":"fly"})")
                                << "unknown \"op\" 'fly'";
    // 4294967296 is one more than 0xFFFFFFFF, the largest id that the round trip sends. Cut down
    // to 32 bits it would become 0 and address another component.
    QTest::newRow("component too big")
        << QByteArray(
               R"({"type":"request","id":1,"op":"read","component":4294967296,"object":"o"})")
        << "\"component\"";
    QTest::newRow("object missing")
        << QByteArray(R"({"type":"request","id":1,"op":"read","component":1})") << "\"object\"";
    QTest::newRow("payload not hex")
        << QByteArray(
               R"({"type":"request","id":1,"op":"write","component":1,"object":"o","payload":"zz"})")
        << "\"payload\"";
    // The value -2 is the first one below the limit that the row names, so it must be refused and
    // not be taken as another way to say "no timeout".
    QTest::newRow("timeout below -1")
        << QByteArray(R"({"type":"request","id":1,"op":"ping","timeoutMs":-2})") << "timeoutMs";
}

// A line naming a key twice is refused before it is parsed (Qt 5's parser
// keeps memory for the first value then), and the next line is read.
void TestControlProtocol::keyGivenTwiceIsRefused()
{
    control::LineReader reader;
    // Both lines arrive in one append, so the second is already in the buffer while the first is
    // refused.
    reader.append(R"({"type":"command","command":{"op":"ping"},"id":1,"command":{"op":"ping"}})"
                  "\n"
                  R"({"type":"request","id":2,"op":"ping"})"
                  "\n");
    QJsonObject message;
    QString error;
    QCOMPARE(reader.next(message, &error), control::LineReader::Invalid);
    QCOMPARE(error, QStringLiteral("the key \"command\" is given twice"));
    // An Invalid result uses up just the offending line, so the next call goes on with the message
    // behind it.
    QCOMPARE(reader.next(message, &error), control::LineReader::Message);
    QCOMPARE(message.value(QLatin1String("id")).toInt(), 2);
}

void TestControlProtocol::badRequest()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    control::LineReader reader;
    reader.append(json + '\n');
    QJsonObject message;
    // The line itself must be accepted, otherwise the test would pass for the wrong reason and
    // never reach the decoder.
    QCOMPARE(reader.next(message, nullptr), control::LineReader::Message);
    quint64 id = 0;
    ModuleRequest request;
    QString why;
    QVERIFY(!control::requestFromJson(message, id, request, &why));
    QVERIFY2(why.contains(error), qPrintable(why));
}

// A status of 0 is a success and 4 stands for a refusal by the module; both are replies. The other
// kinds carry no reply, only an error text.
void TestControlProtocol::outcomeRoundTrip_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("error");
    QTest::newRow("reply with data")
        << int(RequestOutcome::Replied) << 0 << QByteArray("\x7b\x00\x7d", 3) << "";
    QTest::newRow("refusal") << int(RequestOutcome::Replied) << 4 << QByteArray() << "";
    QTest::newRow("timeout") << int(RequestOutcome::TimedOut) << 0 << QByteArray()
                             << "no reply within 5 ms";
    QTest::newRow("module lost") << int(RequestOutcome::ModuleLost) << 0 << QByteArray()
                                 << "module lost: gone";
    QTest::newRow("not sent") << int(RequestOutcome::NotSent) << 0 << QByteArray()
                              << "no module connected";
}

void TestControlProtocol::outcomeRoundTrip()
{
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QByteArray, data);
    QFETCH(QString, error);
    RequestOutcome outcome;
    outcome.kind = RequestOutcome::Kind(kind);
    outcome.reply.status = quint8(status);
    outcome.reply.result = 1;
    outcome.reply.data = data;
    outcome.error = error;
    outcome.roundTripNs = 123456;
    const RequestOutcome back =
        control::outcomeFromJson(control::resultJson(7, outcome));
    QCOMPARE(int(back.kind), kind);
    QCOMPARE(back.error, error);
    // The reply fields and the round trip time are set for every row but compared only for
    // Replied. For the other kinds just the kind and the error text have to survive.
    if (kind == RequestOutcome::Replied) {
        QCOMPARE(int(back.reply.status), status);
        QCOMPARE(back.reply.data, data);
        QCOMPARE(int(back.reply.result), 1);
        QCOMPARE(back.roundTripNs, qint64(123456));
        // An outcome is ok only when it is a reply with status 0: the first row gives true, the
        // refusal with status 4 gives false.
        QCOMPARE(back.ok(), status == 0);
    }
}

void TestControlProtocol::eventRoundTrip()
{
    const zu::wire::EventMessage event{0x4AE59024u, QStringLiteral("outControl"),
                                       QByteArray("\x7b\x7d", 2)};
    qint64 when = 0;
    // The time 1700000000123 is past the 32-bit range, which ends at 4294967295, but far below
    // 2^53, up to which a double holds whole numbers exactly.
    const zu::wire::EventMessage back =
        control::eventFromJson(control::eventJson(event, 1700000000123), &when);
    QCOMPARE(back.componentId, event.componentId);
    QCOMPARE(back.objectName, event.objectName);
    QCOMPARE(back.value, event.value);
    QCOMPARE(when, qint64(1700000000123));
}

void TestControlProtocol::lineReader()
{
    control::LineReader reader;
    QJsonObject message;
    QString error;
    // The first append ends in the middle of a key. The complete message is returned, then the
    // reader keeps the rest and asks for more instead of calling it invalid.
    reader.append("{\"type\":\"a\"}\n{\"ty");
    QCOMPARE(reader.next(message, &error), control::LineReader::Message);
    QCOMPARE(control::typeOf(message), QStringLiteral("a"));
    QCOMPARE(reader.next(message, &error), control::LineReader::NeedMore);
    // The first bytes complete the piece kept from before, giving {"type":"b"}. Two bad lines and
    // a good one follow in the same append, and each call of next() takes one of them.
    reader.append("pe\":\"b\"}\n[1]\nnot json\n{\"type\":\"c\"}\n");
    QCOMPARE(reader.next(message, &error), control::LineReader::Message);
    QCOMPARE(control::typeOf(message), QStringLiteral("b"));
    // The line [1] is valid JSON but an array, and a message has to be an object; it gets another
    // error than the text behind it, which is no JSON at all.
    QCOMPARE(reader.next(message, &error), control::LineReader::Invalid);
    QVERIFY(error.contains(QLatin1String("not a JSON object")));
    QCOMPARE(reader.next(message, &error), control::LineReader::Invalid);
    QVERIFY(error.startsWith(QLatin1String("not JSON")));
    QCOMPARE(reader.next(message, &error), control::LineReader::Message);
    QCOMPARE(control::typeOf(message), QStringLiteral("c"));

    // A new reader is used because the first one is done with its input, and this one ends in
    // TooLong, from which a reader does not come back.
    control::LineReader endless;
    endless.append(QByteArray(control::kMaxLineBytes, 'x'));
    // Exactly the limit without a newline may still become a valid line, as the newline could be
    // next. One more byte settles it, and the reader need not wait for the end.
    QCOMPARE(endless.next(message, &error), control::LineReader::NeedMore);
    endless.append("x");
    QCOMPARE(endless.next(message, &error), control::LineReader::TooLong);
}

// All rows hold a line of kMaxLineBytes + 1 bytes. They differ in whether its newline has already
// arrived and in whether a good message stands before it.
void TestControlProtocol::overLongLine_data()
{
    using control::kMaxLineBytes;
    const QByteArray longest(kMaxLineBytes, 'x');
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("messagesFirst");
    QTest::newRow("no newline yet") << longest + 'x' << 0;
    // Here the end of the line is already in the buffer when next() is called, so the limit must
    // be applied to ended lines as well and not just to unfinished ones.
    QTest::newRow("ended in the same read") << longest + "x\n" << 0;
    // The message before the long line is still delivered, hence the 1. The message after it must
    // not be, although it is complete.
    QTest::newRow("ended, behind a message")
        << QByteArray("{\"type\":\"a\"}\n") + longest + "x\n{\"type\":\"b\"}\n"
        << 1;
}

void TestControlProtocol::overLongLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, messagesFirst);
    control::LineReader reader;
    reader.append(bytes);
    QJsonObject message;
    QString error;
    for (int i = 0; i < messagesFirst; ++i)
        QCOMPARE(reader.next(message, &error), control::LineReader::Message);
    QCOMPARE(reader.next(message, &error), control::LineReader::TooLong);
    // The stream stays unusable: nothing after the line is read.
    QCOMPARE(reader.next(message, &error), control::LineReader::TooLong);

    // A line of exactly the limit is read (and is no JSON here).
    control::LineReader atLimit;
    // The newline does not count towards the limit: kMaxLineBytes bytes and a newline are accepted
    // as a line, which is then refused only for its content.
    atLimit.append(QByteArray(control::kMaxLineBytes, 'x') + '\n');
    QCOMPARE(atLimit.next(message, &error), control::LineReader::Invalid);
    // The refused line was used up, so the buffer is empty and the reader is ready for more; an
    // overlong line would have given TooLong again.
    QCOMPARE(atLimit.next(message, &error), control::LineReader::NeedMore);
}

// Points XDG_RUNTIME_DIR at a temporary folder, so that the path for serving and the search for a
// socket can be checked without touching the user's own runtime folder.
void TestControlProtocol::socketPaths()
{
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    const QString expected = QDir(runtime.path()).filePath(QStringLiteral("zuhost/8080.sock"));
    QString error;
    QCOMPARE(control::serveSocket(8080, &error), expected);
    // The runtime folder has to come first in the search, so that a socket there is preferred to
    // one in the other folders.
    QVERIFY(control::socketDirectories().first().startsWith(runtime.path()));
    // Looked for only where it exists.
    const QString found = control::findSocket(8080);
    // A daemon on this machine may have a socket in another of the searched folders, so a result
    // is allowed here as long as it is not under the temporary folder.
    QVERIFY(found.isEmpty() || !found.startsWith(runtime.path()));
    QVERIFY(QDir().mkpath(QDir(runtime.path()).filePath(QStringLiteral("zuhost"))));
    // An ordinary file is enough for this test, because the lookup goes by the file's presence and
    // does not try to connect.
    QFile file(expected);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(control::findSocket(8080), expected);
    // The port is part of the file name, so the file for 8080 must not be offered for 8081.
    QCOMPARE(control::findSocket(8081).startsWith(runtime.path()), false);
    // A null value means that the variable was not set before. It is then removed again, since
    // setting it to an empty text would leave another environment than the one found.
    if (saved.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", saved);
}

namespace {

// Sends a message through encode() and a reader, as it would travel over the socket. The result of
// next() is not looked at: if it failed, the object would lack its type, and the callers check
// that first.
QJsonObject throughALine(const QJsonObject &message)
{
    control::LineReader reader;
    reader.append(control::encode(message));
    QJsonObject back;
    reader.next(back, nullptr);
    return back;
}

} // namespace

// The commands are given in the request core's own JSON and parsed by it, so the test starts from
// a command as the core makes it.
void TestControlProtocol::commandRoundTrip_data()
{
    QTest::addColumn<QByteArray>("command"); // the request core's JSON
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("allowNonFinite");
    // One value is a number and the other a text, and both forms have to come back as the same
    // command.
    QTest::newRow("drive") << QByteArray(R"({"op":"drive","a":0.5,"b":"0.1"})") << 5000 << false;
    // The timeout of -1 means no bound. The value "nan" goes with allowNonFinite set to true, so
    // losing that option on the way would change how the write is treated.
    QTest::newRow("write with a deadline, no bound, non-finite allowed")
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":"nan","deadline":"2030-01-02T03:04:05.678Z"})")
        << -1 << true;
    // This row gives the component by number: 1256558628 is 0x4AE59024, the id that
    // eventRoundTrip() uses as well.
    QTest::newRow("batch") << QByteArray(R"({"ops":[{"op":"ping"},{"op":"read","component":)"
                                         R"(1256558628,"object":"outControl","meta":3}]})")
                           << 250 << false;
}

// A command message reads back as the command and the options it was made of.
void TestControlProtocol::commandRoundTrip()
{
    QFETCH(QByteArray, command);
    QFETCH(int, timeoutMs);
    QFETCH(bool, allowNonFinite);
    core::Command sent;
    QString reason;
    QVERIFY2(core::parseCommand(command, &sent, &reason), qPrintable(reason));
    core::RunOptions options;
    options.timeoutMs = timeoutMs;
    options.values.allowNonFinite = allowNonFinite;
    const QJsonObject message = throughALine(control::commandJson(7, sent, options));
    QCOMPARE(control::typeOf(message), control::kCommand);
    quint64 id = 0;
    core::Command back;
    core::RunOptions backOptions;
    QString error;
    QVERIFY2(control::commandFromJson(message, id, back, backOptions, &error),
             qPrintable(error));
    QCOMPARE(id, quint64(7));
    // Compares the whole command, batches with their operations included, so that a part lost on
    // the way makes the test fail.
    QVERIFY(back == sent);
    QCOMPARE(backOptions.timeoutMs, timeoutMs);
    QCOMPARE(backOptions.values.allowNonFinite, allowNonFinite);
}

// The rows fail at two levels: in the message around the command, where the error names the field,
// and in the command itself, where it starts from "the command: ".
void TestControlProtocol::badCommand_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    QTest::newRow("no id") << QByteArray(R"({"type":"command","command":{"op":"ping"}})")
                           << "\"id\"";
    QTest::newRow("negative id") << QByteArray(
                                        R"({"type":"command","id":-1,"command":{"op":"ping"}})")
                                 << "\"id\"";
    QTest::newRow("no command") << QByteArray(R"({"type":"command","id":1})") << "\"command\"";
    QTest::newRow("a command that is text")
        << QByteArray(R"({"type":"command","id":1,"command":"ping"})") << "\"command\"";
    QTest::newRow("a bad command")
        << QByteArray(R"({"type":"command","id":1,"command":{"op":"fly"}})") << "the command: ";
    QTest::newRow("drive without b")
        << QByteArray(R"({"type":"command","id":1,"command":{"op":"drive","a":1}})")
        << "the command: ";
    QTest::newRow("timeout below -1")
        << QByteArray(R"({"type":"command","id":1,"command":{"op":"ping"},"timeoutMs":-2})")
        << "timeoutMs";
    // The number 1 is not taken for true; the option has to be a JSON bool.
    QTest::newRow("allowNonFinite not a bool")
        << QByteArray(R"({"type":"command","id":1,"command":{"op":"ping"},"allowNonFinite":1})")
        << "allowNonFinite";
}

void TestControlProtocol::badCommand()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    // The rows are parsed directly by Qt, as only commandFromJson() is under test here and not the
    // cutting into lines.
    const QJsonObject message = QJsonDocument::fromJson(json).object();
    quint64 id = 0;
    core::Command command;
    core::RunOptions options;
    QString why;
    QVERIFY(!control::commandFromJson(message, id, command, options, &why));
    QVERIFY2(why.contains(error), qPrintable(why));
}

void TestControlProtocol::replyRoundTrip_data()
{
    QTest::addColumn<core::Reply>("reply");
    core::Reply drove;
    drove.result.op = core::Op::Drive;
    drove.result.bytes = QByteArray::fromHex("7b0000003f0000803e037d");
    drove.result.members = {{"type", "bytes"}, {"value", "7B 00 00 00 3F 00 00 80 3E 03 7D"}};
    drove.result.roundTripNs = 1234;
    QTest::newRow("drive") << drove;
    core::Reply refused = core::refused(core::Status::ModuleAbsent, "gone");
    // The outcome is set to something that the status alone does not tell, so the test notices if
    // the decoder derives one from the other instead of carrying both.
    refused.result.outcome = RequestOutcome::RobotUnavailable;
    QTest::newRow("refused, by how it ended") << refused;
    core::Reply byModule;
    byModule.batch = true;
    core::Result ok;
    ok.op = core::Op::Write;
    ok.bytes = QByteArray::fromHex("0000003f");
    ok.members = {{"type", "float"}, {"value", 0.5}, {"text", "0.5"}};
    core::Result no;
    no.op = core::Op::Write;
    no.status = core::Status::NotWritable;
    no.reason = QStringLiteral("the module answered not-writable");
    no.byModule = true;
    byModule.results = {ok, no};
    // The overall result repeats the operation that was refused, while results keeps the
    // successful one before it too.
    byModule.result = no;
    QTest::newRow("a batch the module refused") << byModule;
}

// A reply message carries the request core's reply and what zuhost's lines
// and exit codes need beside it.
void TestControlProtocol::replyRoundTrip()
{
    QFETCH(core::Reply, reply);
    const QJsonObject message = throughALine(control::replyJson(9, reply));
    QCOMPARE(control::typeOf(message), control::kReply);
    QCOMPARE(message.value("id").toInt(), 9);
    // The request core's own JSON must be found unchanged under "reply"; what else the decoder
    // needs has to travel beside it.
    QCOMPARE(message.value("reply").toObject(), core::replyJson(reply));
    core::Reply back;
    QString error;
    QVERIFY2(control::replyFromJson(message, back, &error), qPrintable(error));
    QCOMPARE(back.batch, reply.batch);
    // The sizes must be equal before the loop below, which takes elements from both lists by the
    // index of one of them.
    QCOMPARE(back.results.size(), reply.results.size());
    // The overall result is compared in the same way as the batch's results: a batch of two gives
    // three pairs, a single reply just one.
    QList<QPair<core::Result, core::Result>> pairs{{back.result, reply.result}};
    for (int i = 0; i < reply.results.size(); ++i)
        pairs.append({back.results.at(i), reply.results.at(i)});
    // This goes beyond the core's JSON to the bytes, the outcome and byModule, which the receiving
    // side needs to report a reply as if it had run the command itself.
    for (const auto &pair : pairs) {
        QCOMPARE(int(pair.first.status), int(pair.second.status));
        QCOMPARE(pair.first.reason, pair.second.reason);
        QCOMPARE(pair.first.members, pair.second.members);
        QCOMPARE(int(pair.first.op), int(pair.second.op));
        QCOMPARE(pair.first.bytes, pair.second.bytes);
        QCOMPARE(pair.first.roundTripNs, pair.second.roundTripNs);
        QCOMPARE(int(pair.first.outcome), int(pair.second.outcome));
        QCOMPARE(pair.first.byModule, pair.second.byModule);
    }
}

QTEST_GUILESS_MAIN(TestControlProtocol)
#include "tst_controlprotocol.moc"
