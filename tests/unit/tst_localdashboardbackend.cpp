/*
 * Runs Qt Test cases against LocalDashboardBackend on top of a ModuleSession that listens on the
 * loopback interface. The module side is a FakeModule, except in the stale-state drive test, which
 * connects a GorvyModule. Requests are built as JSON by small helpers and submitted to the
 * backend, and the answers arrive by callback while the test spins the event loop. The checks then
 * look at the reply, the backend's snapshot and signals, and the packets or objects held by the
 * module. Connecting makes the session read values by itself, so a test that counts changes or
 * packets first waits for those reads and only then creates its spy or clears its list.
 */
#include "tests/support/controlwait.h"
#include "tests/support/linkwait.h"
#include "core/valuecodec.h"
#include "control/controlclient.h"
#include "control/controlserver.h"
#include "web/localdashboardbackend.h"
#include "module/gorvymodule.h"
#include "motor/gorvymotorcomponent.h"
#include "motor/motordrive.h"
#include "motor/motorframe.h"
#include "tests/support/fakemodule.h"
#include "tests/support/hostwrite.h"
#include "tests/support/testbytes.h"
#include "zutools/valueformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using web::LocalDashboardBackend;
using session::ModuleSession;
using zutest::FakeModule;

namespace {

// The one robot name the backend is built with. A request for another name, such as robot-2 in the
// tables below, is refused as bad-request even with a module online.
const QString kRobot = QStringLiteral("robot-1");
// Also the default component of op(). Joined to an object name with a slash it gives the key of a
// value, as in gorvyMotorControl/outControl.
const QString kMotor = QStringLiteral("gorvyMotorControl");
// The frame for A 0.5 and B 0.25 as hex text. Tests that expect it must drive exactly this pair.
const QString kFrame = QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D");
// A command's bound: now the whole command's, read-back included, from its
// arrival (a drive is six requests), so that only a silent module reaches it.
constexpr int kReplyTimeoutMs = 2000;
// Bound on the tests' own waits. It is five times kReplyTimeoutMs, so the backend's timeout reply
// arrives well before a test gives up waiting for an answer.
constexpr int kWaitMs = 10000;

// The component is a JSON value rather than a string because a request may name it by text or by
// numeric id. Undefined, not null, marks an absent value.
QJsonObject op(const QString &name, const QString &object = QString(),
               const QJsonValue &value = QJsonValue::Undefined,
               const QJsonValue &component = kMotor)
{
    QJsonObject request{{QStringLiteral("op"), name}};
    // Without an object the component is left out too, default or not, so op("ping") is exactly
    // {"op":"ping"}. The log line expected for the unknown robot depends on that.
    if (!object.isEmpty()) {
        request.insert(QStringLiteral("component"), component);
        request.insert(QStringLiteral("object"), object);
    }
    if (!value.isUndefined())
        request.insert(QStringLiteral("value"), value);
    return request;
}

QJsonObject batch(const QJsonArray &ops)
{
    return QJsonObject{{QStringLiteral("ops"), ops}};
}

// A drive spelled out as three operations. The order matters: the read comes last so that it
// returns the frame made from both writes, and the tests take the last result as the outcome.
QJsonObject drive(double a, double b)
{
    return batch({op(QStringLiteral("write"), QStringLiteral("inControlA"), a),
                  op(QStringLiteral("write"), QStringLiteral("inControlB"), b),
                  op(QStringLiteral("read"), QStringLiteral("outControl"))});
}

// The page's Send: the core's drive.
QJsonObject driveOp(double a, double b)
{
    // Its reply carries the frame, value and text at the top level, where the batch made by
    // drive() puts them in the last entry of results.
    return QJsonObject{{QStringLiteral("op"), QStringLiteral("drive")},
                       {QStringLiteral("component"), kMotor},
                       {QStringLiteral("a"), a},
                       {QStringLiteral("b"), b}};
}

// The names come back in sorted order, so an expected list compared with this one has to be
// written in alphabetical order too.
QStringList keysOf(const QJsonObject &object)
{
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

using History = QVector<QPair<float, float>>;

} // namespace

// The daemon's module session with a fake module and the dashboard's backend
// over it.
struct BackendFixture
{
    // Port 0 lets the system pick a free port, so runs side by side do not collide. A failure ends
    // the process, because a QVERIFY here would only leave the constructor and the test would
    // carry on without a listener.
    BackendFixture()
    {
        if (!session.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
    }

    // The module in, and the session's reads of every readable value done.
    bool connect()
    {
        // The spy exists before the connection starts, since the refresh may finish while the
        // first wait below is still spinning. QSignalSpy::wait only notices new emissions, so the
        // return line first checks whether one was already recorded.
        QSignalSpy refreshed(&session.values(), &core::ValueCache::refreshed);
        module.connectTo(session.server().serverPort());
        return QTest::qWaitFor([this] { return session.server().isModuleConnected(); }, kWaitMs) &&
               (!refreshed.isEmpty() || refreshed.wait(kWaitMs));
    }

    // Submits and waits for the one reply.
    QJsonObject run(const QString &robot, const QJsonObject &request)
    {
        // Turns the callback into a return value. The statuses "no reply" and "twice" are made up
        // here, so that a caller comparing the status fails with a text that tells what went
        // wrong.
        int calls = 0;
        QJsonObject reply;
        backend.submit(robot, request, [&](const QJsonObject &answer) {
            ++calls;
            reply = answer;
        });
        if (!QTest::qWaitFor([&] { return calls > 0; }, kWaitMs))
            return QJsonObject{{QStringLiteral("status"), QStringLiteral("no reply")}};
        // Gives the event loop one more turn, so that a second call of the callback that is
        // already queued is counted before the verdict.
        QTest::qWait(0);
        return calls == 1 ? reply
                          : QJsonObject{{QStringLiteral("status"), QStringLiteral("twice")}};
    }

    // Reads the snapshot, which is what the backend holds now, independent of the signals it has
    // sent. Only the first robot is looked at.
    QString state() const
    {
        const QJsonArray robots = backend.snapshot().value(QLatin1String("robots")).toArray();
        return robots.first()[QLatin1String("status")][QLatin1String("state")].toString();
    }

    // The key has the form component/object. A key the snapshot lacks gives an empty object, so
    // tests use isEmpty() to wait until a value has been published.
    QJsonObject value(const QString &key) const
    {
        const QJsonArray robots = backend.snapshot().value(QLatin1String("robots")).toArray();
        return robots.first()[QLatin1String("values")][key].toObject();
    }

    // The order of these members counts: the backend is initialised with the session, so the
    // session has to be declared first. Destruction runs in reverse, and the backend is gone
    // before the session it works on.
    ModuleSession session;
    FakeModule module;
    LocalDashboardBackend backend{session, kRobot, kReplyTimeoutMs};
};

// Qt Test runs the private slots in the order of declaration, and a slot with a _data twin once
// for each row. The tests that need a session build their own on the stack, so no connection or
// value carries over from one row to the next.
class TestLocalDashboardBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void statusFollowsTheModule();
    void requestsGetTheModulesAnswer_data();
    void requestsGetTheModulesAnswer();
    void parsedSubmitRunsAsSubmitFrom_data();
    void parsedSubmitRunsAsSubmitFrom();
    void batchStopsAtTheFirstFailure();
    void writeReadsTheComponentBack();
    void batchesAtOnceRunOneAfterTheOther();
    void eventsBecomeValues();
    void lostModuleAndTimeout();
    void valueShapes_data();
    void valueShapes();
    void driveFromAStaleState_data();
    void driveFromAStaleState();
    void otherFrontEndsWritesAreValues();
    void moduleRestartForgetsWhatItCannotRead();
    void replyDialect_data();
    void replyDialect();
};

void TestLocalDashboardBackend::initTestCase()
{
    // initTestCase runs once before the first test, so what is installed here is in place for all
    // the texts compared later.
    motor::installHostFormats();
}

// Follows one module through absent, online and absent again, with exactly one statusChanged for
// each transition.
void TestLocalDashboardBackend::statusFollowsTheModule()
{
    BackendFixture f;
    QSignalSpy status(&f.backend, &web::DashboardBackend::statusChanged);
    QSignalSpy description(&f.backend, &web::DashboardBackend::descriptionChanged);
    QCOMPARE(f.state(), QStringLiteral("module-absent"));
    const QJsonArray robots = f.backend.snapshot().value(QLatin1String("robots")).toArray();
    QVERIFY(robots.first()[QLatin1String("description")].isNull());
    // Without a module even a ping is answered, with module-absent. The expected status also shows
    // that the request does not sit until the timeout.
    QCOMPARE(f.run(kRobot, op(QStringLiteral("ping"))).value(QLatin1String("status")),
             QStringLiteral("module-absent"));

    QVERIFY(f.connect());
    // No waiting compare is needed: connect() returns after the session's refresh, and by then
    // both the status and the description must have been announced, once each.
    QCOMPARE(status.count(), 1);
    const QJsonObject online = status.first().at(1).toJsonObject();
    QCOMPARE(online.value(QLatin1String("state")), QStringLiteral("online"));
    QCOMPARE(online.value(QLatin1String("module")), QStringLiteral("Gorvy"));
    // The trailing Z marks the time as UTC in ISO 8601, so a page in another time zone can convert
    // it.
    QVERIFY(online.value(QLatin1String("since")).toString().endsWith(QLatin1Char('Z')));
    QCOMPARE(description.count(), 1);
    const QJsonArray components =
        description.first().at(1).toJsonObject().value(QLatin1String("components")).toArray();
    // JSON numbers are doubles, which hold any 32-bit id exactly, so comparing for equality is
    // sound here.
    QCOMPARE(components.first()[QLatin1String("id")].toDouble(),
             double(zu::componentIdForName(kMotor)));
    // The readable objects are read at once: the page opens with values.
    QTRY_COMPARE(f.value(QStringLiteral("gorvyLDSControl/comport"))[QLatin1String("text")],
                 QStringLiteral("\"COM19\""));

    // abort() closes the socket at once and discards unsent data, so the session learns of the
    // loss from the connection alone.
    f.module.socket.abort();
    QTRY_COMPARE(f.state(), QStringLiteral("module-absent"));
    QCOMPARE(status.count(), 2);
    // isNull() is false for a missing member, so the module member has to be present and hold
    // null.
    QVERIFY(status.last().at(1).toJsonObject().value(QLatin1String("module")).isNull());
}

void TestLocalDashboardBackend::requestsGetTheModulesAnswer_data()
{
    QTest::addColumn<QString>("robot");
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QString>("status");
    // Left empty for rows whose reply has no text. A missing member reads as an empty string, so
    // the comparison then also proves that there is none.
    QTest::addColumn<QString>("text"); // of the (last) result, when it has one

    const QString write = QStringLiteral("write");
    const QString read = QStringLiteral("read");
    // This row and the next ask for the same drive in its two forms and must end in the same text,
    // first as the last result of a batch, then in the reply itself.
    QTest::newRow("drive batch") << kRobot << drive(0.5, 0.25) << "ok"
                                 << kFrame + QStringLiteral(" (motor frame: A 0.5, B 0.25)");
    QTest::newRow("drive") << kRobot << driveOp(0.5, 0.25) << "ok"
                           << kFrame + QStringLiteral(" (motor frame: A 0.5, B 0.25)");
    // The id travels as a JSON number, and the component is found by it just as by its name.
    QTest::newRow("component by id")
        << kRobot
        << op(read, QStringLiteral("comport"), QJsonValue::Undefined,
              double(zu::componentIdForName(QStringLiteral("gorvyLDSControl"))))
        << "ok"
        << "\"COM19\"";
    // The text form of a string value is quoted, so COM3 is expected back as "COM3" with the
    // quotes included.
    QTest::newRow("text written")
        << kRobot
        << batch({op(write, QStringLiteral("comport"), QStringLiteral("COM3"),
                     QStringLiteral("gorvyLDSControl")),
                  op(read, QStringLiteral("comport"), QJsonValue::Undefined,
                     QStringLiteral("gorvyLDSControl"))})
        << "ok"
        << "\"COM3\"";
    // A description is structured and has no text. The test body looks into its value separately.
    QTest::newRow("describe") << kRobot << op(QStringLiteral("describe")) << "ok"
                              << "";
    QTest::newRow("not writable") << kRobot << op(write, QStringLiteral("outControl"), kFrame)
                                  << "not-writable"
                                  << "";
    QTest::newRow("not readable") << kRobot << op(read, QStringLiteral("inControlA"))
                                  << "not-readable"
                                  << "";
    QTest::newRow("unknown component")
        << kRobot << op(read, QStringLiteral("x"), QJsonValue::Undefined, QStringLiteral("nothing"))
        << "unknown-component"
        << "";
    QTest::newRow("unknown object")
        << kRobot << op(read, QStringLiteral("nothing")) << "unknown-object"
        << "";
    // A string is acceptable for a float only if it reads as a number: "fast" is refused here,
    // while "0.5" is taken in the reply dialect table.
    QTest::newRow("text for a float")
        << kRobot << op(write, QStringLiteral("inControlA"), QStringLiteral("fast"))
        << "bad-request"
        << "";
    // JSON has no literal for infinity, so it can only arrive as a string. It is refused although
    // it names a floating-point value.
    QTest::newRow("non-finite float")
        << kRobot << op(write, QStringLiteral("inControlA"), QStringLiteral("inf")) << "bad-request"
        << "";
    // Conversion does not work the other way round: the number 3 is not turned into the text "3"
    // for a text object.
    QTest::newRow("number for a text")
        << kRobot << op(write, QStringLiteral("comport"), 3, QStringLiteral("gorvyLDSControl"))
        << "bad-request"
        << "";
    // The ping itself is valid and the module is online, so only the robot's name can cause the
    // refusal.
    QTest::newRow("unknown robot")
        << QStringLiteral("robot-2") << op(QStringLiteral("ping")) << "bad-request"
        << "";
}

void TestLocalDashboardBackend::requestsGetTheModulesAnswer()
{
    QFETCH(QString, robot);
    QFETCH(QJsonObject, request);
    QFETCH(QString, status);
    QFETCH(QString, text);
    BackendFixture f;
    QVERIFY(f.connect());
    const QJsonObject reply = f.run(robot, request);
    QCOMPARE(reply.value(QLatin1String("status")).toString(), status);
    const QJsonArray results = reply.value(QLatin1String("results")).toArray();
    // A single operation is answered by the reply itself and a batch by its results array. Falling
    // back to the reply lets one comparison serve both forms.
    const QJsonObject last = results.isEmpty() ? reply : results.last().toObject();
    QCOMPARE(last.value(QLatin1String("text")).toString(), text);
    // The two components are gorvyMotorControl and gorvyLDSControl.
    if (request.value(QLatin1String("op")) == QStringLiteral("describe"))
        QCOMPARE(last[QLatin1String("value")][QLatin1String("components")].toArray().size(), 2);
    // One result for each operation holds only for a batch that succeeded; a failing one stops
    // early and returns fewer.
    if (request.contains(QLatin1String("ops")) && status == QLatin1String("ok"))
        QCOMPARE(results.size(), request.value(QLatin1String("ops")).toArray().size());
}

void TestLocalDashboardBackend::parsedSubmitRunsAsSubmitFrom_data()
{
    QTest::addColumn<QString>("robot");
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QString>("status");
    // An empty text means that no line at all may be logged.
    QTest::addColumn<QString>("logged"); // the daemon's log line, after "command from ORIGIN: "

    // The whole batch makes one line, with its operations in order and a single status at the end.
    // The read is listed because it belongs to the batch.
    QTest::newRow("drive batch")
        << kRobot << drive(0.5, 0.25) << "ok"
        << "batch [write gorvyMotorControl.inControlA 0.5; write gorvyMotorControl.inControlB "
           "0.25; read gorvyMotorControl.outControl] -> ok";
    QTest::newRow("write") << kRobot << op(QStringLiteral("write"), QStringLiteral("inControlA"), 0.75)
                           << "ok"
                           << "write gorvyMotorControl.inControlA 0.75 -> ok";
    // A read on its own leaves no line in the log, unlike the same read inside the batch above.
    QTest::newRow("read") << kRobot << op(QStringLiteral("read"), QStringLiteral("outControl"))
                          << "ok" << QString();
    // A refused request is logged as its compact JSON followed by the status and the reason.
    QTest::newRow("unknown robot")
        << QStringLiteral("robot-2") << op(QStringLiteral("ping")) << "bad-request"
        << "request {\"op\":\"ping\"} -> bad-request: no robot named robot-2";
}

// The dashboard's server hands over the command it parsed: the same reply
// and the same line in the daemon's log as a submit the backend parses.
void TestLocalDashboardBackend::parsedSubmitRunsAsSubmitFrom()
{
    QFETCH(QString, robot);
    QFETCH(QJsonObject, request);
    QFETCH(QString, status);
    QFETCH(QString, logged);
    BackendFixture f;
    QVERIFY(f.connect());
    // Created after the connection is up, so the exact comparison at the end covers only lines
    // logged from here on.
    QSignalSpy lines(&f.session.audit(), &session::CommandAudit::lineLogged);
    core::Command command;
    QString reason;
    // Parsing must succeed for the unknown robot as well: the robot's name is no part of the
    // command, and it is the backend that refuses it.
    QVERIFY(core::parseCommand(request, &command, &reason));

    // Two origins make the two log lines distinguishable, so the final comparison shows which
    // entry point logged what.
    const QStringList origins{QStringLiteral("page one"), QStringLiteral("page two")};
    QJsonObject replies[2];
    for (int i = 0; i < 2; ++i) {
        int calls = 0;
        auto done = [&, i](const QJsonObject &answer) {
            ++calls;
            replies[i] = answer;
        };
        if (i == 0)
            f.backend.submitFrom(origins[i], robot, request, done);
        else
            f.backend.submitParsed(origins[i], robot, request, command, done);
        // The second submission starts only after the first was answered. This fixes the order of
        // the log lines, and it keeps calls and done alive for as long as the callback needs them.
        QVERIFY(QTest::qWaitFor([&] { return calls > 0; }, kWaitMs));
        QCOMPARE(calls, 1);
    }
    for (const QJsonObject &reply : replies) {
        QCOMPARE(reply.value(QLatin1String("status")).toString(), status);
        // The replies are compared by status, member names and number of results, not member by
        // member.
        QCOMPARE(keysOf(reply), keysOf(replies[0]));
        QCOMPARE(reply.value(QLatin1String("results")).toArray().size(),
                 replies[0].value(QLatin1String("results")).toArray().size());
    }
    // For the single write this expects "command from page one: write gorvyMotorControl.inControlA
    // 0.75 -> ok" and then the same line for page two. Comparing whole lists also catches a
    // surplus line.
    QStringList expected;
    if (!logged.isEmpty()) {
        for (const QString &origin : origins)
            expected << QStringLiteral("command from %1: %2").arg(origin, logged);
    }
    QStringList got;
    for (const QList<QVariant> &line : qAsConst(lines))
        got << line.at(0).toString();
    QCOMPARE(got, expected);
}

void TestLocalDashboardBackend::batchStopsAtTheFirstFailure()
{
    BackendFixture f;
    QVERIFY(f.connect());
    // Forgets the reads made while connecting, so the packets examined below come from this batch.
    f.module.received.clear();
    const QJsonObject reply =
        f.run(kRobot, batch({op(QStringLiteral("write"), QStringLiteral("inControlA"), 0.5),
                             op(QStringLiteral("write"), QStringLiteral("outControl"), kFrame),
                             op(QStringLiteral("write"), QStringLiteral("inControlB"), 0.25)}));
    QCOMPARE(reply.value(QLatin1String("status")), QStringLiteral("not-writable"));
    const QJsonArray results = reply.value(QLatin1String("results")).toArray();
    // Three operations give two results: the write that went through and the one that failed. The
    // third has no entry, and the batch as a whole takes the status of the failure.
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(0)[QLatin1String("status")], QStringLiteral("ok"));
    QCOMPARE(results.at(1)[QLatin1String("status")], QStringLiteral("not-writable"));
    // B never reached the module; the read-back of the written component did.
    QTRY_VERIFY(!f.module.received.isEmpty());
    for (const KMRPacket &packet : qAsConst(f.module.received)) {
        zu::wire::WriteMessage write;
        // The packet type is checked before parsing, since the read requests of the read-back are
        // in the same list and their bodies are not writes.
        if (packet.type == zu::wire::Write && zu::wire::parseWrite(packet.body, write))
            QVERIFY(write.objectName != QLatin1String("inControlB"));
    }
}

