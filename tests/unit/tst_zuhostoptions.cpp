// zuhost's command line: addresses, ports, timeouts, commands, help,
// version, the MQTT settings from the command line and a configuration
// file, each mode's options in its own struct, and the errors of a bad
// command line.
#include "zuhost/zuhostoptions.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using zuhost::ZuhostOptions;

// QTest::addColumn and QFETCH carry their values in a QVariant, so the type has to be known to
// Qt's meta type system. The tables that hold a Mode store it as an int instead and need no such
// declaration.
Q_DECLARE_METATYPE(ZuhostOptions::Action)

class TestZuhostOptions : public QObject
{
    Q_OBJECT

private slots:
    // QtTest pairs slots by name alone: the one ending in _data runs first and fills a table, then
    // its partner runs once for each row. If only one of the pair is renamed, the test loses its
    // rows and its QFETCH calls fail.
    void options_data();
    void options();
    void commandLines_data();
    void commandLines();
    void mqttSettings_data();
    void mqttSettings();
    void serveSettings_data();
    void serveSettings();
    // This slot has no _data partner, so it runs just once; its input is the configuration file
    // that gets installed.
    void installedFileShowsEverySetting();
    void dashboardOptions_data();
    void dashboardOptions();
    void historyOptions_data();
    void historyOptions();
    void rejectedCommandLines_data();
    void rejectedCommandLines();
    void eachModeFillsItsOwnStruct_data();
    void eachModeFillsItsOwnStruct();
};

// Rows that run a session, the mode taken when no command word is given. Each row streams its
// values in the order and with the exact types of the addColumn calls, because QtTest checks both
// while the test runs, not while it compiles.
void TestZuhostOptions::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<ZuhostOptions::Action>("action");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    // Both timeouts are expected in milliseconds, while the command line takes seconds.
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<int>("replyMs");
    // Kept apart from the list of commands, since an empty list alone cannot tell "no -c at all"
    // from "-c with nothing in it".
    QTest::addColumn<bool>("commandsGiven");
    QTest::addColumn<QStringList>("commands");

    using A = ZuhostOptions::Action;
    // A typed empty list, as a value streamed into a row has to match the column's QStringList.
    const QStringList none;
    QTest::newRow("defaults") << none << A::Run << "127.0.0.1" << 8080 << 5000 << 5000 << false
                              << none;
    QTest::newRow("listen and port")
        << QStringList{"--listen", "0.0.0.0", "--port", "9000"} << A::Run << "0.0.0.0" << 9000
        << 5000 << 5000 << false << none;
    // The name localhost is turned into the loopback address. Another host name is refused, as the
    // "bad address" row of rejectedCommandLines shows.
    QTest::newRow("localhost") << QStringList{"--listen", "localhost"} << A::Run << "127.0.0.1"
                               << 8080 << 5000 << 5000 << false << none;
    // Also covers the form with an equals sign, where option and value are one argument.
    QTest::newRow("ipv6") << QStringList{"--listen=::1"} << A::Run << "::1" << 8080 << 5000 << 5000
                          << false << none;
    // A session accepts port 0 as it is. Serve refuses it unless --control is given too, see
    // rejectedCommandLines.
    QTest::newRow("port 0") << QStringList{"--port", "0"} << A::Run << "127.0.0.1" << 0 << 5000
                            << 5000 << false << none;
    // Fractions of a second are kept: 2.5 becomes 2500 ms and 0.25 becomes 250 ms.
    QTest::newRow("timeouts") << QStringList{"--wait-timeout", "2.5", "--reply-timeout", "0.25"}
                              << A::Run << "127.0.0.1" << 8080 << 2500 << 250 << false << none;
    // The constant is cast because the column holds an int. It is a marker, not a length of time:
    // eachModeFillsItsOwnStruct expects it to print as -1.
    QTest::newRow("wait forever") << QStringList{"--wait-timeout", "forever"} << A::Run
                                  << "127.0.0.1" << 8080 << int(ZuhostOptions::kWaitForever) << 5000
                                  << false << none;
    // "inf" is a second spelling of "forever" and ends in the same marker value.
    QTest::newRow("wait inf") << QStringList{"--wait-timeout=inf"} << A::Run << "127.0.0.1" << 8080
                              << int(ZuhostOptions::kWaitForever) << 5000 << false << none;
    // Repeated -c and --command options add up. "ping; list" is split at the semicolon and trimmed
    // into two commands, then "quit" follows as the third.
    QTest::newRow("commands split and in order")
        << QStringList{"-c", "ping; list", "--command", "quit"} << A::Run << "127.0.0.1" << 8080
        << 5000 << 5000 << true << QStringList{"ping", "list", "quit"};
    // A semicolon inside double quotes does not split. The quotes stay in the command's text, so
    // two commands come out of this one argument, the first with its quotes intact.
    QTest::newRow("quoted ; stays")
        << QStringList{"-c", "write c o \"a;b\"; ping"} << A::Run << "127.0.0.1" << 8080 << 5000
        << 5000 << true << QStringList{"write c o \"a;b\"", "ping"};
    // The one row where commandsGiven is true and the list is empty.
    QTest::newRow("empty -c still means no standard input")
        << QStringList{"-c", ""} << A::Run << "127.0.0.1" << 8080 << 5000 << 5000 << true << none;
    // For help and version the values after the action only fill up the row; the test returns
    // before it compares them.
    QTest::newRow("help") << QStringList{"--help"} << A::Help << "127.0.0.1" << 8080 << 5000 << 5000
                          << false << none;
    // The port "x" alone would be an error, but -h later on the line still gives the help.
    QTest::newRow("help wins over errors") << QStringList{"--port", "x", "-h"} << A::Help
                                           << "127.0.0.1" << 8080 << 5000 << 5000 << false << none;
    QTest::newRow("version") << QStringList{"--version"} << A::Version << "127.0.0.1" << 8080
                             << 5000 << 5000 << false << none;
}

// Parses one row's arguments and compares the client and script structs. The program's name is put
// in front because parse expects the full argument list, as main gets it.
void TestZuhostOptions::options()
{
    QFETCH(QStringList, args);
    QFETCH(ZuhostOptions::Action, action);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(int, waitMs);
    QFETCH(int, replyMs);
    QFETCH(bool, commandsGiven);
    QFETCH(QStringList, commands);

    const ZuhostOptions o = ZuhostOptions::parse(QStringList{"zuhost"} + args);
    QCOMPARE(o.action, action);
    // The help text is there for each action tested here, a plain run included, not just for
    // --help.
    QVERIFY(!o.helpText.isEmpty());
    // Help and version end here, since no connection settings are expected of them.
    if (action != ZuhostOptions::Action::Run)
        return;
    QCOMPARE(o.mode, ZuhostOptions::Mode::Session);
    QCOMPARE(o.client.connection.listenAddress, QHostAddress(address));
    QCOMPARE(int(o.client.connection.port), port);
    QCOMPARE(o.client.waitTimeoutMs, waitMs);
    // The expected flag is worked out from the arguments and needs no column. "--wait-timeout 2.5"
    // contains "--wait", so true is expected; a row without the option expects false, whatever the
    // timeout's value is.
    QCOMPARE(o.client.waitTimeoutGiven,
             args.join(QLatin1Char(' ')).contains(QLatin1String("--wait")));
    QCOMPARE(o.client.replyTimeoutMs, replyMs);
    QCOMPARE(o.script.commandsGiven, commandsGiven);
    QCOMPARE(o.script.commands, commands);
}

