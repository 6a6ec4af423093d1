#pragma once

#include "core/valuecodec.h"
#include "session/modulelink.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QElapsedTimer>
#include <QString>

#include <memory>
#include <optional>

namespace fleet {

// A robot's module through an MQTT broker (`zuhost --mqtt URL --robot ID`):
// the robot's retained status and description, and each command (a request
// is a command of one op) sent whole on its cmd topic with an MQTT 5
// response topic of this client's own under zu/v1/ROBOT/reply/ and
// correlation data, the core's reply completing it. A robot whose bridge is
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

    // A request is a command of one op; its outcome as the robot's reply
    // says it.
    RequestId submit(const core::ModuleRequest &request, Completion done) override;
    // One MQTT command, with a deadline of now + the options' timeout, its
    // reply awaited kCommandDeadlineMarginMs longer. Every result says
    // how its request ended (`outcome`) and, for a read or a drive, the
    // bytes read. The robot's own policy applies to its values: a
    // non-finite float is refused there whatever `options.values` says.
    RequestId submitCommand(const core::Command &command, const core::RunOptions &options,
                            ReplyHandler done) override;
    // Ends the broker connection in order; `closed` runs once it has ended
    // (at once when there is none).
    void disconnectFromBroker(const std::function<void()> &closed);
    // While wanted, the robot's value topics come as eventReceived.
    void setEventsWanted(bool wanted) override;
    QDateTime lastEventTime() const override { return m_lastEventTime; }

protected:
    // Without a limit, a robot the broker reports away or without a module
    // ends the wait at once; the wait has kStatusWaitMs at most.
    bool moduleOutOfReach(bool waitingForever) const override;
    int moduleWaitLimitMs(int timeoutMs) const override
    {
        return timeoutMs < 0 ? kStatusWaitMs : timeoutMs;
    }

private:
    // What an exchange hands on: the reply and whether it is the robot's
    // (`heard`), not one this link made because none came or the command
    // could not be sent.
    using ExchangeDone = std::function<void(const core::Reply &reply, bool heard)>;
    // A command published and not answered yet.
    struct Exchange
    {
        core::Command command;
        int timeoutMs = 0;
        qint64 sentAtNs = 0; // on m_clock
        ExchangeDone done;
    };

    void onMessage(const mqtt::MqttMessage &message);
    void onValue(const QString &component, const QString &object, const QByteArray &payload);
    // Publishes `command`; `done` runs once from the event loop.
    void exchange(const core::Command &command, const core::RunOptions &options,
                  ExchangeDone done);
    // The robot's reply to `exchange`, completed with how each request ended.
    core::Reply completeReply(core::Reply reply, const Exchange &exchange);
    // Ends every exchange in flight: the broker connection is gone.
    void failExchanges();
    // A one-op command through exchange(), its result as a request's outcome.
    void runOne(const core::Operation &operation, int timeoutMs,
                const std::function<void(const session::RequestOutcome &outcome,
                                         const core::Result &result)> &done);
    session::RequestOutcome outcomeOf(const core::Result &result, bool heard) const;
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
    QHash<QByteArray, Exchange> m_exchanges; // by correlation data, until answered
    QElapsedTimer m_clock;
    QString m_lastFailure;                        // the broker connection's last failure
    bool m_eventsWanted = false;
    QDateTime m_lastEventTime; // the "ts" of the last value passed on as an event
};

} // namespace fleet
