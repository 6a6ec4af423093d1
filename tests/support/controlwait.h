#pragma once

#include "control/controlclient.h"
#include "session/runtocompletion.h"

#include <QString>

#include <memory>

// A test's top level: a ControlClient's connection to a daemon (in this
// process or another) run to its end with session::runToCompletion.
// Header-only; links control.
namespace controlwait {

inline control::ControlClient::ConnectResult connect(control::ControlClient &client,
                                                     const QString &path, QString *error)
{
    using Result = control::ControlClient::ConnectResult;
    auto why = std::make_shared<QString>();
    const std::optional<Result> result = session::runToCompletion<Result>(
        [&client, &path, why](const std::function<void(Result)> &done) {
            client.connectToDaemon(path, [why, done](Result connected, const QString &reason) {
                *why = reason;
                done(connected);
            });
        });
    if (error)
        *error = *why;
    return result.value_or(Result::Failed);
}

} // namespace controlwait