// Covers how the words of a command are told from options, and which struct they end up in. The
// test compares only the columns that matter to the row's mode, so the rest of a row can hold
// filler.
void TestZuhostOptions::commandLines_data()
{
    using M = ZuhostOptions::Mode;
    QTest::addColumn<QStringList>("args");
    // Holds a Mode cast to int, or -1 for the row that asks for a command's help and so has no
    // mode to compare.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("words"); // the command's, or watch's component and objects
    QTest::addColumn<QString>("flags");     // j json, q quiet, s standalone, n allow-nonfinite
    QTest::addColumn<QString>("control");
    // Compared for watch rows only. The 200 in the other rows is not looked at.
    QTest::addColumn<int>("intervalMs");

    const QStringList none;
    QTest::newRow("session") << none << int(M::Session) << none << ""
                             << "" << 200;
    QTest::newRow("one read") << QStringList{"read", "gorvyMotorControl", "outControl"}
                              << int(M::Command)
                              << QStringList{"read", "gorvyMotorControl", "outControl"} << ""
                              << "" << 200;
    // "-0.5" starts with a dash but has to stay the value to write, while --json and -q after it
    // are still taken as options. So four words are left, and the flags are "jq".
    QTest::newRow("negative value is a word, options after it are options")
        << QStringList{"write", "c", "o", "-0.5", "--json", "-q"} << int(M::Command)
        << QStringList{"write", "c", "o", "-0.5"} << "jq"
        << "" << 200;
    // "-inf" must not be read as a bundle of short options. The meta word after it stays as the
    // fifth word, and an option placed before the command counts as well.
    QTest::newRow("-inf and a meta value")
        << QStringList{"--allow-nonfinite", "write", "c", "o", "-inf", "typed1"} << int(M::Command)
        << QStringList{"write", "c", "o", "-inf", "typed1"} << "n"
        << "" << 200;
    // The "--" itself is dropped from the words, and the --json after it becomes a plain word. The
    // empty flags column checks that JSON output was not switched on.
    QTest::newRow("-- ends the options")
        << QStringList{"write", "--", "c", "o", "--json"} << int(M::Command)
        << QStringList{"write", "c", "o", "--json"} << ""
        << "" << 200;
    // The first word after watch is the component, the others are objects. 10 ms is the shortest
    // interval accepted; 9 is refused in rejectedCommandLines.
    QTest::newRow("watch with interval")
        << QStringList{"watch", "gorvyMotorControl", "outControl", "inControlA", "--interval", "10"}
        << int(M::Watch) << QStringList{"gorvyMotorControl", "outControl", "inControlA"} << ""
        << "" << 10;
    // Without an object the list stays empty and the component is the only word. The interval then
    // has its default of 200 ms.
    QTest::newRow("watch every object")
        << QStringList{"watch", "c"} << int(M::Watch) << QStringList{"c"} << ""
        << "" << 200;
    // Serve keeps the socket's path in its own struct, so the test looks for it there and not
    // among the client's settings.
    QTest::newRow("serve with its socket")
        << QStringList{"serve", "--control", "/tmp/x.sock"} << int(M::Serve) << none << ""
        << "/tmp/x.sock" << 200;
    QTest::newRow("standalone") << QStringList{"--standalone", "ping"} << int(M::Command)
                                << QStringList{"ping"} << "s"
                                << "" << 200;
    QTest::newRow("help for one command") << QStringList{"help", "write"} << -1 << none << ""
                                          << "" << 0;
}

// Checks one row in the struct its mode fills. Help and serve return early, because the client
// checks at the end do not apply to them.
void TestZuhostOptions::commandLines()
{
    QFETCH(QStringList, args);
    QFETCH(int, mode);
    QFETCH(QStringList, words);
    QFETCH(QString, flags);
    QFETCH(QString, control);
    QFETCH(int, intervalMs);

    const ZuhostOptions o = ZuhostOptions::parse(QStringList{"zuhost"} + args);
    if (mode < 0) { // help for a command: its usage and example
        QCOMPARE(o.action, ZuhostOptions::Action::Help);
        // Only the start of the usage and of the example is compared, so the rest of the help can
        // be reworded without touching this test.
        QVERIFY2(o.helpText.startsWith(QLatin1String("usage: write COMPONENT OBJECT VALUE")),
                 qPrintable(o.helpText));
        QVERIFY(o.helpText.contains(QLatin1String("example: write gorvyMotorControl")));
        return;
    }
    QCOMPARE(o.action, ZuhostOptions::Action::Run);
    QCOMPARE(int(o.mode), mode);
    if (o.mode == ZuhostOptions::Mode::Serve) {
        QCOMPARE(o.serve.controlPath, control);
        return;
    }
    if (o.mode == ZuhostOptions::Mode::Watch) {
        // The component is put back in front of the objects to match the words column. For "watch
        // c" this gives the list with "c" alone, which also proves that no object was made up.
        QCOMPARE(QStringList{o.watch.component} + o.watch.objects, words);
        QCOMPARE(o.watch.intervalMs, intervalMs);
    } else {
        // A session row gets here too, and with its empty words column checks that no command word
        // was stored.
        QCOMPARE(o.commandWords, words);
    }
    // Each flag is checked both ways: a letter in the column demands true, a missing letter
    // demands false. An option that switches on a second flag by mistake is therefore caught.
    QCOMPARE(o.client.json, flags.contains('j'));
    QCOMPARE(o.client.quiet, flags.contains('q'));
    QCOMPARE(o.client.connection.standalone, flags.contains('s'));
    QCOMPARE(o.client.allowNonFinite, flags.contains('n'));
    QCOMPARE(o.client.connection.controlPath, control);
}

