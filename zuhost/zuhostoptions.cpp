/*
 * Turns an argument list, and the settings file that --config names, into one ZuhostOptions value:
 * what to do (run, help, version or report an error) and, for a run, the mode with its own group
 * of settings. The file's settings become ordinary options placed ahead of the typed ones, words
 * are sorted from options, and QCommandLineParser reads the result. parse() then checks the values
 * shared by the modes before it picks the mode from the first word. The first problem found ends
 * the work and comes back as Action::Error with its text. helperProgram() reads the finished value
 * to name the separate program, if any, that runs the mode.
 */
#include "zuhost/zuhostoptions.h"

#include "interpreter/commandhelp.h"
#include "interpreter/commandinterpreter.h"
#include "mqtt/fleetcommand.h"
#include "web/httpaddress.h"
#include "zutools/valueformat.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

namespace zuhost {

namespace {

constexpr int kMsPerSecond = 1000;
// --mqtt-keepalive's bounds (seconds): MQTT's field holds up to 65535.
constexpr int kMinKeepAliveS = 5;
// The two bounds are also spelled out as digits in the help of --mqtt-keepalive and in parse()'s
// error text, so a change here has to be made there too.
constexpr int kMaxKeepAliveS = 65535;
// The words of --wait-timeout for no limit.
const QStringList kForeverWords{QStringLiteral("forever"), QStringLiteral("inf")};

// A positive number of seconds, at most kMaxTimeoutS, in milliseconds.
bool parseSeconds(const QString &text, int &ms)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds > 0.0) || seconds > ZuhostOptions::kMaxTimeoutS)
        return false;
    // The cast cuts off fractions of a millisecond, so 1.2345 s becomes 1234 ms. Something as
    // small as 0.0004 s would become 0, which is no longer a positive time; qMax lifts it to 1.
    ms = qMax(1, int(seconds * kMsPerSecond));
    return true;
}

// parse() passes this text through QString::arg() to put the command overview where %1 stands, so
// a further % followed by a digit would be taken as another placeholder. It is read as Latin-1;
// keep it plain ASCII.
const char kDescription[] =
    "Talks to a module over its host link. Without COMMAND it runs commands from\n"
    "-c or, one per line, from standard input; at a terminal it gives a prompt\n"
    "(zuhost> ) with line editing, history and completion, prints events as they\n"
    "arrive and waits for a lost module to come back. With COMMAND it runs that\n"
    "one command and exits. The commands:\n"
    "%1"
    "When a daemon (zuhost serve) holds the module's connection for the port, the\n"
    "commands go through its control socket ($XDG_RUNTIME_DIR/zuhost/PORT.sock, for\n"
    "root without XDG_RUNTIME_DIR /run/zuhost/PORT.sock); otherwise zuhost listens\n"
    "itself and waits for the module. A -c list or a piped script runs through a\n"
    "daemon without another client's requests in between.\n"
    "COMPONENT is a name or an id (decimal or 0x...). META is a number or one of\n"
    "value, typed1..typed4, text1..text4, number, textlist. VALUE follows the\n"
    "object's type: a number for a float or an integer (a leading + allowed), text\n"
    "for a text, hexadecimal digit pairs for a byte array. Quote a word holding\n"
    "blanks or ';' as \"...\" (escapes \\\" \\\\ \\n \\r \\t \\xNN \\uNNNN \\UNNNNNNNN\n"
    "inside).\n"
    "With -c or a pipe zuhost stops at the first failure; at a terminal it goes on.\n"
    "Exit codes:\n"
    "  0  done\n"
    "  1  the module refused a request (a reply status other than ok, also a\n"
    "     component or object the module itself does not know), or a drive read\n"
    "     back another frame than it asked for\n"
    "  2  wrong command line, command or value, or a component or object that is\n"
    "     not in the module's description (nothing is sent)\n"
    "  3  cannot listen, no module within --wait-timeout, or the module went away\n"
    "  4  no reply within --reply-timeout\n"
    "  5  the daemon is gone, its control socket was left behind, or another daemon\n"
    "     serves the port\n"
    "  6  the module sent malformed input\n"
    "  7  (--mqtt) the robot is not connected or its module is absent\n"
    "With --mqtt URL the commands reach the module of robot --robot (default: the\n"
    "host name) through an MQTT broker; `zuhost --mqtt URL robots` lists every\n"
    "robot the broker knows, with its state and module, and `zuhost --mqtt URL\n"
    "forget ROBOT` clears the retained topics of a robot that is offline or whose\n"
    "connection is broken (docs/mqtt.md); `zuhost --mqtt URL history ROBOT` prints\n"
    "the states and commands a fleet dashboard on this machine recorded of it\n"
    "(--history, --since; docs/history.md).";

