/*
 * Carries out a whole command over a link that offers only single requests. runOnLink() wraps the
 * link in a port and gives it to the batch runner, which calls back with the reply;
 * ModuleLink::runCommand() does so for the link itself. The port turns each request into one call
 * of the link and completes it on the caller's stack.
 */
#include "host/linkport.h"

#include <optional>

namespace host {

void LinkPort::submit(const zu::core::ModuleRequest &request, Completion done)
{
    RequestOutcome outcome;
    switch (request.op) {
    case zu::core::ModuleRequest::Read:
        outcome =
            m_link.read(request.componentId, request.objectName, request.meta, request.timeoutMs);
        break;
    case zu::core::ModuleRequest::Write:
        outcome = m_link.write(request.componentId, request.objectName, request.meta,
                               request.payload, request.timeoutMs);
        break;
    case zu::core::ModuleRequest::Describe:
        outcome = m_link.describe(request.timeoutMs);
        break;
    case zu::core::ModuleRequest::Ping:
        outcome = m_link.ping(request.timeoutMs);
        break;
    }
    done(outcome);
}

zu::core::Reply runOnLink(ModuleLink &link, const zu::core::Command &command,
                          const zu::core::RunOptions &options)
{
    LinkPort port(link);
    std::optional<zu::core::Reply> reply;
    zu::core::BatchRunner::run(port, command, options,
                               [&reply](const zu::core::Reply &r) { reply = r; });
    // Every completion of the port comes inside submit(): the reply is here.
    Q_ASSERT(reply);
    // Without assertions a run that gave no reply ends here as a refusal, so that an empty
    // optional is never read.
    return reply.value_or(
        zu::core::refused(zu::core::Status::ModuleAbsent, QStringLiteral("the run gave no reply")));
}

zu::core::Reply ModuleLink::runCommand(const zu::core::Command &command,
                                       const zu::core::RunOptions &options)
{
    return runOnLink(*this, command, options);
}

} // namespace host
