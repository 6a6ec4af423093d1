#pragma once

#include "history/historyrecords.h"
#include "history/historysettings.h"
#include "history/recordqueue.h"

#include <QHash>
#include <QSqlDatabase>
#include <QString>
#include <QVector>

#include <memory>

class QSqlQuery;

namespace history {

// The store's one database connection and every statement it runs, on the
// thread that made it (Qt SQL's rule): the schema, writes of a batch in one
// transaction, the queries and the retention passes. Every value from
// outside is a bound value; the SQL texts are this file's constants. Not
// thread-safe; owned by the store's writer (HistoryWorker).
class HistoryDatabase
{
public:
    explicit HistoryDatabase(const DatabaseLocation &location);
    ~HistoryDatabase();
    HistoryDatabase(const HistoryDatabase &) = delete;
    HistoryDatabase &operator=(const HistoryDatabase &) = delete;

    // Connects (creating the SQLite file's folder) and creates the schema if
    // missing; false with the reason.
    bool open(QString *error);
    void close();
    bool isOpen() const { return m_open; }
    // Whether the connection still answers (after a failed write: a broken
    // connection, or a record the database refuses).
    bool answers();

    // Writes the records in one transaction; false (nothing written) with the reason.
    bool write(const QVector<Record> &records, QString *error);

    TimelineResult timeline(const QString &robot, const TimeWindow &window);
    AuditResult audit(const AuditQuery &query);
    SeriesResult series(const QString &robot, const QString &component, const QString &object,
                        const TimeWindow &window, int maxPoints);
    RobotsResult robots();

    // The size the retention bound applies to, in bytes; -1 on failure.
    qint64 sizeBytes(QString *error);
    // One bounded retention pass at `nowMs`: rows older than the age bound,
    // then, while over the size bound, the oldest rows of each table down
    // to kRetentionLowWaterPercent of it. `more`: the pass stopped at its
    // bound of rows and another is due. False with the reason on failure.
    bool enforceRetention(qint64 nowMs, int retentionDays, qint64 retentionBytes, bool *more,
                          QString *error);

private:
    bool isPostgres() const { return m_location.backend == DatabaseLocation::Backend::Postgres; }
    bool exec(const QString &sql, QString *error);
    bool createSchema(QString *error);
    bool prepareStatements(QString *error);
    // Deletes at most `limit` of the oldest rows of `table` older than
    // `beforeMs`; the rows deleted, -1 on failure.
    qint64 deleteOldest(const QString &table, qint64 beforeMs, qint64 limit, QString *error);
    bool releaseSpace(QString *error);

    DatabaseLocation m_location;
    QString m_connectionName;
    bool m_open = false;
    // Prepared once per connection.
    std::unique_ptr<QSqlQuery> m_insertStatus;
    std::unique_ptr<QSqlQuery> m_insertCommand;
    std::unique_ptr<QSqlQuery> m_insertValue;
    std::unique_ptr<QSqlQuery> m_upsertRobot;
    // A trim for size under way: rows still to delete, by table.
    QHash<QString, qint64> m_trimLeft;
    QStringList m_trimmed; // the tables it deleted from so far
};

} // namespace history
