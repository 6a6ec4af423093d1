// zuhost's command layer against a fake module: splitting a command line
// into words, every command's output and errors, the bytes a write sends,
// a module lost during a command, and the lines of events.
#include "tests/support/linkwait.h"
#include "core/drive.h"
#include "interpreter/commandhelp.h"
#include "interpreter/commandinterpreter.h"
#include "session/modulelistener.h"
#include "zuhost/zuhostoptions.h"
#include "motor/motordrive.h"
#include "motor/motorframe.h"
#include "tests/support/fakemodule.h"
#include "tests/support/hostiletexts.h"
#include "zutools/valueformat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QtTest>

using interpreter::CommandHelp;
using interpreter::CommandInterpreter;
using session::ModuleListener;
using zutest::controlCharacters;
using zutest::FakeModule;
using zutest::HostileText;
using zutest::hostileTexts;

using namespace zu::wire;

namespace {

// Computed from the name rather than written down, so that it is the id the fake module goes by.
// For this name it is 0x4AE59024, or 1256558628 as jsonLines_data() has it.
quint32 motorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
}

// A link to a module whose every request fails, the way a daemon or a
// broker reports it: with a text of theirs.
class FailingLink : public session::ModuleLink
{
public:
    // The outcome is fixed here and given to each request, whatever it asks.
    FailingLink(session::RequestOutcome::Kind kind, const QString &error)
    {
        m_outcome.kind = kind;
        m_outcome.error = error;
    }

    // Claims a module so that a command gets as far as submit(); without one the interpreter would
    // fail with its own "no module connected" and the text under test would not be seen.
    bool isModuleConnected() const override { return true; }
    QString moduleName() const override { return QStringLiteral("Gorvy"); }
    QString modulePeer() const override { return QString(); }
    // Stays empty, so only commands that name no component, such as ping, are of use with this
    // link.
    const zu::ModuleDescription &description() const override { return m_description; }
    // Registers the completion first, which gives the id that completeSoon() then finishes with
    // the fixed outcome. Nothing is sent.
    RequestId submit(const core::ModuleRequest &, Completion done) override
    {
        const RequestId id = track(std::move(done));
        completeSoon(id, m_outcome);
        return id;
    }

private:
    zu::ModuleDescription m_description;
    session::RequestOutcome m_outcome;
};

// Runs one command line of `session` to its end, as zuhost's top level does.
CommandInterpreter::Result run(CommandInterpreter &session, const QString &line)
{
    // execute() reports its result through a callback; this turns it into a return value, so tests
    // can run commands one after another. If it ends without a result, that counts as Failed.
    return session::runToCompletion<CommandInterpreter::Result>(
               [&](const std::function<void(CommandInterpreter::Result)> &done) {
                   session.execute(line, done);
               })
        .value_or(CommandInterpreter::Failed);
}

} // namespace

// A host with a session on it and a fake module connected to it; what the
// session prints is collected in two strings (text lines, or JSON lines on
// standard output).
struct SessionFixture
{
    // The module only begins to connect here. A test can therefore still change what the module
    // holds or how it behaves, and then has to call waitForModule() before it runs a command.
    explicit SessionFixture(interpreter::ResultOutput::Format format = interpreter::ResultOutput::Format::Text)
        : out(&outText), err(&errText), printer(out, err, format), session(server, printer)
    {
        // Port 0 lets the system choose a free port, so tests running at the same time do not get
        // in each other's way; the module is told the port that was chosen.
        if (!server.listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen");
        module.connectTo(server.serverPort());
    }

    QString lastLine(const QString &text) const
    {
        // The output ends with a line break, so a plain split would give an empty last part; empty
        // parts are skipped to get the last printed line.
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : lines.last();
    }

    // The members are built in this order, whatever the constructor's list says: the strings
    // before the streams that write into them, the streams before the printer, and the server and
    // the printer before the session that uses both. Destruction runs the other way, so nothing
    // outlives what it refers to. Keep the order when adding a member.
    ModuleListener server;
    FakeModule module;
    QString outText;
    QString errText;
    QTextStream out;
    QTextStream err;
    interpreter::ResultOutput printer;
    CommandInterpreter session;
};

namespace {

// The text of the frame (a, b) as zuhost prints a byte value.
QString frameText(float a, float b)
{
    // Builds the expected text with the same encoder and formatter as the program, so a test need
    // only state the two floats.
    return zu::valueformat::format(motor::encodeFrame(a, b), zu::valueformat::Bytes, 0);
}

// A link that counts the batches it begins and ends.
class CountingLink : public ModuleListener
{
public:
    // Only counts: the hooks do not call the base class. The holds themselves stay with the base
    // class, which decides when a batch begins and ends, and that decision is what the counts
    // show.
    void beginBatch() override { ++begun; }
    void endBatch() override { ++ended; }
    int begun = 0;
    int ended = 0;
};

} // namespace

// Tests that need a module build their own link and fake module, so no connection, pending input
// or last failure passes from one test to the next.
class TestCommandSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void splitWords_data();
    void splitWords();
    void sessionCommands_data();
    void sessionCommands();
    void helpListsWhatRunsHere_data();
    void helpListsWhatRunsHere();
    void sessionFailureKinds_data();
    void sessionFailureKinds();
    void sessionMotorExchange();
    void sessionBadValueSendsNothing();
    void sessionModuleLostDuringCommand();
    void sessionEventLines();
    void frameworkEventsAreNoValues_data();
    void frameworkEventsAreNoValues();
    void sessionRefusalsFromTheModule_data();
    void sessionRefusalsFromTheModule();
    void hostileModuleTextsPrintNoControlCharacter_data();
    void hostileModuleTextsPrintNoControlCharacter();
    void hostileFailureTextsAreEscaped_data();
    void hostileFailureTextsAreEscaped();
    void hostileNoModuleReasonIsEscaped_data();
    void hostileNoModuleReasonIsEscaped();
    void driveFromAStaleState_data();
    void driveFromAStaleState();
    void driveWithADroppedWrite_data();
    void driveWithADroppedWrite();
    void driveRefusals_data();
    void driveRefusals();
    void nestedHoldsKeepOneBatch();
    void jsonLines_data();
    void jsonLines();
};

// Qt Test calls this slot once, before the first test. The texts expected below with a decoded
// frame, such as "(motor frame: A 0.5, B 0.25)", and the drive commands depend on it.
void TestCommandSession::initTestCase()
{
    // As the zuhost program does: motor frames are shown decoded, and
    // drive knows the motor component.
    motor::installHostFormats();
}

