/*
 * Keeps the history of robots in SQLite or PostgreSQL through one named Qt SQL connection per
 * object. open() must succeed first: it connects, creates the tables and prepares the inserts that
 * write() then runs, one transaction per batch. The queries read the same tables over a half-open
 * window, fromMs included and toMs not, and report failure in their result's error text.
 * enforceRetention() deletes by age and by size in bounded passes, and carries an unfinished size
 * trim from one call to the next in m_trimLeft and m_trimmed, which close() forgets.
 */
#include "history/historydatabase.h"

#include <QAtomicInt>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>

namespace history {

namespace {

// Shared by all objects of the process, so that each gets a connection name of its own. Qt keeps
// connections by name, and adding a second one under the same name would replace the first.
QAtomicInt s_connections;

// The tables of recorded rows, each with an id rising in the order written
// and a time_ms; robots is the list of robot ids seen.
const QString kStatusTable = QStringLiteral("status_changes");
const QString kCommandTable = QStringLiteral("commands");
const QString kValueTable = QStringLiteral("value_points");
const QString kRobotTable = QStringLiteral("robots");
const QString kSchemaTable = QStringLiteral("history_schema");

// Of a table's rows, which may go for retention: every one, but for
// status_changes the latest of each robot, which holds its state now.
QString deletableCondition(const QString &table)
{
    if (table != kStatusTable)
        return QString();
    // Starts with AND because deleteOldest() appends it to its WHERE, whose alias t it uses. With
    // rows of one robot at times 100 (id 1), 200 (id 2) and 200 (id 3), ids 1 and 2 have a later
    // row and may go; id 3 has none and stays.
    return QStringLiteral(" AND EXISTS (SELECT 1 FROM status_changes n WHERE n.robot = t.robot"
                          " AND (n.time_ms > t.time_ms OR (n.time_ms = t.time_ms AND n.id > t.id)))");
}

QString errorOf(const QSqlQuery &query)
{
    return query.lastError().text();
}

// NaN and both infinities become NULL, which series() reads back as NaN, so an infinity does not
// come back as one.
QVariant numberOf(double number)
{
    // A non-finite number has no portable SQL form: stored as no number.
    return std::isfinite(number) ? QVariant(number) : QVariant(QVariant::Double);
}

// Empty and absent text are the same in the database: both are NULL, and the queries read NULL
// back as an empty string.
QVariant textOrNull(const QString &text)
{
    return text.isEmpty() ? QVariant(QVariant::String) : QVariant(text);
}

} // namespace

// Only picks the name; nothing is registered with Qt or connected until open().
HistoryDatabase::HistoryDatabase(const DatabaseLocation &location)
    : m_location(location),
      m_connectionName(QStringLiteral("history-%1").arg(s_connections.fetchAndAddRelaxed(1)))
{
}

HistoryDatabase::~HistoryDatabase()
{
    close();
}

// May be called at any time and more than once. The prepared queries go first, since Qt cannot
// cleanly remove a connection that a query still uses. A trim under way is dropped, and the next
// retention pass measures the size afresh.
void HistoryDatabase::close()
{
    m_insertStatus.reset();
    m_insertCommand.reset();
    m_insertValue.reset();
    m_upsertRobot.reset();
    m_trimLeft.clear();
    m_trimmed.clear();
    // Asks for the name and not for m_open, because an open() that failed half-way leaves a
    // registered connection that must go too.
    if (QSqlDatabase::contains(m_connectionName)) {
        {
            // The false keeps Qt from opening a closed connection just to hand it out. The handle
            // lives in its own block so that it is gone before removeDatabase().
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connectionName);
    }
    m_open = false;
}

// Begins from a closed state, so it also serves to reconnect. On false, *error holds the reason
// and m_open is false.
bool HistoryDatabase::open(QString *error)
{
    close();
    if (!QSqlDatabase::isDriverAvailable(m_location.driverName())) {
        *error = QStringLiteral("Qt's SQL driver %1 is not installed (Debian: %2)")
                     .arg(m_location.driverName(),
                          isPostgres() ? QStringLiteral("libqt5sql5-psql")
                                       : QStringLiteral("libqt5sql5-sqlite"));
        return false;
    }
    {
        // The block ends the local handle before the steps below, which may call close() and so
        // remove the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(m_location.driverName(), m_connectionName);
        if (isPostgres()) {
            db.setHostName(m_location.host);
            if (m_location.port > 0)
                db.setPort(m_location.port);
            db.setUserName(m_location.user);
            db.setPassword(m_location.password);
            db.setDatabaseName(m_location.database);
            db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(kPostgresConnectTimeoutS));
        } else {
            // SQLite creates a missing database file but not the folder it lies in.
            const QString folder = QFileInfo(m_location.path).absolutePath();
            if (!QDir().mkpath(folder)) {
                *error = QStringLiteral("cannot create the folder %1").arg(folder);
                return false;
            }
            db.setDatabaseName(m_location.path);
        }
        if (!db.open()) {
            *error = db.lastError().text();
            return false;
        }
    }
    m_open = true;
    // CREATE ... IF NOT EXISTS of what exists is a notice on standard error.
    if (isPostgres() && !exec(QStringLiteral("SET client_min_messages TO WARNING"), error)) {
        close();
        return false;
    }
    // The order matters: the statements name tables, so preparing them on a new database fails
    // until the schema is there.
    if (!createSchema(error) || !prepareStatements(error)) {
        close();
        return false;
    }
    return true;
}

