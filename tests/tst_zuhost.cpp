/*
 * Checks zuhost in three layers, from plain functions up to the running program. The parsing and
 * printing of options, words and values are tested as pure calls fed by data rows. Command
 * sessions then run in-process: a host server listens on a free local port, a fake module in the
 * same thread connects to it, and what the session prints lands in two strings. The last group
 * starts the real executable, reads its port from standard error, connects a fake module and
 * judges the exit code and both streams. In both connected layers the fake answers only while the
 * Qt event loop turns, so waits must go through calls that keep it turning. Each case builds its
 * own server, module or process, so no state passes from one to the next.
 */
#include "commandsession.h"
#include "fakemodule.h"
#include "hostserver.h"
#include "valueformat.h"
#include "zuhostoptions.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTextStream>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>

using namespace zu::wire;

namespace {

// The upper limit for a whole wait on a child process, in milliseconds. waitForPort() also sleeps
// in slices of a tenth of it, so an exited child is noticed within about a second and not after
// the full ten.
constexpr int kProcessTimeoutMs = 10000;

// Component ids are derived from the component's name, so a test needs no fixed number: the same
// function gives the id for commands typed with a number, for events, and for checking what the
// module received.
quint32 motorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
}

// A description entry with just the parts kindOf() is tested on. The remaining fields keep their
// defaults, so the result must not be used where access flags matter.
ModuleDescription::Object object(quint8 typeCode, quint16 size)
{
    ModuleDescription::Object o;
    o.name = QStringLiteral("o");
    o.typeCode = typeCode;
    o.size = size;
    return o;
}

// The four bytes of a float in the order the wire uses, whatever the byte order of the machine
// running the test: 0.5f is 0x3F000000 and comes out as 00 00 00 3F.
QByteArray floatBytes(float value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 4);
}

} // namespace

// Lets QVariant carry the enum, which QTest::addColumn() and QFETCH need for the action column in
// options(). The macro specialises a Qt template and so has to stand at global scope, which is why
// the anonymous namespace is closed before it and opened again after it.
Q_DECLARE_METATYPE(ZuhostOptions::Action)

namespace {

// The control characters (C0 but the line ends, DEL, C1) in `text`, as hex.
QStringList controlCharacters(const QString &text)
{
    QStringList found;
    for (const QChar c : text) {
        // A line feed is let through because ordinary output is made of lines. A newline smuggled
        // in by a name is therefore not found here, and the callers look for a forged line
        // separately. A tab or a carriage return does count as a control character.
        if (c.category() == QChar::Other_Control && c != QLatin1Char('\n'))
            found << QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return found;
}

// Texts a hostile module puts in its names: terminal commands (window title,
// clear screen, a C1 CSI), a carriage return that overwrites what was
// printed, a newline that forges a line of the listing, DEL, NUL, C1 NEL.
struct HostileText
{
    // The label of the case in the test row's name. It is a plain C string because QTest::addRow()
    // formats with printf-style arguments.
    const char *what;
    QString text;
};

// The order is part of the contract: zuhostEscapesModuleTexts() picks the entries by index, from 0
// (window title) to 7 (NUL). Append new texts at the end, or adjust those indices.
QVector<HostileText> hostileTexts()
{
    // The C1 CSI text is joined from pieces because a hexadecimal escape in a literal takes as
    // many hex digits as follow. Written in one piece, \x9B31m would be the single character
    // U+9B31 and an m, not U+009B followed by 31m. The escapes inside the other literals are
    // followed by a character that is no hex digit, or by the end of the text.
    return {
        {"window title", QStringLiteral("Evil\x1b]0;owned\x07")},
        {"clear screen", QStringLiteral("\x1b[2JEvil")},
        {"carriage return", QStringLiteral("Evil\rGood")},
        {"forged line", QStringLiteral("Evil\nmodule Forged, protocol 1, 9 components")},
        {"DEL", QStringLiteral("Ev\x7fil")},
        {"C1 CSI", QStringLiteral("Evil") + QChar(0x9B) + QStringLiteral("31m")},
        {"C1 NEL", QStringLiteral("Evil") + QChar(0x85) + QStringLiteral("Good")},
        {"NUL", QStringLiteral("Ev") + QChar(0) + QStringLiteral("il")},
    };
}

} // namespace

// A host with a session on it and a fake module connected to it; what the
// session prints is collected in two strings.
struct SessionFixture
{
    SessionFixture()
        : out(&outText)
        , err(&errText)
        , session(server, out, err)
    {
        // Port 0 lets the system choose a free port, so parallel test runs do not collide. A
        // QVERIFY here would merely return from the constructor and let the test go on with a dead
        // server, hence qFatal(), which ends the program.
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
        // The port is known only after listen(), so this must come second. The connection is not
        // complete when the constructor returns: a test first calls waitForModule(). Tests that
        // change the fake's names or prepared answers do so between the two.
        module.connectTo(server.serverPort());
    }

    // The last line that holds text, or a null string if nothing was printed. Empty parts are
    // skipped because output ends with a line feed: for "a\nb\n" a plain split would give an empty
    // last part, and this gives "b".
    QString lastLine(const QString &text) const
    {
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : lines.last();
    }

    // Members are constructed in the order they are declared, whatever the initialiser list says,
    // and destroyed in reverse. The strings must stay ahead of the streams that write to them, and
    // the server and both streams ahead of the session that is given them.
    HostServer server;
    FakeModule module;
    // A QTextStream opened on a QString appends straight to it, so a test can read these two
    // strings right after a command, without a flush. A test may also clear one between commands
    // to compare the next message exactly.
    QString outText;
    QString errText;
    QTextStream out;
    QTextStream err;
    CommandSession session;
};

// zuhost run as a process, listening on a free port of its own choosing.
struct ZuhostProcess
{
    // Starts the program and returns without waiting. The port option goes ahead of the given
    // arguments, so a command word or a "--" among them cannot swallow it. A program that fails to
    // start is not reported here: it shows up as port 0 from waitForPort().
    explicit ZuhostProcess(const QStringList &arguments)
    {
        process.start(QStringLiteral(ZUHOST_PATH), QStringList{"--port", "0"} + arguments);
    }

    // The port zuhost announced on standard error, or 0.
    quint16 waitForPort()
    {
        const QRegularExpression listening(QStringLiteral("listening on [^ ]+:(\\d+)"));
        QRegularExpressionMatch match;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kProcessTimeoutMs) {
            // The text is gathered over the rounds because the announcement may arrive in pieces,
            // and is kept because reading removes it from the process's buffer. Tests search it
            // later and print it when a check fails.
            stderrText += QString::fromUtf8(process.readAllStandardError());
            match = listening.match(stderrText);
            if (match.hasMatch())
                return quint16(match.captured(1).toUInt());
            // A false return from the wait has two meanings. With the process still running it was
            // just quiet for that slice, and the loop goes on; with the process gone no port will
            // ever be announced, so the method gives up at once.
            if (!process.waitForReadyRead(kProcessTimeoutMs / 10)
                && process.state() == QProcess::NotRunning)
                return 0;
        }
        return 0;
    }

    // Waits for the program to end and then collects what is left on both streams. False means it
    // still runs after the time limit; the exit code has a meaning only after true. Tests call
    // this before they look at stdoutText, since waitForPort() reads nothing but standard error.
    bool finish()
    {
        QElapsedTimer timer;
        timer.start();
        // Keep the event loop turning: the fake module in this process answers.
        while (process.state() != QProcess::NotRunning && timer.elapsed() < kProcessTimeoutMs)
            QTest::qWait(10);
        // Appended, not assigned: waitForPort() and the polling tests have already taken the
        // earlier output out of the process's buffers.
        stderrText += QString::fromUtf8(process.readAllStandardError());
        stdoutText += QString::fromUtf8(process.readAllStandardOutput());
        return process.state() == QProcess::NotRunning;
    }

    // If a check fails and the test returns early, the QProcess destructor kills a child that is
    // still running, so a failed case leaves no zuhost behind.
    QProcess process;
    QString stdoutText;
    QString stderrText;
};

// QTest runs each private slot as a test and calls the slot of the same name with _data appended
// first, to fill its rows; the test then runs once for each row. Renaming one of such a pair
// without the other breaks the link, and QFETCH finds no data.
class TestZuhost : public QObject
{
    Q_OBJECT

private slots:
    void options_data();
    void options();
    void commandLines_data();
    void commandLines();
    void splitWords_data();
    void splitWords();
    void kindOf_data();
    void kindOf();
    void parseValue_data();
    void parseValue();
    void formatValue_data();
    void formatValue();
    void floatsPrintShortAndReadBack_data();
    void floatsPrintShortAndReadBack();
    void parseMeta_data();
    void parseMeta();

