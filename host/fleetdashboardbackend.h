#pragma once

#include "web/dashboardbackend.h"
#include "zutools/moduledescription.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QTimer>

namespace zu {
class MqttClient;
struct MqttMessage;
} // namespace zu

namespace host {

// The dashboard's view of a fleet: every robot that publishes under
// zu/v1/ROBOT/ on one MQTT broker, fed from the retained status, description
// and value topics (a cleared status removes the robot), and requests sent as
// commands on the robot's cmd topic with a response topic of this client and
// correlation data; a reply is matched by its correlation data, a command
// that gets none in time is answered "timeout". Value texts the bridge does
// not send are made here the way zuhost prints them. Holds the client (which
// must outlive it); subscribes on every connection.
class FleetDashboardBackend : public zu::DashboardBackend
{
    Q_OBJECT

public:
    FleetDashboardBackend(zu::MqttClient &client, int replyTimeoutMs, QObject *parent = nullptr);
    ~FleetDashboardBackend() override;

    // The topic level under zu/v1/ROBOT/reply/ of this client's replies.
    QString replyTopic(const QString &robot) const;

    QJsonObject snapshot() const override;
    void submit(const QString &robot, const QJsonObject &request, ReplyHandler reply) override;

    int pendingCommands() const { return int(m_pending.size()); }

private:
    struct Robot
    {
        QJsonObject status; // empty until the status topic was seen
        QJsonObject description;
        zu::ModuleDescription parsed;
        QMap<QString, QJsonObject> values; // by "COMPONENT/OBJECT"
    };
    struct Pending
    {
        QString robot;
        QJsonObject request;
        ReplyHandler reply;
        QTimer *timer = nullptr;
    };

    void onMessage(const zu::MqttMessage &message);
    void onStatus(const QString &robot, const QByteArray &payload);
    void onDescription(const QString &robot, const QByteArray &payload);
    void onValue(const QString &robot, const QString &rest, const QByteArray &payload);
    void onReply(const zu::MqttMessage &message);
    void answer(const QByteArray &correlation, const QJsonObject &reply);
    // Fills in "text" (and "frame", "type") of a value or a read's result
    // from the object's description, where the bridge left them out.
    QJsonObject completeValue(const Robot &robot, const QString &component, const QString &object,
                              const QJsonObject &value) const;
    QJsonObject completeReply(const Robot &robot, const QJsonObject &request,
                              const QJsonObject &reply) const;

    zu::MqttClient &m_client;
    int m_replyTimeoutMs;
    QString m_clientTag; // this process's level under reply/
    QMap<QString, Robot> m_robots;
    QHash<QByteArray, Pending> m_pending; // by correlation data
    quint64 m_nextCorrelation = 1;
};

} // namespace host
