// `zuhost serve --mqtt` between Debian's mosquitto (set up as docs/mqtt.md
// documents it) and the real gorvy, with mosquitto_sub and mosquitto_rr as
// the controller: the retained status through the module's and the bridge's
// life (online, module-absent, offline, connection-broken from the will), a
// batch that builds a motor frame, refusals by their status, the values the
// bridge publishes, the retained state after a broker restart, and the ACL
// that keeps a robot out of another robot's topics; batches of two
// controllers at once, commands past their deadline (also one held up by a
// stopped broker), response topics outside the reply space, and the bound on
// the log lines of refusals; writes in the daemon's log with the
// controller's reply tag and its own word on who it is; drives from a stale state and the values
// they publish, the values after a module restart, reads that change nothing, the framework's
// objects' topics cleared; and, in this process, a bridge over a fake module whose frame another
// front-end makes and whose int32 value it publishes. Runs in a network namespace of its own: gorvy
// always connects to 127.0.0.1:8080.
#include "tests/support/linkwait.h"
#include "mqtt/mqttbridge.h"
#include "fleet/mqttlink.h"
#include "session/sessionrunner.h"
#include "motor/motordrive.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "tests/support/fakemodule.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/mosquittotools.h"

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

// The port startBridge() uses unless told otherwise. A bridge started while m_bridge still runs
// must pass 0 instead, as otherRobotsTopicsRefused() does, or the two would ask for the same port.
constexpr quint16 kModulePort = 8080;
// Bounds more than starting up: also reconnecting after a broker restart, and a whole run of the
// zuhost client in zuhost().
constexpr int kStartTimeoutMs = 15000;
// The status after a change of the module or the bridge.
constexpr int kStateTimeoutMs = 5000;
// Many expected texts and topics below spell out "robot1" themselves, kValuePrefix among them, so
// another name here needs those changed with it.
const QString kRobot = QStringLiteral("robot1");
// What outControl reads after A 0.5 and B 0.25. Several cases first bring the module to this
// frame, then send something that must be refused, and look for the same frame again.
const QString kFrame = QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D");
// Batches each of two controllers sends at once.
constexpr int kBatchesEach = 16;
// Commands with a refused response topic sent in a row: past the log's bound.
constexpr int kRefusedInARow = 50;
// A command or reply through the broker, the bridge and the module, also
// while the bridge works through a queue of them.
constexpr int kCommandTimeoutMs = 30000;

// Writes A, then B, then reads the frame. The read has to stay third, because frameOf() takes the
// third result. batchABRead(0.5, 0.25) puts 0.5 into the first op's value and 0.25 into the
// second's.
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

// One op carrying both targets, where batchABRead() needs two writes and a read. Its reply has the
// frame at the top level and not in a "results" array, so frameOf() does not fit it.
QString driveCommand(double a, double b)
{
    return QStringLiteral("{\"op\": \"drive\", \"component\": \"gorvyMotorControl\", "
                          "\"a\": %1, \"b\": %2}")
        .arg(a)
        .arg(b);
}

// The object name goes into the JSON text as it is, so it must not hold quotes or backslashes.
QString readCommand(const QString &object)
{
    return QStringLiteral("{\"op\": \"read\", \"component\": \"gorvyMotorControl\", "
                          "\"object\": \"%1\"}")
        .arg(object);
}

// The new cases wait on retained topics with QTest::qWaitFor, a bound in
// wall-clock time: each check runs a broker tool for up to 3 s, which
// QTRY_* would count as one step of 50 ms.
const QString kValuePrefix = QStringLiteral("zu/v1/robot1/value/gorvyMotorControl/");

// Parses the payload, adds the deadline beside its other keys and serialises it again. The order
// of a batch's ops stays, since they are in an array. A payload that is no JSON object would lose
// its text here and become an object with the deadline alone.
QString withDeadline(const QString &payload, const QDateTime &deadline)
{
    QJsonObject command = QJsonDocument::fromJson(payload.toUtf8()).object();
    command.insert(QStringLiteral("deadline"), mqtt::fleet::timeText(deadline));
    return QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact));
}

// mosquitto_pub's options for an MQTT 5 response topic.
QStringList responseTopicProperty(const QString &topic)
{
    // The topic is passed on unchecked, which lets the cases ask for replies on topics the bridge
    // must refuse, such as zu/v1/robot1/reply/+.
    return {QStringLiteral("-D"), QStringLiteral("publish"), QStringLiteral("response-topic"),
            topic};
}

// The frame a reply of batchABRead() read, empty when it holds none.
QString frameOf(const QByteArray &reply)
{
    // A payload that is not JSON, or a refusal without "results", comes out as an empty array here
    // and so as an empty string below.
    const QJsonArray results =
        QJsonDocument::fromJson(reply).object().value(QStringLiteral("results")).toArray();
    // Three results stand for write A, write B and the read; index 2 is the read. Any other count
    // is not a reply to a whole batchABRead().
    return results.size() == 3 ? results.at(2).toObject().value(QStringLiteral("value")).toString()
                               : QString();
}

// A controller on a broker client of its own: sends commands with a
// response topic under the robot's reply space and collects the replies, or
// watches other topics.
struct Controller
{
    // Returns once the broker has confirmed the subscriptions, so a command sent right after it
    // cannot lose its reply. False means refused settings or no confirmation in time. The password
    // file must belong to the user "controller".
    bool start(const MosquittoBroker &broker, const QString &passwordFile, const QString &tag,
               const QStringList &filters)
    {
        mqtt::MqttSettings settings;
        settings.url = fleetUrl(broker, kControllerUser);
        // The tag goes into both the client id and the reply topic. Controllers alive at the same
        // time need different tags, like "one" and "two" in concurrentBatches(), or they would see
        // each other's replies.
        settings.clientId = QStringLiteral("test-") + tag;
        settings.userName = QStringLiteral("controller");
        settings.passwordFile = passwordFile;
        replyTopic = mqtt::fleet::replyPrefix(kRobot) + tag;
        QString error;
        if (!client.setSettings(settings, &error))
            return false;
        // The lambda keeps a pointer to this object, so the controller has to stay where it is
        // from here on.
        QObject::connect(&client, &mqtt::MqttClient::messageReceived,
                         [this](const mqtt::MqttMessage &message) { received << message; });
        QSignalSpy subscribed(&client, &mqtt::MqttClient::subscribed);
        // Asks for no retained message on the reply topic, where call() takes a new message for an
        // answer. The other filters do let retained ones in; live() and the cases sort those out
        // by their flag.
        client.subscribe(replyTopic, 1, mqtt::MqttClient::NoRetained);
        for (const QString &filter : filters)
            client.subscribe(filter, 1);
        client.connectToBroker();
        // One confirmation for the reply topic and one for each filter: with the single filter of
        // driveFromStaleState() that makes two.
        return QTest::qWaitFor([&] { return subscribed.count() == 1 + filters.size(); },
                               kStartTimeoutMs);
    }

    // Leaving out the response topic, which makes it null, means this controller's own reply
    // topic. It returns without waiting for a reply; call() does that.
    void send(const QString &payload, const QString &responseTopic = QString())
    {
        mqtt::MqttMessage message;
        message.topic = mqtt::fleet::commandTopic(kRobot);
        message.payload = payload.toUtf8();
        message.qos = 1;
        message.responseTopic = responseTopic.isNull() ? replyTopic : responseTopic;
        // Numbers the commands from "1". The cases here tell replies apart by topic and count, not
        // by this number.
        message.correlationData = QByteArray::number(++sent);
        client.publish(message);
    }

    // Messages that came live (not retained ones of a subscription).
    QList<mqtt::MqttMessage> live(const QString &topic) const
    {
        QList<mqtt::MqttMessage> messages;
        // The bridge keeps its values as retained messages, yet one published while the
        // subscription already stands arrives without the flag. The flag thus separates what was
        // there before from what has just happened.
        for (const mqtt::MqttMessage &message : on(topic)) {
            if (!message.retain)
                messages << message;
        }
        return messages;
    }

    // Sends `payload` and waits for its reply: everything published before
    // it by the bridge has come too (not the values the command changed,
    // which follow its reply).
    QByteArray call(const QString &payload)
    {
        // Counted before sending, so that the reply cannot slip in ahead of the count. Calls must
        // not overlap with other outstanding commands of the same controller, since the newest
        // message on the topic is taken for the answer. A timeout gives an empty array, which
        // fails the callers' checks for "ok".
        const int before = on(replyTopic).size();
        send(payload);
        if (!QTest::qWaitFor([&] { return on(replyTopic).size() > before; }, kCommandTimeoutMs))
            return QByteArray();
        return on(replyTopic).last().payload;
    }

