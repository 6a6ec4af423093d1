#pragma once

#include "core/batchrunner.h"
#include "core/command.h"
#include "core/modulerequest.h"
#include "core/reply.h"
#include "zutools/moduledescription.h"
#include "zutools/zuwire.h"

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace session {

// How one request to the module ended: the request core's outcome.
using RequestOutcome = core::RequestOutcome;

// The module as zuhost's commands use it, whichever way they reach it (each
// way is a subclass): its state and description, the four requests waited
// for one by one, whole commands of the request core, and what the module
// does by itself as signals. Abstract; lives on one thread with an event
// loop.
class ModuleLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int kDefaultReplyTimeoutMs = core::kDefaultReplyTimeoutMs;
    static constexpr int kWaitForever = -1;

    using QObject::QObject;

    // A module is connected once its Hello has arrived.
    virtual bool isModuleConnected() const = 0;
    virtual QString moduleName() const = 0;
    // "address:port" of the connected module, empty when none.
    virtual QString modulePeer() const = 0;
    // The description of the Hello, or of the latest successful Describe.
    virtual const zu::ModuleDescription &description() const = 0;

    // Each runs an event loop until the request has ended (timeoutMs in
    // milliseconds, kWaitForever for no limit).
    virtual RequestOutcome read(quint32 componentId, const QString &objectName, qint32 meta,
                                int timeoutMs = kDefaultReplyTimeoutMs) = 0;
    virtual RequestOutcome write(quint32 componentId, const QString &objectName, qint32 meta,
                                 const QByteArray &payload,
                                 int timeoutMs = kDefaultReplyTimeoutMs) = 0;
    virtual RequestOutcome describe(int timeoutMs = kDefaultReplyTimeoutMs) = 0;
    virtual RequestOutcome ping(int timeoutMs = kDefaultReplyTimeoutMs) = 0;

    // Runs an event loop until a module is connected; returns whether one is.
    virtual bool waitForModule(int timeoutMs = kWaitForever) = 0;

    // Runs a command of the request core (docs/api.md) and waits for its
    // reply. By default the core's runner over this link's own requests
    // (session/linkport_p.h), each waited for in turn; a link that carries whole
    // commands (a daemon's control socket, a broker) sends it as one.
    virtual core::Reply runCommand(const core::Command &command,
                                       const core::RunOptions &options);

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

private:
    int m_batchDepth = 0;
};

} // namespace session

Q_DECLARE_METATYPE(zu::wire::ReplyMessage)
Q_DECLARE_METATYPE(zu::wire::EventMessage)
