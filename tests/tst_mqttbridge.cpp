// `zuhost serve --mqtt` between Debian's mosquitto (set up as docs/mqtt.md
// documents it) and the real gorvy, with mosquitto_sub and mosquitto_rr as
// the controller: the retained status through the module's and the bridge's
// life (online, module-absent, offline, connection-broken from the will), a
// batch that builds a motor frame, refusals by their status, the values the
// bridge publishes, the retained state after a broker restart, and the ACL
// that keeps a robot out of another robot's topics; batches of two
// controllers at once, commands past their deadline (also one held up by a
// stopped broker), response topics outside the reply space, and the bound on
// the log lines of refusals. Runs in a network namespace of its own: gorvy
// always connects to 127.0.0.1:8080.
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "testsupport/mosquittobroker.h"
#include "testsupport/mosquittotools.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>

namespace {

constexpr quint16 kModulePort = 8080;
constexpr int kStartTimeoutMs = 15000;
// The status after a change of the module or the bridge.
constexpr int kStateTimeoutMs = 5000;
const QString kRobot = QStringLiteral("robot1");
const QString kFrame = QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D");
// Batches each of two controllers sends at once.
constexpr int kBatchesEach = 16;
// Commands with a refused response topic sent in a row: past the log's bound.
constexpr int kRefusedInARow = 50;
// A command or reply through the broker, the bridge and the module, also
// while the bridge works through a queue of them.
constexpr int kCommandTimeoutMs = 30000;

QString batchABRead(double a, double b)
{
    return QStringLiteral("{\"ops\": ["
                          "{\"op\": \"write\", \"component\": \"gorvyMotorControl\", \"object\": "
                          "\"inControlA\", \"value\": %1},"
                          "{\"op\": \"write\", \"component\": \"gorvyMotorControl\", \"object\": "
                          "\"inControlB\", \"value\": %2},"
                          "{\"op\": \"read\", \"component\": \"gorvyMotorControl\", \"object\": "
                          "\"outControl\"}]}")
        .arg(a)
        .arg(b);
}

QString withDeadline(const QString &payload, const QDateTime &deadline)
{
    QJsonObject command = QJsonDocument::fromJson(payload.toUtf8()).object();
    command.insert(QStringLiteral("deadline"), zu::fleet::timeText(deadline));
    return QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
}

// mosquitto_pub's options for an MQTT 5 response topic.
QStringList responseTopicProperty(const QString &topic)
{
    return {QStringLiteral("-D"), QStringLiteral("publish"), QStringLiteral("response-topic"),
            topic};
}

// The frame a reply of batchABRead() read, empty when it holds none.
QString frameOf(const QByteArray &reply)
{
    const QJsonArray results =
        QJsonDocument::fromJson(reply).object().value(QStringLiteral("results")).toArray();
    return results.size() == 3 ? results.at(2).toObject().value(QStringLiteral("value")).toString()
                               : QString();
}

// A controller on a broker client of its own: sends commands with a
// response topic under the robot's reply space and collects the replies, or
// watches other topics.
struct Controller
{
    bool start(const MosquittoBroker &broker, const QString &passwordFile, const QString &tag,
               const QStringList &filters)
    {
        zu::MqttSettings settings;
        settings.url = fleetUrl(broker, kControllerUser);
        settings.clientId = QStringLiteral("test-") + tag;
        settings.userName = QStringLiteral("controller");
        settings.passwordFile = passwordFile;
        replyTopic = zu::fleet::replyPrefix(kRobot) + tag;
        QString error;
        if (!client.setSettings(settings, &error))
            return false;
        QObject::connect(&client, &zu::MqttClient::messageReceived,
                         [this](const zu::MqttMessage &message) { received << message; });
        QSignalSpy subscribed(&client, &zu::MqttClient::subscribed);
        client.subscribe(replyTopic, 1, zu::MqttClient::NoRetained);
        for (const QString &filter : filters)
            client.subscribe(filter, 1);
        client.connectToBroker();
        return QTest::qWaitFor([&] { return subscribed.count() == 1 + filters.size(); },
                               kStartTimeoutMs);
    }

    void send(const QString &payload, const QString &responseTopic = QString())
    {
        zu::MqttMessage message;
        message.topic = zu::fleet::commandTopic(kRobot);
        message.payload = payload.toUtf8();
        message.qos = 1;
        message.responseTopic = responseTopic.isNull() ? replyTopic : responseTopic;
        message.correlationData = QByteArray::number(++sent);
        client.publish(message);
    }

    QList<zu::MqttMessage> on(const QString &topic) const
    {
        QList<zu::MqttMessage> messages;
        for (const zu::MqttMessage &message : received) {
            if (message.topic == topic)
                messages << message;
        }
        return messages;
    }

