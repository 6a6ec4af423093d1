#pragma once

#include "recorder/historyoptions.h"

#include <QString>

#include <memory>

namespace history {
class HistoryStore;
}
namespace session {
class CommandAudit;
}
namespace web {
class DashboardBackend;
class DashboardHistory;
} // namespace web

namespace recorder {

class AuditRecorder;
class DashboardRecorder;
class StoreHistory;

// Where the history lives by default: the state folder's `fileName`, the
// service's ($STATE_DIRECTORY, set by systemd's StateDirectory=) or the
// user's ($XDG_STATE_HOME/zuhost, else ~/.local/state/zuhost).
QString defaultHistoryLocation(const QString &fileName);

// A dashboard's history, opened and fed: the store at the location of the
// options, the recorder of the dashboard backend's statuses, values and own
// commands, the daemon's audit of every front-end's commands (when given),
// and the answers to the page's questions. Owns all of them; holds the
// backend and the audit, which must outlive it.
class HistoryKeeper
{
public:
    // Null, with why in `error`, when the location cannot be read.
    static std::unique_ptr<HistoryKeeper> open(const HistoryOptions &options,
                                               const QString &defaultFileName,
                                               web::DashboardBackend *backend,
                                               session::CommandAudit *audit, const QString &robot,
                                               QString *error);
    ~HistoryKeeper();

    web::DashboardHistory *history() const;
    history::HistoryStore *store() const { return m_store.get(); }
    // The location for log lines, without a password.
    QString display() const { return m_display; }

private:
    HistoryKeeper() = default;

    QString m_display;
    std::unique_ptr<history::HistoryStore> m_store;
    std::unique_ptr<DashboardRecorder> m_recorder;
    std::unique_ptr<AuditRecorder> m_audit;
    std::unique_ptr<StoreHistory> m_history;
};

// Opens the store of `options` (its default file `defaultFileName`) for
// reading; null, with why in `error`, when its location cannot be read.
std::unique_ptr<history::HistoryStore> openHistoryStore(const HistoryOptions &options,
                                                        const QString &defaultFileName,
                                                        QString *display, QString *error);

} // namespace recorder