// The broker's settings from the command line, from a file and from both, with the combinations
// that are refused. A successful result is written as one line of six fields, so an empty field
// shows as two bars side by side.
void TestZuhostOptions::mqttSettings_data()
{
    // A single "-" stands for a --config that names a file which does not exist.
    QTest::addColumn<QString>("config"); // the file's text; empty: no --config
    QTest::addColumn<QStringList>("args");
    // url|robot|user|password file|keep-alive|mode, or the error
    QTest::addColumn<QString>("expected");

    // Uses the shortest keep-alive accepted, 5; the row "keep-alive too short" has 4 refused.
    QTest::newRow("command line") << "" << QStringList{"serve",      "--mqtt",
                                                       "mqtt://b:1", "--robot",
                                                       "r1",         "--mqtt-user",
                                                       "u",          "--mqtt-password-file",
                                                       "/p",         "--mqtt-keepalive",
                                                       "5"}
                                  << "mqtt://b:1|r1|u|/p|5|serve";
    // Shows what the file's syntax allows: an equals sign with or without blanks around it, a
    // blank alone between name and value, and blanks before the name. No keep-alive is set, so the
    // field shows 0.
    QTest::newRow("from the file, comments and blanks skipped")
        << "# the fleet\n\nmqtt = mqtts://broker:8883\nrobot robot7\n  mqtt-user = robot7\n"
           "mqtt-password-file=/etc/zuhost/pw\n"
        << QStringList{"serve"} << "mqtts://broker:8883|robot7|robot7|/etc/zuhost/pw|0|serve";
    // A setting given in both places is replaced one by one: the robot comes from the command
    // line, while the broker's URL still comes from the file.
    QTest::newRow("the command line wins")
        << "mqtt = mqtt://a\nrobot = r2\n"
        << QStringList{"serve", "--robot", "r3"} << "mqtt://a|r3|||0|serve";
    // With no URL the keep-alive field is left empty as well, so five bars stand before the mode.
    QTest::newRow("all comments: MQTT off") << "#mqtt = mqtt://a\n"
                                            << QStringList{"serve"} << "|||||serve";
    // The second field belongs to serve and is empty for the fleet's requests, so four bars stand
    // between the URL and the keep-alive.
    QTest::newRow("robots") << "" << QStringList{"--mqtt", "mqtt://a", "robots"}
                            << "mqtt://a||||0|robots";
    // After the leading "error:" the expected text starts with ":2:", the number of the line in
    // the file. The file's name comes before it in the message and is left out, as it differs from
    // run to run.
    QTest::newRow("unknown setting") << "mqtt = mqtt://a\nmqttt = x\n"
                                     << QStringList{"serve"} << "error::2: unknown setting 'mqttt'";
    QTest::newRow("setting without value") << "robot =\n"
                                           << QStringList{"serve"} << "error:'robot' has no value";
    QTest::newRow("no such file") << "-" << QStringList{"serve"} << "error:cannot read";
    // A password file is of no use without a user, and the pair is checked for a client command as
    // well as for serve.
    QTest::newRow("password file without user")
        << "" << QStringList{"--mqtt", "mqtt://a", "--mqtt-password-file", "/p", "ping"}
        << "error:needs --mqtt-user";
    QTest::newRow("certificate without key")
        << "" << QStringList{"--mqtt", "mqtts://a", "--mqtt-cert", "/c", "ping"}
        << "error:go together";
    QTest::newRow("keep-alive too short")
        << "" << QStringList{"--mqtt", "mqtt://a", "--mqtt-keepalive", "4", "ping"}
        << "error:--mqtt-keepalive";
    // A robot's name picks a robot behind a broker, so without a broker it is refused rather than
    // ignored.
    QTest::newRow("MQTT options without a broker")
        << "" << QStringList{"--robot", "r1", "ping"} << "error:need --mqtt URL";
    QTest::newRow("robots without a broker")
        << "" << QStringList{"robots"} << "error:robots needs --mqtt";
    QTest::newRow("forget") << "" << QStringList{"--mqtt", "mqtt://a", "forget", "r9"}
                            << "mqtt://a||||0|forget r9";
    QTest::newRow("forget without a broker")
        << "" << QStringList{"forget", "r9"} << "error:forget needs --mqtt";
    // Forget takes exactly one robot. None here and two in the last row both end in the usage
    // line.
    QTest::newRow("forget without a robot") << "" << QStringList{"--mqtt", "mqtt://a", "forget"}
                                            << "error:usage: zuhost --mqtt URL forget ROBOT";
    QTest::newRow("forget of two robots")
        << "" << QStringList{"--mqtt", "mqtt://a", "forget", "r8", "r9"}
        << "error:usage: zuhost --mqtt URL forget ROBOT";
}

