#pragma once

#include "core/valuecodec.h"
#include "mqtt/sitelink.h"
#include "web/dashboardbackend.h"
#include "zutools/moduledescription.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QTimer>

namespace mqtt {
class MqttClient;
struct MqttMessage;
} // namespace mqtt

namespace fleet {

// The dashboard's view of a fleet: every robot that publishes under
// zu/v1/ROBOT/ on one MQTT broker, fed from the retained status, description
// and value topics (a cleared status removes the robot), and requests sent as
// commands on the robot's cmd topic with a response topic of this client and
// correlation data; a reply is matched by its correlation data, a command
// that gets none in time is answered "timeout". Values and replies are the
// bridge's, in the whole dialect (docs/api.md), passed on as they are; a
// cleared value topic is the unknown form of the object's type. What it keeps, and so
// every page's snapshot, is bounded below; what passes a bound is refused
// (a value shown as a note of what was left out), logged at most once a
// minute per bound. Holds the client (which must outlive it); subscribes on
// every connection.
class FleetDashboardBackend : public web::DashboardBackend
{
    Q_OBJECT

public:
    // Robots tracked at once (a robot id of a status, description or value
    // topic); a new one past this is refused until a robot leaves.
    static constexpr int kMaxRobots = 1024;
    // A status message, in bytes; a larger one is ignored.
    static constexpr int kMaxStatusBytes = 4 * 1024;
    // A description as kept (its JSON), in bytes; a larger one is refused.
    static constexpr int kMaxDescriptionBytes = 256 * 1024;
    // One value as kept (its JSON with the text made here), in bytes; a
    // larger one is kept as a note of its size.
    static constexpr int kMaxValueBytes = 64 * 1024;
    // A robot's values together (JSON and keys), in bytes.
    static constexpr qint64 kMaxRobotValueBytes = 1024 * 1024;
    // Every robot's descriptions and values together, in bytes.
    static constexpr qint64 kMaxFleetBytes = 16 * 1024 * 1024;
    // One log line per bound within this, in ms, with a count of the others.
    static constexpr qint64 kBoundLogIntervalMs = 60 * 1000;

    FleetDashboardBackend(mqtt::MqttClient &client, int replyTimeoutMs, QObject *parent = nullptr);
    ~FleetDashboardBackend() override;

    // The topic level under zu/v1/ROBOT/reply/ of this client's replies.
    QString replyTopic(const QString &robot) const;

    QJsonObject snapshot() const override;
    void submit(const QString &robot, const QJsonObject &request, ReplyHandler reply) override;
    // Clears the robot's retained topics on the broker (fleet::FleetForget),
    // which then removes it from every page. Refused ("bad-request") for a
    // robot that is online, module-absent or not known, and while a forget
    // of it is under way; "forbidden" when the broker's ACL does not let
    // this dashboard's user write the robot's topics (docs/mqtt.md:
    // fleet-admin); "timeout" when the broker does not answer in time.
    void forget(const QString &robot, ReplyHandler reply) override;
    // With the page's origin in the command's "controller" property.
    void submitFrom(const QString &origin, const QString &robot, const QJsonObject &request,
                    ReplyHandler reply) override;

    int pendingCommands() const { return int(m_pending.size()); }
    // What is kept: robots tracked, and the bytes of their descriptions and values.
    int robotCount() const { return int(m_robots.size()); }
    qint64 keptBytes() const { return m_keptBytes; }

private:
    struct Robot
    {
        QJsonObject status; // empty until the status topic was seen: what the pages show
        mqtt::fleet::RobotStatus reported; // the status as the robot's topic says it
        QJsonObject description;
        zu::ModuleDescription parsed;
        QMap<QString, QJsonObject> values; // by "COMPONENT/OBJECT"
        QHash<QString, int> valueBytes;    // each value's share of valuesBytes
        qint64 valuesBytes = 0;
        int descriptionBytes = 0;
    };
    // The bounds whose refusals are logged, each at most once per interval.
    enum Bound {
        RobotsBound,
        StatusBound,
        DescriptionBound,
        ValueBound,
        RobotValuesBound,
        FleetBound,
        BoundCount
    };
    struct BoundLog
    {
        QElapsedTimer lastLogged; // invalid: never logged
        int unlogged = 0;         // refusals since the last line
    };
    struct Pending
    {
        QString robot;
        QString origin;      // as commandAnswered() gives it
        QJsonObject request; // as submitted, without the deadline stamped on it
        ReplyHandler reply;
        QTimer *timer = nullptr;
    };

    void onMessage(const mqtt::MqttMessage &message);
    // The robot's entry, made if new and within kMaxRobots; nullptr if refused.
    Robot *admit(const QString &robot);
    // The robot no longer kept (its status was cleared).
    void drop(const QString &robot);
    void noteRefusal(Bound bound, const QString &line);
    // Keeps `value` under `key` if it fits the bounds, else a note in its place
    // if that fits, else nothing; returns what the pages are to show.
    QJsonObject keepValue(const QString &robotName, Robot &robot, const QString &key,
                          const QJsonObject &value);
    // The note for a value of `bytes` bytes, more than kMaxValueBytes; logged.
    QJsonObject tooLargeNote(const QString &robotName, const QString &key, qint64 bytes,
                             const QJsonObject &value);
    // `retained`: kept by the broker from before the subscription.
    void onStatus(const QString &robot, const QByteArray &payload, bool retained);
    void onDescription(const QString &robot, const QByteArray &payload);
    // A site's link (zu/v1/sites/SITE/link): its robots shown unreachable
    // while it is down, as their status says again once it is up.
    void onSiteLink(const mqtt::MqttMessage &message);
    // What the pages show of `reported`: its state, or "unreachable" behind a
    // cut link with the state it reported beside ("reported").
    QJsonObject shownStatus(const mqtt::fleet::RobotStatus &reported) const;
    void onValue(const QString &robot, const QString &component, const QString &object,
                 const QByteArray &payload);
    void onReply(const mqtt::MqttMessage &message);
    void answer(const QByteArray &correlation, const QJsonObject &reply);
    // The type of an object by the robot's description; bytes for one it lacks.
    static core::ValueType valueType(const Robot &robot, const QString &component,
                                         const QString &object);

    mqtt::MqttClient &m_client;
    int m_replyTimeoutMs;
    QString m_clientTag; // this process's level under reply/
    QMap<QString, Robot> m_robots;
    qint64 m_keptBytes = 0; // every robot's descriptionBytes and valuesBytes
    BoundLog m_boundLogs[BoundCount];
    QHash<QByteArray, Pending> m_pending; // by correlation data
    QSet<QString> m_forgetting;           // robots whose forget is under way
    mqtt::fleet::SiteLinks m_links;         // the site brokers' links heard of
    quint64 m_nextCorrelation = 1;
};

} // namespace fleet