    // Compares whole topics, so a filter with a wildcard finds nothing here. Retained messages are
    // included, and the order is that of arrival.
    QList<mqtt::MqttMessage> on(const QString &topic) const
    {
        QList<mqtt::MqttMessage> messages;
        for (const mqtt::MqttMessage &message : received) {
            if (message.topic == topic)
                messages << message;
        }
        return messages;
    }

    mqtt::MqttClient client;
    QString replyTopic;
    // Everything that came, in order of arrival and never cleared. driveFromStaleState() remembers
    // its size and later looks only at what was added behind that index.
    QList<mqtt::MqttMessage> received;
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
    // Needs the frame and the value of A that commands() leaves behind.
    void valuesAfterWrite();
    void driveFromStaleState_data();
    void driveFromStaleState();
    void unchangedReadsPublishNothing();
    void fleetClient_data();
    void fleetClient();
    void concurrentBatches();
    void expiredNotRun_data();
    void expiredNotRun();
    void stalledBrokerCommandNotRun();
    void withoutResponseTopic();
    void refusalLoggedEscaped();
    void writesLoggedWithTheirController();
    void forgedResponseTopic_data();
    void forgedResponseTopic();
    void refusalLogBounded();
    void moduleAbsent();
    void moduleRestartValues();
    void retainedAfterBrokerRestart();
    void otherRobotsTopicsRefused();
    void otherRobotsConnectionKept_data();
    void otherRobotsConnectionKept();
    void otherFrontEndsValues();
    void frameworkValuesCleared();
    void wrongPasswordLogged();
    void offlineOnOrderlyStop();
    void forgetRefusedWhileConnected_data();
    void forgetRefusedWhileConnected();
    void willOnKill();
    // Needs the broken connection that willOnKill() leaves behind, so it has to stay the last
    // case, with no bridge started in between.
    void forgetRetired();

private:
    bool startBridge(QProcess &bridge, const QString &robot, const QString &user,
                     quint16 port = kModulePort);
    bool startGorvy();
    QString status(const QString &robot = kRobot);
    QString request(const QString &payload, const QString &robot = kRobot);
    // zuhost --mqtt as the controller (or another controller user): its exit
    // code, standard output and error.
    int zuhost(const QStringList &args, QString *out, QString *err,
               const QString &user = kControllerUser);
    QString passwordFile(const QString &user);
    // mosquitto-clients' options for the controller.
    QStringList controller() const { return fleetCredentials(m_broker, kControllerUser); }

    // Holds the password files and the control sockets, named after user and robot so that two
    // bridges do not share a socket.
    QTemporaryDir m_dir;
    MosquittoBroker m_broker;
    // Restarted by several cases on the same QProcess, so each waits for the old process to finish
    // first. Reading its standard error takes the text out: a case sees just what no earlier read
    // has fetched.
    QProcess m_bridge;
    QProcess m_gorvy;
};

// Robot and user are separate so that a case can run a bridge for one robot with another's
// credentials. True means that the process has started, not that it has reached the broker;
// callers wait for the retained status or a log line for that.
bool TestMqttBridge::startBridge(QProcess &bridge, const QString &robot, const QString &user,
                                 quint16 port)
{
    const QString passwordFile = m_dir.filePath(user + QStringLiteral(".password"));
    QFile file(passwordFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(kFleetUsers.value(user).toUtf8() + "\n");
    file.close();
    // The daemon's log is read from standard error by the logging cases, so standard output must
    // not be mixed into it.
    bridge.setProcessChannelMode(QProcess::SeparateChannels);
    bridge.start(QStringLiteral(ZUHOST_PATH),
                 {QStringLiteral("serve"), QStringLiteral("--port"), QString::number(port),
                  QStringLiteral("--control"), m_dir.filePath(robot + QStringLiteral(".sock")),
                  QStringLiteral("--mqtt"), m_broker.url(), QStringLiteral("--robot"), robot,
                  QStringLiteral("--mqtt-user"), user, QStringLiteral("--mqtt-password-file"),
                  passwordFile});
    return bridge.waitForStarted();
}

// Starts the module in m_gorvy, which must not be running any more. It finds the bridge by itself;
// that it has connected shows in the robot's status turning "online".
bool TestMqttBridge::startGorvy()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program start without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_gorvy.setProcessEnvironment(env);
    // No case looks at its output, so it is discarded rather than collected in this process.
    m_gorvy.setStandardOutputFile(QProcess::nullDevice());
    m_gorvy.setStandardErrorFile(QProcess::nullDevice());
    m_gorvy.start(QStringLiteral(GORVY_PATH), QStringList());
    return m_gorvy.waitForStarted();
}

// Gives the retain flag, a space and the payload, as in 1 {"state":"online",...}, and an empty
// string when nothing is retained. Callers that parse the JSON cut off the first two characters.
QString TestMqttBridge::status(const QString &robot)
{
    return retainedMessage(m_broker, QStringLiteral("zu/v1/%1/status").arg(robot), controller());
}

// A controller in a process of its own for one command: it publishes the payload and waits up to 5
// s on the reply topic with the tag "test". No reply leaves an empty string. The trimming removes
// the tool's line end, so that a whole reply can be compared exactly.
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

