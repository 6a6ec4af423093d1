// The one runner of commands, over the real motor component served as the
// module serves host requests, with its port answering inside submit() and
// on the next loop turn: a drive frames exactly its pair whatever the
// writes before it, a plain batch of two writes and a read of the frame is
// no ok when the frame is another, the first failure stops the batch, a
// module's refusal keeps its status, the deadline is made once and each
// request gets the time left, the one read-back policy, exactly one reply
// and a balanced hold on every path, and synchronous answers do not recurse.
#include "core/batchrunner.h"
#include "core/command.h"
#include "core/drive.h"
#include "core/valuecodec.h"
#include "motor/gorvymotorcomponent.h"
#include "motor/motorframe.h"
#include "tests/support/componentport.h"

#include <QtTest>

#include <cstring>

using namespace core;
using zutest::ComponentPort;

// Lets a Status be kept in a QVariant, which the data columns and QFETCH need. It has to stand
// outside any namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(core::Status)

namespace {

constexpr int kReplyWaitMs = 10000; // far beyond any answer on the next loop turn
constexpr int kLongBoundMs = 60000; // a deadline no run here reaches
constexpr int kShortBoundMs = 1000; // a deadline the test lets pass on purpose

// Ties the drive op to the motor component: which inputs take A and B, which object is read at the
// end, and how its bytes are turned back into a pair. The drives below name no component, so they
// depend on it.
DriveProfile motorProfile()
{
    DriveProfile profile;
    profile.component = QStringLiteral("gorvyMotorControl");
    profile.inputA = QStringLiteral("inControlA");
    profile.inputB = QStringLiteral("inControlB");
    profile.output = QStringLiteral("outControl");
    profile.decodeFrame = motor::decodeFrame;
    return profile;
}

// A command that does not parse ends the whole run, so a typo in a test is not mistaken for a
// refusal by the runner. Names are not checked against the component here: a read of 'nosuch'
// parses and is refused later.
Command commandOf(const QByteArray &json)
{
    Command command;
    QString reason;
    if (!parseCommand(json, &command, &reason))
        qFatal("bad command in the test: %s", qPrintable(reason));
    return command;
}

// Nine significant digits are enough to bring any float back exactly. 0.1f is written as
// 0.100000001 and becomes the same float again when it is narrowed.
QByteArray driveJson(float a, float b)
{
    return QStringLiteral(R"({"op":"drive","a":%1,"b":%2})")
        .arg(double(a), 0, 'g', 9)
        .arg(double(b), 0, 'g', 9)
        .toUtf8();
}

// "write inControlA", "read outControl": the requests without payloads.
QStringList names(const QVector<ModuleRequest> &requests)
{
    // Keeps the first two words of the port's text for a request and cuts the rest, so the
    // expected lists need not spell out payloads.
    QStringList out;
    for (const ModuleRequest &r : requests)
        out << ComponentPort::requestText(r).section(QLatin1Char(' '), 0, 1);
    return out;
}

// Compares the bits rather than the values: 0.0 and -0.0 count as different, and a NaN equals
// itself.
bool sameFloat(float x, float y)
{
    return std::memcmp(&x, &y, sizeof x) == 0;
}

} // namespace

// The real motor component behind a port, and the replies a run gave.
struct Rig
{
    // The port is given the address of the motor, so the motor is declared above it and is built
    // first and destroyed last.
    Rig() : port({&motor}) { motor.onCreate(); }

