#pragma once

#include "history/historyconstants.h"

#include <QString>

namespace history {

// What the caller configures: where the history lives (a file path for
// SQLite, or postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME, with
// ?host=/SOCKET/DIR for a unix socket), and how much of it is kept.
struct HistorySettings
{
    QString location;
    int retentionDays = kDefaultRetentionDays;
    qint64 retentionBytes = kDefaultRetentionBytes;
    int maxQueuedRecords = kDefaultMaxQueuedRecords;
};

// The location taken apart: which Qt SQL driver opens it, and with what.
struct DatabaseLocation
{
    enum class Backend { Sqlite, Postgres };
    Backend backend = Backend::Sqlite;
    QString path; // SQLite: the file
    // PostgreSQL: host is a name, an address or a socket folder (starting with /).
    QString host;
    int port = -1; // -1: libpq's default
    QString user;
    QString password;
    QString database;

    QString driverName() const;
    // For messages: the location without its password.
    QString display() const;
};

// Reads a location; false, with the reason, when it is a postgresql:// URL
// that is not valid, or empty.
bool parseLocation(const QString &text, DatabaseLocation *location, QString *reason);

} // namespace history