// Writes the same path and content as startBridge(), so it does not matter which of them runs
// first for a user. The path is returned even if the file could not be written; the client given
// it then fails.
QString TestMqttBridge::passwordFile(const QString &user)
{
    const QString path = m_dir.filePath(user + QStringLiteral(".password"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(kFleetUsers.value(user).toUtf8() + "\n");
    return path;
}

// Puts the connection options before the caller's arguments and waits for the program to end. A
// result of -1 means it hung and was killed, in which case out and err keep what they held before,
// or that it crashed.
int TestMqttBridge::zuhost(const QStringList &args, QString *out, QString *err, const QString &user)
{
    // The local variable hides the method of the same name, hence the explicit this.
    const QString passwordFile = this->passwordFile(user);
    QProcess process;
    process.start(QStringLiteral(ZUHOST_PATH),
                  QStringList{QStringLiteral("--mqtt"), fleetUrl(m_broker, user),
                              QStringLiteral("--mqtt-user"), user,
                              QStringLiteral("--mqtt-password-file"), passwordFile} +
                      args);
    // This wait runs no event loop: clients and links living in this process take in nothing until
    // the program has ended.
    if (!process.waitForFinished(kStartTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    *out = QString::fromUtf8(process.readAllStandardOutput());
    *err = QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Broker first, as the bridge is given its URL and accounts, then the bridge, then the module that
// connects to it. If a step fails here, Qt Test runs none of the cases.
void TestMqttBridge::initTestCase()
{
    // The frames of the bridge in this process decoded as zuhost's are.
    motor::installHostFormats();
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(configureAsDocumented(m_broker, &error), qPrintable(error));
    QVERIFY2(m_broker.start(&error), qPrintable(error));
    QVERIFY(startBridge(m_bridge, kRobot, kRobot));
    QVERIFY(startGorvy());
    // The first sign that all three processes are linked: the bridge reports "online" through the
    // broker once the module is there.
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"online\"")),
                             kStartTimeoutMs);
}

void TestMqttBridge::cleanupTestCase()
{
    // The bridge may be gone already, since willOnKill() leaves it dead. The processes are killed,
    // not asked to stop; no case looks at the topics after this.
    for (QProcess *process : {&m_gorvy, &m_bridge}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }
    m_broker.stop();
}

// Checks the three things a late subscriber depends on: that the status is retained at all, what
// it says, and that the module's description is there beside it.
void TestMqttBridge::onlineRetained()
{
    // "%r %p": the retain flag, then the payload.
    const QString message = status();
    // A leading 1 says that the broker delivered the message from its store, so a controller that
    // subscribes later gets it as well.
    QVERIFY2(message.startsWith(QLatin1String("1 ")), qPrintable(message));
    const QJsonObject json = QJsonDocument::fromJson(message.mid(2).toUtf8()).object();
    QCOMPARE(json.value(QStringLiteral("state")).toString(), QStringLiteral("online"));
    QCOMPARE(json.value(QStringLiteral("module")).toString(), QStringLiteral("Gorvy"));
    QCOMPARE(json.value(QStringLiteral("protocol")).toInt(), 1);
    QVERIFY(QDateTime::fromString(json.value(QStringLiteral("since")).toString(), Qt::ISODateWithMs)
                .isValid());
    const QString description =
        retainedMessage(m_broker, QStringLiteral("zu/v1/robot1/description"), controller());
    // The component's number, which the row "read by id" in commands_data() uses in place of the
    // name.
    QVERIFY2(description.contains(QLatin1String("\"id\":1256558628")), qPrintable(description));
}

// The rows run in this order against one module and build on each other: the first makes the frame
// that the "frame unchanged" rows look for. The reply column is a piece of the reply, not
// necessarily the whole of it.
void TestMqttBridge::commands_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("reply");

    // The keys stand in alphabetical order because QJsonObject writes them so, and the comparison
    // is by text. The single arg() fills both places of %1, in the text and in the value.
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
    // The component may be given as its number; the answer has to be the same as for its name.
    QTest::newRow("read by id")
        << "{\"op\": \"read\", \"component\": 1256558628, \"object\": \"outControl\"}" << frameRead;
    QTest::newRow("not JSON") << "{\"op\": "
                              << "\"status\":\"bad-request\"";
    // The reason names the word that was sent and the ops that exist, so adding an op to the
    // bridge changes this text.
    QTest::newRow("unknown op") << "{\"op\": \"reed\"}"
                                << "{\"reason\":\"unknown op \\\"reed\\\" (read, write, describe, "
                                   "ping or drive)\",\"status\":\"bad-request\"}";
    // Ops are counted from 0 in a refusal: ops[1] is the second one, with "fast" for a number. The
    // valid write of 0.75 before it must not run either.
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
    // Had the two valid writes of the refused batch run, the frame would now be that of A 0.75 and
    // B -0.75.
    QTest::newRow("frame unchanged by the bad op 3")
        << "{\"op\": \"read\", \"component\": \"gorvyMotorControl\", \"object\": \"outControl\"}"
        << frameRead;
    QTest::newRow("unknown component")
        << "{\"op\": \"read\", \"component\": \"gorvyLDSControl\", \"object\": \"comport\"}"
        << "{\"reason\":\"no component 'gorvyLDSControl' in module Gorvy (components: "
           "gorvyMotorControl)\",\"status\":\"unknown-component\"}";
    // The refusal stands alone, without a "results" array: even the ping ahead of the bad read
    // gives no result of its own.
    QTest::newRow("unknown object ends the batch before it runs")
        << "{\"ops\": [{\"op\": \"ping\"}, {\"op\": \"read\", \"component\": "
           "\"gorvyMotorControl\", \"object\": \"outcontrol\"}, {\"op\": \"ping\"}]}"
        << "{\"reason\":\"ops[1]: no object 'outcontrol' in component gorvyMotorControl "
           "(objects: inControlA, inControlB, outControl)\",\"status\":\"unknown-object\"}";
    // The closing brace in the expected text ties the status to the end of the object, where the
    // alphabetical order puts it.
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

// Sends the row's payload through request(), so each row is a separate connection with the reply
// tag "test".
void TestMqttBridge::commands()
{
    QFETCH(QString, payload);
    QFETCH(QString, reply);
    const QString answer = request(payload);
    QVERIFY2(answer.contains(reply), qPrintable(answer));
}

// Looks first at what commands() left retained, then watches one more batch as a subscriber would.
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
    // commands() wrote A once more after the frame was built, with the same 0.5. The comparison of
    // the sequence numbers below therefore also needs that repeated write to leave the number of A
    // under that of the frame.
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
    // The tool ends by itself after two messages or 5 s: the retained frame and the one of the
    // batch below.
    sub.start(MosquittoBroker::clientProgram(QStringLiteral("mosquitto_sub")),
              m_broker.clientArgs() + controller() +
                  QStringList{QStringLiteral("-t"),
                              QStringLiteral("zu/v1/robot1/value/gorvyMotorControl/outControl"),
                              QStringLiteral("-C"), QStringLiteral("2"), QStringLiteral("-W"),
                              QStringLiteral("5")});
    QVERIFY(sub.waitForStarted());
    // The retained frame first: the subscription stands before the batch goes.
    QByteArray lines;
    // Each read empties the process's buffer, so the pieces are gathered in "lines" while waiting.
    QTRY_VERIFY_WITH_TIMEOUT((lines += sub.readAllStandardOutput()).contains('\n'),
                             kStateTimeoutMs);
    // The values differ from the retained 0.5 and 0.25 on purpose: reading an unchanged frame
    // publishes nothing, as unchangedReadsPublishNothing() shows, and the second line would not
    // come.
    QVERIFY(request(batchABRead(0.75, -0.5)).contains(QLatin1String("\"status\":\"ok\"")));
    QTRY_VERIFY_WITH_TIMEOUT((lines += sub.readAllStandardOutput()).count('\n') >= 2,
                             kStateTimeoutMs);
    sub.kill();
    sub.waitForFinished();
    const QStringList frames = QString::fromUtf8(lines).trimmed().split(QLatin1Char('\n'));
    // Two lines, the old frame and the new one. The new frame is looked for at index 1, so an
    // extra message in between would fail here.
    QCOMPARE(frames.size(), 2);
    QVERIFY2(frames.at(1).contains(QLatin1String("\"frame\":{\"a\":0.75,\"b\":-0.5}")),
             qPrintable(frames.at(1)));
}

// Each row starts from the state the row before it left, so the expected topics hold just for this
// order. Run alone, "0.5, 0.1: the same A" could find another A and see inControlA published too.
void TestMqttBridge::driveFromStaleState_data()
{
    QTest::addColumn<QString>("setup"); // a batch run before, leaving a stale state
    QTest::addColumn<double>("a");
    QTest::addColumn<double>("b");
    QTest::addColumn<QStringList>("published"); // the value topics that change, once each

    // In alphabetical order, since the case compares this list with the sorted keys of a QMap.
    const QStringList all{QStringLiteral("inControlA"), QStringLiteral("inControlB"),
                          QStringLiteral("outControl")};
    // A frame of 0.9/0.8, then A written alone: A is pending at the module.
    const QString stale = QStringLiteral(
        "{\"ops\": [{\"op\": \"write\", \"component\": \"gorvyMotorControl\", \"object\": "
        "\"inControlA\", \"value\": 0.9}, {\"op\": \"write\", \"component\": "
        "\"gorvyMotorControl\", \"object\": \"inControlB\", \"value\": 0.8}, {\"op\": \"write\", "
        "\"component\": \"gorvyMotorControl\", \"object\": \"inControlA\", \"value\": 0.6}]}");
    // The Sends of a page, one after the other.
    QTest::newRow("0.5, 0.25 from A pending") << stale << 0.5 << 0.25 << all;
    // A stays at the 0.5 of the row before, so its topic stays silent; B goes from 0.25 to 0.1,
    // and with it the frame.
    QTest::newRow("0.5, 0.1: the same A")
        << QString() << 0.5 << 0.1
        << QStringList{QStringLiteral("inControlB"), QStringLiteral("outControl")};
    QTest::newRow("0.7, 0.7: A equal to B") << QString() << 0.7 << 0.7 << all;
    QTest::newRow("0.3, 0.4") << QString() << 0.3 << 0.4 << all;
    QTest::newRow("0, 0: stop") << QString() << 0.0 << 0.0 << all;
    // Both inputs and the frame hold their targets already, so the drive is answered with "ok" and
    // no value topic moves.
    QTest::newRow("0, 0 again: nothing changes") << QString() << 0.0 << 0.0 << QStringList();
}

// Drives to a pair and checks it in three places: the reply, the live value messages between the
// drive and a ping sent after it, and the retained frame.
void TestMqttBridge::driveFromStaleState()
{
    QFETCH(QString, setup);
    QFETCH(double, a);
    QFETCH(double, b);
    QFETCH(QStringList, published);
    Controller driver;
    QVERIFY(driver.start(m_broker, passwordFile(QStringLiteral("controller")),
                         QStringLiteral("driver"), {kValuePrefix + QStringLiteral("#")}));
    if (!setup.isEmpty()) {
        QVERIFY(driver.call(setup).contains("\"status\":\"ok\""));
        // Its values follow its reply: all come before the next reply.
        QVERIFY(driver.call(QStringLiteral("{\"op\": \"ping\"}")).contains("\"status\":\"ok\""));
    }
    // Taken after the setup's values are in. Whatever lies behind this index was caused by the
    // drive.
    const int before = driver.received.size();
    const QByteArray reply = driver.call(driveCommand(a, b));
    const QJsonObject json = QJsonDocument::fromJson(reply).object();
    QVERIFY2(json.value(QStringLiteral("status")).toString() == QLatin1String("ok"),
             reply.constData());
    // The frame holds exactly the pair asked for.
    const QJsonObject frame = json.value(QStringLiteral("frame")).toObject();
    QCOMPARE(frame.value(QStringLiteral("a")).toDouble(), a);
    QCOMPARE(frame.value(QStringLiteral("b")).toDouble(), b);
    // A marker after it: the values of the drive have all come.
    QVERIFY(driver.call(QStringLiteral("{\"op\": \"ping\"}")).contains("\"status\":\"ok\""));
    // A QMap keeps its keys sorted, which the comparison with "published" relies on; the list per
    // key shows how often an object was published.
    QMap<QString, QList<QJsonObject>> values; // by object
    for (int i = before; i < driver.received.size(); ++i) {
        const mqtt::MqttMessage &message = driver.received.at(i);
        // Leaves out the replies, which come in on the same client, and retained messages that the
        // subscription brought.
        if (message.retain || !message.topic.startsWith(kValuePrefix))
            continue;
        values[message.topic.mid(kValuePrefix.size())]
            << QJsonDocument::fromJson(message.payload).object();
    }
    QStringList seen = values.keys();
    // Fails on a missing topic as well as on one too many, such as an input that was moved for a
    // moment and set back.
    QCOMPARE(seen, published);
    // Each once, with its target: never a nudge, never an earlier frame.
    for (const QString &object : published) {
        QCOMPARE(values.value(object).size(), 1);
        const QJsonObject value = values.value(object).first();
        if (object == QLatin1String("inControlA"))
            QCOMPARE(value.value(QStringLiteral("value")).toDouble(), a);
        else if (object == QLatin1String("inControlB"))
            QCOMPARE(value.value(QStringLiteral("value")).toDouble(), b);
        else
            QCOMPARE(value.value(QStringLiteral("frame")).toObject(), frame);
    }
    // The retained frame is the one driven.
    const QString retained =
        retainedMessage(m_broker, kValuePrefix + QStringLiteral("outControl"), controller());
    // Also holds for the row that changes nothing: the retained frame is then the one of an
    // earlier drive to the same pair.
    QCOMPARE(QJsonDocument::fromJson(retained.mid(2).toUtf8())
                 .object()
                 .value(QStringLiteral("frame"))
                 .toObject(),
             frame);
}

// A page that polls the output must not cause traffic for the other subscribers.
void TestMqttBridge::unchangedReadsPublishNothing()
{
    Controller reader;
    QVERIFY(reader.start(m_broker, passwordFile(QStringLiteral("controller")),
                         QStringLiteral("reader"), {kValuePrefix + QStringLiteral("#")}));
    for (int i = 0; i < 3; ++i)
        QVERIFY(
            reader.call(readCommand(QStringLiteral("outControl"))).contains("\"status\":\"ok\""));
    // Values follow the reply of their command, so a value of the third read could still be on its
    // way when its reply is in. The ping's reply comes after it.
    QVERIFY(reader.call(QStringLiteral("{\"op\": \"ping\"}")).contains("\"status\":\"ok\""));
    // The subscription itself brings the retained frame; live() leaves that one out of the count.
    QCOMPARE(reader.live(kValuePrefix + QStringLiteral("outControl")).size(), 0);
}

// The same client is run once per row. The rows after the batch rely on the frame it makes,
// because driveFromStaleState() left the module at 0 and 0.
void TestMqttBridge::fleetClient_data()
{
    QTest::addColumn<QStringList>("args");
    // In these rows 0 is success, 1 an operation that was refused, and 7 a robot that the broker
    // does not know.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outHas");
    QTest::addColumn<QString>("errHas");

    QTest::newRow("robots") << QStringList{"robots"} << 0 << "robot1  online  Gorvy  since "
                            << "";
    // The keys are sorted, so "module" comes before "robot" in the line.
    QTest::newRow("robots in JSON")
        << QStringList{"--json", "robots"} << 0 << "{\"module\":\"Gorvy\",\"robot\":\"robot1\","
        << "";
    // Brings the module back to A 0.5 and B 0.25, which "read in JSON" below expects.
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

// Interleaves the batches of two controllers and checks that none takes a value from another. If A
// came from one batch and B from the other, the frame would be that of 0.5 and 0.75, for example,
// which matches neither expected frame.
void TestMqttBridge::concurrentBatches()
{
    // What each controller's values make alone.
    const QString frame1 = frameOf(request(batchABRead(0.5, 0.25)).toUtf8());
    const QString frame2 = frameOf(request(batchABRead(-0.125, 0.75)).toUtf8());
    QCOMPARE(frame1, kFrame);
    // The check at the end means something just when the two frames differ.
    QVERIFY2(!frame2.isEmpty() && frame2 != frame1, qPrintable(frame2));

    Controller one, two;
    const QString password = passwordFile(QStringLiteral("controller"));
    QVERIFY(one.start(m_broker, password, QStringLiteral("one"), {}));
    QVERIFY(two.start(m_broker, password, QStringLiteral("two"), {}));
    // The sends alternate without waiting for replies, so that the bridge gets a queue of up to 32
    // batches from two connections.
    for (int i = 0; i < kBatchesEach; ++i) {
        one.send(batchABRead(0.5, 0.25));
        two.send(batchABRead(-0.125, 0.75));
    }
    // Each controller has its own reply topic, so this also shows that no reply went to the other
    // one.
    QTRY_VERIFY_WITH_TIMEOUT(one.on(one.replyTopic).size() == kBatchesEach &&
                                 two.on(two.replyTopic).size() == kBatchesEach,
                             kCommandTimeoutMs);
    // Every batch ran whole: its frame is built from its own values.
    for (const auto &[controller, frame] :
         {std::make_pair(&one, frame1), std::make_pair(&two, frame2)}) {
        for (const mqtt::MqttMessage &reply : controller->on(controller->replyTopic)) {
            QVERIFY2(reply.payload.contains("\"status\":\"ok\""), reply.payload.constData());
            QCOMPARE(frameOf(reply.payload), frame);
        }
    }
    // Leaves the module at a known frame again, whichever batch happened to run last.
    QVERIFY(request(batchABRead(0.5, 0.25)).contains(kFrame));
}

// A negative number puts the deadline into the past; expiredNotRun() decides by the sign whether
// the reply has to say "expired".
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
    // One millisecond is enough: the deadline has passed before the command is even sent, and both
    // ends read the same machine's clock.
    QTest::newRow("batch past its deadline")
        << batchABRead(0.875, -0.875) << qint64(-1) << "\"status\":\"expired\"";
    // About 630,720,000,000 ms, far beyond what 32 bits hold. The LL makes the multiplication run
    // in 64 bits.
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
    // Sets the frame that the last check looks for, whatever the row before has done.
    QVERIFY(request(batchABRead(0.5, 0.25)).contains(kFrame));
    // The deadline is worked out right before sending, so the row's margin is not used up by the
    // request above.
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

// Holds a command back in the broker until the client has given up on it, then lets it through.
// The late command must be refused, because its sender has already been told that no answer came.
void TestMqttBridge::stalledBrokerCommandNotRun()
{
    QVERIFY(request(batchABRead(0.5, 0.25)).contains(kFrame));
    // The robot's replies, whoever they go to.
    Controller observer;
    // The client that sent the write stops waiting for it, so another subscriber has to catch the
    // refusal. It watches the reply topics of all tags, since the client chooses its own.
    QVERIFY(observer.start(m_broker, passwordFile(QStringLiteral("controller")),
                           QStringLiteral("observer"), {QStringLiteral("zu/v1/robot1/reply/#")}));
    // The client stays open and reads its commands from standard input, so the read and the later
    // write go over one connection.
    QProcess client;
    client.start(QStringLiteral(ZUHOST_PATH),
                 {QStringLiteral("--mqtt"), fleetUrl(m_broker, kControllerUser),
                  QStringLiteral("--mqtt-user"), QStringLiteral("controller"),
                  QStringLiteral("--mqtt-password-file"),
                  passwordFile(QStringLiteral("controller")), QStringLiteral("--robot"), kRobot,
                  QStringLiteral("--reply-timeout"), QStringLiteral("1")});
    QVERIFY(client.waitForStarted());
    // QVERIFY returns from the function at a failure. Without this guard the broker could stay
    // stopped, and the cases after this one would wait on it in vain. SIGCONT does nothing to a
    // process that is running.
    const auto cleanup = qScopeGuard([&] {
        ::kill(pid_t(m_broker.processId()), SIGCONT);
        client.kill();
        client.waitForFinished();
    });
    // Connected and through to the module.
    client.write("read gorvyMotorControl outControl\n");
    QByteArray out;
    // The answer proves that the connection stands before the broker is stopped; otherwise the
    // write might wait for a connection and not in the broker's socket.
    QTRY_VERIFY_WITH_TIMEOUT((out += client.readAllStandardOutput()).contains(kFrame.toUtf8()),
                             kStartTimeoutMs);

    // The broker stops with the write in its socket; the client gives up.
    QCOMPARE(::kill(pid_t(m_broker.processId()), SIGSTOP), 0);
    client.write("write gorvyMotorControl inControlA 0.875\n");
    QByteArray err;
    // The message comes from the reply timeout of 1 s given above. Waiting for it before the
    // broker goes on makes sure that the write arrives late.
    QTRY_VERIFY2_WITH_TIMEOUT((err += client.readAllStandardError()).contains("within 1000 ms"),
                              err.constData(), kCommandTimeoutMs);
    // The broker goes on and delivers it: the bridge refuses it, late.
    QCOMPARE(::kill(pid_t(m_broker.processId()), SIGCONT), 0);
    const auto expiredReply = [&] {
        for (const mqtt::MqttMessage &message : observer.received) {
            if (message.payload.contains("\"status\":\"expired\""))
                return true;
        }
        return false;
    };
    // The expired reply also shows that the bridge has dealt with the late write, so the read
    // after it is not too early.
    QTRY_VERIFY_WITH_TIMEOUT(expiredReply(), kCommandTimeoutMs);
    QVERIFY(request(QStringLiteral("{\"op\": \"read\", \"component\": \"gorvyMotorControl\", "
                                   "\"object\": \"outControl\"}"))
                .contains(kFrame));
}

// Sends a write without component and object, which cannot be answered for lack of a response
// topic. The ping at the end shows that the bridge goes on serving.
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

// The payload holds the JSON escape for the character 0x1b, which becomes the real character when
// the bridge parses it. In the log it has to appear as the four visible characters \x1b.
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
    // Waits for the part that looks the same whether escaped or not, so a missing escape fails in
    // the checks below with the log shown and not as a timeout.
    QTRY_VERIFY_WITH_TIMEOUT((log += m_bridge.readAllStandardError()).contains("[2Jpwned"),
                             kStateTimeoutMs);
    QVERIFY2(log.contains("\\x1b[2Jpwned"), log.constData());
    QVERIFY2(!log.contains('\x1b'), log.constData());
}

// A write through the bridge has one line in the daemon's log with the
// controller as far as the bridge can tell: its reply tag and what its
// "controller" property says (zuhost --mqtt sets one; escaped in the log).
void TestMqttBridge::writesLoggedWithTheirController()
{
    // Takes out what earlier cases left in the buffer and drops it, so that the counts below cover
    // this case's commands.
    QByteArray log = m_bridge.readAllStandardError();
    log.clear();
    QString out, err;
    QCOMPARE(zuhost({QStringLiteral("--robot"), kRobot, QStringLiteral("write"),
                     QStringLiteral("gorvyMotorControl"), QStringLiteral("inControlA"),
                     QStringLiteral("0.5")},
                    &out, &err),
             0);
    // The tag and the text after "controller says" differ from run to run, so they are matched by
    // shape; the command and its outcome are matched exactly.
    const QRegularExpression zuhostLine(
        QStringLiteral("zuhost serve: command from mqtt reply tag zuhost-[0-9a-f]+, controller "
                       "says \"zuhost [^\"@]+@[^\"]+\": write gorvyMotorControl\\.inControlA "
                       "\"0\\.5\" -> ok\n"));
    // A line can arrive in pieces, so the whole log so far is matched again each time and not just
    // the new part.
    QTRY_VERIFY2_WITH_TIMEOUT(
        zuhostLine.match(QString::fromUtf8(log += m_bridge.readAllStandardError())).hasMatch(),
        log.constData(), kStateTimeoutMs);

    Controller controller;
    QVERIFY(controller.start(m_broker, passwordFile(QStringLiteral("controller")),
                             QStringLiteral("auditor"), {}));
    // Built by hand because Controller::send() sets no user properties.
    mqtt::MqttMessage drive;
    drive.topic = mqtt::fleet::commandTopic(kRobot);
    drive.payload = driveCommand(0.5, 0.25).toUtf8();
    drive.qos = 1;
    drive.responseTopic = controller.replyTopic;
    drive.correlationData = "drive";
    // A right-to-left override (MQTT takes no control characters in a
    // property; a terminal reorders the text after this one).
    drive.userProperties = {{QStringLiteral("controller"), QStringLiteral("ops \u202e console")}};
    controller.client.publish(drive);
    // The drive is answered before the next write goes out, so the two log lines have a fixed
    // order.
    QTRY_VERIFY_WITH_TIMEOUT(!controller.on(controller.replyTopic).isEmpty(), kCommandTimeoutMs);
    // A write after it: once its line is in, the drive's is too.
    QVERIFY(!controller
                 .call(QStringLiteral("{\"op\": \"write\", \"component\": \"gorvyMotorControl\", "
                                      "\"object\": \"inControlB\", \"value\": 0.25}"))
                 .isEmpty());
    // Without a "controller" property the line names the reply tag alone; Controller::call() sends
    // none.
    const QByteArray marker = "zuhost serve: command from mqtt reply tag auditor: write "
                              "gorvyMotorControl.inControlB 0.25 -> ok\n";
    QTRY_VERIFY2_WITH_TIMEOUT((log += m_bridge.readAllStandardError()).contains(marker),
                              log.constData(), kStateTimeoutMs);
    const QByteArray driveLine = "zuhost serve: command from mqtt reply tag auditor, controller "
                                 "says \"ops \\u202e console\": drive gorvyMotorControl a=0.5 "
                                 "b=0.25 -> ok\n";
    // A drive sets two inputs but gets one line, under its own name and not as writes.
    QVERIFY2(log.count(driveLine) == 1, log.constData());
    QVERIFY2(log.count(marker) == 1, log.constData());
    const QString text = QString::fromUtf8(log);
    QVERIFY2(!text.contains(QChar(0x202e)), log.constData());
    // The whole log is searched again: the zuhost write must not have been logged a second time
    // meanwhile.
    QCOMPARE(text.count(zuhostLine), 1);
}

// Topics where a reply would do harm or cannot go: three that the bridge itself keeps for robot1,
// one in another robot's reply space, and one with a wildcard, which MQTT does not allow in a
// topic that is published to.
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
    // The filter covers the whole tree of robot1, so the watcher sees a reply that lands on a
    // value, status or description topic.
    QVERIFY(watcher.start(m_broker, passwordFile(QStringLiteral("controller")),
                          QStringLiteral("watcher"), {QStringLiteral("zu/v1/robot1/#")}));
    // Sent by mosquitto_pub, which takes a response topic that no client
    // may publish on.
    QVERIFY(publishWithTool(m_broker, mqtt::fleet::commandTopic(kRobot),
                            QStringLiteral("{\"op\": \"read\", \"component\": "
                                           "\"gorvyMotorControl\", \"object\": \"outControl\"}"),
                            controller() + responseTopicProperty(responseTopic)));
    // The marker after it: by its reply, the forged one had its turn.
    watcher.send(QStringLiteral("{\"op\": \"ping\"}"));
    // Commands are dealt with in turn. Once the ping is answered, a wrongly placed reply to the
    // forged command would have been sent too.
    QTRY_VERIFY_WITH_TIMEOUT(!watcher.on(watcher.replyTopic).isEmpty(), kCommandTimeoutMs);
    for (const mqtt::MqttMessage &message : watcher.received) {
        if (message.topic == watcher.replyTopic || message.retain)
            continue;
        // A reply is recognised by its "status" key; the robot's own status message has "state"
        // instead, and the commands have neither.
        const QJsonObject json = QJsonDocument::fromJson(message.payload).object();
        QVERIFY2(!json.contains(QStringLiteral("status")),
                 qPrintable(message.topic + QLatin1Char(' ') + QString::fromUtf8(message.payload)));
    }
    QByteArray log;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (log += m_bridge.readAllStandardError()).contains("command refused, not run"),
        log.constData(), kStateTimeoutMs);
}

