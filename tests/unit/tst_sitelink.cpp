// A site broker's link to the central one as controllers read it: the link
// topic and its "1"/"0" messages, and the state shown for a robot whose
// site's link is down ("unreachable") or up (its own).
#include "mqtt/sitelink.h"

#include <QtTest>

using namespace mqtt::fleet;

class TestSiteLink : public QObject
{
    Q_OBJECT

private slots:
    void topics();
    void siteOfLinkTopic_data();
    void siteOfLinkTopic();
    void parseSiteLink_data();
    void parseSiteLink();
    void shownState_data();
    void shownState();
};

void TestSiteLink::topics()
{
    QCOMPARE(siteLinkTopic(QStringLiteral("north")), QStringLiteral("zu/v1/sites/north/link"));
    QCOMPARE(siteLinkFilter(), QStringLiteral("zu/v1/sites/+/link"));
}

void TestSiteLink::siteOfLinkTopic_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("site"); // empty: not a link topic

    QTest::newRow("link") << "zu/v1/sites/north/link"
                          << "north";
    QTest::newRow("robot status") << "zu/v1/robot1/status"
                                  << "";
    // A robot with the id "sites" has its topics one level shorter.
    QTest::newRow("robot named sites") << "zu/v1/sites/status"
                                       << "";
    QTest::newRow("deeper") << "zu/v1/sites/north/link/x"
                            << "";
    QTest::newRow("other level") << "zu/v1/sites/north/state"
                                 << "";
    QTest::newRow("empty site") << "zu/v1/sites//link"
                                << "";
    QTest::newRow("other root") << "zu/v2/sites/north/link"
                                << "";
}

void TestSiteLink::siteOfLinkTopic()
{
    QFETCH(QString, topic);
    QFETCH(QString, site);
    QCOMPARE(mqtt::fleet::siteOfLinkTopic(topic), site);
}

void TestSiteLink::parseSiteLink_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("up"); // -1: not a link message

    QTest::newRow("up") << QByteArray("1") << 1;
    QTest::newRow("down") << QByteArray("0") << 0;
    QTest::newRow("cleared") << QByteArray() << -1;
    QTest::newRow("word") << QByteArray("true") << -1;
    QTest::newRow("newline") << QByteArray("1\n") << -1;
}

void TestSiteLink::parseSiteLink()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, up);
    const std::optional<bool> parsed = mqtt::fleet::parseSiteLink(payload);
    QCOMPARE(parsed.has_value(), up >= 0);
    if (parsed)
        QCOMPARE(*parsed, up == 1);
}

void TestSiteLink::shownState_data()
{
    QTest::addColumn<QStringList>("links"); // "SITE=PAYLOAD", in the order they come
    QTest::addColumn<QString>("site");      // the robot's; empty: none
    QTest::addColumn<QString>("state");     // shown for an online robot

    QTest::newRow("no links") << QStringList() << "north"
                              << "online";
    QTest::newRow("no site, another link down") << QStringList{"north=0"} << ""
                                                << "online";
    QTest::newRow("up") << QStringList{"north=1"} << "north"
                        << "online";
    QTest::newRow("down") << QStringList{"north=1", "north=0"} << "north"
                          << "unreachable";
    QTest::newRow("another site down") << QStringList{"south=0"} << "north"
                                       << "online";
    // The status kept behind a cut link is shown again once it is back.
    QTest::newRow("down, up again") << QStringList{"north=0", "north=1"} << "north"
                                    << "online";
    QTest::newRow("down, cleared") << QStringList{"north=0", "north="} << "north"
                                   << "online";
}

void TestSiteLink::shownState()
{
    QFETCH(QStringList, links);
    QFETCH(QString, site);
    QFETCH(QString, state);
    SiteLinks known;
    bool down = false;
    for (const QString &link : links) {
        const QString name = link.section(QLatin1Char('='), 0, 0);
        const QByteArray payload = link.section(QLatin1Char('='), 1).toUtf8();
        const bool nowDown = payload == "0";
        // take() says whether the site's link changed.
        const bool changes = nowDown != known.isDown(name);
        QCOMPARE(known.take(siteLinkTopic(name), payload), changes);
        if (name == site)
            down = nowDown;
    }
    QCOMPARE(known.isDown(site), down);
    RobotStatus status;
    status.state = RobotState::Online;
    status.module = QStringLiteral("Gorvy");
    status.site = site.isEmpty() ? QString() : site;
    QCOMPARE(known.shownState(status), state);
    QVERIFY(!known.take(QStringLiteral("zu/v1/robot1/status"), "0"));
}

QTEST_APPLESS_MAIN(TestSiteLink)
#include "tst_sitelink.moc"
