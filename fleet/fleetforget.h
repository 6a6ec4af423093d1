#pragma once

#include "mqtt/fleetcommand.h"

#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <optional>

namespace mqtt {
class MqttClient;
struct MqttMessage;
} // namespace mqtt

namespace fleet {

// Forgets a retired robot at the broker (`zuhost --mqtt URL forget ROBOT`,
// the fleet dashboard's forget): clears every retained topic of it (its
// value topics, its description, its status last) with an empty retained
// message, once it is offline or its connection is broken. It subscribes to
// the robot's status, description and value topics and knows it has all
// they retain when a message of its own, published behind them, comes back
// (as `robots` does; a command topic of a level longer than any robot id).
// A robot that is online or module-absent, or whose status it cannot read,
// is refused, as is one the broker keeps nothing of. The broker takes an
// empty message from a user its ACL lets write the robot's topics only
// (docs/mqtt.md: fleet-admin); a refusal ends the forget as NotAllowed.
//
// A robot whose bridge connects while it is forgotten publishes its status
// again only on its next connection: forget retired robots only.
//
// Uses a client it does not own (connected, or connecting: it waits), which
// must outlive it; its subscriptions go when it finishes. finished() comes
// once, from the event loop. One forget per object.
class FleetForget : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Forgotten,  // every retained topic cleared
        Refused,    // online or module-absent, or a status it cannot read: nothing cleared
        Unknown,    // the broker keeps nothing of the robot
        NotAllowed, // the broker refused a subscription, the marker or a clearing (its ACL)
        Failed,     // no answer from the broker in time, or no connection to it
    };
    Q_ENUM(Outcome)

    struct Result
    {
        Outcome outcome = Outcome::Failed;
        QString robot;
        std::optional<mqtt::fleet::RobotStatus> status; // as found, if there was one
        QStringList cleared;                          // the topics cleared, in order
        QString reason;                               // why, unless Forgotten
    };

    // `timeoutMs`: the whole forget, from start().
    FleetForget(mqtt::MqttClient &client, const QString &robot, int timeoutMs,
                QObject *parent = nullptr);
    ~FleetForget() override;

    // Starts; a robot id that is not valid finishes at once (from the event loop).
    void start();

signals:
    void finished(const fleet::FleetForget::Result &result);

private:
    void onMessage(const mqtt::MqttMessage &message);
    void onSubscribed(const QString &filter);
    // Everything retained is in: refuse, or clear.
    void decide();
    void clearAll();
    void finish(Outcome outcome, const QString &reason);

    mqtt::MqttClient &m_client;
    QString m_robot;
    int m_timeoutMs;
    QTimer m_deadline;
    QStringList m_filters; // the robot's, then the marker's
    QString m_marker;
    int m_markerId = -1;
    bool m_decided = false;
    bool m_done = false;
    Result m_result;
    bool m_haveStatus = false;
    QString m_statusError; // a status it cannot read
    bool m_haveDescription = false;
    QSet<QString> m_valueTopics;         // retained, not empty
    QHash<int, QString> m_pendingClears; // message id -> topic, until the broker took it
};

} // namespace fleet

Q_DECLARE_METATYPE(fleet::FleetForget::Result)
