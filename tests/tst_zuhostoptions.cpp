// zuhost's command line: addresses, ports, timeouts, commands, help,
// version and the errors of a bad command line.
#include "host/zuhostoptions.h"

#include <QtTest>

using host::ZuhostOptions;

// Action must be known to the meta-type system, because addColumn and QFETCH carry each cell as a
// typed value.
Q_DECLARE_METATYPE(ZuhostOptions::Action)

class TestZuhostOptions : public QObject
{
    Q_OBJECT

private slots:
    void options_data();
    void options();
};

// Each row streams its cells in the order of the addColumn calls, and each cell must have its
// column's exact type. The args leave out the program name, which options() puts in front.
void TestZuhostOptions::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<ZuhostOptions::Action>("action");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<int>("replyMs");
    QTest::addColumn<bool>("commandsGiven");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("error");

    using A = ZuhostOptions::Action;
    const QStringList none;
    // No arguments still give a runnable setup. The wait timeout is -1 here, while the reply
    // timeout is 5000 ms.
    QTest::newRow("defaults") << none << A::Run << "127.0.0.1" << 8080 << -1 << 5000 << false
                              << none << "";
    QTest::newRow("listen and port")
        << QStringList{"--listen", "0.0.0.0", "--port", "9000"} << A::Run << "0.0.0.0" << 9000
        << -1 << 5000 << false << none << "";
    // The word localhost must come out as the numeric IPv4 loopback address.
    QTest::newRow("localhost") << QStringList{"--listen", "localhost"} << A::Run << "127.0.0.1"
                               << 8080 << -1 << 5000 << false << none << "";
    // This row also covers the form that joins option and value with an equals sign.
    QTest::newRow("ipv6") << QStringList{"--listen=::1"} << A::Run << "::1" << 8080 << -1 << 5000
                          << false << none << "";
    // Zero is the lowest port accepted, and it must not be mistaken for a missing value.
    QTest::newRow("port 0") << QStringList{"--port", "0"} << A::Run << "127.0.0.1" << 0 << -1
                            << 5000 << false << none << "";
    // Timeouts are given in seconds, fractions allowed, and stored in milliseconds: 2.5 becomes
    // 2500 and 0.25 becomes 250.
    QTest::newRow("timeouts")
        << QStringList{"--wait-timeout", "2.5", "--reply-timeout", "0.25"} << A::Run
        << "127.0.0.1" << 8080 << 2500 << 250 << false << none << "";
    // Short and long forms feed one list. "ping; list" is split at the semicolon and loses the
    // space after it, then "quit" is appended.
    QTest::newRow("commands split and in order")
        << QStringList{"-c", "ping; list", "--command", "quit"} << A::Run << "127.0.0.1" << 8080
        << -1 << 5000 << true << QStringList{"ping", "list", "quit"} << "";
    // A semicolon inside double quotes does not split, and the quotes stay in the command text.
    QTest::newRow("quoted ; stays")
        << QStringList{"-c", "write c o \"a;b\"; ping"} << A::Run << "127.0.0.1" << 8080 << -1
        << 5000 << true << QStringList{"write c o \"a;b\"", "ping"} << "";
    // commandsGiven is kept apart from the list, so an empty -c can be told from no -c at all.
    QTest::newRow("empty -c still means no standard input")
        << QStringList{"-c", ""} << A::Run << "127.0.0.1" << 8080 << -1 << 5000 << true << none
        << "";
    QTest::newRow("help") << QStringList{"--help"} << A::Help << "127.0.0.1" << 8080 << -1
                          << 5000 << false << none << "";
    // "x" alone would be a port error, but the later -h turns the result into Help.
    QTest::newRow("help wins over errors") << QStringList{"--port", "x", "-h"} << A::Help
                                           << "127.0.0.1" << 8080 << -1 << 5000 << false << none
                                           << "";
    QTest::newRow("version") << QStringList{"--version"} << A::Version << "127.0.0.1" << 8080
                             << -1 << 5000 << false << none << "";
    // 65536 is one above the largest 16-bit port. In this and the other Error rows the cells
    // between action and error are fillers that options() does not compare; the last cell is a
    // piece of text the message must contain.
    QTest::newRow("port too big") << QStringList{"--port", "65536"} << A::Error << "" << 0 << 0
                                  << 0 << false << none << "--port";
    QTest::newRow("port not a number") << QStringList{"--port", "80a"} << A::Error << "" << 0
                                       << 0 << 0 << false << none << "--port";
    QTest::newRow("negative port") << QStringList{"--port", "-1"} << A::Error << "" << 0 << 0 << 0
                                   << false << none << "--port";
    QTest::newRow("bad address") << QStringList{"--listen", "example.org"} << A::Error << "" << 0
                                 << 0 << 0 << false << none << "--listen";
    QTest::newRow("zero wait") << QStringList{"--wait-timeout", "0"} << A::Error << "" << 0 << 0
                               << 0 << false << none << "--wait-timeout";
    QTest::newRow("wait not a number") << QStringList{"--wait-timeout", "soon"} << A::Error << ""
                                       << 0 << 0 << 0 << false << none << "--wait-timeout";
    QTest::newRow("negative reply timeout") << QStringList{"--reply-timeout", "-1"} << A::Error
                                            << "" << 0 << 0 << 0 << false << none
                                            << "--reply-timeout";
    // The open quote is reported while parsing, before a command could run.
    QTest::newRow("unclosed quote in -c") << QStringList{"-c", "write c o \"abc"} << A::Error
                                          << "" << 0 << 0 << 0 << false << none << "quote";
    QTest::newRow("missing value") << QStringList{"--port"} << A::Error << "" << 0 << 0 << 0
                                   << false << none << "port";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << A::Error << "" << 0 << 0 << 0
                                    << false << none << "bogus";
    QTest::newRow("positional argument") << QStringList{"ping"} << A::Error << "" << 0 << 0 << 0
                                         << false << none << "unexpected argument 'ping'";
}

// Runs one row. What is compared depends on the action: Error rows check the message, Run rows
// check the settings, and Help and Version rows stop after the action and the help text.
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
    QFETCH(QString, error);

    // The list passed to parse starts with the program name, as an application's argument list
    // does.
    const ZuhostOptions o = ZuhostOptions::parse(QStringList{"zuhost"} + args);
    QCOMPARE(o.action, action);
    // Help text has to be present for every action, errors included.
    QVERIFY(!o.helpText.isEmpty());
    if (action == ZuhostOptions::Action::Error) {
        // Matching a fragment leaves the rest of the wording free, and a failure prints the full
        // message.
        QVERIFY2(o.error.contains(error), qPrintable(o.error));
        return;
    }
    if (action != ZuhostOptions::Action::Run)
        return;
    // Comparing as QHostAddress checks the address itself, not how it is spelled.
    QCOMPARE(o.listenAddress, QHostAddress(address));
    // QCOMPARE wants the same type on both sides, hence the cast to the column's int.
    QCOMPARE(int(o.port), port);
    QCOMPARE(o.waitTimeoutMs, waitMs);
    QCOMPARE(o.replyTimeoutMs, replyMs);
    QCOMPARE(o.commandsGiven, commandsGiven);
    QCOMPARE(o.commands, commands);
}

QTEST_GUILESS_MAIN(TestZuhostOptions)
#include "tst_zuhostoptions.moc"
