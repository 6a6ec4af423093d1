/*
 * Turns a resolved command into a chain of module requests, one at a time, and hands one reply to
 * the caller's handler. BatchRunner::run() checks the connection, the time bounds and the
 * command's steps before anything is sent, then a Run holds the port and walks three phases: the
 * steps, a read-back of what was written, and done. advance() asks next() for a request, submits
 * it and passes the outcome to handle(), which moves the step counters that next() reads. The
 * first step that is not ok ends the steps, but the read-back still follows while time is left.
 * The hold taken in start() is given back in finish(), before the handler runs.
 */
#include "core/batchrunner.h"

#include "core/drive.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QHash>
#include <QSet>
#include <QtEndian>

#include <climits>
#include <memory>
#include <optional>

namespace core {

namespace {

constexpr double kNsPerMs = 1e6;
constexpr qint32 kValueMeta = 0; // the value itself, as opposed to its meta values
constexpr int kFloatBytes = 4;   // a drive input

QString requestText(const ModuleRequest &request)
{
    return QStringLiteral("%1 %2").arg(request.op == ModuleRequest::Write ? QStringLiteral("write")
                                                                          : QStringLiteral("read"),
                                       zu::valueformat::printable(request.objectName));
}

// What the command did to one component so far: for the read-back and for
// the frame check of a plain read of the drive's output.
struct Touched
{
    bool wrote = false;                       // an ok write or drive
    QSet<QString> readSinceWrite;             // objects read at meta 0 after its last write
    std::optional<QByteArray> inputA, inputB; // the drive inputs as last written
};

// One command on its way, from the hold to the reply. Owned by the callback
// the port holds for its request (and by the caller while it starts).
class Run : public std::enable_shared_from_this<Run>
{
public:
    Run(RequestPort &port, QVector<Step> steps, bool batch, QDeadlineTimer deadline,
        BatchRunner::ReplyHandler done)
        : m_port(port), m_steps(std::move(steps)), m_batch(batch), m_deadline(deadline),
          m_done(std::move(done)), m_profile(driveProfile())
    {}

    void start()
    {
        m_port.hold();
        advance();
    }

private:
    // Phases only move forward. ReadBack is entered after a failed step too, because steps before
    // it may have written.
    enum class Phase { Steps, ReadBack, Done };

    // Sends requests until one does not complete before submit() returns:
    // synchronous completions loop here instead of recursing.
    void advance()
    {
        // While this is set, completed() knows it was called from inside submit() and only stores
        // the outcome for the loop below.
        m_advancing = true;
        for (;;) {
            ModuleRequest request;
            if (!next(&request)) {
                m_advancing = false;
                finish();
                return;
            }
            m_sync.reset();
            // The callback's copy keeps this run alive until the port lets go of the callback.
            std::shared_ptr<Run> self = shared_from_this();
            m_port.submit(request,
                          [self](const RequestOutcome &outcome) { self->completed(outcome); });
            // No outcome yet: it arrives later through completed(), which must find m_advancing
            // cleared, or it would store the outcome and nobody would carry on.
            if (!m_sync) {
                m_advancing = false;
                return;
            }
            const RequestOutcome outcome = *m_sync;
            m_sync.reset();
            handle(outcome);
        }
    }

    void completed(const RequestOutcome &outcome)
    {
        // After finish() the port is released and the handler moved away, so a late completion
        // must not restart the chain.
        if (m_phase == Phase::Done)
            return;
        if (m_advancing) {
            m_sync = outcome;
            return;
        }
        handle(outcome);
        advance();
    }

    // The forever case goes first, since its remainingTime() is -1 and the clamp would make that 1
    // ms. Otherwise the result lies within 1 and INT_MAX: a deadline that runs out just after the
    // caller's check still gives 1, and 3000000000 ms left gives 2147483647.
    int timeLeftMs() const
    {
        if (m_deadline.isForever())
            return kNoTimeout;
        return int(qBound<qint64>(1, m_deadline.remainingTime(), INT_MAX));
    }

