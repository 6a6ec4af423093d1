#pragma once

#include "mqtt/fleetcommand.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <optional>

// The link of a site's broker to the central one (docs/mqtt.md, "Sites"):
// its topic zu/v1/sites/SITE/link, where the site broker's bridge publishes
// a retained "1" when it connects and the central broker the bridge's will,
// a retained "0", when it loses it; and what a controller shows of a robot
// behind a cut link. Pure functions and a plain value, no sockets.
namespace mqtt::fleet {

// What a controller shows for a robot whose site's link is down: its
// retained status on the central broker is stale (its will fires only on
// its site's broker).
extern const QString kUnreachableState; // "unreachable"

// "zu/v1/sites/SITE/link" (`site` a valid topic level).
QString siteLinkTopic(const QString &site);
// Every site's link: "zu/v1/sites/+/link".
QString siteLinkFilter();
// The site of a link topic; empty for any other topic.
QString siteOfLinkTopic(const QString &topic);
// "1": up, "0": down; none for anything else (an empty, cleared message included).
std::optional<bool> parseSiteLink(const QByteArray &payload);

// The links a controller has heard of, by site. A site not heard of counts as
// up: a fleet without site brokers has no link topics.
class SiteLinks
{
public:
    // Takes a message of a link topic; false when it is not one or says
    // nothing new. A cleared or unreadable link is forgotten (up again).
    bool take(const QString &topic, const QByteArray &payload);
    bool isDown(const QString &site) const { return !site.isEmpty() && m_down.contains(site); }
    // The state a controller shows for `status`: its own, or kUnreachableState
    // when its site's link is down.
    QString shownState(const RobotStatus &status) const;

private:
    QSet<QString> m_down; // the sites whose link said "0"
};

} // namespace mqtt::fleet
