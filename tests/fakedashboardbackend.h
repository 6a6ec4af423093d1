#pragma once

#include "web/dashboardbackend.h"
#include "zutools/moduledescription.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QString>

// A dashboard backend of robots that exist only in memory, for tests and the
// test server: each robot runs the motor component as the module does
// ("inControlA" and "inControlB" writable floats; once both were written,
// "outControl" holds their frame, built by the motor library), answers the
// command form with the module's statuses and formats values as zuhost does.
// Tests change a robot's state, add objects of any name and set values; every
// change is signalled as the daemon or the fleet client would.
class FakeDashboardBackend : public zu::DashboardBackend
{
    Q_OBJECT

public:
    explicit FakeDashboardBackend(QObject *parent = nullptr);

    // A robot with the motor component, "online".
    void addRobot(const QString &robot);
    void removeRobot(const QString &robot);
    void setState(const QString &robot, const QString &state);
    // The robot's daemon restarted: its values' seq counts from 1 again.
    void restartSequence(const QString &robot);
    // Adds an object (and its component when new) and publishes the new description.
    void addObject(const QString &robot, const QString &component, const QString &object,
                   quint8 flags, quint8 typeCode, quint16 size, const QByteArray &value);
    // Sets an object's value as an event from the module would.
    void setValue(const QString &robot, const QString &component, const QString &object,
                  const QByteArray &value);

    // Every reply waits this long (0: the next turn of the event loop).
    void setReplyDelay(int ms) { m_replyDelayMs = ms; }
    // A robot that is "connection-broken" or "offline" answers "timeout" after this.
    void setUnreachableTimeout(int ms) { m_unreachableTimeoutMs = ms; }

    int requestsRun() const { return m_requestsRun; } // single requests, batches counted by op
    int writesRun() const { return m_writesRun; }
    QString stateOf(const QString &robot) const;

    QJsonObject snapshot() const override;
    void submit(const QString &robot, const QJsonObject &request, ReplyHandler reply) override;

    static QString key(const QString &component, const QString &object);

private:
    struct Robot
    {
        QString state;
        QDateTime since;
        zu::ModuleDescription description;
        QHash<QString, QByteArray> values;  // by key
        QHash<QString, QJsonObject> latest; // published value objects, by key
        bool pendingA = false;
        bool pendingB = false;
        qint64 seq = 0;
    };

    QJsonObject statusOf(const Robot &robot) const;
    QJsonObject descriptionOf(const Robot &robot) const;
    QJsonObject run(const QString &robotName, Robot &robot, const QJsonObject &request);
    void publish(const QString &robotName, Robot &robot, const QString &component,
                 const QString &object);
    QJsonObject valueObject(const zu::ModuleDescription::Object &object, const QByteArray &bytes) const;
    static bool encode(const zu::ModuleDescription::Object &object, const QJsonValue &value,
                       QByteArray &out, QString *error);

    QMap<QString, Robot> m_robots;
    int m_replyDelayMs = 0;
    int m_unreachableTimeoutMs = 1000;
    int m_requestsRun = 0;
    int m_writesRun = 0;
};