void TestLocalDashboardBackend::writeReadsTheComponentBack()
{
    BackendFixture f;
    QVERIFY(f.connect());
    // Waits for the value read at connection time, so that the changes recorded by the spy below
    // stem from the writes.
    QTRY_VERIFY(!f.value(kMotor + QStringLiteral("/outControl")).isEmpty());
    QSignalSpy values(&f.backend, &web::DashboardBackend::valueChanged);
    // Two single writes, no read: the frame comes from the read-back.
    QCOMPARE(f.run(kRobot, op(QStringLiteral("write"), QStringLiteral("inControlA"), 0.5))
                 .value(QLatin1String("status")),
             QStringLiteral("ok"));
    QCOMPARE(f.run(kRobot, op(QStringLiteral("write"), QStringLiteral("inControlB"), 0.25))
                 .value(QLatin1String("status")),
             QStringLiteral("ok"));
    // The read-back may finish after the write has been answered, hence a waiting compare. The
    // frame holds both inputs, so A from the first write has to survive the second.
    QTRY_COMPARE(f.value(kMotor + QStringLiteral("/outControl"))[QLatin1String("value")], kFrame);
    const QJsonObject frame = f.value(kMotor + QStringLiteral("/outControl"));
    QCOMPARE(frame[QLatin1String("frame")][QLatin1String("a")].toDouble(), 0.5);
    QVERIFY(!values.isEmpty());
    QCOMPARE(values.last().at(0).toString(), kRobot);
    // The last change is the frame and not the input just written: the read-back follows the
    // write.
    QCOMPARE(values.last().at(1).toString(), kMotor + QStringLiteral("/outControl"));
}