    // Runs `command` and waits for its reply; checks that it is the only
    // one and that every hold was released.
    Reply run(const Command &command, RunOptions options = {})
    {
        // Clears the earlier replies so that one rig can run several commands in a row. The motor
        // keeps its state between them, which the tests of repeated pairs rely on.
        replies.clear();
        BatchRunner::run(port, command, options, [this](const Reply &r) { replies << r; });
        return settled();
    }
    Reply runSteps(const QVector<Step> &steps, bool batch, QDeadlineTimer deadline)
    {
        replies.clear();
        BatchRunner::runSteps(port, steps, batch, deadline,
                              [this](const Reply &r) { replies << r; });
        return settled();
    }
    Reply settled()
    {
        // A port that answers inside submit() has already given the reply, and the wait ends at
        // once. Otherwise the event loop turns until the first reply comes; a missing one is
        // turned into a Timeout reply.
        if (!QTest::qWaitFor([this] { return !replies.isEmpty(); }, kReplyWaitMs))
            return refused(Status::Timeout, QStringLiteral("no reply"));
        // Whatever the port still had on its way (nothing, when right).
        QCoreApplication::processEvents();
        // Replies are counted only after these extra turns of the loop, so a second reply that was
        // queued behind the first is seen and makes oneReply false.
        QCoreApplication::processEvents();
        oneReply = replies.size() == 1;
        // Equal totals alone would also fit a release that came before its hold; the depth must be
        // back at zero as well. Both are looked at after the loop has turned.
        balanced = port.depth == 0 && port.holds == port.releases;
        return replies.first();
    }

    GorvyMotorComponent motor{nullptr};
    ComponentPort port;
    QVector<Reply> replies;
    bool oneReply = false;
    bool balanced = false;
};

class TestBatchRunner : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void driveFramesEachPair_data();
    void driveFramesEachPair();
    void plainBatchWithAnotherFrameIsNoOk_data();
    void plainBatchWithAnotherFrameIsNoOk();
    void droppedWriteIsMismatch_data();
    void droppedWriteIsMismatch();
    void firstFailureStopsTheBatch_data();
    void firstFailureStopsTheBatch();
    void moduleRefusalKeepsItsStatus_data();
    void moduleRefusalKeepsItsStatus();
    void unansweredWriteHasAnUnknownOutcome_data();
    void unansweredWriteHasAnUnknownOutcome();
    void refusedBeforeAnythingRuns_data();
    void refusedBeforeAnythingRuns();
    void deadlinePassesMidBatch_data();
    void deadlinePassesMidBatch();
    void eachRequestGetsTheTimeLeft_data();
    void eachRequestGetsTheTimeLeft();
    void readBack_data();
    void readBack();
    void synchronousAnswersDoNotRecurse();
};

void TestBatchRunner::initTestCase()
{
    // The profile and the annotator are set through free functions, not on a rig, so they are
    // shared by the tests of this class and must be in place before the first drive is parsed.
    setDriveProfile(motorProfile());
    setJsonAnnotator(motor::frameJson);
}

void TestBatchRunner::cleanupTestCase()
{
    // Takes back what initTestCase() set, so neither the profile nor the annotator outlives the
    // tests.
    setDriveProfile(std::nullopt);
    setJsonAnnotator({});
}

// Both kinds matter to the runner: in the first the answer arrives while its own call of submit()
// is still on the stack, in the second after that call has returned.
static void addPortKinds()
{
    QTest::addColumn<bool>("async");
    QTest::newRow("answered inside submit") << false;
    QTest::newRow("answered on the next loop turn") << true;
}

void TestBatchRunner::driveFramesEachPair_data()
{
    addPortKinds();
}

