// zuhost's link to a robot through a real broker, a test client playing the
// robot's bridge: which replies on the link's reply topic answer a request.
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
};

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

QTEST_GUILESS_MAIN(TestMqttLink)
#include "tst_mqttlink.moc"
