// A site broker bridged to a central one as docs/mqtt.md configures them
// ("Sites"), with two real mosquitto brokers: the bridge's configuration and
// the central ACL read from the document (and shipped as the package's
// examples), the central broker set up as documented for the fleet. A robot
// and a local reader on the site broker, a controller on the central one:
// statuses, values and replies cross out, commands with their MQTT 5
// properties cross in, commands do not cross out, and the link topic says 1,
// then 0 when the central broker stops, then 1 again with the site's retained
// state sent again when it is back. TLS is not modelled: the bridge's
// bridge_cafile line is left out and it connects in plain text.
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "mqtt/sitelink.h"
#include "tests/support/mosquittotools.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

constexpr int kWaitMs = 10000;
// The bridge tries again after restart_timeout (1 s doubling to 10 s) and
// the controller after its own backoff: a generous bound for both.
constexpr int kReconnectWaitMs = 60000;
const QString kSite = QStringLiteral("north");
const QString kSiteUser = QStringLiteral("site-north");
const QString kSitePassword = QStringLiteral("site-north-secret");
const QString kRobot = QStringLiteral("robot7");

// Every message a client received, in order.
struct Received
{
    explicit Received(mqtt::MqttClient &client)
    {
        QObject::connect(&client, &mqtt::MqttClient::messageReceived,
                         [this](const mqtt::MqttMessage &message) { messages << message; });
    }
    // The index of the first message on `topic` from `from` on; -1: none.
    int find(const QString &topic, int from = 0) const
    {
        for (int i = from; i < messages.size(); ++i) {
            if (messages.at(i).topic == topic)
                return i;
        }
        return -1;
    }
    QVector<mqtt::MqttMessage> messages;
};

} // namespace

class TestSiteBridge : public QObject
{
    Q_OBJECT

private slots:
    void documentedSiteShipped_data();
    void documentedSiteShipped();
    void messagesCrossAsDocumented();

private:
    // Starts the central broker as documented, the site's bridge user added.
    bool startCentral(MosquittoBroker &central, QString *error);
    // Starts the site broker with the documented bridge to `central`.
    bool startSite(MosquittoBroker &site, const MosquittoBroker &central, QString *error);
    bool connectClient(mqtt::MqttClient &client, const mqtt::MqttSettings &settings);
};

void TestSiteBridge::documentedSiteShipped_data()
{
    QTest::addColumn<QString>("block");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("needed");

    // Without MQTT 5 the response topic and correlation data do not cross.
    QTest::newRow("bridge") << "mosquitto-site-bridge"
                            << "packaging/mosquitto/zu-site-bridge.conf"
                            << "bridge_protocol_version mqttv50";
    QTest::newRow("central ACL") << "mosquitto-site-acl"
                                 << "packaging/mosquitto/zu-sites.acl"
                                 << "topic write zu/v1/sites/north/link";
}

void TestSiteBridge::documentedSiteShipped()
{
    QFETCH(QString, block);
    QFETCH(QString, file);
    QFETCH(QString, needed);

    // What the package installs as the example is what docs/mqtt.md shows.
    const QString documented = documentedBlock(block);
    QVERIFY(!documented.isEmpty());
    QFile shipped(QStringLiteral(GORVY_SOURCE_DIR "/") + file);
    QVERIFY2(shipped.open(QIODevice::ReadOnly), qPrintable(shipped.fileName()));
    QCOMPARE(QString::fromUtf8(shipped.readAll()), documented);
    QVERIFY2(documented.split(QLatin1Char('\n')).contains(needed), qPrintable(needed));
}

bool TestSiteBridge::startCentral(MosquittoBroker &central, QString *error)
{
    if (!configureAsDocumented(central, error))
        return false;
    const QString acl = documentedBlock(QStringLiteral("mosquitto-acl")) + QLatin1Char('\n') +
                        documentedBlock(QStringLiteral("mosquitto-site-acl"));
    if (!central.writeFile(QStringLiteral("acl"), acl.toUtf8())) {
        *error = QStringLiteral("cannot write the ACL file");
        return false;
    }
    // The bridge logs in on the robots' listener, whose password file is the first.
    if (QProcess::execute(MosquittoBroker::clientProgram(QStringLiteral("mosquitto_passwd")),
                          {QStringLiteral("-b"), central.path(QStringLiteral("passwd1")), kSiteUser,
                           kSitePassword}) != 0) {
        *error = QStringLiteral("mosquitto_passwd failed");
        return false;
    }
    return central.start(error);
}

