#pragma once

#include "interpreter/exitcode.h"
#include "mqtt/mqttbridge.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace zuhost {

// The command line of zuhost, parsed: what to do (a session of commands, one
// command, watch, or the daemon), where to listen or which daemon to use, how
// long to wait, and how to print. A plain value; parse() never exits the
// program.
struct ZuhostOptions
{
    static constexpr quint16 kDefaultPort = 8080;
    static constexpr double kDefaultReplyTimeoutS = 5.0;
    static constexpr double kMaxTimeoutS = 86400.0; // one day
    static constexpr int kWaitForever = -1;
    // How long a command waits for the module by default (seconds): long
    // enough for a module on its way, short enough that a script without one
    // hears so. The prompt waits forever unless --wait-timeout is given.
    static constexpr double kDefaultWaitTimeoutS = 5.0;
    static constexpr int kDefaultWatchIntervalMs = 200;
    static constexpr int kMinWatchIntervalMs = 10;
    static constexpr int kMaxWatchIntervalMs = 3600 * 1000; // one hour

    enum class Action {
        Run,     // do what `mode` says
        Help,    // print helpText and exit 0
        Version, // print the version and exit 0
        Error,   // print `error` and exit with kExitUsage
    };

    enum class Mode {
        Session, // commands from -c, from standard input, or at the prompt
        Command, // the one command in commandWords
        Watch,   // watch watchComponent's watchObjects
        Serve,   // the daemon: hold the module for other zuhost commands
        Robots,  // --mqtt: every robot's state and module, from the broker
        Forget,  // --mqtt: clear the retired forgetRobot's retained topics
        Dashboard, // the web dashboard of every robot behind an MQTT broker
    };

    // Which of the daemon's lines it logs (--log-level): each level takes
    // those of the levels before it.
    enum class LogLevel {
        Error,   // what stops the daemon or a part of it
        Warning, // the module lost, its errors, clients refused
        Info,    // the module's comings, the broker, the dashboard (the default)
        Debug,   // also the broker client's repeated failures and its library's details
    };
    // The names of the levels, in the order of LogLevel.
    static QStringList logLevelNames();

    Action action = Action::Run;
    QString error;    // for Action::Error
    QString helpText; // for every action (for `zuhost help COMMAND`, that command's help)

    Mode mode = Mode::Session;
    QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 port = kDefaultPort;
    int waitTimeoutMs = int(kDefaultWaitTimeoutS * 1000); // kWaitForever: --wait-timeout forever
    bool waitTimeoutGiven =
        false; // --wait-timeout was given (the prompt and --mqtt wait otherwise)
    int replyTimeoutMs = int(kDefaultReplyTimeoutS * 1000);
    bool commandsGiven = false; // -c was given: run these, do not read standard input
    QStringList commands;       // the -c commands, split at ';' and in order
    QStringList commandWords;   // Mode::Command: the command and its words

    QString watchComponent;
    QStringList watchObjects; // empty: every object of the component
    int watchIntervalMs = kDefaultWatchIntervalMs;

    bool json = false;           // one JSON object per line
    bool quiet = false;          // results only: no listing, no events, no greetings
    bool allowNonFinite = false; // float writes may carry nan, inf, -inf
    bool standalone = false;     // listen for the module even where a daemon runs
    QString controlPath;         // --control: the daemon's socket; empty for the default

    // MQTT (docs/mqtt.md): serve bridges the module to this broker as robot
    // `robot`. Empty URL: no broker.
    QString mqttUrl;
    QString robot;       // empty: the host name
    QString forgetRobot; // forget: the retired robot whose retained topics go
    QString mqttCaFile;
    QString mqttCertFile;
    QString mqttKeyFile;
    QString mqttUser;
    QString mqttPasswordFile; // the password is never on the command line
    int mqttKeepAliveS = 0;   // 0: the client's default; the broker's will after 1.5 times it
    QString site;             // serve --site: the site broker's name in the status; empty: none
    QString configFile;       // --config: where the settings above came from, if anywhere
    LogLevel logLevel = LogLevel::Info; // serve: --log-level

    // The options a configuration file may set, as "NAME = VALUE" lines:
    // every option of serve, by its long name.
    static QStringList configKeys();
    // The web dashboard (serve, dashboard): --http ADDRESS:PORT, off when not given.
    bool httpEnabled = false;
    QHostAddress httpAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 httpPort = 0;
    QString httpTokenFile; // --http-token-file; empty: none on loopback, else generated
    QString dashboardMqttUrl; // dashboard: --mqtt, the broker of the fleet

    // Parses the arguments (the program name first, as from QCoreApplication).
    // Before the application object exists, helpText stays empty.
    static ZuhostOptions parse(const QStringList &arguments);
};

// The MQTT bridge's settings of `options`: the broker connection, the
// robot's name (default: the host name) and the reply timeout.
mqtt::MqttBridgeSettings bridgeSettings(const ZuhostOptions &options);

} // namespace zuhost
