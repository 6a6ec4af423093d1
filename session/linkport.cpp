/*
 * Runs a whole command over a link and hands the reply back as a return value. runOnLink() gives
 * the runner a LinkPort, whose submit() turns each request into one call on the link and runs the
 * completion with its outcome before returning.
 */
#include "session/linkport_p.h"

#include <optional>

namespace session {

void LinkPort::submit(const core::ModuleRequest &request, Completion done)
{
    RequestOutcome outcome;
    switch (request.op) {
    case core::ModuleRequest::Read:
        outcome =
            m_link.read(request.componentId, request.objectName, request.meta, request.timeoutMs);
        break;
    case core::ModuleRequest::Write:
        outcome = m_link.write(request.componentId, request.objectName, request.meta,
                               request.payload, request.timeoutMs);
        break;
    case core::ModuleRequest::Describe:
        outcome = m_link.describe(request.timeoutMs);
        break;
    case core::ModuleRequest::Ping:
        outcome = m_link.ping(request.timeoutMs);
        break;
    }
    done(outcome);
}

core::Reply runOnLink(ModuleLink &link, const core::Command &command,
                          const core::RunOptions &options)
{
    LinkPort port(link);
    // Filled through the reference the callback holds, so the callback must not run after this
    // function returns.
    std::optional<core::Reply> reply;
    core::BatchRunner::run(port, command, options,
                               [&reply](const core::Reply &r) { reply = r; });
    // Every completion of the port comes inside submit(): the reply is here.
    Q_ASSERT(reply);
    // Q_ASSERT checks nothing in a release build; there this refusal is returned if no reply came.
    return reply.value_or(
        core::refused(core::Status::ModuleAbsent, QStringLiteral("the run gave no reply")));
}

core::Reply ModuleLink::runCommand(const core::Command &command,
                                       const core::RunOptions &options)
{
    return runOnLink(*this, command, options);
}

} // namespace session
