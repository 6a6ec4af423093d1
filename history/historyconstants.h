#pragma once

#include <QtGlobal>

// The history store's limits and timings, in one place.
namespace history {

// Retention defaults: rows older than this many days go, and the database is
// kept under this many bytes (SQLite: page_count * page_size; PostgreSQL:
// pg_total_relation_size of the store's tables).
constexpr int kDefaultRetentionDays = 30;
constexpr qint64 kDefaultRetentionBytes = qint64(1) << 30; // 1 GiB
constexpr qint64 kMsPerDay = 24 * 60 * 60 * 1000;
// A trim for size deletes down to this share of the bound, so that it does
// not run again at the next row.
constexpr int kRetentionLowWaterPercent = 80;
// Rows deleted from one table in one retention pass; a pass that reaches it
// goes on kRetentionContinueMs later.
constexpr int kRetentionRowsPerPass = 20000;
constexpr int kRetentionContinueMs = 100;
// Retention is enforced after every flush that wrote rows and, while nothing
// arrives, on this timer (ms).
constexpr int kRetentionIntervalMs = 60 * 1000;

// Records wait in the queue for at most kFlushIntervalMs, or until
// kFlushRecords of them are there; one transaction writes at most
// kFlushRecords. One wake-up of the writer writes at most
// kMaxBatchesPerWakeup transactions, then lets queries have a turn.
constexpr int kFlushIntervalMs = 200;
constexpr int kFlushRecords = 500;
constexpr int kMaxBatchesPerWakeup = 20;
// Records held in the queue at most: past it, new values are dropped and
// counted (statuses and commands are always taken).
constexpr int kDefaultMaxQueuedRecords = 100000;

// An unreachable database is tried again after a delay that starts here and
// doubles up to the maximum (ms), shortened by a random part of up to
// kRetryJitterPercent.
constexpr int kRetryInitialMs = 500;
constexpr int kRetryMaxMs = 10000;
constexpr int kRetryJitterPercent = 20;
// libpq's own bound on establishing a connection, in seconds.
constexpr int kPostgresConnectTimeoutS = 5;

// Queries: the audit list's default and largest number of commands, and the
// largest number of points of a series.
constexpr int kDefaultAuditLimit = 100;
constexpr int kMaxAuditLimit = 10000;
constexpr int kMaxSeriesPoints = 100000;

// The schema's version, kept in the one row of history_schema.
constexpr int kSchemaVersion = 1;

} // namespace history
