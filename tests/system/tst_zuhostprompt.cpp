// zuhost's prompt at a terminal, driven through a pseudo-terminal as a user
// types: "zuhost> " shows, the up arrow recalls the last command (also one
// of the run before), tab completes an object name, an event arriving while a
// line is half typed prints above it and leaves the typed text intact, Ctrl+C
// drops the line. Without a terminal none of it is there: the output is
// exactly the script's.
#include "tests/support/fakemodule.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using zutest::FakeModule;

namespace {

constexpr int kWaitMs = 10000;
constexpr unsigned short kColumns = 120;
constexpr unsigned short kRows = 40;
const char kUp[] = "\x1b[A";

quint32 motorId()
{
    return zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
}

} // namespace

// zuhost on the terminal side of a pseudo-terminal, with a fake module of
// this process connected to it. What zuhost writes to the terminal collects
// in `screen`. Owns the child and the master side.
class PromptProcess
{
public:
    // `arguments`: zuhost's, by default a prompt of its own on any free port.
    PromptProcess(const QString &dataHome, const QString &runtime,
                  const QStringList &arguments = {"--standalone", "--port", "0", "--wait-timeout",
                                                  "10"})
    {
        // Made before the fork: the child only calls what is safe there.
        QList<QByteArray> words{QByteArrayLiteral(ZUHOST_PATH)};
        for (const QString &argument : arguments)
            words << argument.toLocal8Bit();
        std::vector<char *> argv;
        for (QByteArray &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const QByteArray dataHomeBytes = QFile::encodeName(dataHome);
        const QByteArray runtimeBytes = QFile::encodeName(runtime);
        winsize size = {};
        size.ws_col = kColumns;
        size.ws_row = kRows;
        m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid == 0) {
            ::setenv("TERM", "xterm", 1);
            ::setenv("XDG_DATA_HOME", dataHomeBytes.constData(), 1);
            ::setenv("XDG_RUNTIME_DIR", runtimeBytes.constData(), 1);
            ::execv(ZUHOST_PATH, argv.data());
            ::_exit(127);
        }
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~PromptProcess()
    {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
    }

    bool isValid() const { return m_pid > 0 && m_master >= 0; }

    // Waits until the screen, from `from` on, matches; the index after the match.
    int waitFor(const QString &text, int from = 0)
    {
        int at = -1;
        const bool found = QTest::qWaitFor(
            [&] {
                pump();
                at = screen.indexOf(text, from);
                return at >= 0;
            },
            kWaitMs);
        return found ? at + text.size() : -1;
    }

    void type(const QByteArray &keys)
    {
        [[maybe_unused]] ssize_t n = ::write(m_master, keys.constData(), size_t(keys.size()));
    }

    // Waits for the child to end; its exit code, or -1.
    int exitCode()
    {
        int status = 0;
        m_ended = QTest::qWaitFor(
            [&] {
                pump();
                return ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            },
            kWaitMs);
        return m_ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    QString screen;

private:
    void pump()
    {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(m_master, buffer, sizeof(buffer))) > 0)
            screen += QString::fromUtf8(buffer, int(n));
    }

    pid_t m_pid = -1;
    int m_master = -1;
    bool m_ended = false;
};

// A prompt with the module connected and the listing shown.
struct PromptFixture
{
    explicit PromptFixture(const QString &dataHome) : zuhost(dataHome, runtime.path()) {}
    bool start()
    {
        if (!zuhost.isValid())
            return false;
        const int end = zuhost.waitFor(QStringLiteral(", waiting for a module"));
        const QRegularExpressionMatch port =
            QRegularExpression(QStringLiteral("listening on [^ ]+:(\\d+)")).match(zuhost.screen);
        if (end < 0 || !port.hasMatch())
            return false;
        module.connectTo(quint16(port.captured(1).toUInt()));
        return zuhost.waitFor(QStringLiteral("zuhost> ")) >= 0;
    }

    QTemporaryDir runtime;
    PromptProcess zuhost;
    FakeModule module;
};

class TestZuhostPrompt : public QObject
{
    Q_OBJECT

private slots:
    void historyAndCompletion();
    void historyKeptAcrossRuns();
    void eventWhileTypingKeepsTheLine();
    void frameworkEventsFollowNoListing();
    void withoutTerminalOnlyTheScript();
    void waitingNoteAtATerminal_data();
    void waitingNoteAtATerminal();
};