    // The next request to send, or false when the run has ended.
    bool next(ModuleRequest *request)
    {
        if (m_phase == Phase::Steps) {
            if (!m_failed && m_step < m_steps.size()) {
                const Step &step = m_steps.at(m_step);
                // Checked before each request of the steps, so time running out adds an Expired
                // result here and sends nothing more for them.
                if (m_deadline.hasExpired()) {
                    Result result;
                    result.op = step.op;
                    result.status = Status::Expired;
                    result.reason = QStringLiteral("the command's time ran out before this "
                                                   "could start; not run");
                    m_results.append(result);
                    m_failed = true;
                } else {
                    *request = step.requests.at(m_request);
                    request->timeoutMs = timeLeftMs();
                    return true;
                }
            }
            // Planned once, when no further step can change m_touched; control then falls through,
            // so the first read-back request can leave in this same call.
            planReadBack();
            m_phase = Phase::ReadBack;
        }
        // The read-back shares the command's deadline. When it runs out the remaining reads are
        // dropped silently and the reply stays as the steps left it.
        if (m_phase == Phase::ReadBack && m_readBack < m_readBacks.size() &&
            !m_deadline.hasExpired()) {
            *request = m_readBacks.at(m_readBack);
            request->timeoutMs = timeLeftMs();
            return true;
        }
        return false;
    }

    void handle(const RequestOutcome &outcome)
    {
        if (m_phase == Phase::ReadBack) {
            // Only the session's values learn from these, never the reply.
            ++m_readBack;
            // Without a reply the rest of the read-back is skipped by moving the index to the end;
            // an error the module did reply with only costs that one object.
            if (outcome.kind != RequestOutcome::Replied)
                m_readBack = m_readBacks.size();
            return;
        }
        const Step &step = m_steps.at(m_step);
        const ModuleRequest &request = step.requests.at(m_request);
        if (!outcome.ok()) {
            m_results.append(failure(step, request, outcome));
            m_failed = true;
            return;
        }
        // A step may take several requests, and only the last outcome makes its result. With three
        // requests the counter goes 1, 2, 3: the first two return here, the third goes on to
        // success().
        if (++m_request < step.requests.size())
            return;
        m_results.append(success(step, request, outcome));
        m_request = 0;
        ++m_step;
        // success() can still judge an ok reply as not ok, for an unreadable description or a
        // wrong frame, and that ends the steps like a failed request.
        if (m_results.last().status != Status::Ok)
            m_failed = true;
    }

    Result failure(const Step &step, const ModuleRequest &request, const RequestOutcome &outcome)
    {
        Result result;
        result.op = step.op;
        result.status = statusOf(outcome, &result.reason);
        // A drive's result stands for its whole chain of requests, so the reason names the one
        // that failed. This comes before the unknown-outcome wording below, which wraps the
        // finished text.
        if (step.op == Op::Drive)
            result.reason =
                QStringLiteral("drive: %1: %2").arg(requestText(request), result.reason);
        // A write without its reply may or may not have been taken.
        if (request.op == ModuleRequest::Write && (outcome.kind == RequestOutcome::TimedOut ||
                                                   outcome.kind == RequestOutcome::ModuleLost))
            result.reason = outcomeUnknown(result.reason);
        result.outcome = outcome.kind;
        result.roundTripNs = outcome.roundTripNs;
        result.byModule = outcome.kind == RequestOutcome::Replied;
        return result;
    }

