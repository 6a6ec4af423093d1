#pragma once

#include "session/commandaudit.h"
#include "session/modulelistener.h"
#include "session/modulelink.h"
#include "core/valuecache.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace session {

// One request to the module as a front-end hands it over: the request
// core's (component by id, object by exact name, payload encoded).
using ModuleRequest = core::ModuleRequest;

// The daemon's hold on the module and the one way to it for every front-end
// of the daemon, each through a SessionRunner. It owns the module connection (a
// ModuleListener) and keeps its description; front-ends attach, submit requests
// and get each one's outcome through a callback. Requests reach the module
// one at a time, in the order they were submitted; while a front-end holds a
// batch (beginBatch() to endBatch()) only its requests go, the others wait.
// A batch is bounded in time: once it has gone kBatchIdleMs without a
// request of its holder waiting or at the module, or has held the module
// for kBatchTotalMs, it is ended as soon as another front-end waits (not
// before: a batch nobody waits behind harms nobody), and the holder's
// requests of it that come after are TimedOut, so that it knows. Every
// submitted request ends exactly once: the module's reply (its status may
// be a refusal), TimedOut when no reply came within its timeout counted
// from submit() (also while it waited behind a batch) or its batch was
// ended, ModuleLost, or NotSent when no module is connected. Only a
// front-end that detaches first hears nothing: its queued requests are
// dropped, one in flight still completes at the module and its reply is
// discarded. Lives on one thread; callbacks run on it, possibly before
// submit() returns.
class ModuleSession : public QObject
{
    Q_OBJECT

public:
    using FrontEndId = quint64;
    using Completion = std::function<void(const RequestOutcome &outcome)>;

    // How long a batch may go without a request of its holder (none queued,
    // none at the module) before it is ended for a front-end that waits:
    // well within the default reply timeout of the request that waits, and
    // far beyond the gap between two commands of a script.
    static constexpr int kBatchIdleMs = 2000;
    // How long a batch may hold the module in all before it is ended for a
    // front-end that waits.
    static constexpr int kBatchTotalMs = 10000;

    explicit ModuleSession(QObject *parent = nullptr);
    ~ModuleSession() override;

    // The module connection, read-only: whether a module is connected, its
    // name, peer and description, where the session listens. Every request
    // goes through submit(), in the session's one queue.
    const ModuleListener &server() const { return m_server; }
    // Starts listening for the module; port 0 picks a free port.
    bool listen(const QHostAddress &address, quint16 port) { return m_server.listen(address, port); }
    // Stops listening; a connected module stays connected.
    void close() { m_server.close(); }
    // Closes the module's connection in order (ModuleListener::disconnectModule()).
    void disconnectModule() { m_server.disconnectModule(); }

    // A front-end's handle. `label` names it in log lines ("client 3").
    FrontEndId attach(const QString &label);
    // Drops the front-end's queued requests and its batch; returns how many
    // of its requests were still unanswered (queued or in flight).
    int detach(FrontEndId frontEnd);
    QString label(FrontEndId frontEnd) const { return m_labels.value(frontEnd); }

    void beginBatch(FrontEndId frontEnd);
    void endBatch(FrontEndId frontEnd);
    void submit(FrontEndId frontEnd, const ModuleRequest &request, Completion done);

    // The front-end whose batch runs, 0 when none.
    FrontEndId batchHolder() const { return m_holder; }
    // Whether the running batch is past one of its bounds, to be ended as
    // soon as another front-end waits.
    bool batchOverdue() const { return m_holder != 0 && (m_batchIdleOver || m_batchTotalOver); }
    int queuedRequests() const { return m_queuedRequests; }
    // The begin and end marks of `frontEnd` still waiting in the queue.
    int queuedMarks(FrontEndId frontEnd) const { return m_queued.value(frontEnd).marks; }
    // Other bounds than kBatchIdleMs and kBatchTotalMs, in milliseconds (tests).
    void setBatchBounds(int idleMs, int totalMs);

