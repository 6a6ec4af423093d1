#pragma once

#include "metrics/registry.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>

namespace web {

class DashboardBackend;

// The dashboard's metrics (docs/metrics.md), served by the server as
// GET /metrics: each robot's state and its changes as the backend signals
// them (any backend: the daemon's one robot, the fleet's, the tests'), the
// commands the server submitted and their round trips to the backend's
// reply, the pages open, the server's refusals and, where there is one, the
// broker's connection. Robots are those of the backend; a command to a name
// the backend does not know is not counted, so that a client cannot add
// series. A robot removed loses its series. Holds the backend (which must
// outlive it); owns its registry.
class DashboardMetrics : public QObject
{
    Q_OBJECT

public:
    // Robots with series at once: the fleet dashboard's bound on robots
    // tracked (FleetDashboardBackend::kMaxRobots).
    static constexpr int kMaxRobots = 1024;
    // Of the commands' (op, status) pairs, series per robot on average.
    static constexpr int kCommandSeriesPerRobot = 16;
    // The reasons of refusals counted (the server's refusal words).
    static constexpr int kMaxRefusalReasons = 16;
    // The command round trip's buckets, in seconds.
    static const QVector<double> kCommandDurationBounds;
    // The states a robot's state gauge has a series for.
    static const QStringList kStates;
    // The op label of a batch, and of an op or status outside the vocabulary.
    static const QString kOpBatch;
    static const QString kOther;

    explicit DashboardMetrics(DashboardBackend *backend, QObject *parent = nullptr);
    ~DashboardMetrics() override;

    // A command the server gave the backend for `robot` was answered with
    // `reply` after `seconds`.
    void commandAnswered(const QString &robot, const QJsonObject &command, const QJsonObject &reply,
                         double seconds);
    // The server refused a client: `reason` is the refusal's status word
    // (unauthorized, forbidden, too-large, bad-request, busy) or
    // "connection" for a connection closed by a limit or a deadline.
    void refused(const QString &reason);
    void setPagesOpen(int pages);
    void setBrokerConnected(bool connected);

    // Every family in Prometheus' text format 0.0.4.
    QByteArray render() const { return m_registry.render(); }
    const metrics::Registry &registry() const { return m_registry; }

    // The op label of a command: its "op", "batch" for {"ops": [..]}, else kOther.
    static QString opOf(const QJsonObject &command);

private:
    struct Robot
    {
        QString state;
        bool beenOnline = false;
    };

    void onStatus(const QString &robot, const QJsonObject &status);
    void onRemoved(const QString &robot);

    metrics::Registry m_registry;
    metrics::Gauge *m_state;
    metrics::Gauge *m_moduleConnected;
    metrics::Gauge *m_lastChange;
    metrics::Counter *m_commands;
    metrics::Histogram *m_commandDuration;
    metrics::Counter *m_reconnects;
    metrics::Gauge *m_brokerConnected;
    metrics::Gauge *m_pagesOpen;
    metrics::Counter *m_refusals;
    QHash<QString, Robot> m_robots; // those with series, at most kMaxRobots
};

} // namespace web
