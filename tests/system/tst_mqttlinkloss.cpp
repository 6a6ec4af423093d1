// zuhost's link to a robot through a real broker, a test client playing a
// bridge that leaves commands unanswered: requests and commands in flight
// end exactly once when the broker goes or the link is destroyed, and a
// wait for the module ends once the broker reports the robot away.
#include "core/command.h"
#include "fleet/mqttlink.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "tests/support/linkwait.h"
#include "tests/support/mosquittobroker.h"
#include "zutools/componentbase.h"
#include "zutools/objectbase.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using core::ModuleRequest;
using fleet::MqttLink;
using mqtt::MqttClient;
using mqtt::MqttMessage;
using session::RequestOutcome;

namespace {

const QString kRobot = QStringLiteral("robot1");
// Generous: only a fault reaches it.
constexpr int kWaitMs = 10000;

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

core::Command commandOf(const QByteArray &json)
{
    core::Command command;
    QString reason;
    if (!core::parseCommand(json, &command, &reason))
        qFatal("bad command in the test: %s", qPrintable(reason));
    return command;
}

// What each submission got, by label.
struct Completions
{
    MqttLink::Completion request(const QString &label)
    {
        return [this, label](const RequestOutcome &outcome) {
            ++counts[label];
            outcomes.insert(label, outcome);
        };
    }
    MqttLink::ReplyHandler command(const QString &label)
    {
        return [this, label](const core::Reply &reply) {
            ++counts[label];
            replies.insert(label, reply);
        };
    }
    int total() const
    {
        int sum = 0;
        for (int count : counts)
            sum += count;
        return sum;
    }

    QHash<QString, int> counts;
    QHash<QString, RequestOutcome> outcomes;
    QHash<QString, core::Reply> replies;
};

} // namespace

class TestMqttLinkLoss : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void inFlightWhenLost_data();
    void inFlightWhenLost();
    void robotAwayEndsTheWait();

private:
    // The broker, and `bridge` on it as robot1 in `state`, its commands
    // collected in `commands` and never answered.
    bool startRobot(MosquittoBroker &broker, MqttClient &bridge, mqtt::fleet::RobotState state,
                    QList<MqttMessage> *commands, QString *error);
};

bool TestMqttLinkLoss::startRobot(MosquittoBroker &broker, MqttClient &bridge,
                                  mqtt::fleet::RobotState state, QList<MqttMessage> *commands,
                                  QString *error)
{
    if (!broker.start(error))
        return false;
    mqtt::MqttSettings settings;
    settings.url = broker.url();
    if (!bridge.setSettings(settings, error))
        return false;
    QSignalSpy subscribed(&bridge, &MqttClient::subscribed);
    bridge.subscribe(mqtt::fleet::commandTopic(kRobot), 1, MqttClient::NoRetained);
    QObject::connect(&bridge, &MqttClient::messageReceived,
                     [commands](const MqttMessage &message) { *commands << message; });
    bridge.connectToBroker();
    if (!QTest::qWaitFor([&] { return subscribed.count() == 1; }, kWaitMs)) {
        *error = QStringLiteral("the bridge did not subscribe");
        return false;
    }
    mqtt::fleet::RobotStatus status;
    status.state = state;
    status.module = QStringLiteral("Gorvy");
    status.since = QDateTime::currentDateTimeUtc();
    bridge.publish(mqtt::fleet::statusTopic(kRobot), mqtt::fleet::statusJson(status), 1, true);
    bridge.publish(mqtt::fleet::descriptionTopic(kRobot), descriptionPayload(), 1, true);
    return true;
}

void TestMqttLinkLoss::initTestCase()
{
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
}

void TestMqttLinkLoss::inFlightWhenLost_data()
{
    QTest::addColumn<bool>("destroyLink"); // else the broker stops
    QTest::newRow("the broker stops") << false;
    QTest::newRow("the link is destroyed") << true;
}

// A request and a write command the robot leaves unanswered end once each
// as RobotUnavailable, the write as one that may have run.
void TestMqttLinkLoss::inFlightWhenLost()
{
    QFETCH(bool, destroyLink);

    MosquittoBroker broker;
    MqttClient bridge;
    QList<MqttMessage> commands;
    QString error;
    QVERIFY2(startRobot(broker, bridge, mqtt::fleet::RobotState::Online, &commands, &error),
             qPrintable(error));
    mqtt::MqttSettings settings;
    settings.url = broker.url();
    auto link = std::make_unique<MqttLink>(settings, kRobot);
    QVERIFY2(link->start(&error), qPrintable(error));
    QVERIFY2(linkwait::waitForModule(*link, kWaitMs), qPrintable(link->unavailableReason()));

    Completions done;
    link->submit(ModuleRequest::ping(kWaitMs), done.request(QStringLiteral("ping")));
    core::RunOptions options;
    options.timeoutMs = kWaitMs;
    link->submitCommand(
        commandOf(R"({"op":"write","component":"gorvyMotorControl","object":"outControl","value":"7B"})"),
        options, done.command(QStringLiteral("write")));
    QTRY_COMPARE_WITH_TIMEOUT(commands.size(), 2, kWaitMs);
    QCOMPARE(done.total(), 0);

    if (destroyLink) {
        link.reset();
        QCOMPARE(done.total(), 2);
    } else {
        broker.stop();
        QTRY_COMPARE_WITH_TIMEOUT(done.total(), 2, kWaitMs);
    }
    QCOMPARE(done.counts.value(QStringLiteral("ping")), 1);
    QCOMPARE(done.counts.value(QStringLiteral("write")), 1);
    QCOMPARE(done.outcomes.value(QStringLiteral("ping")).kind, RequestOutcome::RobotUnavailable);
    const core::Reply write = done.replies.value(QStringLiteral("write"));
    QCOMPARE(write.result.outcome, RequestOutcome::RobotUnavailable);
    if (!destroyLink)
        QVERIFY2(write.result.reason.contains(QLatin1String("the outcome is unknown")),
                 qPrintable(write.result.reason));
    QCoreApplication::processEvents(); // what is queued runs: no second completion
    QCOMPARE(done.total(), 2);
}

// Waiting without a limit, a robot the broker reports away ends the wait
// at once, without a module.
void TestMqttLinkLoss::robotAwayEndsTheWait()
{
    MosquittoBroker broker;
    MqttClient bridge;
    QList<MqttMessage> commands;
    QString error;
    QVERIFY2(startRobot(broker, bridge, mqtt::fleet::RobotState::ModuleAbsent, &commands, &error),
             qPrintable(error));
    mqtt::MqttSettings settings;
    settings.url = broker.url();
    MqttLink link(settings, kRobot);
    QVERIFY2(link.start(&error), qPrintable(error));
    int calls = 0;
    bool connected = true;
    link.awaitModule(MqttLink::kWaitForever, [&](bool isConnected) {
        ++calls;
        connected = isConnected;
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWaitMs);
    QVERIFY(!connected);
    QVERIFY(link.status()); // ended by the robot's status
    QVERIFY2(link.unavailableReason().contains(QLatin1String("module absent")),
             qPrintable(link.unavailableReason()));
}

QTEST_GUILESS_MAIN(TestMqttLinkLoss)
#include "tst_mqttlinkloss.moc"
