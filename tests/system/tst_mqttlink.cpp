// zuhost's link to a robot through a real broker, a test client playing the
// robot's bridge: which replies on the link's reply topic answer a request,
// and the deadline a request carries and what follows from it.
#include "tests/support/linkwait.h"
#include "core/command.h"
#include "fleet/mqttlink.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "tests/support/mosquittobroker.h"
#include "zutools/componentbase.h"
#include "zutools/objectbase.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using fleet::MqttLink;
using session::RequestOutcome;
using mqtt::MqttClient;
using mqtt::MqttMessage;

namespace {

// The expected error texts in the data tables spell this name out ("robot robot1: ..."), so a
// change here has to be made there too.
const QString kRobot = QStringLiteral("robot1");
// Must stay equal to the component name in descriptionPayload(): the tests derive the component id
// and the value topic from this constant, the bridge's description from its own literal.
const QString kMotor = QStringLiteral("gorvyMotorControl");
const QString kFrame = QStringLiteral("7B 00 00 00 3F CD CC CC 3D 03 7D"); // A 0.5, B 0.1
// Upper bound for whatever is expected to come: subscriptions, the module, answered requests. A
// passing run does not wait it out, so it can be generous.
constexpr int kWaitMs = 5000;
// A request the robot leaves unanswered: short, so that the case is quick.
constexpr int kSilentTimeoutMs = 500;
// A reply the test's bridge sends this long after a request's deadline (ms).
constexpr int kPastDeadlineMs = 50;

// The description the bridge publishes for its module: one component with one byte array object,
// outControl. The id is computed from the name with componentIdForName(), the same way the tests
// compute the id they read from or expect in an event, so the two agree without a fixed number.
QByteArray descriptionPayload()
{
    zu::ModuleDescription description;
    description.module = QStringLiteral("Gorvy");
    description.protocol = 1;
    zu::ModuleDescription::Component motor;
    motor.name = QStringLiteral("gorvyMotorControl");
    motor.id = zu::componentIdForName(motor.name);
    motor.objects = {{QStringLiteral("outControl"), 0x03, ObjectBase::ByteArrayType, 0}};
    description.components = {motor};
    return description.toJson();
}

} // namespace

// Each run of a test function, and so each data row, builds its own broker, bridge client and link
// as locals; no retained status or subscription carries over from one row to the next. Qt Test
// pairs a test with its table by name, so a function and its _data slot must be renamed together.
class TestMqttLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void repliesNotAwaitedDropped_data();
    void repliesNotAwaitedDropped();
    void deadline_data();
    void deadline();
    void driveIsOneCommand();
    void statusOutcomes_data();
    void statusOutcomes();
    void valuesAsEvents();
    void brokenConnectionTime_data();
    void brokenConnectionTime();

private:
    // A broker, and `bridge` on it as robot1 with its retained status and
    // description, its cmd subscribed.
    bool startRobot(MosquittoBroker &broker, MqttClient &bridge, mqtt::MqttSettings *settings,
                    QString *error);
};

// Goes in the order the tests depend on: broker, then the bridge's settings, then its
// subscription, and only then the retained status that shows the robot online. A link started
// after this returns can therefore send at once without its command being lost. What the caller
// has put in `settings` beforehand, such as a will, goes into the bridge's connection.
bool TestMqttLink::startRobot(MosquittoBroker &broker, MqttClient &bridge,
                              mqtt::MqttSettings *settings, QString *error)
{
    if (!broker.start(error))
        return false;
    // Written back to the caller, who builds the link from the same settings and so reaches this
    // broker.
    settings->url = broker.url();
    if (!bridge.setSettings(*settings, error))
        return false;
    // In place before connecting, so that the signal cannot be missed.
    QSignalSpy subscribed(&bridge, &MqttClient::subscribed);
    bridge.subscribe(mqtt::fleet::commandTopic(kRobot), 1, MqttClient::NoRetained);
    bridge.connectToBroker();
    // The QTRY macros leave the function with a bare return, which a function returning bool
    // cannot have; hence qWaitFor and an error text for the caller to report.
    if (!QTest::qWaitFor([&] { return subscribed.count() == 1; }, kWaitMs)) {
        *error = QStringLiteral("the bridge did not subscribe");
        return false;
    }
    mqtt::fleet::RobotStatus online;
    online.state = mqtt::fleet::RobotState::Online;
    online.module = QStringLiteral("Gorvy");
    online.since = QDateTime::currentDateTimeUtc();
    // QoS 1 and retained: the link subscribes later than this and gets both messages from the
    // broker's store.
    bridge.publish(mqtt::fleet::statusTopic(kRobot), mqtt::fleet::statusJson(online), 1, true);
    bridge.publish(mqtt::fleet::descriptionTopic(kRobot), descriptionPayload(), 1, true);
    return true;
}