    // From here on the tests need a connected module: the session tests use a SessionFixture in
    // this process.
    void sessionCommands_data();
    void sessionCommands();
    void sessionFailureKinds_data();
    void sessionFailureKinds();
    void sessionMotorExchange();
    void sessionBadValueSendsNothing();
    void sessionModuleLostDuringCommand();
    void sessionEventLines();
    void sessionRefusalsFromTheModule_data();
    void sessionRefusalsFromTheModule();
    void hostileModuleTextsPrintNoControlCharacter_data();
    void hostileModuleTextsPrintNoControlCharacter();

    // These run the built executable, so they cover what a session in this process cannot: exit
    // codes, standard input from a pipe, and the wait for a module.
    void commandStopsAtFirstFailure();
    void pipedCommandsRun();
    void slowPipeKeepsModuleWhenAnotherPeerCalls();
    void zuhostEscapesModuleTexts();
    void noModuleWithinWaitTimeout();
    void portInUse();
};

// How much of a row counts depends on its action. Run rows are compared in full, Help and Version
// rows by the action alone, and Error rows by the action and a fragment of the message; the other
// columns there are fillers.
void TestZuhost::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<ZuhostOptions::Action>("action");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<int>("replyMs");
    // Kept apart from the list itself because an empty -c gives no commands and yet counts as
    // given. The list alone could not tell that case from a call without -c.
    QTest::addColumn<bool>("commandsGiven");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("error");

    using A = ZuhostOptions::Action;
    // A named, typed empty list: each value streamed into a row must have exactly the type of its
    // column.
    const QStringList none;
    // The defaults the later rows rely on: the loopback address, port 8080, five seconds for a
    // reply. A wait of -1 is what results when no --wait-timeout is given.
    QTest::newRow("defaults") << none << A::Run << "127.0.0.1" << 8080 << -1 << 5000 << false
                              << none << "";
    QTest::newRow("listen and port")
        << QStringList{"--listen", "0.0.0.0", "--port", "9000"} << A::Run << "0.0.0.0" << 9000
        << -1 << 5000 << false << none << "";
    QTest::newRow("localhost") << QStringList{"--listen", "localhost"} << A::Run << "127.0.0.1"
                               << 8080 << -1 << 5000 << false << none << "";
    QTest::newRow("ipv6") << QStringList{"--listen=::1"} << A::Run << "::1" << 8080 << -1 << 5000
                          << false << none << "";
    QTest::newRow("port 0") << QStringList{"--port", "0"} << A::Run << "127.0.0.1" << 0 << -1
                            << 5000 << false << none << "";
    // The options take seconds with a fraction and are stored in milliseconds: 2.5 becomes 2500
    // and 0.25 becomes 250.
    QTest::newRow("timeouts")
        << QStringList{"--wait-timeout", "2.5", "--reply-timeout", "0.25"} << A::Run
        << "127.0.0.1" << 8080 << 2500 << 250 << false << none << "";
    // Commands from several -c options form one list in the order given, and a semicolon splits
    // within one option: "ping; list" and then "quit" give three commands. The next row shows that
    // a semicolon inside quotes does not split.
    QTest::newRow("commands split and in order")
        << QStringList{"-c", "ping; list", "--command", "quit"} << A::Run << "127.0.0.1" << 8080
        << -1 << 5000 << true << QStringList{"ping", "list", "quit"} << "";
    QTest::newRow("quoted ; stays")
        << QStringList{"-c", "write c o \"a;b\"; ping"} << A::Run << "127.0.0.1" << 8080 << -1
        << 5000 << true << QStringList{"write c o \"a;b\"", "ping"} << "";
    QTest::newRow("empty -c still means no standard input")
        << QStringList{"-c", ""} << A::Run << "127.0.0.1" << 8080 << -1 << 5000 << true << none
        << "";
    QTest::newRow("help") << QStringList{"--help"} << A::Help << "127.0.0.1" << 8080 << -1
                          << 5000 << false << none << "";
    // The bad port comes before -h on purpose: help has to win even over an error met earlier on
    // the line.
    QTest::newRow("help wins over errors") << QStringList{"--port", "x", "-h"} << A::Help
                                           << "127.0.0.1" << 8080 << -1 << 5000 << false << none
                                           << "";
    QTest::newRow("version") << QStringList{"--version"} << A::Version << "127.0.0.1" << 8080
                             << -1 << 5000 << false << none << "";
    // 65536 is one above the largest port number. The three port rows differ in how they fail, by
    // range, by trailing letter and by sign, and each message must name the option.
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
    QTest::newRow("unclosed quote in -c") << QStringList{"-c", "write c o \"abc"} << A::Error
                                          << "" << 0 << 0 << 0 << false << none << "quote";
    QTest::newRow("missing value") << QStringList{"--port"} << A::Error << "" << 0 << 0 << 0
                                   << false << none << "port";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << A::Error << "" << 0 << 0 << 0
                                    << false << none << "bogus";
    QTest::newRow("unknown command word") << QStringList{"pong"} << A::Error << "" << 0 << 0 << 0
                                          << false << none << "unknown command 'pong'";
    QTest::newRow("-c and a command word") << QStringList{"-c", "ping", "ping"} << A::Error << ""
                                           << 0 << 0 << 0 << false << none << "not both";
}

void TestZuhost::options()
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

    // The parser is given the program name as the first entry, as in a real argument list, so the
    // row's own arguments start at the second.
    const ZuhostOptions o = ZuhostOptions::parse(QStringList{"zuhost"} + args);
    QCOMPARE(o.action, action);
    // Checked before the branches, so the help text has to be filled in for each kind of result,
    // errors included.
    QVERIFY(!o.helpText.isEmpty());
    if (action == ZuhostOptions::Action::Error) {
        QVERIFY2(o.error.contains(error), qPrintable(o.error));
        return;
    }
    if (action != ZuhostOptions::Action::Run)
        return;
    QCOMPARE(o.listenAddress, QHostAddress(address));
    QCOMPARE(int(o.port), port);
    QCOMPARE(o.waitTimeoutMs, waitMs);
    QCOMPARE(o.replyTimeoutMs, replyMs);
    QCOMPARE(o.commandsGiven, commandsGiven);
    QCOMPARE(o.commands, commands);
}

