/*
 * Moves records from the shared queue into the database, driven by a periodic flush timer and
 * one-shot timers for reopening and retention. A record leaves the queue only once it was stored
 * or refused, so a lost connection leaves it waiting. start() must run first, since it makes the
 * timers and the database object. Each lost connection goes through connectionFailed(), which
 * closes the database and arms the retry; a successful tryOpen() ends the outage and starts on the
 * backlog.
 */
#include "history/historyworker.h"

#include "history/historydatabase.h"

#include <QDateTime>
#include <QTimer>

#include <limits>

namespace history {

HistoryWorker::HistoryWorker(const HistorySettings &settings, std::shared_ptr<RecordQueue> queue)
    : m_settings(settings),
      m_queue(std::move(queue)),
      m_backoff(kRetryInitialMs, kRetryMaxMs, kRetryJitterPercent)
{
    // A text is needed even when the parser gives none: start() takes an empty m_locationError to
    // mean that the location is usable.
    if (!parseLocation(settings.location, &m_location, &m_locationError) && m_locationError.isEmpty())
        m_locationError = QStringLiteral("not a valid location");
}

HistoryWorker::~HistoryWorker() = default;

void HistoryWorker::start()
{
    m_flushTimer = new QTimer(this);
    m_flushTimer->setInterval(kFlushIntervalMs);
    connect(m_flushTimer, &QTimer::timeout, this, &HistoryWorker::flush);
    m_flushTimer->start();
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &HistoryWorker::tryOpen);
    m_retentionTimer = new QTimer(this);
    m_retentionTimer->setSingleShot(true);
    connect(m_retentionTimer, &QTimer::timeout, this, &HistoryWorker::enforceRetention);
    // No database object is made here, and the null m_database keeps the retry timer off and makes
    // every flush leave the queue alone.
    if (!m_locationError.isEmpty()) {
        connectionFailed(m_locationError);
        return;
    }
    m_database = std::make_unique<HistoryDatabase>(m_location);
    tryOpen();
}

void HistoryWorker::tryOpen()
{
    if (m_finished || !m_database)
        return;
    QString error;
    if (!m_database->open(&error)) {
        connectionFailed(error);
        return;
    }
    m_backoff.reset();
    if (!m_unreachable.isEmpty()) {
        m_unreachable.clear();
        emit reachable();
    }
    // Also arms the retention timer, which start() leaves stopped.
    enforceRetention();
    flush();
}

void HistoryWorker::connectionFailed(const QString &reason)
{
    if (m_database)
        m_database->close();
    m_queue->noteFailedAttempt();
    // Later failures of the same outage are counted but not announced; the first reason is kept
    // for the answers of runQuery().
    if (m_unreachable.isEmpty()) {
        // Which database (without its password) and what failed; a location
        // that does not parse is not repeated, it may hold a password.
        const QString why = reason.isEmpty() ? QStringLiteral("unknown error") : reason.trimmed();
        m_unreachable = m_locationError.isEmpty()
                            ? QStringLiteral("%1: %2").arg(m_location.display(), why)
                            : why;
        emit unreachable(m_unreachable);
    }
    // A location that does not parse never will.
    if (m_database && !m_finished)
        m_retryTimer->start(m_backoff.nextDelayMs());
}

void HistoryWorker::flush()
{
    m_flushPosted = false;
    if (writeQueued(kMaxBatchesPerWakeup))
        enforceRetention();
    // More than one wake-up's worth waits: go on once the event loop had a turn.
    if (m_database && m_database->isOpen() && m_queue->size() >= kFlushRecords && !m_flushPosted) {
        // Keeps a second call from being posted while one waits; flush() clears the flag when it
        // runs.
        m_flushPosted = true;
        QMetaObject::invokeMethod(this, &HistoryWorker::flush, Qt::QueuedConnection);
    }
}

bool HistoryWorker::writeQueued(int batches)
{
    bool written = false;
    for (int i = 0; i < batches; ++i) {
        if (!m_database || !m_database->isOpen())
            return written;
        const QVector<Record> batch = m_queue->front(kFlushRecords);
        if (batch.isEmpty())
            return written;
        QString error;
        if (m_database->write(batch, &error)) {
            // Popped only after the write, so a failed write loses nothing. push() adds at the
            // back, so the front is still this batch.
            m_queue->popFront(batch.size());
            written = true;
            continue;
        }
        // Tells a refused record from a lost connection: on a loss the batch stays queued,
        // otherwise its records are tried one by one.
        if (!m_database->answers()) {
            connectionFailed(error);
            return written;
        }
        writeEachOf(batch);
        written = true;
    }
    return written;
}

void HistoryWorker::writeEachOf(const QVector<Record> &records)
{
    for (const Record &record : records) {
        QString error;
        if (!m_database->write({record}, &error)) {
            if (!m_database->answers()) {
                connectionFailed(error);
                return;
            }
            m_queue->noteRejected();
            emit rejected(error);
        }
        // Reached for refused records too; one left at the front would fail again at each flush
        // and hold up those behind it.
        m_queue->popFront(1);
    }
}

void HistoryWorker::enforceRetention()
{
    if (!m_database || !m_database->isOpen())
        return;
    bool more = false;
    QString error;
    if (!m_database->enforceRetention(QDateTime::currentMSecsSinceEpoch(), m_settings.retentionDays,
                                      m_settings.retentionBytes, &more, &error)) {
        if (!m_database->answers()) {
            connectionFailed(error);
            return;
        }
        emit retentionFailed(error);
    }
    m_retentionTimer->start(more ? kRetentionContinueMs : kRetentionIntervalMs);
}

void HistoryWorker::runQuery(const Job &job)
{
    // What was recorded before the query is in its answer.
    bool written = false;
    while (m_database && m_database->isOpen() && m_queue->size() > 0 &&
           writeQueued(kMaxBatchesPerWakeup))
        written = true;
    if (written)
        enforceRetention();
    if (!m_database || !m_database->isOpen()) {
        job(nullptr, m_unreachable.isEmpty() ? QStringLiteral("not connected") : m_unreachable);
        return;
    }
    job(m_database.get(), QString());
}

void HistoryWorker::finish()
{
    // Lifts the limit per wake-up: the loop ends when the queue is empty or the connection is
    // lost.
    writeQueued(std::numeric_limits<int>::max());
    m_finished = true;
    // Stopped after the last writes, because a failure among them can arm the retry timer. The
    // timers are null when start() never ran.
    if (m_flushTimer) {
        m_flushTimer->stop();
        m_retryTimer->stop();
        m_retentionTimer->stop();
    }
    m_database.reset();
}

} // namespace history
