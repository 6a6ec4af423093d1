#pragma once

#include "history/historyrecords.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

namespace history {
class HistoryStore;
}
namespace web {
class DashboardBackend;
}

namespace recorder {

// Records what a dashboard backend signals into the fleet's history: each
// robot's status changes (at the status's "since"; when it came for one
// without, for "unreachable" and for a "since" not after the robot's last
// change, which a healed site link's status repeats), its
// numbers and motor frames (at the value's "ts", else when it came; at most
// one per object every minValueIntervalMs, the latest of an interval written
// when the interval ends), and the commands the backend sent itself
// (commandAnswered). A robot removed is no longer followed; nothing is
// recorded for its removal. Any backend: the daemon's one robot, the fleet's.
// Holds the backend and the store, which must outlive it.
class DashboardRecorder : public QObject
{
    Q_OBJECT

public:
    // One value per object at most this often, in ms: 1 value/s per object
    // is the history's budget (docs/history.md).
    static constexpr int kMinValueIntervalMs = 1000;

    DashboardRecorder(web::DashboardBackend *backend, history::HistoryStore *store,
                      int minValueIntervalMs = kMinValueIntervalMs, QObject *parent = nullptr);
    // Writes the values that wait for their interval's end.
    ~DashboardRecorder() override;

    // A command to `robot` now: its request as JSON text, the reply's status
    // name and the motor frame it left as hex text ("" for none).
    void recordCommand(const QString &robot, const QString &origin, const QString &requestJson,
                       const QString &status, const QString &frameHex);
    // The same from a request and its reply (docs/api.md).
    void recordAnswer(const QString &robot, const QString &origin, const QJsonObject &request,
                      const QJsonObject &reply);

    // The motor frame a reply carries as hex text: its own, or in a batch the
    // last result's that has one; "" for none.
    static QString frameOf(const QJsonObject &reply);
    // A value of the dashboard's shape as a record: a frame or a finite
    // number; false for anything else (text, other bytes, unknown, nan).
    static bool valueRecord(const QString &robot, const QString &key, const QJsonObject &value,
                            qint64 nowMs, history::ValueRecord *record);

    // Values waiting for their interval's end.
    int waitingValues() const { return int(m_due.size()); }

private:
    struct Slot
    {
        qint64 writtenAt = -1; // on m_clock, ms; -1: never written
        bool waiting = false;  // `latest` waits for its interval's end
        history::ValueRecord latest;
    };
    using SlotKey = QPair<QString, QString>; // robot, "COMPONENT/OBJECT"

    void onStatus(const QString &robot, const QJsonObject &status);
    void onValue(const QString &robot, const QString &key, const QJsonObject &value);
    void onRemoved(const QString &robot);
    void writeDue();
    void write(Slot &slot, const history::ValueRecord &record);
    void schedule();

    history::HistoryStore *m_store;
    int m_minValueIntervalMs;
    QElapsedTimer m_clock; // monotonic, for the values' intervals
    QHash<QString, QHash<QString, Slot>> m_slots; // by robot, by key
    QMultiMap<qint64, SlotKey> m_due; // waiting values by their interval's end on m_clock
    QTimer m_timer;                   // at the earliest of m_due
    // The last status recorded of each robot: a repeat of it is not recorded.
    QHash<QString, QPair<QString, qint64>> m_lastStatus;
};

} // namespace recorder
