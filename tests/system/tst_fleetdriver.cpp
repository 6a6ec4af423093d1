// gorvy-fleetdriver drive against a real broker and a client that plays one
// robot's bridge: a reply that comes twice is counted as executed twice, a
// wrong reply is printed escaped, and a bad number on the command line is
// refused before anything is sent.
#include "motor/motorframe.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "tests/support/mosquittobroker.h"
#include "zutools/valueformat.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

using mqtt::MqttClient;
using mqtt::MqttMessage;

namespace {

const QString kRobot = QStringLiteral("r1");
constexpr int kWaitMs = 5000;  // for a client to connect or subscribe
constexpr int kRunMs = 30000;  // for a whole run of the driver
constexpr int kExitFailed = 1; // the driver's exit statuses
constexpr int kExitUsage = 2;
// A text that would drive a terminal: CSI (U+009B) as one C1 character.
const QString kTerminalControl = QStringLiteral("\u009b31m");
constexpr char kCsiByte = char(0x9B);

// How the fake robot answers each command.
enum class Answer { Once, Twice, Wrong };

// The driver's summary line: "commands sent N, answered ..., executed late
// or twice N".
qint64 summaryCount(const QByteArray &output, const QString &label)
{
    const QRegularExpression pattern(QRegularExpression::escape(label) + QStringLiteral(" (\\d+)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(output));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

} // namespace

Q_DECLARE_METATYPE(Answer)

class TestFleetDriver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void badNumbers_data();
    void badNumbers();
};

void TestFleetDriver::initTestCase()
{
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
}

void TestFleetDriver::answers_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("every command answered once") << Answer::Once << 0;
    QTest::newRow("every command answered twice") << Answer::Twice << kExitFailed;
    QTest::newRow("a wrong frame with a terminal control") << Answer::Wrong << kExitFailed;
}

void TestFleetDriver::answers()
{
    QFETCH(Answer, answer);
    QFETCH(int, exitCode);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    mqtt::MqttSettings settings;
    settings.url = broker.url();
    MqttClient robot;
    QVERIFY2(robot.setSettings(settings, &error), qPrintable(error));
    QObject::connect(&robot, &MqttClient::messageReceived, &robot, [&](const MqttMessage &message) {
        mqtt::fleet::Command command;
        QString why;
        if (!mqtt::fleet::parseCommand(message.payload, &command, &why) || command.ops.size() != 3)
            return;
        const QByteArray frame = motor::encodeFrame(float(command.ops.at(0).value.toDouble()),
                                                    float(command.ops.at(1).value.toDouble()));
        mqtt::fleet::Result read;
        read.members.insert(core::field::value, answer == Answer::Wrong
                                                        ? kTerminalControl
                                                        : zu::valueformat::toHex(frame));
        MqttMessage reply;
        reply.topic = message.responseTopic;
        reply.payload = mqtt::fleet::batchReplyJson({mqtt::fleet::Result(), mqtt::fleet::Result(), read});
        reply.qos = 1;
        reply.correlationData = message.correlationData;
        robot.publish(reply);
        if (answer == Answer::Twice)
            robot.publish(reply);
    });
    QSignalSpy subscribed(&robot, &MqttClient::subscribed);
    robot.subscribe(mqtt::fleet::commandTopic(kRobot), 1, MqttClient::NoRetained);
    robot.connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, kWaitMs);

    QProcess driver;
    driver.start(QStringLiteral(FLEETDRIVER_PATH),
                 {QStringLiteral("drive"), QStringLiteral("--mqtt"), broker.url(),
                  QStringLiteral("--robots"), kRobot, QStringLiteral("--rate"),
                  QStringLiteral("10"), QStringLiteral("--duration"), QStringLiteral("1"),
                  QStringLiteral("--timeout-ms"), QStringLiteral("1000")});
    // The robot's answers need this thread's event loop while the driver runs.
    QTRY_VERIFY_WITH_TIMEOUT(driver.state() == QProcess::NotRunning, kRunMs);
    const QByteArray out = driver.readAllStandardOutput();
    const QByteArray err = driver.readAllStandardError();
    QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
    QVERIFY2(driver.exitCode() == exitCode, out + err);

    const qint64 sent = summaryCount(out, QStringLiteral("commands sent"));
    QVERIFY2(sent > 0, out.constData());
    const qint64 late = summaryCount(out, QStringLiteral("executed late or twice"));
    const qint64 wrong = summaryCount(out, QStringLiteral("answered wrongly"));
    QCOMPARE(late, answer == Answer::Twice ? sent : 0);
    QCOMPARE(wrong, answer == Answer::Wrong ? sent : 0);
    if (answer == Answer::Wrong) {
        QVERIFY2(err.contains("wrong reply from r1: "), err.constData());
        QVERIFY2(!err.contains(kCsiByte), err.toHex().constData());
    }
}

void TestFleetDriver::badNumbers_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");

    QTest::newRow("timeout not a number") << "timeout-ms"
                                          << "abc";
    QTest::newRow("timeout 0") << "timeout-ms"
                               << "0";
    QTest::newRow("rate not a number") << "rate"
                                       << "fast";
    QTest::newRow("rate 0") << "rate"
                            << "0";
    QTest::newRow("rate above the ticker's 1 ms") << "rate"
                                                  << "1001";
    QTest::newRow("duration with a unit") << "duration"
                                          << "5s";
    QTest::newRow("negative duration") << "duration"
                                       << "-1";
}

// Refused with the usage status and the option's name, before the driver
// reaches for a broker (none listens on the URL given).
void TestFleetDriver::badNumbers()
{
    QFETCH(QString, option);
    QFETCH(QString, value);

    QStringList args{QStringLiteral("drive"),
                     QStringLiteral("--mqtt"),
                     QStringLiteral("mqtt://127.0.0.1:1"),
                     QStringLiteral("--robots"),
                     kRobot,
                     QStringLiteral("--rate"),
                     QStringLiteral("10"),
                     QStringLiteral("--duration"),
                     QStringLiteral("1")};
    args << QStringLiteral("--") + option << value;
    QProcess driver;
    driver.start(QStringLiteral(FLEETDRIVER_PATH), args);
    QVERIFY(driver.waitForFinished(kWaitMs));
    const QByteArray err = driver.readAllStandardError();
    QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
    QCOMPARE(driver.exitCode(), kExitUsage);
    QVERIFY2(err.contains(("--" + option + " expects a whole number").toUtf8()), err.constData());
}

QTEST_GUILESS_MAIN(TestFleetDriver)
#include "tst_fleetdriver.moc"
