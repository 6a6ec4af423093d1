#pragma once

#include "history/historyconstants.h"

#include <QString>
#include <QtGlobal>

namespace recorder {

// Where a dashboard keeps the fleet's history and how much of it (`zuhost
// serve --http`, `zuhost dashboard`, read by `zuhost --mqtt URL history`):
// --history LOCATION (a file for SQLite, a postgresql:// URL, or "off"),
// --history-days and --history-bytes, or the settings of the same names. A
// plain value, filled by zuhost's parser.
struct HistoryOptions
{
    static constexpr const char *kOff = "off";

    bool enabled = true;
    QString location; // empty: the default file under the state folder
    int retentionDays = history::kDefaultRetentionDays;        // 0: no bound by age
    qint64 retentionBytes = history::kDefaultRetentionBytes;   // 0: no bound by size
};

// The history files' names under the state folder: the daemon's of its one
// robot, and a fleet dashboard's (which `zuhost --mqtt URL history` reads).
inline const QString kServeHistoryFile = QStringLiteral("history.sqlite");
inline const QString kFleetHistoryFile = QStringLiteral("fleet-history.sqlite");

} // namespace recorder