    zu::MqttClient client;
    QString replyTopic;
    QList<zu::MqttMessage> received;
    int sent = 0;
};

} // namespace

// Owns the broker, the bridge and gorvy processes for the whole run; the
// cases run in their declared order, the later ones changing what runs.
class TestMqttBridge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void onlineRetained();
    void commands_data();
    void commands();
    void valuesAfterWrite();
    void fleetClient_data();
    void fleetClient();
    void concurrentBatches();
    void expiredNotRun_data();
    void expiredNotRun();
    void stalledBrokerCommandNotRun();
    void withoutResponseTopic();
    void refusalLoggedEscaped();
    void forgedResponseTopic_data();
    void forgedResponseTopic();
    void refusalLogBounded();
    void moduleAbsent();
    void retainedAfterBrokerRestart();
    void otherRobotsTopicsRefused();
    void otherRobotsConnectionKept_data();
    void otherRobotsConnectionKept();
    void wrongPasswordLogged();
    void offlineOnOrderlyStop();
    void willOnKill();

private:
    bool startBridge(QProcess &bridge, const QString &robot, const QString &user,
                     quint16 port = kModulePort);
    bool startGorvy();
    QString status(const QString &robot = kRobot);
    QString request(const QString &payload, const QString &robot = kRobot);
    // zuhost --mqtt as the controller: its exit code, standard output and error.
    int zuhost(const QStringList &args, QString *out, QString *err);
    QString passwordFile(const QString &user);
    // mosquitto-clients' options for the controller.
    QStringList controller() const { return fleetCredentials(m_broker, kControllerUser); }

    QTemporaryDir m_dir;
    MosquittoBroker m_broker;
    QProcess m_bridge;
    QProcess m_gorvy;
};

bool TestMqttBridge::startBridge(QProcess &bridge, const QString &robot, const QString &user,
                                 quint16 port)
{
    const QString passwordFile = m_dir.filePath(user + QStringLiteral(".password"));
    QFile file(passwordFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(kFleetUsers.value(user).toUtf8() + "\n");
    file.close();
    bridge.setProcessChannelMode(QProcess::SeparateChannels);
    bridge.start(QStringLiteral(ZUHOST_PATH),
                 {QStringLiteral("serve"), QStringLiteral("--port"), QString::number(port),
                  QStringLiteral("--control"), m_dir.filePath(robot + QStringLiteral(".sock")),
                  QStringLiteral("--mqtt"), m_broker.url(), QStringLiteral("--robot"), robot,
                  QStringLiteral("--mqtt-user"), user, QStringLiteral("--mqtt-password-file"),
                  passwordFile});
    return bridge.waitForStarted();
}

bool TestMqttBridge::startGorvy()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_gorvy.setProcessEnvironment(env);
    m_gorvy.setStandardOutputFile(QProcess::nullDevice());
    m_gorvy.setStandardErrorFile(QProcess::nullDevice());
    m_gorvy.start(QStringLiteral(GORVY_PATH), QStringList());
    return m_gorvy.waitForStarted();
}

QString TestMqttBridge::status(const QString &robot)
{
    return retainedMessage(m_broker, QStringLiteral("zu/v1/%1/status").arg(robot), controller());
}

QString TestMqttBridge::request(const QString &payload, const QString &robot)
{
    const ToolRun run = runTool(
        QStringLiteral("mosquitto_rr"),
        m_broker.clientArgs() + controller() +
            QStringList{QStringLiteral("-t"), QStringLiteral("zu/v1/%1/cmd").arg(robot),
                        QStringLiteral("-e"), QStringLiteral("zu/v1/%1/reply/test").arg(robot),
                        QStringLiteral("-W"), QStringLiteral("5"), QStringLiteral("-m"), payload});
    return run.output.trimmed();
}