// Sends one refused command after the other and counts the log lines that quote their response
// topic. The daemon has to stay alive and keep the count within its bound.
void TestMqttBridge::refusalLogBounded()
{
    Controller flood;
    QVERIFY(flood.start(m_broker, passwordFile(QStringLiteral("controller")),
                        QStringLiteral("flood"), {}));
    // The wildcard row of forgedResponseTopic() leaves lines with the same "reply/+" that is
    // counted below, so the old text is taken out first.
    m_bridge.readAllStandardError();
    // One mosquitto_pub, one command per line of its input.
    QProcess pub;
    // With -l the tool sends each line of its input as a message, which brings the commands close
    // together in time. The bound counts lines per window, so that matters.
    pub.start(MosquittoBroker::clientProgram(QStringLiteral("mosquitto_pub")),
              m_broker.clientArgs() + controller() +
                  responseTopicProperty(QStringLiteral("zu/v1/robot1/reply/+")) +
                  QStringList{QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"),
                              mqtt::fleet::commandTopic(kRobot), QStringLiteral("-l")});
    QVERIFY(pub.waitForStarted());
    for (int i = 0; i < kRefusedInARow; ++i)
        pub.write("{\"op\": \"ping\"}\n");
    // The end of its input makes the tool finish what it has and exit.
    pub.closeWriteChannel();
    QVERIFY(pub.waitForFinished(kCommandTimeoutMs));
    QCOMPARE(pub.exitCode(), 0);
    flood.send(QStringLiteral("{\"op\": \"ping\"}"));
    // This ping was sent after the fifty others, so its reply means that the bridge has worked
    // through them.
    QTRY_VERIFY_WITH_TIMEOUT(!flood.on(flood.replyTopic).isEmpty(), kCommandTimeoutMs);
    QByteArray log;
    QTRY_VERIFY2_WITH_TIMEOUT((log += m_bridge.readAllStandardError()).contains("reply/+"),
                              log.constData(), kStateTimeoutMs);
    QVERIFY(m_bridge.state() == QProcess::Running);
    // Counts the quoted topics; without a bound there would be about fifty of them, one per
    // command.
    const int lines = log.count("reply/+");
    QVERIFY2(lines <= mqtt::fleet::kMaxRefusalLogLinesPerWindow, log.constData());
}

