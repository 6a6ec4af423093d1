/*
 * Keeps the books of the requests and commands submitted over a link, so that each completion runs
 * once. track() and trackCommand() store a completion under an id; complete() takes it out and
 * runs it now, while completeSoon() records the result and runs it from the event loop.
 * completeAll() and closeLink() drain whatever is left when the link ends. submitCommand() runs a
 * command through a LinkPort on top of the same tables, and awaitModule() is a separate wait
 * driven by the link's signals.
 */
#include "session/modulelink.h"

#include "session/linkport_p.h"

#include <QPointer>
#include <QTimer>

#include <memory>

namespace session {

namespace {

// The reply of a command that the link could not carry to its end.
core::Reply unfinishedReply(const RequestOutcome &outcome)
{
    core::Reply reply = core::refused(core::Status::ModuleAbsent, outcome.error);
    reply.result.outcome = outcome.kind;
    return reply;
}

} // namespace

ModuleLink::~ModuleLink()
{
    // A subclass completes its own first; what is left ends here.
    RequestOutcome closed;
    closed.kind = RequestOutcome::ModuleLost;
    closed.error = QStringLiteral("the link to the module was closed");
    closeLink(closed);
}

ModuleLink::RequestId ModuleLink::nextId()
{
    // Requests and commands share one sequence. The loop passes over 0 after a wrap and any id
    // still pending in either table.
    do {
        ++m_lastId;
    } while (m_lastId == 0 || m_requests.contains(m_lastId) || m_commands.contains(m_lastId));
    return m_lastId;
}

ModuleLink::RequestId ModuleLink::track(Completion done)
{
    const RequestId id = nextId();
    m_requests.insert(id, PendingRequest{std::move(done), false, {}});
    // While closing, the completion runs in here, so the id returned is already finished and a
    // caller has to check isPending() before sending anything.
    if (m_closing)
        complete(id, m_closedOutcome);
    return id;
}

ModuleLink::RequestId ModuleLink::trackCommand(ReplyHandler done)
{
    const RequestId id = nextId();
    m_commands.insert(id, PendingCommand{std::move(done), false, {}});
    if (m_closing)
        completeCommand(id, unfinishedReply(m_closedOutcome));
    return id;
}

bool ModuleLink::complete(RequestId id, const RequestOutcome &outcome)
{
    const auto it = m_requests.find(id);
    if (it == m_requests.end())
        return false;
    // Taken out before the call: the completion may submit again, which can rehash the table and
    // invalidate the iterator, and a second complete() for this id finds nothing.
    const Completion done = std::move(it->done);
    m_requests.erase(it);
    if (done)
        done(outcome);
    return true;
}

bool ModuleLink::completeCommand(RequestId id, const core::Reply &reply)
{
    const auto it = m_commands.find(id);
    if (it == m_commands.end())
        return false;
    const ReplyHandler done = std::move(it->done);
    m_commands.erase(it);
    if (done)
        done(reply);
    return true;
}

void ModuleLink::completeSoon(RequestId id, const RequestOutcome &outcome)
{
    const auto it = m_requests.find(id);
    if (it == m_requests.end() || it->decided)
        return;
    if (m_closing) {
        complete(id, outcome);
        return;
    }
    // The entry stays in the table until the queued call, so it still counts as pending; a second
    // result is ignored, and completeAll() can deliver this one early.
    it->decided = true;
    it->outcome = outcome;
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            // Gone when completeAll() delivered it between the queuing and this call.
            const auto found = m_requests.constFind(id);
            if (found == m_requests.constEnd())
                return;
            const RequestOutcome outcome = found->outcome; // the entry goes before the call
            complete(id, outcome);
        },
        Qt::QueuedConnection);
}