// A skip in initTestCase() skips every test of the class, so a machine without the broker reports
// skipped tests, not failed ones.
void TestMqttLink::initTestCase()
{
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
}

// Both rows expect the second ping to time out. The first row shows that silence alone gives that
// outcome; the second that a reply sent too early does not change it.
void TestMqttLink::repliesNotAwaitedDropped_data()
{
    // What the robot sends beside its reply to the first ping; it leaves the
    // second ping unanswered.
    QTest::addColumn<bool>("replyAhead"); // a reply under the next request's correlation data
    QTest::addColumn<int>("secondOutcome");

    QTest::newRow("nothing more") << false << int(RequestOutcome::TimedOut);
    QTest::newRow("a reply ahead of its request") << true << int(RequestOutcome::TimedOut);
}

// Two pings in a row, of which the bridge answers only the first. In the second row it also sends,
// while the first ping is still waiting, a reply under the number the second will use. A link that
// kept such a reply, or matched on the topic alone, would end the second ping as replied instead
// of timed out.
void TestMqttLink::repliesNotAwaitedDropped()
{
    QFETCH(bool, replyAhead);
    QFETCH(int, secondOutcome);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    mqtt::MqttSettings settings;
    settings.url = broker.url();
    MqttClient bridge;
    QVERIFY2(bridge.setSettings(settings, &error), qPrintable(error));
    QSignalSpy subscribed(&bridge, &MqttClient::subscribed);
    bridge.subscribe(mqtt::fleet::commandTopic(kRobot), 1, MqttClient::NoRetained);
    bridge.connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, kWaitMs);

    QList<MqttMessage> commands;
    QObject::connect(&bridge, &MqttClient::messageReceived, [&](const MqttMessage &m) {
        // Recorded before the early return, so that the unanswered second ping is counted as well.
        commands << m;
        if (commands.size() > 1)
            return;
        auto answer = [&](const QByteArray &correlation) {
            MqttMessage reply;
            reply.topic = m.responseTopic;
            reply.payload = R"({"status":"ok"})";
            reply.qos = 1;
            reply.correlationData = correlation;
            bridge.publish(reply);
        };
        // The correlation data is read as a decimal number: if the first ping carries "7", this
        // reply goes out under "8". It is sent before the real answer on the same topic and QoS,
        // so the link gets it while the first ping is still open.
        if (replyAhead)
            answer(QByteArray::number(m.correlationData.toULongLong() + 1));
        answer(m.correlationData);
    });
    mqtt::fleet::RobotStatus online;
    online.state = mqtt::fleet::RobotState::Online;
    online.module = QStringLiteral("Gorvy");
    online.since = QDateTime::currentDateTimeUtc();
    bridge.publish(mqtt::fleet::statusTopic(kRobot), mqtt::fleet::statusJson(online), 1, true);
    bridge.publish(mqtt::fleet::descriptionTopic(kRobot), descriptionPayload(), 1, true);

    MqttLink link(settings, kRobot);
    QVERIFY2(link.start(&error), qPrintable(error));
    QVERIFY2(linkwait::waitForModule(link, kWaitMs), qPrintable(link.unavailableReason()));

    const RequestOutcome first = linkwait::ping(link, kWaitMs);
    QVERIFY2(first.ok(), qPrintable(first.error));
    // Nobody answers this one, so the whole timeout is waited out; hence the short one.
    const RequestOutcome second = linkwait::ping(link, kSilentTimeoutMs);
    // Shows that the second ping did reach the bridge, so its timeout comes from the missing
    // answer and not from a request that was never sent. The bridge may still have to take the
    // message in, hence the retry.
    QTRY_COMPARE(commands.size(), 2);
    // The reply sent ahead was under the correlation data the second ping had.
    if (replyAhead)
        QCOMPARE(commands.at(1).correlationData,
                 QByteArray::number(commands.at(0).correlationData.toULongLong() + 1));
    QCOMPARE(int(second.kind), secondOutcome);
}