// An empty error means that the line must split into exactly these words; otherwise the error is a
// part of the reason expected.
void TestCommandSession::splitWords_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("error");

    // Leading, doubled and trailing blanks, and the tab, separate words without making empty ones.
    // An empty word has to be quoted, as two rows further down, and is then kept.
    QTest::newRow("blanks") << "  read  c\to " << QStringList{"read", "c", "o"} << "";
    QTest::newRow("quoted blank") << "write c o \"COM 7\""
                                  << QStringList{"write", "c", "o", "COM 7"} << "";
    QTest::newRow("empty quoted word")
        << "write c o \"\"" << QStringList{"write", "c", "o", ""} << "";
    QTest::newRow("escapes") << R"(w "a\"b\\c\nd\x41")"
                             << QStringList{"w", QStringLiteral("a\"b\\c\ndA")} << "";
    // Quotes do not end a word: ab, the quoted "c d" and e stand together without a blank between
    // them outside the quotes, and so become the one word "abc de".
    QTest::newRow("quotes join a word") << R"(ab"c d"e)" << QStringList{"abc de"} << "";
    QTest::newRow("backslash outside quotes is plain") << R"(a\b)" << QStringList{"a\\b"} << "";
    QTest::newRow("unclosed") << "write c o \"abc" << QStringList{} << "not closed";
    QTest::newRow("unknown escape") << R"("\q")" << QStringList{} << "unknown escape";
    QTest::newRow("short \\x") << R"("\x4")" << QStringList{} << "two hexadecimal digits";
    // These are the forms in which output shows characters it will not print, so a printed name
    // can be typed back. \U is needed beyond U+FFFF, where four digits do not reach; the digits
    // may be in either case.
    QTest::newRow("\\u and \\U, as printed")
        << R"("\u202eA\U0001F600\U000e0041")"
        << QStringList{QString::fromUcs4(U"\u202EA\U0001F600\U000E0041")} << "";
    QTest::newRow("short \\u") << R"("\u202")" << QStringList{} << "four hexadecimal digits";
    // A general number parser would take "+202" as a number. The four characters have to be digits
    // one by one.
    QTest::newRow("\\u with a sign") << R"("\u+202")" << QStringList{} << "four hexadecimal digits";
    // 0010FFFF is the last code point of Unicode, and this is the one after it.
    QTest::newRow("\\U beyond Unicode")
        << R"("\U00110000")" << QStringList{} << "eight hexadecimal digits, at most 0010FFFF";
}

void TestCommandSession::splitWords()
{
    QFETCH(QString, line);
    QFETCH(QStringList, words);
    QFETCH(QString, error);
    QStringList got;
    QString why;
    const bool ok = CommandInterpreter::splitWords(line, got, &why);
    // On failure only the reason is checked; what is left in the list of words is not laid down.
    QCOMPARE(ok, error.isEmpty());
    if (ok)
        QCOMPARE(got, words);
    else
        QVERIFY2(why.contains(error), qPrintable(why));
}

// Columns out and err hold a part of the text expected. Where one is empty, nothing at all may be
// printed there, so each row also checks that results and errors do not end up in each other's
// stream.
void TestCommandSession::sessionCommands_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("out"); // expected in the output, or empty
    QTest::addColumn<QString>("err"); // expected in the error output, or empty

    const int ok = CommandInterpreter::Succeeded;
    const int failed = CommandInterpreter::Failed;
    // Eight hexadecimal digits, padded with zeros, the form in which ids are printed.
    const QString id = QStringLiteral("0x%1").arg(motorId(), 8, 16, QLatin1Char('0'));
    QTest::newRow("read text") << "read gorvyLDSControl comport" << ok
                               << "gorvyLDSControl.comport = \"COM19\""
                               << "";
    QTest::newRow("read by hex id")
        << "read " + id + " outControl" << ok << "gorvyMotorControl.outControl = (empty)"
        << "";
    QTest::newRow("read by decimal id") << "read " + QString::number(motorId()) + " outControl"
                                        << ok << "gorvyMotorControl.outControl = (empty)"
                                        << "";
    // Asking for a float where the object holds no bytes is no failure: the read succeeds and the
    // line says why there is no number, 0 bytes instead of 4.
    QTest::newRow("read meta by name") << "read gorvyMotorControl inControlA typed1" << ok
                                       << "gorvyMotorControl.inControlA[Typed1] = (empty) (0 "
                                          "bytes, a float has 4)"
                                       << "";
    QTest::newRow("write text with blank") << R"(write gorvyLDSControl comport "COM 7")" << ok
                                           << "wrote gorvyLDSControl.comport = \"COM 7\""
                                           << "";
    QTest::newRow("ping") << "ping" << ok << "pong from Gorvy in"
                          << "";
    QTest::newRow("list") << "list" << ok << "inControlA  float, writable (flags 0x05)"
                          << "";
    // A comment line counts as done and prints nothing, so a script with comments in it does not
    // stop or fail there.
    QTest::newRow("comment") << "# read nothing" << ok << ""
                             << "";
    // Quit is a result of its own, neither success nor failure: the caller has to act on it, since
    // the command itself prints nothing.
    QTest::newRow("quit") << "quit" << int(CommandInterpreter::Quit) << ""
                          << "";
    // The error lists the names that do exist, so a mistyped name can be put right without a list
    // command.
    QTest::newRow("no such component")
        << "read nope outControl" << failed << ""
        << "error: no component 'nope' in module Gorvy (components: gorvyMotorControl, "
           "gorvyLDSControl)";
    QTest::newRow("component name is case-sensitive")
        << "read GORVYMOTORCONTROL outControl" << failed << ""
        << "no component";
    QTest::newRow("no such object")
        << "read gorvyMotorControl inControlC" << failed << ""
        << "error: no object 'inControlC' in component gorvyMotorControl (objects: inControlA, "
           "inControlB, outControl)";
    QTest::newRow("refused write") << "write gorvyMotorControl outControl 7B7D" << failed << ""
                                   << "error: gorvyMotorControl.outControl is not writable";
    QTest::newRow("refused read") << "read gorvyMotorControl inControlB" << failed << ""
                                  << "error: gorvyMotorControl.inControlB is not readable";
    QTest::newRow("value not a float") << "write gorvyMotorControl inControlA fast" << failed << ""
                                       << "error: gorvyMotorControl.inControlA: 'fast' is not a "
                                          "number";
    // Unquoted, COM is the value, 7 stands in the place of the meta value and 8 is one word too
    // many. The row "write text with blank" shows the quoted form that works.
    QTest::newRow("too many words") << "write gorvyLDSControl comport COM 7 8" << failed << ""
                                    << "usage: write";
    QTest::newRow("read without object") << "read gorvyMotorControl" << failed << ""
                                         << "usage: read";
    QTest::newRow("bad meta") << "read gorvyMotorControl outControl text9" << failed << ""
                              << "'text9' is no meta value";
    QTest::newRow("unknown command") << "reed a b" << failed << ""
                                     << "unknown command 'reed'";
    QTest::newRow("unclosed quote") << "write a b \"c" << failed << ""
                                    << "not closed";
    QTest::newRow("float with a plus") << "write gorvyMotorControl inControlA +0.25" << ok
                                       << "wrote gorvyMotorControl.inControlA = 0.25"
                                       << "";
    // A value that is not finite is refused unless it was allowed by a flag, and the message says
    // why it matters. The next row checks that the message names the flag, and that a typed slot
    // is no way round the refusal.
    QTest::newRow("nan refused") << "write gorvyMotorControl inControlB nan" << failed << ""
                                 << "error: gorvyMotorControl.inControlB: nan is not a finite "
                                    "number; a drive value like it reaches the motor controller";
    QTest::newRow("-inf refused in a typed slot")
        << "write gorvyMotorControl inControlA -inf typed2" << failed << ""
        << "--allow-nonfinite";
    QTest::newRow("help lists every command") << "help" << ok << "  describe [COMPONENT [OBJECT]]"
                                              << "";
    // The command asked about is found in any case, and shown in its own spelling.
    QTest::newRow("help for a command")
        << "help READ" << ok << "usage: read COMPONENT OBJECT [META]\n"
        << "";
    QTest::newRow("help gives an example")
        << "help describe" << ok << "example: describe gorvyMotorControl inControlA"
        << "";
    QTest::newRow("help for no command") << "help fly" << failed << ""
                                         << "no command 'fly'";
    QTest::newRow("describe a component")
        << "describe gorvyLDSControl" << ok << "gorvyLDSControl (id 0x"
        << "";
    QTest::newRow("describe an object")
        << "describe gorvyMotorControl outControl" << ok
        << "gorvyMotorControl.outControl\n  type: bytes (type code 1, size 0)\n  access: "
           "readable (flags 0x03)"
        << "";
    QTest::newRow("describe no such object") << "describe gorvyMotorControl x" << failed << ""
                                             << "no object 'x'";
    // watch is a command zuhost knows but does not run in a session, so the message points to the
    // command line to use instead of calling it unknown.
    QTest::newRow("watch is a command line of its own") << "watch gorvyMotorControl" << failed << ""
                                                        << "zuhost watch COMPONENT";
}

