#pragma once

#include "core/requestport.h"
#include "core/valuecache.h"
#include "web/dashboardbackend.h"
#include "zutools/moduledescription.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QString>

#include <memory>

// A robot's module in memory, as the request core's runner reaches it: the
// motor component by the module's own rule (a write of a float counts only
// with 4 bytes and only when its bytes differ; once both inputs were so
// reported since the last frame, "outControl" is built from their current
// values by the motor library), every other object a plain store, and the
// module's statuses. Synchronous: every request is answered before submit()
// returns. Every outcome feeds the robot's value cache. Owned by its robot.
class FakeRobotPort : public core::RequestPort
{
public:
    FakeRobotPort(zu::ModuleDescription &description, QHash<QString, QByteArray> &values,
                  int &writesRun)
        : m_description(description), m_values(values), m_writesRun(writesRun)
    {}

    core::ValueCache *cache = nullptr; // the robot's, fed by every outcome
    bool connected = true;
    bool pendingA = false; // reported changed since the last frame
    bool pendingB = false;

    bool isModuleConnected() const override { return connected; }
    const zu::ModuleDescription &description() const override { return m_description; }
    QString moduleName() const override { return m_description.module; }
    // A drive publishes each value once, with its final bytes.
    void hold() override { cache->setDeferred(true); }
    void release() override { cache->setDeferred(false); }
    void submit(const core::ModuleRequest &request, Completion done) override;

private:
    zu::wire::ReplyMessage answer(const core::ModuleRequest &request);
    void motorWrite(const zu::ModuleDescription::Component &component,
                    const zu::ModuleDescription::Object &object, const QByteArray &payload);

    zu::ModuleDescription &m_description;
    QHash<QString, QByteArray> &m_values; // by FakeDashboardBackend::key()
    int &m_writesRun;
};

// A dashboard backend of robots that exist only in memory, for tests and the
// test server: each robot runs the motor component as the module does
// ("inControlA" and "inControlB" writable floats, "outControl" their frame
// by the module's pairing rule), answers commands with the request core's
// runner over a FakeRobotPort and keeps its values in a value cache of the
// core, so that its replies and values are the daemon's dialect. Tests
// change a robot's state, add objects of any name and set values; every
// change is signalled as the daemon or the fleet client would.
class FakeDashboardBackend : public web::DashboardBackend
{
    Q_OBJECT

public:
    explicit FakeDashboardBackend(QObject *parent = nullptr);
    ~FakeDashboardBackend() override;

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

    int requestsRun() const { return m_requestsRun; } // operations of the commands run
    int writesRun() const { return m_writesRun; }     // writes that reached a module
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
        QHash<QString, QByteArray> values; // by key
        std::unique_ptr<core::ValueCache> cache;
        std::unique_ptr<FakeRobotPort> port;
        QHash<QString, QByteArray> forwarded; // by key: '1' and the bytes last signalled, or "0"
    };

    QJsonObject statusOf(const Robot &robot) const;
    QJsonObject descriptionOf(const Robot &robot) const;
    // A cache of the robot's description holding its values (a new one
    // counts seq from 1); only what differs from what was signalled before
    // is signalled.
    void renewCache(const QString &name, Robot &robot, bool fresh);
    void noteValue(Robot &robot, const QString &component, const QString &object);

    QMap<QString, std::shared_ptr<Robot>> m_robots;
    int m_replyDelayMs = 0;
    int m_unreachableTimeoutMs = 1000;
    int m_requestsRun = 0;
    int m_writesRun = 0;
};