    Result success(const Step &step, const ModuleRequest &request, const RequestOutcome &outcome)
    {
        Result result;
        result.op = step.op;
        result.outcome = outcome.kind;
        result.roundTripNs = outcome.roundTripNs;
        const QByteArray &data = outcome.reply.data;
        // Creates an entry for pings and describes as well; its wrote flag stays false, so
        // planReadBack() passes over it.
        Touched &touched = m_touched[step.componentId];
        switch (step.op) {
        case Op::Read:
            result.bytes = data;
            result.members = decode(step.type, data);
            if (step.meta == kValueMeta) {
                touched.readSinceWrite.insert(step.object.name);
                checkFrame(step, touched, &result);
            }
            break;
        case Op::Write:
            // The bytes reported are those sent, not the reply's data.
            result.bytes = request.payload;
            result.members = decode(step.type, request.payload);
            if (step.meta == kValueMeta) {
                touched.wrote = true;
                // Earlier reads of this component no longer count: after read X, write Y, object X
                // is read back again unless a later step reads it.
                touched.readSinceWrite.clear();
                if (m_profile && step.object.name == m_profile->inputA)
                    touched.inputA = request.payload;
                if (m_profile && step.object.name == m_profile->inputB)
                    touched.inputB = request.payload;
            }
            break;
        case Op::Describe: {
            zu::ModuleDescription description;
            QString error;
            if (zu::ModuleDescription::fromJson(data, description, &error)) {
                result.members.insert(field::value, description.toJsonObject());
            } else {
                result.status = Status::Malformed;
                result.reason =
                    QStringLiteral("the module's description cannot be read: %1").arg(error);
                result.byModule = true;
            }
            break;
        }
        case Op::Ping:
            // A round trip of 2500000 ns is reported as 2.5.
            result.members.insert(field::ms, double(outcome.roundTripNs) / kNsPerMs);
            break;
        case Op::Drive: {
            result.bytes = data;
            result.members = decode(step.type, data);
            // Without a known profile a default one is used; either way the output is the object
            // this step read, so the frame is checked under that name.
            DriveProfile profile = m_profile.value_or(DriveProfile{});
            profile.output = step.object.name;
            if (const std::optional<Refusal> refusal = checkDrive(profile, step.drive, data)) {
                result.status = refusal->status;
                result.reason = refusal->reason;
            }
            // Noted even if the check above refused the frame, since the requests themselves went
            // through. The drive has just read its output, so only the component's other readable
            // objects are left for the read-back.
            touched.wrote = true;
            touched.readSinceWrite = {step.object.name};
            // Kept in the form of a written payload, so a later plain read of the output in this
            // batch is checked against this pair.
            touched.inputA = floatBytes(step.drive.a);
            touched.inputB = floatBytes(step.drive.b);
            break;
        }
        }
        return result;
    }

    // A plain read of the drive's output after this command wrote both
    // inputs: the frame must be the pair written, else it is no ok (the
    // component builds a frame only once both inputs changed).
    void checkFrame(const Step &step, const Touched &touched, Result *result) const
    {
        // The sizes matter because the conversion below reads four bytes from each payload,
        // whatever its length. With only one input written there is no pair to compare, and the
        // result stands as it is.
        if (!m_profile || step.object.name != m_profile->output || !touched.inputA ||
            !touched.inputB || touched.inputA->size() != kFloatBytes ||
            touched.inputB->size() != kFloatBytes)
            return;
        DriveTarget wrote;
        // Payloads are little-endian floats: the bytes 00 00 80 3F give 1.0.
        wrote.a = qFromLittleEndian<float>(touched.inputA->constData());
        wrote.b = qFromLittleEndian<float>(touched.inputB->constData());
        if (const std::optional<Refusal> refusal = checkDrive(*m_profile, wrote, result->bytes)) {
            result->status = refusal->status;
            result->reason = QStringLiteral("%1 (a frame is built only once both inputs "
                                            "changed; a drive sets both)")
                                 .arg(refusal->reason);
        }
    }

    // Every readable object of each component an ok write or drive wrote,
    // at meta 0 in description order, but those read since its last write.
    void planReadBack()
    {
        // Going by the description rather than by m_touched gives a fixed order, which a QHash
        // would not.
        for (const zu::ModuleDescription::Component &c : m_port.description().components) {
            const auto touched = m_touched.constFind(c.id);
            if (touched == m_touched.constEnd() || !touched->wrote)
                continue;
            for (const zu::ModuleDescription::Object &o : c.objects) {
                if ((o.flags & ObjectBase::Readable) && !touched->readSinceWrite.contains(o.name))
                    m_readBacks.append(ModuleRequest::read(c.id, o.name, kValueMeta));
            }
        }
    }

