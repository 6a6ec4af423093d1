#pragma once

#include "core/batchrunner.h"
#include "core/command.h"
#include "session/modulesession.h"

#include <QHash>
#include <QString>

#include <memory>

namespace session {

// Runs the commands of one kind of front-end (the MQTT bridge, a dashboard)
// on the daemon's module session with the request core's one runner. Each
// command gets a front-end of its own ("LABEL N", attached for the run and
// detached at its reply) whose batch marks are the run's hold and release,
// so the session's one queue alone orders the commands of every front-end;
// the runner keeps no queue. Refers to the session, which must outlive it.
// Lives on the session's thread; replies come on it, possibly before run()
// returns. A run's value changes (the session's cache, deferred while it
// holds the module) are emitted once each right after its reply handler
// returns, before anything of another front-end runs: a front-end has the
// reply first, then the values the command changed.
//
// Every run's reply is also the daemon's record of the command
// (ModuleSession::audit(), by RunOptions::origin): a write, a drive or a
// refusal is logged once, after its reply, whichever front-end ran it.
class SessionRunner
{
public:
    SessionRunner(ModuleSession &session, const QString &label);
    // Runs still going are dropped: their front-ends detached (so no batch
    // of theirs is left), no reply.
    ~SessionRunner();
    SessionRunner(const SessionRunner &) = delete;
    SessionRunner &operator=(const SessionRunner &) = delete;

    void run(const core::Command &command, const core::RunOptions &options,
             core::BatchRunner::ReplyHandler done);
    // On an existing front-end (a control-socket client's), which may hold a
    // batch already (`held`: then the run adds no begin or end marks, so the
    // client's batch stays whole and cannot wait on itself). The front-end
    // stays attached; one run on it at a time.
    void runOn(ModuleSession::FrontEndId frontEnd, bool held, const core::Command &command,
               const core::RunOptions &options, core::BatchRunner::ReplyHandler done);
    // Drops the run on `frontEnd`, if one goes: no reply, and a batch it
    // began is ended (a client that went away, before its front-end is
    // detached). A dropped run that writes is logged as such (what it sent
    // before may have reached the module).
    void cancel(ModuleSession::FrontEndId frontEnd);
    // Runs that have not replied yet.
    int running() const { return m_runs.size(); }

private:
    class Port;

    void start(const std::shared_ptr<Port> &port, const core::Command &command,
               const core::RunOptions &options, core::BatchRunner::ReplyHandler done);

    ModuleSession &m_session;
    QString m_label;
    quint64 m_started = 0;                                          // numbers the front-ends
    QHash<ModuleSession::FrontEndId, std::shared_ptr<Port>> m_runs; // by front-end
};

} // namespace session
