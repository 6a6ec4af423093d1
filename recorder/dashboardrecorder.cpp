/*
 * Filters a dashboard backend's signals into history rows. The constructor connects the slots and
 * then replays the backend's snapshot through them, so what was known before takes the same path
 * as what comes later. A value passes valueRecord() and then its object's slot, which writes it at
 * once or holds it until the interval ends; m_due orders the held slots by that end, and one timer
 * serves the earliest. A waiting slot has exactly one entry in m_due, and whoever takes that entry
 * out writes the slot. Status changes skip this throttle and are compared with m_lastStatus
 * instead.
 */
#include "recorder/dashboardrecorder.h"

#include "core/valuecodec.h"
#include "core/vocabulary.h"
#include "history/historystore.h"
#include "web/dashboardbackend.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace recorder {

namespace {

const QString kState = QStringLiteral("state");
const QString kSince = QStringLiteral("since");
// The fleet dashboard's state of a robot behind a site link that is cut.
const QString kUnreachable = QStringLiteral("unreachable");
const QChar kKeySeparator = QLatin1Char('/'); // of "COMPONENT/OBJECT"

// ms since the epoch of an ISO-8601 time of the dashboard's shapes; -1 when
// it is none.
qint64 timeOf(const QJsonValue &text)
{
    if (!text.isString())
        return -1;
    const QDateTime time = QDateTime::fromString(text.toString(), Qt::ISODateWithMs);
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

} // namespace

// A negative interval becomes 0, with which no value ever waits.
DashboardRecorder::DashboardRecorder(web::DashboardBackend *backend, history::HistoryStore *store,
                                     int minValueIntervalMs, QObject *parent)
    : QObject(parent), m_store(store), m_minValueIntervalMs(qMax(0, minValueIntervalMs))
{
    m_clock.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &DashboardRecorder::writeDue);
    connect(backend, &web::DashboardBackend::statusChanged, this, &DashboardRecorder::onStatus);
    connect(backend, &web::DashboardBackend::valueChanged, this, &DashboardRecorder::onValue);
    connect(backend, &web::DashboardBackend::robotRemoved, this, &DashboardRecorder::onRemoved);
    connect(backend, &web::DashboardBackend::commandAnswered, this,
            &DashboardRecorder::recordAnswer);
    // The robots known before, with their values.
    for (const QJsonValue &entry : backend->snapshot().value(QLatin1String("robots")).toArray()) {
        const QJsonObject robot = entry.toObject();
        const QString name = robot.value(QLatin1String("robot")).toString();
        onStatus(name, robot.value(QLatin1String("status")).toObject());
        const QJsonObject values = robot.value(QLatin1String("values")).toObject();
        for (auto it = values.begin(); it != values.end(); ++it)
            onValue(name, it.key(), it.value().toObject());
    }
}

DashboardRecorder::~DashboardRecorder()
{
    // Iterating the map yields its values, the slot keys. write() leaves both maps alone, so the
    // loop and the slot reference stay valid.
    for (const SlotKey &key : m_due) {
        Slot &slot = m_slots[key.first][key.second];
        write(slot, slot.latest);
    }
}

void DashboardRecorder::recordCommand(const QString &robot, const QString &origin,
                                      const QString &requestJson, const QString &status,
                                      const QString &frameHex)
{
    history::CommandRecord record;
    record.robot = robot;
    record.timeMs = QDateTime::currentMSecsSinceEpoch();
    record.origin = origin;
    record.request = requestJson;
    record.status = status;
    record.frame = frameHex;
    m_store->recordCommand(record);
}

void DashboardRecorder::recordAnswer(const QString &robot, const QString &origin,
                                     const QJsonObject &request, const QJsonObject &reply)
{
    recordCommand(robot, origin,
                  QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)),
                  reply.value(core::field::status).toString(), frameOf(reply));
}

// Calls itself for the results of a batch, so a nested batch is searched too.
QString DashboardRecorder::frameOf(const QJsonObject &reply)
{
    const QJsonArray results = reply.value(core::field::results).toArray();
    // From the end, since the last frame wins: with frames in results 0 and 1 and none in 2, that
    // of 1 is returned. Without any, the reply's own fields decide.
    for (int i = int(results.size()) - 1; i >= 0; --i) {
        const QString frame = frameOf(results.at(i).toObject());
        if (!frame.isEmpty())
            return frame;
    }
    // The value is a frame only when a "frame" object stands beside it; any other string value
    // must not be taken for one.
    const QJsonValue hex = reply.value(core::field::value);
    return reply.value(core::field::frame).isObject() && hex.isString() ? hex.toString()
                                                                        : QString();
}