// Writes the row's configuration to a file if it has one, parses, and compares either a part of
// the error or the six joined fields.
void TestZuhostOptions::mqttSettings()
{
    QFETCH(QString, config);
    QFETCH(QStringList, args);
    QFETCH(QString, expected);

    // A new directory for each row, removed with its contents when the row ends, so no row sees
    // another's file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList all{"zuhost"};
    if (config == QLatin1String("-")) {
        // The directory was just created and is empty, so this path cannot exist.
        all << "--config" << dir.filePath("missing.conf");
    } else if (!config.isEmpty()) {
        QFile file(dir.filePath("zuhost.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config.toUtf8());
        // Closing writes out what QFile still holds in its buffer. Parsing before this could read
        // an empty or cut file.
        file.close();
        all << "--config" << file.fileName();
    }
    const ZuhostOptions o = ZuhostOptions::parse(all + args);
    // The prefix "error:" is six characters long, so mid(6) leaves the text to look for. It is
    // searched for and not compared whole, because the message can hold the temporary file's path.
    if (expected.startsWith(QLatin1String("error:"))) {
        QCOMPARE(o.action, ZuhostOptions::Action::Error);
        QVERIFY2(o.error.contains(expected.mid(6)), qPrintable(o.error));
        return;
    }
    QVERIFY2(o.action == ZuhostOptions::Action::Run, qPrintable(o.error));
    const bool serve = o.mode == ZuhostOptions::Mode::Serve;
    // Forget adds the robot's name to the mode, which checks fleet.forgetRobot without a column of
    // its own.
    const QString mode = serve                                   ? QStringLiteral("serve")
                         : o.mode == ZuhostOptions::Mode::Robots ? QStringLiteral("robots")
                         : o.mode == ZuhostOptions::Mode::Forget
                             ? QStringLiteral("forget ") + o.fleet.forgetRobot
                             : QStringLiteral("other");
    // The broker of the mode: the bridge's, or the fleet's requests'.
    const mqtt::MqttOptions &broker = serve ? o.serve.mqtt : o.fleet.mqtt;
    // The keep-alive is shown only when there is a URL. This tells "no broker" (an empty field)
    // from "broker with the keep-alive not set" (0).
    const QString actual =
        QStringList{broker.url,
                    serve ? o.serve.robot : QString(),
                    broker.user,
                    broker.passwordFile,
                    broker.url.isEmpty() ? QString() : QString::number(broker.keepAliveS),
                    mode}
            .join(QLatin1Char('|'));
    QCOMPARE(actual, expected);
}

// One option's value as parsed, by its long name: serve's, or for a client
// the client's where it has the option (serve's others stay unset).
static QString settingText(const ZuhostOptions &o, const QString &name)
{
    const serve::ServeOptions &serve = o.serve;
    // Decides for the rest of the function which struct to read. Options that serve alone has are
    // read from the serve struct even for a client, which is how the "unused by a client" rows see
    // that they kept their defaults.
    const bool client = o.isClient();
    if (name == QLatin1String("listen"))
        return (client ? o.client.connection.listenAddress : serve.listenAddress).toString();
    if (name == QLatin1String("port"))
        return QString::number(client ? o.client.connection.port : serve.port);
    if (name == QLatin1String("control"))
        return client ? o.client.connection.controlPath : serve.controlPath;
    if (name == QLatin1String("reply-timeout"))
        return QString::number(client ? o.client.replyTimeoutMs : serve.replyTimeoutMs);
    // The level's number is used as an index into the list of names, so both have to keep the same
    // order. An index outside the list gives an empty text, which fails the comparison.
    if (name == QLatin1String("log-level"))
        return ZuhostOptions::logLevelNames().value(int(serve.logLevel));
    // Shown as address and port only if HTTP is switched on. The struct holds a loopback address
    // and port 0 even when it is off, and those must not pass for a setting.
    if (name == QLatin1String("http"))
        return serve.httpEnabled
                   ? QStringLiteral("%1:%2").arg(serve.http.address.toString()).arg(serve.http.port)
                   : QString();
    if (name == QLatin1String("http-token-file"))
        return serve.http.tokenFile;
    // Both kinds of mode hold the same type of broker settings, so the mqtt options below need no
    // further choice, except for the robot, which lies outside it.
    const mqtt::MqttOptions &mqtt = client ? o.client.mqtt : serve.mqtt;
    if (name == QLatin1String("mqtt"))
        return mqtt.url;
    if (name == QLatin1String("robot"))
        return client ? o.client.robot : serve.robot;
    if (name == QLatin1String("mqtt-ca"))
        return mqtt.caFile;
    if (name == QLatin1String("mqtt-cert"))
        return mqtt.certFile;
    if (name == QLatin1String("mqtt-key"))
        return mqtt.keyFile;
    if (name == QLatin1String("mqtt-user"))
        return mqtt.user;
    if (name == QLatin1String("mqtt-password-file"))
        return mqtt.passwordFile;
    if (name == QLatin1String("mqtt-keepalive"))
        return QString::number(mqtt.keepAliveS);
    if (name == QLatin1String("site"))
        return serve.site;
    // Reached for a name that has no branch above. The text equals no expected value, so a setting
    // added to the table but not to this function fails with a telling message.
    return QStringLiteral("(no such option)");
}

// Each row is a file's text, further arguments, and one setting to look at. Some options are
// accepted only together with others, which is why many rows hold more lines than the setting they
// test.
void TestZuhostOptions::serveSettings_data()
{
    QTest::addColumn<QString>("config"); // the file's text
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("setting");  // the option whose value is compared
    QTest::addColumn<QString>("expected"); // its value, or "error:" and a part of the error

    // Most rows need no argument but the mode; what they test comes from the file.
    const QStringList serve{"serve"};
    // Every option of serve, as a setting of the file.
    QTest::newRow("listen") << "listen = 0.0.0.0\n"
                            << serve << "listen"
                            << "0.0.0.0";
    QTest::newRow("port") << "port = 9000\n"
                          << serve << "port"
                          << "9000";
    QTest::newRow("control") << "control = /run/zuhost/a.sock\n"
                             << serve << "control"
                             << "/run/zuhost/a.sock";
    // The file uses seconds too, as the command line does: 0.25 is compared as 250 ms.
    QTest::newRow("reply-timeout") << "reply-timeout = 0.25\n"
                                   << serve << "reply-timeout"
                                   << "250";
    QTest::newRow("log-level") << "log-level = warning\n"
                               << serve << "log-level"
                               << "warning";
    // The file is still written and passed here, but empty. In mqttSettings an empty text means
    // that no --config is given at all.
    QTest::newRow("log-level by default") << "" << serve << "log-level"
                                          << "info";
    QTest::newRow("http") << "http = 0.0.0.0:8081\n"
                          << serve << "http"
                          << "0.0.0.0:8081";
    // A port without an address listens on loopback only. Reaching the server from other hosts
    // takes an explicit address, as in the row before.
    QTest::newRow("http, a bare port") << "http = 8081\n"
                                       << serve << "http"
                                       << "127.0.0.1:8081";
    // The http line is needed as well: a token file without it is an error, see "token file
    // without http".
    QTest::newRow("http-token-file") << "http = 8081\nhttp-token-file = /etc/zuhost/token\n"
                                     << serve << "http-token-file"
                                     << "/etc/zuhost/token";
    QTest::newRow("mqtt") << "mqtt = mqtt://b:1\n"
                          << serve << "mqtt"
                          << "mqtt://b:1";
    QTest::newRow("robot") << "mqtt = mqtt://b:1\nrobot = r1\n"
                           << serve << "robot"
                           << "r1";
    QTest::newRow("mqtt-ca") << "mqtt = mqtts://b\nmqtt-ca = /ca\n"
                             << serve << "mqtt-ca"
                             << "/ca";
    // Certificate and key are accepted only as a pair, so this row and the next share one file and
    // look at one half each.
    QTest::newRow("mqtt-cert") << "mqtt = mqtts://b\nmqtt-cert = /c\nmqtt-key = /k\n"
                               << serve << "mqtt-cert"
                               << "/c";
    QTest::newRow("mqtt-key") << "mqtt = mqtts://b\nmqtt-cert = /c\nmqtt-key = /k\n"
                              << serve << "mqtt-key"
                              << "/k";
    QTest::newRow("mqtt-user") << "mqtt = mqtt://b\nmqtt-user = u\n"
                               << serve << "mqtt-user"
                               << "u";
    QTest::newRow("mqtt-password-file") << "mqtt = mqtt://b\nmqtt-user = u\n"
                                           "mqtt-password-file = /p\n"
                                        << serve << "mqtt-password-file"
                                        << "/p";
    QTest::newRow("mqtt-keepalive") << "mqtt = mqtt://b\nmqtt-keepalive = 60\n"
                                    << serve << "mqtt-keepalive"
                                    << "60";
    QTest::newRow("site") << "mqtt = mqtt://b\nsite = north\n"
                          << serve << "site"
                          << "north";

    // The command line wins.
    QTest::newRow("port on the command line") << "port = 9000\n"
                                              << QStringList{"serve", "--port", "9001"} << "port"
                                              << "9001";
    // Here the option stands before the word serve, and it overrides the file just as one placed
    // after it does.
    QTest::newRow("http on the command line") << "http = 8081\n"
                                              << QStringList{"--http", "8082", "serve"} << "http"
                                              << "127.0.0.1:8082";
    QTest::newRow("log-level on the command line")
        << "log-level = debug\n"
        << QStringList{"serve", "--log-level", "error"} << "log-level"
        << "error";
    // 3 seconds in the file would be 3000 ms; the 1 from the command line wins and gives 1000.
    QTest::newRow("reply-timeout on the command line")
        << "reply-timeout = 3\n"
        << QStringList{"serve", "--reply-timeout=1"} << "reply-timeout"
        << "1000";

    // Bad values: the errors of the options.
    QTest::newRow("bad port") << "port = x\n"
                              << serve << "port"
                              << "error:--port: 'x'";
    // A bad value from the file is reported under the option's name with its dashes, the same as
    // if it had been typed.
    QTest::newRow("bad http") << "http = here\n"
                              << serve << "http"
                              << "error:--http: ";
    QTest::newRow("bad log-level")
        << "log-level = loud\n"
        << serve << "log-level"
        << "error:--log-level: 'loud' is not one of error, warning, info, debug";
    // Zero is refused, not taken to mean "no limit".
    QTest::newRow("bad reply-timeout") << "reply-timeout = 0\n"
                                       << serve << "reply-timeout"
                                       << "error:--reply-timeout";
    QTest::newRow("token file without http") << "http-token-file = /t\n"
                                             << serve << "http-token-file"
                                             << "error:--http-token-file needs --http";
    QTest::newRow("bad keep-alive") << "mqtt = mqtt://b\nmqtt-keepalive = 4\n"
                                    << serve << "mqtt-keepalive"
                                    << "error:--mqtt-keepalive";
    // The site has to be a single level, so a slash in it is refused and the message quotes the
    // value.
    QTest::newRow("site of two levels") << "mqtt = mqtt://b\nsite = a/b\n"
                                        << serve << "site"
                                        << "error:--site: 'a/b'";
    QTest::newRow("site without a broker") << "site = north\n"
                                           << serve << "site"
                                           << "error:--site needs --mqtt URL";
    // Typed for a client, --site is an error. The same setting in the file is passed over, see
    // "site unused by a client": one file can serve both the daemon and its clients.
    QTest::newRow("site on a client's command line")
        << "" << QStringList{"--mqtt", "mqtt://b", "--site", "north", "ping"} << "site"
        << "error:--site belongs to serve";

    // Unknown settings, and options that are no setting, still refused.
    QTest::newRow("misspelt") << "htpp = 8081\n"
                              << serve << "http"
                              << "error::1: unknown setting 'htpp'";
    QTest::newRow("wait-timeout is no setting") << "port = 9000\nwait-timeout = 3\n"
                                                << serve << "port"
                                                << "error::2: unknown setting 'wait-timeout'";
    // The setting column says port because the test demands a name the file knows, which json is
    // not. The error is all that is compared here.
    QTest::newRow("json is no setting") << "json = yes\n"
                                        << serve << "port"
                                        << "error::1: unknown setting 'json'";

    // A client reading the daemon's file leaves its serve settings unused.
    QTest::newRow("http unused by a client") << "http = 8081\nhttp-token-file = /t\n"
                                             << QStringList{"ping"} << "http"
                                             << "";
    // The file says debug, yet the expected value is the default, info: the client did not store
    // the daemon's level.
    QTest::newRow("log-level unused by a client") << "log-level = debug\n"
                                                  << QStringList{"ping"} << "log-level"
                                                  << "info";
    QTest::newRow("site unused by a client") << "mqtt = mqtt://b\nsite = north\n"
                                             << QStringList{"ping"} << "site"
                                             << "";
    // The port matters to a client as well, so it is taken from the file and not passed over like
    // the settings above.
    QTest::newRow("port used by a client") << "port = 9000\n"
                                           << QStringList{"ping"} << "port"
                                           << "9000";
}

// Differs from mqttSettings in that a file is written for each row, even an empty one, and that
// only the one named setting is compared.
void TestZuhostOptions::serveSettings()
{
    QFETCH(QString, config);
    QFETCH(QStringList, args);
    QFETCH(QString, setting);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("zuhost.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config.toUtf8());
    file.close();
    // Guards the table itself: a misspelt name in the setting column fails here, and so does a
    // setting that parse no longer takes from a file.
    QVERIFY(ZuhostOptions::configKeys().contains(setting));
    const ZuhostOptions o =
        ZuhostOptions::parse(QStringList{"zuhost", "--config", file.fileName()} + args);
    if (expected.startsWith(QLatin1String("error:"))) {
        QCOMPARE(o.action, ZuhostOptions::Action::Error);
        QVERIFY2(o.error.contains(expected.mid(6)), qPrintable(o.error));
        return;
    }
    QVERIFY2(o.action == ZuhostOptions::Action::Run, qPrintable(o.error));
    QCOMPARE(settingText(o, setting), expected);
}

void TestZuhostOptions::installedFileShowsEverySetting()
{
    // The installed file is all comments; each of its examples, made a
    // setting, is taken by serve, and every setting has one.
    QFile installed(QStringLiteral(ZUHOST_CONF));
    QVERIFY(installed.open(QIODevice::ReadOnly | QIODevice::Text));
    // Takes "#port = 9000" for an example and captures "port". Prose such as "# The port" is
    // passed over, because a blank follows the "#", and so is a name with nothing after the equals
    // sign.
    const QRegularExpression example(QStringLiteral("^#([a-z-]+) = \\S"));
    QStringList examples;
    QByteArray uncommented;
    while (!installed.atEnd()) {
        const QByteArray line = installed.readLine();
        // Each line has to be blank or start with "#" in its first column, so the file as
        // installed changes no default. The line still carries its line end, hence the trimming
        // before the test for blank.
        QVERIFY2(line.trimmed().isEmpty() || line.startsWith('#'), line.constData());
        const QRegularExpressionMatch match = example.match(QString::fromUtf8(line));
        if (match.hasMatch()) {
            examples << match.captured(1);
            // Drops the "#" and keeps the line end, so the examples stay one to a line in the new
            // file.
            uncommented += line.mid(1);
        }
    }
    QStringList keys = ZuhostOptions::configKeys();
    keys.sort();
    examples.sort();
    // Both lists are sorted, so the order in the file is free. A missing example, an unknown one
    // and a name shown twice all make the lists differ.
    QCOMPARE(examples, keys);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("zuhost.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(uncommented);
    file.close();
    // All examples are switched on at once, so they have to agree with each other too: a token
    // file needs http, a certificate needs its key.
    const ZuhostOptions o =
        ZuhostOptions::parse(QStringList{"zuhost", "--config", file.fileName(), "serve"});
    QVERIFY2(o.action == ZuhostOptions::Action::Run, qPrintable(o.error));
    QVERIFY(o.serve.httpEnabled);
    // 30 has to be the value of the file's example. With no setting the number would be 0, so this
    // shows that the example was really read.
    QCOMPARE(o.serve.mqtt.keepAliveS, 30);
}

// The same history options serve three modes: serve with --http and dashboard, which have a
// history of their own, and history, which reads one. For refused rows only the arguments, the
// mode and the last column count.
void TestZuhostOptions::historyOptions_data()
{
    using M = ZuhostOptions::Mode;
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("mode"); // -1: refused
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("location");
    QTest::addColumn<int>("days");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("extra"); // history: the robot and --since; refused: the error's words

    // The defaults come from the history library's constants, so changing them there needs no
    // change in these rows.
    const int days = history::kDefaultRetentionDays;
    const qint64 bytes = history::kDefaultRetentionBytes;
    // The shortest accepted command line for dashboard, which needs both a broker and an HTTP
    // port. The rows add their options to it.
    const QStringList fleet{"dashboard", "--mqtt", "mqtt://b", "--http", "8091"};
    QTest::newRow("serve --http keeps it by default")
        << QStringList{"serve", "--http", "8090"} << int(M::Serve) << true << "" << days << bytes << "";
    // The cast on 1000 is needed: the column's type is qint64, and a plain int streamed into it
    // would be refused when the table is built.
    QTest::newRow("serve --http at a file, bounded")
        << QStringList{"serve", "--http", "8090", "--history", "/v/h.sqlite", "--history-days",
                       "7", "--history-bytes", "1000"}
        << int(M::Serve) << true << "/v/h.sqlite" << 7 << qint64(1000) << "";
    // "off" is a keyword here: the history is disabled and the location stays empty, where another
    // text would have been taken as a place to store it.
    QTest::newRow("dashboard off") << fleet + QStringList{"--history", "off"} << int(M::Dashboard)
                                   << false << "" << days << bytes << "";
    // Zero days is accepted and means no limit by age. The limit in bytes is separate and keeps
    // its default.
    QTest::newRow("dashboard in postgresql, no bound")
        << fleet + QStringList{"--history", "postgresql://z@db/fleet", "--history-days", "0"}
        << int(M::Dashboard) << true << "postgresql://z@db/fleet" << 0 << bytes << "";
    QTest::newRow("history of a robot")
        << QStringList{"--mqtt", "mqtt://b", "history", "r1", "--since", "1h"} << int(M::History)
        << true << "" << days << bytes << "r1 1h";
    // The word history picks the mode, while --history gives the place to read from. Without
    // --since the period is "1d", kept as text.
    QTest::newRow("history since a day by default")
        << QStringList{"--mqtt", "mqtt://b", "history", "r1", "--history", "/h.sqlite"}
        << int(M::History) << true << "/h.sqlite" << days << bytes << "r1 1d";
    QTest::newRow("history without the broker")
        << QStringList{"history", "r1"} << -1 << true << "" << days << bytes << "needs --mqtt";
    QTest::newRow("history without a robot")
        << QStringList{"--mqtt", "mqtt://b", "history"} << -1 << true << "" << days << bytes
        << "usage";
    // Switching the history off is fine for dashboard but makes no sense for the mode that reads
    // it, so it is refused there.
    QTest::newRow("history of nothing")
        << QStringList{"--mqtt", "mqtt://b", "history", "r1", "--history", "off"} << -1 << true
        << "" << days << bytes << "nothing to read";
    // Serve records only along with its HTTP server, so --history without --http is an error and
    // not silently dropped.
    QTest::newRow("serve without --http")
        << QStringList{"serve", "--history", "/h"} << -1 << true << "" << days << bytes
        << "belongs to serve --http";
    QTest::newRow("a command") << QStringList{"--history-days", "3", "ping"} << -1 << true << ""
                               << days << bytes << "belongs to serve --http";
    QTest::newRow("days not a number")
        << fleet + QStringList{"--history-days", "a week"} << -1 << true << "" << days << bytes
        << "not a whole number";
    QTest::newRow("bytes below zero")
        << fleet + QStringList{"--history-bytes", "-1"} << -1 << true << "" << days << bytes
        << "not a whole number";
    QTest::newRow("--since of robots")
        << QStringList{"--mqtt", "mqtt://b", "robots", "--since", "1h"} << -1 << true << "" << days
        << bytes << "belongs to history";
}

// Checks the common history settings in whichever struct holds them for the mode, and the robot
// and period for the history mode alone.
void TestZuhostOptions::historyOptions()
{
    QFETCH(QStringList, args);
    QFETCH(int, mode);
    QFETCH(bool, enabled);
    QFETCH(QString, location);
    QFETCH(int, days);
    QFETCH(qint64, bytes);
    QFETCH(QString, extra);

    const ZuhostOptions o = ZuhostOptions::parse(QStringList{"zuhost"} + args);
    if (mode < 0) {
        QCOMPARE(o.action, ZuhostOptions::Action::Error);
        QVERIFY2(o.error.contains(extra), qPrintable(o.error));
        return;
    }
    QCOMPARE(o.action, ZuhostOptions::Action::Run);
    QCOMPARE(int(o.mode), mode);
    // The last branch stands for the history mode, whose settings lie in the fleet struct. A new
    // mode with a history needs its own branch, or the test would compare the fleet's defaults.
    const recorder::HistoryOptions &h = o.mode == ZuhostOptions::Mode::Serve ? o.serve.history
                                        : o.mode == ZuhostOptions::Mode::Dashboard
                                            ? o.dashboard.history
                                            : o.fleet.history;
    QCOMPARE(h.enabled, enabled);
    QCOMPARE(h.location, location);
    QCOMPARE(h.retentionDays, days);
    QCOMPARE(h.retentionBytes, bytes);
    if (o.mode == ZuhostOptions::Mode::History) {
        // Robot and period are joined with a blank, so "history r1 --since 1h" has to give "r1
        // 1h".
        QCOMPARE(o.fleet.historyRobot + QLatin1Char(' ') + o.fleet.historySince, extra);
        QCOMPARE(o.helperProgram(), QStringLiteral("zuhost-mqtt"));
    }
}

// Where --http puts its address for serve and for dashboard, and that both read its value the same
// way.
void TestZuhostOptions::dashboardOptions_data()
{
    using M = ZuhostOptions::Mode;
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("address"); // empty: --http not given
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("tokenFile");
    QTest::addColumn<QString>("mqtt");

    QTest::newRow("serve without dashboard")
        << QStringList{"serve"} << int(M::Serve) << "" << 0 << ""
        << "";
    QTest::newRow("serve on a loopback port")
        << QStringList{"serve", "--http", "8090"} << int(M::Serve) << "127.0.0.1" << 8090 << ""
        << "";
    QTest::newRow("serve on an address with a token")
        << QStringList{"serve", "--http", "192.0.2.1:80", "--http-token-file", "/t"}
        << int(M::Serve) << "192.0.2.1" << 80 << "/t"
        << "";
    // The brackets separate the address from the port, as an IPv6 address has colons itself. They
    // are not part of the address that is stored.
    QTest::newRow("serve on ipv6")
        << QStringList{"--http=[::1]:8090", "serve"} << int(M::Serve) << "::1" << 8090 << ""
        << "";
    QTest::newRow("fleet") << QStringList{"dashboard", "--mqtt", "mqtt://broker", "--http",
                                          "0.0.0.0:8091"}
                           << int(M::Dashboard) << "0.0.0.0" << 8091 << ""
                           << "mqtt://broker";
}

void TestZuhostOptions::dashboardOptions()
{
    QFETCH(QStringList, args);
    QFETCH(int, mode);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, tokenFile);
    QFETCH(QString, mqtt);

    const ZuhostOptions o = ZuhostOptions::parse(QStringList{"zuhost"} + args);
    QCOMPARE(o.action, ZuhostOptions::Action::Run);
    QCOMPARE(int(o.mode), mode);
    const bool dashboard = o.mode == ZuhostOptions::Mode::Dashboard;
    const web::HttpOptions &http = dashboard ? o.dashboard.http : o.serve.http;
    // Only serve has a flag for HTTP. Dashboard cannot run without it, so its mode alone counts as
    // "enabled", and the row then has to name an address.
    QCOMPARE(dashboard || o.serve.httpEnabled, !address.isEmpty());
    if (!address.isEmpty()) {
        QCOMPARE(http.address, QHostAddress(address));
        QCOMPARE(int(http.port), port);
    }
    QCOMPARE(http.tokenFile, tokenFile);
    // Checked for serve rows too, where the column is empty: they must leave the dashboard's
    // struct alone.
    QCOMPARE(o.dashboard.mqtt.url, mqtt);
}

// Each row is wrong in one way, and its text is the part of the message that tells this error from
// others. A row that failed for another reason would not contain it.
void TestZuhostOptions::rejectedCommandLines_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error"); // a part of the error message

    // One above 65535, the highest port there is.
    QTest::newRow("port too big") << QStringList{"--port", "65536"} << "--port";
    QTest::newRow("port not a number") << QStringList{"--port", "80a"} << "--port";
    // "-1" is taken as the option's value and then refused, so the message speaks of --port and
    // not of an unknown option.
    QTest::newRow("negative port") << QStringList{"--port", "-1"} << "--port";
    QTest::newRow("bad address") << QStringList{"--listen", "example.org"} << "--listen";
    QTest::newRow("log-level of a client")
        << QStringList{"--log-level", "debug", "ping"} << "--log-level belongs to serve";
    QTest::newRow("zero wait") << QStringList{"--wait-timeout", "0"} << "--wait-timeout";
    QTest::newRow("wait not a number") << QStringList{"--wait-timeout", "soon"} << "--wait-timeout";
    QTest::newRow("negative reply timeout")
        << QStringList{"--reply-timeout", "-1"} << "--reply-timeout";
    // The text of -c is split into commands while the options are parsed, so an open quote is
    // found here, before anything connects.
    QTest::newRow("unclosed quote in -c") << QStringList{"-c", "write c o \"abc"} << "quote";
    QTest::newRow("missing value") << QStringList{"--port"} << "port";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "bogus";
    QTest::newRow("unknown command word") << QStringList{"pong"} << "unknown command 'pong'";
    QTest::newRow("-c and a command word") << QStringList{"-c", "ping", "ping"} << "not both";
    QTest::newRow("unknown option after the command") << QStringList{"ping", "--bogus"} << "bogus";
    QTest::newRow("interval below 10 ms")
        << QStringList{"watch", "c", "--interval", "9"} << "--interval";
    QTest::newRow("interval not a number")
        << QStringList{"watch", "c", "--interval", "fast"} << "--interval";
    QTest::newRow("interval without watch")
        << QStringList{"ping", "--interval", "50"} << "belongs to watch";
    QTest::newRow("watch without component") << QStringList{"watch"} << "usage: zuhost watch";
    QTest::newRow("read without object") << QStringList{"read", "c"} << "usage: zuhost read";
    QTest::newRow("bad meta word") << QStringList{"read", "c", "o", "text9"} << "no meta value";
    // Quit is accepted in a -c list, see the options table, but not as the one command of a
    // command line.
    QTest::newRow("quit is no command of its own")
        << QStringList{"quit"} << "no command of its own";
    QTest::newRow("serve takes no words") << QStringList{"serve", "now"} << "serve takes no words";
    QTest::newRow("serve on any port needs a socket")
        << QStringList{"serve", "--port", "0"} << "--control";
    // One asks for a run without the daemon, the other names the daemon's socket, so they cannot
    // be combined.
    QTest::newRow("standalone and control")
        << QStringList{"--standalone", "--control", "/x", "ping"} << "exclude";
    QTest::newRow("help for no command") << QStringList{"help", "fly"} << "no command 'fly'";
    QTest::newRow("fleet without broker")
        << QStringList{"dashboard", "--http", "8091"} << "usage: zuhost dashboard";
    QTest::newRow("fleet without http")
        << QStringList{"dashboard", "--mqtt", "mqtt://b"} << "usage: zuhost dashboard";
    QTest::newRow("fleet takes no words")
        << QStringList{"dashboard", "now", "--mqtt", "mqtt://b", "--http", "1"} << "takes no words";
    QTest::newRow("http for a command")
        << QStringList{"ping", "--http", "8090"} << "--http belongs to serve and dashboard";
    QTest::newRow("token without http")
        << QStringList{"serve", "--http-token-file", "/t"} << "needs --http";
    QTest::newRow("bad http address") << QStringList{"serve", "--http", "robot:80"} << "--http:";
    // The address is valid, so the error can only come from the port, which is above 65535.
    QTest::newRow("bad http port")
        << QStringList{"serve", "--http", "127.0.0.1:99999"} << "--http:";
}

// Every bad command line ends in an error that names what is wrong, and the
// help text is there to show with it.
void TestZuhostOptions::rejectedCommandLines()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);

    // Parse reports a bad command line in the object it returns, so the test can go through the
    // rows in one process and read each message.
    const ZuhostOptions o = ZuhostOptions::parse(QStringList{"zuhost"} + args);
    QCOMPARE(o.action, ZuhostOptions::Action::Error);
    QVERIFY(!o.helpText.isEmpty());
    QVERIFY2(o.error.contains(error), qPrintable(o.error));
}

