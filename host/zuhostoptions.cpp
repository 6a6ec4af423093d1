/*
 * Turns the arguments of zuhost into one ZuhostOptions value. QCommandLineParser splits the
 * arguments, then parse() checks and converts the options one after another and stops at the first
 * that is wrong. Nothing is printed and nothing exits here: help, version and errors come back as
 * an action with the text to show, and acting on them is left to the caller. Fields not yet
 * reached at a failure keep their defaults, so only a result whose action is Run describes a
 * complete command line.
 */
#include "zuhostoptions.h"

#include "commandsession.h"

#include <QCommandLineParser>

namespace host {

namespace {

constexpr int kMsPerSecond = 1000;

// A positive number of seconds, at most kMaxTimeoutS, in milliseconds.
bool parseSeconds(const QString &text, int &ms)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds > 0.0) || seconds > ZuhostOptions::kMaxTimeoutS)
        return false;
    // int() cuts the fraction off, so 0.0004 s would become 0 ms; qMax() raises that to 1 and
    // keeps an accepted timeout above zero. 2.5 gives 2500, and the largest value, 86400 s, gives
    // 86400000, which fits an int. ms is written only on success, so a refused text leaves the
    // caller's default in place.
    ms = qMax(1, int(seconds * kMsPerSecond));
    return true;
}

} // namespace

ZuhostOptions ZuhostOptions::parse(const QStringList &arguments)
{
    ZuhostOptions options;

    QCommandLineParser parser;
    // The exit codes in this text restate kExitOk to kExitNoModule by number and have to change
    // along with them.
    parser.setApplicationDescription(QStringLiteral(
        "Waits for a module to connect, prints its components and objects, then runs\n"
        "commands from -c or, one per line, from standard input:\n"
        "  list                                 ask the module for its description\n"
        "  read COMPONENT OBJECT [META]         read a meta value (default: the value)\n"
        "  write COMPONENT OBJECT VALUE [META]  write a meta value\n"
        "  ping                                 check that the module answers\n"
        "  help                                 list the commands\n"
        "  quit                                 end zuhost\n"
        "COMPONENT is a name or an id (decimal or 0x...). META is a number or one of\n"
        "value, typed1..typed4, text1..text4, number, textlist. VALUE follows the\n"
        "object's type: a number for a float or an integer, text for a text,\n"
        "hexadecimal digit pairs for a byte array. Quote a word holding blanks or ';'\n"
        "as \"...\" (escapes \\\" \\\\ \\n \\r \\t \\xNN inside).\n"
        "With -c or a pipe zuhost stops at the first failure; at a terminal it goes on,\n"
        "prints events as they arrive and waits for a lost module to come back.\n"
        "Exit codes: 0 done, 1 a command failed or the module sent malformed input,\n"
        "2 wrong command line, 3 cannot listen or no module within --wait-timeout."));
    const QCommandLineOption helpOption(
        {QStringLiteral("h"), QStringLiteral("help")},
        QStringLiteral("Displays this help."));
    const QCommandLineOption versionOption(
        {QStringLiteral("v"), QStringLiteral("version")},
        QStringLiteral("Displays version information."));
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("Address to listen on (an IPv4 or IPv6 address, or localhost or any). "
                       "Default: 127.0.0.1."),
        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("TCP port to listen on, 0 for any free port. Default: %1.")
            .arg(kDefaultPort),
        QStringLiteral("port"), QString::number(kDefaultPort));
    const QCommandLineOption commandOption(
        {QStringLiteral("c"), QStringLiteral("command")},
        QStringLiteral("Run these commands (separated by ';') instead of reading standard input. "
                       "May be given several times; the commands run in order."),
        QStringLiteral("commands"));
    const QCommandLineOption waitOption(
        QStringLiteral("wait-timeout"),
        QStringLiteral("Wait at most this many seconds for the module to connect. Default: "
                       "forever."),
        QStringLiteral("seconds"));
    const QCommandLineOption replyOption(
        QStringLiteral("reply-timeout"),
        QStringLiteral("Wait at most this many seconds for each reply. Default: %1.")
            .arg(kDefaultReplyTimeoutS),
        QStringLiteral("seconds"), QString::number(kDefaultReplyTimeoutS));
    // isSet() and value() find only options added here, and the parser reports any other option on
    // the command line as unknown.
    parser.addOption(helpOption);
    parser.addOption(versionOption);
    parser.addOption(listenOption);
    parser.addOption(portOption);
    parser.addOption(commandOption);
    parser.addOption(waitOption);
    parser.addOption(replyOption);
    // Taken before parsing, so a result that reports an error carries the help text too.
    options.helpText = parser.helpText();

    auto fail = [&options](const QString &why) {
        options.action = Action::Error;
        options.error = why;
        return options;
    };

    // parse() only reports a wrong option, where process() would print the error and exit. An
    // unknown option is an error even next to --help, which is looked at after this.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    if (parser.isSet(helpOption)) {
        options.action = Action::Help;
        return options;
    }
    if (parser.isSet(versionOption)) {
        options.action = Action::Version;
        return options;
    }
    // Commands are taken from -c, not from bare words, so `zuhost list` ends here.
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'")
                        .arg(parser.positionalArguments().first()));

    const QString address = parser.value(listenOption);
    if (address.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        options.listenAddress = QHostAddress(QHostAddress::LocalHost);
    else if (address.compare(QLatin1String("any"), Qt::CaseInsensitive) == 0)
        options.listenAddress = QHostAddress(QHostAddress::Any);
    else if (!options.listenAddress.setAddress(address))
        return fail(QStringLiteral("--listen: '%1' is not an IP address").arg(address));

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok, 10);
    // The range is checked while the number is still a uint: narrowed first, 65536 would turn into
    // 0, which asks for any free port.
    if (!ok || port > 0xFFFF)
        return fail(QStringLiteral("--port: '%1' is not a port number from 0 to 65535")
                        .arg(parser.value(portOption)));
    options.port = quint16(port);

    // --wait-timeout has no default value, so it is parsed only when given; otherwise
    // waitTimeoutMs stays kWaitForever. --reply-timeout needs no such guard: its default goes
    // through parseSeconds() like a typed value, 5 giving 5000 ms.
    if (parser.isSet(waitOption) && !parseSeconds(parser.value(waitOption), options.waitTimeoutMs))
        return fail(QStringLiteral("--wait-timeout: '%1' is not a number of seconds above 0")
                        .arg(parser.value(waitOption)));
    if (!parseSeconds(parser.value(replyOption), options.replyTimeoutMs))
        return fail(QStringLiteral("--reply-timeout: '%1' is not a number of seconds above 0")
                        .arg(parser.value(replyOption)));

    // Taken from the option, not from the resulting list, so it is true even if splitting the -c
    // values yields no command.
    options.commandsGiven = parser.isSet(commandOption);
    for (const QString &value : parser.values(commandOption)) {
        QString error;
        QStringList commands;
        if (!CommandSession::splitCommands(value, commands, &error))
            return fail(QStringLiteral("-c: %1").arg(error));
        options.commands += commands;
    }
    return options;
}

} // namespace host
