#pragma once

#include "core/valuecodec.h"
#include "session/modulelink.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace fleet {

// A robot's module through an MQTT broker (`zuhost --mqtt URL --robot ID`):
// the robot's retained status and description, and each command (a request
// is a command of one op) sent whole on its cmd topic with an MQTT 5
// response topic of this client's own under zu/v1/ROBOT/reply/ and
// correlation data, the core's reply waited for. A robot whose bridge is
// away or has no module fails its requests as RobotUnavailable. While
// events are wanted, the robot's value topics come as events. Owns its
// broker client.
class MqttLink : public session::ModuleLink
{
    Q_OBJECT

public:
    static constexpr int kStatusWaitMs = 5000; // for the retained status of a robot

    MqttLink(const mqtt::MqttSettings &settings, const QString &robot, QObject *parent = nullptr);
    ~MqttLink() override;

    // Checks the settings and starts connecting; false with the reason.
    bool start(QString *error);
    // Why no module can be reached: the robot's state as the broker keeps it.
    QString unavailableReason() const;
    QString robot() const { return m_robot; }
    // The robot's status as the broker keeps it, as received
    // (mqtt::fleet::receivedStatus()); none before it came.
    std::optional<mqtt::fleet::RobotStatus> status() const { return m_status; }

    bool isModuleConnected() const override;
    QString moduleName() const override { return m_description.module; }
    QString modulePeer() const override;
    const zu::ModuleDescription &description() const override { return m_description; }

    session::RequestOutcome read(quint32 componentId, const QString &objectName, qint32 meta,
                        int timeoutMs = kDefaultReplyTimeoutMs) override;
    session::RequestOutcome write(quint32 componentId, const QString &objectName, qint32 meta,
                         const QByteArray &payload,
                         int timeoutMs = kDefaultReplyTimeoutMs) override;
    session::RequestOutcome describe(int timeoutMs = kDefaultReplyTimeoutMs) override;
    session::RequestOutcome ping(int timeoutMs = kDefaultReplyTimeoutMs) override;
    bool waitForModule(int timeoutMs = kWaitForever) override;
    // One MQTT command, with a deadline of now + the options' timeout, its
    // reply waited for kCommandDeadlineMarginMs longer. Every result says
    // how its request ended (`outcome`) and, for a read or a drive, the
    // bytes read. The robot's own policy applies to its values: a
    // non-finite float is refused there whatever `options.values` says.
    core::Reply runCommand(const core::Command &command,
                               const core::RunOptions &options) override;
    // While wanted, the robot's value topics come as eventReceived.
    void setEventsWanted(bool wanted) override;
    QDateTime lastEventTime() const override { return m_lastEventTime; }

private:
    void onMessage(const mqtt::MqttMessage &message);
    void onValue(const QString &component, const QString &object, const QByteArray &payload);
    // runCommand(); `heard`: the reply is the robot's, not one this link
    // made because none came (or the command could not be sent).
    core::Reply exchange(const core::Command &command, const core::RunOptions &options,
                             bool *heard);
    // A one-op command through exchange(), its result as a request's outcome.
    session::RequestOutcome runOne(const core::Operation &operation, int timeoutMs,
                          core::Result *result);
    // The type of what `operation` reads, by the robot's description.
    core::ValueType readType(const core::Operation &operation) const;

    std::unique_ptr<mqtt::MqttClient> m_client;
    mqtt::MqttSettings m_settings;
    QString m_robot;
    QString m_replyTopic;
    std::optional<mqtt::fleet::RobotStatus> m_status;
    bool m_haveDescription = false;
    zu::ModuleDescription m_description;
    quint64 m_nextCorrelation = 0;
    QSet<QByteArray> m_awaited; // correlation data of the command runCommand() waits for
    QHash<QByteArray, core::Reply> m_replies; // correlation data -> reply, until taken
    QString m_lastFailure;                        // the broker connection's last failure
    bool m_eventsWanted = false;
    QDateTime m_lastEventTime; // the "ts" of the last value passed on as an event
};

} // namespace fleet