// The mode column does double duty. In a row with an error text it is 0 and is not looked at, and
// -1 marks a request for help on one command; otherwise it is the expected Mode as a number.
void TestZuhost::commandLines_data()
{
    using M = ZuhostOptions::Mode;
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("words"); // the command's, or watch's component and objects
    QTest::addColumn<QString>("flags");     // j json, q quiet, s standalone, n allow-nonfinite
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QString>("error");

    const QStringList none;
    QTest::newRow("session") << none << int(M::Session) << none << "" << "" << 200 << "";
    QTest::newRow("one read") << QStringList{"read", "gorvyMotorControl", "outControl"}
                              << int(M::Command)
                              << QStringList{"read", "gorvyMotorControl", "outControl"} << ""
                              << "" << 200 << "";
    // A word that begins with a dash can be a value: -0.5 stays with the command, while --json and
    // -q after it are still taken as options. The next row does the same for -inf, and the one
    // after it uses "--" to make even --json a plain word.
    QTest::newRow("negative value is a word, options after it are options")
        << QStringList{"write", "c", "o", "-0.5", "--json", "-q"} << int(M::Command)
        << QStringList{"write", "c", "o", "-0.5"} << "jq" << "" << 200 << "";
    QTest::newRow("-inf and a meta value")
        << QStringList{"--allow-nonfinite", "write", "c", "o", "-inf", "typed1"} << int(M::Command)
        << QStringList{"write", "c", "o", "-inf", "typed1"} << "n" << "" << 200 << "";
    QTest::newRow("-- ends the options") << QStringList{"write", "--", "c", "o", "--json"}
                                         << int(M::Command)
                                         << QStringList{"write", "c", "o", "--json"} << "" << ""
                                         << 200 << "";
    QTest::newRow("watch with interval")
        << QStringList{"watch", "gorvyMotorControl", "outControl", "inControlA", "--interval",
                       "10"}
        << int(M::Watch) << QStringList{"gorvyMotorControl", "outControl", "inControlA"} << ""
        << "" << 10 << "";
    QTest::newRow("watch every object") << QStringList{"watch", "c"} << int(M::Watch)
                                        << QStringList{"c"} << "" << "" << 200 << "";
    QTest::newRow("serve with its socket") << QStringList{"serve", "--control", "/tmp/x.sock"}
                                           << int(M::Serve) << none << "" << "/tmp/x.sock" << 200
                                           << "";
    QTest::newRow("standalone") << QStringList{"--standalone", "ping"} << int(M::Command)
                                << QStringList{"ping"} << "s" << "" << 200 << "";
    QTest::newRow("unknown option after the command")
        << QStringList{"ping", "--bogus"} << 0 << none << "" << "" << 0 << "bogus";
    // Marks the lower limit from below: 9 ms is refused here, while the row "watch with interval"
    // is accepted with exactly 10.
    QTest::newRow("interval below 10 ms") << QStringList{"watch", "c", "--interval", "9"} << 0
                                          << none << "" << "" << 0 << "--interval";
    QTest::newRow("interval not a number") << QStringList{"watch", "c", "--interval", "fast"}
                                           << 0 << none << "" << "" << 0 << "--interval";
    QTest::newRow("interval without watch") << QStringList{"ping", "--interval", "50"} << 0
                                            << none << "" << "" << 0 << "belongs to watch";
    QTest::newRow("watch without component") << QStringList{"watch"} << 0 << none << "" << ""
                                             << 0 << "usage: zuhost watch";
    QTest::newRow("read without object") << QStringList{"read", "c"} << 0 << none << "" << ""
                                         << 0 << "usage: zuhost read";
    QTest::newRow("bad meta word") << QStringList{"read", "c", "o", "text9"} << 0 << none << ""
                                   << "" << 0 << "no meta value";
    QTest::newRow("quit is no command of its own") << QStringList{"quit"} << 0 << none << ""
                                                   << "" << 0 << "no command of its own";
    QTest::newRow("serve takes no words") << QStringList{"serve", "now"} << 0 << none << ""
                                          << "" << 0 << "serve takes no words";
    QTest::newRow("serve on any port needs a socket") << QStringList{"serve", "--port", "0"} << 0
                                                      << none << "" << "" << 0 << "--control";
    QTest::newRow("standalone and control") << QStringList{"--standalone", "--control", "/x", "ping"}
                                            << 0 << none << "" << "" << 0 << "exclude";
    QTest::newRow("help for one command") << QStringList{"help", "write"} << -1 << none << ""
                                          << "" << 0 << "";
    QTest::newRow("help for no command") << QStringList{"help", "fly"} << 0 << none << "" << ""
                                         << 0 << "no command 'fly'";
}

void TestZuhost::commandLines()
{
    QFETCH(QStringList, args);
    QFETCH(int, mode);
    QFETCH(QStringList, words);
    QFETCH(QString, flags);
    QFETCH(QString, control);
    QFETCH(int, intervalMs);
    QFETCH(QString, error);

    const ZuhostOptions o = ZuhostOptions::parse(QStringList{"zuhost"} + args);
    // The error rows have to leave first. Their mode is a filler 0, which would otherwise be
    // compared as if it were a real mode.
    if (!error.isEmpty()) {
        QCOMPARE(o.action, ZuhostOptions::Action::Error);
        QVERIFY2(o.error.contains(error), qPrintable(o.error));
        return;
    }
    // The expected texts are fixed to the write command, the one command whose help a row asks
    // for. A row for another command would need its own expected texts in the data.
    if (mode < 0) { // help for a command: its usage and example
        QCOMPARE(o.action, ZuhostOptions::Action::Help);
        QVERIFY2(o.helpText.startsWith(QLatin1String("usage: write COMPONENT OBJECT VALUE")),
                 qPrintable(o.helpText));
        QVERIFY(o.helpText.contains(QLatin1String("example: write gorvyMotorControl")));
        return;
    }
    QCOMPARE(o.action, ZuhostOptions::Action::Run);
    QCOMPARE(int(o.mode), mode);
    // A watch keeps its component and its objects in fields of their own, not in commandWords.
    // They are joined again here so that one column serves both: for "watch c" the object list is
    // empty and the result is just c.
    if (o.mode == ZuhostOptions::Mode::Watch)
        QCOMPARE(QStringList{o.watchComponent} + o.watchObjects, words);
    else
        QCOMPARE(o.commandWords, words);
    // Each flag is compared in both states, so a row fails as well when a switch is on that its
    // letters do not name.
    QCOMPARE(o.json, flags.contains('j'));
    QCOMPARE(o.quiet, flags.contains('q'));
    QCOMPARE(o.standalone, flags.contains('s'));
    QCOMPARE(o.allowNonFinite, flags.contains('n'));
    QCOMPARE(o.controlPath, control);
    QCOMPARE(o.watchIntervalMs, intervalMs);
}

// The words column is not compared in rows with an error text. Rows with backslashes are raw
// strings, so that what stands there is what a user would type.
void TestZuhost::splitWords_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("error");

    QTest::newRow("blanks") << "  read  c\to " << QStringList{"read", "c", "o"} << "";
    QTest::newRow("quoted blank") << "write c o \"COM 7\"" << QStringList{"write", "c", "o", "COM 7"}
                                  << "";
    // Quotes make a word even with nothing between them. Without this rule an empty text could not
    // be written to an object, since bare blanks yield no word.
    QTest::newRow("empty quoted word") << "write c o \"\"" << QStringList{"write", "c", "o", ""}
                                       << "";
    QTest::newRow("escapes") << R"(w "a\"b\\c\nd\x41")"
                             << QStringList{"w", QStringLiteral("a\"b\\c\ndA")} << "";
    // As in a shell, quotes do not end a word: ab, the quoted "c d" and e come out as the single
    // word "abc de".
    QTest::newRow("quotes join a word") << R"(ab"c d"e)" << QStringList{"abc de"} << "";
    QTest::newRow("backslash outside quotes is plain") << R"(a\b)" << QStringList{"a\\b"} << "";
    QTest::newRow("unclosed") << "write c o \"abc" << QStringList{} << "not closed";
    QTest::newRow("unknown escape") << R"("\q")" << QStringList{} << "unknown escape";
    QTest::newRow("short \\x") << R"("\x4")" << QStringList{} << "two hexadecimal digits";
}

void TestZuhost::splitWords()
{
    QFETCH(QString, line);
    QFETCH(QStringList, words);
    QFETCH(QString, error);
    QStringList got;
    QString why;
    const bool ok = CommandSession::splitWords(line, got, &why);
    QCOMPARE(ok, error.isEmpty());
    if (ok)
        QCOMPARE(got, words);
    else
        QVERIFY2(why.contains(error), qPrintable(why));
}

// The meta number picks what is addressed, and in these rows the object's own type decides only
// for 0 and the typed slots. Meta 5 and 10 are text and 9 is a signed four-byte number, whatever
// the object holds. Numbers outside the known range, 11 and -1, fall back to raw bytes. Text and
// bytes have width 0.
void TestZuhost::kindOf_data()
{
    QTest::addColumn<int>("typeCode");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("meta");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("width");

    QTest::newRow("float value") << int(ObjectBase::RealType) << 4 << 0 << int(ValueFormat::Float)
                                 << 4;
    QTest::newRow("float typed slot") << int(ObjectBase::RealType) << 4 << 4
                                      << int(ValueFormat::Float) << 4;
    QTest::newRow("float text attribute") << int(ObjectBase::RealType) << 4 << 5
                                          << int(ValueFormat::Text) << 0;
    QTest::newRow("float number") << int(ObjectBase::RealType) << 4 << 9
                                  << int(ValueFormat::SignedInteger) << 4;
    QTest::newRow("bytes text list") << int(ObjectBase::ByteArrayType) << 0 << 10
                                     << int(ValueFormat::Text) << 0;
    QTest::newRow("bytes value") << int(ObjectBase::ByteArrayType) << 0 << 0
                                 << int(ValueFormat::Bytes) << 0;
    QTest::newRow("text value") << int(ObjectBase::TextType) << 0 << 0 << int(ValueFormat::Text)
                                << 0;
    QTest::newRow("text typed slot") << int(ObjectBase::TextType) << 0 << 1
                                     << int(ValueFormat::Text) << 0;
    QTest::newRow("uint32") << int(ObjectBase::ZeroExtended) << 4 << 0
                            << int(ValueFormat::UnsignedInteger) << 4;
    QTest::newRow("int16") << int(ObjectBase::SignExtended) << 2 << 0
                           << int(ValueFormat::SignedInteger) << 2;
    // Nine bytes do not fit the widest integer C++ guarantees, which has eight, so such an object
    // is shown as plain bytes and its width is reported as 0.
    QTest::newRow("integer too wide is bytes") << int(ObjectBase::SignExtended) << 9 << 0
                                               << int(ValueFormat::Bytes) << 0;
    QTest::newRow("meta 11 selects nothing") << int(ObjectBase::RealType) << 4 << 11
                                             << int(ValueFormat::Bytes) << 0;
    QTest::newRow("negative meta") << int(ObjectBase::TextType) << 0 << -1
                                   << int(ValueFormat::Bytes) << 0;
}