void ModuleLink::completeCommandSoon(RequestId id, const core::Reply &reply)
{
    const auto it = m_commands.find(id);
    if (it == m_commands.end() || it->decided)
        return;
    if (m_closing) {
        completeCommand(id, reply);
        return;
    }
    it->decided = true;
    it->reply = reply;
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            const auto found = m_commands.constFind(id);
            if (found == m_commands.constEnd())
                return;
            const core::Reply reply = found->reply; // the entry goes before the call
            completeCommand(id, reply);
        },
        Qt::QueuedConnection);
}

void ModuleLink::completeAll(const RequestOutcome &outcome)
{
    // A completion may submit again; that one is completed too.
    while (!m_requests.isEmpty() || !m_commands.isEmpty()) {
        if (!m_requests.isEmpty()) {
            const RequestId id = m_requests.begin().key();
            const PendingRequest pending = m_requests.begin().value();
            // A result already decided wins over the general one: an answer still waiting in the
            // event loop is not turned into a lost module.
            complete(id, pending.decided ? pending.outcome : outcome);
            continue;
        }
        const RequestId id = m_commands.begin().key();
        const PendingCommand pending = m_commands.begin().value();
        completeCommand(id, pending.decided ? pending.reply : unfinishedReply(outcome));
    }
}

void ModuleLink::closeLink(const RequestOutcome &outcome)
{
    if (!m_closing) {
        m_closing = true;
        m_closedOutcome = outcome;
    }
    completeAll(m_closedOutcome);
}

ModuleLink::RequestId ModuleLink::submitCommand(const core::Command &command,
                                                const core::RunOptions &options,
                                                ReplyHandler done)
{
    const RequestId id = trackCommand(std::move(done));
    // Not pending when the link is closing: trackCommand() has then run `done`, and the command
    // must not start.
    if (!isCommandPending(id))
        return id;
    // The port lives as long as the run: its last holder is the run's reply.
    auto port = std::make_shared<LinkPort>(*this);
    QPointer<ModuleLink> self(this);
    // The reply may come before run() returns, hence the queued completion, or after the link is
    // gone, hence the QPointer.
    core::BatchRunner::run(*port, command, options, [self, id, port](const core::Reply &reply) {
        if (self)
            self->completeCommandSoon(id, reply);
    });
    return id;
}

void ModuleLink::awaitModule(int timeoutMs, ModuleWait done)
{
    // The wait's connections and timer live on a context object of its own,
    // deleted when the wait ends; the link's destruction ends it as well.
    struct Wait
    {
        ModuleWait done;
        bool over = false;
    };
    auto wait = std::make_shared<Wait>(Wait{std::move(done), false});
    auto *context = new QObject(this);
    const bool noLimit = timeoutMs < 0;
    const auto finish = [wait, context](bool connected) {
        if (wait->over)
            return;
        // Set before the call, so that a later signal, the timer or the context's destruction
        // cannot run `done` again.
        wait->over = true;
        context->deleteLater();
        if (wait->done)
            wait->done(connected);
    };
    const auto check = [this, noLimit, finish] {
        if (isModuleConnected() || moduleOutOfReach(noLimit))
            finish(isModuleConnected());
    };
    connect(this, &ModuleLink::moduleConnected, context, check);
    connect(this, &ModuleLink::moduleLost, context, check);
    connect(this, &ModuleLink::reachChanged, context, check);
    // The context is a child of the link, deleted after ~ModuleLink() has run, so `done` must not
    // use the link here.
    connect(context, &QObject::destroyed, [wait] {
        // The link went before the wait ended.
        if (wait->over)
            return;
        wait->over = true;
        if (wait->done)
            wait->done(false);
    });
    const int limitMs = moduleWaitLimitMs(timeoutMs);
    if (limitMs >= 0)
        QTimer::singleShot(limitMs, context, [this, finish] { finish(isModuleConnected()); });
    // Checked from the event loop, so that the wait never ends before it
    // returns.
    QMetaObject::invokeMethod(context, check, Qt::QueuedConnection);
}

} // namespace session