void TestCommandSession::sessionCommands()
{
    QFETCH(QString, line);
    QFETCH(int, result);
    QFETCH(QString, out);
    QFETCH(QString, err);
    SessionFixture f;
    // Without this wait the command could run before the fake module is connected, and would fail
    // for lack of a module instead of testing its row.
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    QCOMPARE(int(run(f.session, line)), result);
    if (out.isEmpty())
        QVERIFY2(f.outText.isEmpty(), qPrintable(f.outText));
    else
        QVERIFY2(f.outText.contains(out), qPrintable(f.outText));
    if (err.isEmpty()) {
        QVERIFY2(f.errText.isEmpty(), qPrintable(f.errText));
    } else {
        QVERIFY2(f.errText.contains(err), qPrintable(f.errText));
        QCOMPARE(f.errText.count(QLatin1Char('\n')), 1); // one line per failure
    }
}

void TestCommandSession::helpListsWhatRunsHere_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("runsHere"); // in -c, a script or at the prompt
    // The two loops are the two halves of the check: names in the first must be listed by help,
    // names in the second must not. A new command belongs in one of them.
    for (const QString name :
         {"list", "read", "write", "drive", "ping", "describe", "help", "quit"})
        QTest::newRow(qPrintable(name)) << name << true;
    for (const QString name : {"watch", "serve", "dashboard"})
        QTest::newRow(qPrintable(name)) << name << false;
}

void TestCommandSession::helpListsWhatRunsHere()
{
    // help lists the commands that run here, each on a line of its own; the
    // command lines of their own are only named, as zuhost's. zuhost --help
    // lists every one.
    QFETCH(QString, command);
    QFETCH(bool, runsHere);
    SessionFixture f;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    QCOMPARE(run(f.session, "help"), CommandInterpreter::Succeeded);
    // The result is used without a test for null, so each name in the data has to be one that
    // CommandHelp knows.
    const QString usage = CommandHelp::find(command)->usage;
    // The usage is escaped because it may hold brackets, as in "describe [COMPONENT [OBJECT]]".
    // The blank or line end after it keeps one usage from matching the beginning of a longer one,
    // and the multiline option lets ^ and $ match at each line of the help.
    const QRegularExpression listed(
        QStringLiteral("^  %1( |$)").arg(QRegularExpression::escape(usage)),
        QRegularExpression::MultilineOption);
    QVERIFY2(listed.match(f.outText).hasMatch() == runsHere, qPrintable(f.outText));
    if (!runsHere)
        QVERIFY2(f.outText.contains(QStringLiteral("watch, serve and dashboard are command lines "
                                                   "of their own (zuhost --help)")),
                 qPrintable(f.outText));
    // The overview is checked for both kinds of command: it must also list those that help in a
    // session only names.
    QVERIFY(listed.match(CommandHelp::overview()).hasMatch());
    QVERIFY(f.errText.isEmpty());
}

// Each row ties a way to fail to the exit code that a script calling zuhost would see.
void TestCommandSession::sessionFailureKinds_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("module"); // what the module does: "", "hold", "drop", "away"
    QTest::addColumn<int>("kind");
    namespace O = interpreter;
    QTest::newRow("done") << "ping"
                          << "" << int(O::kExitOk);
    // Compare with the next row: this object exists and the module itself refuses the read, while
    // an unknown object is found out from the description, without asking the module, and counts
    // as a usage error.
    QTest::newRow("refused by the module") << "read gorvyMotorControl inControlA"
                                           << "" << int(O::kExitRefused);
    QTest::newRow("unknown object") << "read gorvyMotorControl inControlC"
                                    << "" << int(O::kExitUsage);
    QTest::newRow("value that does not parse") << "write gorvyMotorControl inControlA x"
                                               << "" << int(O::kExitUsage);
    QTest::newRow("non-finite value") << "write gorvyMotorControl inControlA inf"
                                      << "" << int(O::kExitUsage);
    QTest::newRow("unknown command") << "fly"
                                     << "" << int(O::kExitUsage);
    // The module keeps its reply back, so only the reply timeout set in the test can end the
    // command.
    QTest::newRow("no reply in time") << "ping"
                                      << "hold" << int(O::kExitTimeout);
    QTest::newRow("module lost meanwhile") << "ping"
                                           << "drop" << int(O::kExitNoModule);
    QTest::newRow("no module") << "ping"
                               << "away" << int(O::kExitNoModule);
}

