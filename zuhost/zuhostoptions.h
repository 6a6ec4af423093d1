#pragma once

#include "recorder/historyoptions.h"

#include "interpreter/exitcode.h"
#include "mqtt/mqttoptions.h"
#include "serve/serveoptions.h"
#include "web/httpaddress.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace zuhost {

// How a client finds the module: through the daemon's control socket for
// the port (or --control), or, where none runs or with --standalone, by
// listening itself on listenAddress:port.
struct ConnectionOptions
{
    QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 port = serve::ServeOptions::kDefaultPort;
    QString controlPath; // --control: the daemon's socket; empty for the default
    bool standalone = false; // listen for the module even where a daemon runs
};

// What every client mode (one command, -c, a pipe, the prompt, watch)
// shares: how it reaches the module (directly or, with --mqtt, the robot's
// through a broker), how long it waits, and how it prints.
struct ClientOptions
{
    static constexpr int kMsPerSecond = 1000;
    static constexpr int kWaitForever = -1;
    // How long a command waits for the module by default (seconds): long
    // enough for a module on its way, short enough that a script without one
    // hears so. The prompt waits forever unless --wait-timeout is given.
    static constexpr double kDefaultWaitTimeoutS = 5.0;

    ConnectionOptions connection;
    mqtt::MqttOptions mqtt; // set: through this broker, to robot `robot`
    QString robot;          // empty: the host name
    int waitTimeoutMs = int(kDefaultWaitTimeoutS * kMsPerSecond); // kWaitForever: forever
    bool waitTimeoutGiven = false; // --wait-timeout was given (the prompt and --mqtt wait otherwise)
    int replyTimeoutMs = int(serve::ServeOptions::kDefaultReplyTimeoutS * kMsPerSecond);
    bool json = false;           // one JSON object per line
    bool quiet = false;          // results only: no listing, no events, no greetings
    bool allowNonFinite = false; // float writes may carry nan, inf, -inf
};

// A session of commands (no command word): the -c commands, else standard
// input (a pipe, or the prompt at a terminal).
struct ScriptOptions
{
    bool commandsGiven = false; // -c was given: run these, do not read standard input
    QStringList commands;       // the -c commands, split at ';' and in order
};

// watch COMPONENT [OBJECT...]
struct WatchOptions
{
    static constexpr int kDefaultIntervalMs = 200;
    static constexpr int kMinIntervalMs = 10;
    static constexpr int kMaxIntervalMs = 3600 * 1000; // one hour

    QString component;
    QStringList objects; // empty: every object of the component
    int intervalMs = kDefaultIntervalMs;
};

// `zuhost --mqtt URL robots` and `zuhost --mqtt URL forget ROBOT`: a
// controller's requests to the broker itself.
struct FleetAdminOptions
{
    mqtt::MqttOptions mqtt;
    QString forgetRobot; // forget: the retired robot whose retained topics go
    QString historyRobot;       // history: whose states and commands are printed
    QString historySince;       // history: --since TIME, "1d" when not given
    recorder::HistoryOptions history; // history: where the fleet dashboard keeps it
    int waitTimeoutMs = ClientOptions().waitTimeoutMs;
    bool waitTimeoutGiven = false;
    bool json = false;
    bool quiet = false;
};

// `zuhost dashboard`: the web dashboard of every robot behind a broker.
struct DashboardOptions
{
    mqtt::MqttOptions mqtt; // the broker of the fleet
    web::HttpOptions http;
    int replyTimeoutMs = ClientOptions().replyTimeoutMs;
    recorder::HistoryOptions history; // the fleet's history (--history, --history-days, ...)
};

// The command line of zuhost, parsed: what to do (a session of commands, one
// command, watch, the daemon, the fleet's requests or its dashboard) and the
// options of that mode, in the mode's own struct; the others keep their
// defaults. A plain value; parse() never exits the program.
struct ZuhostOptions
{
    static constexpr quint16 kDefaultPort = serve::ServeOptions::kDefaultPort;
    static constexpr double kDefaultReplyTimeoutS = serve::ServeOptions::kDefaultReplyTimeoutS;
    static constexpr double kMaxTimeoutS = 86400.0; // one day
    static constexpr int kWaitForever = ClientOptions::kWaitForever;
    static constexpr double kDefaultWaitTimeoutS = ClientOptions::kDefaultWaitTimeoutS;
    static constexpr int kDefaultWatchIntervalMs = WatchOptions::kDefaultIntervalMs;
    static constexpr int kMinWatchIntervalMs = WatchOptions::kMinIntervalMs;
    static constexpr int kMaxWatchIntervalMs = WatchOptions::kMaxIntervalMs;

    enum class Action {
        Run,     // do what `mode` says
        Help,    // print helpText and exit 0
        Version, // print the version and exit 0
        Error,   // print `error` and exit with kExitUsage
    };

    enum class Mode {
        Session,   // client, script: commands from -c, from standard input, or at the prompt
        Command,   // client, commandWords: one command
        Watch,     // client, watch
        Serve,     // serve: the daemon, which holds the module for other zuhost commands
        Robots,    // fleet: every robot's state and module, from the broker
        Forget,    // fleet: clear the retired robot's retained topics
        Dashboard, // dashboard: the web dashboard of every robot behind an MQTT broker
        History,   // fleet: a robot's recorded states and commands, from the history
    };

    using LogLevel = serve::LogLevel;
    // The names of the levels, in the order of LogLevel.
    static QStringList logLevelNames() { return serve::logLevelNames(); }
    // The options a configuration file may set, as "NAME = VALUE" lines:
    // every option of serve, by its long name.
    static QStringList configKeys();

    Action action = Action::Run;
    QString error;    // for Action::Error
    QString helpText; // for every action (for `zuhost help COMMAND`, that command's help)
    bool json = false; // --json was given (an error is told in JSON too)

    Mode mode = Mode::Session;
    ClientOptions client;      // Session, Command, Watch
    ScriptOptions script;      // Session
    QStringList commandWords;  // Command: the command and its words
    WatchOptions watch;        // Watch
    serve::ServeOptions serve; // Serve
    FleetAdminOptions fleet;   // Robots, Forget
    DashboardOptions dashboard; // Dashboard

    // A client mode (Session, Command, Watch).
    bool isClient() const { return mode == Mode::Session || mode == Mode::Command || mode == Mode::Watch; }
    // A mode that talks to an MQTT broker as a controller: robots, forget,
    // and a client mode with --mqtt.
    bool isBrokerClient() const
    {
        return mode == Mode::Robots || mode == Mode::Forget || mode == Mode::History ||
               (isClient() && client.mqtt.isSet());
    }

    // The helper program the zuhost front door hands this command line to
    // (zuhost/helperprogram.h): "zuhost-serve" for the daemon,
    // "zuhost-dashboard", "zuhost-mqtt" for every --mqtt mode; empty for a
    // mode the front door runs itself and for help, the version or an error.
    QString helperProgram() const;

    // Parses the arguments (the program name first, as from QCoreApplication).
    // Before the application object exists, helpText stays empty.
    static ZuhostOptions parse(const QStringList &arguments);
};

} // namespace zuhost
