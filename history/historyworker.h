#pragma once

#include "history/historysettings.h"
#include "history/recordqueue.h"
#include "zutools/reconnectbackoff.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTimer;

namespace history {

class HistoryDatabase;

// The store's writer, living on the store's worker thread with the one
// database connection: it writes what waits in the queue every
// kFlushIntervalMs (or when woken), in transactions of kFlushRecords at most,
// enforces retention, runs the queries, and while the database is
// unreachable keeps the records queued and tries again with a backoff. Made
// by HistoryStore, moved to its thread, deleted there.
class HistoryWorker : public QObject
{
    Q_OBJECT

public:
    // A query: given the database, or nullptr with the reason when it is not
    // reachable.
    using Job = std::function<void(HistoryDatabase *database, const QString &unreachable)>;

    HistoryWorker(const HistorySettings &settings, std::shared_ptr<RecordQueue> queue);
    ~HistoryWorker() override;

    // Each on the worker's thread (queued calls).
    void start();
    void flush();
    void runQuery(const Job &job);
    // The last writes, then the connection closed (before the thread ends).
    void finish();

signals:
    // The database could not be reached (once, until it is back).
    void unreachable(const QString &reason);
    void reachable();
    // A record the database refused was left out.
    void rejected(const QString &reason);
    // A retention pass failed on a database that answers (it is tried again
    // at the next pass).
    void retentionFailed(const QString &reason);

private:
    void tryOpen();
    void connectionFailed(const QString &reason);
    // Writes at most `batches` transactions; whether anything was written.
    bool writeQueued(int batches);
    // One record at a time, after a batch failed on a database that answers.
    void writeEachOf(const QVector<Record> &records);
    void enforceRetention();

    HistorySettings m_settings;
    DatabaseLocation m_location;
    QString m_locationError;
    std::shared_ptr<RecordQueue> m_queue;
    std::unique_ptr<HistoryDatabase> m_database;
    zu::ReconnectBackoff m_backoff;
    QTimer *m_flushTimer = nullptr;
    QTimer *m_retryTimer = nullptr;
    QTimer *m_retentionTimer = nullptr;
    QString m_unreachable; // not empty: reported so, and not back yet
    bool m_flushPosted = false;
    bool m_finished = false;
};

} // namespace history