    // The module's values as the host last saw them, fed by every front-end's
    // replies and writes and by the module's events; every (re)connection and
    // new description resets it and reads every readable object again (on a
    // front-end of the session's own, ahead of anything queued after).
    core::ValueCache &values() { return m_values; }
    const core::ValueCache &values() const { return m_values; }
    // The log of writes and drives of every front-end (session/commandaudit.h):
    // its lines are the daemon's to write.
    CommandAudit &audit() { return m_audit; }
    // While `frontEnd` holds a batch, the cache's changes collect and are
    // emitted once each, with their final values, when its batch ends (a
    // drive's intermediate writes are never published). false flushes.
    void setDefersValues(FrontEndId frontEnd, bool defers);

signals:
    void moduleConnected();
    void moduleLost(const QString &reason);
    void eventReceived(const zu::wire::EventMessage &event);
    // A Describe brought a description that differs from the one held.
    void descriptionChanged();
    void errorOccurred(const QString &message);
    void notice(const QString &message);

private:
    struct Item
    {
        enum Type {
            Request,
            Begin,
            End,
        };
        Type type = Request;
        FrontEndId frontEnd = 0;
        ModuleRequest request;
        Completion done;
        qint64 deadlineNs = -1; // on m_clock; -1 for none
    };
    struct InFlight
    {
        bool active = false;
        FrontEndId frontEnd = 0;
        quint32 requestId = 0;
        ModuleRequest request; // what the outcome tells the value cache of
        ModuleRequest::Op op = ModuleRequest::Ping;
        int timeoutMs = 0;
        QByteArray descriptionBefore; // Describe: to tell whether it changed
        Completion done;
    };

    // What one front-end has in m_queue.
    struct Queued
    {
        int requests = 0;
        int marks = 0;
    };

    void queueMark(int type, FrontEndId frontEnd);
    void enqueue(Item &&item);
    void dequeued(const Item &item);
    void pump();
    bool takeNext(Item &item);
    void take(Item &item);
    bool endOverdueBatch();
    void watchBatch();
    void startBatch(FrontEndId frontEnd);
    void stopBatchClock();
    void send(Item &item);
    void complete(const RequestOutcome &outcome);
    void onReply(const zu::wire::ReplyMessage &reply);
    void onRequestFailed(quint32 requestId, const QString &reason);
    void onInFlightTimeout();
    void sweepExpired();
    void scheduleSweep(qint64 deadlineNs);
    static RequestOutcome timedOut(int timeoutMs, const QString &why);
    void setHolder(FrontEndId frontEnd);
    void refreshValues();

    ModuleListener m_server;
    QElapsedTimer m_clock;
    QHash<FrontEndId, QString> m_labels;
    FrontEndId m_lastFrontEnd = 0;
    FrontEndId m_holder = 0;
    QList<Item> m_queue;
    QHash<FrontEndId, Queued> m_queued; // front-ends with something in m_queue
    int m_queuedRequests = 0;
    InFlight m_inFlight;
    QTimer m_inFlightTimer;
    // Fires at the earliest deadline of a queued request, or earlier (once
    // that request has gone): the sweep then finds the next one.
    QTimer m_sweepTimer;
    qint64 m_sweepAtNs = -1; // on m_clock, while m_sweepTimer runs
    int m_batchIdleMs = kBatchIdleMs;
    int m_batchTotalMs = kBatchTotalMs;
    QTimer m_batchIdleTimer;  // runs while the holder has nothing queued or at the module
    QTimer m_batchTotalTimer; // runs from the holder's begin mark
    bool m_batchIdleOver = false;
    bool m_batchTotalOver = false;
    // Front-ends whose batch was ended for being idle or long, with the
    // error their requests get until their end mark.
    QHash<FrontEndId, QString> m_endedBatches;
    bool m_pumping = false;
    core::ValueCache m_values;
    CommandAudit m_audit;
    QSet<FrontEndId> m_deferring;       // front-ends whose batches defer the cache's changes
    FrontEndId m_valuesFrontEnd = 0;    // reads of the refresh after a (re)connection
    quint64 m_refresh = 0;              // numbers the refreshes; a newer one supersedes
    int m_refreshReads = 0;             // reads of the current refresh not yet ended
};

} // namespace session
