#pragma once

#include "host/modulelink.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace host {

// A robot's module through an MQTT broker (`zuhost --mqtt URL --robot ID`):
// the robot's retained status and description, and each request sent as a
// command on its cmd topic with an MQTT 5 response topic of this client's
// own under zu/v1/ROBOT/reply/ and correlation data, the reply waited for.
// A robot whose bridge is away or has no module fails its requests as
// RobotUnavailable. Owns its broker client.
class MqttLink : public ModuleLink
{
    Q_OBJECT

public:
    static constexpr int kStatusWaitMs = 5000; // for the retained status of a robot

    MqttLink(const zu::MqttSettings &settings, const QString &robot, QObject *parent = nullptr);
    ~MqttLink() override;

    // Checks the settings and starts connecting; false with the reason.
    bool start(QString *error);
    // Why no module can be reached: the robot's state as the broker keeps it.
    QString unavailableReason() const;
    QString robot() const { return m_robot; }

    bool isModuleConnected() const override;
    QString moduleName() const override { return m_description.module; }
    QString modulePeer() const override;
    const zu::ModuleDescription &description() const override { return m_description; }

    RequestOutcome read(quint32 componentId, const QString &objectName, qint32 meta,
                        int timeoutMs = kDefaultReplyTimeoutMs) override;
    RequestOutcome write(quint32 componentId, const QString &objectName, qint32 meta,
                         const QByteArray &payload,
                         int timeoutMs = kDefaultReplyTimeoutMs) override;
    RequestOutcome describe(int timeoutMs = kDefaultReplyTimeoutMs) override;
    RequestOutcome ping(int timeoutMs = kDefaultReplyTimeoutMs) override;
    bool waitForModule(int timeoutMs = kWaitForever) override;

    // The JSON value of a write for these bytes, and the bytes of a value
    // read, by the object's kind at `meta`.
    static QJsonValue jsonOfBytes(const zu::ModuleDescription::Object *object, qint32 meta,
                                  const QByteArray &bytes);
    static bool bytesOfJson(const zu::ModuleDescription::Object *object, qint32 meta,
                            const QJsonValue &value, QByteArray *bytes, QString *error);

private:
    void onMessage(const zu::MqttMessage &message);
    RequestOutcome run(const zu::fleet::Request &request, int timeoutMs, zu::fleet::Result *result);
    const zu::ModuleDescription::Object *findObject(quint32 componentId,
                                                    const QString &objectName) const;

    std::unique_ptr<zu::MqttClient> m_client;
    zu::MqttSettings m_settings;
    QString m_robot;
    QString m_replyTopic;
    std::optional<zu::fleet::RobotStatus> m_status;
    bool m_haveDescription = false;
    zu::ModuleDescription m_description;
    quint64 m_nextCorrelation = 0;
    QSet<QByteArray> m_awaited; // correlation data of the request run() waits for
    QHash<QByteArray, zu::fleet::Reply> m_replies; // correlation data -> reply, until taken
    QString m_lastFailure;                         // the broker connection's last failure
};

} // namespace host
