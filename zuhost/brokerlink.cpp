/*
 * Opens a client's MQTT link to a robot's module, hands it out as a session::ModuleLink, turns a
 * missing module into an exit code and disconnects at the end. Objects come from open(); link(),
 * reportNoModule() and finish() rely on the m_mqtt it sets.
 */
#include "zuhost/brokerlink.h"

#include "fleet/mqttlink.h"
#include "interpreter/exitcode.h"
#include "interpreter/resultoutput.h"
#include "mqtt/mqttclient.h"
#include "mqtt/mqttoptions.h"
#include "session/runtocompletion.h"
#include "zuhost/zuhostoptions.h"

#include <QLoggingCategory>

namespace zuhost {

void quietBrokerClient()
{
    // setFilterRules() replaces the rules set by an earlier call and does not add to them.
    QLoggingCategory::setFilterRules(QStringLiteral("zu.mqtt.info=false"));
}

BrokerLink::BrokerLink() = default;

BrokerLink::~BrokerLink() = default;

std::unique_ptr<BrokerLink> BrokerLink::open(const ClientOptions &options,
                                             interpreter::ResultOutput &printer, int *exitCode)
{
    quietBrokerClient();
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    std::unique_ptr<BrokerLink> opened(new BrokerLink);
    opened->m_mqtt = std::make_unique<fleet::MqttLink>(mqtt::mqttSettings(options.mqtt),
                                                       mqtt::robotOrHostName(options.robot));
    QString error;
    if (!opened->m_mqtt->start(&error)) {
        printer.problem(interpreter::kExitUsage, error);
        *exitCode = interpreter::kExitUsage;
        return nullptr;
    }
    return opened;
}

session::ModuleLink &BrokerLink::link()
{
    return *m_mqtt;
}

int BrokerLink::moduleWaitMs(const ClientOptions &options) const
{
    return options.waitTimeoutGiven ? options.waitTimeoutMs : int(session::ModuleLink::kWaitForever);
}

int BrokerLink::reportNoModule(interpreter::ResultOutput &printer, int waitTimeoutMs) const
{
    // The link's own reason is printed, so the length of the wait plays no part.
    Q_UNUSED(waitTimeoutMs)
    printer.problem(interpreter::kExitRobot, m_mqtt->unavailableReason());
    return interpreter::kExitRobot;
}

void BrokerLink::finish()
{
    // One of the top level's waits, at most as long as a robot's status.
    session::runToCompletion(
        [this](const session::Finish &closed) { m_mqtt->disconnectFromBroker(closed); },
        fleet::MqttLink::kStatusWaitMs);
}

} // namespace zuhost