// Both replies arrive equally late; what they say decides the outcome. The link therefore has to
// go on listening for a while after the deadline, or the first row would end as timed out.
void TestMqttLink::deadline_data()
{
    QTest::addColumn<QByteArray>("reply"); // sent just past the request's deadline
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("error");

    // It ran just before its deadline: its reply is heard, the request is
    // not reported as timed out.
    QTest::newRow("ok past the deadline")
        << QByteArray(R"({"status":"ok"})") << int(RequestOutcome::Replied) << "";
    // The time here is the one in the robot's reason, unrelated to the deadline the test's request
    // carries: the link has to pass on what the robot said. The expected text stops at the
    // semicolon because the error is checked with contains() and may go on after it.
    QTest::newRow("expired") << QByteArray(R"({"status":"expired","reason":"its deadline )"
                                           R"(2025-03-01T09:30:17.345Z has passed"})")
                             << int(RequestOutcome::TimedOut)
                             << "robot robot1: the request reached it after its deadline and did "
                                "not run (its deadline 2025-03-01T09:30:17.345Z has passed;";
}

// The bridge reads the deadline out of the ping it receives and times its answer by it, so the
// reply is late by the request's own measure. Afterwards the test checks the outcome and that the
// deadline was made from the timeout given to ping().
void TestMqttLink::deadline()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, outcome);
    QFETCH(QString, error);

    MosquittoBroker broker;
    MqttClient bridge;
    mqtt::MqttSettings settings;
    QString failure;
    QVERIFY2(startRobot(broker, bridge, &settings, &failure), qPrintable(failure));
    QList<mqtt::fleet::Command> commands;
    QObject::connect(&bridge, &MqttClient::messageReceived, [&](const MqttMessage &m) {
        mqtt::fleet::Command command;
        QString reason;
        // A failure here leaves only the lambda: no answer is sent and `commands` stays empty, and
        // the test function itself stops at one of its later checks.
        QVERIFY2(mqtt::fleet::parseCommand(m.payload, &command, &reason), qPrintable(reason));
        commands << command;
        // Past the deadline the request carries, or the reply timeout of one without.
        const QDateTime due = command.deadline.isValid()
                                  ? command.deadline
                                  : QDateTime::currentDateTimeUtc().addMSecs(kSilentTimeoutMs);
        MqttMessage answer;
        answer.topic = m.responseTopic;
        answer.payload = reply;
        answer.qos = 1;
        answer.correlationData = m.correlationData;
        // If 490 ms are left when the ping arrives, the answer goes out after 490 + 50 = 540 ms.
        // The qMax keeps the delay from going negative when the deadline has passed already. With
        // the bridge as context object the timer's call is dropped once the bridge is gone; the
        // answer is copied because the local ends with this handler.
        QTimer::singleShot(int(qMax<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(due))) +
                               kPastDeadlineMs,
                           &bridge, [&bridge, answer] { bridge.publish(answer); });
    });

    MqttLink link(settings, kRobot);
    QVERIFY2(link.start(&failure), qPrintable(failure));
    QVERIFY2(linkwait::waitForModule(link, kWaitMs), qPrintable(link.unavailableReason()));
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const RequestOutcome result = linkwait::ping(link, kSilentTimeoutMs);
    QCOMPARE(int(result.kind), outcome);
    QVERIFY2(result.error.contains(error), qPrintable(result.error));
    QCOMPARE(commands.size(), 1);
    // Stamped with the reply timeout from when it went out (ms as sent).
    QVERIFY(commands.first().deadline.isValid());
    // With `before` at T, the deadline may lie from T + 499 ms up to 500 ms after now. The 1 ms
    // below allows for rounding to whole milliseconds; the upper end is taken after the ping
    // returned, so it is loose by the time the ping took.
    QVERIFY2(commands.first().deadline >= before.addMSecs(kSilentTimeoutMs - 1) &&
                 commands.first().deadline <=
                     QDateTime::currentDateTimeUtc().addMSecs(kSilentTimeoutMs),
             qPrintable(mqtt::fleet::timeText(commands.first().deadline)));
}