// Options and words, told apart before QCommandLineParser sees them: from
// the command word on, a word with one '-' that is no option of ours is a
// word of the command (a negative number such as -0.5 or -inf).
QStringList separateWords(const QStringList &arguments, const QList<QCommandLineOption> &options)
{
    // Finds the option an argument names: "--port" and "--port=80" both look up "port", and "-c"
    // looks up "c". A single dash with more than one character after it, such as "-inf" or "-0.5",
    // names none. The pointer returned points into the options list and is good only as long as
    // that list is unchanged.
    auto find = [&options](const QString &argument) -> const QCommandLineOption * {
        QString name;
        if (argument.startsWith(QLatin1String("--")))
            name = argument.mid(2).section(QLatin1Char('='), 0, 0);
        else if (argument.startsWith(QLatin1Char('-')) && argument.size() == 2)
            name = argument.mid(1);
        else
            return nullptr;
        for (const QCommandLineOption &option : options) {
            if (option.names().contains(name))
                return &option;
        }
        return nullptr;
    };

    // The first argument is the program's name, which QCommandLineParser::parse() expects at the
    // front and skips. value(0) yields an empty string for an empty list, where at(0) would be out
    // of range.
    QStringList optionArguments{arguments.value(0)};
    QStringList words;
    bool onlyWords = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // After a bare "--" each argument is a word, even one spelled like an option of ours. The
        // "--" itself is dropped here, since the return puts in one of its own.
        if (onlyWords) {
            words << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            onlyWords = true;
            continue;
        }
        // A lone "-" is a word, not an option.
        const bool looksLikeOption = argument.startsWith(QLatin1Char('-')) && argument.size() > 1;
        const QCommandLineOption *option = looksLikeOption ? find(argument) : nullptr;
        // Before the first word, an unknown "-x" stays with the options, so the parser reports it.
        // After it, "-0.5" in "write motor speed -0.5" is a value and becomes a word, while a
        // known "-q" is still an option there. An unknown "--name" is an option in both places, so
        // a mistyped long option is an error and not a word.
        const bool wordOfCommand = !looksLikeOption || (!words.isEmpty() && !option &&
                                                        !argument.startsWith(QLatin1String("--")));
        if (wordOfCommand) {
            words << argument;
            continue;
        }
        optionArguments << argument;
        // An option that takes a value brings the next argument along, whatever it looks like;
        // otherwise the 80 of "--port 80" would be counted as a command word. With "--port=80" the
        // value is already inside. Where nothing follows, the option goes alone and the parser
        // reports the missing value.
        if (option && !option->valueName().isEmpty() && !argument.contains(QLatin1Char('=')) &&
            i + 1 < arguments.size())
            optionArguments << arguments.at(++i);
    }
    // The "--" keeps the parser from reading words with a leading '-' as options. So "zuhost write
    // m x -0.5 --port 7" becomes "zuhost --port 7 -- write m x -0.5", and options may stand
    // before, between or after the words.
    return optionArguments + QStringList{QStringLiteral("--")} + words;
}

// The words of a one-shot command, checked before anything connects.
bool checkCommandWords(const QStringList &words, QString *error)
{
    struct Shape
    {
        const char *name;
        // Both limits count the words after the command, while metaAt indexes the whole list with
        // the command at 0. For read, 2 to 3 words follow and the optional META is the third of
        // them, so metaAt is also 3.
        int minWords;
        int maxWords;
        int metaAt; // index of an optional META word, or -1
    };
    // A command listed here must be known to CommandHelp as well: the usage error below
    // dereferences the entry found for it without a check for null.
    static const Shape shapes[] = {
        {"list", 0, 0, -1}, {"ping", 0, 0, -1},  {"read", 2, 3, 3},
        {"write", 3, 4, 4}, {"drive", 2, 2, -1}, {"describe", 0, 2, -1},
    };
    // Commands match in any case; the messages for a word that matches none quote it as it was
    // typed.
    const QString command = words.first().toLower();
    for (const Shape &shape : shapes) {
        if (command != QLatin1String(shape.name))
            continue;
        // For "read motor" count is 1, below read's minimum of 2, so the usage text is returned.
        // "read motor speed value" gives 3 and goes on to the META check.
        const int count = words.size() - 1;
        if (count < shape.minWords || count > shape.maxWords) {
            *error = QStringLiteral("usage: zuhost %1").arg(interpreter::CommandHelp::find(command)->usage);
            return false;
        }
        // The number is parsed only to refuse a bad META early and is then dropped; parse() hands
        // on the words themselves. Where parseMeta() fails, the message is the one it wrote to
        // error.
        qint32 meta = 0;
        if (shape.metaAt > 0 && words.size() > shape.metaAt &&
            !zu::valueformat::parseMeta(words.at(shape.metaAt), meta, error))
            return false;
        return true;
    }
    *error = interpreter::CommandHelp::find(command)
                 ? QStringLiteral("'%1' is no command of its own; run it with -c or at the prompt")
                       .arg(words.first())
                 : QStringLiteral("unknown command '%1' (see zuhost --help)").arg(words.first());
    // Two cases end here: a command that CommandHelp knows but that has no one-shot form, and a
    // word it does not know. Help, serve, watch and the fleet's commands do not come this far,
    // since parse() handles them first.
    return false;
}

// The value given to --config in the arguments, or empty.
QString configArgument(const QStringList &arguments)
{
    // This search runs ahead of the real parsing because the file's settings must be in the
    // argument list before the parser sees it. With several --config the last one counts, which is
    // also how the parser picks a value.
    QString path;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--"))
            break;
        // A --config at the very end has no value to take; path stays as it was, and the parser
        // later reports the missing value.
        if (argument == QLatin1String("--config") && i + 1 < arguments.size())
            path = arguments.at(++i);
        else if (argument.startsWith(QLatin1String("--config=")))
            path = argument.mid(int(qstrlen("--config=")));
    }
    return path;
}

