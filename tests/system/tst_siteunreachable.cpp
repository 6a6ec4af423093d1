// A robot behind a site broker whose link to the central one is cut, as the
// controllers at the central broker show it: the fleet dashboard's backend
// and `zuhost --mqtt URL robots` both subscribe to zu/v1/sites/+/link and
// show such a robot as "unreachable", its last reported status kept and
// shown again once the link says "1". Against a real broker, a client in
// this process publishing the retained statuses and links as the robots'
// bridges and the site brokers' bridges do.
#include "fleet/fleetdashboardbackend.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "mqtt/sitelink.h"
#include "tests/support/mosquittobroker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using fleet::FleetDashboardBackend;

namespace {

constexpr int kWaitMs = 10000;
constexpr int kReplyTimeoutMs = 1000;
constexpr int kBackendFilters = 5; // status, description, values, site links, replies

mqtt::fleet::RobotState stateNamed(const QString &name)
{
    using S = mqtt::fleet::RobotState;
    for (const S state : {S::Online, S::ModuleAbsent, S::Offline, S::ConnectionBroken}) {
        if (mqtt::fleet::stateName(state) == name)
            return state;
    }
    qFatal("no state %s", qPrintable(name));
}

QByteArray statusPayload(const QString &state, const QString &site)
{
    mqtt::fleet::RobotStatus status;
    status.state = stateNamed(state);
    if (status.state == mqtt::fleet::RobotState::Online)
        status.module = QStringLiteral("Gorvy");
    status.since =
        QDateTime::fromString(QStringLiteral("2026-01-02T03:04:05.678Z"), Qt::ISODateWithMs);
    if (!site.isEmpty())
        status.site = site;
    return mqtt::fleet::statusJson(status);
}

// The robots of the tests: robot1 and robot2 at site north, robot3 at south,
// robot4 at no site (on the central broker itself).
QString siteOf(const QString &robot)
{
    if (robot == QLatin1String("robot1") || robot == QLatin1String("robot2"))
        return QStringLiteral("north");
    if (robot == QLatin1String("robot3"))
        return QStringLiteral("south");
    return QString();
}

const QStringList kRobots{"robot1", "robot2", "robot3", "robot4"};

// A real broker and a publisher of retained statuses and links.
struct SiteFleet
{
    bool start(QString *error)
    {
        if (!broker.start(error))
            return false;
        mqtt::MqttSettings settings;
        settings.url = broker.url();
        if (!publisher.setSettings(settings, error))
            return false;
        publisher.connectToBroker();
        if (!QTest::qWaitFor([this] { return publisher.isConnected(); }, kWaitMs)) {
            *error = QStringLiteral("the publisher did not connect");
            return false;
        }
        return true;
    }

    // "status ROBOT STATE" or "link SITE PAYLOAD" (an empty payload clears
    // the link), each retained; waits for the broker's acknowledgements.
    bool publish(const QStringList &events)
    {
        QSignalSpy acknowledged(&publisher, &mqtt::MqttClient::published);
        for (const QString &event : events) {
            const QStringList words = event.split(QLatin1Char(' '));
            const QString topic = words.at(0) == QLatin1String("status")
                                      ? mqtt::fleet::statusTopic(words.at(1))
                                      : mqtt::fleet::siteLinkTopic(words.at(1));
            const QByteArray payload = words.at(0) == QLatin1String("status")
                                           ? statusPayload(words.at(2), siteOf(words.at(1)))
                                           : words.value(2).toUtf8();
            if (publisher.publish(topic, payload, 1, true) < 0)
                return false;
        }
        return QTest::qWaitFor([&] { return acknowledged.count() == events.size(); }, kWaitMs);
    }

    bool publishOnline()
    {
        QStringList events;
        for (const QString &robot : kRobots)
            events << QStringLiteral("status %1 online").arg(robot);
        return publish(events);
    }

    MosquittoBroker broker;
    mqtt::MqttClient publisher;
};

// The shown state of every robot in `shown`, "ROBOT=STATE" or, for an
// unreachable one, "ROBOT=unreachable/REPORTED".
QStringList shownStates(const QMap<QString, QJsonObject> &shown)
{
    QStringList states;
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
        QString state = it.value().value(QLatin1String("state")).toString();
        if (it.value().contains(QLatin1String("reported")))
            state += QLatin1Char('/') + it.value().value(QLatin1String("reported")).toString();
        states << it.key() + QLatin1Char('=') + state;
    }
    return states;
}

} // namespace

class TestSiteUnreachable : public QObject
{
    Q_OBJECT

private slots:
    void dashboard_data();
    void dashboard();
    void robotsListing_data();
    void robotsListing();
};

// The steps of both tests, after every robot published "online": what is
// published (retained, before the controller starts for the listing), and
// the states shown then.
static void addSteps()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("expected");

    const QStringList allOnline{"robot1=online", "robot2=online", "robot3=online", "robot4=online"};
    QTest::newRow("links up") << QStringList{"link north 1", "link south 1"} << allOnline;
    QTest::newRow("no links at all") << QStringList() << allOnline;
    QTest::newRow("north cut") << QStringList{"link north 1", "link south 1", "link north 0"}
                               << QStringList{"robot1=unreachable/online",
                                              "robot2=unreachable/online", "robot3=online",
                                              "robot4=online"};
    // Behind the cut the robot's own status may change; it is kept, and
    // shown once the link is back.
    QTest::newRow("north cut, a status behind it")
        << QStringList{"link north 0", "status robot2 module-absent"}
        << QStringList{"robot1=unreachable/online", "robot2=unreachable/module-absent",
                       "robot3=online", "robot4=online"};
    QTest::newRow("north cut and healed")
        << QStringList{"link north 0", "status robot2 module-absent", "link north 1"}
        << QStringList{"robot1=online", "robot2=module-absent", "robot3=online", "robot4=online"};
    QTest::newRow("both cut") << QStringList{"link north 0", "link south 0"}
                              << QStringList{"robot1=unreachable/online",
                                             "robot2=unreachable/online",
                                             "robot3=unreachable/online", "robot4=online"};
    // A link topic cleared (the site retired) is no cut link.
    QTest::newRow("cut link cleared") << QStringList{"link north 0", "link north"} << allOnline;
    QTest::newRow("not a link message") << QStringList{"link north yes"} << allOnline;
}