// The dashboard's history that framed stale pairs: the same A twice, the
// same pair twice, a stop after another value.
void TestBatchRunner::driveFramesEachPair()
{
    QFETCH(bool, async);
    // The component frames only once both inputs have changed. After 0.5 and 0.25, the pair 0.5
    // and 0.1 changes B alone, and the repeated 0 and 0 changes nothing, so one plain write of
    // each input would leave the earlier frame standing.
    const QVector<QPair<float, float>> history = {{0.5f, 0.25f}, {0.5f, 0.1f}, {0.7f, 0.7f},
                                                  {0.3f, 0.4f},  {0.0f, 0.0f}, {0.0f, 0.0f}};
    // One rig serves the whole list, since the stale frames come from what the earlier drives left
    // in the component.
    Rig rig;
    rig.port.async = async;
    for (const auto &pair : history) {
        const Reply reply = rig.run(commandOf(driveJson(pair.first, pair.second)));
        const QString what = QStringLiteral("drive %1 %2").arg(pair.first).arg(pair.second);
        QVERIFY2(rig.oneReply && rig.balanced, qPrintable(what));
        QCOMPARE(reply.result.status, Status::Ok);
        QCOMPARE(reply.result.op, Op::Drive);
        // The bytes in the reply and the component's own output must both be the frame of this
        // pair; a reply made up from the request alone would pass only the first check.
        QCOMPARE(reply.result.bytes, motor::encodeFrame(pair.first, pair.second));
        QCOMPARE(*rig.motor.outControl.valuePtr, motor::encodeFrame(pair.first, pair.second));
        // A flag still set would mean that the component took half a pair, which would then be
        // completed by the first write of the next drive.
        QVERIFY(!rig.motor.pendingA && !rig.motor.pendingB);
        const QJsonObject frame = reply.result.members.value(field::frame).toObject();
        // JSON holds doubles, so the values are narrowed to float before their bits are compared.
        QVERIFY2(sameFloat(float(frame.value(field::a).toDouble()), pair.first), qPrintable(what));
        QVERIFY2(sameFloat(float(frame.value(field::b).toDouble()), pair.second), qPrintable(what));
        QCOMPARE(reply.result.members.value(field::type).toString(), QStringLiteral("bytes"));
    }
}

void TestBatchRunner::plainBatchWithAnotherFrameIsNoOk_data()
{
    addPortKinds();
}

// Two writes and a read of the frame: the module frames only once both
// inputs changed, so the second batch (the same A) reads the first frame.
void TestBatchRunner::plainBatchWithAnotherFrameIsNoOk()
{
    QFETCH(bool, async);
    Rig rig;
    rig.port.async = async;
    // The values are passed as text and put into the JSON as they stand, so the numbers in the
    // expected reason match what was sent.
    const auto batch = [](const char *a, const char *b) {
        return commandOf(
            QStringLiteral(
                R"({"ops":[)"
                R"({"op":"write","component":"gorvyMotorControl","object":"inControlA","value":%1},)"
                R"({"op":"write","component":"gorvyMotorControl","object":"inControlB","value":%2},)"
                R"({"op":"read","component":"gorvyMotorControl","object":"outControl"}]})")
                .arg(QLatin1String(a), QLatin1String(b))
                .toUtf8());
    };
    // The component starts at 0 and 0, so both writes change their input and the read finds the
    // new frame.
    Reply reply = rig.run(batch("0.5", "0.25"));
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(reply.result.status, Status::Ok);
    QCOMPARE(reply.results.size(), 3);
    QCOMPARE(reply.results.at(2).bytes, motor::encodeFrame(0.5f, 0.25f));

    // A is 0.5 already, so only B changes and no new frame is made. The read itself succeeds, but
    // it brings back 0.5 and 0.25, which the runner compares with the values this batch wrote.
    reply = rig.run(batch("0.5", "0.1"));
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(reply.result.status, Status::Mismatch);
    QCOMPARE(reply.results.size(), 3);
    QCOMPARE(reply.results.at(2).status, Status::Mismatch);
    QVERIFY2(reply.results.at(2).reason.startsWith(
                 QStringLiteral("outControl holds A 0.5, B 0.25, not A 0.5, B 0.1")),
             qPrintable(reply.results.at(2).reason));
    // The mismatched result still carries the bytes and the decoded frame that were read, so a
    // caller can see what the output really holds.
    QCOMPARE(reply.results.at(2).bytes, motor::encodeFrame(0.5f, 0.25f));
    QVERIFY(reply.results.at(2).members.contains(field::frame));
}