QString TestMqttBridge::passwordFile(const QString &user)
{
    const QString path = m_dir.filePath(user + QStringLiteral(".password"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(kFleetUsers.value(user).toUtf8() + "\n");
    return path;
}

int TestMqttBridge::zuhost(const QStringList &args, QString *out, QString *err)
{
    const QString passwordFile = this->passwordFile(QStringLiteral("controller"));
    QProcess process;
    process.start(QStringLiteral(ZUHOST_PATH),
                  QStringList{QStringLiteral("--mqtt"), fleetUrl(m_broker, kControllerUser),
                              QStringLiteral("--mqtt-user"), QStringLiteral("controller"),
                              QStringLiteral("--mqtt-password-file"), passwordFile} +
                      args);
    if (!process.waitForFinished(kStartTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    *out = QString::fromUtf8(process.readAllStandardOutput());
    *err = QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void TestMqttBridge::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(configureAsDocumented(m_broker, &error), qPrintable(error));
    QVERIFY2(m_broker.start(&error), qPrintable(error));
    QVERIFY(startBridge(m_bridge, kRobot, kRobot));
    QVERIFY(startGorvy());
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"online\"")),
                             kStartTimeoutMs);
}

void TestMqttBridge::cleanupTestCase()
{
    for (QProcess *process : {&m_gorvy, &m_bridge}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }
    m_broker.stop();
}

void TestMqttBridge::onlineRetained()
{
    // "%r %p": the retain flag, then the payload.
    const QString message = status();
    QVERIFY2(message.startsWith(QLatin1String("1 ")), qPrintable(message));
    const QJsonObject json = QJsonDocument::fromJson(message.mid(2).toUtf8()).object();
    QCOMPARE(json.value(QStringLiteral("state")).toString(), QStringLiteral("online"));
    QCOMPARE(json.value(QStringLiteral("module")).toString(), QStringLiteral("Gorvy"));
    QCOMPARE(json.value(QStringLiteral("protocol")).toInt(), 1);
    QVERIFY(QDateTime::fromString(json.value(QStringLiteral("since")).toString(), Qt::ISODateWithMs)
                .isValid());
    const QString description =
        retainedMessage(m_broker, QStringLiteral("zu/v1/robot1/description"), controller());
    QVERIFY2(description.contains(QLatin1String("\"id\":1256558628")), qPrintable(description));
}

void TestMqttBridge::commands_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("reply");

    const QString frameRead =
        QStringLiteral("{\"frame\":{\"a\":0.5,\"b\":0.25},\"status\":\"ok\",\"text\":\"%1 (motor "
                       "frame: A 0.5, B 0.25)\",\"type\":\"bytes\",\"value\":\"%1\"}")
            .arg(kFrame);
    QTest::newRow("batch builds the frame")
        << batchABRead(0.5, 0.25)
        << QStringLiteral("{\"results\":[{\"status\":\"ok\",\"text\":\"0.5\",\"type\":\"float\","
                          "\"value\":0.5},{\"status\":\"ok\",\"text\":\"0.25\",\"type\":"
                          "\"float\",\"value\":0.25},%1],\"status\":\"ok\"}")
               .arg(frameRead);
    QTest::newRow("ping") << "{\"op\": \"ping\"}"
                          << "\"status\":\"ok\"";
    QTest::newRow("read by id")
        << "{\"op\": \"read\", \"component\": 1256558628, \"object\": \"outControl\"}" << frameRead;
    QTest::newRow("not JSON") << "{\"op\": "
                              << "\"status\":\"bad-request\"";
    QTest::newRow("unknown op") << "{\"op\": \"reed\"}"
                                << "{\"reason\":\"unknown op \\\"reed\\\" (read, write, describe, "
                                   "ping or drive)\",\"status\":\"bad-request\"}";
    QTest::newRow("text for a float, nothing runs")
        << "{\"ops\": [{\"op\": \"write\", \"component\": \"gorvyMotorControl\", \"object\": "
           "\"inControlA\", \"value\": 0.75}, {\"op\": \"write\", \"component\": "
           "\"gorvyMotorControl\", \"object\": \"inControlB\", \"value\": \"fast\"}]}"
        << "{\"reason\":\"ops[1]: gorvyMotorControl.inControlB: 'fast' is not a "
           "number\",\"status\":\"bad-request\"}";
    // Every op is resolved before anything is sent: the two writes, which
    // would build a frame, do not run.
    QTest::newRow("a bad op 3 writes nothing")
        << "{\"ops\": [{\"op\": \"write\", \"component\": \"gorvyMotorControl\", \"object\": "
           "\"inControlA\", \"value\": 0.75}, {\"op\": \"write\", \"component\": "
           "\"gorvyMotorControl\", \"object\": \"inControlB\", \"value\": -0.75}, {\"op\": "
           "\"read\", \"component\": \"gorvyMotorControl\", \"object\": \"outcontrol\"}]}"
        << "{\"reason\":\"ops[2]: no object 'outcontrol' in component gorvyMotorControl "
           "(objects: inControlA, inControlB, outControl)\",\"status\":\"unknown-object\"}";
    QTest::newRow("frame unchanged by the bad op 3")
        << "{\"op\": \"read\", \"component\": \"gorvyMotorControl\", \"object\": \"outControl\"}"
        << frameRead;
    QTest::newRow("unknown component")
        << "{\"op\": \"read\", \"component\": \"gorvyLDSControl\", \"object\": \"comport\"}"
        << "{\"reason\":\"no component 'gorvyLDSControl' in module Gorvy (components: "
           "gorvyMotorControl)\",\"status\":\"unknown-component\"}";
    QTest::newRow("unknown object ends the batch before it runs")
        << "{\"ops\": [{\"op\": \"ping\"}, {\"op\": \"read\", \"component\": "
           "\"gorvyMotorControl\", \"object\": \"outcontrol\"}, {\"op\": \"ping\"}]}"
        << "{\"reason\":\"ops[1]: no object 'outcontrol' in component gorvyMotorControl "
           "(objects: inControlA, inControlB, outControl)\",\"status\":\"unknown-object\"}";
    QTest::newRow("output not writable")
        << "{\"op\": \"write\", \"component\": \"gorvyMotorControl\", \"object\": "
           "\"outControl\", \"value\": \"7B7D\"}"
        << "\"status\":\"not-writable\"}";
    QTest::newRow("input not readable")
        << "{\"op\": \"read\", \"component\": \"gorvyMotorControl\", \"object\": \"inControlB\"}"
        << "\"status\":\"not-readable\"}";
    QTest::newRow("frame unchanged by the refused batch")
        << "{\"op\": \"read\", \"component\": \"gorvyMotorControl\", \"object\": \"outControl\"}"
        << frameRead;
    // A string is read as zuhost reads its word, for every type.
    QTest::newRow("a float as a string")
        << "{\"op\": \"write\", \"component\": \"gorvyMotorControl\", \"object\": "
           "\"inControlA\", \"value\": \"0.5\"}"
        << "{\"status\":\"ok\",\"text\":\"0.5\",\"type\":\"float\",\"value\":0.5}";
}