void TestCommandSession::sessionFailureKinds()
{
    QFETCH(QString, line);
    QFETCH(QString, module);
    QFETCH(int, kind);
    SessionFixture f;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    // Short, so the row in which the module holds its replies ends soon instead of after the
    // default timeout.
    f.session.setReplyTimeout(100);
    f.module.holdReplies = module == QLatin1String("hold");
    f.module.disconnectOnRequest = module == QLatin1String("drop");
    if (module == QLatin1String("away")) {
        f.module.socket.disconnectFromHost();
        // The disconnection reaches the server through the event loop. Going on at once could run
        // the command while the server still believes in the module, and the row would then test a
        // module lost meanwhile.
        QTRY_VERIFY(!f.server.isModuleConnected());
    }
    const CommandInterpreter::Result result = run(f.session, line);
    QCOMPARE(result,
             kind == interpreter::kExitOk ? CommandInterpreter::Succeeded : CommandInterpreter::Failed);
    // Also checked after success, where the last failure has to read kExitOk.
    QCOMPARE(int(f.session.lastFailure()), kind);
}

void TestCommandSession::sessionMotorExchange()
{
    SessionFixture f;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    QCOMPARE(run(f.session, "write gorvyMotorControl inControlA 0.5"),
             CommandInterpreter::Succeeded);
    QCOMPARE(f.lastLine(f.outText), QStringLiteral("wrote gorvyMotorControl.inControlA = 0.5"));
    QCOMPARE(run(f.session, "write gorvyMotorControl inControlB 0.25"),
             CommandInterpreter::Succeeded);
    QCOMPARE(run(f.session, "read gorvyMotorControl outControl"), CommandInterpreter::Succeeded);
    // The frame carries both floats with their low byte first: 0.5 is 0x3F000000 and appears as 00
    // 00 00 3F, 0.25 is 0x3E800000 and appears as 00 00 80 3E.
    QCOMPARE(f.lastLine(f.outText),
             QStringLiteral("gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 80 3E 03 7D "
                            "(motor frame: A 0.5, B 0.25)"));
    // What the module received: the float as 4 bytes little-endian.
    WriteMessage w;
    // The first request recorded is the write of inControlA, so what the module and the host
    // exchange on connecting is not in this list. Tests that count requests rely on that.
    QVERIFY(parseWrite(f.module.received.at(0).body, w));
    QCOMPARE(w.componentId, motorId());
    QCOMPARE(w.objectName, QStringLiteral("inControlA"));
    QCOMPARE(w.meta, 0);
    QCOMPARE(w.payload, QByteArray::fromHex("0000003f"));
    QVERIFY(f.errText.isEmpty());
}

void TestCommandSession::sessionBadValueSendsNothing()
{
    SessionFixture f;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    QCOMPARE(run(f.session, "write gorvyMotorControl inControlA 1e99"), CommandInterpreter::Failed);
    // outControl takes bytes and a single hexadecimal digit is no whole byte, so this one already
    // fails while its value is parsed. The whole byte 7B, in jsonLines_data(), does reach the
    // module, which refuses it.
    QCOMPARE(run(f.session, "write gorvyMotorControl outControl 7"), CommandInterpreter::Failed);
    QCOMPARE(run(f.session, "read nope outControl"), CommandInterpreter::Failed);
    // The ping makes the next check mean something: requests arrive in order on one connection, so
    // had a command above sent anything, it would be in the list before the ping.
    QVERIFY(run(f.session, "ping") == CommandInterpreter::Succeeded);
    QCOMPARE(f.module.received.size(), 1);
    QCOMPARE(f.module.received.first().type, quint8(Ping));
}

void TestCommandSession::sessionModuleLostDuringCommand()
{
    SessionFixture f;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    // The module hangs up when the request arrives, so the command is under way when the link
    // breaks. It has to end with an error at once, not wait for its timeout.
    f.module.disconnectOnRequest = true;
    QCOMPARE(run(f.session, "read gorvyLDSControl comport"), CommandInterpreter::Failed);
    QVERIFY2(f.errText.startsWith(QLatin1String("error: module lost")), qPrintable(f.errText));
    f.errText.clear();
    // From here on the module is gone before the command starts. The error then says that there is
    // no module and repeats, in brackets, the reason it was given.
    f.session.setNoModuleReason(QStringLiteral("module lost: gone"));
    QCOMPARE(run(f.session, "ping"), CommandInterpreter::Failed);
    QCOMPARE(f.errText, QStringLiteral("error: no module connected (module lost: gone)\n"));
}

void TestCommandSession::sessionEventLines()
{
    SessionFixture f;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    const quint32 lds = zu::componentIdForName(QStringLiteral("gorvyLDSControl"));
    // Eleven bytes, the length of a motor frame, so the event is shown with its two floats
    // decoded, just as a read of the object would be.
    QCOMPARE(f.session.formatEvent(EventMessage{motorId(), "outControl",
                                                QByteArray::fromHex("7b0000000000000000007d")}),
             QStringLiteral("event gorvyMotorControl.outControl = 7B 00 00 00 00 00 00 00 00 00 "
                            "7D (motor frame: A 0, B 0)"));
    QCOMPARE(f.session.formatEvent(EventMessage{lds, "comport", "COM3"}),
             QStringLiteral("event gorvyLDSControl.comport = \"COM3\""));
    // The description does not list this object and so gives no type for it. The bytes are
    // readable UTF-8 and are shown as text, while those of the id below are not and are shown in
    // hexadecimal.
    QCOMPARE(f.session.formatEvent(EventMessage{motorId(), "description", "Мотор"}),
             QStringLiteral("event gorvyMotorControl.description = \"Мотор\""));
    QCOMPARE(f.session.formatEvent(EventMessage{motorId(), "id", QByteArray::fromHex("01000000")}),
             QStringLiteral("event gorvyMotorControl.id = 01 00 00 00"));
    // A component that the description does not have is shown by its id, and an empty value is
    // said to be empty rather than left out.
    QCOMPARE(f.session.formatEvent(EventMessage{0xA1B2C3D4u, "x", ""}),
             QStringLiteral("event 0xA1B2C3D4.x = (empty)"));
}

void TestCommandSession::frameworkEventsAreNoValues_data()
{
    QTest::addColumn<quint32>("componentId");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("printed"); // the event's line, or empty for none
    QTest::newRow("description") << motorId() << "description" << QByteArray("Мотор") << "";
    // These four bytes are the id of the motor component, 0x4AE59024, with the low byte first.
    QTest::newRow("id") << motorId() << "id" << QByteArray::fromHex("2490e54a") << "";
    QTest::newRow("instance name") << motorId() << "instanceName" << QByteArray("m1") << "";
    QTest::newRow("a bound object") << motorId() << "outControl" << QByteArray()
                                    << "event gorvyMotorControl.outControl = (empty)\n";
    // Being absent from the description is not what silences an event: speed is absent too and is
    // printed. Only the framework's own object names are held back.
    QTest::newRow("another object the description does not list")
        << motorId() << "speed" << QByteArray("x") << "event gorvyMotorControl.speed = \"x\"\n";
    // For a component that the description does not list, even an object called "description" is
    // printed, since nothing shows it to be the framework's own.
    QTest::newRow("a component the description does not list")
        << 0xA1B2C3D4u << "description" << QByteArray("d")
        << "event 0xA1B2C3D4.description = \"d\"\n";
}

