// Commands of the daemon's front-ends in the fleet's history through the
// session's audit: a write, a drive and a refused command each recorded for
// the daemon's robot with the front-end's origin, the request in the core's
// dialect (a refused one as received), its status and the drive's frame;
// reads not at all; failures bounded.
#include "history/historyconstants.h"
#include "history/historystore.h"
#include "motor/motordrive.h"
#include "recorder/auditrecorder.h"
#include "session/commandaudit.h"
#include "session/modulesession.h"
#include "tests/support/fakemodule.h"
#include "web/localdashboardbackend.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using recorder::AuditRecorder;

namespace {

// Handed to the backend, to run() and to the recorder alike, so a record under another robot's
// name shows up in commandsRecorded().
const QString kRobot = QStringLiteral("robot-1");
const QString kOrigin = QStringLiteral("dashboard http 127.0.0.1:40000 with the token");
// The text expected in a drive's record for a 0.5 and b 0.25; the row with that pair compares it
// character by character, spaces included.
const QString kFrame = QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D");
constexpr int kReplyTimeoutMs = 2000;
constexpr int kWaitMs = 30000;

// Records are compared as parsed objects, so key order and spacing do not matter. Text that is no
// JSON object gives an empty object.
QJsonObject jsonOf(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

// The daemon's session with a fake module, the dashboard's backend on it,
// and the audit recorded into a store on an SQLite file.
struct AuditFixture
{
    AuditFixture()
    {
        // Port 0 lets the system pick a free port, which connect() reads back from the server. A
        // constructor cannot use QVERIFY, so a failed listen ends the run with qFatal.
        if (!session.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
    }

    static history::HistorySettings settingsIn(const QTemporaryDir &folder)
    {
        history::HistorySettings settings;
        settings.location = folder.filePath(QStringLiteral("history.sqlite"));
        settings.retentionDays = 0;
        return settings;
    }

    // The spy is set up before the module connects, so a refresh that comes during the first wait
    // is already counted. The check for an empty spy then avoids waiting for a second signal that
    // may not come.
    bool connect()
    {
        QSignalSpy refreshed(&session.values(), &core::ValueCache::refreshed);
        module.connectTo(session.server().serverPort());
        return QTest::qWaitFor([this] { return session.server().isModuleConnected(); }, kWaitMs) &&
               (!refreshed.isEmpty() || refreshed.wait(kWaitMs));
    }

    // Submits as a front-end would and turns the event loop until the callback has run. Without an
    // answer it returns the status "no reply", which no data row expects, so the comparison fails.
    QJsonObject run(const QJsonObject &request)
    {
        int calls = 0;
        QJsonObject reply;
        backend.submitFrom(kOrigin, kRobot, request, [&](const QJsonObject &answer) {
            ++calls;
            reply = answer;
        });
        if (!QTest::qWaitFor([&] { return calls > 0; }, kWaitMs))
            return QJsonObject{{QStringLiteral("status"), QStringLiteral("no reply")}};
        return reply;
    }

    // The store answers through a callback, so the query is turned into a blocking call here.
    // After a timeout the list is empty and a warning is logged.
    QVector<history::CommandRecord> commands()
    {
        bool done = false;
        history::AuditResult result;
        history::AuditQuery query;
        query.limit = history::kMaxAuditLimit;
        store.audit(query, [&](const history::AuditResult &answer) {
            result = answer;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, kWaitMs))
            qWarning("no answer from the store");
        return result.commands;
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The folder must exist before the settings name a file in it, and the recorder,
    // which is given pointers to the session's audit and the store, goes before both.
    QTemporaryDir folder;
    history::HistorySettings settings = settingsIn(folder);
    session::ModuleSession session;
    zutest::FakeModule module;
    web::LocalDashboardBackend backend{session, kRobot, kReplyTimeoutMs};
    history::HistoryStore store{settings};
    AuditRecorder recorder{&session.audit(), &store, kRobot};
};

class TestAuditRecorder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commandsRecorded_data();
    void commandsRecorded();
    void writeRequestRecorded();
    void failuresBounded();
};

void TestAuditRecorder::initTestCase()
{
    motor::installHostFormats();
}

void TestAuditRecorder::commandsRecorded_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QByteArray>("recorded"); // JSON; empty: the request as sent; "-": none

    QTest::newRow("a write")
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA","value":0.5})")
        << "ok" << "" << QByteArray();
    QTest::newRow("a drive and its frame")
        << QByteArray(R"({"op":"drive","component":"gorvyMotorControl","a":0.5,"b":0.25})") << "ok"
        << kFrame << QByteArray();
    QTest::newRow("a write refused by the module")
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"outControl","value":"00"})")
        << "not-writable" << "" << QByteArray();
    // The request lacks "object", so it is answered with bad-request; the record must still hold
    // the JSON just as it came in.
    QTest::newRow("refused before it ran: as received")
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","value":0.5})")
        << "bad-request" << "" << QByteArray();
    QTest::newRow("a read: not recorded")
        << QByteArray(R"({"op":"read","component":"gorvyMotorControl","object":"outControl"})")
        << "ok" << "" << QByteArray("-");
}

