#pragma once

#include "core/command.h"
#include "core/reply.h"
#include "core/requestport.h"
#include "core/resolver.h"
#include "core/valuecodec.h"
#include "core/vocabulary.h"

#include <QDeadlineTimer>
#include <QString>
#include <QVector>

#include <functional>

namespace core {

// How a command is run: its bound in milliseconds (kNoTimeout: only the
// command's own deadline), the value policy of its writes and who asked.
struct RunOptions
{
    int timeoutMs = kDefaultReplyTimeoutMs;
    EncodePolicy values;
    // The front-end and its peer, for the daemon's log of writes and drives
    // (session/commandaudit.h); never sent, never read by the runner.
    QString origin;
};

// The one runner of commands for every front-end (docs/api.md): resolves
// every operation first, holds the module for the whole command, runs the
// steps in order with one deadline, stops at the first failure, reads back
// what the command's writes changed, releases the module and replies once.
// Stateless; a run's state lives on the heap until its reply, owned by the
// port's pending callback.
class BatchRunner
{
public:
    using ReplyHandler = std::function<void(const Reply &reply)>;

    // Runs `command` and calls `done` exactly once, maybe before it returns
    // (unless the port's session ends first: then never). The port must
    // outlive the run.
    static void run(RequestPort &port, const Command &command, const RunOptions &options,
                    ReplyHandler done);
    // Steps already resolved, from the hold on (tests; run() ends here).
    static void runSteps(RequestPort &port, const QVector<Step> &steps, bool batch,
                         QDeadlineTimer deadline, ReplyHandler done);
};

} // namespace core