// Kills the module and leaves the bridge running: the robot stays reachable through the broker,
// but commands are refused with a reason at once. The module is started again at the end because
// the next cases need it.
void TestMqttBridge::moduleAbsent()
{
    m_gorvy.kill();
    // startGorvy() uses the same QProcess again, so the old process has to be gone first.
    m_gorvy.waitForFinished();
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"module-absent\"")),
                             kStateTimeoutMs);
    QVERIFY(status().contains(QLatin1String("\"module\":null")));
    QCOMPARE(
        request(batchABRead(0.5, 0.25)),
        QStringLiteral("{\"reason\":\"no module is connected\",\"status\":\"module-absent\"}"));
    QString out, err;
    // The client ends with 7 here as it does for a robot the broker does not know; the text on
    // standard error tells the two apart.
    QCOMPARE(zuhost({QStringLiteral("--robot"), kRobot, QStringLiteral("ping")}, &out, &err), 7);
    QVERIFY2(err.contains(QLatin1String("robot robot1: module absent")), qPrintable(err));
    QVERIFY(startGorvy());
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"online\"")),
                             kStartTimeoutMs);
}

// Follows the retained values across a restart of the module: the output has to be published anew
// and the inputs have to disappear.
void TestMqttBridge::moduleRestartValues()
{
    QVERIFY(request(batchABRead(0.5, 0.25)).contains(kFrame));
    const QString out = kValuePrefix + QStringLiteral("outControl");
    const QString inA = kValuePrefix + QStringLiteral("inControlA");
    const QString inB = kValuePrefix + QStringLiteral("inControlB");
    // Gives the sequence number in the retained message, or 0 when there is none, since a missing
    // key converts to 0. The check for more than 0 below rules that case out for the starting
    // point.
    const auto seqOf = [this](const QString &topic) {
        const QString message = retainedMessage(m_broker, topic, controller());
        return QJsonDocument::fromJson(message.mid(2).toUtf8())
            .object()
            .value(QStringLiteral("seq"))
            .toDouble();
    };
    const double before = seqOf(out);
    QVERIFY(before > 0);
    // Makes sure that there is something to clear, or the check for an empty topic at the end
    // would prove nothing.
    QVERIFY(!retainedMessage(m_broker, inA, controller()).isEmpty());
    m_gorvy.kill();
    m_gorvy.waitForFinished();
    QVERIFY(QTest::qWaitFor(
        [&] { return status().contains(QLatin1String("\"state\":\"module-absent\"")); },
        kStateTimeoutMs));
    QVERIFY(startGorvy());
    QVERIFY(QTest::qWaitFor(
        [&] { return status().contains(QLatin1String("\"state\":\"online\"")); }, kStartTimeoutMs));
    // The readable output is read again; the inputs, which the new module
    // holds at values no one knows, are cleared: a new subscriber sees no
    // stale value.
    QVERIFY(QTest::qWaitFor([&] { return seqOf(out) > before; }, kCommandTimeoutMs));
    // An empty answer means that the broker keeps nothing on the topic any more.
    QVERIFY(QTest::qWaitFor([&] { return retainedMessage(m_broker, inA, controller()).isEmpty(); },
                            kCommandTimeoutMs));
    QVERIFY(QTest::qWaitFor([&] { return retainedMessage(m_broker, inB, controller()).isEmpty(); },
                            kCommandTimeoutMs));
}

