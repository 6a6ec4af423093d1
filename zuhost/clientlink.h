#pragma once

#include <QObject>
#include <QString>

namespace interpreter {
class ResultOutput;
}
namespace session {
class ModuleLink;
}

namespace zuhost {

struct ClientOptions;

// The module link a client mode runs on, once opened, with what differs
// between the ways to the module (a daemon, zuhost's own listener, a
// broker): how long to wait for the module, what to say when none came,
// how to greet it, and how to let it go. Owns the link.
class ClientLink : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual session::ModuleLink &link() = 0;
    // How long a command waits for the module (ms, or the link's kWaitForever).
    virtual int moduleWaitMs(const ClientOptions &options) const;
    // Says why no module came within `waitTimeoutMs` (or since) and returns
    // the exit code.
    virtual int reportNoModule(interpreter::ResultOutput &printer, int waitTimeoutMs) const = 0;
    // The daemon's control socket when the module is reached through one;
    // empty otherwise.
    virtual QString daemonPath() const { return QString(); }
    // The end of the run, the way to the module let go in order: a module
    // this zuhost holds itself comes back at once for the next host (its
    // loss not told); a broker is told that this client goes.
    virtual void finish() {}

signals:
    // The daemon the link went through is gone.
    void daemonLost(const QString &reason);
};

} // namespace zuhost