void TestBatchRunner::droppedWriteIsMismatch_data()
{
    QTest::addColumn<bool>("async");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("dropped"); // request number, 1 for the first
    QTest::addColumn<int>("result");  // the index of the result that tells
    const QByteArray drive = driveJson(0.5f, 0.25f);
    const QByteArray batch =
        R"({"ops":[)"
        R"({"op":"write","component":"gorvyMotorControl","object":"inControlA","value":0.5},)"
        R"({"op":"write","component":"gorvyMotorControl","object":"inControlB","value":0.25},)"
        R"({"op":"read","component":"gorvyMotorControl","object":"outControl"}]})";
    for (bool async : {false, true}) {
        // A drive sends five writes, B, A, A, A, B, and then the read as request 6. Numbers 3 and
        // 4 are therefore writes of A, and 5 is the last write of B.
        const char *kind = async ? "async" : "sync";
        // From the component's start (0, 0): dropping the first or second
        // write of a drive changes nothing, as the later ones make up for it.
        for (int n : {3, 4, 5})
            QTest::addRow("%s: drive, write %d", kind, n) << async << drive << n << 0;
        // Request 2 is the write of B. Without it only A has changed and no frame is made, so the
        // read at index 2 is the result that tells.
        QTest::addRow("%s: batch, write B", kind) << async << batch << 2 << 2;
    }
}

void TestBatchRunner::droppedWriteIsMismatch()
{
    QFETCH(bool, async);
    QFETCH(QByteArray, command);
    QFETCH(int, dropped);
    QFETCH(int, result);
    Rig rig;
    rig.port.async = async;
    rig.port.dropWrite(dropped);
    const Command parsed = commandOf(command);
    const Reply reply = rig.run(parsed);
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(reply.result.status, Status::Mismatch);
    // A drive has a single result, the reply's own, and the index in its rows is not used. In a
    // batch the reply takes the status while the reason is looked up at the read.
    const Result &telling = parsed.batch ? reply.results.at(result) : reply.result;
    QCOMPARE(telling.status, Status::Mismatch);
    QVERIFY2(telling.reason.startsWith(QStringLiteral("outControl holds ")),
             qPrintable(telling.reason));
    // The module accepted the requests as far as the runner can tell; the mismatch is the runner's
    // own finding, so it is not marked as coming from the module.
    QVERIFY(!telling.byModule);
}

void TestBatchRunner::firstFailureStopsTheBatch_data()
{
    QTest::addColumn<bool>("async");
    QTest::addColumn<int>("kind"); // an outcome kind, or -1: a wire status
    QTest::addColumn<int>("wire");
    QTest::addColumn<Status>("status");
    for (bool async : {false, true}) {
        const char *k = async ? "async" : "sync";
        QTest::addRow("%s: not readable", k)
            << async << -1 << int(zu::wire::NotReadable) << Status::NotReadable;
        // A wire status the host does not know is mapped to Malformed, and its number goes into
        // the reason.
        QTest::addRow("%s: unknown status", k) << async << -1 << 200 << Status::Malformed;
        QTest::addRow("%s: timed out", k)
            << async << int(RequestOutcome::TimedOut) << 0 << Status::Timeout;
        QTest::addRow("%s: module lost", k)
            << async << int(RequestOutcome::ModuleLost) << 0 << Status::ModuleAbsent;
    }
}

// Op 2 of 3 fails: op 3 never starts, the results end with the failure and
// the reply's status is the failure's.
void TestBatchRunner::firstFailureStopsTheBatch()
{
    QFETCH(bool, async);
    QFETCH(int, kind);
    QFETCH(int, wire);
    QFETCH(Status, status);
    Rig rig;
    rig.port.async = async;
    // Two ways to fail request 2: the module answers with a wire status and a text, or no answer
    // comes and the outcome's kind says why.
    if (kind < 0)
        rig.port.failWith(2, quint8(wire), "refused here");
    else
        rig.port.failWith(2, RequestOutcome::Kind(kind));
    const Reply reply =
        rig.run(commandOf(R"({"ops":[{"op":"ping"},)"
                          R"({"op":"read","component":"gorvyMotorControl","object":"outControl"},)"
                          R"({"op":"describe"}]})"));
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(reply.result.status, status);
    QVERIFY(!reply.result.reason.isEmpty());
    QCOMPARE(reply.results.size(), 2);
    QCOMPARE(reply.results.at(0).status, Status::Ok);
    QCOMPARE(reply.results.at(1).status, status);
    // Only the rows with a wire status had an answer from the module, and that includes the
    // unknown status 200. A timeout or a lost module is reported by the host's side.
    QCOMPARE(reply.results.at(1).byModule, kind < 0);
    // Each op here is one request, so the list also shows that no "describe" was sent after the
    // failure.
    QCOMPARE(names(rig.port.requests), (QStringList{"ping", "read outControl"}));
    if (wire == 200)
        QCOMPARE(reply.result.reason,
                 QStringLiteral("the module answered with the unknown status 200"));
}

