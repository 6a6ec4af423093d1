#pragma once

#include "core/valuecache.h"
#include "session/modulesession.h"
#include "session/sessionrunner.h"
#include "web/dashboardbackend.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace web {

// The dashboard's view of the daemon's own module, as one robot: its status
// (online or module-absent, and since when), its description with component
// ids, and its values as the session's one value cache holds them (fed by
// every front-end's reads and writes and by the module's events). A page's
// request is a command of the request core (docs/api.md), run on the
// session with the core's runner, each on a front-end of its own, so that
// the session's queue alone orders it with every other front-end's: a batch
// runs whole, and the pages' commands run in the order submitted. Holds the
// session, which must outlive it.
class LocalDashboardBackend : public web::DashboardBackend
{
    Q_OBJECT

public:
    // `robot` names the one robot (as the MQTT bridge names it);
    // `replyTimeoutMs` bounds each command from its arrival
    // (core::kNoTimeout: none).
    LocalDashboardBackend(session::ModuleSession &session, const QString &robot, int replyTimeoutMs,
                          QObject *parent = nullptr);
    ~LocalDashboardBackend() override;

    QString robot() const { return m_robot; }

    QJsonObject snapshot() const override;
    // Without an origin the daemon's log names the dashboard only.
    void submit(const QString &robot, const QJsonObject &request, ReplyHandler reply) override;
    void submitFrom(const QString &origin, const QString &robot, const QJsonObject &request,
                    ReplyHandler reply) override;
    void submitParsed(const QString &origin, const QString &robot, const QJsonObject &request,
                      const core::Command &command, ReplyHandler reply) override;

private:
    // Answers "bad-request" and logs the refusal of `request` by `origin`.
    void refuse(const QString &origin, const QJsonObject &request, const QString &why,
                const ReplyHandler &reply);
    void run(const QString &origin, const core::Command &command, ReplyHandler reply);
    QJsonObject status() const;
    void setState(const QString &state);
    void onModuleConnected();
    void onDescriptionChanged();
    void onValueChanged(const core::CachedValue &value);

    session::ModuleSession &m_session;
    session::SessionRunner m_runner;
    QString m_robot;
    int m_replyTimeoutMs;
    QString m_state;
    QDateTime m_since;
    QJsonObject m_description; // null while no module has connected
};

} // namespace web