// A drive must travel as a single operation that the robot carries out, not as separate steps made
// by the link. The bridge answers every command it gets with the same finished reply, so a link
// that split the drive would still succeed but show up in the message count.
void TestMqttLink::driveIsOneCommand()
{
    MosquittoBroker broker;
    MqttClient bridge;
    mqtt::MqttSettings settings;
    QString failure;
    QVERIFY2(startRobot(broker, bridge, &settings, &failure), qPrintable(failure));
    // arg() replaces both %1, so the text and the value carry the same frame.
    const QByteArray driveReply =
        QStringLiteral("{\"frame\":{\"a\":0.5,\"b\":0.1},\"status\":\"ok\",\"text\":\"%1 (motor "
                       "frame: A 0.5, B 0.1)\",\"type\":\"bytes\",\"value\":\"%1\"}")
            .arg(kFrame)
            .toUtf8();
    QList<MqttMessage> commands;
    QObject::connect(&bridge, &MqttClient::messageReceived, [&](const MqttMessage &m) {
        commands << m;
        MqttMessage answer;
        answer.topic = m.responseTopic;
        answer.payload = driveReply;
        answer.qos = 1;
        answer.correlationData = m.correlationData;
        bridge.publish(answer);
    });

    MqttLink link(settings, kRobot);
    QVERIFY2(link.start(&failure), qPrintable(failure));
    QVERIFY2(linkwait::waitForModule(link, kWaitMs), qPrintable(link.unavailableReason()));
    core::Command command;
    core::Operation drive;
    drive.op = core::Op::Drive;
    drive.component = kMotor;
    drive.a = 0.5;
    drive.b = 0.1;
    command.ops = {drive};
    core::RunOptions options;
    // The bound for the whole command; the link turns it into the deadline checked at the end.
    options.timeoutMs = kWaitMs;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const core::Reply reply = linkwait::runCommand(link, command, options);
    QVERIFY(reply.result.status == core::Status::Ok);
    QCOMPARE(int(reply.result.outcome), int(RequestOutcome::Replied));
    QVERIFY(reply.result.op == core::Op::Drive);
    QCOMPARE(core::hexText(reply.result.bytes), kFrame);
    // The reply's own JSON members must come through as well, beside the bytes decoded from its
    // value.
    QCOMPARE(reply.result.members.value(QLatin1String("frame")).toObject(),
             (QJsonObject{{QStringLiteral("a"), 0.5}, {QStringLiteral("b"), 0.1}}));
    // One cmd message: the drive whole, with the deadline of the bound.
    QCOMPARE(commands.size(), 1);
    // What went over the wire is parsed back and compared with the operation asked for, so the
    // check does not depend on how the JSON is laid out.
    core::Command sent;
    QString reason;
    QVERIFY2(core::parseCommand(commands.first().payload, &sent, &reason), qPrintable(reason));
    QCOMPARE(sent.ops.size(), 1);
    QVERIFY(!sent.batch);
    QVERIFY(sent.ops.first() == drive);
    QVERIFY(sent.deadline.isValid());
    QVERIFY2(sent.deadline >= before.addMSecs(kWaitMs - 1) &&
                 sent.deadline <= QDateTime::currentDateTimeUtc().addMSecs(kWaitMs),
             qPrintable(mqtt::fleet::timeText(sent.deadline)));
}

// The rows fall into two groups. Where the module itself answered, even with a refusal such as
// not-readable, the request counts as replied and the wire status tells the result. Where the
// robot answered in the module's place, there is no wire status, and the outcome and an error text
// naming the robot tell what happened.
void TestMqttLink::statusOutcomes_data()
{
    QTest::addColumn<QByteArray>("reply"); // the robot's reply to a read of outControl
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("wireStatus"); // of a reply the module gave; -1: none
    QTest::addColumn<QString>("error");

    QTest::newRow("ok") << QByteArray(R"({"status":"ok","type":"bytes","value":"7B 7D"})")
                        << int(RequestOutcome::Replied) << int(zu::wire::Ok) << "";
    QTest::newRow("not-readable")
        << QByteArray(R"({"status":"not-readable","reason":"the module answered not-readable"})")
        << int(RequestOutcome::Replied) << int(zu::wire::NotReadable) << "";
    QTest::newRow("too-large")
        << QByteArray(R"({"status":"too-large","reason":"the module answered too-large"})")
        << int(RequestOutcome::Replied) << int(zu::wire::TooLarge) << "";
    // Through the broker a robot without its module is unavailable (exit 7).
    QTest::newRow("module-absent")
        << QByteArray(R"({"status":"module-absent","reason":"no module is connected"})")
        << int(RequestOutcome::RobotUnavailable) << -1 << "robot robot1: module absent";
    QTest::newRow("timeout") << QByteArray(R"({"status":"timeout","reason":"no reply"})")
                             << int(RequestOutcome::TimedOut) << -1
                             << "robot robot1: the module gave no reply in time";
    // Reported as not sent, since the request never got to the module; the robot's reason "no"
    // ends up after the colon.
    QTest::newRow("bad-request") << QByteArray(R"({"status":"bad-request","reason":"no"})")
                                 << int(RequestOutcome::NotSent) << -1
                                 << "robot robot1 refused the request: no";
}