void TestBatchRunner::unansweredWriteHasAnUnknownOutcome_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("number"); // the request that gets no reply
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("reason"); // empty: not said to be unknown
    const QByteArray write =
        R"({"op":"write","component":"gorvyMotorControl","object":"inControlA","value":0.5})";
    const QByteArray read = R"({"op":"read","component":"gorvyMotorControl","object":"outControl"})";
    QTest::newRow("a write timed out")
        << write << 1 << int(RequestOutcome::TimedOut)
        << "the outcome is unknown: request 1 failed on purpose";
    QTest::newRow("a write whose module went away")
        << write << 1 << int(RequestOutcome::ModuleLost)
        << "the outcome is unknown: request 1 failed on purpose";
    // The reason is built from the outside in: first that the outcome is unknown, then the step of
    // the drive, then the port's own text. Request 3 of a drive is a write of inControlA.
    QTest::newRow("a drive's third write timed out")
        << driveJson(0.5f, 0.25f) << 3 << int(RequestOutcome::TimedOut)
        << "the outcome is unknown: drive: write inControlA: request 3 failed on purpose";
    QTest::newRow("a read timed out") << read << 1 << int(RequestOutcome::TimedOut) << "";
    // Request 6 is the read at the end of the drive. The five writes before it were answered, so
    // their outcome is known.
    QTest::newRow("a drive's read timed out")
        << driveJson(0.5f, 0.25f) << 6 << int(RequestOutcome::TimedOut) << "";
    // A write that did not leave the host cannot have been taken, so its failure must not be
    // called unknown.
    QTest::newRow("a write never sent") << write << 1 << int(RequestOutcome::NotSent) << "";
}

// A write that got no reply may or may not have been taken: its reason says
// so, for every front-end alike; what only read, or never sent, does not.
void TestBatchRunner::unansweredWriteHasAnUnknownOutcome()
{
    QFETCH(QByteArray, command);
    QFETCH(int, number);
    QFETCH(int, kind);
    QFETCH(QString, reason);
    Rig rig;
    rig.port.failWith(number, RequestOutcome::Kind(kind));
    const Reply reply = rig.run(commandOf(command));
    QVERIFY(rig.oneReply && rig.balanced);
    QVERIFY(reply.result.status != Status::Ok);
    if (reason.isEmpty())
        QVERIFY2(!reply.result.reason.contains(QLatin1String("unknown")),
                 qPrintable(reply.result.reason));
    else
        QCOMPARE(reply.result.reason, reason);
}

void TestBatchRunner::moduleRefusalKeepsItsStatus_data()
{
    QTest::addColumn<bool>("async");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("wire");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("reason");
    for (bool async : {false, true}) {
        const char *k = async ? "async" : "sync";
        // A drive begins with B, so a refusal of request 1 names inControlB and one of request 2
        // names inControlA. The module's text comes last in the reason.
        QTest::addRow("%s: write 1", k)
            << async << 1 << int(zu::wire::NotWritable) << Status::NotWritable
            << "drive: write inControlB: it is busy";
        QTest::addRow("%s: write 2", k)
            << async << 2 << int(zu::wire::Malformed) << Status::Malformed
            << "drive: write inControlA: it is busy";
        QTest::addRow("%s: the read", k)
            << async << 6 << int(zu::wire::NotReadable) << Status::NotReadable
            << "drive: read outControl: it is busy";
    }
}

