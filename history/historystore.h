#pragma once

#include "history/historyrecords.h"
#include "history/historysettings.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QThread;

namespace history {

class HistoryDatabase;
class HistoryWorker;
class RecordQueue;

// The fleet's history in a database (SQLite at a path, or PostgreSQL at a
// postgresql:// URL): status changes, commands and values recorded, a
// robot's timeline, the audit list, value series and the robots known
// answered. The caller's thread never waits on the database: records go
// into a bounded queue that a worker thread of the store's own writes in
// transactions; queries are answered through a callback on the caller's
// thread, after what was recorded before them is written. An unreachable
// database is reported once (databaseUnreachable and one log line), tried
// again with a backoff and reported when back; records wait in the queue
// meanwhile. Owns its thread and connection; lives on the caller's thread.
class HistoryStore : public QObject
{
    Q_OBJECT

public:
    template <typename Result>
    using Callback = std::function<void(const Result &)>;

    explicit HistoryStore(const HistorySettings &settings, QObject *parent = nullptr);
    // Writes what is queued (when the database is reachable), then closes.
    ~HistoryStore() override;

    // Queued for writing; a value is refused (false, and counted in
    // droppedValues) when the queue is full; a status or command only past
    // RecordQueue::kOtherRecordsFactor times its bound (droppedOthers).
    void recordStatus(const StatusRecord &status);
    void recordCommand(const CommandRecord &command);
    bool recordValue(const ValueRecord &value);

    // Each answers once, on this object's thread; a result with an error
    // when the database is unreachable or the query failed. Nothing is
    // called once the store is gone.
    void timeline(const QString &robot, const TimeWindow &window,
                  const Callback<TimelineResult> &done);
    void audit(const AuditQuery &query, const Callback<AuditResult> &done);
    void series(const QString &robot, const QString &component, const QString &object,
                const TimeWindow &window, int maxPoints, const Callback<SeriesResult> &done);
    void robots(const Callback<RobotsResult> &done);
    void sizeBytes(const Callback<SizeResult> &done);

    qint64 droppedValues() const;
    qint64 droppedOthers() const;
    qint64 rejectedRecords() const;
    int queuedRecords() const;
    // Connections to the database that failed (the first and every retry).
    qint64 failedConnectionAttempts() const;
    // As last reported: false from databaseUnreachable until databaseReachable.
    bool isReachable() const { return m_reachable; }

signals:
    void databaseUnreachable(const QString &reason);
    void databaseReachable();

private:
    void post(const std::function<void(HistoryDatabase *, const QString &)> &job);
    void wake(int queued);

    std::shared_ptr<RecordQueue> m_queue;
    QThread *m_thread = nullptr;
    HistoryWorker *m_worker = nullptr; // lives on m_thread, deleted there
    bool m_reachable = true;
    // The first of each is logged; the counts tell of the others.
    bool m_loggedRejection = false;
    bool m_loggedRetentionFailure = false;
};

} // namespace history