void TestCommandSession::frameworkEventsAreNoValues()
{
    // The events of a component's own framework objects (its description
    // is raised at every connection) print as nothing, in text and JSON.
    QFETCH(quint32, componentId);
    QFETCH(QString, object);
    QFETCH(QByteArray, value);
    QFETCH(QString, printed);
    SessionFixture f;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    // formatEvent() still gives a line for these objects, as sessionEventLines() shows; it is
    // printEvent() that leaves them out.
    f.session.printEvent(EventMessage{componentId, object, value}, QDateTime::currentDateTime());
    QCOMPARE(f.outText, printed);

    QString jsonText;
    QTextStream json(&jsonText);
    interpreter::ResultOutput printer(json, json, interpreter::ResultOutput::Format::Json);
    // A second interpreter on the same link, with a printer of its own, lets the same event go
    // through both formats. Results and errors share one stream here, so anything printed at all
    // is noticed.
    CommandInterpreter jsonSession(f.server, printer);
    jsonSession.printEvent(EventMessage{componentId, object, value}, QDateTime::currentDateTime());
    // Only whether a line appears is compared: both formats have to hold back the same events.
    QCOMPARE(jsonText.isEmpty(), printed.isEmpty());
    QVERIFY(f.errText.isEmpty());
}

void TestCommandSession::sessionRefusalsFromTheModule_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("err");
    QTest::newRow("too large")
        << int(TooLarge)
        << QByteArray("the answer is 1200000 bytes long; a reply carries 1048565 bytes at most")
        << "error: gorvyLDSControl.comport: the answer does not fit one message: the answer is "
           "1200000 bytes long; a reply carries 1048565 bytes at most";
    // A status that zuhost has no name for is reported by its number instead of being taken for
    // success or dropped. No text came with it, so none is added.
    QTest::newRow("unknown status") << 9 << QByteArray()
                                    << "error: gorvyLDSControl.comport: the module answered with "
                                       "the unknown status 9";
    // Sent raw to a terminal, the text between ESC ] and the bell would change the window's title.
    // It comes out quoted with its escapes, and so does the line break at its end, which keeps the
    // error on one line.
    QTest::newRow("error text with terminal commands")
        << int(UnknownObject) << QByteArray("gone\x1b]0;owned\x07\r\n")
        << "error: gorvyLDSControl.comport: the module knows no such object: "
           "\"gone\\x1b]0;owned\\x07\\r\\n\"";
}

// The refusals a module may answer a read with, each one error line.
void TestCommandSession::sessionRefusalsFromTheModule()
{
    QFETCH(int, status);
    QFETCH(QByteArray, data);
    QFETCH(QString, err);
    SessionFixture f;
    // Set before the module is waited for; from then on the fake gives this answer to a read of
    // comport, in place of the object's value.
    f.module.readAnswers.insert(QStringLiteral("comport"),
                                ReplyMessage{0, quint8(status), 1, data});
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    QCOMPARE(run(f.session, "read gorvyLDSControl comport text4"), CommandInterpreter::Failed);
    QVERIFY(f.outText.isEmpty());
    // The read asks for text4, so the place in the message is comport[Text4]. The rows leave that
    // out, and it is put in here; the comparison is exact, so a second line would fail it.
    QCOMPARE(f.errText, err.replace(QLatin1String("comport:"), QLatin1String("comport[Text4]:")) +
                            QLatin1Char('\n'));
}

void TestCommandSession::hostileModuleTextsPrintNoControlCharacter_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    const QStringList fields{"module", "component", "description", "object", "error"};
    // Each hostile text is tried in each field a module fills, because every one of them takes its
    // own way to the output.
    for (const QString &field : fields) {
        for (const HostileText &hostile : hostileTexts())
            QTest::addRow("%s: %s", qPrintable(field), hostile.what) << field << hostile.text;
    }
}

// Whatever the module names hold, zuhost prints not one control character:
// in the listing, the results, the events and the errors alike. A text that
// holds one is printed quoted with its escapes, which reads back as the
// same text when typed in a command.
void TestCommandSession::hostileModuleTextsPrintNoControlCharacter()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    SessionFixture f;
    // References into the fake, changed before the module is waited for, so that the description
    // the host receives already carries the hostile text.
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
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    // Taken after the names were changed, since the id belongs to the component as it now is.
    // Going by the id lets the commands below reach it whatever its name.
    const quint32 id = component.id();
    const QString componentWord = QStringLiteral("0x%1").arg(id, 8, 16, QLatin1Char('0'));
    // The quoted form is what a user would copy from the listing. The commands below succeed only
    // if splitting the line gives back the exact name.
    const QString objectWord = zu::valueformat::quote(object.name);

    f.session.printDescription();
    QCOMPARE(run(f.session, "list"), CommandInterpreter::Succeeded);
    QCOMPARE(run(f.session, "ping"), CommandInterpreter::Succeeded);
    QCOMPARE(run(f.session, "read " + componentWord + " " + objectWord),
             CommandInterpreter::Succeeded);
    QCOMPARE(run(f.session, "write " + componentWord + " " + objectWord + " COM3"),
             CommandInterpreter::Succeeded);
    // Two failures on purpose: their messages list the names of objects and of components, one
    // more way for a hostile name to get printed.
    QCOMPARE(run(f.session, "read " + componentWord + " nosuch"), CommandInterpreter::Failed);
    QCOMPARE(run(f.session, "read nosuch x"), CommandInterpreter::Failed);
    f.outText += f.session.formatEvent(EventMessage{id, object.name, "COM4"}) + QLatin1Char('\n');
    // Here the text is the object's name and its value at once, which also brings it into the
    // output for the field "error", where none of the names holds it.
    f.outText += f.session.formatEvent(EventMessage{id, text, text.toUtf8()}) + QLatin1Char('\n');
    if (field == QLatin1String("error")) {
        // The fake knows no object "broken": the listing cannot name it.
        f.module.components[1].objects.append(
            FakeModule::Object{QStringLiteral("broken"), 0x03, 5, 0, {}});
        QCOMPARE(run(f.session, "list"), CommandInterpreter::Succeeded);
        QCOMPARE(run(f.session, "read " + componentWord + " broken"), CommandInterpreter::Failed);
    }

    // Results and errors are checked together: it does not matter which stream a control character
    // would come out of.
    const QString printed = f.outText + f.errText;
    QVERIFY2(controlCharacters(printed).isEmpty(),
             qPrintable(controlCharacters(printed).join(QLatin1Char(' ')) + QLatin1Char('\n') +
                        printed));
    // Shown, escaped, not dropped; and no line forged.
    QVERIFY2(printed.contains(zu::valueformat::quote(text)), qPrintable(printed));
    // A raw line break in a name would begin a new line, and the text behind it could pass for
    // zuhost's own listing of a module. So the starts of lines are checked, not whether the words
    // appear somewhere.
    for (const QString &line : printed.split(QLatin1Char('\n')))
        QVERIFY2(!line.startsWith(QLatin1String("module Forged")), qPrintable(printed));
}