// Each struct of the parsed options as one line of text, by its member's
// name in ZuhostOptions.
static QString brokerText(const mqtt::MqttOptions &m)
{
    // The six strings go in with one call, which does not look for place markers inside them. The
    // number needs a second call, and that one would also replace a marker found in a value, so
    // the rows use no percent signs.
    return QStringLiteral("mqtt=%1 ca=%2 cert=%3 key=%4 user=%5 password=%6 keepalive=%7")
        .arg(m.url, m.caFile, m.certFile, m.keyFile, m.user, m.passwordFile)
        .arg(m.keepAliveS);
}

static QString httpText(const web::HttpOptions &h)
{
    return QStringLiteral("http=%1:%2 token=%3").arg(h.address.toString()).arg(h.port).arg(h.tokenFile);
}

// Turns the parsed options into texts keyed by member name, so a whole struct is compared at once
// and a failure shows all of its fields. The history settings are not part of the texts;
// historyOptions checks those.
static QMap<QString, QString> structTexts(const ZuhostOptions &o)
{
    const zuhost::ClientOptions &c = o.client;
    const serve::ServeOptions &s = o.serve;
    const zuhost::FleetAdminOptions &f = o.fleet;
    // Each arg call fills the lowest markers still open, so the calls have to stay in the order of
    // the numbers. A call with two strings fills two markers. Flags print as 0 or 1.
    return {
        {QStringLiteral("client"),
         QStringLiteral("listen=%1 port=%2 control=%3 standalone=%4 %5 robot=%6 wait=%7 given=%8 "
                        "reply=%9 json=%10 quiet=%11 nonfinite=%12")
             .arg(c.connection.listenAddress.toString())
             .arg(c.connection.port)
             .arg(c.connection.controlPath)
             .arg(c.connection.standalone)
             .arg(brokerText(c.mqtt), c.robot)
             .arg(c.waitTimeoutMs)
             .arg(c.waitTimeoutGiven)
             .arg(c.replyTimeoutMs)
             .arg(c.json)
             .arg(c.quiet)
             .arg(c.allowNonFinite)},
        {QStringLiteral("script"), QStringLiteral("given=%1 commands=%2")
                                       .arg(o.script.commandsGiven)
                                       .arg(o.script.commands.join(QLatin1Char('|')))},
        {QStringLiteral("commandWords"), o.commandWords.join(QLatin1Char(' '))},
        {QStringLiteral("watch"), QStringLiteral("component=%1 objects=%2 interval=%3")
                                      .arg(o.watch.component, o.watch.objects.join(QLatin1Char(' ')))
                                      .arg(o.watch.intervalMs)},
        {QStringLiteral("serve"),
         QStringLiteral("listen=%1 port=%2 control=%3 reply=%4 log=%5 dashboard=%6 %7 %8 robot=%9")
                 .arg(s.listenAddress.toString())
                 .arg(s.port)
                 .arg(s.controlPath)
                 .arg(s.replyTimeoutMs)
                 .arg(ZuhostOptions::logLevelNames().value(int(s.logLevel)))
                 .arg(s.httpEnabled)
                 .arg(httpText(s.http), brokerText(s.mqtt), s.robot) +
             QStringLiteral(" site=") + s.site},
        {QStringLiteral("fleet"), QStringLiteral("%1 forget=%2 wait=%3 given=%4 json=%5 quiet=%6")
                                      .arg(brokerText(f.mqtt), f.forgetRobot)
                                      .arg(f.waitTimeoutMs)
                                      .arg(f.waitTimeoutGiven)
                                      .arg(f.json)
                                      .arg(f.quiet)},
        {QStringLiteral("dashboard"), QStringLiteral("%1 %2 reply=%3")
                                          .arg(brokerText(o.dashboard.mqtt), httpText(o.dashboard.http))
                                          .arg(o.dashboard.replyTimeoutMs)},
    };
}

