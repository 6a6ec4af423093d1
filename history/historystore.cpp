#include "history/historystore.h"

#include "history/historydatabase.h"
#include "history/historyworker.h"
#include "history/recordqueue.h"

#include <QThread>

namespace history {

namespace {

QString unreachableError(const QString &reason)
{
    return QStringLiteral("the database is unreachable: %1").arg(reason);
}

} // namespace

HistoryStore::HistoryStore(const HistorySettings &settings, QObject *parent)
    : QObject(parent),
      m_queue(std::make_shared<RecordQueue>(qMax(1, settings.maxQueuedRecords))),
      m_thread(new QThread(this)),
      m_worker(new HistoryWorker(settings, m_queue))
{
    m_thread->setObjectName(QStringLiteral("history"));
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &HistoryWorker::unreachable, this, [this](const QString &reason) {
        m_reachable = false;
        qWarning("history: %s", qPrintable(unreachableError(reason)));
        emit databaseUnreachable(reason);
    });
    connect(m_worker, &HistoryWorker::reachable, this, [this] {
        m_reachable = true;
        qInfo("history: the database is reachable again");
        emit databaseReachable();
    });
    connect(m_worker, &HistoryWorker::rejected, this, [this](const QString &reason) {
        // The first only: the count says how many more.
        if (!m_loggedRejection)
            qWarning("history: the database refused a record, left out: %s", qPrintable(reason));
        m_loggedRejection = true;
    });
    connect(m_worker, &HistoryWorker::retentionFailed, this, [this](const QString &reason) {
        if (!m_loggedRetentionFailure)
            qWarning("history: retention failed (tried again at the next pass): %s",
                     qPrintable(reason));
        m_loggedRetentionFailure = true;
    });
    m_thread->start();
    HistoryWorker *worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker] { worker->start(); }, Qt::QueuedConnection);
}

HistoryStore::~HistoryStore()
{
    HistoryWorker *worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker] { worker->finish(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

void HistoryStore::wake(int queued)
{
    // The queue just reached a transaction's worth: written now, not at the
    // next tick.
    if (queued == kFlushRecords) {
        HistoryWorker *worker = m_worker;
        QMetaObject::invokeMethod(worker, [worker] { worker->flush(); }, Qt::QueuedConnection);
    }
}

void HistoryStore::recordStatus(const StatusRecord &status)
{
    int queued = 0;
    m_queue->push(status, &queued);
    wake(queued);
}

void HistoryStore::recordCommand(const CommandRecord &command)
{
    int queued = 0;
    m_queue->push(command, &queued);
    wake(queued);
}

bool HistoryStore::recordValue(const ValueRecord &value)
{
    int queued = 0;
    const bool taken = m_queue->push(value, &queued);
    wake(queued);
    return taken;
}

void HistoryStore::post(const std::function<void(HistoryDatabase *, const QString &)> &job)
{
    HistoryWorker *worker = m_worker;
    QMetaObject::invokeMethod(worker, [worker, job] { worker->runQuery(job); },
                              Qt::QueuedConnection);
}

// Each query runs on the worker and hands its result to this object's
// thread. The store outlives every job (its destructor waits for the
// worker's end), and a store destroyed takes its pending calls with it.
void HistoryStore::timeline(const QString &robot, const TimeWindow &window,
                            const Callback<TimelineResult> &done)
{
    HistoryStore *self = this;
    post([self, robot, window, done](HistoryDatabase *database, const QString &unreachable) {
        TimelineResult result;
        if (database)
            result = database->timeline(robot, window);
        else
            result.error = unreachableError(unreachable);
        QMetaObject::invokeMethod(self, [done, result] { done(result); }, Qt::QueuedConnection);
    });
}

void HistoryStore::audit(const AuditQuery &query, const Callback<AuditResult> &done)
{
    HistoryStore *self = this;
    post([self, query, done](HistoryDatabase *database, const QString &unreachable) {
        AuditResult result;
        if (database)
            result = database->audit(query);
        else
            result.error = unreachableError(unreachable);
        QMetaObject::invokeMethod(self, [done, result] { done(result); }, Qt::QueuedConnection);
    });
}

void HistoryStore::series(const QString &robot, const QString &component, const QString &object,
                          const TimeWindow &window, int maxPoints, const Callback<SeriesResult> &done)
{
    HistoryStore *self = this;
    post([self, robot, component, object, window, maxPoints,
          done](HistoryDatabase *database, const QString &unreachable) {
        SeriesResult result;
        if (database)
            result = database->series(robot, component, object, window, maxPoints);
        else
            result.error = unreachableError(unreachable);
        QMetaObject::invokeMethod(self, [done, result] { done(result); }, Qt::QueuedConnection);
    });
}

void HistoryStore::robots(const Callback<RobotsResult> &done)
{
    HistoryStore *self = this;
    post([self, done](HistoryDatabase *database, const QString &unreachable) {
        RobotsResult result;
        if (database)
            result = database->robots();
        else
            result.error = unreachableError(unreachable);
        QMetaObject::invokeMethod(self, [done, result] { done(result); }, Qt::QueuedConnection);
    });
}

void HistoryStore::sizeBytes(const Callback<SizeResult> &done)
{
    HistoryStore *self = this;
    post([self, done](HistoryDatabase *database, const QString &unreachable) {
        SizeResult result;
        if (database) {
            result.bytes = database->sizeBytes(&result.error);
            if (result.bytes < 0)
                result.bytes = 0;
        } else {
            result.error = unreachableError(unreachable);
        }
        QMetaObject::invokeMethod(self, [done, result] { done(result); }, Qt::QueuedConnection);
    });
}

qint64 HistoryStore::droppedOthers() const
{
    return m_queue->droppedOthers();
}

qint64 HistoryStore::droppedValues() const
{
    return m_queue->dropped();
}

qint64 HistoryStore::rejectedRecords() const
{
    return m_queue->rejected();
}

qint64 HistoryStore::failedConnectionAttempts() const
{
    return m_queue->failedAttempts();
}

int HistoryStore::queuedRecords() const
{
    return m_queue->size();
}

} // namespace history
