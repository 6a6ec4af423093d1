// The status a robot's bridge publishes names its site: zuhost serve --mqtt
// URL --site NAME (no module connected: module-absent) against a real
// broker, its retained status and, once the bridge is killed, its will
// with "site"; without --site both as before, with no "site" member.
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "tests/support/mosquittobroker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kWaitMs = 15000;
const QString kRobot = QStringLiteral("robot1");

} // namespace

class TestSiteStatus : public QObject
{
    Q_OBJECT

private slots:
    void statusAndWillNameTheSite_data();
    void statusAndWillNameTheSite();
};

void TestSiteStatus::statusAndWillNameTheSite_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("site"); // empty: no "site" member

    QTest::newRow("--site") << QStringList{"--site", "north"} << "north";
    QTest::newRow("site in the configuration") << QStringList{"config:site = hall-2"} << "hall-2";
    QTest::newRow("no site") << QStringList() << "";
}

void TestSiteStatus::statusAndWillNameTheSite()
{
    QFETCH(QStringList, options);
    QFETCH(QString, site);
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList arguments{
        "serve",  "--port",     "0",       "--control", dir.filePath("zuhost.sock"),
        "--mqtt", broker.url(), "--robot", kRobot,      "--mqtt-keepalive",
        "5"};
    for (const QString &option : options) {
        if (!option.startsWith(QLatin1String("config:"))) {
            arguments << option;
            continue;
        }
        QFile config(dir.filePath("zuhost.conf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(option.mid(7).toUtf8() + '\n');
        config.close();
        arguments << "--config" << config.fileName();
    }

    mqtt::MqttClient reader;
    mqtt::MqttSettings settings;
    settings.url = broker.url();
    QVERIFY2(reader.setSettings(settings, &error), qPrintable(error));
    QVector<mqtt::MqttMessage> statuses;
    connect(&reader, &mqtt::MqttClient::messageReceived, this,
            [&statuses](const mqtt::MqttMessage &message) { statuses << message; });
    reader.subscribe(mqtt::fleet::statusTopic(kRobot), 1);
    reader.connectToBroker();

    QProcess zuhost;
    zuhost.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    zuhost.setStandardOutputFile(QProcess::nullDevice());
    zuhost.start(QStringLiteral(ZUHOST_PATH), arguments);
    QVERIFY(zuhost.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!statuses.isEmpty(), kWaitMs);

    // The bridge's own status, and its will once the broker loses it.
    auto expect = [&site](const mqtt::MqttMessage &message, mqtt::fleet::RobotState state) {
        mqtt::fleet::RobotStatus parsed;
        QString reason;
        QVERIFY2(mqtt::fleet::parseStatus(message.payload, &parsed, &reason), qPrintable(reason));
        QVERIFY(parsed.state == state);
        QCOMPARE(parsed.site, site.isEmpty() ? QString() : site);
        QCOMPARE(parsed.site.isNull(), site.isEmpty());
        const QJsonObject json = QJsonDocument::fromJson(message.payload).object();
        QCOMPARE(json.contains(QLatin1String("site")), !site.isEmpty());
        // The message is the one statusJson() writes (without a site, as
        // before there were sites).
        QCOMPARE(message.payload, mqtt::fleet::statusJson(parsed));
    };
    expect(statuses.first(), mqtt::fleet::RobotState::ModuleAbsent);
    if (QTest::currentTestFailed())
        return;
    const int before = int(statuses.size());
    zuhost.kill();
    QVERIFY(zuhost.waitForFinished(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(statuses.size() > before, kWaitMs);
    expect(statuses.at(before), mqtt::fleet::RobotState::ConnectionBroken);
}

QTEST_GUILESS_MAIN(TestSiteStatus)
#include "tst_sitestatus.moc"