// For statements whose rows nobody needs. Outside a transaction begun by the caller, each one
// takes effect by itself.
bool HistoryDatabase::exec(const QString &sql, QString *error)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.exec(sql)) {
        *error = errorOf(query);
        return false;
    }
    return true;
}

// Runs at every open, so each step must do no harm when the schema is already there.
bool HistoryDatabase::createSchema(QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    // Either form lets the database number the rows itself, which is why the inserts leave out id.
    const QString id = isPostgres() ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                    : QStringLiteral("INTEGER PRIMARY KEY");
    if (!isPostgres()) {
        // Space of deleted rows goes back to the file system on
        // incremental_vacuum, so that page_count follows what is kept. Set
        // before the first table; a file made without it is converted once.
        QSqlQuery mode(db);
        if (!mode.exec(QStringLiteral("PRAGMA auto_vacuum")) || !mode.next()) {
            *error = errorOf(mode);
            return false;
        }
        constexpr int kIncrementalVacuum = 2;
        const bool incremental = mode.value(0).toInt() == kIncrementalVacuum;
        mode.finish();
        // Both statements must stay ahead of the transaction below, since VACUUM cannot run inside
        // one. On a file that already has tables, the new mode takes effect only through the
        // VACUUM.
        if (!incremental &&
            (!exec(QStringLiteral("PRAGMA auto_vacuum = INCREMENTAL"), error) ||
             !exec(QStringLiteral("VACUUM"), error)))
            return false;
    }
    const QStringList statements{
        QStringLiteral("CREATE TABLE IF NOT EXISTS history_schema (version INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS robots (robot TEXT PRIMARY KEY,"
                       " first_ms BIGINT NOT NULL, last_ms BIGINT NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS status_changes (id %1, robot TEXT NOT NULL,"
                       " state TEXT NOT NULL, time_ms BIGINT NOT NULL)")
            .arg(id),
        QStringLiteral("CREATE INDEX IF NOT EXISTS status_changes_robot_time"
                       " ON status_changes (robot, time_ms)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS status_changes_time ON status_changes (time_ms)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS commands (id %1, robot TEXT NOT NULL,"
                       " time_ms BIGINT NOT NULL, origin TEXT NOT NULL, request TEXT NOT NULL,"
                       " status TEXT NOT NULL, frame TEXT)")
            .arg(id),
        QStringLiteral("CREATE INDEX IF NOT EXISTS commands_robot_time ON commands (robot, time_ms)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS commands_time ON commands (time_ms)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS value_points (id %1, robot TEXT NOT NULL,"
                       " component TEXT NOT NULL, object TEXT NOT NULL, time_ms BIGINT NOT NULL,"
                       " number DOUBLE PRECISION, frame TEXT)")
            .arg(id),
        QStringLiteral("CREATE INDEX IF NOT EXISTS value_points_series"
                       " ON value_points (robot, component, object, time_ms)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS value_points_time ON value_points (time_ms)"),
    };
    // The tables, the indexes and the version row come into being together or not at all, so a
    // failure half-way leaves no partly made schema.
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    for (const QString &sql : statements) {
        if (!exec(sql, error)) {
            db.rollback();
            return false;
        }
    }
    QSqlQuery version(db);
    if (!version.exec(QStringLiteral("SELECT version FROM history_schema"))) {
        *error = errorOf(version);
        db.rollback();
        return false;
    }
    // No row means a new database, which gets this program's version. A higher number is refused
    // before anything is written to the data tables; an equal or lower one passes.
    if (!version.next()) {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO history_schema (version) VALUES (?)"));
        insert.addBindValue(kSchemaVersion);
        if (!insert.exec()) {
            *error = errorOf(insert);
            db.rollback();
            return false;
        }
    } else if (version.value(0).toInt() > kSchemaVersion) {
        *error = QStringLiteral("the database's schema is version %1, newer than this program's %2")
                     .arg(version.value(0).toInt())
                     .arg(kSchemaVersion);
        db.rollback();
        return false;
    }
    // Ends the SELECT, so that no read is active on the connection when the transaction commits.
    version.finish();
    if (!db.commit()) {
        *error = db.lastError().text();
        return false;
    }
    return true;
}