void TestZuhost::kindOf()
{
    QFETCH(int, typeCode);
    QFETCH(int, size);
    QFETCH(int, meta);
    QFETCH(int, kind);
    QFETCH(int, width);
    // Starts at a value no row expects, so a kindOf() that forgot to set the width could not pass
    // by chance.
    int gotWidth = -1;
    QCOMPARE(int(ValueFormat::kindOf(object(quint8(typeCode), quint16(size)), meta, &gotWidth)),
             kind);
    QCOMPARE(gotWidth, width);
}

// Expected bytes are in wire order, lowest byte first: 0.5 is 0x3F000000 and is listed as
// 0000003f, and the int32 minimum 0x80000000 as 00000080.
void TestZuhost::parseValue_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes"); // hexadecimal; unused on error
    QTest::addColumn<QString>("error");

    // The columns are of type int, and an enumerator streamed as it is would not match them. These
    // short names do the conversion once.
    const int F = ValueFormat::Float;
    const int S = ValueFormat::SignedInteger;
    const int U = ValueFormat::UnsignedInteger;
    const int T = ValueFormat::Text;
    const int B = ValueFormat::Bytes;
    QTest::newRow("float half") << F << 4 << "0.5" << QByteArray("0000003f") << "";
    QTest::newRow("float leading plus") << F << 4 << "+0.5" << QByteArray("0000003f") << "";
    QTest::newRow("float plus before a point") << F << 4 << "+.5" << QByteArray("0000003f") << "";
    QTest::newRow("float point first") << F << 4 << ".5" << QByteArray("0000003f") << "";
    // Guards the handling of a leading plus. A parser that simply dropped the sign and went on
    // would read "+-1" as -1; the two rows after it cover a second plus and a plus with nothing
    // behind it.
    QTest::newRow("float plus minus") << F << 4 << "+-1" << QByteArray() << "not a number";
    QTest::newRow("float two pluses") << F << 4 << "++1" << QByteArray() << "not a number";
    QTest::newRow("float plus alone") << F << 4 << "+" << QByteArray() << "not a number";
    QTest::newRow("float minus one") << F << 4 << "-1" << QByteArray("000080bf") << "";
    QTest::newRow("float blanks around") << F << 4 << " 0.25 " << QByteArray("0000803e") << "";
    QTest::newRow("float exponent") << F << 4 << "1e-3" << QByteArray("6f12833a") << "";
    // Infinity and nan are valid input at this level. It is the session that refuses to write
    // them, which sessionCommands() and sessionFailureKinds() check.
    QTest::newRow("float infinity") << F << 4 << "-inf" << QByteArray("000080ff") << "";
    QTest::newRow("float nan") << F << 4 << "nan" << QByteArray("0000c07f") << "";
    QTest::newRow("float comma") << F << 4 << "0,5" << QByteArray() << "not a number";
    QTest::newRow("float trailing junk") << F << 4 << "1.5x" << QByteArray() << "not a number";
    QTest::newRow("float empty") << F << 4 << "" << QByteArray() << "not a number";
    // The largest float is about 3.4e38, so 1e39 is a good number that does not fit. It must be
    // reported as out of range and not turned into infinity.
    QTest::newRow("float too big") << F << 4 << "1e39" << QByteArray() << "out of the range";
    QTest::newRow("text") << T << 0 << "COM19" << QByteArray("434f4d3139") << "";
    QTest::newRow("text empty") << T << 0 << "" << QByteArray("") << "";
    QTest::newRow("text cyrillic") << T << 0 << "Ж" << QByteArray("d096") << "";
    QTest::newRow("hex pairs") << B << 0 << "7B 00 7d" << QByteArray("7b007d") << "";
    QTest::newRow("hex packed with colons") << B << 0 << "de:ad:BEEF" << QByteArray("deadbeef")
                                            << "";
    QTest::newRow("hex empty") << B << 0 << "" << QByteArray("") << "";
    QTest::newRow("hex odd") << B << 0 << "7B0" << QByteArray() << "odd number";
    QTest::newRow("hex bad digit") << B << 0 << "7G" << QByteArray() << "'G' is no hex digit";
    QTest::newRow("int32 minus one") << S << 4 << "-1" << QByteArray("ffffffff") << "";
    QTest::newRow("int32 min") << S << 4 << "-2147483648" << QByteArray("00000080") << "";
    QTest::newRow("int32 over") << S << 4 << "2147483648" << QByteArray() << "out of the range";
    QTest::newRow("int32 hex") << S << 4 << "0x10" << QByteArray("10000000") << "";
    QTest::newRow("int32 leading plus") << S << 4 << "+7" << QByteArray("07000000") << "";
    QTest::newRow("int32 not a number") << S << 4 << "ten" << QByteArray() << "not an integer";
    QTest::newRow("int32 double sign") << S << 4 << "--1" << QByteArray() << "not an integer";
    QTest::newRow("uint16 max") << U << 2 << "65535" << QByteArray("ffff") << "";
    QTest::newRow("uint16 over") << U << 2 << "65536" << QByteArray() << "out of the range";
    // The text is a proper integer, so the message must speak of the range and not of a malformed
    // number.
    QTest::newRow("uint16 negative") << U << 2 << "-1" << QByteArray() << "out of the range";
}

void TestZuhost::parseValue()
{
    QFETCH(int, kind);
    QFETCH(int, width);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    // Filled beforehand so that the rows with an empty result prove something: for an empty text
    // the parser has to clear the buffer, and leaving it alone would show up in the comparison.
    QByteArray out = "untouched";
    QString why;
    const bool ok = ValueFormat::parse(text, ValueFormat::Kind(kind), width, out, &why);
    QCOMPARE(ok, error.isEmpty());
    if (ok)
        QCOMPARE(out.toHex(), bytes);
    else
        QVERIFY2(why.contains(error), qPrintable(why));
}