// After the restart the broker has lost what it kept, so whatever is found on the topics was
// published again by the bridge after it reconnected, without a restart of the bridge or the
// module.
void TestMqttBridge::retainedAfterBrokerRestart()
{
    QVERIFY(request(batchABRead(0.5, 0.25)).contains(kFrame));
    QString error;
    QVERIFY2(m_broker.restart(&error), qPrintable(error)); // no retained messages kept
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"online\"")),
                             kStartTimeoutMs);
    QVERIFY(retainedMessage(m_broker, QStringLiteral("zu/v1/robot1/description"), controller())
                .contains(QLatin1String("Gorvy")));
    // The frame is looked for without a new command being sent after the restart, so it cannot
    // come from a later write.
    QVERIFY(retainedMessage(m_broker,
                            QStringLiteral("zu/v1/robot1/value/gorvyMotorControl/outControl"),
                            controller())
                .contains(kFrame));
    // The bridge must also have subscribed to its commands again, which the retained topics alone
    // would not show.
    QVERIFY(request(QStringLiteral("{\"op\": \"ping\"}")).contains(QLatin1String("ok")));
}

void TestMqttBridge::otherRobotsTopicsRefused()
{
    // robot1's credentials, robot2's topics: the broker takes nothing.
    QProcess impostor;
    // Port 0 leaves the choice to the system, since m_bridge still listens on the module port. No
    // module connects to this bridge, and none is needed for it to publish a status.
    QVERIFY(startBridge(impostor, QStringLiteral("robot2"), kRobot, 0));
    QByteArray log;
    QTRY_VERIFY2_WITH_TIMEOUT((log += impostor.readAllStandardError())
                                  .contains("refused a message on \"zu/v1/robot2/status\": not "
                                            "authorised"),
                              log.constData(), kStartTimeoutMs);
    impostor.kill();
    impostor.waitForFinished();
    // The log line says what the bridge was told; this asks the broker itself that nothing was
    // kept for robot2.
    QCOMPARE(status(QStringLiteral("robot2")), QString());
}