void TestMqttBridge::commands()
{
    QFETCH(QString, payload);
    QFETCH(QString, reply);
    const QString answer = request(payload);
    QVERIFY2(answer.contains(reply), qPrintable(answer));
}

void TestMqttBridge::valuesAfterWrite()
{
    const QString frame = retainedMessage(
        m_broker, QStringLiteral("zu/v1/robot1/value/gorvyMotorControl/outControl"), controller());
    QVERIFY2(frame.startsWith(QLatin1String("1 ")), qPrintable(frame));
    const QJsonObject json = QJsonDocument::fromJson(frame.mid(2).toUtf8()).object();
    QCOMPARE(json.value(QStringLiteral("value")).toString(), kFrame);
    QCOMPARE(json.value(QStringLiteral("type")).toString(), QStringLiteral("bytes"));
    QCOMPARE(json.value(QStringLiteral("frame")).toObject().value(QStringLiteral("b")).toDouble(),
             0.25);
    const QJsonObject a =
        QJsonDocument::fromJson(retainedMessage(m_broker,
                                                QStringLiteral("zu/v1/robot1/value/"
                                                               "gorvyMotorControl/inControlA"),
                                                controller())
                                    .mid(2)
                                    .toUtf8())
            .object();
    QCOMPARE(a.value(QStringLiteral("value")).toDouble(), 0.5);
    QCOMPARE(a.value(QStringLiteral("type")).toString(), QStringLiteral("float"));
    // The frame came after the write that made it.
    QVERIFY(json.value(QStringLiteral("seq")).toDouble() >
            a.value(QStringLiteral("seq")).toDouble());

    // A subscriber of outControl sees the new frame of a batch.
    QProcess sub;
    sub.start(MosquittoBroker::clientProgram(QStringLiteral("mosquitto_sub")),
              m_broker.clientArgs() + controller() +
                  QStringList{QStringLiteral("-t"),
                              QStringLiteral("zu/v1/robot1/value/gorvyMotorControl/outControl"),
                              QStringLiteral("-C"), QStringLiteral("2"), QStringLiteral("-W"),
                              QStringLiteral("5")});
    QVERIFY(sub.waitForStarted());
    // The retained frame first: the subscription stands before the batch goes.
    QByteArray lines;
    QTRY_VERIFY_WITH_TIMEOUT((lines += sub.readAllStandardOutput()).contains('\n'),
                             kStateTimeoutMs);
    QVERIFY(request(batchABRead(0.75, -0.5)).contains(QLatin1String("\"status\":\"ok\"")));
    QTRY_VERIFY_WITH_TIMEOUT((lines += sub.readAllStandardOutput()).count('\n') >= 2,
                             kStateTimeoutMs);
    sub.kill();
    sub.waitForFinished();
    const QStringList frames = QString::fromUtf8(lines).trimmed().split(QLatin1Char('\n'));
    QCOMPARE(frames.size(), 2);
    QVERIFY2(frames.at(1).contains(QLatin1String("\"frame\":{\"a\":0.75,\"b\":-0.5}")),
             qPrintable(frames.at(1)));
}