void TestCommandSession::hostileFailureTextsAreEscaped_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    // Each way a request can end with a text from elsewhere. The kind goes through an int column
    // and is cast back in the test.
    const QVector<QPair<const char *, session::RequestOutcome::Kind>> kinds{
        {"timed out", session::RequestOutcome::TimedOut},
        {"module lost", session::RequestOutcome::ModuleLost},
        {"daemon", session::RequestOutcome::DaemonLost},
        {"robot", session::RequestOutcome::RobotUnavailable},
    };
    for (const auto &kind : kinds) {
        for (const HostileText &hostile : hostileTexts())
            QTest::addRow("%s: %s", kind.first, hostile.what) << int(kind.second) << hostile.text;
    }
}

// What a daemon or a broker says went wrong is printed escaped, on one line.
void TestCommandSession::hostileFailureTextsAreEscaped()
{
    QFETCH(int, kind);
    QFETCH(QString, text);
    // This link never reaches a module, so the text in the outcome is the only thing that the
    // error line can be made of.
    FailingLink link(session::RequestOutcome::Kind(kind), text);
    QString outText;
    QString errText;
    QTextStream out(&outText);
    QTextStream err(&errText);
    CommandInterpreter session(link, out, err);
    QCOMPARE(run(session, "ping"), CommandInterpreter::Failed);
    // Compared as a whole: the quoted text follows "error: " directly, and a single line break
    // ends it.
    QCOMPARE(errText, QStringLiteral("error: ") + zu::valueformat::quote(text) + '\n');
    QVERIFY(outText.isEmpty());
}

void TestCommandSession::hostileNoModuleReasonIsEscaped_data()
{
    QTest::addColumn<QString>("reason");
    for (const HostileText &hostile : hostileTexts())
        QTest::addRow("%s", hostile.what) << hostile.text;
}

// Why the module was lost, told again to each command while it is away.
void TestCommandSession::hostileNoModuleReasonIsEscaped()
{
    QFETCH(QString, reason);
    SessionFixture f;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    f.module.socket.disconnectFromHost();
    // The command must find the module already gone, or it would be sent and fail in another way,
    // with another text.
    QTRY_VERIFY(!f.server.isModuleConnected());
    f.session.setNoModuleReason(QStringLiteral("module lost: %1").arg(reason));
    QCOMPARE(run(f.session, "ping"), CommandInterpreter::Failed);
    // The whole sentence is quoted, not only the reason inside it: the reason is put in first and
    // the finished text escaped once.
    QCOMPARE(f.errText,
             QStringLiteral("error: ") +
                 zu::valueformat::quote(
                     QStringLiteral("no module connected (module lost: %1)").arg(reason)) +
                 '\n');
}

// The start says which inputs the module has already noted as changed. An input left pending would
// pair with the first write of the next drive and make a frame of one new and one old value.
void TestCommandSession::driveFromAStaleState_data()
{
    QTest::addColumn<QString>("start"); // what the module holds before the first drive
    QTest::newRow("nothing pending") << "fresh";
    QTest::newRow("A pending") << "A";
    QTest::newRow("B pending") << "B";
    QTest::newRow("the first target held, A pending") << "target";
}

// The motor commands a user sent one after another, each a drive of its
// own, from a module that builds a frame only once both inputs were
// reported changed: each frame holds exactly its pair, whatever came before
// (an equal value written again is not reported, so plain writes of 0.5,0.1
// after 0.5,0.25 would leave the old frame).
void TestCommandSession::driveFromAStaleState()
{
    QFETCH(QString, start);
    SessionFixture f;
    // With this the fake behaves like the real pairing: it makes a frame only when both inputs are
    // pending, and then clears them.
    f.module.modulePairing = true;
    FakeModule::Object *a = f.module.findObject(motorId(), QStringLiteral("inControlA"));
    FakeModule::Object *b = f.module.findObject(motorId(), QStringLiteral("inControlB"));
    if (start == QLatin1String("A")) {
        f.module.pendingA = true;
    } else if (start == QLatin1String("B")) {
        f.module.pendingB = true;
    } else if (start == QLatin1String("target")) {
        // The module already holds the very values that the first drive asks for. Writing them
        // once more changes nothing and reports nothing, so a drive that simply wrote A and B
        // would wait for a frame that is never made.
        a->value = core::floatBytes(0.5f);
        b->value = core::floatBytes(0.25f);
        f.module.pendingA = true;
    }
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    // The pairs cover the cases that go wrong with plain writes: only B changes from the first to
    // the second, A and B are equal in the third, and the last repeats the one before it, so that
    // neither input changes.
    const QVector<QPair<float, float>> history{{0.5f, 0.25f}, {0.5f, 0.1f}, {0.7f, 0.7f},
                                               {0.3f, 0.4f},  {0.0f, 0.0f}, {0.0f, 0.0f}};
    for (const auto &pair : history) {
        // Cleared for each drive, so the comparison sees only the line of this one; after the loop
        // it still holds the line of the last.
        f.outText.clear();
        const QString line = QStringLiteral("drive %1 %2").arg(pair.first).arg(pair.second);
        QCOMPARE(run(f.session, line), CommandInterpreter::Succeeded);
        QCOMPARE(f.outText, QStringLiteral("drove gorvyMotorControl.outControl = %1\n")
                                .arg(frameText(pair.first, pair.second)));
        // Looks at the module itself and not only at what was printed. The comparison is byte for
        // byte, so a value such as 0.1 has to survive the way through the command's text as the
        // same float.
        QCOMPARE(f.module.findObject(motorId(), QStringLiteral("outControl"))->value,
                 motor::encodeFrame(pair.first, pair.second));
        // Nothing may be left pending, or the next drive would start from half a pair.
        QVERIFY(!f.module.pendingA && !f.module.pendingB);
    }
    QVERIFY2(f.outText.contains(QLatin1String("(motor frame: A 0, B 0)")), qPrintable(f.outText));
    QCOMPARE(int(f.session.lastFailure()), int(interpreter::kExitOk));
    QVERIFY2(f.errText.isEmpty(), qPrintable(f.errText));
}

// A drive writes an input more than once, which is why the fourth write can be A again. The two
// rows lose one late write of each input.
void TestCommandSession::driveWithADroppedWrite_data()
{
    QTest::addColumn<int>("dropped"); // the drive's write the module answers but does not take
    QTest::newRow("the fourth (A again)") << 4;
    QTest::newRow("the fifth (B)") << 5;
}