void TestLocalDashboardBackend::batchesAtOnceRunOneAfterTheOther()
{
    BackendFixture f;
    QVERIFY(f.connect());
    QTRY_VERIFY(!f.value(QStringLiteral("gorvyLDSControl/comport")).isEmpty());
    const QString lds = QStringLiteral("gorvyLDSControl");
    const QStringList written{QStringLiteral("COM1"), QStringLiteral("COM2"),
                              QStringLiteral("COM3")};
    // Several pages at once, each writing and reading back the same object:
    // each read sees its own batch's write, and the replies come in order.
    QVector<QJsonObject> replies;
    // Submits all three batches without returning to the event loop in between, so they are
    // pending together and the backend has to queue them.
    for (const QString &port : written)
        f.backend.submit(kRobot,
                         batch({op(QStringLiteral("write"), QStringLiteral("comport"), port, lds),
                                op(QStringLiteral("read"), QStringLiteral("comport"),
                                   QJsonValue::Undefined, lds)}),
                         [&replies](const QJsonObject &reply) { replies.append(reply); });
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), written.size(), kWaitMs);
    for (int i = 0; i < written.size(); ++i) {
        QCOMPARE(replies.at(i).value(QLatin1String("status")), QStringLiteral("ok"));
        const QJsonArray results = replies.at(i).value(QLatin1String("results")).toArray();
        QCOMPARE(results.size(), 2);
        // If the batches were interleaved, a read could return another batch's port, for example
        // COM3 in the first reply. In order, the texts are "COM1", "COM2" and "COM3".
        QCOMPARE(results.last()[QLatin1String("text")].toString(),
                 QStringLiteral("\"%1\"").arg(written.at(i)));
    }
}