void TestMqttBridge::fleetClient_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outHas");
    QTest::addColumn<QString>("errHas");

    QTest::newRow("robots") << QStringList{"robots"} << 0 << "robot1  online  Gorvy  since "
                            << "";
    QTest::newRow("robots in JSON")
        << QStringList{"--json", "robots"} << 0 << "{\"module\":\"Gorvy\",\"robot\":\"robot1\","
        << "";
    QTest::newRow("the batch as at the module")
        << QStringList{"--robot", "robot1", "-q", "-c",
                       "write gorvyMotorControl inControlA 0.5; write gorvyMotorControl "
                       "inControlB 0.25; read gorvyMotorControl outControl"}
        << 0
        << "gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, "
           "B 0.25)\n"
        << "";
    QTest::newRow("read in JSON") << QStringList{"--robot",           "robot1",    "--json", "read",
                                                 "gorvyMotorControl", "outControl"}
                                  << 0 << "\"frame\":{\"a\":0.5,\"b\":0.25}"
                                  << "";
    QTest::newRow("listing") << QStringList{"--robot", "robot1", "list"} << 0
                             << "    outControl  bytes, readable (flags 0x03)\n"
                             << "";
    QTest::newRow("refused as at the module")
        << QStringList{"--robot", "robot1", "write", "gorvyMotorControl", "outControl", "7B7D"} << 1
        << ""
        << "error: gorvyMotorControl.outControl is not writable";
    QTest::newRow("robot unknown") << QStringList{"--robot", "robot9", "ping"} << 7 << ""
                                   << "robot robot9 is not known to the broker";
}

void TestMqttBridge::fleetClient()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, outHas);
    QFETCH(QString, errHas);
    QString out, err;
    QCOMPARE(zuhost(args, &out, &err), exitCode);
    QVERIFY2(out.contains(outHas), qPrintable(out));
    QVERIFY2(err.contains(errHas), qPrintable(err));
}

void TestMqttBridge::concurrentBatches()
{
    // What each controller's values make alone.
    const QString frame1 = frameOf(request(batchABRead(0.5, 0.25)).toUtf8());
    const QString frame2 = frameOf(request(batchABRead(-0.125, 0.75)).toUtf8());
    QCOMPARE(frame1, kFrame);
    QVERIFY2(!frame2.isEmpty() && frame2 != frame1, qPrintable(frame2));

    Controller one, two;
    const QString password = passwordFile(QStringLiteral("controller"));
    QVERIFY(one.start(m_broker, password, QStringLiteral("one"), {}));
    QVERIFY(two.start(m_broker, password, QStringLiteral("two"), {}));
    for (int i = 0; i < kBatchesEach; ++i) {
        one.send(batchABRead(0.5, 0.25));
        two.send(batchABRead(-0.125, 0.75));
    }
    QTRY_VERIFY_WITH_TIMEOUT(one.on(one.replyTopic).size() == kBatchesEach &&
                                 two.on(two.replyTopic).size() == kBatchesEach,
                             kCommandTimeoutMs);
    // Every batch ran whole: its frame is built from its own values.
    for (const auto &[controller, frame] :
         {std::make_pair(&one, frame1), std::make_pair(&two, frame2)}) {
        for (const zu::MqttMessage &reply : controller->on(controller->replyTopic)) {
            QVERIFY2(reply.payload.contains("\"status\":\"ok\""), reply.payload.constData());
            QCOMPARE(frameOf(reply.payload), frame);
        }
    }
    QVERIFY(request(batchABRead(0.5, 0.25)).contains(kFrame));
}

void TestMqttBridge::expiredNotRun_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<qint64>("deadlineInMs"); // from now
    QTest::addColumn<QString>("reply");

    const QString write = QStringLiteral("{\"op\": \"write\", \"component\": "
                                         "\"gorvyMotorControl\", \"object\": \"inControlA\", "
                                         "\"value\": 0.875}");
    QTest::newRow("write past its deadline")
        << write << qint64(-60000) << "{\"reason\":\"its deadline ";
    QTest::newRow("batch past its deadline")
        << batchABRead(0.875, -0.875) << qint64(-1) << "\"status\":\"expired\"";
    QTest::newRow("deadline years ago")
        << write << qint64(-20LL * 365 * 24 * 3600 * 1000) << "\"status\":\"expired\"";
    // Ahead of its deadline a command runs as one without.
    QTest::newRow("batch ahead of its deadline") << batchABRead(0.5, 0.25) << qint64(60000)
                                                 << QStringLiteral("\"value\":\"%1\"").arg(kFrame);
}

void TestMqttBridge::expiredNotRun()
{
    QFETCH(QString, payload);
    QFETCH(qint64, deadlineInMs);
    QFETCH(QString, reply);
    QVERIFY(request(batchABRead(0.5, 0.25)).contains(kFrame));
    const QString answer =
        request(withDeadline(payload, QDateTime::currentDateTimeUtc().addMSecs(deadlineInMs)));
    QVERIFY2(answer.contains(reply), qPrintable(answer));
    if (deadlineInMs < 0)
        QVERIFY2(answer.contains(QLatin1String("\"status\":\"expired\"")), qPrintable(answer));
    // Nothing of it reached the module.
    QVERIFY(request(QStringLiteral("{\"op\": \"read\", \"component\": \"gorvyMotorControl\", "
                                   "\"object\": \"outControl\"}"))
                .contains(kFrame));
}