// A module that does not take one of the drive's writes leaves another
// frame: the check says so, as a refusal (exit code 1), not as done.
void TestCommandSession::driveWithADroppedWrite()
{
    QFETCH(int, dropped);
    SessionFixture f;
    f.module.modulePairing = true;
    // The fake answers this write as if all were well, so the replies alone cannot show the loss;
    // it only shows in the frame that outControl holds.
    f.module.ignoredInputWrite = dropped;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    QCOMPARE(run(f.session, "drive 0.5 0.1"), CommandInterpreter::Failed);
    QCOMPARE(int(f.session.lastFailure()), int(interpreter::kExitRefused));
    QVERIFY2(f.errText.startsWith(QLatin1String("error: drive: outControl holds")),
             qPrintable(f.errText));
    // The message also names the pair that was asked for, so the user sees both what the module
    // holds and what it should have been.
    QVERIFY2(f.errText.contains(QLatin1String("not A 0.5, B 0.1")), qPrintable(f.errText));
    // No "drove" line may appear before the check has passed: a script reading the output would
    // take it for done.
    QVERIFY2(f.outText.isEmpty(), qPrintable(f.outText));
}

void TestCommandSession::driveRefusals_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("allowNonFinite");
    QTest::addColumn<QString>("err");
    // The flag lets write send such a value, as a row of jsonLines_data() shows; drive refuses it
    // all the same.
    QTest::newRow("nan, even with --allow-nonfinite")
        << "drive nan 0" << true << "error: drive: a: nan is not a finite number\n";
    QTest::newRow("inf for B") << "drive 0 -inf" << false
                               << "error: drive: b: -inf is not a finite number\n";
    // 1e39 is an ordinary number as a double but above the largest float, about 3.4e38. Only the
    // start of the message is given, as the rest is not what this row is about.
    QTest::newRow("beyond a float") << "drive 1e39 0" << false << "error: drive: a: ";
    QTest::newRow("not a number") << "drive fast 0" << false
                                  << "error: drive: a: 'fast' is not a number\n";
    QTest::newRow("one value") << "drive 0.5" << false << "error: usage: drive A B\n";
    QTest::newRow("three values") << "drive 0.5 0.1 0" << false << "error: usage: drive A B\n";
}

// What cannot be a motor command is refused before anything is sent
// (exit code 2); no flag lets a non-finite value through to the motors.
void TestCommandSession::driveRefusals()
{
    QFETCH(QString, line);
    QFETCH(bool, allowNonFinite);
    QFETCH(QString, err);
    SessionFixture f;
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    f.session.setAllowNonFinite(allowNonFinite);
    QCOMPARE(run(f.session, line), CommandInterpreter::Failed);
    QCOMPARE(int(f.session.lastFailure()), int(interpreter::kExitUsage));
    // Compared from the start, which allows a row to leave the end open; the count of line breaks
    // below keeps it to one line all the same.
    QVERIFY2(f.errText.startsWith(err), qPrintable(f.errText));
    QCOMPARE(f.errText.count(QLatin1Char('\n')), 1);
    // Checking only the exit code would miss a drive that sent A before it found B to be wrong.
    // Here both values have to be checked before the first write.
    QVERIFY(f.module.received.isEmpty());
}

// A command's own hold inside a held batch (a -c list) begins and ends no
// batch of its own: the list stays one.
void TestCommandSession::nestedHoldsKeepOneBatch()
{
    // The fixture has a plain listener, so this test puts its parts together by hand around a link
    // that counts.
    CountingLink link;
    QVERIFY(link.listen(QHostAddress::LocalHost, 0));
    FakeModule module;
    module.modulePairing = true;
    module.connectTo(link.serverPort());
    QVERIFY(linkwait::waitForModule(link, ModuleListener::kDefaultReplyTimeoutMs));
    QString outText;
    QString errText;
    QTextStream out(&outText);
    QTextStream err(&errText);
    CommandInterpreter session(link, out, err);

    // Takes the outer hold, as a -c list would. Each drive below takes and releases one of its own
    // inside it, and since the outer one is still held, neither drive begins or ends a batch.
    link.holdBatch();
    QCOMPARE(run(session, "drive 0.5 0.25"), CommandInterpreter::Succeeded);
    QCOMPARE(run(session, "drive 0.5 0.1"), CommandInterpreter::Succeeded);
    QCOMPARE(link.begun, 1);
    QCOMPARE(link.ended, 0);
    // This release matches the hold above and is the last one open, so only now does the batch
    // end.
    link.releaseBatch();
    QCOMPARE(link.ended, 1);
    link.releaseBatch(); // one too many: nothing
    QCOMPARE(link.ended, 1);
    // Holding the batch must not change what the commands do: the second drive still made its own
    // frame.
    QVERIFY2(
        outText.endsWith(
            QStringLiteral("drove gorvyMotorControl.outControl = %1\n").arg(frameText(0.5f, 0.1f))),
        qPrintable(outText + errText));

    // Alone, each command holds a batch of its own.
    QCOMPARE(run(session, "drive 0.7 0.7"), CommandInterpreter::Succeeded);
    // One more of each than before: with no outer hold, the drive's own hold is the first and the
    // last, so it begins and ends a batch by itself.
    QCOMPARE(link.begun, 2);
    QCOMPARE(link.ended, 2);
}