void TestZuhost::formatValue_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("width");
    QTest::addColumn<QByteArray>("bytes"); // hexadecimal
    QTest::addColumn<QString>("text");

    const int F = ValueFormat::Float;
    const int S = ValueFormat::SignedInteger;
    const int U = ValueFormat::UnsignedInteger;
    const int T = ValueFormat::Text;
    const int B = ValueFormat::Bytes;
    QTest::newRow("float half") << F << 4 << QByteArray("0000003f") << "0.5";
    // The stored float is slightly off 0.2, and a print with nine digits would show it as
    // 0.200000003. The shortest text that reads back to the same bits is expected.
    QTest::newRow("float 0.2 short") << F << 4 << QByteArray("cdcc4c3e") << "0.2";
    QTest::newRow("float negative zero") << F << 4 << QByteArray("00000080") << "-0";
    QTest::newRow("float nan") << F << 4 << QByteArray("0000c07f") << "nan";
    QTest::newRow("float infinity") << F << 4 << QByteArray("0000807f") << "inf";
    // A length that does not fit the kind is no failure: the bytes are shown as they are, with a
    // note of the actual and the expected size. The rows "float three bytes" and "int32 short"
    // follow the same rule.
    QTest::newRow("float empty") << F << 4 << QByteArray("") << "(empty) (0 bytes, a float has 4)";
    QTest::newRow("float three bytes") << F << 4 << QByteArray("000080")
                                       << "00 00 80 (3 bytes, a float has 4)";
    QTest::newRow("text") << T << 0 << QByteArray("434f4d3139") << "\"COM19\"";
    QTest::newRow("text empty") << T << 0 << QByteArray("") << "\"\"";
    QTest::newRow("text escapes") << T << 0 << QByteArray("615c22620a0109")
                                  << R"("a\\\"b\n\x01\t")";
    QTest::newRow("text cyrillic") << T << 0 << QByteArray("d096") << "\"Ж\"";
    QTest::newRow("bytes") << B << 0 << QByteArray("01ab00") << "01 AB 00";
    QTest::newRow("bytes empty") << B << 0 << QByteArray("") << "(empty)";
    // A frame is 7B, two little-endian floats, a checksum and 7D. The checksum brings the sum of
    // the eight float bytes to zero modulo 256: 3F + 80 + 3E is FD, and FD + 03 is 100. The
    // decoded values are added behind the hex, which is printed in any case.
    QTest::newRow("motor frame")
        << B << 0 << QByteArray("7b0000003f0000803e037d")
        << "7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, B 0.25)";
    // Inside a frame the byte 7B travels as 5C 5B, and 5C as 5C 7C. A is therefore 00 00 7B 3F, or
    // 0.98046875, and B is 00 00 5C 3F, or 0.859375. The checksum is taken over the bytes before
    // stuffing: 7B + 3F + 5C + 3F is 155, and 55 + AB is 100.
    QTest::newRow("motor frame stuffed")
        << B << 0 << QByteArray("7b00005c5b3f00005c7c3fab7d")
        << "7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D (motor frame: A 0.98046875, B 0.859375)";
    // Here the checksum itself needs stuffing: 80 + 3F + 26 + BF is 1A4, and A4 needs 5C to reach
    // 100, which is sent as 5C 7C.
    QTest::newRow("motor frame stuffed checksum")
        << B << 0 << QByteArray("7b0000803f000026bf5c7c7d")
        << "7B 00 00 80 3F 00 00 26 BF 5C 7C 7D (motor frame: A 1, B -0.6484375)";
    // The right checksum would be 03. The note is given just for exactly one whole, valid frame;
    // this row and the next two, with a byte too many and with two frames in a row, must show
    // plain hex.
    QTest::newRow("frame with bad checksum") << B << 0 << QByteArray("7b0000003f0000803e047d")
                                             << "7B 00 00 00 3F 00 00 80 3E 04 7D";
    QTest::newRow("frame with a byte behind") << B << 0 << QByteArray("7b0000003f0000803e037d00")
                                              << "7B 00 00 00 3F 00 00 80 3E 03 7D 00";
    QTest::newRow("two frames") << B << 0
                                << QByteArray("7b0000000000000000007d7b0000000000000000007d")
                                << "7B 00 00 00 00 00 00 00 00 00 7D 7B 00 00 00 00 00 00 00 00 "
                                   "00 7D";
    QTest::newRow("int32 minus one") << S << 4 << QByteArray("ffffffff") << "-1";
    // The bytes 00 80 are 0x8000 lowest byte first, which as a signed 16-bit number is -32768.
    QTest::newRow("int16 min") << S << 2 << QByteArray("0080") << "-32768";
    QTest::newRow("uint32 max") << U << 4 << QByteArray("ffffffff") << "4294967295";
    QTest::newRow("int32 short") << S << 4 << QByteArray("05") << "05 (1 bytes, expected 4)";
}

void TestZuhost::formatValue()
{
    QFETCH(int, kind);
    QFETCH(int, width);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    // The rows hold hexadecimal so that they stay readable. They are turned into real bytes here,
    // the reverse of the toHex() in parseValue().
    QCOMPARE(ValueFormat::format(QByteArray::fromHex(bytes), ValueFormat::Kind(kind), width),
             text);
}

// Values at the edges of the float range, where a print with too few digits would read back as a
// neighbouring number, as zero or as infinity.
void TestZuhost::floatsPrintShortAndReadBack_data()
{
    QTest::addColumn<float>("value");
    QTest::newRow("0.1") << 0.1f;
    QTest::newRow("smallest normal") << std::numeric_limits<float>::min();
    QTest::newRow("smallest subnormal") << std::numeric_limits<float>::denorm_min();
    QTest::newRow("largest") << std::numeric_limits<float>::max();
    QTest::newRow("negative third") << -1.0f / 3.0f;
    QTest::newRow("stuffed payload value") << 0.98046875f;
}

void TestZuhost::floatsPrintShortAndReadBack()
{
    QFETCH(float, value);
    const QString text = ValueFormat::format(floatBytes(value), ValueFormat::Float, 4);
    // For a float max_digits10 is 9. The 6 leaves room for a sign, a decimal point and an exponent
    // of four characters such as e-38, so 1.17549435e-38, with 14 characters, is within the limit
    // of 15.
    QVERIFY2(text.size() <= std::numeric_limits<float>::max_digits10 + 6, qPrintable(text));
    QByteArray back;
    QString error;
    QVERIFY2(ValueFormat::parse(text, ValueFormat::Float, 4, back, &error), qPrintable(error));
    // Compared as bytes and not as numbers, so the round trip must restore the very same bits.
    QCOMPARE(back.toHex(), floatBytes(value).toHex());
}

// A number is passed on without a check of its range, so 11 and -1 succeed here, and kindOf() then
// treats them as raw bytes. Only a number that does not fit 32 bits, such as 2147483648, or a name
// that is not known is refused. Names are matched in any case.
void TestZuhost::parseMeta_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("meta");
    QTest::newRow("number") << "9" << true << 9;
    QTest::newRow("name any case") << "TextList" << true << 10;
    QTest::newRow("lower") << "typed3" << true << 3;
    QTest::newRow("value") << "VALUE" << true << 0;
    QTest::newRow("out of range number passes") << "11" << true << 11;
    QTest::newRow("negative passes") << "-1" << true << -1;
    QTest::newRow("name") << "text5" << false << 0;
    QTest::newRow("too big") << "2147483648" << false << 0;
}

void TestZuhost::parseMeta()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, meta);
    // A start value that no row expects, so a call that reports success without storing a number
    // is caught.
    qint32 got = -99;
    QString error;
    QCOMPARE(ValueFormat::parseMeta(text, got, &error), ok);
    if (ok)
        QCOMPARE(got, meta);
    else
        QVERIFY(error.contains(text));
}