void TestZuhostPrompt::historyAndCompletion()
{
    QTemporaryDir data;
    PromptFixture f(data.path());
    QVERIFY2(f.start(), qPrintable(f.zuhost.screen));
    // The listing, then the prompt.
    QVERIFY(f.zuhost.screen.indexOf("outControl  bytes, readable (flags 0x03)") <
            f.zuhost.screen.lastIndexOf("zuhost> "));

    f.zuhost.type("ping\r");
    int at = f.zuhost.waitFor("pong from Gorvy in ");
    QVERIFY2(at >= 0, qPrintable(f.zuhost.screen));

    // The up arrow brings "ping" back; Enter runs it again.
    at = f.zuhost.waitFor("zuhost> ", at);
    f.zuhost.type(kUp);
    QVERIFY2(f.zuhost.waitFor("ping", at) >= 0, qPrintable(f.zuhost.screen.mid(at)));
    f.zuhost.type("\r");
    at = f.zuhost.waitFor("pong from Gorvy in ", at);
    QVERIFY2(at >= 0, qPrintable(f.zuhost.screen));
    QCOMPARE(f.module.received.size(), 2);

    // Tab completes inCo to what inControlA and inControlB share.
    at = f.zuhost.waitFor("zuhost> ", at);
    f.zuhost.type("write gorvyMotorControl inCo\t");
    QVERIFY2(f.zuhost.waitFor("ntrol", at) >= 0, qPrintable(f.zuhost.screen.mid(at)));
    f.zuhost.type("A 0.5\r");
    QVERIFY2(f.zuhost.waitFor("wrote gorvyMotorControl.inControlA = 0.5", at) >= 0,
             qPrintable(f.zuhost.screen.mid(at)));

    // help COMMAND gives that command's usage and an example.
    f.zuhost.type("help read\r");
    QVERIFY(f.zuhost.waitFor("usage: read COMPONENT OBJECT [META]", at) >= 0);
    QVERIFY(f.zuhost.waitFor("example: read gorvyMotorControl outControl", at) >= 0);

    f.zuhost.type("quit\r");
    QCOMPARE(f.zuhost.exitCode(), 0);
    QFile history(QDir(data.path()).filePath("zuhost/history"));
    QVERIFY(history.open(QIODevice::ReadOnly));
    const QByteArray kept = history.readAll();
    QVERIFY2(kept.contains("ping") && kept.contains("quit"), kept.constData());
    QCOMPARE(kept.count("ping"), 1); // a repeated line is kept once
}

void TestZuhostPrompt::historyKeptAcrossRuns()
{
    QTemporaryDir data;
    {
        PromptFixture first(data.path());
        QVERIFY(first.start());
        first.zuhost.type("read gorvyLDSControl comport\r");
        QVERIFY(first.zuhost.waitFor("gorvyLDSControl.comport = \"COM19\"") >= 0);
        first.zuhost.type("\x04"); // Ctrl+D ends the session
        QCOMPARE(first.zuhost.exitCode(), 0);
    }
    PromptFixture second(data.path());
    QVERIFY(second.start());
    const int at = second.zuhost.screen.size();
    second.zuhost.type(kUp);
    second.zuhost.type("\r");
    QVERIFY2(second.zuhost.waitFor("gorvyLDSControl.comport = \"COM19\"", at) >= 0,
             qPrintable(second.zuhost.screen.mid(at)));
}

void TestZuhostPrompt::eventWhileTypingKeepsTheLine()
{
    QTemporaryDir data;
    PromptFixture f(data.path());
    QVERIFY(f.start());
    int at = f.zuhost.screen.size();
    f.zuhost.type("write gorvyMotorControl inControlB 0.2");
    at = f.zuhost.waitFor("inControlB 0.2", at);
    QVERIFY(at >= 0);

    f.module.sendEvent(motorId(), QStringLiteral("outControl"),
                       QByteArray::fromHex("7b0000000000000000007d"));
    const int event = f.zuhost.waitFor("event gorvyMotorControl.outControl = 7B 00", at);
    QVERIFY2(event >= 0, qPrintable(f.zuhost.screen.mid(at)));
    // Above the line: the event first, then the prompt with the typed text again.
    QVERIFY2(f.zuhost.waitFor("zuhost> write gorvyMotorControl inControlB 0.2", event) >= 0,
             qPrintable(f.zuhost.screen.mid(at)));

    // The line goes on where it was.
    f.zuhost.type("5\r");
    QVERIFY2(f.zuhost.waitFor("wrote gorvyMotorControl.inControlB = 0.25", event) >= 0,
             qPrintable(f.zuhost.screen.mid(at)));

    // Ctrl+C drops a half typed line; the next one runs on its own.
    at = f.zuhost.screen.size();
    f.zuhost.type("read gorvy");
    QVERIFY(f.zuhost.waitFor("read gorvy", at) >= 0);
    f.zuhost.type("\x03");
    QVERIFY(f.zuhost.waitFor("^C", at) >= 0);
    f.zuhost.type("ping\r");
    QVERIFY2(f.zuhost.waitFor("pong from Gorvy", at) >= 0, qPrintable(f.zuhost.screen.mid(at)));
    QVERIFY(!f.zuhost.screen.mid(at).contains("unknown command"));
}