// Both are ids that robot1's bridge might be known by. In MQTT a second connection with the same
// client id takes the place of the first, so a robot able to use another's id could cut it off.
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
    // If robot1's connection broke, the broker would publish its will on this topic, and the
    // watcher would receive it live.
    QVERIFY(watcher.start(m_broker, passwordFile(QStringLiteral("controller")),
                          QStringLiteral("status-watcher"), {mqtt::fleet::statusTopic(kRobot)}));
    // robot2 with its own password, asking for robot1's client id.
    mqtt::MqttSettings settings;
    settings.url = m_broker.url();
    settings.clientId = clientId;
    settings.userName = QStringLiteral("robot2");
    settings.passwordFile = passwordFile(QStringLiteral("robot2"));
    mqtt::MqttClient impostor;
    QString error;
    QVERIFY2(impostor.setSettings(settings, &error), qPrintable(error));
    QSignalSpy connected(&impostor, &mqtt::MqttClient::connected);
    impostor.connectToBroker();
    QTRY_VERIFY_WITH_TIMEOUT(connected.count() >= 1, kStartTimeoutMs);
    // robot1 answers while the impostor is connected, and its connection
    // never broke.
    QVERIFY(request(QStringLiteral("{\"op\": \"ping\"}")).contains(QLatin1String("ok")));
    // The impostor is still connected while robot1 answers: neither connection has pushed the
    // other out.
    QVERIFY(impostor.isConnected());
    // A second "connected" would mean that the impostor lost its connection and came back, as
    // happens when two clients fight over an id.
    QCOMPARE(connected.count(), 1);
    impostor.disconnectFromBroker();
    QVERIFY(request(QStringLiteral("{\"op\": \"ping\"}")).contains(QLatin1String("ok")));
    for (const mqtt::MqttMessage &message : watcher.on(mqtt::fleet::statusTopic(kRobot))) {
        // The retained status that the subscription brings may tell of earlier events, so just the
        // live messages are checked.
        if (!message.retain)
            QVERIFY2(!message.payload.contains("connection-broken"), message.payload.constData());
    }
}

// First checks a value that the bridge publishes when the module connects, without any command,
// then one that changes through another user of the same session and not through the bridge.
void TestMqttBridge::otherFrontEndsValues()
{
    // A bridge in this process, robot2, over a fake module with an int32.
    const QString robot = QStringLiteral("robot2");
    session::ModuleSession session;
    // Port 0 takes a free port, as m_bridge holds the module port. The fake module is given the
    // number below.
    QVERIFY(session.listen(QHostAddress::LocalHost, 0));
    zutest::FakeModule module;
    QByteArray count(4, '\0');
    // Four bytes in little-endian order: -7 becomes F9 FF FF FF. Read as unsigned it would be
    // 4294967289, so the case also shows that the sign is kept.
    qToLittleEndian<qint32>(-7, count.data());
    // Added to the components the fake already has; the batch further down uses its
    // gorvyMotorControl. Four bytes with the sign-extended flag are what the bridge has to publish
    // as int32.
    module.components.append(zutest::FakeModule::Component{
        QStringLiteral("counter"),
        QStringLiteral("counts"),
        {zutest::FakeModule::Object{QStringLiteral("count"), quint8(ObjectBase::Readable),
                                    ObjectBase::SignExtended, 4, count}}});
    mqtt::MqttBridgeSettings settings;
    settings.mqtt.url = m_broker.url();
    settings.mqtt.userName = robot;
    settings.mqtt.passwordFile = passwordFile(robot);
    settings.robot = robot;
    mqtt::MqttBridge bridge(session, settings);
    QString error;
    QVERIFY2(bridge.start(&error), qPrintable(error));
    module.connectTo(session.server().serverPort());
    // Declared after the bridge, so it runs before the bridge is destroyed, also when a check
    // fails. stop() reports its end through the callback, which needs the event loop, hence the
    // wait. The empty retained message then removes robot2's status from the broker, where it
    // would otherwise stay for the later cases.
    const auto cleanup = qScopeGuard([&] {
        bool stopped = false;
        bridge.stop([&] { stopped = true; });
        if (!QTest::qWaitFor([&] { return stopped; }, kStateTimeoutMs))
            qWarning("the bridge did not stop in time");
        publishWithTool(m_broker, mqtt::fleet::statusTopic(robot), QString(),
                        fleetCredentials(m_broker, robot) + QStringList{QStringLiteral("-r")});
    });
    const QString countTopic =
        mqtt::fleet::valueTopic(robot, QStringLiteral("counter"), QStringLiteral("count"));
    QString value;
    QVERIFY(QTest::qWaitFor(
        [&] { return !(value = retainedMessage(m_broker, countTopic, controller())).isEmpty(); },
        kCommandTimeoutMs));
    const QJsonObject json = QJsonDocument::fromJson(value.mid(2).toUtf8()).object();
    QCOMPARE(json.value(QStringLiteral("type")).toString(), QStringLiteral("int32"));
    QCOMPARE(json.value(QStringLiteral("value")).toDouble(), -7.0);
    QCOMPARE(json.value(QStringLiteral("text")).toString(), QStringLiteral("-7"));

    // A frame made by another front-end of the daemon reaches the retained
    // output.
    session::SessionRunner dashboard(session, QStringLiteral("dashboard"));
    core::Command command;
    QVERIFY(core::parseCommand(batchABRead(0.375, -0.625).toUtf8(), &command, &error));
    // Filled by the callback once the batch has run; until then it has no value, which is what the
    // wait below checks.
    std::optional<core::Reply> reply;
    dashboard.run(command, core::RunOptions{},
                  [&](const core::Reply &answer) { reply = answer; });
    QTRY_VERIFY_WITH_TIMEOUT(reply.has_value(), kCommandTimeoutMs);
    QVERIFY(reply->result.status == core::Status::Ok);
    const QString outTopic = mqtt::fleet::valueTopic(robot, QStringLiteral("gorvyMotorControl"),
                                                   QStringLiteral("outControl"));
    // The reply above went to the dashboard. The bridge publishes in its own time, so the topic is
    // polled and not read once.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return retainedMessage(m_broker, outTopic, controller())
                .contains(QLatin1String("\"frame\":{\"a\":0.375,\"b\":-0.625}"));
        },
        kCommandTimeoutMs));
}

// Plants a retained message on a topic that the bridge must not keep, restarts the bridge and
// checks that the topic is empty afterwards.
void TestMqttBridge::frameworkValuesCleared()
{
    // A framework object's topic as earlier versions published it.
    const QString stale = kValuePrefix + QStringLiteral("description");
    // Published with robot1's own credentials and -r, so the broker keeps it just as if the bridge
    // had sent it.
    QVERIFY(
        publishWithTool(m_broker, stale, QStringLiteral("{\"type\":\"text\",\"value\":\"x\"}"),
                        fleetCredentials(m_broker, kRobot) + QStringList{QStringLiteral("-r")}));
    QVERIFY(!retainedMessage(m_broker, stale, controller()).isEmpty());
    // The next bridge clears it when it connects.
    m_bridge.terminate();
    // The control socket, the port and m_bridge itself are used again at once, so the old process
    // must have ended.
    QVERIFY(m_bridge.waitForFinished(kStateTimeoutMs));
    QVERIFY(startBridge(m_bridge, kRobot, kRobot));
    // The orderly stop has turned the status to "offline", so "online" can come only from the new
    // bridge.
    QVERIFY(QTest::qWaitFor(
        [&] { return status().contains(QLatin1String("\"state\":\"online\"")); }, kStartTimeoutMs));
    QVERIFY(
        QTest::qWaitFor([&] { return retainedMessage(m_broker, stale, controller()).isEmpty(); },
                        kCommandTimeoutMs));
    for (const QString &object : {QStringLiteral("id"), QStringLiteral("instanceName")})
        QCOMPARE(retainedMessage(m_broker, kValuePrefix + object, controller()), QString());
    QVERIFY(request(QStringLiteral("{\"op\": \"ping\"}")).contains(QLatin1String("ok")));
}

void TestMqttBridge::wrongPasswordLogged()
{
    // A file of its own, so that robot2.password keeps the right password for the cases that use
    // it.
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
    // The refusal has to be in the log, or someone setting up a robot could not tell a wrong
    // password from a broker that is away.
    QTRY_VERIFY2_WITH_TIMEOUT((log += bridge.readAllStandardError()).contains("not authorised"),
                              log.constData(), kStartTimeoutMs);
    bridge.kill();
    bridge.waitForFinished();
    // The password itself is in no log line.
    QVERIFY2(!log.contains("not-robot2s-password"), log.constData());
}

