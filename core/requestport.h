#pragma once

#include "core/modulerequest.h"

#include "zutools/moduledescription.h"

#include <QString>

#include <functional>

namespace core {

// What the batch runner needs of the module: its state and description, a
// hold that keeps every other front-end's requests out, and one request at a
// time with its outcome through a callback. The module session is one
// (session/sessionrunner.h), a test's real components another
// (tests/support/componentport.h). The runner does not own its port.
class RequestPort
{
public:
    using Completion = std::function<void(const RequestOutcome &outcome)>;

    virtual ~RequestPort() = default;
    virtual bool isModuleConnected() const = 0;
    virtual const zu::ModuleDescription &description() const = 0;
    virtual QString moduleName() const = 0;
    // Nothing of another front-end reaches the module until release().
    virtual void hold() = 0;
    virtual void release() = 0;
    // Calls `done` once, maybe before it returns; never when the port's
    // session ends first (the run is then dropped with its callback).
    virtual void submit(const ModuleRequest &request, Completion done) = 0;
};

} // namespace core