void TestLocalDashboardBackend::eventsBecomeValues()
{
    BackendFixture f;
    QVERIFY(f.connect());
    // Both objects must have been read once before the spy is created; a late initial read would
    // otherwise be counted as an event.
    QTRY_VERIFY(!f.value(QStringLiteral("gorvyLDSControl/comport")).isEmpty());
    QTRY_VERIFY(!f.value(kMotor + QStringLiteral("/outControl")).isEmpty());
    QSignalSpy values(&f.backend, &web::DashboardBackend::valueChanged);
    // Taken from a different object than the one the event changes, so the comparison below also
    // requires seq to keep rising across objects.
    const double seqBefore =
        f.value(QStringLiteral("gorvyLDSControl/comport"))[QLatin1String("seq")].toDouble();
    f.module.sendEvent(zu::componentIdForName(kMotor), QStringLiteral("outControl"),
                       motor::encodeFrame(-1.0f, 0.1f));
    QTRY_COMPARE(values.count(), 1);
    const QJsonObject value = values.first().at(2).toJsonObject();
    QCOMPARE(value[QLatin1String("type")], QStringLiteral("bytes"));
    // The frame stores floats, and 0.1f is not exactly 0.1. The text has to show the short form
    // 0.1 and not the digits of the widened double.
    QVERIFY(value[QLatin1String("text")].toString().endsWith(
        QStringLiteral("(motor frame: A -1, B 0.1)")));
    QVERIFY(value[QLatin1String("seq")].toDouble() > seqBefore);
    // An event of an object the description does not hold is no value.
    f.module.sendEvent(zu::componentIdForName(kMotor), QStringLiteral("ghost"), QByteArray("x"));
    // Sent after the ghost event on the same connection, so once this one shows up the ghost has
    // been handled as well. A count of 2 and not 3 proves that it was dropped. Empty bytes are
    // still a known value, shown as (empty).
    f.module.sendEvent(zu::componentIdForName(kMotor), QStringLiteral("outControl"), QByteArray());
    QTRY_COMPARE(values.count(), 2);
    QCOMPARE(values.last().at(2).toJsonObject()[QLatin1String("text")], QStringLiteral("(empty)"));
}

