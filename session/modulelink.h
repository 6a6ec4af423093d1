#pragma once

#include "core/batchrunner.h"
#include "core/command.h"
#include "core/modulerequest.h"
#include "core/reply.h"
#include "zutools/moduledescription.h"
#include "zutools/zuwire.h"

#include <QDateTime>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>

namespace session {

// How one request to the module ended: the request core's outcome.
using RequestOutcome = core::RequestOutcome;

// The module as zuhost's commands use it, whichever way they reach it (each
// way is a subclass): its state and description, the four requests and
// whole commands of the request core submitted with a completion, and what
// the module does by itself as signals. Nothing here waits: every
// completion comes from the event loop. Abstract; lives on one thread with
// an event loop; owns the completions it has not run yet.
//
// Every submitted request and command completes exactly once, on the link's
// thread and never before submit() returns: with its outcome, when the link
// loses the module or its way to it, or when the link is destroyed (a
// completion run by the destruction must not use the link).
class ModuleLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int kDefaultReplyTimeoutMs = core::kDefaultReplyTimeoutMs;
    static constexpr int kWaitForever = -1;

    // Numbers the requests and commands of one link; never 0.
    using RequestId = quint64;
    using Completion = std::function<void(const RequestOutcome &outcome)>;
    using ReplyHandler = std::function<void(const core::Reply &reply)>;
    // Whether a module is connected when the wait ends.
    using ModuleWait = std::function<void(bool connected)>;

    using QObject::QObject;
    ~ModuleLink() override;

    // A module is connected once its Hello has arrived.
    virtual bool isModuleConnected() const = 0;
    virtual QString moduleName() const = 0;
    // "address:port" of the connected module, empty when none.
    virtual QString modulePeer() const = 0;
    // The description of the Hello, or of the latest successful Describe.
    virtual const zu::ModuleDescription &description() const = 0;

    // Sends one of the four module requests (its timeout in milliseconds,
    // core::kNoTimeout for none); `done` gets its outcome.
    virtual RequestId submit(const core::ModuleRequest &request, Completion done) = 0;
    // Runs a command of the request core (docs/api.md); `done` gets its
    // reply. By default the core's runner over this link's own requests
    // (session/linkport_p.h); a link that carries whole commands (a daemon's
    // control socket, a broker) sends it as one.
    virtual RequestId submitCommand(const core::Command &command,
                                    const core::RunOptions &options, ReplyHandler done);
    // Calls `done` once a module is connected (at once when one is), or
    // with false when `timeoutMs` (kWaitForever: no limit) has passed or
    // the link can tell that none will come.
    void awaitModule(int timeoutMs, ModuleWait done);
    // Requests and commands submitted and not completed yet.
    int pendingCompletions() const { return m_requests.size() + m_commands.size(); }

    // The requests between beginBatch() and endBatch() reach the module
    // without another user's requests in between. Nothing to do where this
    // process is the module's only user.
    virtual void beginBatch() {}
    virtual void endBatch() {}
    // A batch that nests: only the outermost holdBatch() begins one and
    // only its releaseBatch() ends it, so that a command's own hold inside
    // a -c list keeps the list whole. A release without a hold does nothing.
    void holdBatch()
    {
        if (m_batchDepth++ == 0)
            beginBatch();
    }
    void releaseBatch()
    {
        if (m_batchDepth > 0 && --m_batchDepth == 0)
            endBatch();
    }
    // Holds not yet released.
    int batchDepth() const { return m_batchDepth; }
    // Whether eventReceived is wanted; where events cost a transfer they
    // are only sent while it is.
    virtual void setEventsWanted(bool wanted) { Q_UNUSED(wanted) }
    // When the last eventReceived's event reached the module's host.
    virtual QDateTime lastEventTime() const { return QDateTime::currentDateTime(); }

signals:
    // The module's Hello arrived: name and description are set.
    void moduleConnected();
    // The connected module went away; its pending requests have failed.
    void moduleLost(const QString &reason);
    void eventReceived(const zu::wire::EventMessage &event);
    // Malformed or unexpected input from the module.
    void errorOccurred(const QString &message);
    // Worth telling but no fault of the module's.
    void notice(const QString &message);
    // Something a wait for the module depends on changed besides the
    // module's own arrival (the way to it was lost, a robot's status came).
    void reachChanged();

protected:
    // Registers a completion and returns its id.
    RequestId track(Completion done);
    RequestId trackCommand(ReplyHandler done);
    // Runs the completion of `id` now and forgets it; false when there is
    // none (it ran already).
    bool complete(RequestId id, const RequestOutcome &outcome);
    bool completeCommand(RequestId id, const core::Reply &reply);
    // Runs the completion of `id` from the event loop, so that it never
    // comes before submit() returns; at once while the link is closing.
    void completeSoon(RequestId id, const RequestOutcome &outcome);
    void completeCommandSoon(RequestId id, const core::Reply &reply);
    bool isPending(RequestId id) const { return m_requests.contains(id); }
    bool isCommandPending(RequestId id) const { return m_commands.contains(id); }
    // Completes everything pending: requests with `outcome`, commands with a
    // refusal of its error and kind (what the link cannot carry any more).
    // From a subclass's destructor first, with that way's own outcome.
    void completeAll(const RequestOutcome &outcome);
    // Begins the link's end: what is pending, and whatever is submitted from
    // now on, completes at once with `outcome`.
    void closeLink(const RequestOutcome &outcome);
    bool isClosing() const { return m_closing; }

    // Whether a wait for the module is over without one (the way to it is
    // gone, a broker reports the robot away); `waitingForever`: the wait has
    // no limit of its own.
    virtual bool moduleOutOfReach(bool waitingForever) const
    {
        Q_UNUSED(waitingForever)
        return false;
    }
    // The limit a wait of `timeoutMs` really has (kWaitForever: none).
    virtual int moduleWaitLimitMs(int timeoutMs) const { return timeoutMs; }

private:
    // A completion, and the outcome it is to get from the event loop once
    // completeSoon() has decided it.
    struct PendingRequest
    {
        Completion done;
        bool decided = false;
        RequestOutcome outcome;
    };
    struct PendingCommand
    {
        ReplyHandler done;
        bool decided = false;
        core::Reply reply;
    };

    RequestId nextId();

    int m_batchDepth = 0;
    RequestId m_lastId = 0;
    QHash<RequestId, PendingRequest> m_requests;
    QHash<RequestId, PendingCommand> m_commands;
    bool m_closing = false;
    RequestOutcome m_closedOutcome; // what submissions get while closing
};

} // namespace session

Q_DECLARE_METATYPE(zu::wire::ReplyMessage)
Q_DECLARE_METATYPE(zu::wire::EventMessage)