// An empty out or err is itself a demand: nothing at all may be printed on that stream. The
// comment row and the quit row thus check for silence on both.
void TestZuhost::sessionCommands_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("out"); // expected in the output, or empty
    QTest::addColumn<QString>("err"); // expected in the error output, or empty

    const int ok = CommandSession::Succeeded;
    const int failed = CommandSession::Failed;
    // Written the way a user types it, 0x and eight digits with leading zeros. The decimal row
    // after it gives the same component, so both notations must lead to the same object.
    const QString id = QStringLiteral("0x%1").arg(motorId(), 8, 16, QLatin1Char('0'));
    QTest::newRow("read text") << "read gorvyLDSControl comport" << ok
                               << "gorvyLDSControl.comport = \"COM19\"" << "";
    QTest::newRow("read by hex id") << "read " + id + " outControl" << ok
                                    << "gorvyMotorControl.outControl = (empty)" << "";
    QTest::newRow("read by decimal id") << "read " + QString::number(motorId()) + " outControl"
                                        << ok << "gorvyMotorControl.outControl = (empty)" << "";
    // The object is a writable float that cannot be read by its value, but its typed slot can.
    // Nothing has been stored there yet, so the reply holds 0 bytes and gets the size note of
    // formatValue().
    QTest::newRow("read meta by name") << "read gorvyMotorControl inControlA typed1" << ok
                                       << "gorvyMotorControl.inControlA[Typed1] = (empty) (0 "
                                          "bytes, a float has 4)"
                                       << "";
    QTest::newRow("write text with blank") << R"(write gorvyLDSControl comport "COM 7")" << ok
                                           << "wrote gorvyLDSControl.comport = \"COM 7\"" << "";
    QTest::newRow("ping") << "ping" << ok << "pong from Gorvy in" << "";
    QTest::newRow("list") << "list" << ok << "inControlA  float, writable (flags 0x05)" << "";
    QTest::newRow("comment") << "# read nothing" << ok << "" << "";
    QTest::newRow("quit") << "quit" << int(CommandSession::Quit) << "" << "";
    QTest::newRow("no such component")
        << "read nope outControl" << failed << ""
        << "error: no component 'nope' in module Gorvy (components: gorvyMotorControl, "
           "gorvyLDSControl)";
    QTest::newRow("component name is case-sensitive")
        << "read GORVYMOTORCONTROL outControl" << failed << "" << "no component";
    QTest::newRow("no such object")
        << "read gorvyMotorControl inControlC" << failed << ""
        << "error: no object 'inControlC' in component gorvyMotorControl (objects: inControlA, "
           "inControlB, outControl)";
    QTest::newRow("refused write") << "write gorvyMotorControl outControl 7B7D" << failed << ""
                                   << "error: gorvyMotorControl.outControl is not writable";
    QTest::newRow("refused read") << "read gorvyMotorControl inControlB" << failed << ""
                                  << "error: gorvyMotorControl.inControlB is not readable";
    QTest::newRow("value not a float") << "write gorvyMotorControl inControlA fast" << failed
                                       << ""
                                       << "error: gorvyMotorControl.inControlA: 'fast' is not a "
                                          "number";
    // Without quotes COM is the value, 7 is taken in the place of the meta word, and 8 is one word
    // too many.
    QTest::newRow("too many words") << "write gorvyLDSControl comport COM 7 8" << failed << ""
                                    << "usage: write";
    QTest::newRow("read without object") << "read gorvyMotorControl" << failed << ""
                                         << "usage: read";
    QTest::newRow("bad meta") << "read gorvyMotorControl outControl text9" << failed << ""
                              << "'text9' is no meta value";
    QTest::newRow("unknown command") << "reed a b" << failed << ""
                                     << "unknown command 'reed'";
    QTest::newRow("unclosed quote") << "write a b \"c" << failed << "" << "not closed";
    QTest::newRow("float with a plus") << "write gorvyMotorControl inControlA +0.25" << ok
                                       << "wrote gorvyMotorControl.inControlA = 0.25" << "";
    // The value parses, as parseValue() shows, and is stopped by the session before it is written.
    // The next row applies the same rule to a typed slot and expects the message to name the
    // option that lifts it.
    QTest::newRow("nan refused") << "write gorvyMotorControl inControlB nan" << failed << ""
                                 << "error: gorvyMotorControl.inControlB: nan is not a finite "
                                    "number; a drive value like it reaches the motor controller";
    QTest::newRow("-inf refused in a typed slot")
        << "write gorvyMotorControl inControlA -inf typed2" << failed << ""
        << "--allow-nonfinite";
    QTest::newRow("help lists every command") << "help" << ok
                                              << "  describe [COMPONENT [OBJECT]]" << "";
    // Command names are matched in any case, unlike component names, for which a row above expects
    // a refusal. The line feed in the expected text makes sure the usage line ends there.
    QTest::newRow("help for a command") << "help READ" << ok
                                        << "usage: read COMPONENT OBJECT [META]\n" << "";
    QTest::newRow("help gives an example") << "help describe" << ok
                                           << "example: describe gorvyMotorControl inControlA"
                                           << "";
    QTest::newRow("help for no command") << "help fly" << failed << "" << "no command 'fly'";
    QTest::newRow("describe a component") << "describe gorvyLDSControl" << ok
                                          << "gorvyLDSControl (id 0x" << "";
    QTest::newRow("describe an object")
        << "describe gorvyMotorControl outControl" << ok
        << "gorvyMotorControl.outControl\n  type: bytes (type code 1, size 0)\n  access: "
           "readable (flags 0x03)"
        << "";
    QTest::newRow("describe no such object") << "describe gorvyMotorControl x" << failed << ""
                                             << "no object 'x'";
    QTest::newRow("watch is a command line of its own") << "watch gorvyMotorControl" << failed
                                                        << "" << "zuhost watch COMPONENT";
}

void TestZuhost::sessionCommands()
{
    QFETCH(QString, line);
    QFETCH(int, result);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // A new fixture for each row, so a write in one row cannot change what a read in another
    // finds.
    SessionFixture f;
    // Commands resolve names against the module's description, so nothing may be executed before
    // the module has connected and been accepted.
    QVERIFY(f.server.waitForModule(HostServer::kDefaultReplyTimeoutMs));
    QCOMPARE(int(f.session.execute(line)), result);
    if (out.isEmpty())
        QVERIFY2(f.outText.isEmpty(), qPrintable(f.outText));
    else
        QVERIFY2(f.outText.contains(out), qPrintable(f.outText));
    if (err.isEmpty()) {
        QVERIFY2(f.errText.isEmpty(), qPrintable(f.errText));
    } else {
        QVERIFY2(f.errText.contains(err), qPrintable(f.errText));
        // Counts line feeds to hold each failure to a single line, so that a script can read the
        // error output line by line.
        QCOMPARE(f.errText.count(QLatin1Char('\n')), 1); // one line per failure
    }
}

// The kinds are the exit codes of the program. A name or value that can be judged on the host's
// side counts as wrong usage. A refusal, a reply that does not come in time and a module that is
// not there each have a code of their own.
void TestZuhost::sessionFailureKinds_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("module"); // what the module does: "", "hold", "drop", "away"
    QTest::addColumn<int>("kind");
    using O = ZuhostOptions;
    QTest::newRow("done") << "ping" << "" << int(O::kExitOk);
    QTest::newRow("refused by the module") << "read gorvyMotorControl inControlA" << ""
                                           << int(O::kExitRefused);
    QTest::newRow("unknown object") << "read gorvyMotorControl inControlC" << ""
                                    << int(O::kExitUsage);
    QTest::newRow("value that does not parse") << "write gorvyMotorControl inControlA x" << ""
                                               << int(O::kExitUsage);
    QTest::newRow("non-finite value") << "write gorvyMotorControl inControlA inf" << ""
                                      << int(O::kExitUsage);
    QTest::newRow("unknown command") << "fly" << "" << int(O::kExitUsage);
    QTest::newRow("no reply in time") << "ping" << "hold" << int(O::kExitTimeout);
    QTest::newRow("module lost meanwhile") << "ping" << "drop" << int(O::kExitNoModule);
    QTest::newRow("no module") << "ping" << "away" << int(O::kExitNoModule);
}

void TestZuhost::sessionFailureKinds()
{
    QFETCH(QString, line);
    QFETCH(QString, module);
    QFETCH(int, kind);
    SessionFixture f;
    QVERIFY(f.server.waitForModule(HostServer::kDefaultReplyTimeoutMs));
    // Short, so that the row in which the module holds back its reply does not have to sit out the
    // default timeout.
    f.session.setReplyTimeout(100);
    // Both switches are set after the module has been accepted, so they act on the command under
    // test and not on the connection's start.
    f.module.holdReplies = module == QLatin1String("hold");
    f.module.disconnectOnRequest = module == QLatin1String("drop");
    if (module == QLatin1String("away")) {
        f.module.socket.disconnectFromHost();
        // Waits until the server has noticed the disconnection too. Otherwise the ping could still
        // go out and the row would test a loss in mid-command, which the "drop" row already does.
        QTRY_VERIFY(!f.server.isModuleConnected());
    }
    const CommandSession::Result result = f.session.execute(line);
    QCOMPARE(result, kind == ZuhostOptions::kExitOk ? CommandSession::Succeeded
                                                    : CommandSession::Failed);
    // execute() tells only success from failure; the reason is kept in lastFailure(). The first
    // row also checks that it stands at kExitOk after a success.
    QCOMPARE(int(f.session.lastFailure()), kind);
}

void TestZuhost::sessionMotorExchange()
{
    SessionFixture f;
    QVERIFY(f.server.waitForModule(HostServer::kDefaultReplyTimeoutMs));
    QCOMPARE(f.session.execute("write gorvyMotorControl inControlA 0.5"),
             CommandSession::Succeeded);
    QCOMPARE(f.lastLine(f.outText), QStringLiteral("wrote gorvyMotorControl.inControlA = 0.5"));
    QCOMPARE(f.session.execute("write gorvyMotorControl inControlB 0.25"),
             CommandSession::Succeeded);
    QCOMPARE(f.session.execute("read gorvyMotorControl outControl"), CommandSession::Succeeded);
    // The two earlier writes come back joined in one frame, read from a third object: A from
    // inControlA and B from inControlB.
    QCOMPARE(f.lastLine(f.outText),
             QStringLiteral("gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 80 3E 03 7D "
                            "(motor frame: A 0.5, B 0.25)"));
    // What the module received: the float as 4 bytes little-endian.
    WriteMessage w;
    // The fake's list starts with the first command: what passed while the connection was set up
    // is not in it, so entry 0 is the write of 0.5. Without a meta word it must carry meta 0, the
    // object's value.
    QVERIFY(parseWrite(f.module.received.at(0).body, w));
    QCOMPARE(w.componentId, motorId());
    QCOMPARE(w.objectName, QStringLiteral("inControlA"));
    QCOMPARE(w.meta, 0);
    QCOMPARE(w.payload, QByteArray::fromHex("0000003f"));
    QVERIFY(f.errText.isEmpty());
}