// The four statements are parsed once per connection and reused by every write(). They belong to
// this connection, so a reconnect has to make them anew.
bool HistoryDatabase::prepareStatements(QString *error)
{
    const QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    const auto prepare = [&](std::unique_ptr<QSqlQuery> &query, const QString &sql) {
        query = std::make_unique<QSqlQuery>(db);
        if (!query->prepare(sql)) {
            *error = errorOf(*query);
            return false;
        }
        return true;
    };
    // Widens the robot's known time span and never narrows it: a stored 100 to 500 and a batch of
    // 50 to 300 give 50 to 500. The two forms differ because PostgreSQL's min and max are
    // aggregates, while SQLite's also take two plain values.
    const QString upsert =
        isPostgres()
            ? QStringLiteral("INSERT INTO robots (robot, first_ms, last_ms) VALUES (?, ?, ?)"
                             " ON CONFLICT (robot) DO UPDATE SET"
                             " first_ms = LEAST(robots.first_ms, EXCLUDED.first_ms),"
                             " last_ms = GREATEST(robots.last_ms, EXCLUDED.last_ms)")
            : QStringLiteral("INSERT INTO robots (robot, first_ms, last_ms) VALUES (?, ?, ?)"
                             " ON CONFLICT (robot) DO UPDATE SET"
                             " first_ms = min(first_ms, excluded.first_ms),"
                             " last_ms = max(last_ms, excluded.last_ms)");
    // Stops at the first statement that fails, so *error tells of that one.
    return prepare(m_insertStatus, QStringLiteral("INSERT INTO status_changes (robot, state, time_ms)"
                                                  " VALUES (?, ?, ?)")) &&
           prepare(m_insertCommand,
                   QStringLiteral("INSERT INTO commands (robot, time_ms, origin, request, status,"
                                  " frame) VALUES (?, ?, ?, ?, ?, ?)")) &&
           prepare(m_insertValue,
                   QStringLiteral("INSERT INTO value_points (robot, component, object, time_ms,"
                                  " number, frame) VALUES (?, ?, ?, ?, ?, ?)")) &&
           prepare(m_upsertRobot, upsert);
}

// Makes a real round trip, because m_open only says that open() once succeeded. A failure leaves
// m_open as it was; reconnecting is up to the caller.
bool HistoryDatabase::answers()
{
    if (!m_open)
        return false;
    QString ignored;
    return exec(QStringLiteral("SELECT 1"), &ignored);
}

