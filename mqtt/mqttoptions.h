#pragma once

#include <QString>

namespace mqtt {

struct MqttSettings;

// One broker connection as a command line gives it (--mqtt, --mqtt-ca,
// --mqtt-cert, --mqtt-key, --mqtt-user, --mqtt-password-file,
// --mqtt-keepalive): the robot's bridge, a controller's commands and the
// fleet dashboard each hold one. A plain value with no code of the client in
// it, so that a command line can be parsed without the client's library;
// empty url: no broker.
struct MqttOptions
{
    QString url;
    QString caFile;
    QString certFile;
    QString keyFile;
    QString user;
    QString passwordFile; // the password is never on the command line
    int keepAliveS = 0;   // seconds; 0: the client's default (the broker's will after 1.5 times it)

    bool isSet() const { return !url.isEmpty(); }
};

// The client's settings for `options` (the others at their defaults).
MqttSettings mqttSettings(const MqttOptions &options);
// The robot id a command line gives (--robot), or the host name when none.
QString robotOrHostName(const QString &robot);

} // namespace mqtt