bool DashboardRecorder::valueRecord(const QString &robot, const QString &key,
                                    const QJsonObject &value, qint64 nowMs,
                                    history::ValueRecord *record)
{
    // Only the first separator splits: "3/a/b" gives component "3" and object "a/b". A key without
    // one, or with nothing before it, is refused.
    const int separator = key.indexOf(kKeySeparator);
    if (separator <= 0)
        return false;
    history::ValueRecord made;
    made.robot = robot;
    made.component = key.left(separator);
    made.object = key.mid(separator + 1);
    const qint64 ts = timeOf(value.value(core::field::ts));
    made.timeMs = ts >= 0 ? ts : nowMs;
    const QJsonValue given = value.value(core::field::value);
    const QString type = value.value(core::field::type).toString();
    if (value.value(core::field::frame).isObject()) {
        if (!given.isString() || given.toString().isEmpty())
            return false;
        made.frame = given.toString();
    } else {
        // Refused by type before the conversion below, which would otherwise take a text such as
        // "12" for a number.
        if (type == core::bytesType().name ||
            type == core::typeName(zu::valueformat::Text, 0))
            return false;
        bool ok = given.isDouble();
        made.number = ok ? given.toDouble() : given.toString().toDouble(&ok);
        // A float's "nan" and "inf" are strings; so is a wrong length's hex.
        if (!ok || !std::isfinite(made.number))
            return false;
    }
    *record = made;
    return true;
}

void DashboardRecorder::onStatus(const QString &robot, const QJsonObject &status)
{
    const QString state = status.value(kState).toString();
    if (robot.isEmpty() || state.isEmpty())
        return;
    const qint64 since = timeOf(status.value(kSince));
    const auto last = m_lastStatus.constFind(robot);
    // The same state again (another module name, a site's note) is no change;
    // with another "since" it began anew.
    if (last != m_lastStatus.constEnd() && last->first == state &&
        (since < 0 || last->second == since))
        return;
    history::StatusRecord record;
    record.robot = robot;
    record.state = state;
    // A status's "since" is when its state began, except for one that says
    // nothing new of it: "unreachable" keeps the time of the state reported
    // before the site's link was cut, and the state again once it is healed
    // its old time. Those, and one without a time, changed when they came.
    const bool sinceTells = since >= 0 && state != kUnreachable &&
                            (last == m_lastStatus.constEnd() || since > last->second);
    // For example, state A with since 1000 is recorded at 1000. "unreachable" with the same since,
    // arriving at 5000, is recorded at 5000; A again with since 1000, arriving at 9000, at 9000,
    // because 1000 is not after 5000. The rows so stay in the order of the changes.
    record.timeMs = sinceTells ? since : QDateTime::currentMSecsSinceEpoch();
    m_lastStatus.insert(robot, {state, record.timeMs});
    m_store->recordStatus(record);
}

void DashboardRecorder::onValue(const QString &robot, const QString &key,
                                const QJsonObject &value)
{
    history::ValueRecord record;
    if (!valueRecord(robot, key, value, QDateTime::currentMSecsSinceEpoch(), &record))
        return;
    // Reached only by values that make a record, so refused ones leave no slot behind.
    Slot &slot = m_slots[robot][key];
    // The entry in m_due stays as it is: a steady stream of values replaces the latest but cannot
    // push the write further back.
    if (slot.waiting) {
        slot.latest = record; // the interval's latest
        return;
    }
    const qint64 now = m_clock.elapsed();
    // With 1000 ms and a write at 5000, a value at 5300 is held until 6000; one at 5700 replaces
    // it and is the one written. A slot never written has -1 and writes at once.
    if (slot.writtenAt >= 0 && now - slot.writtenAt < m_minValueIntervalMs) {
        slot.waiting = true;
        slot.latest = record;
        m_due.insert(slot.writtenAt + m_minValueIntervalMs, {robot, key});
        schedule();
        return;
    }
    write(slot, record);
}

void DashboardRecorder::onRemoved(const QString &robot)
{
    // What it reported before it left is kept.
    for (auto it = m_due.begin(); it != m_due.end();) {
        // The map is ordered by time, not by robot, so all of it is searched.
        if (it->first != robot) {
            ++it;
            continue;
        }
        Slot &slot = m_slots[robot][it->second];
        // Must come before the robot's slots are removed below, since the held value lives in its
        // slot.
        write(slot, slot.latest);
        it = m_due.erase(it);
    }
    // Forgetting both means that a robot that comes back has its first value and its first status
    // recorded without regard to the earlier ones.
    m_slots.remove(robot);
    m_lastStatus.remove(robot);
    // The entry the timer was set for may be gone.
    schedule();
}

void DashboardRecorder::writeDue()
{
    const qint64 now = m_clock.elapsed();
    // One timeout serves all the slots whose interval has ended. write() adds nothing to m_due, so
    // the loop ends.
    while (!m_due.isEmpty() && m_due.firstKey() <= now) {
        // A copy, because the erase destroys the entry it comes from.
        const SlotKey key = m_due.first();
        m_due.erase(m_due.begin());
        Slot &slot = m_slots[key.first][key.second];
        write(slot, slot.latest);
    }
    schedule();
}

// `record` may be the slot's own `latest`, which must therefore stay unchanged until the store has
// been given it.
void DashboardRecorder::write(Slot &slot, const history::ValueRecord &record)
{
    slot.waiting = false;
    // The next interval counts from the actual write, not from the planned end, so a late timer
    // does not bring two writes closer together.
    slot.writtenAt = m_clock.elapsed();
    // Refused by a full queue: the store counts it.
    m_store->recordValue(record);
}

void DashboardRecorder::schedule()
{
    if (m_due.isEmpty()) {
        m_timer.stop();
        return;
    }
    // Starting a running timer again replaces its timeout. An end already past gives 0, which
    // fires on the next pass of the event loop.
    m_timer.start(int(qMax<qint64>(0, m_due.firstKey() - m_clock.elapsed())));
}

} // namespace recorder