void TestZuhost::sessionBadValueSendsNothing()
{
    SessionFixture f;
    QVERIFY(f.server.waitForModule(HostServer::kDefaultReplyTimeoutMs));
    // Three ways to fail before anything is sent: a number too large for a float, an odd count of
    // hex digits, and a component the module does not have.
    QCOMPARE(f.session.execute("write gorvyMotorControl inControlA 1e99"),
             CommandSession::Failed);
    QCOMPARE(f.session.execute("write gorvyMotorControl outControl 7"), CommandSession::Failed);
    QCOMPARE(f.session.execute("read nope outControl"), CommandSession::Failed);
    // The closing ping makes the count reliable. Messages arrive in order on one connection, so
    // once its reply is back, anything sent before it would already be in the list.
    QVERIFY(f.session.execute("ping") == CommandSession::Succeeded);
    QCOMPARE(f.module.received.size(), 1);
    QCOMPARE(f.module.received.first().type, quint8(Ping));
}

void TestZuhost::sessionModuleLostDuringCommand()
{
    SessionFixture f;
    QVERIFY(f.server.waitForModule(HostServer::kDefaultReplyTimeoutMs));
    f.module.disconnectOnRequest = true;
    QCOMPARE(f.session.execute("read gorvyLDSControl comport"), CommandSession::Failed);
    QVERIFY2(f.errText.startsWith(QLatin1String("error: module lost")), qPrintable(f.errText));
    // Emptied so that the message for the second command can be compared in full.
    f.errText.clear();
    // The first command loses the module while it waits; the next one finds none. The reason set
    // here is expected in brackets behind that second message, so the user still learns what
    // happened.
    f.session.setNoModuleReason(QStringLiteral("module lost: gone"));
    QCOMPARE(f.session.execute("ping"), CommandSession::Failed);
    QCOMPARE(f.errText, QStringLiteral("error: no module connected (module lost: gone)\n"));
}

// An event carries just an id, a name and bytes, so the session has to find the type through the
// module's description. A description prints as text, even with Cyrillic letters, and the id as
// raw bytes. For a component the module did not describe, the id itself is printed as eight hex
// digits and the value as bytes.
void TestZuhost::sessionEventLines()
{
    SessionFixture f;
    QVERIFY(f.server.waitForModule(HostServer::kDefaultReplyTimeoutMs));
    const quint32 lds = zu::componentIdForName(QStringLiteral("gorvyLDSControl"));
    QCOMPARE(f.session.formatEvent(EventMessage{motorId(), "outControl",
                                                QByteArray::fromHex("7b0000000000000000007d")}),
             QStringLiteral("event gorvyMotorControl.outControl = 7B 00 00 00 00 00 00 00 00 00 "
                            "7D (motor frame: A 0, B 0)"));
    QCOMPARE(f.session.formatEvent(EventMessage{lds, "comport", "COM3"}),
             QStringLiteral("event gorvyLDSControl.comport = \"COM3\""));
    QCOMPARE(f.session.formatEvent(EventMessage{motorId(), "description", "Мотор"}),
             QStringLiteral("event gorvyMotorControl.description = \"Мотор\""));
    QCOMPARE(f.session.formatEvent(EventMessage{motorId(), "id", QByteArray::fromHex("01000000")}),
             QStringLiteral("event gorvyMotorControl.id = 01 00 00 00"));
    QCOMPARE(f.session.formatEvent(EventMessage{0xA1B2C3D4u, "x", ""}),
             QStringLiteral("event 0xA1B2C3D4.x = (empty)"));
}

// The data is the text the module sends along with its refusal. A plain one is appended as it is,
// one with control characters is quoted and escaped, and with no text the message ends after the
// status. The expected lines are written without the meta part, which the test adds.
void TestZuhost::sessionRefusalsFromTheModule_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("err");
    QTest::newRow("too large")
        << int(TooLarge)
        << QByteArray("the answer is 1200000 bytes long; a reply carries 1048565 bytes at most")
        << "error: gorvyLDSControl.comport: the answer does not fit one message: the answer is "
           "1200000 bytes long; a reply carries 1048565 bytes at most";
    QTest::newRow("unknown status") << 9 << QByteArray()
                                    << "error: gorvyLDSControl.comport: the module answered with "
                                       "the unknown status 9";
    QTest::newRow("error text with terminal commands")
        << int(UnknownObject) << QByteArray("gone\x1b]0;owned\x07\r\n")
        << "error: gorvyLDSControl.comport: the module knows no such object: "
           "\"gone\\x1b]0;owned\\x07\\r\\n\"";
}

// The refusals a module may answer a read with, each one error line.
void TestZuhost::sessionRefusalsFromTheModule()
{
    QFETCH(int, status);
    QFETCH(QByteArray, data);
    QFETCH(QString, err);
    SessionFixture f;
    // Prepared before waitForModule(), so the answer is in place by the time the command runs.
    f.module.readAnswers.insert(QStringLiteral("comport"),
                                ReplyMessage{0, quint8(status), 1, data});
    QVERIFY(f.server.waitForModule(HostServer::kDefaultReplyTimeoutMs));
    // The command names a meta value, so the message must too: the label becomes comport[Text4].
    // The comparison takes in the whole error output, so a second line would fail it.
    QCOMPARE(f.session.execute("read gorvyLDSControl comport text4"), CommandSession::Failed);
    QVERIFY(f.outText.isEmpty());
    QCOMPARE(f.errText, err.replace(QLatin1String("comport:"), QLatin1String("comport[Text4]:")) +
                            QLatin1Char('\n'));
}

// Five places for a module's text times eight texts make forty rows, named like "module: window
// title".
void TestZuhost::hostileModuleTextsPrintNoControlCharacter_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    const QStringList fields{"module", "component", "description", "object", "error"};
    for (const QString &field : fields) {
        for (const HostileText &hostile : hostileTexts())
            QTest::addRow("%s: %s", qPrintable(field), hostile.what) << field << hostile.text;
    }
}

// Whatever the module names hold, zuhost prints not one control character:
// in the listing, the results, the events and the errors alike. A text that
// holds one is printed quoted with its escapes, which reads back as the
// same text when typed in a command.
void TestZuhost::hostileModuleTextsPrintNoControlCharacter()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    SessionFixture f;
    // The second component is used because its object is a text that can be both read and written,
    // which the commands below need.
    FakeModule::Component &component = f.module.components[1];
    FakeModule::Object &object = component.objects[0];
    if (field == QLatin1String("module"))
        f.module.moduleName = text;
    else if (field == QLatin1String("component"))
        component.name = text;
    else if (field == QLatin1String("description"))
        component.description = text;
    else if (field == QLatin1String("object"))
        object.name = text;
    else
        f.module.readAnswers.insert(QStringLiteral("broken"),
                                    ReplyMessage{0, UnknownObject, 0, text.toUtf8()});
    QVERIFY(f.server.waitForModule(HostServer::kDefaultReplyTimeoutMs));
    // Taken once the text is in place, so it is the id of the component under the name it now has.
    // The commands use this number and not the name, so the same lines work for each field.
    const quint32 id = component.id();
    const QString componentWord = QStringLiteral("0x%1").arg(id, 8, 16, QLatin1Char('0'));
    // The quoted form is typed into the commands, where splitWords() undoes the escapes. If
    // quoting and splitting did not match, the read and the write below would not find the object.
    const QString objectWord = ValueFormat::quote(object.name);

    f.session.printDescription();
    QCOMPARE(f.session.execute("list"), CommandSession::Succeeded);
    QCOMPARE(f.session.execute("ping"), CommandSession::Succeeded);
    QCOMPARE(f.session.execute("read " + componentWord + " " + objectWord),
             CommandSession::Succeeded);
    QCOMPARE(f.session.execute("write " + componentWord + " " + objectWord + " COM3"),
             CommandSession::Succeeded);
    // These two fail on purpose: the messages for an unknown object and an unknown component list
    // the known names, which brings the module's texts into the error output as well.
    QCOMPARE(f.session.execute("read " + componentWord + " nosuch"), CommandSession::Failed);
    QCOMPARE(f.session.execute("read nosuch x"), CommandSession::Failed);
    f.outText += f.session.formatEvent(EventMessage{id, object.name, "COM4"}) + QLatin1Char('\n');
    // Uses the text both as an object name and as the value. Except in the object rows it is a
    // name that the module did not list, so the path for unknown objects is covered too.
    f.outText += f.session.formatEvent(EventMessage{id, text, text.toUtf8()}) + QLatin1Char('\n');
    if (field == QLatin1String("error")) {
        // The fake knows no object "broken": the listing cannot name it.
        f.module.components[1].objects.append(
            FakeModule::Object{QStringLiteral("broken"), 0x03, 5, 0, {}});
        QCOMPARE(f.session.execute("list"), CommandSession::Succeeded);
        QCOMPARE(f.session.execute("read " + componentWord + " broken"), CommandSession::Failed);
    }

    const QString printed = f.outText + f.errText;
    QVERIFY2(controlCharacters(printed).isEmpty(),
             qPrintable(controlCharacters(printed).join(QLatin1Char(' ')) + QLatin1Char('\n') +
                        printed));
    // Shown, escaped, not dropped; and no line forged.
    QVERIFY2(printed.contains(ValueFormat::quote(text)), qPrintable(printed));
    // The control character search lets line feeds pass, so a name that starts a line of its own
    // has to be found this way, line by line over both streams.
    for (const QString &line : printed.split(QLatin1Char('\n')))
        QVERIFY2(!line.startsWith(QLatin1String("module Forged")), qPrintable(printed));
}