// Lists for each mode the full text of the structs it fills, defaults included. Adding a field to
// structTexts means adding it to these texts too.
void TestZuhostOptions::eachModeFillsItsOwnStruct_data()
{
    using M = ZuhostOptions::Mode;
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("brokerClient"); // runs in the --mqtt helper
    // "member: text" of each struct the mode fills; every other keeps its defaults.
    QTest::addColumn<QStringList>("filled");

    // The keep-alive of 0 means that none was given; this text is what each struct without broker
    // options has to show.
    const QString noBroker = QStringLiteral("mqtt= ca= cert= key= user= password= keepalive=0");
    // Written out and not taken from a fresh ZuhostOptions, so a changed default fails the test
    // instead of changing both sides alike.
    const QString clientDefaults =
        QStringLiteral("listen=127.0.0.1 port=8080 control= standalone=0 %1 robot= wait=5000 "
                       "given=0 reply=5000 json=0 quiet=0 nonfinite=0")
            .arg(noBroker);
    QTest::newRow("a session") << QStringList{} << int(M::Session) << false
                               << QStringList{"client: " + clientDefaults,
                                              "script: given=0 commands="};
    QTest::newRow("-c through a given daemon")
        << QStringList{"--control", "/s", "-q", "-c", "ping; list"} << int(M::Session) << false
        << QStringList{"client: listen=127.0.0.1 port=8080 control=/s standalone=0 " + noBroker +
                           " robot= wait=5000 given=0 reply=5000 json=0 quiet=1 nonfinite=0",
                       "script: given=1 commands=ping|list"};
    // "forever" prints as -1 with given=1, and the reply timeout of 2 seconds as 2000. The script
    // struct is not listed, so it has to keep its defaults.
    QTest::newRow("one command standalone")
        << QStringList{"--standalone", "--port", "9000", "--wait-timeout", "forever",
                       "--reply-timeout", "2", "--allow-nonfinite", "--json", "read", "c", "o"}
        << int(M::Command) << false
        << QStringList{"client: listen=127.0.0.1 port=9000 control= standalone=1 " + noBroker +
                           " robot= wait=-1 given=1 reply=2000 json=1 quiet=0 nonfinite=1",
                       "commandWords: read c o"};
    // The same command as without a broker, but brokerClient is true, so another program runs it.
    // All broker options are given once, each with a value of its own, so swapped fields would
    // show.
    QTest::newRow("one command through a broker")
        << QStringList{"--mqtt", "mqtts://b", "--robot", "r1", "--mqtt-user", "u",
                       "--mqtt-password-file", "/p", "--mqtt-ca", "/ca", "--mqtt-cert", "/c",
                       "--mqtt-key", "/k", "--mqtt-keepalive", "60", "ping"}
        << int(M::Command) << true
        << QStringList{"client: listen=127.0.0.1 port=8080 control= standalone=0 mqtt=mqtts://b "
                       "ca=/ca cert=/c key=/k user=u password=/p keepalive=60 robot=r1 wait=5000 "
                       "given=0 reply=5000 json=0 quiet=0 nonfinite=0",
                       "commandWords: ping"};
    QTest::newRow("watch") << QStringList{"watch", "c", "o1", "o2", "--interval", "50"}
                           << int(M::Watch) << false
                           << QStringList{"client: " + clientDefaults,
                                          "watch: component=c objects=o1 o2 interval=50"};
    QTest::newRow("watch at its default interval")
        << QStringList{"watch", "c"} << int(M::Watch) << false
        << QStringList{"client: " + clientDefaults, "watch: component=c objects= interval=200"};
    // The word "any" stands for all IPv4 interfaces, while the bare --http port still gets
    // loopback. The client struct is not listed, so the port 9001 and the socket must not show up
    // there.
    QTest::newRow("serve, its dashboard and bridge")
        << QStringList{"serve", "--listen", "any", "--port", "9001", "--control", "/s",
                       "--reply-timeout", "3", "--log-level", "debug", "--http", "8090",
                       "--http-token-file", "/t", "--mqtt", "mqtt://b", "--robot", "r2",
                       "--mqtt-user", "u", "--site", "north"}
        << int(M::Serve) << false
        << QStringList{"serve: listen=0.0.0.0 port=9001 control=/s reply=3000 log=debug "
                       "dashboard=1 http=127.0.0.1:8090 token=/t mqtt=mqtt://b ca= cert= key= "
                       "user=u password= keepalive=0 robot=r2 site=north"};
    QTest::newRow("serve at its defaults")
        << QStringList{"serve"} << int(M::Serve) << false
        << QStringList{"serve: listen=127.0.0.1 port=8080 control= reply=5000 log=info "
                       "dashboard=0 http=127.0.0.1:0 token= " +
                       noBroker + " robot= site="};
    // The wait timeout and the JSON flag go to the fleet struct here, and the client struct with
    // fields of the same names stays untouched.
    QTest::newRow("robots") << QStringList{"--json", "--mqtt", "mqtt://b", "--wait-timeout", "2",
                                           "robots"}
                            << int(M::Robots) << true
                            << QStringList{"fleet: mqtt=mqtt://b ca= cert= key= user= password= "
                                           "keepalive=0 forget= wait=2000 given=1 json=1 quiet=0"};
    QTest::newRow("forget") << QStringList{"-q", "--mqtt", "mqtt://b", "forget", "r9"}
                            << int(M::Forget) << true
                            << QStringList{"fleet: mqtt=mqtt://b ca= cert= key= user= password= "
                                           "keepalive=0 forget=r9 wait=5000 given=0 json=0 quiet=1"};
    // Dashboard talks to a broker, yet brokerClient is false: it has a helper program of its own.
    QTest::newRow("dashboard")
        << QStringList{"dashboard", "--mqtt", "mqtt://b", "--mqtt-user", "u", "--http",
                       "0.0.0.0:8091", "--http-token-file", "/t", "--reply-timeout", "2"}
        << int(M::Dashboard) << false
        << QStringList{"dashboard: mqtt=mqtt://b ca= cert= key= user=u password= keepalive=0 "
                       "http=0.0.0.0:8091 token=/t reply=2000"};
}