void TestSiteUnreachable::dashboard_data()
{
    addSteps();
}

void TestSiteUnreachable::dashboard()
{
    // The backend takes every step as it comes: each change of a site's
    // link changes its robots' shown status on every page.
    QFETCH(QStringList, events);
    QFETCH(QStringList, expected);
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
    SiteFleet fleet;
    QString error;
    QVERIFY2(fleet.start(&error), qPrintable(error));
    QVERIFY(fleet.publishOnline());

    mqtt::MqttClient client;
    mqtt::MqttSettings settings;
    settings.url = fleet.broker.url();
    QVERIFY2(client.setSettings(settings, &error), qPrintable(error));
    QSignalSpy subscribed(&client, &mqtt::MqttClient::subscribed);
    FleetDashboardBackend backend(client, kReplyTimeoutMs);
    QMap<QString, QJsonObject> pushed; // what the live channel was told last, by robot
    connect(&backend, &web::DashboardBackend::statusChanged, this,
            [&pushed](const QString &robot, const QJsonObject &status) {
                pushed.insert(robot, status);
            });
    client.connectToBroker();
    QVERIFY(QTest::qWaitFor([&] { return subscribed.count() == kBackendFilters; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return pushed.size() == kRobots.size(); }, kWaitMs));

    QVERIFY(fleet.publish(events));
    auto snapshotStates = [&backend] {
        QMap<QString, QJsonObject> shown;
        for (const QJsonValue &robot : backend.snapshot().value(QLatin1String("robots")).toArray())
            shown.insert(robot[QLatin1String("robot")].toString(),
                         robot[QLatin1String("status")].toObject());
        return shownStates(shown);
    };
    QTRY_COMPARE_WITH_TIMEOUT(snapshotStates(), expected, kWaitMs);
    QCOMPARE(shownStates(pushed), expected);
    // Every status names its robot's site; an unreachable one its last own state too.
    for (const QJsonValue &robot : backend.snapshot().value(QLatin1String("robots")).toArray()) {
        const QJsonObject status = robot[QLatin1String("status")].toObject();
        const QString site = siteOf(robot[QLatin1String("robot")].toString());
        QCOMPARE(status.value(QLatin1String("site")).toString(), site);
        QCOMPARE(status.contains(QLatin1String("site")), !site.isEmpty());
    }
}

void TestSiteUnreachable::robotsListing_data()
{
    addSteps();
}

void TestSiteUnreachable::robotsListing()
{
    // What the broker keeps at the time of the listing decides: the
    // retained links come with the retained statuses, before the marker.
    QFETCH(QStringList, events);
    QFETCH(QStringList, expected);
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
    SiteFleet fleet;
    QString error;
    QVERIFY2(fleet.start(&error), qPrintable(error));
    QVERIFY(fleet.publishOnline());
    QVERIFY(fleet.publish(events));

    for (const bool json : {true, false}) {
        QProcess zuhost;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        zuhost.setProcessEnvironment(env);
        zuhost.start(QStringLiteral(ZUHOST_PATH),
                     QStringList{"--mqtt", fleet.broker.url()} +
                         (json ? QStringList{"--json"} : QStringList()) + QStringList{"robots"});
        QVERIFY(QTest::qWaitFor([&] { return zuhost.state() == QProcess::NotRunning; }, kWaitMs));
        const QString err = QString::fromUtf8(zuhost.readAllStandardError());
        QVERIFY2(zuhost.exitCode() == 0, qPrintable(err));
        QVERIFY2(err.isEmpty(), qPrintable(err));
        const QStringList lines = QString::fromUtf8(zuhost.readAllStandardOutput())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), expected.size());
        for (int i = 0; i < lines.size(); ++i) {
            const QString robot = expected.at(i).section(QLatin1Char('='), 0, 0);
            const QString state = expected.at(i).section(QLatin1Char('='), 1);
            const QString shown = state.section(QLatin1Char('/'), 0, 0);
            const QString reported = state.section(QLatin1Char('/'), 1);
            const QString module =
                (reported.isEmpty() ? shown : reported) == QLatin1String("online")
                    ? QStringLiteral("Gorvy")
                    : QString();
            const QString site = siteOf(robot);
            if (json) {
                QJsonObject object{
                    {QStringLiteral("robot"), robot},
                    {QStringLiteral("state"), shown},
                    {QStringLiteral("module"),
                     module.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(module)},
                    {QStringLiteral("since"), QStringLiteral("2026-01-02T03:04:05.678Z")}};
                if (!site.isEmpty())
                    object.insert(QStringLiteral("site"), site);
                if (!reported.isEmpty())
                    object.insert(QStringLiteral("reported"), reported);
                QCOMPARE(lines.at(i),
                         QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
            } else {
                QString line =
                    QStringLiteral("%1  %2  %3  since 2026-01-02 03:04:05.678 +0000")
                        .arg(robot, shown, module.isEmpty() ? QStringLiteral("-") : module);
                if (!reported.isEmpty())
                    line +=
                        QStringLiteral("  (site %1 cut off, last reported %2)").arg(site, reported);
                QCOMPARE(lines.at(i), line);
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestSiteUnreachable)
#include "tst_siteunreachable.moc"
