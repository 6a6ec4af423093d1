#pragma once

#include "mqtt/mqttoptions.h"
#include "recorder/historyoptions.h"
#include "web/httpaddress.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace serve {

// Which of the daemon's lines it logs (--log-level): each level takes those
// of the levels before it.
enum class LogLevel {
    Error,   // what stops the daemon or a part of it
    Warning, // the module lost, its errors, clients refused
    Info,    // the module's comings, the broker, the dashboard (the default)
    Debug,   // also the broker client's repeated failures and its library's details
};

// The names of the levels, in the order of LogLevel.
inline QStringList logLevelNames()
{
    return {QStringLiteral("error"), QStringLiteral("warning"), QStringLiteral("info"),
            QStringLiteral("debug")};
}

// `zuhost serve`'s settings, from its command line and configuration file:
// where the daemon listens for the module and on its control socket, the
// bound of each request, what it logs, and its dashboard and MQTT bridge.
// A plain value, filled by zuhost's parser; the daemon reads nothing else.
struct ServeOptions
{
    static constexpr quint16 kDefaultPort = 8080;       // the module's fixed port
    static constexpr double kDefaultReplyTimeoutS = 5.0; // seconds
    static constexpr int kMsPerSecond = 1000;

    QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 port = kDefaultPort;
    QString controlPath; // --control: the socket; empty for the default of the port
    int replyTimeoutMs = int(kDefaultReplyTimeoutS * kMsPerSecond);
    LogLevel logLevel = LogLevel::Info;

    bool httpEnabled = false; // --http: the web dashboard of the module
    web::HttpOptions http;
    recorder::HistoryOptions history; // the dashboard's history of the robot (with --http)

    // The MQTT bridge (docs/mqtt.md) to this broker as robot `robot`.
    mqtt::MqttOptions mqtt;
    QString robot; // empty: the host name
    QString site;  // --site: the site broker's name in the robot's status; empty: none

    QString configFile; // --config: where settings came from, if anywhere
};

} // namespace serve