// Writes the batch in one transaction: the first row that fails ends the loop, and the rollback
// takes back the rows before it.
bool HistoryDatabase::write(const QVector<Record> &records, QString *error)
{
    if (!m_open) {
        *error = QStringLiteral("not connected");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    struct Span
    {
        qint64 first;
        qint64 last;
    };
    // Gathered so that each robot costs one upsert per batch and not one per record. The records
    // need not be in time order: times 30, 10 and 20 give a span of 10 to 30.
    QHash<QString, Span> seen; // robot -> the times of its records in the batch
    const auto note = [&](const QString &robot, qint64 timeMs) {
        auto it = seen.find(robot);
        if (it == seen.end())
            seen.insert(robot, {timeMs, timeMs});
        else
            *it = {qMin(it->first, timeMs), qMax(it->last, timeMs)};
    };
    // A prepared statement keeps its values from one run to the next: each
    // run sets every one by position.
    const auto run = [&](QSqlQuery &query, const QVariantList &values) {
        for (int i = 0; i < values.size(); ++i)
            query.bindValue(i, values[i]);
        if (query.exec())
            return true;
        *error = errorOf(query);
        return false;
    };
    bool ok = true;
    for (const Record &record : records) {
        if (const auto *status = std::get_if<StatusRecord>(&record)) {
            ok = run(*m_insertStatus, {status->robot, status->state, status->timeMs});
            note(status->robot, status->timeMs);
        } else if (const auto *command = std::get_if<CommandRecord>(&record)) {
            ok = run(*m_insertCommand, {command->robot, command->timeMs, command->origin,
                                        command->request, command->status,
                                        textOrNull(command->frame)});
            note(command->robot, command->timeMs);
        } else if (const auto *value = std::get_if<ValueRecord>(&record)) {
            // A frame is stored with a NULL number, typed as a double like the column, so its row
            // carries the text alone.
            ok = run(*m_insertValue,
                     {value->robot, value->component, value->object, value->timeMs,
                      value->isFrame() ? QVariant(QVariant::Double) : numberOf(value->number),
                      textOrNull(value->frame)});
            note(value->robot, value->timeMs);
        }
        if (!ok)
            break;
    }
    // Skipped once an insert has failed. Being in the same transaction as the rows, the robots
    // list and the records it stands for change together.
    for (auto it = seen.cbegin(); ok && it != seen.cend(); ++it) {
        ok = run(*m_upsertRobot, {it.key(), it->first, it->last});
    }
    if (ok && !db.commit()) {
        *error = db.lastError().text();
        ok = false;
    }
    // Also reached when the commit itself failed, so that the connection is not left inside a
    // transaction for the next batch.
    if (!ok)
        db.rollback();
    return ok;
}

// Turns status changes into adjoining stretches of state cut to the window. For a window of 100 to
// 200 with idle at 50, run at 120, run again at 150 and a change at 250, it gives idle from 100 to
// 120 (startMs 50) and run from 120 to 200, not ongoing.
TimelineResult HistoryDatabase::timeline(const QString &robot, const TimeWindow &window)
{
    TimelineResult result;
    // A window that ends where it begins or before (a start later than now)
    // holds no part of any state.
    if (window.toMs <= window.fromMs)
        return result;
    const QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    // The state the window starts in, the changes within it, and whether a
    // change follows it.
    QSqlQuery before(db);
    // Of several changes at the same time the highest id counts, the same tie rule as in
    // deletableCondition(), which keeps just such a row from retention.
    before.prepare(QStringLiteral("SELECT state, time_ms FROM status_changes WHERE robot = ?"
                                  " AND time_ms < ? ORDER BY time_ms DESC, id DESC LIMIT 1"));
    before.addBindValue(robot);
    before.addBindValue(window.fromMs);
    QSqlQuery within(db);
    within.prepare(QStringLiteral("SELECT state, time_ms FROM status_changes WHERE robot = ?"
                                  " AND time_ms >= ? AND time_ms < ? ORDER BY time_ms, id"));
    within.addBindValue(robot);
    within.addBindValue(window.fromMs);
    within.addBindValue(window.toMs);
    QSqlQuery after(db);
    after.prepare(QStringLiteral("SELECT time_ms FROM status_changes WHERE robot = ?"
                                 " AND time_ms >= ? ORDER BY time_ms, id LIMIT 1"));
    after.addBindValue(robot);
    after.addBindValue(window.toMs);
    // All three run before a row is read, so a failure returns an error and no half-built
    // timeline.
    for (QSqlQuery *query : {&before, &within, &after}) {
        if (!query->exec()) {
            result.error = errorOf(*query);
            return result;
        }
    }
    // Relies on being called in time order, the row before the window first. The removal below
    // also covers two changes at one time within the window: the earlier one lasted no time, so
    // only the later stays.
    const auto add = [&](const QString &state, qint64 startMs) {
        const qint64 fromMs = qMax(startMs, window.fromMs);
        // A state that ended where the window starts has no part of it.
        if (!result.entries.isEmpty() && result.entries.last().fromMs >= fromMs)
            result.entries.removeLast();
        // After a removal the entry before it is last again, perhaps with this very state. It then
        // simply goes on, and the toMs the removed entry gave it is overwritten by the next change
        // or by the window's end.
        if (!result.entries.isEmpty()) {
            TimelineEntry &last = result.entries.last();
            if (last.state == state) // the same state reported again goes on
                return;
            last.toMs = fromMs;
        }
        TimelineEntry entry;
        entry.state = state;
        // startMs may lie before the window and tells since when the state has held; fromMs is cut
        // to the window.
        entry.startMs = startMs;
        entry.fromMs = fromMs;
        result.entries.append(entry);
    };
    if (before.next())
        add(before.value(0).toString(), before.value(1).toLongLong());
    while (within.next())
        add(within.value(0).toString(), within.value(1).toLongLong());
    if (!result.entries.isEmpty()) {
        // Nothing in the window ended the last state, so it reaches the window's end. It counts as
        // ongoing only if no row at all lies at or after toMs, even one that repeats the state.
        TimelineEntry &last = result.entries.last();
        last.toMs = window.toMs;
        last.ongoing = !after.next();
    }
    return result;
}

AuditResult HistoryDatabase::audit(const AuditQuery &request)
{
    AuditResult result;
    // A limit of 0 or less asks for the default of 100, and 50000 is cut to 10000.
    const int limit = request.limit <= 0 ? kDefaultAuditLimit : qMin(request.limit, kMaxAuditLimit);
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    const QString sql =
        QStringLiteral("SELECT robot, time_ms, origin, request, status, frame FROM commands"
                       " WHERE time_ms >= ? AND time_ms < ?%1"
                       " ORDER BY time_ms DESC, id DESC LIMIT ?")
            .arg(request.robot.isEmpty() ? QString() : QStringLiteral(" AND robot = ?"));
    query.prepare(sql);
    // Values are bound in the order of the question marks: the window, then the robot if its
    // condition was added, then the limit.
    query.addBindValue(request.window.fromMs);
    query.addBindValue(request.window.toMs);
    if (!request.robot.isEmpty())
        query.addBindValue(request.robot);
    query.addBindValue(limit);
    if (!query.exec()) {
        result.error = errorOf(query);
        return result;
    }
    while (query.next()) {
        CommandRecord command;
        command.robot = query.value(0).toString();
        command.timeMs = query.value(1).toLongLong();
        command.origin = query.value(2).toString();
        command.request = query.value(3).toString();
        command.status = query.value(4).toString();
        command.frame = query.value(5).toString();
        result.commands.append(command);
    }
    return result;
}

SeriesResult HistoryDatabase::series(const QString &robot, const QString &component,
                                     const QString &object, const TimeWindow &window, int maxPoints)
{
    SeriesResult result;
    // At least one point is asked for, so a maxPoints of 0 or less gives the first row of the
    // window.
    const int points = qBound(1, maxPoints, kMaxSeriesPoints);
    const QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    const QString where = QStringLiteral(" WHERE robot = ? AND component = ? AND object = ?"
                                         " AND time_ms >= ? AND time_ms < ?");
    // Shared by the count and both selects, so that all see the same rows. These five placeholders
    // stand first in each statement, and anything else is bound after them.
    const auto bindWhere = [&](QSqlQuery &query) {
        query.addBindValue(robot);
        query.addBindValue(component);
        query.addBindValue(object);
        query.addBindValue(window.fromMs);
        query.addBindValue(window.toMs);
    };
    QSqlQuery count(db);
    count.prepare(QStringLiteral("SELECT COUNT(*) FROM value_points") + where);
    bindWhere(count);
    if (!count.exec() || !count.next()) {
        result.error = errorOf(count);
        return result;
    }
    // Counts all rows in the window, so a caller can tell from it that the points were thinned.
    result.totalPoints = count.value(0).toLongLong();
    QSqlQuery query(db);
    if (result.totalPoints <= points) {
        query.prepare(QStringLiteral("SELECT time_ms, number, frame FROM value_points") + where +
                      QStringLiteral(" ORDER BY time_ms, id"));
        bindWhere(query);
    } else {
        // Row rn (from 0) is taken when a multiple of the total lies in
        // (rn * points - points, rn * points]: the rows ceil(i * total /
        // points) for i = 0 .. points - 1, evenly spread, the first included.
        query.prepare(QStringLiteral("SELECT time_ms, number, frame FROM (SELECT time_ms, number,"
                                     " frame, ROW_NUMBER() OVER (ORDER BY time_ms, id) - 1 AS rn"
                                     " FROM value_points") +
                      where +
                      QStringLiteral(") AS numbered WHERE (rn * ?) % ? < ? ORDER BY rn"));
        // With 10 rows and 4 points, rn * 4 % 10 is below 4 for rn 0, 3, 5 and 8 (remainders 0, 2,
        // 0, 2), which gives exactly four rows.
        bindWhere(query);
        query.addBindValue(qint64(points));
        query.addBindValue(result.totalPoints);
        query.addBindValue(qint64(points));
    }
    if (!query.exec()) {
        result.error = errorOf(query);
        return result;
    }
    while (query.next()) {
        SeriesPoint point;
        point.timeMs = query.value(0).toLongLong();
        // NULL stands for a frame or for a number that was not finite; the frame text tells the
        // two apart.
        point.number = query.value(1).isNull() ? qQNaN() : query.value(1).toDouble();
        point.frame = query.value(2).toString();
        result.points.append(point);
    }
    return result;
}

RobotsResult HistoryDatabase::robots()
{
    RobotsResult result;
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.exec(QStringLiteral("SELECT robot FROM robots ORDER BY robot"))) {
        result.error = errorOf(query);
        return result;
    }
    while (query.next())
        result.robots << query.value(0).toString();
    return result;
}

