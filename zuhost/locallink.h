#pragma once

#include "zuhost/clientlink.h"

#include <memory>

namespace control {
class ControlClient;
}
namespace session {
class ModuleListener;
}

namespace zuhost {

struct ConnectionOptions;

// The module as a client reaches it on this machine: through the daemon's
// control socket for the port (or --control), or, where no daemon serves it
// or with --standalone, by listening for the module itself. Owns the
// control client or the listener.
class LocalLink : public ClientLink
{
    Q_OBJECT

public:
    ~LocalLink() override;

    // Opens the link (connects to the daemon, or listens); null after telling
    // `printer` why not, with the exit code in `exitCode`.
    static std::unique_ptr<LocalLink> open(const ConnectionOptions &options,
                                           interpreter::ResultOutput &printer, int *exitCode);

    session::ModuleLink &link() override;
    int reportNoModule(interpreter::ResultOutput &printer, int waitTimeoutMs) const override;
    QString daemonPath() const override;
    void finish() override;

private:
    LocalLink();

    std::unique_ptr<control::ControlClient> m_client; // through a daemon
    std::unique_ptr<session::ModuleListener> m_server; // standalone
};

} // namespace zuhost