    void finish()
    {
        // Set before the release and the handler, so a completion that either of them brings about
        // is ignored by completed().
        m_phase = Phase::Done;
        m_port.release();
        Reply reply;
        reply.batch = m_batch;
        if (m_batch) {
            reply.results = m_results;
            // The batch's own result repeats the first one that is not ok, without its bytes and
            // members; if all are ok it keeps its defaults.
            for (const Result &result : m_results) {
                if (result.status != Status::Ok) {
                    reply.result.op = result.op;
                    reply.result.status = result.status;
                    reply.result.reason = result.reason;
                    reply.result.outcome = result.outcome;
                    reply.result.byModule = result.byModule;
                    break;
                }
            }
        } else if (!m_results.isEmpty()) {
            reply.result = m_results.first();
        }
        // Moved into a local so that what the handler captured is freed on return, even if the
        // port keeps the run alive longer.
        const BatchRunner::ReplyHandler done = std::move(m_done);
        if (done)
            done(reply);
    }

    // Held by reference for the whole run, so the port must outlive it.
    RequestPort &m_port;
    const QVector<Step> m_steps;
    const bool m_batch;
    const QDeadlineTimer m_deadline;
    BatchRunner::ReplyHandler m_done;
    const std::optional<DriveProfile> m_profile;

    Phase m_phase = Phase::Steps;
    int m_step = 0;
    int m_request = 0; // within the step
    bool m_failed = false;
    // One entry per finished, failed or expired step; steps after the first that is not ok have
    // none, so this can be shorter than m_steps.
    QVector<Result> m_results;
    QHash<quint32, Touched> m_touched; // by component id
    QVector<ModuleRequest> m_readBacks;
    int m_readBack = 0;
    bool m_advancing = false;
    std::optional<RequestOutcome> m_sync; // a completion that came inside submit()
};

} // namespace

// Refusals call the handler before this returns, with the port never held. A request that
// completes inside submit() can also bring the reply before the return, so callers must be ready
// for that.
void BatchRunner::run(RequestPort &port, const Command &command, const RunOptions &options,
                      ReplyHandler done)
{
    if (!port.isModuleConnected()) {
        done(refused(Status::ModuleAbsent, QStringLiteral("no module is connected")));
        return;
    }
    // A negative timeout other than kNoTimeout counts as 0 and is refused as expired below.
    QDeadlineTimer deadline = options.timeoutMs == kNoTimeout
                                  ? QDeadlineTimer(QDeadlineTimer::Forever)
                                  : QDeadlineTimer(qMax(0, options.timeoutMs));
    if (command.deadline.isValid()) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const qint64 left = now.msecsTo(command.deadline);
        if (left <= 0) {
            done(refused(Status::Expired,
                         QStringLiteral("its deadline %1 has passed by the robot's clock (%2); "
                                        "not run")
                             .arg(timeText(command.deadline), timeText(now))));
            return;
        }
        // The wall-clock deadline becomes a time left once, here, so later clock changes do not
        // move it. The earlier bound wins: 800 ms left against a timeout of 5000 ms gives 800.
        const QDeadlineTimer byCommand(left);
        if (byCommand < deadline)
            deadline = byCommand;
    }
    if (deadline.hasExpired()) {
        done(refused(
            Status::Expired,
            QStringLiteral("its time bound of %1 ms has passed; not run").arg(options.timeoutMs)));
        return;
    }
    const Resolver resolver(port.description(), port.moduleName(), options.values);
    QVector<Step> steps;
    Refusal refusal;
    // The whole command is resolved before the first request, so a bad last step means that none
    // of the steps is run.
    if (!resolver.resolve(command, &steps, &refusal)) {
        done(refused(refusal.status, refusal.reason));
        return;
    }
    runSteps(port, steps, command.batch, deadline, std::move(done));
}

void BatchRunner::runSteps(RequestPort &port, const QVector<Step> &steps, bool batch,
                           QDeadlineTimer deadline, ReplyHandler done)
{
    // The temporary pointer keeps the run alive through start(); after that only the callback held
    // by the port does.
    std::make_shared<Run>(port, steps, batch, deadline, std::move(done))->start();
}

} // namespace core