// Gives -1 with *error set on failure. PostgreSQL's figure includes indexes.
qint64 HistoryDatabase::sizeBytes(QString *error)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (isPostgres()) {
        if (!query.exec(QStringLiteral(
                "SELECT pg_total_relation_size('status_changes') + pg_total_relation_size('commands')"
                " + pg_total_relation_size('value_points') + pg_total_relation_size('robots')"
                " + pg_total_relation_size('history_schema')")) ||
            !query.next()) {
            *error = errorOf(query);
            return -1;
        }
        return query.value(0).toLongLong();
    }
    // page_count includes free pages, so deleting rows lowers this figure only after
    // releaseSpace().
    qint64 pages = 0;
    if (!query.exec(QStringLiteral("PRAGMA page_count")) || !query.next()) {
        *error = errorOf(query);
        return -1;
    }
    pages = query.value(0).toLongLong();
    if (!query.exec(QStringLiteral("PRAGMA page_size")) || !query.next()) {
        *error = errorOf(query);
        return -1;
    }
    return pages * query.value(0).toLongLong();
}

// Returns the number of rows deleted, or -1 on failure. The inner SELECT carries the order and the
// limit, since PostgreSQL's DELETE has no LIMIT of its own. Fewer rows than the limit means that
// no more could go.
qint64 HistoryDatabase::deleteOldest(const QString &table, qint64 beforeMs, qint64 limit,
                                     QString *error)
{
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    // `table` is one of this file's table names, never a caller's text.
    query.prepare(QStringLiteral("DELETE FROM %1 WHERE id IN (SELECT t.id FROM %1 t"
                                 " WHERE t.time_ms < ?%2 ORDER BY t.time_ms, t.id LIMIT ?)")
                      .arg(table, deletableCondition(table)));
    query.addBindValue(beforeMs);
    query.addBindValue(limit);
    if (!query.exec()) {
        *error = errorOf(query);
        return -1;
    }
    return query.numRowsAffected();
}