// A configuration file as options ("--NAME=VALUE"), to stand before the
// command line's own so that those win. Lines "NAME = VALUE" (or "NAME
// VALUE"); '#' begins a comment line; blank lines are skipped.
bool readConfig(const QString &path, QStringList *out, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("--config: cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // Fetched once for the whole file, both to check each key and to list the permitted names in
    // the error.
    const QStringList keys = ZuhostOptions::configKeys();
    int number = 0;
    while (!file.atEnd()) {
        // Counted before blank lines and comments are skipped, so the number in an error is the
        // line's place in the file, starting from 1.
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The first '=' is looked for before any blank, so "port = 7000" splits at the '=' and a
        // value may hold further '=' signs. Only a line with no '=' at all splits at its first
        // blank. A value that contains '=' therefore needs the "NAME = VALUE" form.
        int split = line.indexOf(QLatin1Char('='));
        if (split < 0)
            split = line.indexOf(QRegularExpression(QStringLiteral("\\s")));
        // A line with no separator is all key and has an empty value. "port" alone thus gets the
        // error about a missing value, and "prot" alone the one about an unknown setting, since
        // the key is checked first.
        const QString key = (split < 0 ? line : line.left(split)).trimmed();
        const QString value = split < 0 ? QString() : line.mid(split + 1).trimmed();
        if (!keys.contains(key)) {
            *error = QStringLiteral("%1:%2: unknown setting '%3' (%4)")
                         .arg(path)
                         .arg(number)
                         .arg(key, keys.join(QStringLiteral(", ")));
            return false;
        }
        if (value.isEmpty()) {
            *error = QStringLiteral("%1:%2: '%3' has no value").arg(path).arg(number).arg(key);
            return false;
        }
        *out << QStringLiteral("--%1=%2").arg(key, value);
    }
    // Each setting went out as a single "--NAME=VALUE" argument. In that form separateWords() does
    // not take the following argument for its value, and a value with a leading '-' is not
    // mistaken for an option.
    return true;
}

} // namespace

// The settings a file may hold, used by readConfig() and in the help of --config. Each name must
// be the long name of an option that parse() defines, because it is turned into "--NAME=VALUE".
// Options missing here, such as --since, --interval and -c, can come only from the command line,
// and parse() relies on that where it refuses them without asking for their source.
QStringList ZuhostOptions::configKeys()
{
    return {QStringLiteral("listen"),          QStringLiteral("port"),
            QStringLiteral("control"),         QStringLiteral("reply-timeout"),
            QStringLiteral("log-level"),       QStringLiteral("http"),
            QStringLiteral("http-token-file"), QStringLiteral("mqtt"),
            QStringLiteral("robot"),           QStringLiteral("mqtt-ca"),
            QStringLiteral("mqtt-cert"),       QStringLiteral("mqtt-key"),
            QStringLiteral("mqtt-user"),       QStringLiteral("mqtt-password-file"),
            QStringLiteral("mqtt-keepalive"),  QStringLiteral("site"),
            QStringLiteral("history"),         QStringLiteral("history-days"),
            QStringLiteral("history-bytes")};
}