// terminate() sends SIGTERM. The bridge has to catch it, publish "offline" itself and exit with 0;
// compare willOnKill(), where it gets no chance to and the broker publishes the will.
void TestMqttBridge::offlineOnOrderlyStop()
{
    m_bridge.terminate();
    QVERIFY(m_bridge.waitForFinished(kStateTimeoutMs));
    QCOMPARE(m_bridge.exitCode(), 0);
    QVERIFY2(status().contains(QLatin1String("\"state\":\"offline\"")), qPrintable(status()));
    // The module comes back to the next bridge.
    QVERIFY(startBridge(m_bridge, kRobot, kRobot));
    // Leaves a bridge and a module running for the forget cases.
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"online\"")),
                             kStartTimeoutMs);
}

// Exit code 2 is for a request that makes no sense, be it a missing name or a robot that is still
// online; 7 is for a robot of which the broker has nothing.
void TestMqttBridge::forgetRefusedWhileConnected_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outHas");
    QTest::addColumn<QString>("errHas");

    QTest::newRow("online") << QStringList{"forget", "robot1"} << 2 << ""
                            << "zuhost: robot robot1 is online: only a robot that is offline or "
                               "whose connection is broken can be forgotten\n";
    QTest::newRow("online, in JSON")
        << QStringList{"--json", "forget", "robot1"} << 2 << "\"error\":\"usage\""
        << "";
    QTest::newRow("unknown") << QStringList{"forget", "robot9"} << 7 << ""
                             << "keeps nothing of robot robot9";
    QTest::newRow("no robot") << QStringList{"forget"} << 2 << ""
                              << "usage: zuhost --mqtt URL forget ROBOT";
}

void TestMqttBridge::forgetRefusedWhileConnected()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, outHas);
    QFETCH(QString, errHas);
    // A row may start while the bridge is still connecting; the refusal that is expected depends
    // on the status being "online".
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"online\"")),
                             kStartTimeoutMs);
    QString out, err;
    // Run as the administrator, whose rights are enough in forgetRetired(). The refusal therefore
    // comes from the robot being online and not from a lack of rights.
    QCOMPARE(zuhost(args, &out, &err, kAdminUser), exitCode);
    QVERIFY2(out.contains(outHas), qPrintable(out));
    QVERIFY2(err.contains(errHas), qPrintable(err));
    // Nothing of the robot went.
    QVERIFY2(status().contains(QLatin1String("\"state\":\"online\"")), qPrintable(status()));
    // The status alone could have been published again by the running bridge, so the description
    // is checked as well.
    QVERIFY(!retainedMessage(m_broker, QStringLiteral("zu/v1/robot1/description"), controller())
                 .isEmpty());
}

// Kills the bridge so that it cannot say goodbye, and compares what two controllers learn of the
// time: one that was connected when it happened, and one that comes later.
void TestMqttBridge::willOnKill()
{
    // A controller there when the connection breaks: zuhost --mqtt's link.
    mqtt::MqttSettings settings;
    settings.url = fleetUrl(m_broker, kControllerUser);
    settings.userName = kControllerUser;
    settings.passwordFile = passwordFile(kControllerUser);
    fleet::MqttLink link(settings, kRobot);
    QString error;
    QVERIFY2(link.start(&error), qPrintable(error));
    // The link has to know the robot as online first; the news of the break then reaches it as a
    // change and not as the state it found.
    QVERIFY2(linkwait::waitForModule(link, kStateTimeoutMs), qPrintable(link.unavailableReason()));

    // Taken before the kill, as the lower bound for the time the link records.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    ::kill(pid_t(m_bridge.processId()), SIGKILL);
    QVERIFY(m_bridge.waitForFinished(kStateTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QLatin1String("\"state\":\"connection-broken\"")),
                             kStateTimeoutMs);
    // The will, written when the bridge connected, carries no time.
    const QJsonObject will = QJsonDocument::fromJson(status().mid(2).toUtf8()).object();
    // The key has to be there with the value null, which says "unknown"; a missing key would not
    // pass.
    QVERIFY2(will.contains(QLatin1String("since")) && will.value(QLatin1String("since")).isNull(),
             qPrintable(status()));

    // The link stamps the break when the news came.
    QTRY_VERIFY_WITH_TIMEOUT(link.status() &&
                                 link.status()->state == mqtt::fleet::RobotState::ConnectionBroken,
                             kStateTimeoutMs);
    // Must lie between the moment before the kill and now. The will itself has no time, so a valid
    // one can come only from the link.
    const QDateTime since = link.status()->since;
    QVERIFY2(since.isValid() && since >= before && since <= QDateTime::currentDateTimeUtc(),
             qPrintable(mqtt::fleet::timeText(since)));

    // A controller that comes later cannot know when it broke.
    QString out, err;
    // Each run of zuhost is a new controller that finds just the retained will. It prints a dash
    // for the module and "since unknown" for the missing time.
    QCOMPARE(zuhost({QStringLiteral("robots")}, &out, &err), 0);
    QVERIFY2(out.contains(QLatin1String("robot1  connection-broken  -  since unknown\n")),
             qPrintable(out));
    QCOMPARE(zuhost({QStringLiteral("--json"), QStringLiteral("robots")}, &out, &err), 0);
    QVERIFY2(out.contains(QLatin1String("\"since\":null")), qPrintable(out));
    QVERIFY2(out.contains(QLatin1String("\"state\":\"connection-broken\"")), qPrintable(out));
}

// Tries to forget the robot with too few rights, then with enough, then once more when nothing is
// left. The status has to survive the first attempt, or the second would have nothing to go by.
void TestMqttBridge::forgetRetired()
{
    // After willOnKill: robot1's connection is broken, its topics retained.
    QVERIFY2(status().contains(QLatin1String("\"state\":\"connection-broken\"")),
             qPrintable(status()));
    const QString valueTopic = kValuePrefix + QStringLiteral("outControl");
    // Makes sure that there is a value topic to clear, as the list of cleared topics is checked
    // for it below.
    QVERIFY(!retainedMessage(m_broker, valueTopic, controller()).isEmpty());

    // The everyday controller may not clear a robot's topics (docs/mqtt.md).
    QString out, err;
    // The robot's state would allow it this time; it is the broker that refuses, and the message
    // has to name the account that may.
    QCOMPARE(zuhost({QStringLiteral("forget"), kRobot}, &out, &err), 7);
    QVERIFY2(err.contains(QLatin1String("the broker refused clearing zu/v1/robot1/")) &&
                 err.contains(QLatin1String("fleet-admin")),
             qPrintable(err));
    QVERIFY2(status().contains(QLatin1String("\"state\":\"connection-broken\"")),
             qPrintable(status()));

    // The administrator may: every retained topic goes, the status last.
    QCOMPARE(zuhost({QStringLiteral("--json"), QStringLiteral("forget"), kRobot}, &out, &err,
                    kAdminUser),
             0);
    const QJsonObject json = QJsonDocument::fromJson(out.toUtf8()).object();
    QCOMPARE(json.value(QLatin1String("kind")).toString(), QStringLiteral("forgotten"));
    QCOMPARE(json.value(QLatin1String("state")).toString(), QStringLiteral("connection-broken"));
    const QJsonArray cleared = json.value(QLatin1String("cleared")).toArray();
    // With the status cleared last, an attempt that breaks off midway still leaves the robot with
    // a status on the broker, so it can be found and forgotten again.
    QVERIFY2(cleared.contains(valueTopic) &&
                 cleared.contains(QStringLiteral("zu/v1/robot1/description")) &&
                 cleared.last() == QStringLiteral("zu/v1/robot1/status"),
             qPrintable(out));
    // The wildcard asks for anything that is still retained under the robot, also topics that the
    // report might have left out.
    QCOMPARE(retainedMessage(m_broker, QStringLiteral("zu/v1/robot1/#"), controller()), QString());
    QCOMPARE(zuhost({QStringLiteral("robots")}, &out, &err), 0);
    QVERIFY2(!out.contains(QLatin1String("robot1")), qPrintable(out));

    // Once forgotten, there is nothing left to forget.
    QCOMPARE(zuhost({QStringLiteral("forget"), kRobot}, &out, &err, kAdminUser), 7);
    QVERIFY2(err.contains(QLatin1String("keeps nothing of robot robot1")), qPrintable(err));
}

// Gives the test an event loop without a GUI, so it needs no display. The sockets and timers of
// the clients in this process depend on that loop.
QTEST_GUILESS_MAIN(TestMqttBridge)
#include "tst_mqttbridge.moc"
