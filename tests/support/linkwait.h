/*
 * Turns the callback interface of a ModuleLink into blocking calls: each helper passes the link a
 * completion callback supplied by session::runToCompletion and returns the value that callback
 * received. Reads, writes, describes and pings only build a core::ModuleRequest and go through
 * request(), while commands and the wait for a module call the link directly. When the wait ends
 * with no value, the helper returns an ordinary failure value, so callers have no optional to
 * unpack but must check what they get.
 */
#pragma once

#include "session/modulelink.h"
#include "session/runtocompletion.h"

#include <QString>

// A test's top level: one request, command or wait of a ModuleLink run to
// its end with session::runToCompletion, for tests that check what comes
// back rather than how it is waited for. Header-only; links session.
namespace linkwait {

inline session::RequestOutcome request(session::ModuleLink &link, const core::ModuleRequest &request)
{
    const std::optional<session::RequestOutcome> outcome =
        session::runToCompletion<session::RequestOutcome>(
            [&link, &request](const std::function<void(session::RequestOutcome)> &done) {
                link.submit(request, done);
            });
    if (outcome)
        return *outcome;
    // NotSent here means that no outcome arrived. The request may already have been submitted, so
    // only the error text marks this case.
    session::RequestOutcome none;
    none.kind = session::RequestOutcome::NotSent;
    none.error = QStringLiteral("the wait ended before the request completed");
    return none;
}

// The timeout travels inside the request; no timer is started here.
inline session::RequestOutcome read(session::ModuleLink &link, quint32 componentId,
                                    const QString &objectName, qint32 meta,
                                    int timeoutMs = session::ModuleLink::kDefaultReplyTimeoutMs)
{
    return request(link, core::ModuleRequest::read(componentId, objectName, meta, timeoutMs));
}

inline session::RequestOutcome write(session::ModuleLink &link, quint32 componentId,
                                     const QString &objectName, qint32 meta,
                                     const QByteArray &payload,
                                     int timeoutMs = session::ModuleLink::kDefaultReplyTimeoutMs)
{
    return request(link,
                   core::ModuleRequest::write(componentId, objectName, meta, payload, timeoutMs));
}

inline session::RequestOutcome describe(session::ModuleLink &link,
                                        int timeoutMs = session::ModuleLink::kDefaultReplyTimeoutMs)
{
    return request(link, core::ModuleRequest::describe(timeoutMs));
}

inline session::RequestOutcome ping(session::ModuleLink &link,
                                    int timeoutMs = session::ModuleLink::kDefaultReplyTimeoutMs)
{
    return request(link, core::ModuleRequest::ping(timeoutMs));
}

inline core::Reply runCommand(session::ModuleLink &link, const core::Command &command,
                              const core::RunOptions &options)
{
    const std::optional<core::Reply> reply = session::runToCompletion<core::Reply>(
        [&](const std::function<void(core::Reply)> &done) {
            link.submitCommand(command, options, done);
        });
    // Shares its status with other ModuleAbsent replies, so a test that must tell them apart needs
    // the text.
    return reply.value_or(core::refused(core::Status::ModuleAbsent,
                                        QStringLiteral("the wait ended before the reply")));
}

// False means either that the link reported false or that the wait ended without an answer. By
// default no time limit is set, so pass one where the module may not come.
inline bool waitForModule(session::ModuleLink &link,
                          int timeoutMs = session::ModuleLink::kWaitForever)
{
    return session::runToCompletion<bool>([&](const std::function<void(bool)> &done) {
               link.awaitModule(timeoutMs, done);
           })
        .value_or(false);
}

} // namespace linkwait
