#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace host {

// The command line of zuhost, parsed: where to listen, how long to wait, and
// the commands to run. A plain value; parse() never exits the program.
struct ZuhostOptions
{
    static constexpr quint16 kDefaultPort = 8080;
    static constexpr double kDefaultReplyTimeoutS = 5.0;
    static constexpr double kMaxTimeoutS = 86400.0; // one day
    static constexpr int kWaitForever = -1;

    enum class Action {
        Run,     // listen and run the commands
        Help,    // print helpText and exit 0
        Version, // print the version and exit 0
        Error,   // print `error` and exit with kExitUsage
    };

    // Exit codes of the command.
    static constexpr int kExitOk = 0;
    static constexpr int kExitFailed = 1;   // a command failed, or the module sent malformed input
    static constexpr int kExitUsage = 2;    // the command line is wrong
    static constexpr int kExitNoModule = 3; // cannot listen, or no module came in time

    Action action = Action::Run;
    QString error;    // for Action::Error
    QString helpText; // for every action

    QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 port = kDefaultPort;
    int waitTimeoutMs = kWaitForever;
    int replyTimeoutMs = int(kDefaultReplyTimeoutS * 1000);
    bool commandsGiven = false; // -c was given: run these, do not read standard input
    QStringList commands;       // the -c commands, split at ';' and in order

    // Parses the arguments (the program name first, as from QCoreApplication).
    static ZuhostOptions parse(const QStringList &arguments);
};

} // namespace host