void TestMqttBridge::stalledBrokerCommandNotRun()
{
    QVERIFY(request(batchABRead(0.5, 0.25)).contains(kFrame));
    // The robot's replies, whoever they go to.
    Controller observer;
    QVERIFY(observer.start(m_broker, passwordFile(QStringLiteral("controller")),
                           QStringLiteral("observer"), {QStringLiteral("zu/v1/robot1/reply/#")}));
    QProcess client;
    client.start(QStringLiteral(ZUHOST_PATH),
                 {QStringLiteral("--mqtt"), fleetUrl(m_broker, kControllerUser),
                  QStringLiteral("--mqtt-user"), QStringLiteral("controller"),
                  QStringLiteral("--mqtt-password-file"),
                  passwordFile(QStringLiteral("controller")), QStringLiteral("--robot"), kRobot,
                  QStringLiteral("--reply-timeout"), QStringLiteral("1")});
    QVERIFY(client.waitForStarted());
    const auto cleanup = qScopeGuard([&] {
        ::kill(pid_t(m_broker.processId()), SIGCONT);
        client.kill();
        client.waitForFinished();
    });
    // Connected and through to the module.
    client.write("read gorvyMotorControl outControl\n");
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += client.readAllStandardOutput()).contains(kFrame.toUtf8()),
                             kStartTimeoutMs);

    // The broker stops with the write in its socket; the client gives up.
    QCOMPARE(::kill(pid_t(m_broker.processId()), SIGSTOP), 0);
    client.write("write gorvyMotorControl inControlA 0.875\n");
    QByteArray err;
    QTRY_VERIFY2_WITH_TIMEOUT((err += client.readAllStandardError()).contains("within 1000 ms"),
                              err.constData(), kCommandTimeoutMs);
    // The broker goes on and delivers it: the bridge refuses it, late.
    QCOMPARE(::kill(pid_t(m_broker.processId()), SIGCONT), 0);
    const auto expiredReply = [&] {
        for (const zu::MqttMessage &message : observer.received) {
            if (message.payload.contains("\"status\":\"expired\""))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(expiredReply(), kCommandTimeoutMs);
    QVERIFY(request(QStringLiteral("{\"op\": \"read\", \"component\": \"gorvyMotorControl\", "
                                   "\"object\": \"outControl\"}"))
                .contains(kFrame));
}

void TestMqttBridge::withoutResponseTopic()
{
    // Executed all the same; the refusal goes to the log.
    QVERIFY(publishWithTool(m_broker, QStringLiteral("zu/v1/robot1/cmd"),
                            QStringLiteral("{\"op\": \"write\"}"), controller()));
    QByteArray log;
    QTRY_VERIFY_WITH_TIMEOUT((log += m_bridge.readAllStandardError()).contains("bad-request"),
                             kStateTimeoutMs);
    QVERIFY(request(QStringLiteral("{\"op\": \"ping\"}")).contains(QLatin1String("ok")));
}

void TestMqttBridge::refusalLoggedEscaped()
{
    // The reason quotes the request's value: its control characters reach
    // the log escaped, not as a terminal's escape sequence.
    QVERIFY(publishWithTool(m_broker, QStringLiteral("zu/v1/robot1/cmd"),
                            QStringLiteral("{\"op\": \"write\", \"component\": "
                                           "\"gorvyMotorControl\", \"object\": \"outControl\", "
                                           "\"value\": \"\\u001b[2Jpwned\"}"),
                            controller()));
    QByteArray log;
    QTRY_VERIFY_WITH_TIMEOUT((log += m_bridge.readAllStandardError()).contains("[2Jpwned"),
                             kStateTimeoutMs);
    QVERIFY2(log.contains("\\x1b[2Jpwned"), log.constData());
    QVERIFY2(!log.contains('\x1b'), log.constData());
}

void TestMqttBridge::forgedResponseTopic_data()
{
    QTest::addColumn<QString>("responseTopic");

    QTest::newRow("a value topic") << "zu/v1/robot1/value/gorvyMotorControl/outControl";
    QTest::newRow("the status") << "zu/v1/robot1/status";
    QTest::newRow("the description") << "zu/v1/robot1/description";
    QTest::newRow("another robot's replies") << "zu/v1/robot2/reply/x";
    QTest::newRow("a wildcard") << "zu/v1/robot1/reply/+";
}

void TestMqttBridge::forgedResponseTopic()
{
    QFETCH(QString, responseTopic);
    // What the bridge publishes under its robot, live.
    Controller watcher;
    QVERIFY(watcher.start(m_broker, passwordFile(QStringLiteral("controller")),
                          QStringLiteral("watcher"), {QStringLiteral("zu/v1/robot1/#")}));
    // Sent by mosquitto_pub, which takes a response topic that no client
    // may publish on.
    QVERIFY(publishWithTool(m_broker, zu::fleet::commandTopic(kRobot),
                            QStringLiteral("{\"op\": \"read\", \"component\": "
                                           "\"gorvyMotorControl\", \"object\": \"outControl\"}"),
                            controller() + responseTopicProperty(responseTopic)));
    // The marker after it: by its reply, the forged one had its turn.
    watcher.send(QStringLiteral("{\"op\": \"ping\"}"));
    QTRY_VERIFY_WITH_TIMEOUT(!watcher.on(watcher.replyTopic).isEmpty(), kCommandTimeoutMs);
    for (const zu::MqttMessage &message : watcher.received) {
        if (message.topic == watcher.replyTopic || message.retain)
            continue;
        const QJsonObject json = QJsonDocument::fromJson(message.payload).object();
        QVERIFY2(!json.contains(QStringLiteral("status")),
                 qPrintable(message.topic + QLatin1Char(' ') + QString::fromUtf8(message.payload)));
    }
    QByteArray log;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (log += m_bridge.readAllStandardError()).contains("command refused, not run"),
        log.constData(), kStateTimeoutMs);
}