void TestCommandSession::jsonLines_data()
{
    QTest::addColumn<QStringList>("lines"); // run in turn; the last one's JSON line is checked
    QTest::addColumn<bool>("allowNonFinite");
    QTest::addColumn<int>("exitCode");
    // The list is split at each ';', so an expected value must not contain one. A '=' inside a
    // value does no harm, as only the first one separates the key.
    QTest::addColumn<QString>("checks"); // key=value pairs (value as JSON text), ';'-separated

    QTest::newRow("unknown component")
        << QStringList{"read nosuch x"} << false << int(interpreter::kExitUsage)
        << "kind=\"refused\";command=\"read\";status=\"unknown-component\";"
           "reason=\"no component 'nosuch' in module Gorvy (components: gorvyMotorControl, "
           "gorvyLDSControl)\";exitCode=2";
    QTest::newRow("unknown object")
        << QStringList{"read gorvyMotorControl nosuch"} << false << int(interpreter::kExitUsage)
        << "kind=\"refused\";status=\"unknown-object\";exitCode=2";
    QTest::newRow("a value that does not parse")
        << QStringList{"write gorvyMotorControl inControlA fast"} << false
        << int(interpreter::kExitUsage)
        << "kind=\"refused\";status=\"bad-request\";"
           "reason=\"gorvyMotorControl.inControlA: 'fast' is not a number\";exitCode=2";
    // meta=0 is the value used when the command names none. It is printed all the same, so each
    // line gives the full place of the object.
    QTest::newRow("refused by the module")
        << QStringList{"write gorvyMotorControl outControl 7B"} << false
        << int(interpreter::kExitRefused)
        << "kind=\"refused\";command=\"write\";status=\"not-writable\";"
           "component=\"gorvyMotorControl\";object=\"outControl\";meta=0;exitCode=1";
    // A line that is no proper command is an "error" and not "refused", yet it has the same exit
    // code 2 as a request refused for its content.
    QTest::newRow("the command line of a command")
        << QStringList{"read gorvyMotorControl"} << false << int(interpreter::kExitUsage)
        << "kind=\"error\";error=\"usage\";status=\"bad-request\";exitCode=2";
    // The value is a JSON number and the text is what the plain output would show. The id is
    // printed as a decimal number here, 1256558628, where the text output has 0x4AE59024.
    QTest::newRow("a float written from its text")
        << QStringList{"write gorvyMotorControl inControlA 0.5"} << false
        << int(interpreter::kExitOk)
        << "kind=\"written\";status=\"ok\";type=\"float\";value=0.5;text=\"0.5\";"
           "component=\"gorvyMotorControl\";componentId=1256558628;object=\"inControlA\";"
           "meta=0";
    // Both inputs have to be written first, because the fake makes no frame until both are
    // pending. The value holds just the bytes, the text adds the decoded frame, and "frame" gives
    // the same two floats as numbers.
    QTest::newRow("bytes upper-case and spaced")
        << QStringList{"write gorvyMotorControl inControlA 0.5",
                       "write gorvyMotorControl inControlB 0.25",
                       "read gorvyMotorControl outControl"}
        << false << int(interpreter::kExitOk)
        << "kind=\"value\";status=\"ok\";type=\"bytes\";"
           "value=\"7B 00 00 00 3F 00 00 80 3E 03 7D\";"
           "text=\"7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, B 0.25)\";"
           "frame={\"a\":0.5,\"b\":0.25}";
    QTest::newRow("a text") << QStringList{"read gorvyLDSControl comport"} << false
                            << int(interpreter::kExitOk)
                            << "kind=\"value\";type=\"text\";value=\"COM19\"";
    QTest::newRow("an int32 by the core's name")
        << QStringList{"write gorvyLDSControl count -7", "read gorvyLDSControl count"} << false
        << int(interpreter::kExitOk) << "kind=\"value\";type=\"int32\";value=-7";
    // b has to be printed as 0.1. The float nearest to it, widened to a double, is about
    // 0.1000000015, which would not equal the 0.1 expected here.
    QTest::newRow("drive") << QStringList{"drive 0.5 0.25", "drive 0.5 0.1"} << false
                           << int(interpreter::kExitOk)
                           << "kind=\"drive\";status=\"ok\";object=\"outControl\";"
                              "type=\"bytes\";frame={\"a\":0.5,\"b\":0.1}";
    QTest::newRow("drive nan, even with --allow-nonfinite")
        << QStringList{"drive nan 0"} << true << int(interpreter::kExitUsage)
        << "kind=\"refused\";command=\"drive\";status=\"bad-request\";"
           "reason=\"drive: a: nan is not a finite number\";exitCode=2";
    // JSON has no number for nan, so it is written as a string.
    QTest::newRow("nan written with --allow-nonfinite")
        << QStringList{"write gorvyMotorControl inControlA nan"} << true
        << int(interpreter::kExitOk) << "kind=\"written\";value=\"nan\"";
    // "away" is no command of zuhost's: jsonLines() takes it as the sign to disconnect the module
    // before the next line runs.
    QTest::newRow("no module")
        << QStringList{"away", "read gorvyMotorControl outControl"} << false
        << int(interpreter::kExitNoModule)
        << "kind=\"error\";error=\"no-module\";status=\"module-absent\";exitCode=3";
}

// zuhost --json: each request's line is the request core's result with
// zuhost's kind, the place and, on failure, the exit code; every failure
// names the core's status.
void TestCommandSession::jsonLines()
{
    QFETCH(QStringList, lines);
    QFETCH(bool, allowNonFinite);
    QFETCH(int, exitCode);
    QFETCH(QString, checks);
    SessionFixture f(interpreter::ResultOutput::Format::Json);
    f.module.modulePairing = true;
    // Adds an int32 object that the fake does not have by itself, four zero bytes that can be read
    // and written. It has to be there before the module is waited for, so that the description
    // lists it.
    f.module.components[1].objects.append(FakeModule::Object{
        QStringLiteral("count"), quint8(ObjectBase::Readable | ObjectBase::Writable),
        ObjectBase::SignExtended, 4, QByteArray(4, '\0')});
    QVERIFY(linkwait::waitForModule(f.server, ModuleListener::kDefaultReplyTimeoutMs));
    f.session.setAllowNonFinite(allowNonFinite);
    for (const QString &line : lines) {
        if (line == QLatin1String("away")) {
            f.module.socket.disconnectFromHost();
            QTRY_VERIFY(!f.server.isModuleConnected());
            continue;
        }
        // The result is not looked at: the last failure, checked after the loop, tells how the
        // last command ended.
        run(f.session, line);
    }
    QCOMPARE(int(f.session.lastFailure()), exitCode);
    // With JSON output failures go to standard output as well, so a program has a single stream to
    // read and the error stream stays empty.
    QVERIFY2(f.errText.isEmpty(), qPrintable(f.errText));
    const QStringList printed = f.outText.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!printed.isEmpty());
    // Text that is not valid JSON gives an empty object, which the next check catches.
    const QJsonObject json = QJsonDocument::fromJson(printed.last().toUtf8()).object();
    QVERIFY2(!json.isEmpty(), qPrintable(f.outText));
    for (const QString &check : checks.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString key = check.section(QLatin1Char('='), 0, 0);
        // The expected value is wrapped in an object before it is parsed, since a bare value is
        // not accepted as a whole document by every Qt version. The check "exitCode=2", for
        // example, becomes {"v":2} and yields the number 2, so types are compared too: 2 does not
        // equal "2".
        const QJsonValue expected =
            QJsonDocument::fromJson(("{\"v\":" + check.section(QLatin1Char('='), 1) + "}").toUtf8())
                .object()
                .value(QStringLiteral("v"));
        QVERIFY2(json.value(key) == expected, qPrintable(key + " in " + printed.last()));
    }
    // A failure is described by its status name and its exit code; statusCode must not appear as a
    // number beside them.
    if (exitCode != interpreter::kExitOk)
        QVERIFY2(!json.value(QStringLiteral("statusCode")).isDouble(), qPrintable(printed.last()));
}

// The sockets and timers used here need an event loop, which the QCoreApplication made by this
// macro provides without a display.
QTEST_GUILESS_MAIN(TestCommandSession)
#include "tst_commandinterpreter.moc"