void TestLocalDashboardBackend::lostModuleAndTimeout()
{
    BackendFixture f;
    QVERIFY(f.connect());
    QTRY_VERIFY(!f.value(kMotor + QStringLiteral("/outControl")).isEmpty());
    f.module.holdReplies = true;
    // With the replies held back, the backend's own limit of 2000 ms ends the command, well inside
    // the 10000 ms that run() waits.
    const QJsonObject timedOut = f.run(kRobot, drive(0.5, 0.25));
    QCOMPARE(timedOut.value(QLatin1String("status")), QStringLiteral("timeout"));
    // Its write may or may not have been taken: the reason says so.
    QVERIFY2(timedOut.value(QLatin1String("reason")).toString().startsWith(
                 QStringLiteral("the outcome is unknown: ")),
             qPrintable(timedOut.value(QLatin1String("reason")).toString()));

    // A module that goes away under a request: module-absent, once.
    f.module.disconnectOnRequest = true;
    QCOMPARE(f.run(kRobot, drive(0.5, 0.25)).value(QLatin1String("status")),
             QStringLiteral("module-absent"));
    // The reply may come before the state has changed, so the state is waited for and not read
    // just once.
    QTRY_COMPARE(f.state(), QStringLiteral("module-absent"));
}

void TestLocalDashboardBackend::valueShapes_data()
{
    QTest::addColumn<quint8>("typeCode");
    // Zero in the text and bytes rows, whose values are three and two bytes long, so there it is
    // not a length that the bytes must match.
    QTest::addColumn<quint16>("size");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("float") << quint8(ObjectBase::RealType) << quint16(4)
                           << QByteArray::fromHex("0000003f") << QJsonValue(0.5) << "0.5";
    // JSON has no number for NaN, so the value becomes the string "nan".
    QTest::newRow("float nan") << quint8(ObjectBase::RealType) << quint16(4)
                               << QByteArray::fromHex("0000c07f") << QJsonValue("nan") << "nan";
    // Two bytes cannot be a four-byte float. The value falls back to hex text instead of a made-up
    // number, and the expected text is taken from the formatter itself.
    QTest::newRow("float short") << quint8(ObjectBase::RealType) << quint16(4)
                                 << QByteArray::fromHex("0000") << QJsonValue("00 00")
                                 << zu::valueformat::formatValue(QByteArray(2, '\0'),
                                                                 ObjectBase::RealType, 4);
    // Markup characters pass through unchanged; the decoder does no HTML escaping.
    QTest::newRow("text") << quint8(ObjectBase::TextType) << quint16(0) << QByteArray("<b>")
                          << QJsonValue("<b>") << "\"<b>\"";
    QTest::newRow("bytes") << quint8(ObjectBase::ByteArrayType) << quint16(0)
                           << QByteArray::fromHex("01ff") << QJsonValue("01 FF") << "01 FF";
}

