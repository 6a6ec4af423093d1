#pragma once

#include "zuhost/clientlink.h"

#include <memory>

namespace fleet {
class MqttLink;
}

namespace zuhost {

struct ClientOptions;

// A client's broker connection is no news of its own: the commands' output
// says what went wrong. For the rest of the process.
void quietBrokerClient();

// The module of robot --robot as a client reaches it through an MQTT
// broker (`zuhost --mqtt URL`). Without --wait-timeout a robot that the
// broker reports away or without a module fails at once (MqttLink's own
// rule). Owns the MQTT link.
class BrokerLink : public ClientLink
{
    Q_OBJECT

public:
    ~BrokerLink() override;

    // Starts connecting to the broker; null after telling `printer` why not,
    // with the exit code in `exitCode`.
    static std::unique_ptr<BrokerLink> open(const ClientOptions &options,
                                            interpreter::ResultOutput &printer, int *exitCode);

    session::ModuleLink &link() override;
    int moduleWaitMs(const ClientOptions &options) const override;
    int reportNoModule(interpreter::ResultOutput &printer, int waitTimeoutMs) const override;
    // The broker told that this client goes, before the process ends.
    void finish() override;

private:
    BrokerLink();

    std::unique_ptr<fleet::MqttLink> m_mqtt;
};

} // namespace zuhost
