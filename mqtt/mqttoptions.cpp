/*
 * Carries a command line's plain broker options over into the client's settings, and settles which
 * id a robot goes by.
 */
#include "mqtt/mqttoptions.h"

#include "mqtt/mqttclient.h"

#include <QHostInfo>

namespace mqtt {

MqttSettings mqttSettings(const MqttOptions &options)
{
    MqttSettings settings;
    settings.url = options.url;
    settings.userName = options.user;
    settings.passwordFile = options.passwordFile;
    settings.caFile = options.caFile;
    settings.certFile = options.certFile;
    settings.keyFile = options.keyFile;
    // Zero or less leaves the keep-alive that a new MqttSettings starts with.
    if (options.keepAliveS > 0)
        settings.keepAliveSeconds = options.keepAliveS;
    return settings;
}

QString robotOrHostName(const QString &robot)
{
    return robot.isEmpty() ? QHostInfo::localHostName() : robot;
}

} // namespace mqtt