void TestLocalDashboardBackend::valueShapes()
{
    QFETCH(quint8, typeCode);
    QFETCH(quint16, size);
    QFETCH(QByteArray, bytes);
    QFETCH(QJsonValue, value);
    QFETCH(QString, text);
    const zu::ModuleDescription::Object object{QStringLiteral("o"), ObjectBase::Readable, typeCode,
                                               size};
    // The values the backend gives are the core's.
    const core::ValueType type = core::valueType(object);
    const QJsonObject json = core::decode(type, bytes);
    QCOMPARE(json.value(QLatin1String("value")), value);
    QCOMPARE(json.value(QLatin1String("text")).toString(), text);
    QCOMPARE(json.value(QLatin1String("type")).toString(), zu::valueformat::typeName(object));
    // What the fleet gets as a value reads back as the same bytes.
    QByteArray back;
    QString reason;
    // Leaves out float rows whose value is a string, here "nan" and "00 00", since they are not
    // expected to encode back. The text and bytes rows do take the round trip although their
    // values are strings.
    if (value.isDouble() || typeCode != ObjectBase::RealType) {
        QVERIFY2(core::encode(type, value, &back, &reason), qPrintable(reason));
        QCOMPARE(back, bytes);
    }
}

// The real module (its motor component's own rule: a frame once both inputs
// were reported changed since the last one) left in a stale state, then the
// page's Sends of a day: each is ok with the frame of its own pair, and
// leaves exactly that pair and nothing pending.
void TestLocalDashboardBackend::driveFromAStaleState_data()
{
    QTest::addColumn<QString>("staleInput"); // written alone before: left pending
    QTest::addColumn<float>("staleValue");
    QTest::addColumn<History>("history");

    // The pairs include the awkward steps: from 0.5, 0.25 to 0.5, 0.1 only B changes, and the
    // final 0, 0 repeats the pair before it, so neither input changes. A frame is due each time
    // all the same.
    const History sends = {{0.5f, 0.25f}, {0.5f, 0.1f}, {0.7f, 0.7f},
                           {0.3f, 0.4f},  {0.0f, 0.0f}, {0.0f, 0.0f}};
    QTest::newRow("nothing pending") << QString() << 0.0f << sends;
    QTest::newRow("A pending") << QStringLiteral("inControlA") << 0.9f << sends;
    QTest::newRow("B pending") << QStringLiteral("inControlB") << 0.1f << sends;
    // The pending B already equals the target of the first send, 0.25, so writing that target
    // alone would not change B.
    QTest::newRow("B pending at its first target")
        << QStringLiteral("inControlB") << 0.25f << sends;
}

