#include "mqtt/sitelink.h"

#include <QStringList>

namespace mqtt::fleet {

const QString kUnreachableState = QStringLiteral("unreachable");

namespace {

// "zu/v1/sites/": the level "sites" where a robot's id would stand (the root
// is fleetcommand's alone; a function, not a constant, since fleetcommand's
// constants may be made after this file's); no robot may have that id
// (docs/mqtt.md).
QString sitesPrefix()
{
    return robotPrefix(QStringLiteral("sites"));
}
const QString kLinkLevel = QStringLiteral("link");
const QByteArray kLinkUp = QByteArrayLiteral("1");
const QByteArray kLinkDown = QByteArrayLiteral("0");

} // namespace

QString siteLinkTopic(const QString &site)
{
    return sitesPrefix() + site + QLatin1Char('/') + kLinkLevel;
}

QString siteLinkFilter()
{
    return siteLinkTopic(QStringLiteral("+"));
}

QString siteOfLinkTopic(const QString &topic)
{
    const QString prefix = sitesPrefix();
    if (!topic.startsWith(prefix))
        return QString();
    const QStringList levels = topic.mid(prefix.size()).split(QLatin1Char('/'));
    QString reason;
    if (levels.size() != 2 || levels.at(1) != kLinkLevel ||
        !isValidTopicLevel(levels.at(0), &reason))
        return QString();
    return levels.at(0);
}

std::optional<bool> parseSiteLink(const QByteArray &payload)
{
    if (payload == kLinkUp)
        return true;
    if (payload == kLinkDown)
        return false;
    return std::nullopt;
}

bool SiteLinks::take(const QString &topic, const QByteArray &payload)
{
    const QString site = siteOfLinkTopic(topic);
    if (site.isEmpty())
        return false;
    const std::optional<bool> up = parseSiteLink(payload);
    const bool wasDown = m_down.contains(site);
    if (up.value_or(true))
        m_down.remove(site);
    else
        m_down.insert(site);
    return wasDown != m_down.contains(site);
}

QString SiteLinks::shownState(const RobotStatus &status) const
{
    return isDown(status.site) ? kUnreachableState : stateName(status.state);
}

} // namespace mqtt::fleet
