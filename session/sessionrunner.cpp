#include "session/sessionrunner.h"

namespace session {

// One run's way to the session: its front-end, the batch marks as the hold
// (none when the front-end holds a batch already), the requests and their
// outcomes converted between the core's types and the session's. Cancelled
// when the run ends or the runner goes: nothing reaches the run after.
class SessionRunner::Port : public core::RequestPort
{
public:
    Port(ModuleSession &session, ModuleSession::FrontEndId frontEnd, bool owned, bool held)
        : m_session(session), m_frontEnd(frontEnd), m_owned(owned), m_held(held)
    {}

    bool isModuleConnected() const override { return m_session.server().isModuleConnected(); }
    const zu::ModuleDescription &description() const override
    {
        return m_session.server().description();
    }
    QString moduleName() const override { return m_session.server().moduleName(); }

    // The value cache's changes of the run collect while it holds the
    // module, and are published once each, with their final values, when
    // it lets go.
    void hold() override
    {
        m_session.setDefersValues(m_frontEnd, true);
        if (!m_held)
            m_session.beginBatch(m_frontEnd);
        m_holding = true;
    }
    // The core releases just before it replies; the hold is let go of only
    // once the reply has been handed over (leave()), so that every
    // front-end has a command's reply before the values it changed, and
    // nothing of another front-end runs in between.
    void release() override {}

    void submit(const core::ModuleRequest &request, Completion done) override
    {
        const std::shared_ptr<bool> live = m_live;
        m_session.submit(m_frontEnd, request,
                         [live, done = std::move(done)](const RequestOutcome &outcome) {
                             if (!*live)
                                 return;
                             done(outcome);
                         });
    }

    // What runs, for the daemon's log of a run dropped before its reply.
    core::Command command;
    QString origin;

    bool live() const { return *m_live; }
    ModuleSession::FrontEndId frontEnd() const { return m_frontEnd; }

    // Nothing more reaches the run. A front-end of the run's own is
    // detached (its queued requests and batch go with it); on another's,
    // a batch the run began is ended. Either publishes the run's values.
    void cancel()
    {
        if (!*m_live)
            return;
        silence();
        leave();
    }
    void silence() { *m_live = false; }
    void leave()
    {
        if (m_owned) {
            m_session.detach(m_frontEnd); // its batch and its deferral with it
            return;
        }
        if (!m_held && m_holding)
            m_session.endBatch(m_frontEnd);
        if (m_holding)
            m_session.setDefersValues(m_frontEnd, false);
        m_holding = false;
    }

private:
    ModuleSession &m_session;
    const ModuleSession::FrontEndId m_frontEnd;
    const bool m_owned; // attached for this run
    const bool m_held;  // the front-end holds a batch of its own
    bool m_holding = false;
    std::shared_ptr<bool> m_live = std::make_shared<bool>(true);
};

SessionRunner::SessionRunner(ModuleSession &session, const QString &label)
    : m_session(session), m_label(label)
{}

SessionRunner::~SessionRunner()
{
    const auto runs = m_runs;
    m_runs.clear();
    // Every run silenced first: leaving the session may complete another's
    // request at once.
    for (const std::shared_ptr<Port> &port : runs)
        port->silence();
    for (const std::shared_ptr<Port> &port : runs)
        port->leave();
    for (const std::shared_ptr<Port> &port : runs)
        m_session.audit().commandDropped(port->origin, port->command,
                                         QStringLiteral("its front-end stopped before its reply"),
                                         m_session.server().description());
}

void SessionRunner::run(const core::Command &command, const core::RunOptions &options,
                        core::BatchRunner::ReplyHandler done)
{
    const ModuleSession::FrontEndId frontEnd =
        m_session.attach(QStringLiteral("%1 %2").arg(m_label).arg(++m_started));
    start(std::make_shared<Port>(m_session, frontEnd, true, false), command, options,
          std::move(done));
}

void SessionRunner::runOn(ModuleSession::FrontEndId frontEnd, bool held,
                          const core::Command &command, const core::RunOptions &options,
                          core::BatchRunner::ReplyHandler done)
{
    start(std::make_shared<Port>(m_session, frontEnd, false, held), command, options,
          std::move(done));
}

void SessionRunner::cancel(ModuleSession::FrontEndId frontEnd)
{
    const std::shared_ptr<Port> port = m_runs.take(frontEnd);
    if (!port)
        return;
    port->cancel();
    m_session.audit().commandDropped(port->origin, port->command,
                                     QStringLiteral("its client went away before its reply"),
                                     m_session.server().description());
}

void SessionRunner::start(const std::shared_ptr<Port> &port, const core::Command &command,
                          const core::RunOptions &options,
                          core::BatchRunner::ReplyHandler done)
{
    port->command = command;
    port->origin = options.origin;
    m_runs.insert(port->frontEnd(), port);
    // The reply's handler keeps the port alive for as long as the run
    // refers to it; the runner is only reached while the port is live.
    // Every run's reply, of whichever front-end, is also the daemon's one
    // record of it (writes and refusals): after the reply, which may end
    // the runner, so through the session, which outlives it.
    // The reply is handed over before the run lets go of the module, which
    // publishes its values (Port::leave()).
    ModuleSession *session = &m_session;
    core::BatchRunner::run(
        *port, command, options,
        [this, session, port, done = std::move(done)](const core::Reply &reply) {
            if (!port->live())
                return;
            m_runs.remove(port->frontEnd());
            port->silence();
            if (done)
                done(reply);
            port->leave();
            session->audit().commandDone(port->origin, port->command, reply,
                                         session->server().description());
        });
}

} // namespace session