// One read of outControl per row, answered by the bridge with the row's reply whatever the request
// says: what is tested is only how the link translates the status.
void TestMqttLink::statusOutcomes()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, outcome);
    QFETCH(int, wireStatus);
    QFETCH(QString, error);
    MosquittoBroker broker;
    MqttClient bridge;
    mqtt::MqttSettings settings;
    QString failure;
    QVERIFY2(startRobot(broker, bridge, &settings, &failure), qPrintable(failure));
    QObject::connect(&bridge, &MqttClient::messageReceived, [&](const MqttMessage &m) {
        MqttMessage answer;
        answer.topic = m.responseTopic;
        answer.payload = reply;
        answer.qos = 1;
        answer.correlationData = m.correlationData;
        bridge.publish(answer);
    });
    MqttLink link(settings, kRobot);
    QVERIFY2(link.start(&failure), qPrintable(failure));
    QVERIFY2(linkwait::waitForModule(link, kWaitMs), qPrintable(link.unavailableReason()));
    const RequestOutcome result =
        linkwait::read(link, zu::componentIdForName(kMotor), QStringLiteral("outControl"), 0, kWaitMs);
    QCOMPARE(int(result.kind), outcome);
    // Rows with -1 have no answer from the module, so there is no status to compare.
    if (wireStatus >= 0)
        QCOMPARE(int(result.reply.status), wireStatus);
    QVERIFY2(result.error.contains(error), qPrintable(result.error));
    // The reply gives the value as the hex text "7B 7D"; the link has to hand on the two bytes it
    // stands for.
    if (result.ok())
        QCOMPARE(result.reply.data, QByteArray("\x7b\x7d"));
}

// A value the robot publishes on its value topic has to reach the link's users as an event like
// one from a module: component id, object name and bytes. The topic carries the component's name,
// and the event is expected to carry the id that belongs to it.
void TestMqttLink::valuesAsEvents()
{
    MosquittoBroker broker;
    MqttClient bridge;
    mqtt::MqttSettings settings;
    QString failure;
    QVERIFY2(startRobot(broker, bridge, &settings, &failure), qPrintable(failure));
    MqttLink link(settings, kRobot);
    QVERIFY2(link.start(&failure), qPrintable(failure));
    QVERIFY2(linkwait::waitForModule(link, kWaitMs), qPrintable(link.unavailableReason()));
    QSignalSpy events(&link, &session::ModuleLink::eventReceived);
    const QString topic = mqtt::fleet::valueTopic(kRobot, kMotor, QStringLiteral("outControl"));
    const QByteArray value =
        QStringLiteral("{\"seq\":3,\"text\":\"%1\",\"ts\":\"2026-01-02T03:04:05.678Z\",\"type\":"
                       "\"bytes\",\"value\":\"%1\"}")
            .arg(kFrame)
            .toUtf8();
    link.setEventsWanted(true);
    // Published until the link's subscription stands and the value comes.
    QTRY_VERIFY_WITH_TIMEOUT((bridge.publish(topic, value, 1, false), !events.isEmpty()), kWaitMs);
    const zu::wire::EventMessage event = events.first().at(0).value<zu::wire::EventMessage>();
    QCOMPARE(event.componentId, zu::componentIdForName(kMotor));
    QCOMPARE(event.objectName, QStringLiteral("outControl"));
    QCOMPARE(core::hexText(event.value), kFrame);
    // The time is the `ts` from the payload, not the moment the message arrived.
    QCOMPARE(link.lastEventTime().toUTC(),
             QDateTime::fromString(QStringLiteral("2026-01-02T03:04:05.678Z"), Qt::ISODateWithMs));
}

void TestMqttLink::brokenConnectionTime_data()
{
    QTest::addColumn<bool>("watching"); // the link is there when the connection breaks

    QTest::newRow("seen as it breaks") << true;
    QTest::newRow("learnt later from the retained will") << false;
}