void TestBatchRunner::moduleRefusalKeepsItsStatus()
{
    QFETCH(bool, async);
    QFETCH(int, number);
    QFETCH(int, wire);
    QFETCH(Status, status);
    QFETCH(QString, reason);
    Rig rig;
    rig.port.async = async;
    rig.port.failWith(number, quint8(wire), "it is busy");
    const Reply reply = rig.run(commandOf(driveJson(0.5f, 0.25f)));
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(reply.result.status, status);
    QCOMPARE(reply.result.reason, reason);
    QVERIFY(reply.result.byModule);
    // Requests are numbered from 1, so the count equals the number of the refused one: 1, 2 or 6.
    QCOMPARE(rig.port.requests.size(), number); // nothing after the refusal, no read-back
}

void TestBatchRunner::refusedBeforeAnythingRuns_data()
{
    QTest::addColumn<bool>("async");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("reasonStart");
    const QByteArray ping = R"({"op":"ping"})";
    for (bool async : {false, true}) {
        const char *k = async ? "async" : "sync";
        QTest::addRow("%s: no module", k)
            << async << false << ping << kLongBoundMs << Status::ModuleAbsent << "no module";
        QTest::addRow("%s: deadline passed", k)
            << async << true << QByteArray(R"({"op":"ping","deadline":"2001-01-01T00:00:00Z"})")
            << kLongBoundMs << Status::Expired
            << "its deadline 2001-01-01T00:00:00.000Z has passed";
        // A bound of 0 is a bound already used up, unlike kNoTimeout, which means that there is
        // none.
        QTest::addRow("%s: no time at all", k)
            << async << true << ping << 0 << Status::Expired << "its time bound of 0 ms";
        // The first two ops are valid, but the third names an unknown object. The ops are resolved
        // before the first one is sent, so one bad op refuses the whole batch; the reason counts
        // from zero, hence ops[2] for the third.
        QTest::addRow("%s: a bad op 3", k)
            << async << true
            << QByteArray(
                   R"({"ops":[{"op":"ping"},)"
                   R"({"op":"write","component":"gorvyMotorControl","object":"inControlA","value":1},)"
                   R"({"op":"read","component":"gorvyMotorControl","object":"nosuch"}]})")
            << kLongBoundMs << Status::UnknownObject << "ops[2]: no object 'nosuch'";
    }
}

// Nothing is held, nothing is sent, one reply without results.
void TestBatchRunner::refusedBeforeAnythingRuns()
{
    QFETCH(bool, async);
    QFETCH(bool, connected);
    QFETCH(QByteArray, command);
    QFETCH(int, timeoutMs);
    QFETCH(Status, status);
    QFETCH(QString, reasonStart);
    Rig rig;
    rig.port.async = async;
    rig.port.connected = connected;
    RunOptions options;
    options.timeoutMs = timeoutMs;
    const Reply reply = rig.run(commandOf(command), options);
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(reply.result.status, status);
    QVERIFY2(reply.result.reason.startsWith(reasonStart), qPrintable(reply.result.reason));
    // Holds for the batch row too: a command refused before it ran is answered as a single result,
    // and its JSON has no list of results.
    QVERIFY(!reply.batch);
    QVERIFY(!replyJson(reply).contains(field::results));
    QCOMPARE(rig.port.holds, 0);
    QVERIFY(rig.port.requests.isEmpty());
    // The write of 1 in the row with the bad third op would have changed this input, so 0 shows
    // that it did not reach the component.
    QCOMPARE(*rig.motor.inControlA.valuePtr, 0.0f);
}

void TestBatchRunner::deadlinePassesMidBatch_data()
{
    addPortKinds();
}