void TestLocalDashboardBackend::driveFromAStaleState()
{
    QFETCH(QString, staleInput);
    QFETCH(float, staleValue);
    QFETCH(History, history);

    // The parts are set up by hand because BackendFixture brings a FakeModule, which does not have
    // the motor component examined here.
    ModuleSession session;
    QVERIFY(session.listen(QHostAddress::LocalHost, 0));
    LocalDashboardBackend backend{session, kRobot, kReplyTimeoutMs};
    // Has to exist before tryConnect(), for the same reason as in the fixture's connect().
    QSignalSpy refreshed(&session.values(), &core::ValueCache::refreshed);
    GorvyModule module(QStringLiteral("127.0.0.1"), QString::number(session.server().serverPort()));
    module.tryConnect();
    QVERIFY(QTest::qWaitFor([&] { return session.server().isModuleConnected(); }, kWaitMs));
    QVERIFY(!refreshed.isEmpty() || refreshed.wait(kWaitMs));
    auto *motor = qobject_cast<GorvyMotorComponent *>(
        module.components.value(zu::componentIdForName(kMotor)));
    QVERIFY(motor);
    if (!staleInput.isEmpty()) {
        // Writes to the component directly and not through the backend, leaving one input changed
        // without its partner.
        QVERIFY(zutest::hostWrite(*motor, staleInput, zutest::floatBytes(staleValue)));
        // Guards the row's premise: if nothing were pending here, the row would only repeat the
        // case without a stale input.
        QVERIFY(motor->pendingA || motor->pendingB);
    }

    // The sends share one module, so each starts from whatever the one before left behind.
    for (const auto &pair : history) {
        int calls = 0;
        QJsonObject reply;
        backend.submit(kRobot, driveOp(pair.first, pair.second), [&](const QJsonObject &answer) {
            ++calls;
            reply = answer;
        });
        QTRY_VERIFY_WITH_TIMEOUT(calls > 0, kWaitMs);
        QCOMPARE(calls, 1);
        const QString where = QStringLiteral("A %1, B %2").arg(pair.first).arg(pair.second);
        QVERIFY2(reply.value(QLatin1String("status")) == QStringLiteral("ok"),
                 qPrintable(where + QLatin1String(": ") +
                            QString::fromUtf8(QJsonDocument(reply).toJson())));
        const QJsonObject frame = reply.value(QLatin1String("frame")).toObject();
        // Narrowed to float before comparing: 0.1f widened to double is not the double 0.1, but
        // both narrow to the same float.
        QCOMPARE(float(frame.value(QLatin1String("a")).toDouble()), pair.first);
        QCOMPARE(float(frame.value(QLatin1String("b")).toDouble()), pair.second);
        QCOMPARE(reply.value(QLatin1String("value")).toString(),
                 core::hexText(motor::encodeFrame(pair.first, pair.second)));
        // Exactly the pair at the module, nothing pending.
        QCOMPARE(*motor->outControl.valuePtr, motor::encodeFrame(pair.first, pair.second));
        QCOMPARE(*motor->inControlA.valuePtr, pair.first);
        QCOMPARE(*motor->inControlB.valuePtr, pair.second);
        QVERIFY2(!motor->pendingA && !motor->pendingB, qPrintable(where));
        // And in the values the pages see.
        const std::optional<core::CachedValue> out =
            session.values().value(zu::componentIdForName(kMotor), QStringLiteral("outControl"));
        // Both conditions come before the use of the bytes: the lookup may return nothing, and an
        // entry can exist without its value being known.
        QVERIFY(out && out->known);
        QCOMPARE(out->bytes, motor::encodeFrame(pair.first, pair.second));
    }
}

// A write of another front-end (a zuhost client on the control socket)
// reaches the page as a value, as the module's events and the page's own do.
void TestLocalDashboardBackend::otherFrontEndsWritesAreValues()
{
    BackendFixture f;
    QVERIFY(f.connect());
    // Holds the control socket under a fresh path. Declared before the server, so the directory is
    // removed only after the server is destroyed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Works on the fixture's own session, which is the only link between the client's write and
    // the backend.
    control::ControlServer control(f.session);
    QString error;
    QCOMPARE(control.listen(dir.filePath(QStringLiteral("control.sock")), &error),
             control::ControlServer::ListenResult::Listening);
    control::ControlClient client;
    QCOMPARE(controlwait::connect(client, control.path(), &error),
             control::ControlClient::ConnectResult::Connected);
    // Created after connect() has seen the refresh, so the first change it records is expected to
    // be the client's write.
    QSignalSpy values(&f.backend, &web::DashboardBackend::valueChanged);
    const quint32 lds = zu::componentIdForName(QStringLiteral("gorvyLDSControl"));
    QVERIFY(linkwait::write(client, lds, QStringLiteral("comport"), 0, QByteArray("COM7")).ok());
    QTRY_VERIFY_WITH_TIMEOUT(!values.isEmpty(), kWaitMs);
    QCOMPARE(values.first().at(0).toString(), kRobot);
    QCOMPARE(values.first().at(1).toString(), QStringLiteral("gorvyLDSControl/comport"));
    QCOMPARE(values.first().at(2).toJsonObject()[QLatin1String("text")],
             QStringLiteral("\"COM7\""));
    QCOMPARE(f.value(QStringLiteral("gorvyLDSControl/comport"))[QLatin1String("value")],
             QStringLiteral("COM7"));
}