// Works in a fixed order: define the options, merge the file, parse, answer help and version,
// check the shared values into locals, then choose the mode. Dashboard, serve, help and the
// fleet's requests fill their own part and return. The session, watch and one-shot commands run on
// to the end, where the client part is filled.
ZuhostOptions ZuhostOptions::parse(const QStringList &arguments)
{
    ZuhostOptions options;

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QString::fromLatin1(kDescription).arg(interpreter::CommandHelp::overview()));
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("One command to run, with its words."),
                                 QStringLiteral("[COMMAND [WORD...]]"));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Displays this help."));
    const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                           QStringLiteral("Displays version information."));
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("Address to listen on for the module (an IPv4 or IPv6 address, or "
                       "localhost or any). Default: 127.0.0.1."),
        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("TCP port to listen on for the module, 0 for any free port; also picks "
                       "the daemon for that port. Default: %1.")
            .arg(kDefaultPort),
        QStringLiteral("port"), QString::number(kDefaultPort));
    const QCommandLineOption commandOption(
        {QStringLiteral("c"), QStringLiteral("command")},
        QStringLiteral("Run these commands (separated by ';') instead of reading standard input. "
                       "May be given several times; the commands run in order."),
        QStringLiteral("commands"));
    // Unlike --reply-timeout, this option gets no default value of its own: the default is set
    // further down, together with a flag that says whether the user chose a time. That flag lets
    // the modes treat an unset limit differently, as the prompt does.
    const QCommandLineOption waitOption(
        QStringLiteral("wait-timeout"),
        QStringLiteral("Wait at most this many seconds for the module to connect (also through "
                       "a daemon that has none yet), or 'forever'. Default: %1; at the prompt "
                       "forever.")
            .arg(kDefaultWaitTimeoutS),
        QStringLiteral("seconds"));
    const QCommandLineOption replyOption(
        QStringLiteral("reply-timeout"),
        QStringLiteral("Wait at most this many seconds for each reply. Default: %1.")
            .arg(kDefaultReplyTimeoutS),
        QStringLiteral("seconds"), QString::number(kDefaultReplyTimeoutS));
    const QCommandLineOption jsonOption(
        QStringLiteral("json"),
        QStringLiteral("Print every result, event, refusal and error as one JSON object per "
                       "line on standard output."));
    const QCommandLineOption quietOption(
        {QStringLiteral("q"), QStringLiteral("quiet")},
        QStringLiteral("Print only results: no listing, no events, no greetings."));
    const QCommandLineOption nonFiniteOption(
        QStringLiteral("allow-nonfinite"),
        QStringLiteral("Let float writes carry nan, inf and -inf (refused otherwise: they reach "
                       "a motor controller as they are)."));
    const QCommandLineOption standaloneOption(
        QStringLiteral("standalone"),
        QStringLiteral("Listen for the module even where a daemon serves the port."));
    const QCommandLineOption controlOption(
        QStringLiteral("control"),
        QStringLiteral("The daemon's control socket, instead of the default for the port."),
        QStringLiteral("path"));
    const QCommandLineOption intervalOption(
        QStringLiteral("interval"),
        QStringLiteral("watch: read the objects every this many milliseconds (at least %1). "
                       "Default: %2.")
            .arg(kMinWatchIntervalMs)
            .arg(kDefaultWatchIntervalMs),
        QStringLiteral("ms"));
    const QCommandLineOption mqttOption(
        QStringLiteral("mqtt"),
        QStringLiteral("An MQTT broker (mqtt://HOST:PORT, or mqtts://HOST:PORT for TLS): serve "
                       "bridges the module to it, the commands and robots go through it, "
                       "dashboard shows its fleet; see docs/mqtt.md."),
        QStringLiteral("url"));
    const QCommandLineOption robotOption(
        QStringLiteral("robot"),
        QStringLiteral("The robot id under zu/v1/ at the broker. Default: the host name."),
        QStringLiteral("id"));
    const QCommandLineOption mqttCaOption(
        QStringLiteral("mqtt-ca"),
        QStringLiteral("mqtts: the CA certificates (PEM) of the broker's certificate."),
        QStringLiteral("file"));
    const QCommandLineOption mqttCertOption(
        QStringLiteral("mqtt-cert"),
        QStringLiteral("mqtts: a client certificate (PEM), with --mqtt-key."),
        QStringLiteral("file"));
    const QCommandLineOption mqttKeyOption(
        QStringLiteral("mqtt-key"),
        QStringLiteral("mqtts: the client certificate's unencrypted key (PEM)."),
        QStringLiteral("file"));
    const QCommandLineOption mqttUserOption(QStringLiteral("mqtt-user"),
                                            QStringLiteral("The user name at the broker."),
                                            QStringLiteral("name"));
    const QCommandLineOption mqttPasswordOption(
        QStringLiteral("mqtt-password-file"),
        QStringLiteral("The broker password: the first line of this file."),
        QStringLiteral("file"));
    const QCommandLineOption keepAliveOption(
        QStringLiteral("mqtt-keepalive"),
        QStringLiteral("The MQTT keep-alive in seconds (5 to 65535; default 30): a robot cut "
                       "off is reported connection-broken after 1.5 times it."),
        QStringLiteral("seconds"));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral("Read settings from this file, one 'NAME = VALUE' per line (%1); the "
                       "command line wins. The service reads /etc/zuhost/zuhost.conf.")
            .arg(configKeys().join(QStringLiteral(", "))),
        QStringLiteral("file"));
    // The list feeds separateWords() as well as both parsers. An option that is defined but not
    // added here or in the second batch below would be refused as unknown, and its value would be
    // counted among the words.
    QList<QCommandLineOption> all{
        helpOption,       versionOption,  listenOption,   portOption,     commandOption,
        waitOption,       replyOption,    jsonOption,     quietOption,    nonFiniteOption,
        standaloneOption, controlOption,  intervalOption, mqttOption,     robotOption,
        mqttCaOption,     mqttCertOption, mqttKeyOption,  mqttUserOption, mqttPasswordOption,
        configOption,     keepAliveOption};
    const QCommandLineOption httpOption(
        QStringLiteral("http"),
        QStringLiteral("serve, dashboard: the web dashboard on this address and port "
                       "(ADDRESS:PORT, [IPV6]:PORT or a bare PORT for loopback). Any address "
                       "but loopback needs a token (--http-token-file or a generated one)."),
        QStringLiteral("address:port"));
    const QCommandLineOption httpTokenOption(
        QStringLiteral("http-token-file"),
        QStringLiteral("The dashboard's token: the first line of this file (owner-only)."),
        QStringLiteral("file"));
    const QCommandLineOption logLevelOption(
        QStringLiteral("log-level"),
        QStringLiteral("serve: which of the daemon's lines it logs: %1 (each takes those "
                       "before it). Default: info.")
            .arg(logLevelNames().join(QStringLiteral(", "))),
        QStringLiteral("level"));
    const QCommandLineOption siteOption(
        QStringLiteral("site"),
        QStringLiteral("serve --mqtt: the site whose broker the robot connects to, named in its "
                       "status, so that controllers show it unreachable while the site's link "
                       "to the central broker is down (docs/mqtt.md)."),
        QStringLiteral("name"));
    const QCommandLineOption historyOption(
        QStringLiteral("history"),
        QStringLiteral("serve --http, dashboard, --mqtt URL history: where the fleet's history "
                       "is kept, a file (SQLite) or a postgresql://USER@HOST:PORT/DBNAME URL, or "
                       "off. Default: history.sqlite (serve) or fleet-history.sqlite (dashboard, "
                       "and what history reads) in $STATE_DIRECTORY, $XDG_STATE_HOME/zuhost or "
                       "~/.local/state/zuhost (docs/history.md)."),
        QStringLiteral("location"));
    const QCommandLineOption historyDaysOption(
        QStringLiteral("history-days"),
        QStringLiteral("serve --http, dashboard: the history's rows older than this many days "
                       "go (0: none by age). Default: %1.")
            .arg(history::kDefaultRetentionDays),
        QStringLiteral("days"));
    const QCommandLineOption historyBytesOption(
        QStringLiteral("history-bytes"),
        QStringLiteral("serve --http, dashboard: the history's oldest rows go while it is "
                       "larger than this many bytes (0: no bound). Default: %1 (1 GiB).")
            .arg(history::kDefaultRetentionBytes),
        QStringLiteral("bytes"));
    const QCommandLineOption sinceOption(
        QStringLiteral("since"),
        QStringLiteral("--mqtt URL history: from this time on, ISO 8601 or a time ago such as "
                       "90s, 30m, 1h, 7d. Default: 1d."),
        QStringLiteral("time"));
    all << httpOption << httpTokenOption << logLevelOption << siteOption << historyOption
        << historyDaysOption << historyBytesOption << sinceOption;
    // The help text has to be made after this, as it lists the options the parser knows at that
    // moment.
    parser.addOptions(all);
    // Qt's help text names the program from the application's arguments:
    // parsed before the application exists (to tell the mode), there is none.
    if (QCoreApplication::instance())
        options.helpText = parser.helpText();

    // Returns a copy of options as filled so far, marked as an error, so that each check can end
    // parse() with a single return.
    auto fail = [&options](const QString &why) {
        options.action = Action::Error;
        options.error = why;
        return options;
    };

    QStringList effective = arguments;
    const QString configPath = configArgument(arguments);
    if (!configPath.isEmpty()) {
        QStringList fromFile;
        QString error;
        if (!readConfig(configPath, &fromFile, &error))
            return fail(error);
        // Inserted from index 1 on, behind the program's name and in the file's order. The parser
        // returns the last value of a repeated option: with "port = 7000" in the file and "--port
        // 8000" typed, the list reads --port=7000 --port 8000, and 8000 wins.
        for (int i = 0; i < fromFile.size(); ++i)
            effective.insert(1 + i, fromFile.at(i));
    }
    // parse() only reports a failure, where process() would print a message and end the program
    // itself.
    if (!parser.parse(separateWords(effective, all)))
        return fail(parser.errorText());
    // The command line alone, to tell its options from the file's: a
    // setting of the file that belongs to another command than this one is
    // left unused rather than refused.
    QCommandLineParser commandLine;
    // This second parse needs no check of its own: the same arguments have just been accepted as
    // part of the larger list.
    commandLine.addOptions(all);
    commandLine.parse(separateWords(arguments, all));
    // True for a setting that the file gives and the user did not type. Defaults do not count as
    // set. With "http = 8080" in the file, "zuhost ping" ignores it, while "zuhost --http 8080
    // ping" is refused because the user asked for something ping does not have.
    auto fromFileOnly = [&](const QCommandLineOption &option) {
        return parser.isSet(option) && !commandLine.isSet(option);
    };
    // Help and version come before the checks of values, so "--help --port abc" still shows the
    // help. An unknown option or an unreadable settings file has already ended parse() by now.
    // Where both are given, help wins.
    if (parser.isSet(helpOption)) {
        options.action = Action::Help;
        return options;
    }
    if (parser.isSet(versionOption)) {
        options.action = Action::Version;
        return options;
    }
    // Set ahead of the checks below so that an error from one of them also carries the choice of
    // JSON output.
    options.json = parser.isSet(jsonOption);

    // What the modes share, read once; each mode's struct takes its part below.
    ConnectionOptions connection;
    // The two names are matched in any case and become fixed addresses; no name is looked up. Any
    // other text must be a literal IPv4 or IPv6 address, so a host name is refused.
    const QString address = parser.value(listenOption);
    if (address.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        connection.listenAddress = QHostAddress(QHostAddress::LocalHost);
    else if (address.compare(QLatin1String("any"), Qt::CaseInsensitive) == 0)
        connection.listenAddress = QHostAddress(QHostAddress::Any);
    else if (!connection.listenAddress.setAddress(address))
        return fail(QStringLiteral("--listen: '%1' is not an IP address").arg(address));

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok, 10);
    // toUInt() already fails for "-1" and for "80x"; the comparison catches 65536 and above, which
    // the cast to 16 bits would wrap around. Port 0 passes here, and serve puts a further
    // condition on it.
    if (!ok || port > 0xFFFF)
        return fail(QStringLiteral("--port: '%1' is not a port number from 0 to 65535")
                        .arg(parser.value(portOption)));
    connection.port = quint16(port);

    // The default holds unless --wait-timeout replaces it. parseSeconds() writes to it only on
    // success, and "forever" is stored as the kWaitForever marker rather than as a long time.
    int waitTimeoutMs = int(kDefaultWaitTimeoutS * kMsPerSecond);
    bool waitTimeoutGiven = false;
    if (parser.isSet(waitOption)) {
        const QString wait = parser.value(waitOption);
        if (kForeverWords.contains(wait, Qt::CaseInsensitive))
            waitTimeoutMs = kWaitForever;
        else if (!parseSeconds(wait, waitTimeoutMs))
            return fail(QStringLiteral("--wait-timeout: '%1' is not a number of seconds above 0 "
                                       "or 'forever'")
                            .arg(wait));
        waitTimeoutGiven = true;
    }
    int replyTimeoutMs = 0;
    // The option's default takes the same path as a typed value, so it must lie within
    // parseSeconds()' limits as well.
    if (!parseSeconds(parser.value(replyOption), replyTimeoutMs))
        return fail(QStringLiteral("--reply-timeout: '%1' is not a number of seconds above 0")
                        .arg(parser.value(replyOption)));

    connection.standalone = parser.isSet(standaloneOption);
    if (parser.isSet(controlOption)) {
        connection.controlPath = parser.value(controlOption);
        // Catches "--control=": an empty path further on means that none was given, and the
        // default socket for the port would quietly be used instead.
        if (connection.controlPath.isEmpty())
            return fail(QStringLiteral("--control: the path is empty"));
        if (connection.standalone)
            return fail(QStringLiteral("--standalone and --control exclude each other"));
    }

    // The broker: serve's bridge, a client's way to its robot, the fleet's
    // requests, or the dashboard's fleet, by the mode.
    mqtt::MqttOptions mqtt;
    mqtt.url = parser.value(mqttOption);
    const QString robot = parser.value(robotOption);
    mqtt.caFile = parser.value(mqttCaOption);
    mqtt.certFile = parser.value(mqttCertOption);
    mqtt.keyFile = parser.value(mqttKeyOption);
    mqtt.user = parser.value(mqttUserOption);
    mqtt.passwordFile = parser.value(mqttPasswordOption);
    // Broker options without a broker are refused only where no settings file is named. A file may
    // well hold "robot = ..." without an mqtt line, and that must not stop a command that uses no
    // broker.
    if (mqtt.url.isEmpty() &&
        (parser.isSet(robotOption) || parser.isSet(mqttUserOption) || parser.isSet(mqttCaOption) ||
         parser.isSet(mqttCertOption) || parser.isSet(mqttKeyOption) ||
         parser.isSet(mqttPasswordOption)) &&
        configPath.isEmpty())
        return fail(QStringLiteral("the --mqtt-... and --robot options need --mqtt URL"));
    // Without the option, keepAliveS keeps the default that MqttOptions gives it.
    if (parser.isSet(keepAliveOption)) {
        const int seconds = parser.value(keepAliveOption).toInt(&ok);
        if (!ok || seconds < kMinKeepAliveS || seconds > kMaxKeepAliveS)
            return fail(QStringLiteral("--mqtt-keepalive: '%1' is not a number of seconds from 5 "
                                       "to 65535")
                            .arg(parser.value(keepAliveOption)));
        mqtt.keepAliveS = seconds;
    }
    // Looks at the merged values, so a user name from the file goes with a password file from the
    // command line, and the other way round.
    if (!mqtt.passwordFile.isEmpty() && mqtt.user.isEmpty())
        return fail(QStringLiteral("--mqtt-password-file needs --mqtt-user"));
    // Comparing the two emptiness tests refuses exactly the cases with one file but not the other;
    // both or neither pass.
    if (mqtt.certFile.isEmpty() != mqtt.keyFile.isEmpty())
        return fail(QStringLiteral("--mqtt-cert and --mqtt-key go together"));

    ScriptOptions script;
    // Kept apart from the list itself, so that a -c that yields no commands can still be told from
    // no -c at all, which means standard input or the prompt.
    script.commandsGiven = parser.isSet(commandOption);
    for (const QString &value : parser.values(commandOption)) {
        QString error;
        QStringList commands;
        // One -c may hold several commands: -c "ping; list" -c "read a b" adds two and then one,
        // in the order typed. A value that cannot be split ends parse() before anything runs.
        if (!interpreter::CommandInterpreter::splitCommands(value, commands, &error))
            return fail(QStringLiteral("-c: %1").arg(error));
        script.commands += commands;
    }

    const QStringList words = parser.positionalArguments();
    // value(0) gives an empty string where there are no words, so the comparisons below need no
    // test for an empty list.
    const QString command = words.value(0).toLower();
    const bool dashboardCommand = command == QLatin1String("dashboard");
    const bool serveCommand = command == QLatin1String("serve");
    // An http line in the file is meant for serve and the dashboard. For other commands it is
    // passed over, and httpEnabled stays false as if it were absent.
    const bool httpUnused = !serveCommand && !dashboardCommand && fromFileOnly(httpOption);
    bool httpEnabled = false;
    web::HttpOptions http;
    if (parser.isSet(httpOption) && !httpUnused) {
        if (command != QLatin1String("serve") && !dashboardCommand)
            return fail(QStringLiteral("--http belongs to serve and dashboard"));
        QString error;
        if (!web::parseHttpAddress(parser.value(httpOption), http.address, http.port, &error))
            return fail(QStringLiteral("--http: %1").arg(error));
        httpEnabled = true;
    }
    // The token file is passed over only together with an unused http setting, and only if it too
    // comes from the file alone. Typed on the command line for such a command, it meets
    // httpEnabled false and is refused.
    if (parser.isSet(httpTokenOption) && !(httpUnused && fromFileOnly(httpTokenOption))) {
        if (!httpEnabled)
            return fail(QStringLiteral("--http-token-file needs --http"));
        http.tokenFile = parser.value(httpTokenOption);
    }
    LogLevel logLevel = LogLevel::Info;
    // The condition skips a level that comes from the file while another command than serve runs.
    // A typed level reaches the refusal below.
    if (parser.isSet(logLevelOption) && !(!serveCommand && fromFileOnly(logLevelOption))) {
        if (!serveCommand)
            return fail(QStringLiteral("--log-level belongs to serve"));
        const int level = logLevelNames().indexOf(parser.value(logLevelOption).toLower());
        if (level < 0)
            return fail(
                QStringLiteral("--log-level: '%1' is not one of %2")
                    .arg(parser.value(logLevelOption), logLevelNames().join(QStringLiteral(", "))));
        // The position in logLevelNames() is used directly as the enum's value, so the names must
        // stand in the order of LogLevel's enumerators, counted from 0.
        logLevel = LogLevel(level);
    }
    QString site; // serve --site
    // Follows the same rule as --log-level: from the file it is ignored outside serve, typed it is
    // refused. Within serve it also needs a broker, and it must fit in one level of a topic, since
    // a name that spans several would change the shape of the topic.
    if (parser.isSet(siteOption) && !(!serveCommand && fromFileOnly(siteOption))) {
        if (!serveCommand)
            return fail(QStringLiteral("--site belongs to serve"));
        if (mqtt.url.isEmpty())
            return fail(QStringLiteral("--site needs --mqtt URL"));
        QString reason;
        if (!mqtt::fleet::isValidTopicLevel(parser.value(siteOption), &reason))
            return fail(QStringLiteral("--site: '%1' is no name of one topic level: %2")
                            .arg(parser.value(siteOption), reason));
        site = parser.value(siteOption);
    }
    // The history of serve --http, the dashboard and --mqtt URL history.
    const bool historyCommand = command == QLatin1String("history");
    // Serve counts only with its dashboard on. This is why --http has to be settled first:
    // httpEnabled is final by now.
    const bool keepsHistory = (serveCommand && httpEnabled) || dashboardCommand;
    recorder::HistoryOptions historyOptions;
    if (parser.isSet(historyOption) &&
        !(!keepsHistory && !historyCommand && fromFileOnly(historyOption))) {
        if (!keepsHistory && !historyCommand)
            return fail(QStringLiteral("--history belongs to serve --http, dashboard and history"));
        const QString location = parser.value(historyOption);
        if (location.isEmpty())
            return fail(QStringLiteral("--history: give a file, a postgresql:// URL or off"));
        // Compared exactly, case included; any other text is taken as a location. The history
        // command has nothing to read when it is off, so there even an "off" from the file is an
        // error. Without --history both fields keep their defaults.
        if (location == QLatin1String(recorder::HistoryOptions::kOff)) {
            if (historyCommand)
                return fail(QStringLiteral("history --history off: there is nothing to read"));
            historyOptions.enabled = false;
        } else {
            historyOptions.location = location;
        }
    }
    struct Retention
    {
        // Held by reference so that the loop can tell below, by address, which of the two options
        // it is handling.
        const QCommandLineOption &option;
        // The largest value accepted. The one for days also keeps the later cast to int within
        // range; the one for bytes is 2 to the 50th, 1125899906842624.
        qint64 max;
    };
    for (const Retention &retention : {Retention{historyDaysOption, 36600},
                                       Retention{historyBytesOption, qint64(1) << 50}}) {
        // The history command only reads, so it does not count as keeping a history here:
        // retention settings from the file are passed over for it, and typed ones are refused.
        if (!parser.isSet(retention.option) || (!keepsHistory && fromFileOnly(retention.option)))
            continue;
        const QString name = retention.option.names().constFirst();
        if (!keepsHistory)
            return fail(QStringLiteral("--%1 belongs to serve --http and dashboard").arg(name));
        bool whole = false;
        const qint64 value = parser.value(retention.option).toLongLong(&whole);
        // toLongLong() fails for "7.5" and for an empty text. 0 is allowed and, as the options'
        // help says, turns that limit off.
        if (!whole || value < 0 || value > retention.max)
            return fail(QStringLiteral("--%1: '%2' is not a whole number from 0 to %3")
                            .arg(name, parser.value(retention.option))
                            .arg(retention.max));
        if (&retention.option == &historyDaysOption)
            historyOptions.retentionDays = int(value);
        else
            historyOptions.retentionBytes = value;
    }
    // Needs no test for its source, as "since" is not among the settings a file may hold.
    if (parser.isSet(sinceOption) && !historyCommand)
        return fail(QStringLiteral("--since belongs to history"));
    if (dashboardCommand) {
        if (words.size() > 1)
            return fail(QStringLiteral("dashboard takes no words ('%1')").arg(words.at(1)));
        // Both parts are required, and either may come from the settings file.
        if (!parser.isSet(mqttOption) || !httpEnabled)
            return fail(QStringLiteral("usage: zuhost dashboard --mqtt URL --http ADDRESS:PORT"));
        options.mode = Mode::Dashboard;
        options.dashboard.mqtt = mqtt;
        options.dashboard.http = http;
        options.dashboard.replyTimeoutMs = replyTimeoutMs;
        options.dashboard.history = historyOptions;
        return options;
    }
    // Words name one command and -c gives a list; neither has an obvious place before the other,
    // so the mixture is refused rather than ordered.
    if (!words.isEmpty() && script.commandsGiven)
        return fail(QStringLiteral("give commands either with -c or as words, not both ('%1')")
                        .arg(words.first()));
    if (parser.isSet(intervalOption) && command != QLatin1String("watch"))
        return fail(QStringLiteral("--interval belongs to watch"));

    // The fleet's requests: the broker and how long to wait for it.
    auto fleetMode = [&](Mode mode) {
        // The robots, forget and history branches return right after this call, so options.client
        // keeps its defaults for them. That is why json and quiet are copied into the fleet part,
        // from which the broker program sets up its console.
        options.mode = mode;
        options.fleet.mqtt = mqtt;
        options.fleet.waitTimeoutMs = waitTimeoutMs;
        options.fleet.waitTimeoutGiven = waitTimeoutGiven;
        options.fleet.json = options.json;
        options.fleet.quiet = parser.isSet(quietOption);
    };
    if (words.isEmpty()) {
        // The prompt, a pipe and -c all share this mode; which one it becomes is not decided here,
        // beyond passing on whether -c was given. Control then goes on to the client part at the
        // end.
        options.mode = Mode::Session;
        options.script = script;
    } else if (command == QLatin1String("help")) {
        if (words.size() > 2)
            return fail(QStringLiteral("usage: zuhost help [COMMAND]"));
        options.action = Action::Help;
        // With no command named, the general help text made earlier stays in place. "help read"
        // replaces it with the text of that one command.
        if (words.size() == 2) {
            const interpreter::CommandHelp::Entry *entry = interpreter::CommandHelp::find(words.at(1));
            if (!entry)
                return fail(QStringLiteral("no command '%1' (see zuhost --help)").arg(words.at(1)));
            options.helpText = interpreter::CommandHelp::commandText(*entry);
        }
        return options;
    } else if (command == QLatin1String("serve")) {
        if (words.size() > 1)
            return fail(QStringLiteral("serve takes no words ('%1')").arg(words.at(1)));
        if (connection.standalone)
            return fail(QStringLiteral("serve is the daemon; --standalone means none"));
        // With port 0 the system picks the port, so a socket path built from the port would not be
        // known to the clients. An explicit path removes that dependence.
        if (connection.port == 0 && connection.controlPath.isEmpty())
            return fail(QStringLiteral("serve --port 0 needs --control PATH: the default socket "
                                       "is named by the port"));
        options.mode = Mode::Serve;
        serve::ServeOptions &serve = options.serve;
        serve.listenAddress = connection.listenAddress;
        serve.port = connection.port;
        serve.controlPath = connection.controlPath;
        serve.replyTimeoutMs = replyTimeoutMs;
        serve.logLevel = logLevel;
        serve.httpEnabled = httpEnabled;
        serve.http = http;
        serve.mqtt = mqtt;
        serve.robot = robot;
        serve.site = site;
        serve.history = historyOptions;
        // Passes on the path and not the contents, which have already been merged into the values
        // above; it is empty where no --config was given.
        serve.configFile = configPath;
        return options;
    } else if (command == QLatin1String("robots")) {
        if (mqtt.url.isEmpty())
            return fail(QStringLiteral("robots needs --mqtt URL"));
        if (words.size() > 1)
            return fail(QStringLiteral("robots takes no words ('%1')").arg(words.at(1)));
        fleetMode(Mode::Robots);
        return options;
    } else if (command == QLatin1String("forget")) {
        if (mqtt.url.isEmpty())
            return fail(QStringLiteral("forget needs --mqtt URL"));
        if (words.size() != 2)
            return fail(QStringLiteral("usage: zuhost --mqtt URL forget ROBOT"));
        fleetMode(Mode::Forget);
        // The robot to forget is the word after the command. The value of --robot is not used for
        // it.
        options.fleet.forgetRobot = words.at(1);
        return options;
    } else if (historyCommand) {
        if (mqtt.url.isEmpty())
            return fail(QStringLiteral("history needs --mqtt URL"));
        if (words.size() != 2)
            return fail(QStringLiteral("usage: zuhost --mqtt URL history ROBOT [--since TIME]"));
        fleetMode(Mode::History);
        // As with forget, the robot is taken from the word and not from --robot.
        options.fleet.historyRobot = words.at(1);
        options.fleet.history = historyOptions;
        // Read by the history mode against its clock (recorder::parseSince).
        options.fleet.historySince = parser.isSet(sinceOption) ? parser.value(sinceOption)
                                                               : QStringLiteral("1d");
        return options;
    } else if (command == QLatin1String("watch")) {
        // One word after the command is enough: "watch motor" gives a component and an empty list
        // of objects, while "watch motor speed current" gives motor and the two objects.
        if (words.size() < 2)
            return fail(QStringLiteral("usage: zuhost %1").arg(interpreter::CommandHelp::find(command)->usage));
        options.mode = Mode::Watch;
        options.watch.component = words.at(1);
        options.watch.objects = words.mid(2);
        options.watch.intervalMs = kDefaultWatchIntervalMs;
        if (parser.isSet(intervalOption)) {
            const int interval = parser.value(intervalOption).toInt(&ok);
            // Reuses ok from the port check; toInt() sets it afresh. Both ends of the range are
            // accepted, and the message takes them from the constants.
            if (!ok || interval < kMinWatchIntervalMs || interval > kMaxWatchIntervalMs)
                return fail(QStringLiteral("--interval: '%1' is not a number of milliseconds "
                                           "from %2 to %3")
                                .arg(parser.value(intervalOption))
                                .arg(kMinWatchIntervalMs)
                                .arg(kMaxWatchIntervalMs));
            options.watch.intervalMs = interval;
        }
    } else {
        QString error;
        // Whatever is not a mode of its own must be a one-shot command. Checking it now means that
        // a usage error or an unknown command shows at once, not after a wait for the module.
        if (!checkCommandWords(words, &error))
            return fail(error);
        options.mode = Mode::Command;
        // The whole list goes on, with the command still first and in the case it was typed.
        options.commandWords = words;
    }

    // A client mode: how it reaches the module, waits and prints.
    ClientOptions &client = options.client;
    // Only the session, watch and one-shot commands arrive here. A setting read for the client
    // modes has to be copied in this block, or it is lost when the locals go.
    client.connection = connection;
    client.mqtt = mqtt;
    client.robot = robot;
    client.waitTimeoutMs = waitTimeoutMs;
    client.waitTimeoutGiven = waitTimeoutGiven;
    client.replyTimeoutMs = replyTimeoutMs;
    client.json = options.json;
    client.quiet = parser.isSet(quietOption);
    client.allowNonFinite = parser.isSet(nonFiniteOption);
    return options;
}

// The name returned must match the program whose main() accepts this mode: zuhost-dashboard takes
// only Mode::Dashboard, and zuhost-mqtt only what isBrokerClient() accepts; each turns down the
// rest. An empty name stands for no separate program, as for help, version and errors.
QString ZuhostOptions::helperProgram() const
{
    if (action != Action::Run)
        return QString();
    // Serve and dashboard are settled by mode before the broker test, since both can carry a
    // broker URL of their own and still belong to their own programs.
    if (mode == Mode::Serve)
        return QStringLiteral("zuhost-serve");
    if (mode == Mode::Dashboard)
        return QStringLiteral("zuhost-dashboard");
    if (isBrokerClient())
        return QStringLiteral("zuhost-mqtt");
    return QString();
}

} // namespace zuhost
