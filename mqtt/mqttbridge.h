#pragma once

#include "core/boundedlog.h"
#include "session/modulesession.h"
#include "session/sessionrunner.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>

namespace mqtt {

// Where the bridge connects and as which robot. A plain value.
struct MqttBridgeSettings
{
    mqtt::MqttSettings mqtt; // url, credentials, TLS; the will is the bridge's own
    QString robot;         // a valid robot id (mqtt::fleet::isValidRobotId())
    QString site;          // its site broker's name (a valid topic level); empty: none
    // A command's bound from its arrival, in ms (zuhost's --reply-timeout;
    // core::kNoTimeout: only the command's own deadline).
    int replyTimeoutMs = core::kDefaultReplyTimeoutMs;
};

// The daemon's MQTT front-end (`zuhost serve --mqtt`): one more user of the
// module session beside the control socket. It publishes the robot's status
// (retained, with "connection-broken" as the broker's will), the module's
// description and the session's value cache (every value any front-end or
// event made known, retained; an unknown one cleared) under zu/v1/ROBOT/,
// and runs the commands that arrive on zu/v1/ROBOT/cmd on the request core's
// runner (docs/api.md), one after the other in the order they came (from
// any number of controllers), replying with the core's reply on the
// request's MQTT 5 response topic if it is under zu/v1/ROBOT/reply/, and
// then, in the same go, the values the command changed
// (docs/mqtt.md#replies): the next command starts after them. A command is
// bounded by its deadline and by the reply timeout from its arrival.
// Everything retained is published again on every connection to the
// broker. Owns its broker client; uses the session, which outlives it.
class MqttBridge : public QObject
{
    Q_OBJECT

public:
    MqttBridge(session::ModuleSession &session, const MqttBridgeSettings &settings,
               QObject *parent = nullptr);
    ~MqttBridge() override;

    // Checks the settings (the robot id, the URL, the password file, TLS);
    // false with the reason when they are wrong.
    bool start(QString *error);
    // Publishes "offline" and disconnects in order; `done` runs once that is
    // sent (or at once when the broker is not connected, or after a short
    // wait at most).
    void stop(std::function<void()> done);

    mqtt::MqttClient &client() { return *m_client; }
    QString robot() const { return m_settings.robot; }

signals:
    void logMessage(const QString &message);

private:
    // A command from cmd waiting for the one before it to reply.
    struct Waiting
    {
        mqtt::MqttMessage message;
        core::Command command;
        QElapsedTimer since; // its arrival
    };

    void onConnected();
    void onMessage(const mqtt::MqttMessage &message);
    // Starts the first waiting command unless one runs.
    void startNext();
    void begin(const Waiting &waiting);
    // `audited`: the daemon's log of commands has a line for it
    // (CommandAudit::logs()), so no line of the bridge's says it again.
    void finish(const mqtt::MqttMessage &message, const core::Reply &answer, bool audited);
    void publishStatus();
    void setState(mqtt::fleet::RobotState state);
    void publishDescription();
    // What earlier versions published as values of the framework's own
    // objects (description, id, instance name): cleared.
    void clearFrameworkValues();
    // A value of the cache: retained when known, its topic cleared when not.
    void publishValue(const core::CachedValue &value);
    // After a refresh: the topics of objects the cache no longer holds cleared.
    void clearStaleValues();
    void publishRetained(const QString &topic, const QByteArray &payload);
    void reply(const mqtt::MqttMessage &request, const QByteArray &payload);
    // The controller as far as the bridge can tell, for the daemon's log:
    // "mqtt reply tag TAG[, controller says "NAME"]", the tag being the
    // response topic's levels under zu/v1/ROBOT/reply/ and NAME its
    // "controller" user property: what the controller says, unverified.
    QString originOf(const mqtt::MqttMessage &message) const;

    session::ModuleSession &m_session;
    MqttBridgeSettings m_settings;
    std::unique_ptr<mqtt::MqttClient> m_client;
    session::SessionRunner m_runner;
    mqtt::fleet::RobotStatus m_status;
    bool m_stopping = false;
    int m_commandsHeld = 0; // commands between their arrival and their reply
    // The commands after the one that runs, in order.
    std::deque<Waiting> m_waiting;
    bool m_running = false;  // a command of the bridge's runs
    bool m_starting = false; // inside startNext(): a command that ends at once does not recurse
    core::BoundedLog m_refusalLog; // refused commands, at most so many lines a minute
    // The value topics published retained; at most
    // mqtt::fleet::kMaxValueTopicsPerRobot.
    QSet<QString> m_valueTopics;
};

} // namespace mqtt
