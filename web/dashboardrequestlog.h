#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <deque>

namespace web {

// The last kRequestLogEntries commands submitted through the dashboard's
// server, for every page's request list: each entry
// {"id": N, "time": ISO-8601 UTC, "robot": R, "request": TEXT,
//  "status": STATUS, "reason": TEXT, "origin": PEER ADDRESS}, its texts cut to
// bounds of their own (kRequestLog*Chars) so that an entry stays small
// whatever a request or a robot's reply holds. `id` is the server's number of
// the submit, named in its answer too; entries are kept in the order their
// replies came.
// Owned by the DashboardServer; used from its thread.
class DashboardRequestLog
{
public:
    // Notes a command and its reply as entry `id`; returns the entry.
    QJsonObject add(quint64 id, const QDateTime &time, const QString &robot,
                    const QJsonObject &request, const QJsonObject &reply, const QString &origin);
    // Every entry kept, oldest first.
    QJsonArray entries() const;
    int size() const { return int(m_entries.size()); }

    // A short text of a command: its operations as "drive A 0.5, B 0.25",
    // "write gorvyMotorControl.inControlA 0.5", "read C.O", "describe",
    // "ping", joined by "; " in a batch; cut to kRequestLogTextChars.
    static QString requestText(const QJsonObject &request);

private:
    std::deque<QJsonObject> m_entries; // oldest first
};

} // namespace web