// Checks the struct a mode fills and also that all the others kept their defaults, so an option
// stored in the wrong place is found even if the right place has it too.
void TestZuhostOptions::eachModeFillsItsOwnStruct()
{
    QFETCH(QStringList, args);
    QFETCH(int, mode);
    QFETCH(bool, brokerClient);
    QFETCH(QStringList, filled);

    const ZuhostOptions o = ZuhostOptions::parse(QStringList{"zuhost"} + args);
    QVERIFY2(o.action == ZuhostOptions::Action::Run, qPrintable(o.error));
    QCOMPARE(int(o.mode), mode);
    QCOMPARE(o.isBrokerClient(), brokerClient);
    // The program the front door hands the mode to; none for those it runs itself.
    QString helper;
    // Serve and dashboard are named by their mode; the rest depends on the broker. A session,
    // command or watch without --mqtt leaves the name empty.
    if (mode == int(ZuhostOptions::Mode::Serve))
        helper = QStringLiteral("zuhost-serve");
    else if (mode == int(ZuhostOptions::Mode::Dashboard))
        helper = QStringLiteral("zuhost-dashboard");
    else if (brokerClient)
        helper = QStringLiteral("zuhost-mqtt");
    QCOMPARE(o.helperProgram(), helper);
    // Starts from the texts of untouched options, then replaces those the row lists. What is not
    // replaced is the demand that the struct stayed at its defaults.
    QMap<QString, QString> expected = structTexts(ZuhostOptions());
    for (const QString &entry : qAsConst(filled)) {
        const QString member = entry.section(QStringLiteral(": "), 0, 0);
        // Assigning to a missing key would quietly add it to the map, so a misspelt member in a
        // row is caught here with its name.
        QVERIFY2(expected.contains(member), qPrintable(member));
        // Takes all that follows the first ": ", so a value may hold that separator itself.
        expected[member] = entry.section(QStringLiteral(": "), 1);
    }
    const QMap<QString, QString> actual = structTexts(o);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(actual.value(it.key()), it.value());
}

// Runs the tests with a QCoreApplication, which needs no display. The moc file is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestZuhostOptions)
#include "tst_zuhostoptions.moc"