bool TestSiteBridge::startSite(MosquittoBroker &site, const MosquittoBroker &central,
                               QString *error)
{
    const QString bridge = documentedBlock(QStringLiteral("mosquitto-site-bridge"));
    if (bridge.isEmpty()) {
        *error = QStringLiteral("docs/mqtt.md lacks the marked bridge block");
        return false;
    }
    QStringList lines;
    for (const QString &raw : bridge.split(QLatin1Char('\n'))) {
        const QString key = raw.section(QLatin1Char(' '), 0, 0);
        if (key == QLatin1String("address"))
            lines << QStringLiteral("address 127.0.0.1:%1").arg(central.port());
        else if (key == QLatin1String("remote_password"))
            lines << QStringLiteral("remote_password %1").arg(kSitePassword);
        else if (key != QLatin1String("bridge_cafile"))
            lines << raw;
    }
    site.extraConfig = lines;
    return site.start(error);
}

bool TestSiteBridge::connectClient(mqtt::MqttClient &client, const mqtt::MqttSettings &settings)
{
    QString error;
    if (!client.setSettings(settings, &error))
        return false;
    client.connectToBroker();
    return QTest::qWaitFor([&client] { return client.isConnected(); }, kWaitMs);
}

void TestSiteBridge::messagesCrossAsDocumented()
{
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
    MosquittoBroker central;
    QString error;
    QVERIFY2(startCentral(central, &error), qPrintable(error));
    MosquittoBroker site;
    QVERIFY2(startSite(site, central, &error), qPrintable(error + site.log()));

    // The robot and a local reader at the site (anonymous there), the
    // controller at the centre on the controllers' listener.
    mqtt::MqttClient robot, local, controller;
    mqtt::MqttSettings settings;
    settings.url = site.url();
    settings.clientId = kRobot;
    QVERIFY(connectClient(robot, settings));
    settings.clientId = QStringLiteral("site-reader");
    QVERIFY(connectClient(local, settings));
    QVERIFY(central.writeFile(QStringLiteral("controller.password"),
                              kFleetUsers.value(kControllerUser).toUtf8() + '\n'));
    mqtt::MqttSettings controllerSettings;
    controllerSettings.url = fleetUrl(central, kControllerUser);
    controllerSettings.userName = kControllerUser;
    controllerSettings.passwordFile = central.path(QStringLiteral("controller.password"));
    QVERIFY(connectClient(controller, controllerSettings));
    Received atRobot(robot), atLocal(local), atCentre(controller);
    QSignalSpy robotSubscribed(&robot, &mqtt::MqttClient::subscribed);
    QSignalSpy localSubscribed(&local, &mqtt::MqttClient::subscribed);
    QSignalSpy centreSubscribed(&controller, &mqtt::MqttClient::subscribed);
    robot.subscribe(mqtt::fleet::commandTopic(kRobot), 1);
    local.subscribe(mqtt::fleet::siteLinkFilter(), 1);
    const QString replyTopic = mqtt::fleet::replyPrefix(kRobot) + QStringLiteral("ctl");
    for (const QString &filter :
         {mqtt::fleet::siteLinkFilter(), mqtt::fleet::statusFilter(), mqtt::fleet::valueFilter(),
          mqtt::fleet::replyFilter("ctl"), mqtt::fleet::commandTopic(QStringLiteral("+"))})
        controller.subscribe(filter, 1);
    QTRY_COMPARE_WITH_TIMEOUT(robotSubscribed.count() + localSubscribed.count(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(centreSubscribed.count(), 5, kWaitMs);

    // The link says 1 on both brokers once the bridge is up.
    const QString link = mqtt::fleet::siteLinkTopic(kSite);
    QTRY_VERIFY_WITH_TIMEOUT(atCentre.find(link) >= 0, kWaitMs);
    QCOMPARE(atCentre.messages.at(atCentre.find(link)).payload, QByteArray("1"));
    QTRY_VERIFY_WITH_TIMEOUT(atLocal.find(link) >= 0, kWaitMs);
    QCOMPARE(atLocal.messages.at(atLocal.find(link)).payload, QByteArray("1"));
    // The bridge is the site's user on the robots' listener, over MQTT 5
    // (p5) with a clean start (c1): the centre keeps no queue of commands
    // for it while the link is down.
    const QString centralLog = central.log();
    QVERIFY2(centralLog.contains(QStringLiteral("as %1 (p5, c1,").arg(kSiteUser)),
             qPrintable(centralLog));

    // Out: the robot's retained status and a value, retained at the centre.
    mqtt::fleet::RobotStatus status;
    status.state = mqtt::fleet::RobotState::Online;
    status.module = QStringLiteral("Gorvy");
    status.since = QDateTime::currentDateTimeUtc();
    status.site = kSite;
    const QString statusTopic = mqtt::fleet::statusTopic(kRobot);
    const QString valueTopic =
        mqtt::fleet::valueTopic(kRobot, QStringLiteral("gorvyMotorControl"), QStringLiteral("x"));
    robot.publish(statusTopic, mqtt::fleet::statusJson(status), 1, true);
    robot.publish(valueTopic, QByteArray(R"({"type":"float","value":0.5})"), 1, true);
    QTRY_VERIFY_WITH_TIMEOUT(atCentre.find(valueTopic) >= 0, kWaitMs);
    QVERIFY(atCentre.find(statusTopic) >= 0);
    QCOMPARE(atCentre.messages.at(atCentre.find(statusTopic)).payload,
             mqtt::fleet::statusJson(status));
    QCOMPARE(retainedMessage(central, statusTopic, fleetCredentials(central, kControllerUser)),
             QStringLiteral("1 ") + QString::fromUtf8(mqtt::fleet::statusJson(status)));

    // In: a command with its MQTT 5 properties; out: its reply.
    mqtt::MqttMessage command;
    command.topic = mqtt::fleet::commandTopic(kRobot);
    command.payload = R"({"op":"ping"})";
    command.qos = 1;
    command.responseTopic = replyTopic;
    command.correlationData = "c-1";
    command.messageExpirySeconds = 30;
    command.userProperties = {{QStringLiteral("controller"), QStringLiteral("zuhost test")}};
    QVERIFY(controller.publish(command) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(atRobot.find(command.topic) >= 0, kWaitMs);
    const mqtt::MqttMessage delivered = atRobot.messages.at(atRobot.find(command.topic));
    QCOMPARE(delivered.payload, command.payload);
    QCOMPARE(delivered.responseTopic, replyTopic);
    QCOMPARE(delivered.correlationData, QByteArray("c-1"));
    QVERIFY(delivered.messageExpirySeconds > 0 && delivered.messageExpirySeconds <= 30);
    QCOMPARE(delivered.userProperties, command.userProperties);
    mqtt::MqttMessage reply;
    reply.topic = delivered.responseTopic;
    reply.payload = R"({"status":"ok"})";
    reply.qos = 1;
    reply.correlationData = delivered.correlationData;
    QVERIFY(robot.publish(reply) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(atCentre.find(replyTopic) >= 0, kWaitMs);
    QCOMPARE(atCentre.messages.at(atCentre.find(replyTopic)).correlationData, QByteArray("c-1"));
    // The controller's command came back to it from the centre only, once:
    // the bridge does not send it round.
    const int commandsAtCentre =
        int(std::count_if(atCentre.messages.cbegin(), atCentre.messages.cend(),
                          [&](const mqtt::MqttMessage &m) { return m.topic == command.topic; }));
    QCOMPARE(commandsAtCentre, 1);

    // A command published at the site stays there: a value published after
    // it crosses, the command before it does not.
    const QString localCommand = mqtt::fleet::commandTopic(QStringLiteral("robot8"));
    const QString marker =
        mqtt::fleet::valueTopic(kRobot, QStringLiteral("gorvyMotorControl"), QStringLiteral("y"));
    QVERIFY(publishWithTool(site, localCommand, QStringLiteral(R"({"op":"ping"})")));
    local.publish(marker, QByteArray(R"({"type":"float","value":1})"), 1, false);
    QTRY_VERIFY_WITH_TIMEOUT(atCentre.find(marker) >= 0, kWaitMs);
    QCOMPARE(atCentre.find(localCommand), -1);

    // The central broker stops: the site's link says 0 there.
    const int beforeStop = atLocal.messages.size();
    central.stop();
    QTRY_VERIFY_WITH_TIMEOUT(atLocal.find(link, beforeStop) >= 0, kWaitMs);
    QCOMPARE(atLocal.messages.at(atLocal.find(link, beforeStop)).payload, QByteArray("0"));

    // Back (with nothing retained): the link says 1 again, and the site's
    // retained state is sent again without the robot publishing anything.
    const int beforeRestart = atCentre.messages.size();
    QVERIFY2(central.restart(&error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(atLocal.find(link, beforeStop + 1) >= 0, kReconnectWaitMs);
    QCOMPARE(atLocal.messages.at(atLocal.find(link, beforeStop + 1)).payload, QByteArray("1"));
    QTRY_VERIFY_WITH_TIMEOUT(atCentre.find(statusTopic, beforeRestart) >= 0, kReconnectWaitMs);
    QCOMPARE(atCentre.messages.at(atCentre.find(statusTopic, beforeRestart)).payload,
             mqtt::fleet::statusJson(status));
    QCOMPARE(retainedMessage(central, link, fleetCredentials(central, kControllerUser)),
             QStringLiteral("1 1"));
}

QTEST_GUILESS_MAIN(TestSiteBridge)
#include "tst_sitebridge.moc"