// The will is handed to the broker when the bridge connects, so the time in it says nothing about
// when the connection broke. A link that was there at the break is to give the time it heard of
// it; one that starts later is to say that the time is unknown. In neither case may the will's
// time be shown.
void TestMqttLink::brokenConnectionTime()
{
    QFETCH(bool, watching);

    // A bridge whose will carries the time it connected, as the bridge's
    // did: 09:30:12 for a bridge whose connection broke minutes later.
    const QString connectedAt = QStringLiteral("2025-03-01T09:30:12.345Z");
    mqtt::fleet::RobotStatus will;
    will.state = mqtt::fleet::RobotState::ConnectionBroken;
    will.since = QDateTime::fromString(connectedAt, Qt::ISODateWithMs);
    mqtt::MqttSettings settings;
    // Has to be set before startRobot(), because MQTT takes a will only with the connect request.
    settings.will.topic = mqtt::fleet::statusTopic(kRobot);
    settings.will.payload = mqtt::fleet::statusJson(will);
    MosquittoBroker broker;
    // On the heap so that the test can destroy it midway and break the connection.
    auto bridge = std::make_unique<MqttClient>();
    QString failure;
    QVERIFY2(startRobot(broker, *bridge, &settings, &failure), qPrintable(failure));
    // The observer and the link use these settings too. With the will left in, either of them
    // would register the same broken status for robot1 under its own connection.
    settings.will = mqtt::MqttWill();

    // Sees the will come, whoever else is there.
    MqttClient observer;
    QVERIFY2(observer.setSettings(settings, &failure), qPrintable(failure));
    QSignalSpy observed(&observer, &MqttClient::messageReceived);
    QSignalSpy observerSubscribed(&observer, &MqttClient::subscribed);
    // Without retained messages, so that the online status the broker has stored does not count as
    // news.
    observer.subscribe(mqtt::fleet::statusTopic(kRobot), 1, MqttClient::NoRetained);
    observer.connectToBroker();
    // The bridge may go only once this subscription stands, or the observer could miss the will.
    QTRY_COMPARE_WITH_TIMEOUT(observerSubscribed.count(), 1, kWaitMs);

    std::unique_ptr<MqttLink> link;
    // Builds the link from the settings as they are when it is called, so with the broker's
    // address and without the will.
    auto startLink = [&] {
        link = std::make_unique<MqttLink>(settings, kRobot);
        return link->start(&failure);
    };
    // The link has to have seen the robot online first; only then is the broken status a change it
    // witnessed.
    if (watching) {
        QVERIFY2(startLink(), qPrintable(failure));
        QVERIFY2(linkwait::waitForModule(*link, kWaitMs), qPrintable(link->unavailableReason()));
    }
    const QDateTime before = QDateTime::currentDateTimeUtc();
    bridge.reset(); // no DISCONNECT: the broker publishes the will
    QTRY_VERIFY_WITH_TIMEOUT(!observed.isEmpty(), kWaitMs);
    // Started only after the observer has seen the will, so that the link meets the broken status
    // as a stored message. Started earlier, it could still see the break live and the two rows
    // would test the same thing.
    if (!watching)
        QVERIFY2(startLink(), qPrintable(failure));
    // status() is tested first because a link just started may have heard no status yet.
    QTRY_VERIFY_WITH_TIMEOUT(link->status() &&
                                 link->status()->state == mqtt::fleet::RobotState::ConnectionBroken,
                             kWaitMs);
    const QDateTime since = link->status()->since;
    const QString reason = link->unavailableReason();
    QVERIFY2(!reason.contains(connectedAt), qPrintable(reason));
    if (watching) {
        // When the news of the break came, not when the bridge connected.
        QVERIFY2(since.isValid() && since >= before && since <= QDateTime::currentDateTimeUtc(),
                 qPrintable(mqtt::fleet::timeText(since)));
        // The text shown to the user and the status must give the same time.
        QVERIFY2(reason.contains(mqtt::fleet::timeText(since)), qPrintable(reason));
    } else {
        // Kept by the broker from before: nobody knows when it broke.
        QVERIFY2(!since.isValid(), qPrintable(mqtt::fleet::timeText(since)));
        // Compared whole, unlike the other row, since no part of this text varies from run to run.
        QCOMPARE(reason, QStringLiteral("robot robot1 is not connected (connection-broken since "
                                        "unknown)"));
    }
}

// Runs on a QCoreApplication: the links and clients need an event loop but no display.
QTEST_GUILESS_MAIN(TestMqttLink)
#include "tst_mqttlink.moc"