void TestZuhost::commandStopsAtFirstFailure()
{
    // Four commands in all, split over two options, and the second one fails. The pings after it,
    // including the one from the other -c, must not run.
    ZuhostProcess zuhost({"--wait-timeout", "10", "-c",
                          "ping; read gorvyMotorControl nosuch; ping", "-c", "ping"});
    // Each test with a fake follows this order: wait for the announced port, connect the fake,
    // then call finish(), which keeps the event loop turning so that the fake can answer.
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    FakeModule module;
    module.connectTo(port);
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(ZuhostOptions::kExitUsage));
    // Just the first ping arrived. The unknown object was refused on zuhost's side, which also
    // gives the exit code for wrong usage.
    QCOMPARE(module.received.size(), 1);
    QVERIFY2(zuhost.stderrText.contains(
                 "error: no object 'nosuch' in component gorvyMotorControl"),
             qPrintable(zuhost.stderrText));
    QVERIFY2(zuhost.stdoutText.contains("pong from Gorvy"), qPrintable(zuhost.stdoutText));
    QVERIFY(zuhost.stdoutText.contains("outControl  bytes, readable (flags 0x03)"));
}

void TestZuhost::pipedCommandsRun()
{
    ZuhostProcess zuhost({"--wait-timeout", "10"});
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    // Written before a module is connected: the lines wait in the pipe until zuhost gets to them.
    zuhost.process.write("write gorvyMotorControl inControlA 1\n"
                         "write gorvyMotorControl inControlB -1\n"
                         "read gorvyMotorControl outControl\n");
    // Closing the channel gives zuhost the end of its input. That is how this session ends, with
    // exit code 0, as there is no quit among the lines.
    zuhost.process.closeWriteChannel();
    FakeModule module;
    module.connectTo(port);
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(ZuhostOptions::kExitOk));
    // A is 00 00 80 3F and B is 00 00 80 BF. Their bytes add up to 1FE, and FE + 02 is 100, so the
    // checksum is 02.
    QVERIFY2(zuhost.stdoutText.contains("gorvyMotorControl.outControl = 7B 00 00 80 3F 00 00 80 "
                                        "BF 02 7D (motor frame: A 1, B -1)"),
             qPrintable(zuhost.stdoutText + zuhost.stderrText));
}

void TestZuhost::slowPipeKeepsModuleWhenAnotherPeerCalls()
{
    // zuhost waits for its next line from a pipe when another peer calls:
    // it pings the module it holds, and reads the answer while it waits, so
    // a pause longer than the ping's timeout does not cost it the module.
    ZuhostProcess zuhost({"--wait-timeout", "10"});
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    FakeModule module;
    module.connectTo(port);
    // The macro evaluates its expression again until it holds, and each time new output is drained
    // and appended. The listing shows that zuhost has accepted the module, so the next peer really
    // is a second one.
    QTRY_VERIFY((zuhost.stdoutText += QString::fromUtf8(zuhost.process.readAllStandardOutput()))
                    .contains("outControl  bytes"));

    QTcpSocket intruder;
    intruder.connectToHost(QHostAddress::LocalHost, port);
    QTRY_VERIFY((zuhost.stderrText += QString::fromUtf8(zuhost.process.readAllStandardError()))
                    .contains("refused a connection"));
    // Read together with the refusal above: the second peer was turned away, and the module was
    // asked whether it is still there.
    QTRY_COMPARE(module.received.size(), 1); // the liveness ping, answered at once
    QCOMPARE(module.received.first().type, quint8(Ping));
    // A comment sends nothing to the module, so zuhost reads one line and goes back to waiting on
    // the pipe.
    zuhost.process.write("# a comment, then a long pause\n");
    // Half a second longer than the probe may take, so an answer left unread would by now have
    // cost the module its place. The wait also keeps the fake's event loop turning.
    QTest::qWait(HostServer::kProbeTimeoutMs + 500);
    zuhost.process.write("ping\n");
    zuhost.process.closeWriteChannel();
    QVERIFY(zuhost.finish());
    QVERIFY2(!zuhost.stderrText.contains("module lost"), qPrintable(zuhost.stderrText));
    QCOMPARE(zuhost.process.exitCode(), int(ZuhostOptions::kExitOk));
    QVERIFY2(zuhost.stdoutText.contains("pong from Gorvy"), qPrintable(zuhost.stdoutText));
}

void TestZuhost::zuhostEscapesModuleTexts()
{
    // The whole program, on a module whose name and names forge a listing
    // line and drive the terminal: not one control byte on either stream.
    ZuhostProcess zuhost({"--wait-timeout", "10", "-c", "ping; list; read nosuch x"});
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    FakeModule module;
    const QVector<HostileText> hostile = hostileTexts();
    // All eight texts are used, two to a field, so a single run covers the module's name, a
    // component's name and description, and an object's name.
    module.moduleName = hostile[0].text + hostile[3].text;
    module.components[0].name = hostile[1].text + hostile[2].text;
    module.components[0].description = hostile[5].text + hostile[4].text;
    module.components[0].objects[0].name = hostile[6].text + hostile[7].text;
    module.connectTo(port);
    QVERIFY(zuhost.finish());
    // The last command names a component that does not exist. That sets the exit code and makes
    // the error message list the module's names on standard error.
    QCOMPARE(zuhost.process.exitCode(), int(ZuhostOptions::kExitUsage));
    const QString printed = zuhost.stdoutText + zuhost.stderrText;
    QVERIFY2(printed.contains("pong from"), qPrintable(printed));
    QVERIFY2(controlCharacters(printed).isEmpty(),
             qPrintable(controlCharacters(printed).join(QLatin1Char(' ')) + QLatin1Char('\n') +
                        printed));
    // The line feed in front is what matters. The words themselves may appear within a line,
    // behind an escaped \n, but they must not begin one.
    QVERIFY2(!printed.contains("\nmodule Forged"), qPrintable(printed));
}

void TestZuhost::noModuleWithinWaitTimeout()
{
    // No fake is connected and the port is not read: the program has to give up on its own after
    // 200 ms. The message repeats the limit in seconds, as it was typed.
    ZuhostProcess zuhost({"--wait-timeout", "0.2", "-c", "ping"});
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(ZuhostOptions::kExitNoModule));
    QVERIFY2(zuhost.stderrText.contains("no module connected within 0.2 s"),
             qPrintable(zuhost.stderrText));
}

// Does not use ZuhostProcess, which always asks for port 0 and so would never meet a port that is
// taken.
void TestZuhost::portInUse()
{
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
    QProcess zuhost;
    zuhost.start(QStringLiteral(ZUHOST_PATH),
                 {"--port", QString::number(occupant.serverPort()), "-c", "ping"});
    // A blocking wait will do here: no fake module in this process has to answer meanwhile.
    QVERIFY(zuhost.waitForFinished(kProcessTimeoutMs));
    // The code is the same as when no module turns up, so the message checked next is what tells
    // the two cases apart.
    QCOMPARE(zuhost.exitCode(), int(ZuhostOptions::kExitNoModule));
    QVERIFY(QString::fromUtf8(zuhost.readAllStandardError()).contains("cannot listen on"));
}

// Runs with a QCoreApplication: sockets and processes need its event loop, but no display is
// required. The moc output is included below because a class with Q_OBJECT is defined in this
// source file, and it must come after that class.
QTEST_GUILESS_MAIN(TestZuhost)
#include "tst_zuhost.moc"