// The deadline passes while the first write is at the module: the second
// op is expired, nothing more is sent (not even a read-back).
void TestBatchRunner::deadlinePassesMidBatch()
{
    QFETCH(bool, async);
    Rig rig;
    rig.port.async = async;
    // The test makes the timer itself and calls runSteps(), so the hook below can watch the same
    // deadline that the runner goes by.
    const QDeadlineTimer deadline(kShortBoundMs);
    // Holds back the answer to the first write until the deadline has passed, so the runner meets
    // an expired deadline just when it turns to the second op. A failed QVERIFY leaves only this
    // lambda.
    rig.port.beforeAnswer = [&deadline](int number) {
        if (number == 1)
            QVERIFY(QTest::qWaitFor([&deadline] { return deadline.hasExpired(); }, kReplyWaitMs));
    };
    // runSteps() takes resolved steps, so the resolving that run() would cover is done here by
    // hand.
    const Resolver resolver(rig.port.description(), rig.port.moduleName());
    QVector<Step> steps;
    Refusal refusal;
    QVERIFY(resolver.resolve(
        commandOf(
            R"({"ops":[)"
            R"({"op":"write","component":"gorvyMotorControl","object":"inControlA","value":1},)"
            R"({"op":"write","component":"gorvyMotorControl","object":"inControlB","value":2}]})"),
        &steps, &refusal));
    const Reply reply = rig.runSteps(steps, true, deadline);
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(reply.result.status, Status::Expired);
    QCOMPARE(reply.results.size(), 2);
    // The first write was answered, late as it was, and keeps its Ok. The second has an Expired
    // result of its own although it was not sent, so the list ends with the failure.
    QCOMPARE(reply.results.at(0).status, Status::Ok);
    QCOMPARE(reply.results.at(1).status, Status::Expired);
    QCOMPARE(names(rig.port.requests), QStringList{"write inControlA"});
    // The request carried what was left of the 1000 ms when it was sent: more than zero, and no
    // more than the whole bound.
    QVERIFY(rig.port.requests.at(0).timeoutMs > 0);
    QVERIFY(rig.port.requests.at(0).timeoutMs <= kShortBoundMs);
    QCOMPARE(rig.port.holds, 1);
}

void TestBatchRunner::eachRequestGetsTheTimeLeft_data()
{
    QTest::addColumn<bool>("async");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("commandDeadline"); // a deadline in the command as well
    for (bool async : {false, true}) {
        const char *k = async ? "async" : "sync";
        QTest::addRow("%s: options' bound", k) << async << kLongBoundMs << false;
        // The options give no bound in this row, so the time left must come from the deadline put
        // into the command, 60 seconds ahead.
        QTest::addRow("%s: the command's deadline, earlier", k) << async << kNoTimeout << true;
        QTest::addRow("%s: no bound at all", k) << async << kNoTimeout << false;
    }
}

void TestBatchRunner::eachRequestGetsTheTimeLeft()
{
    QFETCH(bool, async);
    QFETCH(int, timeoutMs);
    QFETCH(bool, commandDeadline);
    Rig rig;
    rig.port.async = async;
    Command command = commandOf(driveJson(0.5f, 0.25f));
    if (commandDeadline)
        command.deadline = QDateTime::currentDateTimeUtc().addMSecs(kLongBoundMs);
    RunOptions options;
    options.timeoutMs = timeoutMs;
    const Reply reply = rig.run(command, options);
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(reply.result.status, Status::Ok);
    // Five writes and the read of outControl.
    QCOMPARE(rig.port.requests.size(), 6);
    int last = kLongBoundMs;
    for (const ModuleRequest &request : rig.port.requests) {
        if (timeoutMs == kNoTimeout && !commandDeadline) {
            QCOMPARE(request.timeoutMs, kNoTimeout);
            continue;
        }
        // The time left may not grow from one request to the next, as one deadline is shared by
        // all six. Equal values are allowed because several requests can go out within the same
        // millisecond.
        QVERIFY2(request.timeoutMs > 0 && request.timeoutMs <= last,
                 qPrintable(QString::number(request.timeoutMs)));
        last = request.timeoutMs;
    }
}

