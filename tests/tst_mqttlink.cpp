// zuhost's link to a robot through a real broker, a test client playing the
// robot's bridge: which replies on the link's reply topic answer a request,
// and the deadline a request carries and what follows from it.
#include "host/mqttlink.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "testsupport/mosquittobroker.h"
#include "zutools/componentbase.h"
#include "zutools/objectbase.h"

#include <QSignalSpy>
#include <QtTest>

using host::MqttLink;
using host::RequestOutcome;
using zu::MqttClient;
using zu::MqttMessage;

namespace {

const QString kRobot = QStringLiteral("robot1");
constexpr int kWaitMs = 5000;
// A request the robot leaves unanswered: short, so that the case is quick.
constexpr int kSilentTimeoutMs = 500;
// A reply the test's bridge sends this long after a request's deadline (ms).
constexpr int kPastDeadlineMs = 50;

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

class TestMqttLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void repliesNotAwaitedDropped_data();
    void repliesNotAwaitedDropped();
    void deadline_data();
    void deadline();

private:
    // A broker, and `bridge` on it as robot1 with its retained status and
    // description, its cmd subscribed.
    bool startRobot(MosquittoBroker &broker, MqttClient &bridge, zu::MqttSettings *settings,
                    QString *error);
};

bool TestMqttLink::startRobot(MosquittoBroker &broker, MqttClient &bridge,
                              zu::MqttSettings *settings, QString *error)
{
    if (!broker.start(error))
        return false;
    settings->url = broker.url();
    if (!bridge.setSettings(*settings, error))
        return false;
    QSignalSpy subscribed(&bridge, &MqttClient::subscribed);
    bridge.subscribe(zu::fleet::commandTopic(kRobot), 1, MqttClient::NoRetained);
    bridge.connectToBroker();
    if (!QTest::qWaitFor([&] { return subscribed.count() == 1; }, kWaitMs)) {
        *error = QStringLiteral("the bridge did not subscribe");
        return false;
    }
    zu::fleet::RobotStatus online;
    online.state = zu::fleet::RobotState::Online;
    online.module = QStringLiteral("Gorvy");
    online.since = QDateTime::currentDateTimeUtc();
    bridge.publish(zu::fleet::statusTopic(kRobot), zu::fleet::statusJson(online), 1, true);
    bridge.publish(zu::fleet::descriptionTopic(kRobot), descriptionPayload(), 1, true);
    return true;
}

void TestMqttLink::initTestCase()
{
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
}

void TestMqttLink::repliesNotAwaitedDropped_data()
{
    // What the robot sends beside its reply to the first ping; it leaves the
    // second ping unanswered.
    QTest::addColumn<bool>("replyAhead"); // a reply under the next request's correlation data
    QTest::addColumn<int>("secondOutcome");

    QTest::newRow("nothing more") << false << int(RequestOutcome::TimedOut);
    QTest::newRow("a reply ahead of its request") << true << int(RequestOutcome::TimedOut);
}

void TestMqttLink::repliesNotAwaitedDropped()
{
    QFETCH(bool, replyAhead);
    QFETCH(int, secondOutcome);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    zu::MqttSettings settings;
    settings.url = broker.url();
    MqttClient bridge;
    QVERIFY2(bridge.setSettings(settings, &error), qPrintable(error));
    QSignalSpy subscribed(&bridge, &MqttClient::subscribed);
    bridge.subscribe(zu::fleet::commandTopic(kRobot), 1, MqttClient::NoRetained);
    bridge.connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, kWaitMs);

    QList<MqttMessage> commands;
    QObject::connect(&bridge, &MqttClient::messageReceived, [&](const MqttMessage &m) {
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
        if (replyAhead)
            answer(QByteArray::number(m.correlationData.toULongLong() + 1));
        answer(m.correlationData);
    });
    zu::fleet::RobotStatus online;
    online.state = zu::fleet::RobotState::Online;
    online.module = QStringLiteral("Gorvy");
    online.since = QDateTime::currentDateTimeUtc();
    bridge.publish(zu::fleet::statusTopic(kRobot), zu::fleet::statusJson(online), 1, true);
    bridge.publish(zu::fleet::descriptionTopic(kRobot), descriptionPayload(), 1, true);

    MqttLink link(settings, kRobot);
    QVERIFY2(link.start(&error), qPrintable(error));
    QVERIFY2(link.waitForModule(kWaitMs), qPrintable(link.unavailableReason()));

    const RequestOutcome first = link.ping(kWaitMs);
    QVERIFY2(first.ok(), qPrintable(first.error));
    const RequestOutcome second = link.ping(kSilentTimeoutMs);
    QTRY_COMPARE(commands.size(), 2);
    // The reply sent ahead was under the correlation data the second ping had.
    if (replyAhead)
        QCOMPARE(commands.at(1).correlationData,
                 QByteArray::number(commands.at(0).correlationData.toULongLong() + 1));
    QCOMPARE(int(second.kind), secondOutcome);
}

void TestMqttLink::deadline_data()
{
    QTest::addColumn<QByteArray>("reply"); // sent just past the request's deadline
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("error");

    // It ran just before its deadline: its reply is heard, the request is
    // not reported as timed out.
    QTest::newRow("ok past the deadline")
        << QByteArray(R"({"status":"ok"})") << int(RequestOutcome::Replied) << "";
    QTest::newRow("expired") << QByteArray(R"({"status":"expired","reason":"its deadline )"
                                           R"(2025-03-01T09:30:17.345Z has passed"})")
                             << int(RequestOutcome::TimedOut)
                             << "robot robot1: the request reached it after its deadline and did "
                                "not run (its deadline 2025-03-01T09:30:17.345Z has passed;";
}

void TestMqttLink::deadline()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, outcome);
    QFETCH(QString, error);

    MosquittoBroker broker;
    MqttClient bridge;
    zu::MqttSettings settings;
    QString failure;
    QVERIFY2(startRobot(broker, bridge, &settings, &failure), qPrintable(failure));
    QList<zu::fleet::Command> commands;
    QObject::connect(&bridge, &MqttClient::messageReceived, [&](const MqttMessage &m) {
        zu::fleet::Command command;
        QString reason;
        QVERIFY2(zu::fleet::parseCommand(m.payload, &command, &reason), qPrintable(reason));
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
        QTimer::singleShot(int(qMax<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(due))) +
                               kPastDeadlineMs,
                           &bridge, [&bridge, answer] { bridge.publish(answer); });
    });

    MqttLink link(settings, kRobot);
    QVERIFY2(link.start(&failure), qPrintable(failure));
    QVERIFY2(link.waitForModule(kWaitMs), qPrintable(link.unavailableReason()));
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const RequestOutcome result = link.ping(kSilentTimeoutMs);
    QCOMPARE(int(result.kind), outcome);
    QVERIFY2(result.error.contains(error), qPrintable(result.error));
    QCOMPARE(commands.size(), 1);
    // Stamped with the reply timeout from when it went out (ms as sent).
    QVERIFY(commands.first().deadline.isValid());
    QVERIFY2(commands.first().deadline >= before.addMSecs(kSilentTimeoutMs - 1) &&
                 commands.first().deadline <=
                     QDateTime::currentDateTimeUtc().addMSecs(kSilentTimeoutMs),
             qPrintable(zu::fleet::timeText(commands.first().deadline)));
}

QTEST_GUILESS_MAIN(TestMqttLink)
#include "tst_mqttlink.moc"