void TestZuhostPrompt::frameworkEventsFollowNoListing()
{
    // A component raises its description's event when it is made, and the
    // module sends it on connection: after the listing, it is no value event.
    QTemporaryDir data;
    PromptFixture f(data.path());
    QVERIFY(f.start());
    const int at = f.zuhost.screen.size();
    f.module.sendEvent(motorId(), QStringLiteral("description"), QByteArray("Мотор"));
    f.module.sendEvent(motorId(), QStringLiteral("instanceName"), QByteArray("m1"));
    f.module.sendEvent(motorId(), QStringLiteral("id"), QByteArray::fromHex("2490e54a"));
    // Events come in order: once the last one shows, the others were handled.
    f.module.sendEvent(motorId(), QStringLiteral("outControl"), QByteArray());
    QVERIFY2(f.zuhost.waitFor("event gorvyMotorControl.outControl = (empty)", at) >= 0,
             qPrintable(f.zuhost.screen.mid(at)));
    const QString shown = f.zuhost.screen.mid(at);
    QVERIFY2(!shown.contains("gorvyMotorControl.description") &&
                 !shown.contains("gorvyMotorControl.instanceName") &&
                 !shown.contains("gorvyMotorControl.id"),
             qPrintable(shown));
}

void TestZuhostPrompt::withoutTerminalOnlyTheScript()
{
    QTemporaryDir data;
    QProcess zuhost;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data.path());
    env.insert("XDG_RUNTIME_DIR", data.path());
    env.insert("TERM", "xterm");
    zuhost.setProcessEnvironment(env);
    zuhost.start(QStringLiteral(ZUHOST_PATH),
                 {"--standalone", "--port", "0", "--wait-timeout", "10"});
    QVERIFY(zuhost.waitForStarted());
    zuhost.write("write gorvyMotorControl inControlA +1\nwrite gorvyMotorControl inControlB -1\n"
                 "read gorvyMotorControl outControl\n");
    zuhost.closeWriteChannel();
    QString err;
    const QRegularExpression listening(QStringLiteral("listening on [^ ]+:(\\d+)"));
    QVERIFY(QTest::qWaitFor(
        [&] {
            err += QString::fromUtf8(zuhost.readAllStandardError());
            return listening.match(err).hasMatch();
        },
        kWaitMs));
    FakeModule module;
    module.connectTo(quint16(listening.match(err).captured(1).toUInt()));
    QVERIFY(QTest::qWaitFor([&] { return zuhost.state() == QProcess::NotRunning; }, kWaitMs));
    QCOMPARE(zuhost.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(zuhost.readAllStandardOutput()),
             QStringLiteral("module Gorvy, protocol 1, 2 components\n"
                            "  gorvyMotorControl (id 0x4AE59024): Компонент управления моторами "
                            "робота\n"
                            "    inControlA  float, writable (flags 0x05)\n"
                            "    inControlB  float, writable (flags 0x05)\n"
                            "    outControl  bytes, readable (flags 0x03)\n"
                            "  gorvyLDSControl (id 0x%1): sensor\n"
                            "    comport  text, readable, writable (flags 0x0E)\n"
                            "wrote gorvyMotorControl.inControlA = 1\n"
                            "wrote gorvyMotorControl.inControlB = -1\n"
                            "gorvyMotorControl.outControl = 7B 00 00 80 3F 00 00 80 BF 02 7D "
                            "(motor frame: A 1, B -1)\n")
                 .arg(QStringLiteral("%1")
                          .arg(zu::componentIdForName("gorvyLDSControl"), 8, 16, QLatin1Char('0'))
                          .toUpper()));
    QVERIFY(!QFileInfo::exists(QDir(data.path()).filePath("zuhost/history")));
}

QTEST_GUILESS_MAIN(TestZuhostPrompt)
void TestZuhostPrompt::waitingNoteAtATerminal_data()
{
    QTest::addColumn<bool>("throughDaemon");
    QTest::newRow("standalone") << false;
    QTest::newRow("daemon") << true;
}

void TestZuhostPrompt::waitingNoteAtATerminal()
{
    // One command at a terminal with no module: it says that it waits and
    // since when, then ends with exit 3 and one line saying why.
    QFETCH(bool, throughDaemon);
    QTemporaryDir data;
    QTemporaryDir runtime;
    QProcess daemon;
    QStringList args{"--standalone", "--port", "0"};
    if (throughDaemon) {
        const QString path = QDir(runtime.path()).filePath(QStringLiteral("test.sock"));
        daemon.start(QStringLiteral(ZUHOST_PATH), {"serve", "--port", "0", "--control", path});
        QByteArray log;
        QVERIFY(QTest::qWaitFor(
            [&daemon, &log] {
                log += daemon.readAllStandardError();
                return daemon.state() == QProcess::NotRunning || log.contains("listening on");
            },
            kWaitMs));
        QCOMPARE(daemon.state(), QProcess::Running);
        args = QStringList{"--control", path};
    }
    PromptProcess zuhost(data.path(), runtime.path(),
                         args + QStringList{"--wait-timeout", "3", "ping"});
    QVERIFY(zuhost.isValid());
    QCOMPARE(zuhost.exitCode(), 3);
    QVERIFY2(
        zuhost.screen.contains(QLatin1String("zuhost: waiting for the module (started 1 s ago)")),
        qPrintable(zuhost.screen));
    QVERIFY2(zuhost.screen.contains(QLatin1String("zuhost: no module connected within 3 s on ")),
             qPrintable(zuhost.screen));
    if (throughDaemon) {
        daemon.terminate();
        QVERIFY(daemon.waitForFinished(kWaitMs));
    }
}

#include "tst_zuhostprompt.moc"