void TestBatchRunner::readBack_data()
{
    QTest::addColumn<QByteArray>("ops"); // inside a batch
    QTest::addColumn<QStringList>("sent");
    const QByteArray writeA =
        R"({"op":"write","component":"gorvyMotorControl","object":"inControlA","value":0.5})";
    const QByteArray readOut =
        R"({"op":"read","component":"gorvyMotorControl","object":"outControl"})";
    const QByteArray readOutMeta =
        R"({"op":"read","component":"gorvyMotorControl","object":"outControl","meta":5})";
    // The write is followed by a read of outControl that the command did not ask for; the motor
    // component has no other object that is read back.
    QTest::newRow("a write: its component's readable objects")
        << writeA << QStringList{"write inControlA", "read outControl"};
    QTest::newRow("write, then read: not again")
        << writeA + "," + readOut << QStringList{"write inControlA", "read outControl"};
    // The read came before the write and may hold an old value, so it does not spare the read
    // afterwards.
    QTest::newRow("read, then write: read again")
        << readOut + "," + writeA
        << QStringList{"read outControl", "write inControlA", "read outControl"};
    // A read with a meta number is not taken as a read of the object's plain value, so outControl
    // is read once more.
    QTest::newRow("a meta read counts not")
        << writeA + "," + readOutMeta
        << QStringList{"write inControlA", "read outControl", "read outControl"};
    // The drive reads outControl itself after its last write, so a further read would bring
    // nothing new.
    QTest::newRow("a drive: nothing more")
        << driveJson(0.5f, 0.25f)
        << QStringList{"write inControlB", "write inControlA", "write inControlA",
                       "write inControlA", "write inControlB", "read outControl"};
    // The refused write changed nothing and ended the batch, so there is nothing to read back.
    QTest::newRow("a refused write: nothing")
        << QByteArray(
               R"({"op":"write","component":"gorvyMotorControl","object":"outControl","value":"00"})")
        << QStringList{"write outControl"};
    QTest::newRow("reads only: nothing") << readOut << QStringList{"read outControl"};
}

// The reads after the steps feed only the session's values: the reply has
// one result per op.
void TestBatchRunner::readBack()
{
    QFETCH(QByteArray, ops);
    QFETCH(QStringList, sent);
    Rig rig;
    const Command command = commandOf(R"({"ops":[)" + ops + "]}");
    const Reply reply = rig.run(command);
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(names(rig.port.requests), sent);
    // The reads added after the steps get no result of their own, so the results cannot outnumber
    // the ops even where more requests were sent.
    QVERIFY(reply.results.size() <= command.ops.size());
    QCOMPARE(rig.port.log.first(), QStringLiteral("hold"));
    // The release comes after the last request, so the added reads still run under the hold and no
    // other user of the port gets between them and the writes.
    QCOMPARE(rig.port.log.last(), QStringLiteral("release"));
}

// 64 ops answered inside submit() each: the runner loops, so no answer is
// given inside another.
void TestBatchRunner::synchronousAnswersDoNotRecurse()
{
    Rig rig;
    QByteArray ops;
    // Fills a batch up to its largest allowed size; the comma goes before each op but the first.
    for (int i = 0; i < kMaxBatchOps; ++i)
        ops += QByteArray(i ? "," : "") +
               R"({"op":"read","component":"gorvyMotorControl","object":"outControl"})";
    const Reply reply = rig.run(commandOf(R"({"ops":[)" + ops + "]}"));
    QVERIFY(rig.oneReply && rig.balanced);
    QCOMPARE(reply.result.status, Status::Ok);
    QCOMPARE(reply.results.size(), kMaxBatchOps);
    // A runner that started the next op from within the callback of the last would nest deeper
    // with each op, up to 64 levels here. A depth of 1 shows that each answer had returned before
    // the next was given.
    QCOMPARE(rig.port.maxNesting, 1);
}

QTEST_GUILESS_MAIN(TestBatchRunner)
#include "tst_batchrunner.moc"
