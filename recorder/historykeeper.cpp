/*
 * Works out where the history database lives, opens a store there, and ties together the objects
 * that write to it and read from it. HistoryKeeper::open() calls openHistoryStore() first, because
 * the recorders and the query side are each built on a raw pointer to the store. A location that
 * cannot be parsed ends the opening before any of them is made. Teardown runs the other way, with
 * the store last.
 */
#include "recorder/historykeeper.h"

#include "history/historysettings.h"
#include "history/historystore.h"
#include "recorder/auditrecorder.h"
#include "recorder/dashboardrecorder.h"
#include "recorder/storehistory.h"

#include <QDir>
#include <QtGlobal>

namespace recorder {

namespace {

const char kServiceStateVariable[] = "STATE_DIRECTORY";
const char kUserStateVariable[] = "XDG_STATE_HOME";

} // namespace

QString defaultHistoryLocation(const QString &fileName)
{
    // systemd may give several folders, separated by colons: the first is ours.
    const QString service = qEnvironmentVariable(kServiceStateVariable).section(QLatin1Char(':'), 0, 0);
    // "/var/lib/a:/var/lib/b" with "history.sqlite" gives "/var/lib/a/history.sqlite"; no zuhost/
    // folder is added here, unlike the user's case below.
    if (!service.isEmpty())
        return QDir(service).filePath(fileName);
    QString user = qEnvironmentVariable(kUserStateVariable);
    // A relative path is ignored like an unset one, so that the user's location does not depend on
    // the working directory.
    if (user.isEmpty() || !QDir::isAbsolutePath(user))
        user = QDir::home().filePath(QStringLiteral(".local/state"));
    return QDir(user).filePath(QStringLiteral("zuhost/") + fileName);
}

std::unique_ptr<history::HistoryStore> openHistoryStore(const HistoryOptions &options,
                                                        const QString &defaultFileName,
                                                        QString *display, QString *error)
{
    history::HistorySettings settings;
    settings.location =
        options.location.isEmpty() ? defaultHistoryLocation(defaultFileName) : options.location;
    settings.retentionDays = options.retentionDays;
    settings.retentionBytes = options.retentionBytes;
    history::DatabaseLocation location;
    QString reason;
    // The parse checks the location and yields the text for display; the store itself is given the
    // unparsed settings. On failure `display` stays untouched.
    if (!history::parseLocation(settings.location, &location, &reason)) {
        *error = QStringLiteral("history: %1").arg(reason);
        return nullptr;
    }
    *display = location.display();
    return std::make_unique<history::HistoryStore>(settings);
}

std::unique_ptr<HistoryKeeper> HistoryKeeper::open(const HistoryOptions &options,
                                                   const QString &defaultFileName,
                                                   web::DashboardBackend *backend,
                                                   session::CommandAudit *audit,
                                                   const QString &robot, QString *error)
{
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<HistoryKeeper> keeper(new HistoryKeeper);
    keeper->m_store = openHistoryStore(options, defaultFileName, &keeper->m_display, error);
    if (!keeper->m_store)
        return nullptr;
    keeper->m_recorder = std::make_unique<DashboardRecorder>(backend, keeper->m_store.get());
    if (audit)
        keeper->m_audit = std::make_unique<AuditRecorder>(audit, keeper->m_store.get(), robot);
    keeper->m_history = std::make_unique<StoreHistory>(keeper->m_store.get());
    return keeper;
}

// The recorders write what waits before the store goes.
HistoryKeeper::~HistoryKeeper()
{
    // This is also the reverse of the members' declaration order; keep the two in step.
    m_history.reset();
    m_audit.reset();
    m_recorder.reset();
    m_store.reset();
}

web::DashboardHistory *HistoryKeeper::history() const
{
    return m_history.get();
}

} // namespace recorder
