/*
 * Turns the dashboard's events into labelled metric families held in one registry. Robot state
 * arrives through the backend's signals, after the constructor has replayed the backend's snapshot
 * through the same handler; answered commands, refusals, open pages and the broker link are
 * reported by direct calls. The table of known robots ties the two paths together: a robot enters
 * it with its first accepted status, commands are counted only while it is there, and its removal
 * takes its series away.
 */
#include "web/dashboardmetrics.h"

#include "core/vocabulary.h"
#include "web/dashboardbackend.h"

#include <QDateTime>
#include <QJsonArray>

namespace web {

using namespace dashboard;

namespace {

constexpr double kMsPerSecond = 1000.0;

const QString kRobotLabel = QStringLiteral("robot");

// A reply's status as a label: a word of the vocabulary or of the
// dashboard's refusals, else DashboardMetrics::kOther.
QString statusLabel(const QJsonObject &reply)
{
    // A missing or non-string status reads as an empty string. Folding unknown words into one
    // label keeps arbitrary reply text from creating new series.
    const QString status = reply.value(core::field::status).toString();
    if (core::statusFromName(status) || status == kStatusUnauthorized ||
        status == kStatusForbidden || status == kStatusBusy)
        return status;
    return DashboardMetrics::kOther;
}

} // namespace

// Upper bounds in seconds, ascending from 1 ms to 10 s.
const QVector<double> DashboardMetrics::kCommandDurationBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// The accepted states. The list also sizes the state family and drives the loop that writes it, so
// a state added here is covered in all three places.
const QStringList DashboardMetrics::kStates = {kStateOnline, kStateModuleAbsent,
                                               kStateConnectionBroken, kStateOffline};
const QString DashboardMetrics::kOpBatch = QStringLiteral("batch");
const QString DashboardMetrics::kOther = QStringLiteral("other");

DashboardMetrics::DashboardMetrics(DashboardBackend *backend, QObject *parent)
    : QObject(parent), m_registry(QStringLiteral("zuhost_"))
{
    const QStringList robot{kRobotLabel};
    m_state = m_registry.addGauge(
        QStringLiteral("zuhost_robot_state"),
        QStringLiteral("1 for the robot's current state, 0 for the others."),
        {kRobotLabel, QStringLiteral("state")}, kMaxRobots * int(kStates.size()));
    m_moduleConnected = m_registry.addGauge(
        QStringLiteral("zuhost_robot_module_connected"),
        QStringLiteral("1 while the robot's module is connected (the robot is online)."), robot,
        kMaxRobots);
    m_lastChange = m_registry.addGauge(
        QStringLiteral("zuhost_robot_last_change_timestamp_seconds"),
        QStringLiteral("When the robot's state last changed, in seconds since the Unix epoch."),
        robot, kMaxRobots);
    // The bound is for the whole family, not for each robot: one robot with many operation and
    // status pairs can use more than its share.
    m_commands = m_registry.addCounter(
        QStringLiteral("zuhost_commands_total"),
        QStringLiteral("Commands submitted through the dashboard and answered, by operation and "
                       "the reply's status."),
        {kRobotLabel, QStringLiteral("op"), QStringLiteral("status")},
        kMaxRobots * kCommandSeriesPerRobot);
    m_commandDuration = m_registry.addHistogram(
        QStringLiteral("zuhost_command_duration_seconds"),
        QStringLiteral("A command's round trip from its submission to the robot's reply."), robot,
        kCommandDurationBounds, kMaxRobots);
    m_reconnects = m_registry.addCounter(
        QStringLiteral("zuhost_robot_reconnects_total"),
        QStringLiteral("Times the robot came online again after leaving online."),
        robot, kMaxRobots);
    // Gets no value here, unlike the open pages below; only setBrokerConnected() writes it.
    m_brokerConnected = m_registry.addGauge(
        QStringLiteral("zuhost_broker_connected"),
        QStringLiteral("1 while the dashboard is connected to its MQTT broker (zuhost "
                       "dashboard only)."));
    m_pagesOpen = m_registry.addGauge(QStringLiteral("zuhost_pages_open"),
                                      QStringLiteral("Pages open on the live channel."));
    m_refusals = m_registry.addCounter(
        QStringLiteral("zuhost_refusals_total"),
        QStringLiteral("Requests and connections the dashboard's server refused, by reason."),
        {QStringLiteral("reason")}, kMaxRefusalReasons);
    m_pagesOpen->set({}, 0);

    connect(backend, &DashboardBackend::statusChanged, this, &DashboardMetrics::onStatus);
    connect(backend, &DashboardBackend::robotRemoved, this, &DashboardMetrics::onRemoved);
    // The robots known before.
    for (const QJsonValue &entry : backend->snapshot().value(QLatin1String("robots")).toArray()) {
        // Goes through onStatus() so that a robot already online is marked as having been online,
        // without counting as a reconnect.
        const QJsonObject robotEntry = entry.toObject();
        onStatus(robotEntry.value(QLatin1String("robot")).toString(),
                 robotEntry.value(QLatin1String("status")).toObject());
    }
}

DashboardMetrics::~DashboardMetrics() = default;

QString DashboardMetrics::opOf(const QJsonObject &command)
{
    // The presence of the field decides, so a command carrying both fields counts as a batch.
    if (command.contains(core::field::ops))
        return kOpBatch;
    const QString op = command.value(core::field::op).toString();
    return core::opFromName(op) ? op : kOther;
}

void DashboardMetrics::onStatus(const QString &robot, const QJsonObject &status)
{
    const QString state = status.value(QLatin1String("state")).toString();
    // A missing or unknown state leaves the robot's last state standing; going on would set all of
    // its state gauges to 0.
    if (!kStates.contains(state))
        return;
    auto it = m_robots.find(robot);
    if (it == m_robots.end()) {
        // Past the family's bound (kMaxRobots robots) refused, and counted
        // as dropped by the registry.
        if (!m_state->set({robot, state}, 1))
            return;
        it = m_robots.insert(robot, Robot());
        // Adding 0 gives the robot a reconnect series before its first reconnect.
        m_reconnects->increment({robot}, 0);
    }
    const bool online = state == kStateOnline;
    // Must run before the two assignments below, as it compares with the previous state. Online,
    // offline, online counts one reconnect; the first online counts none, and a repeated online
    // status adds none.
    if (online && it->beenOnline && it->state != kStateOnline)
        m_reconnects->increment({robot});
    it->beenOnline = it->beenOnline || online;
    it->state = state;
    // Writes every state, so the one just left goes back to 0 and exactly one stays at 1.
    for (const QString &each : kStates)
        m_state->set({robot, each}, each == state ? 1 : 0);
    m_moduleConnected->set({robot}, online ? 1 : 0);
    // A status without its time (a broken connection learnt from the
    // retained will) changed when it came.
    QDateTime since =
        QDateTime::fromString(status.value(QLatin1String("since")).toString(), Qt::ISODateWithMs);
    if (!since.isValid())
        since = QDateTime::currentDateTimeUtc();
    // Dividing as double keeps the milliseconds: 1500 ms becomes 1.5 s.
    m_lastChange->set({robot}, double(since.toMSecsSinceEpoch()) / kMsPerSecond);
}

void DashboardMetrics::onRemoved(const QString &robot)
{
    // Forgetting the robot also forgets that it was online, so its return under the same name is a
    // first arrival, not a reconnect.
    if (!m_robots.remove(robot))
        return;
    // The families labelled by robot; a new one has to be listed here, or its series outlive the
    // robot.
    for (metrics::Family *family : std::initializer_list<metrics::Family *>{
             m_state, m_moduleConnected, m_lastChange, m_commands, m_commandDuration, m_reconnects})
        family->removeMatching(kRobotLabel, robot);
}

void DashboardMetrics::commandAnswered(const QString &robot, const QJsonObject &command,
                                       const QJsonObject &reply, double seconds)
{
    // A reply can come after its robot was removed; counting it would create series again that no
    // later removal clears, since onRemoved() ignores unknown robots.
    if (!m_robots.contains(robot))
        return;
    m_commands->increment({robot, opOf(command), statusLabel(reply)});
    m_commandDuration->observe({robot}, seconds);
}

void DashboardMetrics::refused(const QString &reason)
{
    // The reason becomes the label unchanged, so callers need a small fixed set of words: the
    // family is bounded by kMaxRefusalReasons.
    m_refusals->increment({reason});
}

void DashboardMetrics::setPagesOpen(int pages)
{
    m_pagesOpen->set({}, pages);
}

void DashboardMetrics::setBrokerConnected(bool connected)
{
    m_brokerConnected->set({}, connected ? 1 : 0);
}

} // namespace web