void TestMqttBridge::refusalLogBounded()
{
    Controller flood;
    QVERIFY(flood.start(m_broker, passwordFile(QStringLiteral("controller")),
                        QStringLiteral("flood"), {}));
    m_bridge.readAllStandardError();
    // One mosquitto_pub, one command per line of its input.
    QProcess pub;
    pub.start(MosquittoBroker::clientProgram(QStringLiteral("mosquitto_pub")),
              m_broker.clientArgs() + controller() +
                  responseTopicProperty(QStringLiteral("zu/v1/robot1/reply/+")) +
                  QStringList{QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"),
                              zu::fleet::commandTopic(kRobot), QStringLiteral("-l")});
    QVERIFY(pub.waitForStarted());
    for (int i = 0; i < kRefusedInARow; ++i)
        pub.write("{\"op\": \"ping\"}\n");
    pub.closeWriteChannel();
    QVERIFY(pub.waitForFinished(kCommandTimeoutMs));
    QCOMPARE(pub.exitCode(), 0);
    flood.send(QStringLiteral("{\"op\": \"ping\"}"));
    QTRY_VERIFY_WITH_TIMEOUT(!flood.on(flood.replyTopic).isEmpty(), kCommandTimeoutMs);
    QByteArray log;
    QTRY_VERIFY2_WITH_TIMEOUT((log += m_bridge.readAllStandardError()).contains("reply/+"),
                              log.constData(), kStateTimeoutMs);
    QVERIFY(m_bridge.state() == QProcess::Running);
    const int lines = log.count("reply/+");
    QVERIFY2(lines <= zu::fleet::kMaxRefusalLogLinesPerWindow, log.constData());
}

void TestMqttBridge::moduleAbsent()
{
    m_gorvy.kill();
    m_gorvy.waitForFinished();
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"module-absent\"")),
                             kStateTimeoutMs);
    QVERIFY(status().contains(QLatin1String("\"module\":null")));
    QCOMPARE(
        request(batchABRead(0.5, 0.25)),
        QStringLiteral("{\"reason\":\"no module is connected\",\"status\":\"module-absent\"}"));
    QString out, err;
    QCOMPARE(zuhost({QStringLiteral("--robot"), kRobot, QStringLiteral("ping")}, &out, &err), 7);
    QVERIFY2(err.contains(QLatin1String("robot robot1: module absent")), qPrintable(err));
    QVERIFY(startGorvy());
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"online\"")),
                             kStartTimeoutMs);
}

void TestMqttBridge::retainedAfterBrokerRestart()
{
    QVERIFY(request(batchABRead(0.5, 0.25)).contains(kFrame));
    QString error;
    QVERIFY2(m_broker.restart(&error), qPrintable(error)); // no retained messages kept
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"online\"")),
                             kStartTimeoutMs);
    QVERIFY(retainedMessage(m_broker, QStringLiteral("zu/v1/robot1/description"), controller())
                .contains(QLatin1String("Gorvy")));
    QVERIFY(retainedMessage(m_broker,
                            QStringLiteral("zu/v1/robot1/value/gorvyMotorControl/outControl"),
                            controller())
                .contains(kFrame));
    QVERIFY(request(QStringLiteral("{\"op\": \"ping\"}")).contains(QLatin1String("ok")));
}