// A module that comes back is read again: what cannot be read (a write-only
// input) shows as unknown, the frame as the new module holds it.
void TestLocalDashboardBackend::moduleRestartForgetsWhatItCannotRead()
{
    BackendFixture f;
    QVERIFY(f.connect());
    const QString inA = kMotor + QStringLiteral("/inControlA");
    const QString out = kMotor + QStringLiteral("/outControl");
    QCOMPARE(f.run(kRobot, op(QStringLiteral("write"), QStringLiteral("inControlA"), 0.5))
                 .value(QLatin1String("status")),
             QStringLiteral("ok"));
    // inControlA cannot be read, so the value shown can only come from the write that was
    // accepted.
    QCOMPARE(f.value(inA)[QLatin1String("value")].toDouble(), 0.5);
    const double outSeq = f.value(out)[QLatin1String("seq")].toDouble();

    f.module.socket.abort();
    QTRY_COMPARE_WITH_TIMEOUT(f.state(), QStringLiteral("module-absent"), kWaitMs);
    // Starts after the loss was noticed, so what it records belongs to the time from here to the
    // checks below.
    QSignalSpy values(&f.backend, &web::DashboardBackend::valueChanged);
    FakeModule restarted;
    // Set before connecting, so that the session's first reads find it. It differs from what the
    // old module held, which makes a leftover value visible.
    restarted.findObject(zu::componentIdForName(kMotor), QStringLiteral("outControl"))->value =
        motor::encodeFrame(0.3f, 0.4f);
    QSignalSpy refreshed(&f.session.values(), &core::ValueCache::refreshed);
    restarted.connectTo(f.session.server().serverPort());
    QVERIFY(refreshed.wait(kWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(f.state(), QStringLiteral("online"), kWaitMs);

    // Keeps the latest change for each key, as a page applying the signals in order would.
    QHash<QString, QJsonObject> last;
    for (const QList<QVariant> &change : qAsConst(values))
        last.insert(change.at(1).toString(), change.at(2).toJsonObject());
    QVERIFY2(last.contains(inA), "inControlA was not published again");
    // Null has to be present as a member, since isNull() is false for a missing one. The 0.5
    // written to the old module must not survive.
    QVERIFY(last.value(inA).value(QLatin1String("value")).isNull());
    QCOMPARE(last.value(inA).value(QLatin1String("text")), QStringLiteral("(unknown)"));
    QVERIFY(f.value(inA).value(QLatin1String("value")).isNull());
    QVERIFY2(last.contains(out), "outControl was not read again");
    QVERIFY(last.value(out).value(QLatin1String("text")).toString().endsWith(
        QStringLiteral("(motor frame: A 0.3, B 0.4)")));
    // Numbering goes on across the restart, so a page can tell the new frame from the one it
    // already has.
    QVERIFY(last.value(out).value(QLatin1String("seq")).toDouble() > outSeq);
    // Looks for a read request for outControl at the new module, which proves that the frame was
    // asked for and not taken from memory.
    bool read = false;
    for (const KMRPacket &packet : qAsConst(restarted.received)) {
        zu::wire::ReadMessage message;
        read = read || (packet.type == zu::wire::Read && zu::wire::parseRead(packet.body, message) &&
                        message.objectName == QLatin1String("outControl"));
    }
    QVERIFY(read);
}

// The one dialect of docs/api.md: the members of each reply.
void TestLocalDashboardBackend::replyDialect_data()
{
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("reason"); // exact, when not empty
    // Undefined stands for a reply without a value: looking up a missing member gives Undefined,
    // so the two compare equal.
    QTest::addColumn<QJsonValue>("value");

    const QString read = QStringLiteral("read");
    const QString write = QStringLiteral("write");
    // The frame member appears only for this object; the float rows below list the same members
    // without it.
    QTest::newRow("read of the frame")
        << op(read, QStringLiteral("outControl")) << "ok"
        << QStringList{"frame", "status", "text", "type", "value"} << QString()
        << QJsonValue(kFrame);
    QTest::newRow("unknown component")
        << op(read, QStringLiteral("x"), QJsonValue::Undefined, QStringLiteral("nothing"))
        << "unknown-component" << QStringList{"reason", "status"}
        << "no component 'nothing' in module Gorvy (components: gorvyMotorControl, "
           "gorvyLDSControl)"
        << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("unknown object")
        << op(read, QStringLiteral("nothing")) << "unknown-object"
        << QStringList{"reason", "status"}
        << "no object 'nothing' in component gorvyMotorControl (objects: inControlA, "
           "inControlB, outControl)"
        << QJsonValue(QJsonValue::Undefined);
    // The object holds a float, yet the reply must say 0.1 and not the longer decimal of the
    // nearest float.
    QTest::newRow("write: as stored")
        << op(write, QStringLiteral("inControlA"), 0.1) << "ok"
        << QStringList{"status", "text", "type", "value"} << QString() << QJsonValue(0.1);
    // The string is converted before it is stored, so the reply gives the number 0.5 and not the
    // text that was sent.
    QTest::newRow("write of a string")
        << op(write, QStringLiteral("inControlB"), QStringLiteral("0.5")) << "ok"
        << QStringList{"status", "text", "type", "value"} << QString() << QJsonValue(0.5);
    // No exact reason is given here, so the test only demands that there is one.
    QTest::newRow("refused by the module")
        << op(write, QStringLiteral("outControl"), kFrame) << "not-writable"
        << QStringList{"reason", "status"} << QString() << QJsonValue(QJsonValue::Undefined);
}

void TestLocalDashboardBackend::replyDialect()
{
    QFETCH(QJsonObject, request);
    QFETCH(QString, status);
    QFETCH(QStringList, keys);
    QFETCH(QString, reason);
    QFETCH(QJsonValue, value);
    BackendFixture f;
    // Seeded before the connection, so the read row finds the frame of kFrame without any drive.
    f.module.findObject(zu::componentIdForName(kMotor), QStringLiteral("outControl"))->value =
        motor::encodeFrame(0.5f, 0.25f);
    QVERIFY(f.connect());
    const QJsonObject reply = f.run(kRobot, request);
    QCOMPARE(reply.value(QLatin1String("status")).toString(), status);
    QCOMPARE(keysOf(reply), keys);
    if (!reason.isEmpty())
        QCOMPARE(reply.value(QLatin1String("reason")).toString(), reason);
    // Holds for each refusal, whether or not its row gives the exact wording.
    if (status != QLatin1String("ok"))
        QVERIFY(!reply.value(QLatin1String("reason")).toString().isEmpty());
    QCOMPARE(reply.value(QLatin1String("value")), value);
}

// Runs with a QCoreApplication, enough for sockets and timers and without need of a display. The
// .moc include is needed because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestLocalDashboardBackend)
#include "tst_localdashboardbackend.moc"
