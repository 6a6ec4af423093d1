#pragma once

#include "host/boundedlog.h"
#include "host/modulesession.h"
#include "host/sessionrunner.h"
#include "host/zuhostoptions.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>

namespace host {

// Where the bridge connects and as which robot. A plain value.
struct MqttBridgeSettings
{
    zu::MqttSettings mqtt; // url, credentials, TLS; the will is the bridge's own
    QString robot;         // a valid robot id (zu::fleet::isValidRobotId())
    QString site;          // its site broker's name (a valid topic level); empty: none
    // A command's bound from its arrival, in ms (zuhost's --reply-timeout;
    // zu::core::kNoTimeout: only the command's own deadline).
    int replyTimeoutMs = zu::core::kDefaultReplyTimeoutMs;
};

// The broker settings, the robot id and the reply timeout of zuhost's
// options (--mqtt and the options beside it; the robot defaults to the host
// name).
MqttBridgeSettings bridgeSettings(const ZuhostOptions &options);

// The daemon's MQTT front-end (`zuhost serve --mqtt`): one more user of the
// module session beside the control socket. It publishes the robot's status
// (retained, with "connection-broken" as the broker's will), the module's
// description and the session's value cache (every value any front-end or
// event made known, retained; an unknown one cleared) under zu/v1/ROBOT/,
// and runs the commands that arrive on zu/v1/ROBOT/cmd on the request core's
// runner (docs/api.md), one after the other in the order they came (from
// any number of controllers), replying with the core's reply on the
// request's MQTT 5 response topic if it is under zu/v1/ROBOT/reply/. A
// command is bounded by its deadline and by the reply timeout from its
// arrival. Everything retained is published again on every connection to
// the broker. Owns its broker client; uses the session, which outlives it.
class MqttBridge : public QObject
{
    Q_OBJECT

public:
    MqttBridge(ModuleSession &session, const MqttBridgeSettings &settings,
               QObject *parent = nullptr);
    ~MqttBridge() override;

    // Checks the settings (the robot id, the URL, the password file, TLS);
    // false with the reason when they are wrong.
    bool start(QString *error);
    // Publishes "offline" and disconnects in order; `done` runs once that is
    // sent (or at once when the broker is not connected, or after a short
    // wait at most).
    void stop(std::function<void()> done);

    zu::MqttClient &client() { return *m_client; }
    QString robot() const { return m_settings.robot; }

signals:
    void logMessage(const QString &message);

private:
    // A command from cmd waiting for the one before it to reply.
    struct Waiting
    {
        zu::MqttMessage message;
        zu::core::Command command;
        QElapsedTimer since; // its arrival
    };

    void onConnected();
    void onMessage(const zu::MqttMessage &message);
    // Starts the first waiting command unless one runs.
    void startNext();
    void begin(const Waiting &waiting);
    // `audited`: the daemon's log of commands has a line for it
    // (CommandAudit::logs()), so no line of the bridge's says it again.
    void finish(const zu::MqttMessage &message, const zu::core::Reply &answer, bool audited);
    void publishStatus();
    void setState(zu::fleet::RobotState state);
    void publishDescription();
    // What earlier versions published as values of the framework's own
    // objects (description, id, instance name): cleared.
    void clearFrameworkValues();
    // A value of the cache: retained when known, its topic cleared when not.
    void publishValue(const zu::core::CachedValue &value);
    // After a refresh: the topics of objects the cache no longer holds cleared.
    void clearStaleValues();
    void publishRetained(const QString &topic, const QByteArray &payload);
    void reply(const zu::MqttMessage &request, const QByteArray &payload);
    // The controller as far as the bridge can tell, for the daemon's log:
    // "mqtt reply tag TAG[, controller says "NAME"]", the tag being the
    // response topic's levels under zu/v1/ROBOT/reply/ and NAME its
    // "controller" user property: what the controller says, unverified.
    QString originOf(const zu::MqttMessage &message) const;

    ModuleSession &m_session;
    MqttBridgeSettings m_settings;
    std::unique_ptr<zu::MqttClient> m_client;
    SessionRunner m_runner;
    zu::fleet::RobotStatus m_status;
    bool m_stopping = false;
    int m_commandsHeld = 0; // commands between their arrival and their reply
    // The commands after the one that runs, in order.
    std::deque<Waiting> m_waiting;
    bool m_running = false;  // a command of the bridge's runs
    bool m_starting = false; // inside startNext(): a command that ends at once does not recurse
    BoundedLog m_refusalLog; // refused commands, at most so many lines a minute
    // The value topics published retained; at most
    // zu::fleet::kMaxValueTopicsPerRobot.
    QSet<QString> m_valueTopics;
};

} // namespace host