void TestMqttBridge::otherRobotsTopicsRefused()
{
    // robot1's credentials, robot2's topics: the broker takes nothing.
    QProcess impostor;
    QVERIFY(startBridge(impostor, QStringLiteral("robot2"), kRobot, 0));
    QByteArray log;
    QTRY_VERIFY2_WITH_TIMEOUT((log += impostor.readAllStandardError())
                                  .contains("refused a message on \"zu/v1/robot2/status\": not "
                                            "authorised"),
                              log.constData(), kStartTimeoutMs);
    impostor.kill();
    impostor.waitForFinished();
    QCOMPARE(status(QStringLiteral("robot2")), QString());
}

void TestMqttBridge::otherRobotsConnectionKept_data()
{
    QTest::addColumn<QString>("clientId");

    QTest::newRow("the bridge's own id") << "robot1";
    QTest::newRow("the id of a bridge without a user") << "zuhost-robot1";
}

void TestMqttBridge::otherRobotsConnectionKept()
{
    QFETCH(QString, clientId);
    Controller watcher;
    QVERIFY(watcher.start(m_broker, passwordFile(QStringLiteral("controller")),
                          QStringLiteral("status-watcher"), {zu::fleet::statusTopic(kRobot)}));
    // robot2 with its own password, asking for robot1's client id.
    zu::MqttSettings settings;
    settings.url = m_broker.url();
    settings.clientId = clientId;
    settings.userName = QStringLiteral("robot2");
    settings.passwordFile = passwordFile(QStringLiteral("robot2"));
    zu::MqttClient impostor;
    QString error;
    QVERIFY2(impostor.setSettings(settings, &error), qPrintable(error));
    QSignalSpy connected(&impostor, &zu::MqttClient::connected);
    impostor.connectToBroker();
    QTRY_VERIFY_WITH_TIMEOUT(connected.count() >= 1, kStartTimeoutMs);
    // robot1 answers while the impostor is connected, and its connection
    // never broke.
    QVERIFY(request(QStringLiteral("{\"op\": \"ping\"}")).contains(QLatin1String("ok")));
    QVERIFY(impostor.isConnected());
    QCOMPARE(connected.count(), 1);
    impostor.disconnectFromBroker();
    QVERIFY(request(QStringLiteral("{\"op\": \"ping\"}")).contains(QLatin1String("ok")));
    for (const zu::MqttMessage &message : watcher.on(zu::fleet::statusTopic(kRobot))) {
        if (!message.retain)
            QVERIFY2(!message.payload.contains("connection-broken"), message.payload.constData());
    }
}

void TestMqttBridge::wrongPasswordLogged()
{
    const QString passwordFile = m_dir.filePath(QStringLiteral("wrong.password"));
    QFile file(passwordFile);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("not-robot2s-password\n");
    file.close();
    QProcess bridge;
    bridge.start(QStringLiteral(ZUHOST_PATH),
                 {QStringLiteral("serve"), QStringLiteral("--port"), QStringLiteral("0"),
                  QStringLiteral("--control"), m_dir.filePath(QStringLiteral("wrong.sock")),
                  QStringLiteral("--mqtt"), m_broker.url(), QStringLiteral("--robot"),
                  QStringLiteral("robot2"), QStringLiteral("--mqtt-user"), QStringLiteral("robot2"),
                  QStringLiteral("--mqtt-password-file"), passwordFile});
    QVERIFY(bridge.waitForStarted());
    QByteArray log;
    QTRY_VERIFY2_WITH_TIMEOUT((log += bridge.readAllStandardError()).contains("not authorised"),
                              log.constData(), kStartTimeoutMs);
    bridge.kill();
    bridge.waitForFinished();
    // The password itself is in no log line.
    QVERIFY2(!log.contains("not-robot2s-password"), log.constData());
}

void TestMqttBridge::offlineOnOrderlyStop()
{
    m_bridge.terminate();
    QVERIFY(m_bridge.waitForFinished(kStateTimeoutMs));
    QCOMPARE(m_bridge.exitCode(), 0);
    QVERIFY2(status().contains(QLatin1String("\"state\":\"offline\"")), qPrintable(status()));
    // The module comes back to the next bridge.
    QVERIFY(startBridge(m_bridge, kRobot, kRobot));
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"online\"")),
                             kStartTimeoutMs);
}

void TestMqttBridge::willOnKill()
{
    ::kill(pid_t(m_bridge.processId()), SIGKILL);
    QVERIFY(m_bridge.waitForFinished(kStateTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"connection-broken\"")),
                             kStateTimeoutMs);
}

QTEST_GUILESS_MAIN(TestMqttBridge)
#include "tst_mqttbridge.moc"