void TestAuditRecorder::commandsRecorded()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, status);
    QFETCH(QString, frame);
    QFETCH(QByteArray, recorded);
    AuditFixture f;
    QVERIFY(f.connect());
    // Taken before the command is submitted, so the record's time must lie between this and the
    // time of the check. Both ends are inclusive, since everything may happen within one
    // millisecond.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QJsonObject reply = f.run(jsonOf(request));
    QCOMPARE(reply.value(QLatin1String("status")).toString(), status);
    const QVector<history::CommandRecord> commands = f.commands();
    // The reply's status was compared above, so an empty history here means that the read was
    // answered and left no record.
    if (recorded == "-") {
        QVERIFY(commands.isEmpty());
        return;
    }
    QCOMPARE(commands.size(), 1);
    const history::CommandRecord &command = commands.first();
    QCOMPARE(command.robot, kRobot);
    QCOMPARE(command.origin, kOrigin);
    QCOMPARE(jsonOf(command.request.toUtf8()), jsonOf(recorded.isEmpty() ? request : recorded));
    QCOMPARE(command.status, status);
    QCOMPARE(command.frame, frame);
    QVERIFY(command.timeMs >= before && command.timeMs <= QDateTime::currentMSecsSinceEpoch());
}

// A raw write request of the control socket, as its message gives it.
void TestAuditRecorder::writeRequestRecorded()
{
    AuditFixture f;
    QVERIFY(f.connect());
    const quint32 motor = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
    const core::ModuleRequest request = core::ModuleRequest::write(
        motor, QStringLiteral("inControlA"), 0, QByteArray::fromHex("0000003f"));
    bool done = false;
    // The test plays the front-end: it submits the raw request and, in the callback, reports the
    // outcome to the audit itself under the same name it attached with.
    f.session.submit(f.session.attach(QStringLiteral("control client 1")), request, [&](const session::RequestOutcome &outcome) {
        f.session.audit().requestDone(QStringLiteral("control client 1"), request, outcome);
        done = true;
    });
    QVERIFY(QTest::qWaitFor([&] { return done; }, kWaitMs));
    const QVector<history::CommandRecord> commands = f.commands();
    QCOMPARE(commands.size(), 1);
    QCOMPARE(commands.first().origin, QStringLiteral("control client 1"));
    // A raw request is recorded with the component's number and the payload in hex, where the JSON
    // commands above have a name and a value. The cast to double is needed because a quint32 does
    // not convert to a JSON value unambiguously.
    QCOMPARE(jsonOf(commands.first().request.toUtf8()),
             (QJsonObject{{QStringLiteral("op"), QStringLiteral("write")},
                          {QStringLiteral("component"), double(motor)},
                          {QStringLiteral("object"), QStringLiteral("inControlA")},
                          {QStringLiteral("meta"), 0},
                          {QStringLiteral("payload"), QStringLiteral("0000003f")}}));
    QCOMPARE(commands.first().status, QStringLiteral("ok"));
}

// A flood of refusals fills the history no further than its bound; an ok
// write after it is still recorded.
void TestAuditRecorder::failuresBounded()
{
    // No module is connected, as the audit is called directly. The flood is 25 over the bound, so
    // 25 refusals are counted as dropped; the rest and the one ok write make the bound plus 1
    // records.
    AuditFixture f;
    const int flood = AuditRecorder::kMaxFailuresPerWindow + 25;
    for (int i = 0; i < flood; ++i)
        f.session.audit().commandRefused(QStringLiteral("mqtt user@host"), "not json",
                                         core::refused(core::Status::BadRequest, "no JSON"));
    core::Command write;
    QString reason;
    QVERIFY(core::parseCommand(
        QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA","value":1})"),
        &write, &reason));
    // A default Reply stands for success, so this command does not fall under the bound on
    // failures although that is used up by now.
    f.session.audit().commandDone(QStringLiteral("mqtt user@host"), write, core::Reply());
    QCOMPARE(f.recorder.droppedFailures(), qint64(25));
    const QVector<history::CommandRecord> commands = f.commands();
    QCOMPARE(commands.size(), AuditRecorder::kMaxFailuresPerWindow + 1);
    // The newest record comes first: the ok write leads and the oldest refusal ends the list. Its
    // request is kept as received even though it is not JSON.
    QCOMPARE(commands.first().status, QStringLiteral("ok"));
    QCOMPARE(commands.last().request, QStringLiteral("not json"));
}

// The tests wait on sockets, callbacks and signals, so they need an application object with an
// event loop, but no GUI. The class is declared in a .cpp file, hence the .moc include at the end.
QTEST_GUILESS_MAIN(TestAuditRecorder)
#include "tst_auditrecorder.moc"
