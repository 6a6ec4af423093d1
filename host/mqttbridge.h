#pragma once

#include "host/boundedlog.h"
#include "host/modulesession.h"
#include "host/zuhostoptions.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QVector>

#include <deque>
#include <memory>

namespace host {

// Where the bridge connects and as which robot. A plain value.
struct MqttBridgeSettings
{
    zu::MqttSettings mqtt; // url, credentials, TLS; the will is the bridge's own
    QString robot;         // a valid robot id (zu::fleet::isValidRobotId())
};

// The broker settings and the robot id of zuhost's options (--mqtt and the
// options beside it; the robot defaults to the host name).
MqttBridgeSettings bridgeSettings(const ZuhostOptions &options);

// The daemon's MQTT front-end (`zuhost serve --mqtt`): one more user of the
// module session beside the control socket. It publishes the robot's status
// (retained, with "connection-broken" as the broker's will), the module's
// description and every value it sees (events, reads and writes, and after a
// write the component's readable objects that changed) under zu/v1/ROBOT/,
// and runs the requests and batches that arrive on zu/v1/ROBOT/cmd one
// command after the other, in the order they came (from any number of
// controllers), each batch without another front-end's requests in between,
// replying on the request's MQTT 5 response topic if it is under
// zu/v1/ROBOT/reply/. A command whose deadline passed is refused as
// "expired", and nothing of a batch starts after it. Everything retained is
// published again on every connection to the broker. Owns its broker client;
// uses the session, which outlives it.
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
    struct Run; // one command from cmd, while it runs

    void onConnected();
    void onMessage(const zu::MqttMessage &message);
    // Starts the first waiting command unless one runs.
    void startNext();
    void begin(const std::shared_ptr<Run> &run);
    void publishStatus();
    void setState(zu::fleet::RobotState state);
    void publishDescription();
    void publishValue(quint32 componentId, const QString &object, const QByteArray &bytes);
    void publishRetained(const QString &topic, const QByteArray &payload);

    // Resolving a request against the description: a module request, or the
    // result that ends it before it is sent.
    bool prepare(const zu::fleet::Request &request, ModuleRequest *out, zu::fleet::Result *failure);
    void step(const std::shared_ptr<Run> &run);
    void readBack(const std::shared_ptr<Run> &run, int index);
    // Ends the command with `result` as its last result.
    void fail(const std::shared_ptr<Run> &run, const zu::fleet::Result &result);
    void finish(const std::shared_ptr<Run> &run);
    // The time left before the command's deadline, in ms by this machine's
    // clock: 0 or less when it has passed; the largest qint64 for none.
    qint64 timeLeftMs(const Run &run) const;
    zu::fleet::Result expired(const Run &run) const;
    void reply(const zu::MqttMessage &request, const QByteArray &payload);
    QJsonValue valueJson(const zu::ModuleDescription::Object *object, qint32 meta,
                         const QByteArray &bytes) const;

    ModuleSession &m_session;
    MqttBridgeSettings m_settings;
    std::unique_ptr<zu::MqttClient> m_client;
    ModuleSession::FrontEndId m_frontEnd = 0;
    zu::fleet::RobotStatus m_status;
    bool m_stopping = false;
    quint64 m_seq = 0;
    int m_commandsHeld = 0; // commands between their arrival and their reply
    // The command that runs, and those that came after it, in order.
    std::shared_ptr<Run> m_active;
    std::deque<std::shared_ptr<Run>> m_waiting;
    bool m_starting = false; // inside startNext(): a command that ends at once does not recurse
    BoundedLog m_refusalLog; // refused commands, at most so many lines a minute
    // The latest value of every object seen, for the read-back's comparison,
    // and its retained payload, for publishing again after a reconnection;
    // at most zu::fleet::kMaxValueTopicsPerRobot topics.
    QHash<QString, QByteArray> m_lastBytes; // topic -> bytes
    QHash<QString, QByteArray> m_retained;  // topic -> payload
};

} // namespace host