bool HistoryDatabase::releaseSpace(QString *error)
{
    if (isPostgres())
        return true;
    // Each step of incremental_vacuum gives one free page back, and Qt
    // steps a statement without columns once: run once per free page.
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.exec(QStringLiteral("PRAGMA freelist_count")) || !query.next()) {
        *error = errorOf(query);
        return false;
    }
    // Read once up front as the number of runs; with no free page there is nothing to do.
    const qint64 freePages = query.value(0).toLongLong();
    query.finish();
    if (freePages == 0)
        return true;
    if (!query.prepare(QStringLiteral("PRAGMA incremental_vacuum"))) {
        *error = errorOf(query);
        return false;
    }
    for (qint64 i = 0; i < freePages; ++i) {
        if (!query.exec()) {
            *error = errorOf(query);
            return false;
        }
    }
    return true;
}

// One bounded pass, first by age and then by size; a setting of 0 or less turns its part off.
// *more asks the caller for another pass soon. On false, rows deleted so far in the pass stay
// deleted, as each statement stands alone.
bool HistoryDatabase::enforceRetention(qint64 nowMs, int retentionDays, qint64 retentionBytes,
                                       bool *more, QString *error)
{
    *more = false;
    const QStringList tables{kStatusTable, kCommandTable, kValueTable};
    bool deleted = false;
    if (retentionDays > 0) {
        // Thirty days are 2,592,000,000 ms, more than a 32-bit int holds, hence the 64-bit
        // arithmetic.
        const qint64 cutoff = nowMs - qint64(retentionDays) * kMsPerDay;
        for (const QString &table : tables) {
            const qint64 n = deleteOldest(table, cutoff, kRetentionRowsPerPass, error);
            if (n < 0)
                return false;
            // A table that used up its whole allowance may have more old rows, so another pass is
            // asked for; at worst that one finds nothing.
            deleted |= n > 0;
            *more |= n >= kRetentionRowsPerPass;
        }
        // A robot of which nothing is left is no longer known.
        QSqlQuery robots(QSqlDatabase::database(m_connectionName, false));
        // A robot with any status change keeps its latest one, so it stays known however old it
        // is. Only robots without status rows can leave the list here.
        robots.prepare(QStringLiteral(
            "DELETE FROM robots WHERE last_ms < ?"
            " AND NOT EXISTS (SELECT 1 FROM status_changes s WHERE s.robot = robots.robot)"
            " AND NOT EXISTS (SELECT 1 FROM commands c WHERE c.robot = robots.robot)"
            " AND NOT EXISTS (SELECT 1 FROM value_points v WHERE v.robot = robots.robot)"));
        robots.addBindValue(cutoff);
        if (!robots.exec()) {
            *error = errorOf(robots);
            return false;
        }
    }
    if (retentionBytes > 0) {
        // Measured only when no trim is under way. PostgreSQL's files do not shrink until the
        // rewrite at the end, so measuring between passes would set fresh goals for rows already
        // deleted.
        if (m_trimLeft.isEmpty()) {
            const qint64 size = sizeBytes(error);
            if (size < 0)
                return false;
            if (size > retentionBytes) {
                // Each table loses the same share of its oldest rows, the
                // share by which the size is over the low-water mark.
                const double lowWater = double(retentionBytes) * kRetentionLowWaterPercent / 100.0;
                // With a bound of 1000 the low-water mark is 800, and a size of 1600 gives a share
                // of 0.5. A table of 50000 rows then has to lose 25000: 20000 in this pass and
                // 5000 in the next.
                const double share = (double(size) - lowWater) / double(size);
                for (const QString &table : tables) {
                    QSqlQuery count(QSqlDatabase::database(m_connectionName, false));
                    if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)) ||
                        !count.next()) {
                        *error = errorOf(count);
                        return false;
                    }
                    const qint64 rows = count.value(0).toLongLong();
                    // Rounded up, so that a table with even one row gets a goal; an empty table
                    // gets none.
                    const qint64 goal = qint64(std::ceil(double(rows) * share));
                    if (goal > 0)
                        m_trimLeft.insert(table, goal);
                }
            }
        }
        for (auto it = m_trimLeft.begin(); it != m_trimLeft.end();) {
            const qint64 n = deleteOldest(it.key(), kEndOfTime,
                                          qMin<qint64>(*it, kRetentionRowsPerPass), error);
            if (n < 0)
                return false;
            deleted |= n > 0;
            if (n > 0 && !m_trimmed.contains(it.key()))
                m_trimmed << it.key();
            *it -= n;
            // Ending at n == 0 matters for status_changes, whose goal may exceed what can go
            // because each robot's latest row is kept. Without it the trim would never finish.
            if (*it <= 0 || n == 0)
                it = m_trimLeft.erase(it);
            else
                ++it;
        }
        // A trim that ended is measured again by the next pass.
        *more |= !m_trimLeft.isEmpty() || deleted;
        // PostgreSQL keeps the space of deleted rows in its files (VACUUM
        // makes it reusable, not smaller): once a trim is done its tables
        // are rewritten, so that the size measured is what is kept.
        if (isPostgres() && m_trimLeft.isEmpty()) {
            // VACUUM FULL cannot run inside a transaction and locks the table while it rewrites
            // it, so it waits for the end of the trim and covers only tables that lost rows. After
            // a failure m_trimmed stays filled, and a later pass with no goals left tries again.
            for (const QString &table : qAsConst(m_trimmed)) {
                if (!exec(QStringLiteral("VACUUM FULL %1").arg(table), error))
                    return false;
            }
        }
        if (m_trimLeft.isEmpty())
            m_trimmed.clear();
    }
    // Hands freed pages back only if this pass deleted rows; on PostgreSQL the call does nothing.
    return !deleted || releaseSpace(error);
}

} // namespace history
