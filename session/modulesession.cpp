/*
 * Passes the requests of several front-ends to one module, one at a time, from a queue that also
 * carries the begin and end marks of batches. Submitting, completing, detaching and the batch
 * timers lead to pump(), which takes items while nothing is at the module; during a batch m_holder
 * limits it to one front-end's items. A request goes through send() into m_inFlight and back
 * through complete(), which calls its completion and pumps again. m_sweepTimer guards the
 * deadlines of queued requests, m_inFlightTimer that of the one sent. Outcomes of sent requests
 * and module events feed the value cache.
 */
#include "session/modulesession.h"

#include "zutools/objectbase.h"

#include <limits>

namespace session {

using namespace zu::wire;

namespace {

constexpr qint64 kNsPerMs = 1000000;

} // namespace

ModuleSession::ModuleSession(QObject *parent) : QObject(parent)
{
    m_clock.start();
    m_inFlightTimer.setSingleShot(true);
    m_sweepTimer.setSingleShot(true);
    m_batchIdleTimer.setSingleShot(true);
    m_batchTotalTimer.setSingleShot(true);
    connect(&m_inFlightTimer, &QTimer::timeout, this, &ModuleSession::onInFlightTimeout);
    connect(&m_sweepTimer, &QTimer::timeout, this, &ModuleSession::sweepExpired);
    // The batch timers only set a flag; endOverdueBatch(), called by pump(), decides whether
    // anyone waits. While a flag stays set, a later submit() by another front-end ends the batch.
    connect(&m_batchIdleTimer, &QTimer::timeout, this, [this] {
        m_batchIdleOver = true;
        pump();
    });
    connect(&m_batchTotalTimer, &QTimer::timeout, this, [this] {
        m_batchTotalOver = true;
        pump();
    });
    connect(&m_server, &ModuleListener::replyReceived, this, &ModuleSession::onReply);
    connect(&m_server, &ModuleListener::requestFailed, this, &ModuleSession::onRequestFailed);
    m_valuesFrontEnd = attach(QStringLiteral("values"));
    connect(&m_server, &ModuleListener::moduleConnected, this, [this] {
        refreshValues();
        emit moduleConnected();
    });
    connect(&m_server, &ModuleListener::moduleLost, this, &ModuleSession::moduleLost);
    connect(&m_server, &ModuleListener::eventReceived, this,
            [this](const zu::wire::EventMessage &event) {
                m_values.noteEvent(event);
                emit eventReceived(event);
            });
    connect(&m_server, &ModuleListener::errorOccurred, this, &ModuleSession::errorOccurred);
    connect(&m_server, &ModuleListener::notice, this, &ModuleSession::notice);
}

ModuleSession::~ModuleSession()
{
    // Nobody is left to hear the outcomes.
    m_queue.clear();
    m_inFlight = InFlight();
}

void ModuleSession::setBatchBounds(int idleMs, int totalMs)
{
    m_batchIdleMs = idleMs;
    m_batchTotalMs = totalMs;
}

// --- front-ends -----------------------------------------------------------

ModuleSession::FrontEndId ModuleSession::attach(const QString &label)
{
    const FrontEndId id = ++m_lastFrontEnd;
    m_labels.insert(id, label);
    return id;
}

int ModuleSession::detach(FrontEndId frontEnd)
{
    int unanswered = 0;
    if (m_queued.contains(frontEnd)) {
        // Walks backwards so that takeAt(i) does not shift the items still to be visited. The
        // completions are destroyed uncalled.
        for (int i = m_queue.size() - 1; i >= 0; --i) {
            if (m_queue.at(i).frontEnd != frontEnd)
                continue;
            if (m_queue.at(i).type == Item::Request)
                ++unanswered;
            dequeued(m_queue.takeAt(i));
        }
    }
    if (m_inFlight.active && m_inFlight.frontEnd == frontEnd) {
        ++unanswered;
        m_inFlight.done = nullptr; // the module still answers; nobody listens
    }
    m_deferring.remove(frontEnd);
    if (m_holder == frontEnd) {
        setHolder(0);
        stopBatchClock();
    }
    m_endedBatches.remove(frontEnd);
    m_labels.remove(frontEnd);
    pump();
    return unanswered;
}

void ModuleSession::beginBatch(FrontEndId frontEnd)
{
    queueMark(Item::Begin, frontEnd);
}

void ModuleSession::endBatch(FrontEndId frontEnd)
{
    queueMark(Item::End, frontEnd);
}

// Marks wait in the same queue as requests, so a batch starts and ends in submission order: with
// begin, A, B, end queued together, the module is held for A and B only.
void ModuleSession::queueMark(int type, FrontEndId frontEnd)
{
    Item item;
    item.type = Item::Type(type);
    item.frontEnd = frontEnd;
    enqueue(std::move(item));
    pump();
}

void ModuleSession::submit(FrontEndId frontEnd, const ModuleRequest &request, Completion done)
{
    const auto ended = m_endedBatches.constFind(frontEnd);
    // An entry in m_queued could be a mark that lifts the ended state, or an earlier request to be
    // answered first; then this request has to queue as well.
    if (ended != m_endedBatches.constEnd() && !m_queued.contains(frontEnd)) {
        // Nothing of the front-end's before it: told at once.
        if (done)
            done(timedOut(request.timeoutMs, ended.value()));
        return;
    }
    Item item;
    item.type = Item::Request;
    item.frontEnd = frontEnd;
    item.request = request;
    item.done = std::move(done);
    if (request.timeoutMs >= 0)
        item.deadlineNs = m_clock.nsecsElapsed() + qint64(request.timeoutMs) * kNsPerMs;
    const qint64 deadlineNs = item.deadlineNs;
    enqueue(std::move(item));
    if (deadlineNs >= 0)
        scheduleSweep(deadlineNs);
    pump();
}

// Items are appended to m_queue only here, and code that takes one out calls dequeued(); without
// that pairing the counts used by takeNext() and endOverdueBatch() would drift.
void ModuleSession::enqueue(Item &&item)
{
    Queued &queued = m_queued[item.frontEnd];
    if (item.type == Item::Request) {
        ++queued.requests;
        ++m_queuedRequests;
    } else {
        ++queued.marks;
    }
    m_queue.append(std::move(item));
}

void ModuleSession::dequeued(const Item &item)
{
    const auto it = m_queued.find(item.frontEnd);
    if (it == m_queued.end())
        return;
    if (item.type == Item::Request) {
        --it->requests;
        --m_queuedRequests;
    } else {
        --it->marks;
    }
    if (it->requests == 0 && it->marks == 0)
        m_queued.erase(it);
}

// --- order ----------------------------------------------------------------

bool ModuleSession::takeNext(Item &item)
{
    if (m_queue.isEmpty())
        return false;
    if (m_holder == 0) {
        item = m_queue.takeFirst();
        dequeued(item);
        return true;
    }
    // Only the holder's items go; when it has none there is nothing to look for.
    if (!m_queued.contains(m_holder))
        return false;
    // Takes the holder's oldest item and leaves the others in place. With 2 holding and the queue
    // 3:A, 2:B, 3:C, 2:end, B goes, then the end mark, then A and C in their order.
    for (int i = 0; i < m_queue.size(); ++i) {
        if (m_queue.at(i).frontEnd != m_holder)
            continue;
        item = m_queue.takeAt(i);
        dequeued(item);
        return true;
    }
    return false;
}

void ModuleSession::pump()
{
    // A completion may submit again; the outer call goes on with the queue.
    if (m_pumping)
        return;
    m_pumping = true;
    // Ending an overdue batch frees the items that waited behind it, so the queue is tried again.
    // With a request at the module nothing is taken, and complete() pumps later.
    do {
        Item item;
        while (!m_inFlight.active && takeNext(item))
            take(item);
    } while (endOverdueBatch());
    m_pumping = false;
    watchBatch();
}

void ModuleSession::take(Item &item)
{
    switch (item.type) {
    case Item::Begin:
        // Batches do not nest: after begin, begin, end the module is free again, and a further end
        // releases nothing. Either mark also lifts the ended state, so requests behind it are sent
        // again.
        m_endedBatches.remove(item.frontEnd);
        // A begin inside its own batch keeps the batch's clock going.
        if (m_holder != item.frontEnd)
            startBatch(item.frontEnd);
        break;
    case Item::End:
        m_endedBatches.remove(item.frontEnd);
        if (m_holder == item.frontEnd) {
            setHolder(0);
            stopBatchClock();
        }
        break;
    case Item::Request: {
        const auto ended = m_endedBatches.constFind(item.frontEnd);
        if (ended != m_endedBatches.constEnd()) {
            if (item.done)
                item.done(timedOut(item.request.timeoutMs, ended.value()));
            break;
        }
        send(item);
        break;
    }
    }
}

void ModuleSession::startBatch(FrontEndId frontEnd)
{
    setHolder(frontEnd);
    stopBatchClock();
    // Counts from when the begin mark is taken from the queue, so time spent waiting behind
    // another batch is not charged.
    m_batchTotalTimer.start(m_batchTotalMs);
}

void ModuleSession::stopBatchClock()
{
    m_batchIdleTimer.stop();
    m_batchTotalTimer.stop();
    m_batchIdleOver = false;
    m_batchTotalOver = false;
}

// Ends the batch past one of its bounds when another front-end waits;
// whether it did.
bool ModuleSession::endOverdueBatch()
{
    if (m_holder == 0 || !(m_batchIdleOver || m_batchTotalOver))
        return false;
    const auto holder = m_queued.constFind(m_holder);
    const int holderItems = holder == m_queued.constEnd() ? 0 : holder->requests + holder->marks;
    // With 3 items queued and all 3 the holder's, the batch goes on; with 3 queued and 1 the
    // holder's, two wait behind it and it ends.
    if (m_queue.size() == holderItems)
        return false; // nobody waits behind it
    const QString why =
        m_batchIdleOver
            ? QStringLiteral("its batch was ended after %1 ms without a request, as others "
                             "waited for the module")
                  .arg(m_batchIdleMs)
            : QStringLiteral("its batch was ended after holding the module for %1 ms, as others "
                             "waited for it")
                  .arg(m_batchTotalMs);
    emit notice(QStringLiteral("%1: %2").arg(label(m_holder), why));
    // A request already at the module keeps its own outcome; the holder's later ones are answered
    // with this text until a begin or end mark is taken or the front-end detaches.
    m_endedBatches.insert(m_holder, why);
    setHolder(0);
    stopBatchClock();
    return true;
}

// Runs the idle clock while the holder has nothing queued or at the module.
void ModuleSession::watchBatch()
{
    if (m_holder == 0)
        return;
    // With a holder, only its requests go out: one at the module is its own,
    // and takeNext() left none of its items queued.
    if (m_inFlight.active) {
        m_batchIdleTimer.stop();
        m_batchIdleOver = false;
    } else if (!m_batchIdleTimer.isActive() && !m_batchIdleOver) {
        // Started only when not yet running, as pump() also runs for other front-ends' submits,
        // which must not extend the holder's idle time.
        m_batchIdleTimer.start(m_batchIdleMs);
    }
}

void ModuleSession::send(Item &item)
{
    const ModuleRequest &request = item.request;
    const qint64 now = m_clock.nsecsElapsed();
    // The deadline can pass before the sweep timer has fired, so it is checked again here rather
    // than sending a request whose time is up.
    if (item.deadlineNs >= 0 && now >= item.deadlineNs) {
        if (item.done)
            item.done(
                timedOut(request.timeoutMs, QStringLiteral("it waited behind other requests")));
        return;
    }
    quint32 id = 0;
    switch (request.op) {
    case ModuleRequest::Read:
        id = m_server.sendRead(request.componentId, request.objectName, request.meta);
        break;
    case ModuleRequest::Write:
        id = m_server.sendWrite(request.componentId, request.objectName, request.meta,
                                request.payload);
        break;
    case ModuleRequest::Describe:
        id = m_server.sendDescribe();
        break;
    case ModuleRequest::Ping:
        id = m_server.sendPing();
        break;
    }
    // An id of 0 means nothing went out: m_inFlight stays inactive, and the loop in pump() goes on
    // to the next item.
    if (id == 0) {
        RequestOutcome outcome;
        outcome.kind = RequestOutcome::NotSent;
        outcome.error = m_server.sendError();
        if (item.done)
            item.done(outcome);
        return;
    }
    m_inFlight.active = true;
    m_inFlight.frontEnd = item.frontEnd;
    m_inFlight.requestId = id;
    m_inFlight.request = request;
    m_inFlight.op = request.op;
    m_inFlight.timeoutMs = request.timeoutMs;
    if (request.op == ModuleRequest::Describe)
        m_inFlight.descriptionBefore = m_server.descriptionJson();
    m_inFlight.done = std::move(item.done);
    // Only what is left of the timeout, rounded up to whole milliseconds: 1500000 ns left gives 2
    // ms, where rounding down would give 1 and fire before the deadline.
    if (item.deadlineNs >= 0)
        m_inFlightTimer.start(int((item.deadlineNs - now + kNsPerMs - 1) / kNsPerMs));
}

void ModuleSession::complete(const RequestOutcome &outcome)
{
    m_inFlightTimer.stop();
    // The completion is moved out and m_inFlight cleared before the call, because done may submit
    // and so put a new request in flight; clearing afterwards would lose that one.
    const Completion done = std::move(m_inFlight.done);
    m_inFlight = InFlight();
    if (done)
        done(outcome);
    pump();
}

void ModuleSession::onReply(const ReplyMessage &reply)
{
    if (!m_inFlight.active || reply.requestId != m_inFlight.requestId)
        return; // a reply to a request that timed out already
    RequestOutcome outcome;
    outcome.kind = RequestOutcome::Replied;
    outcome.reply = reply;
    outcome.roundTripNs = m_server.lastRoundTripNs();
    const bool described = m_inFlight.op == ModuleRequest::Describe && reply.status == Ok &&
                           m_server.descriptionJson() != m_inFlight.descriptionBefore;
    // The cache is told before complete() clears the request passed here and before the completion
    // runs.
    m_values.noteOutcome(m_inFlight.request, outcome);
    complete(outcome);
    if (described) {
        refreshValues();
        emit descriptionChanged();
    }
}

void ModuleSession::onRequestFailed(quint32 requestId, const QString &reason)
{
    if (!m_inFlight.active || requestId != m_inFlight.requestId)
        return;
    RequestOutcome outcome;
    outcome.kind = RequestOutcome::ModuleLost;
    outcome.error = QStringLiteral("module lost: %1").arg(reason);
    m_values.noteOutcome(m_inFlight.request, outcome);
    complete(outcome);
}

// Frees the module for the next request although the old one may still be answered; onReply()
// drops such a late reply because its id no longer matches.
void ModuleSession::onInFlightTimeout()
{
    if (!m_inFlight.active)
        return;
    const RequestOutcome outcome = timedOut(m_inFlight.timeoutMs, QString());
    m_values.noteOutcome(m_inFlight.request, outcome);
    complete(outcome);
}

RequestOutcome ModuleSession::timedOut(int timeoutMs, const QString &why)
{
    RequestOutcome outcome;
    outcome.kind = RequestOutcome::TimedOut;
    outcome.error = why.isEmpty()
                        ? QStringLiteral("no reply within %1 ms").arg(timeoutMs)
                        : QStringLiteral("no reply within %1 ms (%2)").arg(timeoutMs).arg(why);
    return outcome;
}

// --- the value cache --------------------------------------------------------

void ModuleSession::setDefersValues(FrontEndId frontEnd, bool defers)
{
    if (defers)
        m_deferring.insert(frontEnd);
    else
        m_deferring.remove(frontEnd);
    if (m_holder == frontEnd)
        m_values.setDeferred(defers);
}

// The one place that changes m_holder, so that the cache's deferral follows each change of batch.
// Setting 0 turns deferral off.
void ModuleSession::setHolder(FrontEndId frontEnd)
{
    m_holder = frontEnd;
    m_values.setDeferred(frontEnd != 0 && m_deferring.contains(frontEnd));
}

// Every readable object read again, ahead of whatever is queued later; the
// objects that stay unknown (write-only ones) are emitted as such at the end.
void ModuleSession::refreshValues()
{
    const zu::ModuleDescription description = m_server.description();
    m_values.reset(description);
    const quint64 refresh = ++m_refresh;
    m_refreshReads = 0;
    QVector<ModuleRequest> reads;
    for (const zu::ModuleDescription::Component &component : description.components) {
        for (const zu::ModuleDescription::Object &object : component.objects) {
            if (object.flags & ObjectBase::Readable)
                reads.append(ModuleRequest::read(component.id, object.name, 0));
        }
    }
    if (reads.isEmpty()) {
        m_values.finishRefresh();
        return;
    }
    // The full count is set before the first submit(), as a read may end inside it. Counting up
    // one by one, a first read that fails at once would take 1 to 0 and finish the refresh too
    // early.
    m_refreshReads = reads.size();
    for (const ModuleRequest &read : reads) {
        submit(m_valuesFrontEnd, read, [this, refresh](const RequestOutcome &) {
            if (refresh != m_refresh)
                return; // a newer refresh owns the cache
            if (--m_refreshReads == 0)
                m_values.finishRefresh();
        });
    }
}

// --- queued requests past their deadline -----------------------------------

void ModuleSession::sweepExpired()
{
    // Marks the sweep as not scheduled; a time left here, already past, would make scheduleSweep()
    // ignore the next deadline.
    m_sweepAtNs = -1;
    const qint64 now = m_clock.nsecsElapsed();
    QList<Item> expired;
    qint64 earliest = std::numeric_limits<qint64>::max();
    for (int i = m_queue.size() - 1; i >= 0; --i) {
        const Item &item = m_queue.at(i);
        if (item.type != Item::Request || item.deadlineNs < 0)
            continue;
        if (item.deadlineNs <= now) {
            // Walking backwards and prepending keeps the queue order: of A, B, C with A and C
            // expired, the list becomes C, then A, C.
            expired.prepend(m_queue.takeAt(i));
            dequeued(expired.first());
        } else {
            earliest = qMin(earliest, item.deadlineNs);
        }
    }
    if (earliest != std::numeric_limits<qint64>::max())
        scheduleSweep(earliest);
    // Completions run only after the walk, because they may submit or detach and so change
    // m_queue.
    for (const Item &item : expired) {
        if (item.done)
            item.done(timedOut(item.request.timeoutMs,
                               m_holder != 0 && m_holder != item.frontEnd
                                   ? QStringLiteral("another client's batch held the module")
                                   : QStringLiteral("it waited behind other requests")));
    }
}

// Makes the sweep run by `deadlineNs`: a request just queued costs no look
// at the others.
void ModuleSession::scheduleSweep(qint64 deadlineNs)
{
    // A sweep due earlier finds later deadlines itself: planned for 300 ms, a deadline at 500
    // changes nothing, one at 200 restarts the timer.
    if (m_sweepAtNs >= 0 && m_sweepAtNs <= deadlineNs)
        return;
    m_sweepAtNs = deadlineNs;
    const qint64 waitNs = qMax<qint64>(0, deadlineNs - m_clock.nsecsElapsed());
    m_sweepTimer.start(int((waitNs + kNsPerMs - 1) / kNsPerMs));
}

} // namespace session
