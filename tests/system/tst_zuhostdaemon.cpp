// zuhost as scripts run it, with and without the daemon: `zuhost serve`
// holding a fake module for several clients at once (a batch of each runs
// whole, a client that vanishes mid-request harms no one), clients without a
// daemon, a socket left behind, a second daemon, a daemon that dies under a
// client, a client that stops reading and one that asks too much at once,
// the socket's owner-only permissions, an orderly stop; the --json
// lines of each kind of result parsed by a JSON parser; the exit codes by
// kind of failure. Every zuhost is a process of its own with a runtime
// folder of the test's, so no daemon of the machine is seen.
#include "core/valuecodec.h"
#include "session/commandaudit.h"
#include "control/controlprotocol.h"
#include "session/modulesession.h"
#include "serve/daemon.h"
#include "zuhost/zuhostoptions.h"
#include "motor/motorframe.h"
#include "tests/support/fakemodule.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <dlfcn.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using zuhost::ZuhostOptions;
using zutest::FakeModule;

namespace {

// Upper bound for the waits on processes, sockets and the fake module. The --wait-timeout 10 that
// some tests pass stays below these 15 s, so zuhost's own message comes before the test gives up
// on it.
constexpr int kProcessTimeoutMs = 15000;

namespace O = interpreter;

// A port free at the time of asking.
quint16 freePort()
{
    // The probe closes when the function returns, which is what lets a zuhost bind the port next.
    // Tests take a port this way when they must know it before zuhost starts, as for the default
    // socket path; the others pass --port 0 and read the chosen port from the log.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A socket file nothing accepts on, as a daemon killed by SIGKILL leaves it.
bool leaveStaleSocket(const QString &path)
{
    // bind() creates the socket file and close() does not remove it. As listen() is never called,
    // a later connect to the path is refused, although the file is there. The folder must exist
    // already, since bind() makes none.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // sun_path is a short fixed array: qstrncpy cuts a longer path and still ends it with a zero
    // byte, so a test's paths have to stay short for the file to land where the test looks.
    qstrncpy(address.sun_path, native.constData(), sizeof(address.sun_path));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// Takes text with one JSON object per line; empty lines are skipped. A line that is no object is
// appended to `bad` and still adds an empty object, so the list keeps one entry per non-empty line
// and a caller's comparison by position stays in step.
QList<QJsonObject> parseLines(const QString &text, QString *bad)
{
    QList<QJsonObject> objects;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
        if (!document.isObject() && bad)
            *bad += line + QLatin1Char('\n');
        objects << document.object();
    }
    return objects;
}

// A control socket client that reads nothing once it has what it waits
// for: a plain socket, so that no library reads on behind the test's back.
struct StalledClient
{
    // Owns the descriptor: -1 means that none was opened, and a failed connect() still leaves it
    // to be closed here.
    ~StalledClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Does not wait for the daemon's greeting, unlike RawClient, so it can also be used for a
    // connection that the daemon turns away with an error line.
    bool connect(const QString &path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
        return fd >= 0 &&
               ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    bool send(const QByteArray &line)
    {
        // The protocol goes by lines, so the newline is what completes a message. The socket
        // blocks and the line goes out in one write; a short write counts as failure.
        const QByteArray bytes = line + '\n';
        return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
    // Reads until `text` has come (or the time is up); then reads no more.
    bool readUntil(const QByteArray &text)
    {
        // What was read stays in `received` from call to call, so text that came along with an
        // earlier wait is found without reading again. False stands for the time being up, an
        // error, or the other end having closed, when read() returns 0.
        QElapsedTimer clock;
        clock.start();
        while (!received.contains(text) && clock.elapsed() < kProcessTimeoutMs) {
            pollfd wait = {fd, POLLIN, 0};
            if (::poll(&wait, 1, int(kProcessTimeoutMs - clock.elapsed())) <= 0)
                return false;
            // A read may take bytes past the awaited text, up to the 4096 of the chunk. They are
            // kept in `received`; the loop then ends and the rest stays in the kernel's buffer,
            // which is how the client comes to stall.
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n <= 0)
                return false;
            received.append(chunk, int(n));
        }
        return received.contains(text);
    }

    // Negative until connect() has opened a socket; the destructor goes by that.
    int fd = -1;
    QByteArray received;
};

} // namespace

// The runtime folder and the environment every zuhost of a test runs in.
struct Runtime
{
    // Points both XDG folders into the temporary folder, so that a zuhost looks for default
    // sockets and keeps its data there and not in the user's own. A Runtime must outlive the
    // processes started with it: tests declare it first, so it is destroyed, and its folder
    // removed, last.
    Runtime()
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    }
    // The default control socket of a port, as zuhost derives it from XDG_RUNTIME_DIR: port 4000
    // gives <dir>/zuhost/4000.sock. The folder zuhost is not created here, so a test that plants a
    // file there makes it first.
    QString socketFor(quint16 port) const
    {
        return QDir(dir.path()).filePath(QStringLiteral("zuhost/%1.sock").arg(port));
    }

    QTemporaryDir dir;
    QProcessEnvironment env;
};

// zuhost run to its end while this process's event loop turns (the fake
// module lives here).
struct Zuhost
{
    // `wrapper`: a program zuhost runs under (prlimit, setpriv), with its arguments.
    Zuhost(const Runtime &runtime, const QStringList &arguments, const QStringList &wrapper = {})
    {
        // The process starts in the constructor and is not waited for. With a wrapper the first
        // word becomes the program and zuhost's path follows the wrapper's own arguments:
        // {"prlimit", "--nofile=40:40", "--"} and {"serve"} run prlimit --nofile=40:40 -- <zuhost>
        // serve.
        process.setProcessEnvironment(runtime.env);
        if (wrapper.isEmpty())
            process.start(QStringLiteral(ZUHOST_PATH), arguments);
        else
            process.start(wrapper.first(),
                          wrapper.mid(1) + QStringList{QStringLiteral(ZUHOST_PATH)} + arguments);
    }
    ~Zuhost()
    {
        // A test that leaves early on a failed check must not leave a zuhost running on its port.
        // Waiting after the kill reaps the process before the runtime folder goes.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // Collects output until `pattern` appears on standard error; its first
    // capture, or empty when zuhost ended first.
    QString waitForError(const QString &pattern)
    {
        const QRegularExpression expression(pattern);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kProcessTimeoutMs) {
            collect();
            const QRegularExpressionMatch match = expression.match(err);
            if (match.hasMatch())
                return match.captured(1).isEmpty() ? match.captured(0) : match.captured(1);
            // Tested after the collecting and matching, so the last words of a zuhost that has
            // already ended are still looked at before the wait is given up.
            if (process.state() == QProcess::NotRunning)
                return QString();
            // Turns the event loop: the process's output arrives through it, and the fake module
            // in this process answers through it. A plain sleep here would stop both.
            QTest::qWait(5);
        }
        return QString();
    }

    // Returns false if the process still runs when the time is up. Waiting through the event loop
    // and not with waitForFinished() keeps the fake module answering, without which a command that
    // needs a reply could not end. `out` and `err` are complete after it.
    bool finish()
    {
        const bool ended = QTest::qWaitFor(
            [this] { return process.state() == QProcess::NotRunning; }, kProcessTimeoutMs);
        collect();
        return ended;
    }

    // Moves what has arrived into `out` and `err`. Both only grow, so a test that reads them
    // directly sees the state of the last collect(), waitForError() or finish() and has to call
    // one of these for anything newer.
    void collect()
    {
        out += QString::fromUtf8(process.readAllStandardOutput());
        err += QString::fromUtf8(process.readAllStandardError());
    }

    // The raw process, for its exit code, state, process id and standard input. Its output should
    // be taken through collect(), since reading it here would keep it out of `out` and `err`.
    QProcess process;
    QString out;
    QString err;
};

// `zuhost serve` on a free port and a control socket in the runtime folder,
// with a fake module connected to it.
struct Daemon
{
    // The constructor returns once the daemon listens and, with a module, once its first reads
    // have arrived, or when the time is up. It checks nothing itself: tests look at `port` and
    // moduleIn() before going on.
    explicit Daemon(const Runtime &runtime, bool withModule = true, const QStringList &wrapper = {},
                    const QString &socketPath = QString())
        : path(socketPath.isEmpty()
                   ? QDir(runtime.dir.path()).filePath(QStringLiteral("zuhost/test.sock"))
                   : socketPath),
          process(runtime, {"serve", "--port", "0", "--control", path}, wrapper)
    {
        // Port 0 lets the system choose, and the log line tells which it was. No such line gives
        // an empty string, whose toUInt() is 0, so port 0 stands for a daemon that did not come
        // up.
        port = quint16(process.waitForError(QStringLiteral("listening on [^ ]+:(\\d+)")).toUInt());
        if (port != 0 && withModule) {
            module.connectTo(port);
            // The daemon reads every readable value once the module is in;
            // the tests count what comes after.
            refreshed = QTest::qWaitFor(
                [this] { return module.received.size() >= module.readableObjects(); },
                kProcessTimeoutMs);
            // Cleared so that tests can count from zero: after this, received.size() == 1 means
            // that the test's first own request is at the module.
            module.received.clear();
        }
    }
    bool moduleIn()
    {
        // Needs both signs: the daemon's first reads have reached the module and its log names the
        // module. When the reads never came it returns false without a further wait on the log.
        return refreshed &&
               !process.waitForError(QStringLiteral("module Gorvy connected")).isEmpty();
    }

    // Declared before `process` because the command line that starts the process uses it, and
    // members are initialised in the order of their declaration.
    QString path;
    Zuhost process;
    quint16 port = 0;
    // Declared after `process` and so destroyed before it: the module's connection goes first,
    // then the daemon is killed if it still runs.
    FakeModule module;
    bool refreshed = false; // the daemon's reads after the module came in have arrived
};

// A control socket client by hand, to vanish at the moment a test chooses
// and to ask the daemon how it stands.
struct RawClient
{
    // The daemon greets an accepted client with a hello. Taking it off here means that the first
    // next() of a test returns an answer to the test's own message. A client that is turned away
    // gets something else and the connect counts as failed.
    bool connect(const QString &path)
    {
        socket.connectToServer(path);
        return socket.waitForConnected(kProcessTimeoutMs) && next().value("type") == "hello";
    }
    // The flush pushes the line out at once instead of at the next turn of the event loop, so
    // messages from several clients leave in the order in which the test sends them.
    void send(const QByteArray &line)
    {
        socket.write(line + '\n');
        socket.flush();
    }
    // One message, waited for with the event loop turning, since the answer may depend on the fake
    // module in this process. An empty object means that nothing came in time; callers have to
    // test for it before looping on.
    QJsonObject next()
    {
        if (!QTest::qWaitFor([this] { return socket.canReadLine(); }, kProcessTimeoutMs))
            return QJsonObject();
        return QJsonDocument::fromJson(socket.readLine()).object();
    }
    // Whether a front-end holds the module's batch, as the daemon tells.
    bool batchHeld()
    {
        send(R"({"type":"status"})");
        for (;;) {
            const QJsonObject message = next();
            // Without an answer the batch counts as held, so a test that waits for the batch to
            // end cannot take a silent daemon for a free module. Other messages read on the way to
            // the status are dropped.
            if (message.isEmpty() || message.value("type") == "status")
                return message.value("batch").toBool(true);
        }
    }
    // The next message of `type`, the others passed over.
    QJsonObject nextOf(const QString &type)
    {
        // Ends on an empty message as well as on the type asked for; otherwise a daemon that has
        // gone quiet would keep the loop going for ever, 15 s at a time.
        for (;;) {
            const QJsonObject message = next();
            if (message.isEmpty() || message.value("type") == type)
                return message;
        }
    }
    // Also serves as a round trip: the answer shows that the daemon has handled the lines this
    // client sent before. It drops other messages read on the way, so a result that a test still
    // needs must be taken first. -1 means no answer, which no expected count equals.
    int queuedRequests()
    {
        send(R"({"type":"status"})");
        for (;;) {
            const QJsonObject message = next();
            if (message.isEmpty() || message.value("type") == "status")
                return message.value("queuedRequests").toInt(-1);
        }
    }
    QLocalSocket socket;
};

// A connection that is made, or refused at once when the daemon's backlog
// is full, but never waited for.
int connectWithoutWaiting(const QString &path)
{
    // SOCK_NONBLOCK makes connect() on a Unix socket fail at once when the backlog is full. A
    // blocking connect would wait for a daemon that may not be accepting, and the test would hang
    // with it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
        return fd;
    // A refused socket is closed here, so the caller gets either a connected descriptor, which it
    // then owns and must close, or -1.
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// `zuhost serve` with the dashboard on loopback (asking for the token in
// `tokenFile` when given) and a fake module in.
struct DashboardDaemon
{
    // As Daemon does, it waits for the port in the log, then for the dashboard's address, and only
    // then connects the module. What the module has received is not cleared here, so a test that
    // counts its requests would have to allow for the daemon's first reads.
    explicit DashboardDaemon(const Runtime &runtime, const QString &tokenFile = QString())
        : path(QDir(runtime.dir.path()).filePath(QStringLiteral("zuhost/http.sock"))),
          process(runtime,
                  QStringList{"serve", "--port", "0", "--control", path, "--http", "127.0.0.1:0"} +
                      (tokenFile.isEmpty() ? QStringList()
                                           : QStringList{"--http-token-file", tokenFile}))
    {
        port = quint16(process.waitForError(QStringLiteral("listening on [^ ]+:(\\d+)")).toUInt());
        url = process.waitForError(QStringLiteral("dashboard (http://[^ ]+/)"));
        if (port == 0 || url.isEmpty())
            return;
        module.connectTo(port);
        refreshed =
            QTest::qWaitFor([this] { return module.received.size() >= module.readableObjects(); },
                            kProcessTimeoutMs);
    }
    bool ready() const { return refreshed; }
    // A page's submit of `request`; the reply's JSON.
    QJsonObject submit(const QJsonObject &request, const QString &token = QString())
    {
        // Each submit has a network manager of its own. The reply is declared after it and so
        // deleted before it.
        QNetworkAccessManager network;
        QNetworkRequest post(QUrl(url + QStringLiteral("api/submit")));
        post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        if (!token.isEmpty())
            post.setRawHeader("Authorization", "Bearer " + token.toLatin1());
        // The page names the robot that the request is for; here that is the daemon's own, under
        // this machine's host name.
        const QJsonObject body{{"robot", QHostInfo::localHostName()}, {"request", request}};
        std::unique_ptr<QNetworkReply> reply(
            network.post(post, QJsonDocument(body).toJson(QJsonDocument::Compact)));
        // The event loop has to turn for the network reply and for the module that the command is
        // passed on to. An answer that does not come in time gives an empty object, in which a
        // caller misses "status".
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, kProcessTimeoutMs))
            return QJsonObject();
        return QJsonDocument::fromJson(reply->readAll()).object();
    }

    QString path;
    Zuhost process;
    quint16 port = 0;
    QString url;
    FakeModule module;
    bool refreshed = false;
};

// The daemon's log lines (after the time stamp) that are `line`, a regular
// expression for all of the line after "zuhost serve: ".
int logLines(const QString &log, const QString &line)
{
    // No anchor at the start, since a time stamp may precede "zuhost serve: ". With
    // MultilineOption the $ stands for the end of each line, so `line` must cover the rest of it:
    // "stopped" does not count a line that reads "stopped again".
    const QRegularExpression expression(QStringLiteral("zuhost serve: ") + line + QLatin1Char('$'),
                                        QRegularExpression::MultilineOption);
    int count = 0;
    // The iterator moves on in the loop's last part, after the count, so each match is counted
    // once: two matching lines give 2.
    for (auto it = expression.globalMatch(log); it.hasNext(); it.next())
        ++count;
    return count;
}

// uid and gid of nobody, as the tests give files and processes away.
constexpr uid_t kNobody = 65534;

// QtTest runs the slots in the order of this declaration, not of the definitions below. A slot
// ending in _data fills the table for the slot of the same name, which then runs once per row.
// Each test sets up folders and processes of its own, so a new test needs no other to have run
// before it.
class TestZuhostDaemon : public QObject
{
    Q_OBJECT

private slots:
    void twoClientsAtOnceAndOneVanishes();
    void daemonGoneUnderAWaitingClient();
    void clientThatReadsNothingIsDropped();
    void unansweredRequestsAreBounded();
    void waitingMarksAreBounded();
    void idleBatchDoesNotHoldOthers();
    void clientsAreBounded();
    void outOfDescriptorsKeepsListening_data();
    void outOfDescriptorsKeepsListening();
    void untrustedFolderRefused_data();
    void untrustedFolderRefused();
    void symlinkedLockLeftUntouched();
    void otherUsersDaemonNotTrusted();
    void clientWithoutDaemon();
    void oneShotWithoutModuleEnds_data();
    void oneShotWithoutModuleEnds();
    void controlSocketGiven_butNoDaemon();
    void staleSocket();
    void secondDaemonForThePort();
    void standaloneNamesWhatHoldsThePort_data();
    void standaloneNamesWhatHoldsThePort();
    void socketIsOwnerOnly();
    void stopsInOrder();
    void jsonLines_data();
    void jsonLines();
    void exitCodes_data();
    void exitCodes();
    void bashCompletion_data();
    void bashCompletion();
    void dashboardTimeoutFollowsTheReplyTimeout();
    void dashboardFromTheConfigFile();
    void logLevelPicksTheLines_data();
    void logLevelPicksTheLines();
    void logLevelFiltersQtMessages_data();
    void logLevelFiltersQtMessages();
    void driveHistoryThroughTheDaemon();
    void commandListInTheClientsOwnBatch();
    void commandMessages_data();
    void commandMessages();
    void commandRunsWholeWhileAnotherWaits();
    void oneCommandAtATimeWithinTheBound();
    void disconnectMidCommandLeavesNoBatch();
    void writesLoggedOnceWithTheirOrigin_data();
    void writesLoggedOnceWithTheirOrigin();
    void refusalsLoggedWithinTheirBound();
    void logLinesStampedOffTheJournal_data();
    void logLinesStampedOffTheJournal();
};

void TestZuhostDaemon::twoClientsAtOnceAndOneVanishes()
{
    // The runtime comes before everything that runs in it, as in the tests below: locals are
    // destroyed in reverse order, so the clients end first, then the daemon, then the folder.
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY2(daemon.port != 0, qPrintable(daemon.process.err));
    QVERIFY(daemon.moduleIn());
    // Raw messages name a component by its id, while zuhost's command line takes the name.
    const quint32 motor = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));

    // The first client asks and vanishes before the reply.
    daemon.module.holdReplies = true;
    RawClient vanishing;
    QVERIFY(vanishing.connect(daemon.path));
    vanishing.send(QStringLiteral(R"({"type":"request","id":1,"op":"read","component":%1,)"
                                  R"("object":"outControl"})")
                       .arg(motor)
                       .toUtf8());
    // The request must have reached the module before the client goes. Otherwise the daemon might
    // drop it while it is still queued, which is another path than a reply that arrives for a
    // client no longer there.
    QTRY_COMPARE(daemon.module.received.size(), 1);
    vanishing.socket.abort();
    QVERIFY(!daemon.process
                 .waitForError(QStringLiteral("client 1 went away with 1 request "
                                              "unanswered"))
                 .isEmpty());

    // Two clients at once, each with a batch, both queued behind the
    // unanswered request.
    Zuhost a(runtime, {"--control", daemon.path, "-c",
                       "write gorvyMotorControl inControlA 1; write gorvyMotorControl inControlB "
                       "2; read gorvyMotorControl outControl"});
    // Both clients start while the module holds its reply, so neither batch can be over before the
    // other has asked.
    Zuhost b(runtime, {"--control", daemon.path, "-c", "ping; ping; ping"});
    RawClient observer;
    QVERIFY(observer.connect(daemon.path));
    // Two waiting requests, one from each zuhost, show that both are in the queue before the reply
    // is let go. The observer asks the daemon itself, so no guess at how long two processes take
    // to start is needed.
    QTRY_COMPARE_WITH_TIMEOUT(observer.queuedRequests(), 2, kProcessTimeoutMs);

    daemon.module.holdReplies = false;
    daemon.module.release(); // the vanished client's reply: nobody takes it
    QVERIFY(a.finish());
    QVERIFY(b.finish());
    QCOMPARE(a.process.exitCode(), int(O::kExitOk));
    QCOMPARE(b.process.exitCode(), int(O::kExitOk));
    QVERIFY2(a.out.contains("gorvyMotorControl.outControl = 7B 00 00 80 3F 00 00 00 40 01 7D"),
             qPrintable(a.out + a.err));
    QCOMPARE(b.out.count(QStringLiteral("pong from Gorvy")), 3);

    // At the module, each batch ran whole (the writes' read-backs in a's).
    QString order;
    // Starts at 1 because entry 0 is the request of the client that vanished. Pings, which only b
    // sends, become P and a's writes and reads A. AAAAAPPP or PPPAAAAA passes, while AAPAAAPP
    // would show that one batch was let into the other.
    for (int i = 1; i < daemon.module.received.size(); ++i)
        order += daemon.module.received.at(i).type == zu::wire::Ping ? 'P' : 'A';
    QVERIFY2(QRegularExpression(QStringLiteral("^(A{3,}PPP|PPPA{3,})$")).match(order).hasMatch(),
             qPrintable(order));
    // The daemon has to survive the reply without a taker, and a new client must still be served
    // afterwards.
    QCOMPARE(daemon.process.process.state(), QProcess::Running);
    Zuhost after(runtime, {"--control", daemon.path, "ping"});
    QVERIFY(after.finish());
    QCOMPARE(after.process.exitCode(), int(O::kExitOk));
}

void TestZuhostDaemon::daemonGoneUnderAWaitingClient()
{
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());
    daemon.module.holdReplies = true;
    Zuhost client(runtime, {"--control", daemon.path, "read", "gorvyMotorControl", "outControl"});
    // Waiting for the request at the module makes sure that the client is past connecting and is
    // waiting for a reply when the daemon is killed. SIGKILL leaves the daemon no chance to say
    // goodbye, so the client has to tell from the closed connection alone.
    QTRY_COMPARE_WITH_TIMEOUT(daemon.module.received.size(), 1, kProcessTimeoutMs);
    ::kill(pid_t(daemon.process.process.processId()), SIGKILL);
    QVERIFY(client.finish());
    QCOMPARE(client.process.exitCode(), int(O::kExitDaemon));
    QVERIFY2(client.err.contains(QStringLiteral("the daemon at %1 went away").arg(daemon.path)),
             qPrintable(client.err));
    // One line in all: a script's log gets the reason and nothing after it.
    QCOMPARE(client.err.count(QLatin1Char('\n')), 1);
}

void TestZuhostDaemon::clientThatReadsNothingIsDropped()
{
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());

    // Client 1 asks for events, then stops reading (a paused prompt).
    StalledClient stalled;
    QVERIFY(stalled.connect(daemon.path));
    QVERIFY(stalled.send(R"({"type":"events","on":true})"));
    // The status is a marker. Its answer shows that the daemon has taken the line before it, so
    // events are on for this client before it stops reading.
    QVERIFY(stalled.send(R"({"type":"status"})"));
    QVERIFY(stalled.readUntil(R"("type":"status")"));
    RawClient reader;
    QVERIFY(reader.connect(daemon.path));
    reader.send(R"({"type":"events","on":true})");
    QCOMPARE(reader.queuedRequests(), 0); // the daemon has read the wish

    // Events of 32 KiB (64 KiB as hex), in rounds the reader reads before
    // the next: three times the daemon's bound in all, far beyond what the
    // socket's buffers in the kernel hold.
    constexpr int kValueBytes = 32 * 1024;
    // Each round carries 8 x 64 KiB = 512 KiB as hex. Three times the bound divided by that gives
    // the rounds: a bound of 1 MiB would make 3 x 1048576 / 524288 = 6. The reader empties each
    // round before the next is sent, so it stays clear of the bound itself.
    constexpr int kEventsPerRound = 8;
    constexpr int kRounds =
        int(3 * control::kMaxUnreadBytes / (2 * kValueBytes * kEventsPerRound));
    const quint32 motor = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
    for (int round = 0; round < kRounds; ++round) {
        // The value is filled with the number of its round, so the comparison below notices an
        // event that is lost, repeated or out of its round.
        for (int i = 0; i < kEventsPerRound; ++i)
            daemon.module.sendEvent(motor, QStringLiteral("outControl"),
                                    QByteArray(kValueBytes, char(round)));
        for (int i = 0; i < kEventsPerRound; ++i) {
            QJsonObject event;
            // Messages of other types may come in between and are passed over. An empty message
            // ends the loop too, and the check after it then fails with the daemon's log.
            do
                event = reader.next();
            while (!event.isEmpty() && event.value("type") != "event");
            QVERIFY2(!event.isEmpty(), qPrintable(daemon.process.err));
            QCOMPARE(event.value("value").toString(),
                     QString::fromLatin1(QByteArray(kValueBytes, char(round)).toHex()));
        }
    }
    // The client that reads got every event; the one that does not is dropped.
    const QString dropped =
        QStringLiteral("client 1 leaves more than %1 bytes unread; closing its connection")
            .arg(control::kMaxUnreadBytes);
    // The text is a sentence, not a pattern, so it is escaped before it goes to waitForError().
    // The later counts use it as it stands.
    QVERIFY2(!daemon.process.waitForError(QRegularExpression::escape(dropped)).isEmpty(),
             qPrintable(daemon.process.err));
    QCOMPARE(daemon.process.err.count(dropped), 1);

    // Its connection is gone: what it reads now ends.
    QVERIFY(!stalled.readUntil("no such text"));
    QCOMPARE(daemon.process.process.state(), QProcess::Running);
    Zuhost after(runtime, {"--control", daemon.path, "ping"});
    QVERIFY(after.finish());
    QCOMPARE(after.process.exitCode(), int(O::kExitOk));
    // Counted again after another client was served: the dropped connection must not be reported a
    // second time.
    QCOMPARE(daemon.process.err.count(dropped), 1);
}

void TestZuhostDaemon::unansweredRequestsAreBounded()
{
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());
    // From here on the module keeps its replies, so the first request stays at the module and the
    // rest pile up in the daemon.
    daemon.module.holdReplies = true;

    // Requests without a timeout, never answered while the module holds its
    // reply: one more than a client may have waiting is refused.
    constexpr int kMax = control::kMaxUnansweredRequests;
    RawClient client;
    QVERIFY(client.connect(daemon.path));
    // A timeoutMs of -1 sends them without a bound in time, so none can expire and make room while
    // the test counts. The one past the limit, id kMax + 1, is to be refused.
    for (int id = 1; id <= kMax + 1; ++id)
        client.send(QStringLiteral(R"({"type":"request","id":%1,"op":"ping","timeoutMs":-1})")
                        .arg(id)
                        .toUtf8());
    // The accepted requests cannot be answered yet, so the refusal is the first message to come
    // although its request was sent last.
    const QJsonObject refused = client.next();
    QCOMPARE(refused.value("type").toString(), QStringLiteral("error"));
    QCOMPARE(refused.value("id").toInt(), kMax + 1);
    QVERIFY2(refused.value("message").toString().contains(QString::number(kMax)),
             qPrintable(refused.value("message").toString()));
    // kMax requests were accepted and the first of them is at the module, which leaves kMax - 1 in
    // the queue. The refused one must not be among them.
    QCOMPARE(client.queuedRequests(), kMax - 1); // one is at the module

    // Once answered, they make room again.
    daemon.module.holdReplies = false;
    daemon.module.release();
    // Results come in the order in which the requests were sent, so the ids run from 1 to kMax
    // without a gap.
    for (int id = 1; id <= kMax; ++id) {
        const QJsonObject result = client.next();
        QCOMPARE(result.value("type").toString(), QStringLiteral("result"));
        QCOMPARE(result.value("id").toInt(), id);
    }
    // The count has to go down with each answer. If it did not, this request would be refused like
    // the one before.
    client.send(R"({"type":"request","id":100,"op":"ping"})");
    const QJsonObject result = client.next();
    QCOMPARE(result.value("type").toString(), QStringLiteral("result"));
    QCOMPARE(result.value("id").toInt(), 100);
    QCOMPARE(result.value("outcome").toString(), QStringLiteral("replied"));

    // The zuhost client of the same daemon is not affected.
    Zuhost other(runtime, {"--control", daemon.path, "ping"});
    QVERIFY(other.finish());
    QCOMPARE(other.process.exitCode(), int(O::kExitOk));
}

void TestZuhostDaemon::idleBatchDoesNotHoldOthers()
{
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());

    // A pipe whose next line is slow to come: its batch is open and idle.
    Zuhost pipe(runtime, {"--control", daemon.path});
    // Without a command zuhost takes its commands from standard input. The write channel stays
    // open, so after the first ping the pipe's batch is open with nothing to do.
    pipe.process.write("ping\n");
    QVERIFY(QTest::qWaitFor(
        [&] {
            pipe.collect();
            return pipe.out.contains(QLatin1String("pong from Gorvy"));
        },
        kProcessTimeoutMs));

    // Another client's ping, with a reply timeout far beyond the test's
    // wait, is answered once the batch's idle bound has passed.
    Zuhost other(runtime, {"--control", daemon.path, "--reply-timeout", "600", "ping"});
    QVERIFY2(other.finish(), qPrintable(daemon.process.err));
    QCOMPARE(other.process.exitCode(), int(O::kExitOk));
    QVERIFY(!daemon.process
                 .waitForError(QStringLiteral("client \\d+: its batch was ended after %1 ms "
                                              "without a request")
                                   .arg(session::ModuleSession::kBatchIdleMs))
                 .isEmpty());

    // The pipe hears of it from its next command, and stops there.
    pipe.process.write("ping\n");
    QVERIFY(pipe.finish());
    QCOMPARE(pipe.process.exitCode(), int(O::kExitTimeout));
    QVERIFY2(pipe.err.contains(QLatin1String("its batch was ended")), qPrintable(pipe.err));
    QCOMPARE(pipe.out.count(QLatin1String("pong")), 1);
}

void TestZuhostDaemon::waitingMarksAreBounded()
{
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());
    // Marks are the begin and end lines of a batch. With a request held at the module none of them
    // can be taken yet, so all that are accepted stay counted.
    daemon.module.holdReplies = true;

    // Behind a request at the module every mark waits: more than a client
    // may have waiting are refused, each with an error.
    constexpr int kMax = control::kMaxWaitingMarks;
    constexpr int kBeyond = 8;
    RawClient client;
    QVERIFY(client.connect(daemon.path));
    client.send(R"({"type":"request","id":1,"op":"ping","timeoutMs":-1})");
    QTRY_COMPARE_WITH_TIMEOUT(daemon.module.received.size(), 1, kProcessTimeoutMs);
    // Begin and end alternate, starting with begin. Of kMax + 8 marks the first kMax are kept and
    // the last 8 refused, which gives the 8 errors counted below.
    for (int i = 0; i < kMax + kBeyond; ++i)
        client.send(i % 2 == 0 ? R"({"type":"begin"})" : R"({"type":"end"})");
    // Answers come in the order of the lines, so the status reply closes the list of errors. The
    // loop can count up to it and need not wait to see whether another error follows.
    client.send(R"({"type":"status"})");
    int errors = 0;
    for (;;) {
        const QJsonObject message = client.next();
        QVERIFY(!message.isEmpty());
        if (message.value("type") == "status")
            break;
        QCOMPARE(message.value("type").toString(), QStringLiteral("error"));
        QVERIFY2(message.value("message").toString().contains(QString::number(kMax)),
                 qPrintable(message.value("message").toString()));
        ++errors;
    }
    QCOMPARE(errors, kBeyond);

    // Once the module answers they are taken, and marks go again.
    daemon.module.holdReplies = false;
    daemon.module.release();
    // The held ping's result comes first, and the kept marks give no message of their own. After
    // it a full begin, request, end has to go through, which it would not if the old marks still
    // counted.
    QCOMPARE(client.next().value("type").toString(), QStringLiteral("result"));
    client.send(R"({"type":"begin"})");
    client.send(R"({"type":"request","id":2,"op":"ping"})");
    client.send(R"({"type":"end"})");
    const QJsonObject result = client.next();
    QCOMPARE(result.value("type").toString(), QStringLiteral("result"));
    QCOMPARE(result.value("outcome").toString(), QStringLiteral("replied"));
}

void TestZuhostDaemon::clientsAreBounded()
{
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());
    constexpr int kMax = control::kMaxClients;
    // Held by pointer because a RawClient contains a QLocalSocket, which can be neither copied nor
    // moved when the vector grows.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kMax; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        QVERIFY2(clients.back()->connect(daemon.path), qPrintable(QString::number(i)));
    }
    // One more is told why in one line, and closed.
    StalledClient refused;
    // A StalledClient, since RawClient::connect() insists on a hello and this client is to get an
    // error line. The connection itself succeeds; the daemon turns it away after accepting it.
    QVERIFY(refused.connect(daemon.path));
    QVERIFY2(refused.readUntil("\n"), refused.received.constData());
    const QJsonObject error = QJsonDocument::fromJson(refused.received).object();
    QCOMPARE(error.value("type").toString(), QStringLiteral("error"));
    QVERIFY2(error.value("message").toString().contains(
                 QStringLiteral("serves %1 clients already").arg(kMax)),
             refused.received.constData());
    QVERIFY(!refused.readUntil("no such text")); // closed
    // The same refusal as the zuhost program shows it: an exit code for trouble with the daemon
    // and the daemon's reason in the message.
    Zuhost zuhost(runtime, {"--control", daemon.path, "ping"});
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(O::kExitDaemon));
    QVERIFY2(zuhost.err.contains(QLatin1String("refused the connection: the daemon serves")),
             qPrintable(zuhost.err));
    QVERIFY(!daemon.process.waitForError(QLatin1String("refused a client: the daemon serves"))
                 .isEmpty());

    // A client that goes makes room for the next.
    clients.front()->socket.abort();
    RawClient next;
    // The daemon may not have noticed yet that the first client has gone, so a refused attempt is
    // repeated. The abort() puts the socket back to unconnected, without which a second
    // connectToServer() would not start.
    QVERIFY(QTest::qWaitFor(
        [&] {
            next.socket.abort();
            return next.connect(daemon.path);
        },
        kProcessTimeoutMs));
    QCOMPARE(next.queuedRequests(), 0);
}

void TestZuhostDaemon::outOfDescriptorsKeepsListening_data()
{
    // The two rows differ in who uses up the descriptors: clients alone, so that the daemon's own
    // reserve stops them, or the wrapper as well, so that accepting a connection fails in the
    // system call.
    QTest::addColumn<bool>("noneLeft"); // every descriptor taken (held from the start by others)
    QTest::addColumn<QString>("told");
    QTest::newRow("the reserve reached") << false
                                         << "no descriptor left for another client (it "
                                            "keeps 16 for itself)";
    QTest::newRow("none left at all") << true
                                      << "no descriptor left for another client (Too "
                                         "many open files)";
}

void TestZuhostDaemon::outOfDescriptorsKeepsListening()
{
    // A daemon with few descriptors, and more clients than it can hold.
    QFETCH(bool, noneLeft);
    QFETCH(QString, told);
    // 60 connections against a limit of 40 open files, so the descriptors run out well before the
    // clients do. The assertion below keeps the 60 under the daemon's limit on clients, whose
    // refusal has another text.
    constexpr int kDescriptors = 40;
    constexpr int kClients = 60;
    static_assert(kClients < control::kMaxClients, "past the descriptors, not the clients");
    // UBSan checks a type through a pipe of its own, which a process that
    // has used up its descriptors cannot open: it would report a fault of
    // its own making.
    if (noneLeft && ::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss"))
        QSKIP("under UndefinedBehaviorSanitizer a process without a free descriptor fails");
    // None left: the top descriptors, under the reserve's reach, are held
    // from the start (as by the dashboard's or the broker's connections).
    const int firstHeld = kDescriptors - control::kDescriptorReserve;
    // Soft and hard limit are set alike. The -- ends prlimit's own options, so that zuhost's are
    // left to zuhost.
    QStringList wrapper{"prlimit", QStringLiteral("--nofile=%1:%1").arg(kDescriptors), "--"};
    if (noneLeft)
        wrapper =
            QStringList{"bash", "-c",
                        QStringLiteral("for fd in $(seq %1 %2); do eval \"exec $fd</dev/null\"; "
                                       "done; exec \"$@\"")
                            .arg(firstHeld)
                            .arg(kDescriptors - 1),
                        "bash"} +
            wrapper;
    Runtime runtime;
    Daemon daemon(runtime, true, wrapper);
    QVERIFY2(daemon.port != 0, qPrintable(daemon.process.err));
    QVERIFY(daemon.moduleIn());
    std::vector<int> fds;
    // Connections without waiting and without reading: the test only has to occupy the daemon.
    // Those that the full backlog refuses give no descriptor and are passed over.
    for (int i = 0; i < kClients; ++i) {
        const int fd = connectWithoutWaiting(daemon.path);
        if (fd >= 0)
            fds.push_back(fd);
    }
    QVERIFY(
        !daemon.process
             .waitForError(QRegularExpression::escape("refused a client: the daemon has " + told))
             .isEmpty());
    // Refused clients must not fill the log: all its lines together, refusals included, stay below
    // the refusals' bound per minute plus three.
    QVERIFY2(daemon.process.err.count(QLatin1Char('\n')) <
                 3 + control::kMaxRefusalLogsPerMinute,
             qPrintable(daemon.process.err));
    for (const int fd : fds)
        ::close(fd);

    // The socket still answers, once the clients' descriptors are free again.
    int exitCode = -1;
    QString err;
    // The daemon needs a moment to notice the closed connections, so a ping is tried again while
    // the answer is still that no descriptor is left. Any other failure ends the wait at once, and
    // the check after it shows its text. Both results are copied out because `ping` lives for one
    // round only.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     Zuhost ping(runtime, {"--control", daemon.path, "ping"});
                     ping.finish();
                     exitCode = ping.process.exitCode();
                     err = ping.err;
                     return exitCode == O::kExitOk ||
                            !err.contains(QLatin1String("no descriptor left"));
                 },
                 kProcessTimeoutMs),
             qPrintable(err));
    QVERIFY2(exitCode == O::kExitOk, qPrintable(err));
    QCOMPARE(daemon.process.process.state(), QProcess::Running);
}

void TestZuhostDaemon::untrustedFolderRefused_data()
{
    // `folder` under the runtime folder, "" for the runtime folder itself;
    // `owner` and `mode` are that folder's.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<uint>("owner");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<QString>("why");
    QTest::newRow("another user's runtime folder (su without -)")
        << "" << uint(kNobody) << 0700u << "belongs to uid 65534";
    QTest::newRow("a folder of another user's")
        << "ctl" << uint(kNobody) << 0700u << "belongs to uid 65534";
    QTest::newRow("a folder anyone may write to")
        << "ctl" << uint(::geteuid()) << 0777u << "others may write to it (mode 0777)";
    QTest::newRow("a folder its group may write to")
        << "ctl" << uint(::geteuid()) << 0770u << "others may write to it (mode 0770)";
}

void TestZuhostDaemon::untrustedFolderRefused()
{
    QFETCH(QString, folder);
    QFETCH(uint, owner);
    QFETCH(uint, mode);
    QFETCH(QString, why);
    // Only root can give a folder away. QSKIP leaves out the current row alone, so an ordinary
    // user still runs the rows with a folder of their own and a mode that is too open.
    if (owner != ::geteuid() && ::geteuid() != 0)
        QSKIP("giving a folder to another user takes root");
    Runtime runtime;
    const QString path = folder.isEmpty() ? runtime.dir.path() : runtime.dir.filePath(folder);
    QVERIFY(QDir().mkpath(path));
    // The owner is changed before the mode, and both before the daemon starts, so the daemon finds
    // the folder in its final state.
    QCOMPARE(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
    // The default socket of the port through XDG_RUNTIME_DIR, or one named.
    const QStringList args = folder.isEmpty()
                                 ? QStringList{"serve", "--port", QString::number(freePort())}
                                 : QStringList{"serve", "--port", "0", "--control",
                                               QDir(path).filePath(QStringLiteral("t.sock"))};
    Zuhost daemon(runtime, args);
    QVERIFY(daemon.finish());
    QCOMPARE(daemon.process.exitCode(), int(O::kExitDaemon));
    QCOMPARE(daemon.err.count(QLatin1Char('\n')), 1);
    QVERIFY2(daemon.err.contains(QLatin1String("not using the folder")) && daemon.err.contains(why),
             qPrintable(daemon.err));
    // QDir::System is needed for sockets to be listed at all; without it the list would come back
    // empty whether or not the daemon had made one. The folder then goes back to this user with
    // mode 0700, so that the runtime folder can be removed.
    QVERIFY(QDir(path)
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                .filter(QLatin1String(".sock"))
                .isEmpty());
    ::chown(QFile::encodeName(path).constData(), ::geteuid(), ::getegid());
    ::chmod(QFile::encodeName(path).constData(), 0700);
}

void TestZuhostDaemon::symlinkedLockLeftUntouched()
{
    Runtime runtime;
    // The file that the link leads to. Its content is compared at the end: had the daemon opened
    // the lock through the link and written to it, the text would have changed.
    const QString victim = runtime.dir.filePath(QStringLiteral("precious"));
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious\n");
    }
    const QString folder = runtime.dir.filePath(QStringLiteral("zuhost"));
    QVERIFY(QDir().mkpath(folder));
    const QString socket = QDir(folder).filePath(QStringLiteral("t.sock"));
    // The lock's name is the socket's with .lock behind it, so the link stands exactly where this
    // daemon wants to make its lock.
    QVERIFY(QFile::link(victim, socket + QStringLiteral(".lock")));
    // lchown() changes the link itself, where chown() would follow it and give away the target.
    if (::geteuid() == 0) // planted by another user, as an attacker would
        QCOMPARE(::lchown(QFile::encodeName(socket + QStringLiteral(".lock")).constData(), kNobody,
                          kNobody),
                 0);
    Zuhost daemon(runtime, {"serve", "--port", "0", "--control", socket});
    QVERIFY(daemon.finish());
    QCOMPARE(daemon.process.exitCode(), int(O::kExitDaemon));
    QVERIFY2(daemon.err.contains(QLatin1String("is a symbolic link; not following it")),
             qPrintable(daemon.err));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("precious\n"));
    // The daemon gives up on the lock before it makes the socket, so none may be left behind.
    QVERIFY(!QFileInfo::exists(socket));
}

void TestZuhostDaemon::otherUsersDaemonNotTrusted()
{
    if (::geteuid() != 0)
        QSKIP("a daemon of another user's takes root to start");
    // nobody's daemon in a folder of nobody's, reachable by root's client.
    Runtime runtime;
    // A QTemporaryDir is open to its owner only. Others need the right to pass through it, or
    // nobody's daemon could not reach its own folder inside.
    QCOMPARE(::chmod(QFile::encodeName(runtime.dir.path()).constData(), 0755), 0);
    const QString folder = runtime.dir.filePath(QStringLiteral("nobody"));
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chown(QFile::encodeName(folder).constData(), kNobody, kNobody), 0);
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    // setpriv drops to nobody's uid and gid and clears the extra groups before it runs zuhost. The
    // path of the socket is given, since the default one would lie in a folder that belongs to
    // root.
    Daemon daemon(runtime, true,
                  {"setpriv", QStringLiteral("--reuid=%1").arg(kNobody),
                   QStringLiteral("--regid=%1").arg(kNobody), "--clear-groups"},
                  QDir(folder).filePath(QStringLiteral("t.sock")));
    QVERIFY2(daemon.port != 0, qPrintable(daemon.process.err));
    QVERIFY(daemon.moduleIn());
    ::chmod(QFile::encodeName(daemon.path).constData(), 0777); // open to all: still not trusted

    // The client runs as root and could open the socket whatever its mode. It has to refuse
    // because of who serves it.
    Zuhost client(runtime, {"--control", daemon.path, "read", "gorvyMotorControl", "outControl"});
    QVERIFY(client.finish());
    QCOMPARE(client.process.exitCode(), int(O::kExitDaemon));
    QCOMPARE(client.out, QString());
    QCOMPARE(client.err, QStringLiteral("zuhost: the control socket %1 is served by uid %2, "
                                        "neither this user (uid 0) nor root; not trusting it\n")
                             .arg(daemon.path)
                             .arg(kNobody));
    // The client must turn away before it asks anything. The count began at zero, since Daemon
    // clears the list after its first reads.
    QCOMPARE(daemon.module.received.size(), 0);
}

void TestZuhostDaemon::clientWithoutDaemon()
{
    // No socket for the port: zuhost listens itself, as it always did.
    Runtime runtime;
    // The port is fixed beforehand because zuhost goes by the port when it looks for a daemon's
    // default socket. In a fresh runtime folder there is none.
    const quint16 port = freePort();
    Zuhost client(runtime, {"--port", QString::number(port), "--wait-timeout", "10", "ping"});
    QCOMPARE(
        client.waitForError(QStringLiteral("listening on 127.0.0.1:(\\d+), waiting for a module")),
        QString::number(port));
    // The module may connect only after the line above has come; before that nothing listens on
    // the port. It then has the 10 s of --wait-timeout to get there.
    FakeModule module;
    module.connectTo(port);
    QVERIFY(client.finish());
    QVERIFY2(client.process.exitCode() == O::kExitOk, qPrintable(client.err));
    QVERIFY2(client.out.startsWith(QLatin1String("pong from Gorvy in ")), qPrintable(client.out));
    QCOMPARE(client.out.count(QLatin1Char('\n')), 1); // one command: no listing
}

void TestZuhostDaemon::oneShotWithoutModuleEnds_data()
{
    QTest::addColumn<bool>("throughDaemon");
    QTest::newRow("standalone") << false;
    QTest::newRow("daemon") << true;
}

void TestZuhostDaemon::oneShotWithoutModuleEnds()
{
    // No module, no --wait-timeout: a script hears so after the default
    // wait, with one line and exit 3, and its standard error (no terminal)
    // carries no waiting note.
    QFETCH(bool, throughDaemon);
    Runtime runtime;
    std::unique_ptr<Daemon> daemon;
    // The standalone row gets a free port whose default socket does not exist, so zuhost listens
    // itself. The daemon row replaces these arguments by the socket of a daemon that has no
    // module.
    QStringList args{"--port", QString::number(freePort())};
    if (throughDaemon) {
        daemon = std::make_unique<Daemon>(runtime, false);
        QVERIFY2(daemon->port != 0, qPrintable(daemon->process.err));
        args = QStringList{"--control", daemon->path};
    }
    QElapsedTimer clock;
    clock.start();
    Zuhost client(runtime, args + QStringList{"list"});
    QVERIFY(client.finish());
    qInfo("ended after %lld ms", clock.elapsed());
    QCOMPARE(client.process.exitCode(), int(O::kExitNoModule));
    // The text stops after "on " because the rest differs: the two rows wait for the module in
    // different places. The number comes from the option's default, so the test follows when that
    // is changed.
    const QString line =
        QStringLiteral("zuhost: no module connected within %1 s on ").arg(zuhost::ZuhostOptions::kDefaultWaitTimeoutS);
    QVERIFY2(client.err.contains(line), qPrintable(client.err));
    QVERIFY2(!client.err.contains(QLatin1String("waiting for the module")), qPrintable(client.err));
    QCOMPARE(client.out, QString());
}

void TestZuhostDaemon::controlSocketGiven_butNoDaemon()
{
    Runtime runtime;
    // A path of the usual form at which nothing was made. As --control names it, zuhost must not
    // fall back to listening itself, and the exact comparison below leaves room for no second
    // line.
    const QString path = runtime.socketFor(1);
    Zuhost client(runtime, {"--control", path, "ping"});
    QVERIFY(client.finish());
    QCOMPARE(client.process.exitCode(), int(O::kExitDaemon));
    QCOMPARE(client.err, QStringLiteral("zuhost: no daemon's control socket at %1\n").arg(path));
}

void TestZuhostDaemon::staleSocket()
{
    Runtime runtime;
    const quint16 port = freePort();
    const QString path = runtime.socketFor(port);
    // bind() does not create folders, and no daemon has run yet that would have made this one.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QVERIFY(leaveStaleSocket(path));

    // --control is not given: zuhost finds the socket through the port. A socket that exists but
    // refuses means a daemon that died, so the client reports it and does not open the port
    // itself.
    Zuhost client(runtime, {"--port", QString::number(port), "ping"});
    QVERIFY(client.finish());
    QCOMPARE(client.process.exitCode(), int(O::kExitDaemon));
    QCOMPARE(client.err.count(QLatin1Char('\n')), 1);
    QVERIFY2(client.err.contains(QStringLiteral("the control socket %1 was left behind by a "
                                                "daemon that is gone")
                                     .arg(path)),
             qPrintable(client.err));

    // A daemon started now takes its place.
    Zuhost daemon(runtime, {"serve", "--port", QString::number(port)});
    QVERIFY2(!daemon.waitForError("listening on").isEmpty(), qPrintable(daemon.err));
    QVERIFY(daemon.err.contains(QStringLiteral("replaced the control socket %1").arg(path)));
    // There is no module, so the command fails on purpose after 0.2 s. Its message names the
    // daemon at the socket, which shows that it went through the new daemon and did not listen on
    // the port itself.
    Zuhost through(runtime, {"--port", QString::number(port), "--wait-timeout", "0.2", "ping"});
    QVERIFY(through.finish());
    QCOMPARE(through.process.exitCode(), int(O::kExitNoModule));
    QVERIFY2(through.err.contains(QStringLiteral("no module connected within 0.2 s on the daemon "
                                                 "at %1")
                                      .arg(path)),
             qPrintable(through.err));
}

void TestZuhostDaemon::standaloneNamesWhatHoldsThePort_data()
{
    QTest::addColumn<QString>("holder"); // daemon, program, program and a stale socket
    QTest::newRow("the daemon, its socket found by the port") << "daemon";
    QTest::newRow("another program") << "program";
    QTest::newRow("another program, a daemon's socket left behind") << "program and a stale socket";
}

void TestZuhostDaemon::standaloneNamesWhatHoldsThePort()
{
    // zuhost --standalone cannot listen on a port that is held: it says who
    // holds it, the daemon (found as a command without --standalone finds
    // it) or another program, not only that the address is in use.
    QFETCH(QString, holder);
    Runtime runtime;
    std::unique_ptr<Zuhost> daemon;
    // Stands in for another program that holds the port: it listens in this process but speaks no
    // protocol. It is left unused in the daemon's row.
    QTcpServer occupant;
    quint16 port = 0;
    // Set in the daemon's row alone; whether it is empty later picks the expected message. The
    // left-behind socket is not put here, since in that row the port belongs to the other program.
    QString socket;
    if (holder == QLatin1String("daemon")) {
        port = freePort();
        socket = runtime.socketFor(port);
        // Started directly and not through Daemon, which would pass a port of 0 and a socket of
        // its own. Here the daemon must sit at the default socket of a known port, where a client
        // can find it.
        daemon = std::make_unique<Zuhost>(runtime,
                                          QStringList{"serve", "--port", QString::number(port)});
        QVERIFY2(!daemon->waitForError("listening on").isEmpty(), qPrintable(daemon->err));
    } else {
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
        port = occupant.serverPort();
        // The file at the default path could suggest a daemon, but nothing answers there. zuhost
        // therefore has to try the socket and not go by its presence.
        if (holder.endsWith(QLatin1String("stale socket"))) {
            QVERIFY(QDir().mkpath(QFileInfo(runtime.socketFor(port)).path()));
            QVERIFY(leaveStaleSocket(runtime.socketFor(port)));
        }
    }
    Zuhost client(runtime,
                  QStringList{"--standalone", "--port", QString::number(port), "-c", "ping"});
    QVERIFY(client.finish());
    // The exit code is the one for having no module, not the one for trouble with a daemon:
    // --standalone does not use the daemon even when one holds the port.
    QCOMPARE(client.process.exitCode(), int(O::kExitNoModule));
    QCOMPARE(client.err.count(QLatin1Char('\n')), 1);
    const QString where = QStringLiteral("zuhost: cannot listen on 127.0.0.1:%1: ").arg(port);
    const QString expected =
        socket.isEmpty()
            ? where + QStringLiteral("it is in use by another program, not a zuhost daemon\n")
            : where + QStringLiteral("it is held by the zuhost daemon at %1 (use it without "
                                     "--standalone, or stop it)\n")
                          .arg(socket);
    QCOMPARE(client.err, expected);
}

void TestZuhostDaemon::secondDaemonForThePort()
{
    Runtime runtime;
    Daemon first(runtime);
    QVERIFY(first.port != 0);
    // The same socket but port 0, so the two cannot clash over the TCP port. What stops the second
    // one is that the socket is already served.
    Zuhost second(runtime, {"serve", "--port", "0", "--control", first.path});
    QVERIFY(second.finish());
    QCOMPARE(second.process.exitCode(), int(O::kExitDaemon));
    QCOMPARE(second.err.count(QLatin1Char('\n')), 1);
    // The process id lets a user find the daemon that is in the way. It is compared with that of
    // the process started above.
    QVERIFY2(second.err.contains(QStringLiteral("another zuhost serve (pid %1) already serves "
                                                "this port")
                                     .arg(first.process.process.processId())),
             qPrintable(second.err));
    // The first daemon must come through unharmed: the second may not have removed or replaced its
    // socket, so a ping through the same path still works.
    QVERIFY(first.moduleIn());
    Zuhost client(runtime, {"--control", first.path, "ping"});
    QVERIFY(client.finish());
    QCOMPARE(client.process.exitCode(), int(O::kExitOk));
}

void TestZuhostDaemon::socketIsOwnerOnly()
{
    Runtime runtime;
    Daemon daemon(runtime, false);
    QVERIFY(daemon.port != 0);
    struct stat socketInfo = {};
    struct stat folderInfo = {};
    QCOMPARE(::stat(QFile::encodeName(daemon.path).constData(), &socketInfo), 0);
    QCOMPARE(
        ::stat(QFile::encodeName(QFileInfo(daemon.path).absolutePath()).constData(), &folderInfo),
        0);
    QVERIFY(S_ISSOCK(socketInfo.st_mode));
    // 077 covers the rights of group and others: 0600 & 077 is 0, while 0660 & 077 is 060 and
    // would not pass. The owner's own rights are left open here. The folder is compared as a whole
    // and must be exactly 0700.
    QCOMPARE(socketInfo.st_mode & 077, 0u);
    QCOMPARE(folderInfo.st_mode & 0777, 0700u);
    QCOMPARE(socketInfo.st_uid, ::geteuid());
}

void TestZuhostDaemon::stopsInOrder()
{
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());
    ::kill(pid_t(daemon.process.process.processId()), SIGTERM);
    // The signal before this is SIGTERM, which a program can handle, unlike the SIGKILL of the
    // test above. The exit status below tells the two ends apart: a process that a signal ended
    // does not count as NormalExit.
    QVERIFY(daemon.process.finish());
    QCOMPARE(daemon.process.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.process.process.exitCode(), int(O::kExitOk));
    // Both files have to be gone, so the next client finds no socket that was left behind and the
    // next daemon no lock.
    QVERIFY(!QFileInfo::exists(daemon.path));
    QVERIFY(!QFileInfo::exists(daemon.path + QStringLiteral(".lock")));
    // The module sees its connection close too. This end learns of it through the event loop,
    // hence the retrying check.
    QTRY_COMPARE(daemon.module.socket.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(daemon.process.err.endsWith(QLatin1String("zuhost serve: stopped\n")));
}

void TestZuhostDaemon::jsonLines_data()
{
    QTest::addColumn<bool>("viaDaemon");
    QTest::newRow("standalone") << false;
    QTest::newRow("through the daemon") << true;
}

void TestZuhostDaemon::jsonLines()
{
    QFETCH(bool, viaDaemon);
    Runtime runtime;
    std::unique_ptr<Daemon> daemon;
    if (viaDaemon) {
        daemon = std::make_unique<Daemon>(runtime);
        QVERIFY(daemon->moduleIn());
    }
    // One command line with what it must give. `kinds` lists the "kind" of each output line in
    // order, so a missing, extra or misplaced line fails the comparison.
    struct Case
    {
        QStringList words;
        int exitCode;
        QStringList kinds;
        // False for a command that is refused while its command line is read: zuhost then never
        // listens, and waiting for its port would take the test nowhere.
        bool reachesModule = true;
    };
    const QList<Case> cases{
        {{"list"}, O::kExitOk, {"description"}},
        {{"-c", "write gorvyMotorControl inControlA 0.5; write gorvyMotorControl inControlB "
                "-0.25; read gorvyMotorControl outControl"},
         O::kExitOk,
         {"written", "written", "value"}},
        {{"write", "gorvyMotorControl", "outControl", "7B"}, O::kExitRefused, {"refused"}},
        {{"read", "gorvyMotorControl", "nosuch"}, O::kExitUsage, {"refused"}},
        {{"read", "nosuch", "x"}, O::kExitUsage, {"refused"}},
        {{"read", "gorvyMotorControl"}, O::kExitUsage, {"error"}, false}, // the command line
    };
    for (const Case &c : cases) {
        QStringList args{"--json", "--wait-timeout", "10"};
        // Through the daemon all cases share one module. Standalone, each zuhost chooses its own
        // port and needs a new module, which is connected below.
        args += viaDaemon ? QStringList{"--control", daemon->path}
                          : QStringList{"--standalone", "--port", "0"};
        Zuhost zuhost(runtime, args + c.words);
        FakeModule module;
        if (!viaDaemon && c.reachesModule) {
            const quint16 port =
                quint16(zuhost.waitForError(QStringLiteral("listening on [^ ]+:(\\d+)")).toUInt());
            QVERIFY2(port != 0, qPrintable(zuhost.err));
            module.connectTo(port);
        }
        QVERIFY(zuhost.finish());
        QString bad;
        const QList<QJsonObject> lines = parseLines(zuhost.out, &bad);
        // Standard output has to be JSON throughout. Checked before the kinds, so a stray line is
        // shown as text and not only as an empty kind.
        QVERIFY2(bad.isEmpty(), qPrintable(bad));
        QStringList kinds;
        for (const QJsonObject &line : lines)
            kinds << line.value("kind").toString();
        QCOMPARE(kinds, c.kinds);
        QCOMPARE(zuhost.process.exitCode(), c.exitCode);
        if (c.kinds.last() == QLatin1String("value")) {
            const QJsonObject frame = lines.last().value("frame").toObject();
            // Both numbers are sums of powers of two and so survive the way through 32-bit floats
            // unchanged; that is why they can be compared exactly.
            QCOMPARE(frame.value("a").toDouble(), 0.5);
            QCOMPARE(frame.value("b").toDouble(), -0.25);
            QCOMPARE(lines.last().value("value").toString(),
                     QStringLiteral("7B 00 00 00 3F 00 00 80 BE 83 7D"));
        }
        if (c.kinds.last() == QLatin1String("refused")) {
            // The request core's status names, and its reason: the module's
            // refusal, or an unknown name found before anything was sent.
            const QJsonObject refused = lines.last();
            // The words decide. {"read", "nosuch", "x"} has the unknown name in the component's
            // place and gives unknown-component; {"read", "gorvyMotorControl", "nosuch"} has it in
            // the object's place and gives unknown-object; the write to outControl has neither and
            // gives not-writable.
            const QString expected =
                c.words.contains("nosuch")
                    ? c.words.at(1) == "nosuch" ? "unknown-component" : "unknown-object"
                    : "not-writable";
            QCOMPARE(refused.value("status").toString(), expected);
            QVERIFY2(!refused.value("reason").toString().isEmpty(), qPrintable(zuhost.out));
            // The exit code is repeated in the line, so a reader of the JSON need not ask for the
            // process's own. The two must agree.
            QCOMPARE(refused.value("exitCode").toInt(), c.exitCode);
            QVERIFY(!refused.contains("statusCode"));
            if (expected == QLatin1String("unknown-component"))
                QVERIFY2(refused.value("reason").toString().startsWith(
                             "no component 'nosuch' in module Gorvy (components: "),
                         qPrintable(zuhost.out));
        }
        if (c.kinds.last() == QLatin1String("error"))
            QCOMPARE(lines.last().value("error").toString(), QStringLiteral("usage"));
    }
}

void TestZuhostDaemon::exitCodes_data()
{
    QTest::addColumn<QStringList>("args");
    // What stands at the other end: a module that answers, one that keeps its replies, one that
    // sends a broken message, nothing at all, or a socket file without a daemon.
    QTest::addColumn<QString>("module"); // "ok", "hold", "malformed", "none", "stale"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stderrHas");

    QTest::newRow("0 done") << QStringList{"ping"} << "ok" << int(O::kExitOk) << "";
    QTest::newRow("1 refused by the module")
        << QStringList{"read", "gorvyMotorControl", "inControlA"} << "ok" << int(O::kExitRefused)
        << "error: gorvyMotorControl.inControlA is not readable";
    QTest::newRow("2 wrong command line")
        << QStringList{"--port", "x"} << "none" << int(O::kExitUsage) << "--port";
    QTest::newRow("2 wrong value")
        << QStringList{"write", "gorvyMotorControl", "inControlA", "-inf"} << "ok"
        << int(O::kExitUsage) << "--allow-nonfinite";
    QTest::newRow("3 no module") << QStringList{"--wait-timeout", "0.2", "ping"} << "none"
                                 << int(O::kExitNoModule) << "no module connected within 0.2 s";
    QTest::newRow("4 no reply in time") << QStringList{"--reply-timeout", "0.2", "ping"} << "hold"
                                        << int(O::kExitTimeout) << "no reply";
    QTest::newRow("5 socket left behind")
        << QStringList{"ping"} << "stale" << int(O::kExitDaemon) << "left behind";
    QTest::newRow("6 malformed input from the module")
        << QStringList{"ping"} << "malformed" << int(O::kExitProtocol) << "module error";
}

void TestZuhostDaemon::exitCodes()
{
    QFETCH(QStringList, args);
    QFETCH(QString, module);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrHas);
    Runtime runtime;
    const quint16 port = freePort();
    if (module == QLatin1String("stale")) {
        QVERIFY(QDir().mkpath(QFileInfo(runtime.socketFor(port)).absolutePath()));
        QVERIFY(leaveStaleSocket(runtime.socketFor(port)));
    }
    // The row's arguments come after the port, so a row that gives --port again has the later word
    // on the command line.
    Zuhost zuhost(runtime, QStringList{"--port", QString::number(port)} + args);
    FakeModule fake;
    if (module == QLatin1String("ok") || module == QLatin1String("hold") ||
        module == QLatin1String("malformed")) {
        // The module may connect only once zuhost listens. The rows without a module skip this, as
        // zuhost is expected to end there by itself.
        QVERIFY2(!zuhost.waitForError("listening on").isEmpty(), qPrintable(zuhost.err));
        // Both switches are set before the module connects, so there is no moment in which it
        // could still answer or greet in the ordinary way.
        fake.holdReplies = module == QLatin1String("hold");
        // A malformed Reply right behind the Hello, in the same write.
        fake.sendHelloOnConnect = module != QLatin1String("malformed");
        fake.connectTo(port);
        if (module == QLatin1String("malformed")) {
            // Sending raw bytes needs the connection to stand; otherwise the message could not go
            // out as one piece.
            QTRY_VERIFY(fake.socket.state() == QAbstractSocket::ConnectedState);
            // The module's own greeting was turned off above, so it is sent by hand here, followed
            // by a Reply whose payload is a single byte.
            fake.sendRaw(fake.helloBytes() + FakeModule::wireMessage(KMRPacket{
                                                 zu::wire::Reply, QByteArray(1, '\x01')}));
        }
    }
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), exitCode);
    QVERIFY2(zuhost.err.contains(stderrHas), qPrintable(zuhost.err));
}

void TestZuhostDaemon::bashCompletion_data()
{
    QTest::addColumn<QString>("line"); // what is typed, the word to complete last
    // The names in the order in which the completion gives them: the comparison is exact, so a new
    // command has to be added here in its place.
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("commands") << "zuhost " << QStringList{"list",  "read",      "write",  "drive",
                                                          "ping",  "describe",  "watch",  "help",
                                                          "serve", "dashboard", "robots", "forget"};
    QTest::newRow("drive takes no names") << "zuhost drive " << QStringList{};
    QTest::newRow("an option") << "zuhost --js" << QStringList{"--json"};
    QTest::newRow("components from the daemon")
        << "zuhost read " << QStringList{"gorvyMotorControl", "gorvyLDSControl"};
    QTest::newRow("objects of a component")
        << "zuhost -q write gorvyMotorControl inCo" << QStringList{"inControlA", "inControlB"};
    QTest::newRow("meta values") << "zuhost read gorvyMotorControl outControl ty"
                                 << QStringList{"typed1", "typed2", "typed3", "typed4"};
    QTest::newRow("watch takes objects on")
        << "zuhost watch gorvyLDSControl comport " << QStringList{"comport"};
    QTest::newRow("standalone asks nobody") << "zuhost --standalone read " << QStringList{};
}

void TestZuhostDaemon::bashCompletion()
{
    QFETCH(QString, line);
    QFETCH(QStringList, expected);
    const QString library = QStringLiteral("/usr/share/bash-completion/bash_completion");
    // The completion script builds on this library, so its absence fails the test with a clear
    // reason and does not show up as an error from the shell.
    QVERIFY2(QFileInfo::exists(library), "bash-completion is not installed");
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());
    // The daemon is the default one for its port, where the completion looks.
    const QString socket = runtime.socketFor(daemon.port);
    // A link from the port's default path leads to the socket that the daemon was started with.
    // The port was chosen by the system, so the default path could not be given to the daemon
    // beforehand.
    QVERIFY(QFile::link(daemon.path, socket) || QFileInfo::exists(socket));
    // Puts the port behind the program's name: "zuhost read " becomes "zuhost --port 40123 read ".
    // This also means that the completion has to cope with an option in front of the command.
    const QString withPort = QString(line).replace(
        QLatin1String("zuhost "), QStringLiteral("zuhost --port %1 ").arg(daemon.port));

    QProcess bash;
    QProcessEnvironment env = runtime.env;
    // The completion runs zuhost itself to ask for names. With the folder of the tested program
    // first in PATH, it is that one which runs and not an installed one.
    env.insert("PATH",
               QFileInfo(QStringLiteral(ZUHOST_PATH)).absolutePath() + ':' + env.value("PATH"));
    // Passed through the environment, so the typed line needs no quoting inside the script.
    env.insert("LINE", withPort);
    bash.setProcessEnvironment(env);
    // Rebuilds what bash sets before it calls a completion function. "zuhost --port 40123 read "
    // splits into four words; `read` drops the space at the end, so an empty fifth word is added
    // as the one to complete, and COMP_CWORD becomes 4. The answers in COMPREPLY are printed one
    // to a line.
    bash.start("bash", {"-c", QStringLiteral(R"(source "%1"; source "%2"
read -r -a COMP_WORDS <<<"$LINE"; [[ $LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$LINE; COMP_POINT=${#LINE}
_zuhost; printf '%s\n' "${COMPREPLY[@]}")")
                                  .arg(library, QStringLiteral(ZUHOST_COMPLETION))});
    // Waits with the event loop turning, so the fake module in this process can still answer while
    // the completion runs.
    QVERIFY(
        QTest::qWaitFor([&] { return bash.state() == QProcess::NotRunning; }, kProcessTimeoutMs));
    const QString err = QString::fromUtf8(bash.readAllStandardError());
    // In a real terminal such output would appear in the middle of the line being typed, so any of
    // it counts as a failure.
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QCOMPARE(QString::fromUtf8(bash.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
             expected);
}

// A page's write to a module that never answers, with --reply-timeout 1:
// the command's own bound (1 s) answers, before the dashboard server's
// (10 s at least) gives up, and the page is told that the write's outcome
// is unknown.
void TestZuhostDaemon::dashboardTimeoutFollowsTheReplyTimeout()
{
    Runtime runtime;
    const QString path = QDir(runtime.dir.path()).filePath(QStringLiteral("zuhost/http.sock"));
    // Started by hand because DashboardDaemon has no place for the --reply-timeout that this test
    // is about.
    Zuhost daemon(runtime, {"serve", "--port", "0", "--control", path, "--http", "127.0.0.1:0",
                            "--reply-timeout", "1"});
    const quint16 port =
        quint16(daemon.waitForError(QStringLiteral("listening on [^ ]+:(\\d+)")).toUInt());
    QVERIFY2(port != 0, qPrintable(daemon.err));
    const QString url = daemon.waitForError(QStringLiteral("dashboard (http://[^ ]+/)"));
    QVERIFY2(!url.isEmpty(), qPrintable(daemon.err));
    FakeModule module;
    module.connectTo(port);
    // The daemon's reads of every readable value are answered; then the
    // module falls silent.
    QVERIFY(QTest::qWaitFor([&] { return module.received.size() >= module.readableObjects(); },
                            kProcessTimeoutMs));
    // Set only after the first reads have arrived, so the page's write is what goes unanswered and
    // not one of the daemon's own reads.
    module.holdReplies = true;

    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(url + QStringLiteral("api/submit")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QJsonObject body{{"robot", QHostInfo::localHostName()},
                           {"request", QJsonObject{{"op", "write"},
                                                   {"component", "gorvyMotorControl"},
                                                   {"object", "inControlA"},
                                                   {"value", 0.5}}}};
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QNetworkReply> reply(
        network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    // Twice the usual wait leaves room for the server's longer limit as well. Had the server
    // answered, the test would still get its reply, and the check of the reason below would tell
    // the difference.
    QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 2 * kProcessTimeoutMs));
    qInfo("the page's timeout came after %lld ms", clock.elapsed());
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    // A status of timeout alone does not say who gave up. The start of the reason and the absence
    // of the server's own words settle that it was the command's bound.
    QCOMPARE(answer.value("status").toString(), QStringLiteral("timeout"));
    const QString reason = answer.value("reason").toString();
    QVERIFY2(reason.startsWith(QLatin1String("the outcome is unknown: ")), qPrintable(reason));
    // The command's bound answered, not the server giving up on it.
    QVERIFY2(!reason.contains(QLatin1String("no answer from the robot")), qPrintable(reason));
}

// A user's motor commands one after another, each a zuhost run of its own
// through the daemon, to a module that builds a frame only once both inputs
// were reported changed and starts with A pending: each frame is exactly
// its pair.
void TestZuhostDaemon::dashboardFromTheConfigFile()
{
    // The service's way: the daemon's every option from its file, the
    // dashboard among them.
    Runtime runtime;
    const QString path = QDir(runtime.dir.path()).filePath(QStringLiteral("zuhost/file.sock"));
    QFile config(QDir(runtime.dir.path()).filePath(QStringLiteral("zuhost.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // Has the same four settings as a command line with --port, --control, --http and
    // --reply-timeout, plus the log level. Port 0 is allowed in the file too.
    config.write(QStringLiteral("port = 0\ncontrol = %1\nhttp = 127.0.0.1:0\n"
                                "reply-timeout = 2\nlog-level = info\n")
                     .arg(path)
                     .toUtf8());
    // Closed before the daemon starts, so that the text is on its way to disk and no longer in
    // this process's buffer when the file is read.
    config.close();
    Zuhost daemon(runtime, {"serve", "--config", config.fileName()});
    const QString url =
        daemon.waitForError(QStringLiteral("dashboard (http://127\\.0\\.0\\.1:\\d+/)"));
    // The two log lines show that options from the file were taken: the dashboard's address with a
    // port that the system chose, and the path of the socket.
    QVERIFY2(!url.isEmpty(), qPrintable(daemon.err));
    QVERIFY2(daemon.err.contains(QStringLiteral("control socket %1").arg(path)),
             qPrintable(daemon.err));

    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(url))));
    QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, kProcessTimeoutMs));
    // No module and no token are involved: the page itself must be served with status 200 and a
    // body.
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QVERIFY(!reply->readAll().isEmpty());
}

void TestZuhostDaemon::logLevelPicksTheLines_data()
{
    QTest::addColumn<QString>("level");
    QTest::addColumn<bool>("infoLines");    // listening, the module connected, stopped
    QTest::addColumn<bool>("warningLines"); // the module lost
    QTest::newRow("error") << "error" << false << false;
    QTest::newRow("warning") << "warning" << false << true;
    QTest::newRow("info") << "info" << true << true;
    QTest::newRow("debug") << "debug" << true << true;
}

void TestZuhostDaemon::logLevelPicksTheLines()
{
    QFETCH(QString, level);
    QFETCH(bool, infoLines);
    QFETCH(bool, warningLines);
    QTemporaryDir dir;
    // The options go through the parser, as from a command line, so the level's spelling is tested
    // along with its effect. The first word is the program's name.
    const ZuhostOptions options =
        ZuhostOptions::parse({"zuhost", "serve", "--port", "0", "--control",
                              dir.filePath("level.sock"), "--log-level", level});
    QVERIFY2(options.action == ZuhostOptions::Action::Run, qPrintable(options.error));
    // The log goes into a string here: the daemon runs inside the test process, with no zuhost of
    // its own. The inner block ends the stream before the text is read, so nothing is left in its
    // buffer.
    QString text;
    {
        QTextStream log(&text);
        serve::Daemon daemon(options.serve, log);
        QCOMPARE(daemon.start(), O::kExitOk);
        FakeModule module;
        // The port was given as 0, so it is asked of the running server and not read from the log,
        // which at the levels error and warning has no line to tell it.
        module.connectTo(daemon.session().server().serverPort());
        QTRY_VERIFY_WITH_TIMEOUT(daemon.session().server().isModuleConnected(), kProcessTimeoutMs);
        module.socket.disconnectFromHost();
        // The daemon has to notice the loss before it is stopped, otherwise the line about the
        // lost module, which the warning level is tested by, might never be written.
        QTRY_VERIFY_WITH_TIMEOUT(!daemon.session().server().isModuleConnected(), kProcessTimeoutMs);
        daemon.stop();
    }
    // The lines are looked for one by one, so a failure tells which of them has the wrong level.
    QCOMPARE(text.contains(QLatin1String("zuhost serve: listening on ")), infoLines);
    QCOMPARE(text.contains(QLatin1String("zuhost serve: module Gorvy connected from ")), infoLines);
    QCOMPARE(text.contains(QLatin1String("zuhost serve: stopped")), infoLines);
    QCOMPARE(text.contains(QLatin1String("zuhost serve: module lost: ")), warningLines);
}

namespace {
// What reached the handler behind the daemon's filter, while a test listens.
QStringList g_captured;
// The handler that was installed before captureMessage(). Messages of no concern to the test go on
// to it, so QtTest's own output is not lost.
QtMessageHandler g_testHandler = nullptr;
// Keeps messages with the test's prefix, cut down to the rest: "level test: debug" is stored as
// "debug". The prefix keeps apart whatever Qt may log by itself in the meantime.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("level test: ")))
        g_captured << message.mid(int(qstrlen("level test: ")));
    else if (g_testHandler)
        g_testHandler(type, context, message);
}
} // namespace

void TestZuhostDaemon::logLevelFiltersQtMessages_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QStringList>("passed");
    using L = ZuhostOptions::LogLevel;
    QTest::newRow("error") << int(L::Error) << QStringList{"critical"};
    QTest::newRow("warning") << int(L::Warning) << QStringList{"warning", "critical"};
    QTest::newRow("info") << int(L::Info) << QStringList{"info", "warning", "critical"};
    QTest::newRow("debug") << int(L::Debug) << QStringList{"debug", "info", "warning", "critical"};
}

void TestZuhostDaemon::logLevelFiltersQtMessages()
{
    QFETCH(int, level);
    QFETCH(QStringList, passed);
    // Installed once, before the daemon's filter, and left in place for the later rows. Installing
    // it anew in each row would make g_testHandler whatever stands in front at that time, and
    // captureMessage() could end up passing messages back to itself.
    if (!g_testHandler)
        g_testHandler = qInstallMessageHandler(captureMessage);
    g_captured.clear();
    serve::Daemon::filterQtMessages(ZuhostOptions::LogLevel(level));
    // One message of each kind, from the least to the most serious. The rows list what remains in
    // this same order.
    qDebug("level test: debug");
    qInfo("level test: info");
    qWarning("level test: warning");
    qCritical("level test: critical");
    // The filter works for the whole process. Setting it back to debug, the level that lets all
    // four through, keeps a row from silencing the tests after it.
    serve::Daemon::filterQtMessages(ZuhostOptions::LogLevel::Debug);
    QCOMPARE(g_captured, passed);
}

void TestZuhostDaemon::driveHistoryThroughTheDaemon()
{
    Runtime runtime;
    Daemon daemon(runtime);
    // The module's behaviour is changed after the daemon's first reads and before the first drive.
    // `pendingA` leaves the first drive with a start that is not clean, and its frame must be
    // right all the same.
    daemon.module.modulePairing = true;
    daemon.module.pendingA = true;
    QVERIFY(daemon.moduleIn());
    const quint32 motor = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
    // The order matters: A stays at 0.5 while B changes, later both change, and at the end the
    // same pair comes twice. An input that is written with its old value must lead to a correct
    // frame as well.
    const QVector<QPair<QString, QString>> history{{"0.5", "0.25"}, {"0.5", "0.1"}, {"0.7", "0.7"},
                                                   {"0.3", "0.4"},  {"0", "0"},     {"0", "0"}};
    for (const auto &pair : history) {
        Zuhost zuhost(runtime, {"--control", daemon.path, "drive", pair.first, pair.second});
        QVERIFY(zuhost.finish());
        const QByteArray frame = motor::encodeFrame(pair.first.toFloat(), pair.second.toFloat());
        QCOMPARE(zuhost.process.exitCode(), int(O::kExitOk));
        // The numbers in the output are the words as typed, so the pairs are kept as text and
        // turned into floats only for the expected frame.
        QCOMPARE(zuhost.out, QStringLiteral("drove gorvyMotorControl.outControl = %1 (motor "
                                            "frame: A %2, B %3)\n")
                                 .arg(core::hexText(frame), pair.first, pair.second));
        // Looks at the module's own value too, so that the output of zuhost is not the only
        // witness.
        QCOMPARE(daemon.module.findObject(motor, QStringLiteral("outControl"))->value, frame);
    }
}

// A -c list's commands run inside the client's own batch: whole, with a
// second client's request that waits from the first command on coming only
// after the list, and without waiting on that batch (which would end it
// after its idle bound).
void TestZuhostDaemon::commandListInTheClientsOwnBatch()
{
    Runtime runtime;
    Daemon daemon(runtime);
    daemon.module.modulePairing = true;
    QVERIFY(daemon.moduleIn());
    daemon.module.holdReplies = true;
    Zuhost zuhost(runtime, {"--control", daemon.path, "-c",
                            "drive 0.5 0.25; drive 0.5 0.1; read gorvyMotorControl outControl"});
    // The list has started and its first request is held, so the other client's ping is sure to
    // come while the list's batch is open.
    QTRY_COMPARE_WITH_TIMEOUT(daemon.module.received.size(), 1, kProcessTimeoutMs);
    RawClient other;
    QVERIFY(other.connect(daemon.path));
    other.send(R"({"type":"request","id":1,"op":"ping"})");
    QTRY_COMPARE_WITH_TIMEOUT(other.queuedRequests(), 1, kProcessTimeoutMs);
    // One reply at a time: 2 x 6 for the drives, the read, the ping.
    for (int answered = 0; answered < 14; ++answered) {
        QTRY_VERIFY_WITH_TIMEOUT(!daemon.module.held.isEmpty(), kProcessTimeoutMs);
        daemon.module.release();
    }
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(O::kExitOk));
    QVERIFY2(zuhost.out.endsWith("gorvyMotorControl.outControl = 7B 00 00 00 3F CD CC CC 3D 1F 7D "
                                 "(motor frame: A 0.5, B 0.1)\n"),
             qPrintable(zuhost.out + zuhost.err));
    QCOMPARE(zuhost.out.count(QLatin1String("drove ")), 2);
    QCOMPARE(other.nextOf("result").value("outcome").toString(), QStringLiteral("replied"));
    QString order;
    for (const KMRPacket &packet : daemon.module.received)
        order += packet.type == zu::wire::Write ? 'W' : packet.type == zu::wire::Read ? 'R' : 'P';
    // W is a write, R a read and P the ping: five writes and a read for each drive, then the
    // list's own read, and the ping last. A ping let in between the drives would show as a P
    // further to the left.
    QCOMPARE(order, QStringLiteral("WWWWWRWWWWWRRP"));
    // The log is read once more so that the check for an ended batch covers all that the daemon
    // has written up to now.
    daemon.process.collect();
    QVERIFY2(!daemon.process.err.contains(QLatin1String("its batch was ended")),
             qPrintable(daemon.process.err));
}

void TestZuhostDaemon::commandMessages_data()
{
    QTest::addColumn<QByteArray>("command"); // the message's "command" and what follows it
    QTest::addColumn<QString>("status");     // of the reply; empty: an error line
    QTest::addColumn<QString>("has");        // in the reply's reason or the error's message
    QTest::newRow("a float from a string")
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":"0.5"})")
        << "ok"
        << "";
    // The text closes the command object itself and then adds a key beside it: allowNonFinite
    // belongs to the message, not to the command. The test adds the brace that closes the message.
    QTest::newRow("nan with allowNonFinite")
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":"nan"},"allowNonFinite":true)")
        << "ok"
        << "";
    QTest::newRow("nan without")
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":"nan"})")
        << "bad-request"
        << "nan is not a finite number";
    // The permission that lets a write of nan through does not extend to a drive, which refuses it
    // and names the input, here a.
    QTest::newRow("a drive of nan, whatever is allowed")
        << QByteArray(R"({"op":"drive","a":"nan","b":0},"allowNonFinite":true)") << "bad-request"
        << "drive: a: nan is not a finite number";
    QTest::newRow("drive") << QByteArray(R"({"op":"drive","a":0.5,"b":0.1})") << "ok"
                           << "";
    QTest::newRow("unknown component")
        << QByteArray(R"({"op":"read","component":"nosuch","object":"x"})") << "unknown-component"
        << "no component 'nosuch' in module Gorvy";
    QTest::newRow("a bad command") << QByteArray(R"({"op":"fly"})") << ""
                                   << "the command: ";
}

// Commands straight on the socket: the request core's reply, or an error
// line for a message that is no command.
void TestZuhostDaemon::commandMessages()
{
    QFETCH(QByteArray, command);
    QFETCH(QString, status);
    QFETCH(QString, has);
    Runtime runtime;
    Daemon daemon(runtime);
    daemon.module.modulePairing = true;
    QVERIFY(daemon.moduleIn());
    RawClient client;
    QVERIFY(client.connect(daemon.path));
    // For the drive row this makes
    // {"type":"command","id":5,"command":{"op":"drive","a":0.5,"b":0.1}}. The pieces are joined as
    // text, so a row can hold things that a JSON builder would not write this way.
    client.send(R"({"type":"command","id":5,"command":)" + command + "}");
    const QJsonObject answer = client.next();
    // The id comes back in a reply as in an error, so a client can match either to its command.
    // For that reason it is checked before the two cases part.
    QCOMPARE(answer.value("id").toInt(), 5);
    if (status.isEmpty()) {
        QCOMPARE(answer.value("type").toString(), QStringLiteral("error"));
        QVERIFY2(answer.value("message").toString().contains(has), qPrintable(has));
        return;
    }
    QCOMPARE(answer.value("type").toString(), QStringLiteral("reply"));
    const QJsonObject reply = answer.value("reply").toObject();
    QCOMPARE(reply.value("status").toString(), status);
    QVERIFY2(reply.value("reason").toString().contains(has),
             qPrintable(reply.value("reason").toString()));
    if (command.contains("drive") && status == QLatin1String("ok")) {
        QCOMPARE(reply.value("frame").toObject().value("a").toDouble(), 0.5);
        // The frame holds 32-bit floats. 0.5 comes back as it was, but 0.1 is rounded to about
        // 0.100000001, so B is compared as a float and A as a double.
        QCOMPARE(float(reply.value("frame").toObject().value("b").toDouble()), 0.1f);
    }
}

// A client's drive holds the module for all of its requests: a second
// client's request waits behind it and does not come in between.
void TestZuhostDaemon::commandRunsWholeWhileAnotherWaits()
{
    Runtime runtime;
    Daemon daemon(runtime);
    daemon.module.modulePairing = true;
    QVERIFY(daemon.moduleIn());
    daemon.module.holdReplies = true;
    RawClient driver;
    QVERIFY(driver.connect(daemon.path));
    driver.send(R"({"type":"command","id":1,"command":{"op":"drive","a":0.5,"b":0.1}})");
    QTRY_COMPARE_WITH_TIMEOUT(daemon.module.received.size(), 1, kProcessTimeoutMs);
    RawClient other;
    QVERIFY(other.connect(daemon.path));
    other.send(R"({"type":"request","id":1,"op":"ping"})");
    // The ping has to be in the queue before the first reply goes out, or its place at the end
    // would prove nothing.
    QTRY_COMPARE_WITH_TIMEOUT(other.queuedRequests(), 1, kProcessTimeoutMs);
    // One reply at a time: each lets the next request go to the module.
    for (int answered = 0; answered < 7; ++answered) {
        QTRY_VERIFY_WITH_TIMEOUT(!daemon.module.held.isEmpty(), kProcessTimeoutMs);
        daemon.module.release();
    }
    const QJsonObject reply = driver.nextOf("reply");
    QCOMPARE(reply.value("reply").toObject().value("status").toString(), QStringLiteral("ok"));
    QCOMPARE(other.nextOf("result").value("outcome").toString(), QStringLiteral("replied"));
    QString order;
    for (const KMRPacket &packet : daemon.module.received)
        order += packet.type == zu::wire::Write ? 'W' : packet.type == zu::wire::Read ? 'R' : 'P';
    // The ping waited from the first write on and still comes last, so the drive was not divided.
    QCOMPARE(order, QStringLiteral("WWWWWRP"));
}

// One command of a client at a time, and its commands count with its
// requests within the bound of those waiting.
void TestZuhostDaemon::oneCommandAtATimeWithinTheBound()
{
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());
    daemon.module.holdReplies = true;
    RawClient client;
    QVERIFY(client.connect(daemon.path));
    // Without a timeout, since this command has to stay unanswered for as long as the test fills
    // the queue behind it.
    client.send(R"({"type":"command","id":1,"command":{"op":"ping"},"timeoutMs":-1})");
    QTRY_COMPARE_WITH_TIMEOUT(daemon.module.received.size(), 1, kProcessTimeoutMs);
    // Refused at once and not queued, so it takes no place in the bound that is filled next.
    client.send(R"({"type":"command","id":2,"command":{"op":"ping"}})");
    QJsonObject refused = client.next();
    QCOMPARE(refused.value("type").toString(), QStringLiteral("error"));
    QCOMPARE(refused.value("id").toInt(), 2);
    QVERIFY2(refused.value("message").toString().contains("runs already"),
             qPrintable(refused.value("message").toString()));

    constexpr int kMax = control::kMaxUnansweredRequests;
    // kMax - 1 requests and the running command make kMax. The next one, id 99, is one too many;
    // if commands were not counted it would be accepted and no error would come.
    for (int id = 10; id < 10 + kMax - 1; ++id)
        client.send(QStringLiteral(R"({"type":"request","id":%1,"op":"ping","timeoutMs":-1})")
                        .arg(id)
                        .toUtf8());
    client.send(R"({"type":"request","id":99,"op":"ping","timeoutMs":-1})");
    refused = client.next();
    QCOMPARE(refused.value("type").toString(), QStringLiteral("error"));
    QCOMPARE(refused.value("id").toInt(), 99);
    QVERIFY2(refused.value("message").toString().contains(QString::number(kMax)),
             qPrintable(refused.value("message").toString()));

    daemon.module.holdReplies = false;
    daemon.module.release();
    // Results of the plain requests may come around the reply, so it is picked out by its type.
    // After it the client has no command running, and the next one must be taken.
    QCOMPARE(client.nextOf("reply").value("id").toInt(), 1);
    client.send(R"({"type":"command","id":3,"command":{"op":"ping"}})");
    QCOMPARE(client.nextOf("reply").value("reply").toObject().value("status").toString(),
             QStringLiteral("ok"));
}

// A client that goes away in the middle of its drive leaves no batch: the
// next client is served at once, and nothing more of the drive is sent.
void TestZuhostDaemon::disconnectMidCommandLeavesNoBatch()
{
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());
    daemon.module.holdReplies = true;
    RawClient driver;
    QVERIFY(driver.connect(daemon.path));
    driver.send(R"({"type":"command","id":1,"command":{"op":"drive","a":0.5,"b":0.1}})");
    QTRY_COMPARE_WITH_TIMEOUT(daemon.module.received.size(), 1, kProcessTimeoutMs);
    RawClient observer;
    QVERIFY(observer.connect(daemon.path));
    // Makes sure that there is a batch to lose: the drive holds the module from its first request
    // on, which is the one at the module now.
    QVERIFY(observer.batchHeld());
    driver.socket.abort();
    QVERIFY(!daemon.process.waitForError(QStringLiteral("went away with 1 request unanswered"))
                 .isEmpty());
    // Asked again until it is so, while the module still holds the reply. The batch has to end
    // with the client, not with the answer to its last request.
    QTRY_VERIFY_WITH_TIMEOUT(!observer.batchHeld(), kProcessTimeoutMs);
    daemon.module.holdReplies = false;
    daemon.module.release(); // the drive's first reply: nobody takes it
    Zuhost after(runtime, {"--control", daemon.path, "ping"});
    QVERIFY(after.finish());
    QCOMPARE(after.process.exitCode(), int(O::kExitOk));
    // The first write of the drive and the ping are all that may have arrived. A third request
    // would mean that the drive went on without its client.
    QCOMPARE(daemon.module.received.size(), 2);
    QCOMPARE(daemon.module.received.last().type, quint8(zu::wire::Ping));
}

void TestZuhostDaemon::writesLoggedOnceWithTheirOrigin_data()
{
    QTest::addColumn<QString>("via"); // "zuhost": a zuhost run; "http", "http token": a submit
    QTest::addColumn<QByteArray>("request"); // zuhost's words, or the submit's request
    QTest::addColumn<QString>("line");       // its log line, a regular expression; empty: none

    // The start of the lines for zuhost's own commands: the client's number, its user and process,
    // and its command line up to the socket. Each row adds the words that zuhost was run with, the
    // closing bracket and what was done.
    const QString control =
        QStringLiteral("command from control client \\d+ \\(uid %1, pid \\d+, [^)]*zuhost "
                       "--control \\S+ ")
            .arg(::getuid());
    QTest::newRow("zuhost write") << "zuhost"
                                  << QByteArray("write gorvyMotorControl inControlA 0.5")
                                  << control +
                                         QStringLiteral(
                                             "write gorvyMotorControl inControlA 0\\.5\\): write "
                                             "gorvyMotorControl\\.inControlA \"0\\.5\" -> ok");
    // Leaves open whether the numbers are quoted and whether a name comes before them, and holds
    // fast to the pair and its outcome.
    QTest::newRow("zuhost drive") << "zuhost" << QByteArray("drive 0.5 0.25")
                                  << control +
                                         QStringLiteral(
                                             "drive 0\\.5 0\\.25\\): drive (\\S+ )?a=\"?0\\.5\"? "
                                             "b=\"?0\\.25\"? -> ok");
    QTest::newRow("zuhost read") << "zuhost" << QByteArray("read gorvyMotorControl outControl")
                                 << QString();
    QTest::newRow("http write")
        << "http"
        << QByteArray(R"({"op":"write","component":"gorvyMotorControl","object":"inControlA",)"
                      R"("value":0.5})")
        << QStringLiteral("command from dashboard http 127\\.0\\.0\\.1: write "
                          "gorvyMotorControl\\.inControlA 0\\.5 -> ok");
    QTest::newRow("http drive with the token")
        << "http token" << QByteArray(R"({"op":"drive","a":0.5,"b":0.25})")
        << QStringLiteral("command from dashboard http 127\\.0\\.0\\.1 with the token: drive "
                          "a=0\\.5 b=0\\.25 -> ok");
    // A batch gives one line for all its requests, the read among them, with the first trouble as
    // its outcome. It counts as a command that writes even though nothing was written.
    QTest::newRow("http batch refused")
        << "http"
        << QByteArray(R"({"ops":[{"op":"read","component":"gorvyMotorControl","object":)"
                      R"("outControl"},{"op":"write","component":"gorvyMotorControl",)"
                      R"("object":"nosuch","value":1}]})")
        << QStringLiteral("command from dashboard http 127\\.0\\.0\\.1: batch \\[read "
                          "gorvyMotorControl\\.outControl; write gorvyMotorControl\\.nosuch 1\\] "
                          "-> unknown-object: .+");
    QTest::newRow("http read") << "http"
                               << QByteArray(R"({"op":"read","component":"gorvyMotorControl",)"
                                             R"("object":"outControl"})")
                               << QString();
}

// A command of each front-end that writes has one line in the daemon's log,
// with its origin, once its reply is out; a read has none.
void TestZuhostDaemon::writesLoggedOnceWithTheirOrigin()
{
    QFETCH(QString, via);
    QFETCH(QByteArray, request);
    QFETCH(QString, line);
    Runtime runtime;
    QString token;
    QString tokenFile;
    if (via == QLatin1String("http token")) {
        // A recognisable text, so that the last check can search the log for it. The file is
        // closed before the daemon starts and is readable by its owner only.
        token = QStringLiteral("audit-test-token-0123456789abcdef0123456789");
        tokenFile = QDir(runtime.dir.path()).filePath(QStringLiteral("token"));
        QFile file(tokenFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(token.toLatin1() + '\n');
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    DashboardDaemon daemon(runtime, tokenFile);
    // Set once the daemon's first reads are through and before the command goes out, so the rows
    // with a drive meet a module that pairs its inputs.
    daemon.module.modulePairing = true;
    QVERIFY2(daemon.ready(), qPrintable(daemon.process.err));

    if (via == QLatin1String("zuhost")) {
        Zuhost zuhost(runtime, QStringList{"--control", daemon.path} +
                                   QString::fromUtf8(request).split(QLatin1Char(' ')));
        QVERIFY(zuhost.finish());
    } else {
        const QJsonObject reply = daemon.submit(QJsonDocument::fromJson(request).object(), token);
        // Only that there is an answer is checked: the batch row is meant to be refused, and its
        // outcome is compared in the log line.
        QVERIFY2(reply.contains(QStringLiteral("status")), qPrintable(daemon.process.err));
    }
    // Another write after it: once its line is in, the first one's is too.
    Zuhost marker(runtime,
                  {"--control", daemon.path, "write", "gorvyMotorControl", "inControlB", "0.125"});
    QVERIFY(marker.finish());
    const QString markerLine =
        QStringLiteral("command from control client \\d+ \\([^)]*inControlB 0\\.125\\): write "
                       "gorvyMotorControl\\.inControlB \"0\\.125\" -> ok");
    QVERIFY2(!daemon.process.waitForError(QStringLiteral("zuhost serve: ") + markerLine).isEmpty(),
             qPrintable(daemon.process.err));
    const QString &log = daemon.process.err;
    // The marker's line is in the log in any case, so 1 means that the row's command left none and
    // 2 that it left exactly one.
    QCOMPARE(logLines(log, QStringLiteral("command from .*")), line.isEmpty() ? 1 : 2);
    if (!line.isEmpty())
        QVERIFY2(logLines(log, line) == 1, qPrintable(log));
    QVERIFY2(!log.contains(QLatin1String("audit-test-token")), qPrintable(log));
}

// A client that sends refused commands without end: its lines stop at the
// bound; its write that succeeds and another client's refusal still get
// theirs. (zuhost itself refuses an unknown name before sending anything.)
void TestZuhostDaemon::refusalsLoggedWithinTheirBound()
{
    // Five times the bound, so a limit that is missing or counts wrongly shows clearly in the
    // number of lines.
    constexpr int kFlood = 5 * session::CommandAudit::kMaxRefusalLinesPerOrigin;
    Runtime runtime;
    Daemon daemon(runtime);
    QVERIFY(daemon.moduleIn());
    RawClient flood;
    QVERIFY(flood.connect(daemon.path));
    // Each round takes the reply before the next command is sent, because a client may have only
    // one command running. Without that the later ones would be refused for another reason.
    for (int i = 0; i < kFlood; ++i) {
        flood.send(QStringLiteral(R"({"type":"command","id":%1,"command":{"op":"write",)"
                                  R"("component":"gorvyMotorControl","object":"nosuch",)"
                                  R"("value":1}})")
                       .arg(i + 1)
                       .toUtf8());
        const QJsonObject answer = flood.nextOf(QStringLiteral("reply"));
        QCOMPARE(answer.value("reply").toObject().value("status").toString(),
                 QStringLiteral("unknown-object"));
    }
    // Sent by the same client after its refusals have used up their lines: a write that succeeds
    // is logged whatever came before it.
    flood.send(R"({"type":"command","id":1000,"command":{"op":"write",)"
               R"("component":"gorvyMotorControl","object":"inControlA","value":0.5}})");
    QCOMPARE(flood.nextOf(QStringLiteral("reply")).value("reply").toObject().value("status"),
             QJsonValue(QStringLiteral("ok")));
    // A second connection is an origin of its own, so its first refusal still has room. Its object
    // has another name, which keeps its line out of the count for the first client.
    RawClient other;
    QVERIFY(other.connect(daemon.path));
    other.send(R"({"type":"command","id":1,"command":{"op":"write",)"
               R"("component":"gorvyMotorControl","object":"other","value":1}})");
    QCOMPARE(other.nextOf(QStringLiteral("reply")).value("reply").toObject().value("status"),
             QJsonValue(QStringLiteral("unknown-object")));
    // The last command's line closes the log for this test: once it is in, the lines of the
    // earlier commands are too and can be counted.
    QVERIFY2(!daemon.process
                  .waitForError(QStringLiteral("\\): write gorvyMotorControl\\.other 1 -> "
                                               "unknown-object"))
                  .isEmpty(),
             qPrintable(daemon.process.err));
    const QString &log = daemon.process.err;
    const int refusals = logLines(
        log, QStringLiteral("command from control client \\d+ \\(uid \\d+, pid \\d+[^)]*\\): "
                            "write gorvyMotorControl\\.nosuch 1 -> unknown-object: .+"));
    // At least one line is required too, so a daemon that logs no refusal at all does not pass.
    QVERIFY2(refusals >= 1 && refusals <= session::CommandAudit::kMaxRefusalLinesPerOrigin,
             qPrintable(log));
    QCOMPARE(logLines(log, QStringLiteral("command from control client \\d+ \\([^)]*\\): write "
                                          "gorvyMotorControl\\.inControlA 0\\.5 -> ok")),
             1);
}

void TestZuhostDaemon::logLinesStampedOffTheJournal_data()
{
    QTest::addColumn<QString>("stream"); // JOURNAL_STREAM: "none", "stderr" or "other"
    QTest::addColumn<bool>("stamped");

    QTest::newRow("no journal") << "none" << true;
    QTest::newRow("another stream's") << "other" << true;
    QTest::newRow("the journal's stream") << "stderr" << false;
}

// Off the journal every line of the daemon, its own and Qt's, starts with
// its UTC time; on the journal's stream (JOURNAL_STREAM names standard
// error's device and inode) none does.
void TestZuhostDaemon::logLinesStampedOffTheJournal()
{
    QFETCH(QString, stream);
    QFETCH(bool, stamped);
    Runtime runtime;
    // The file is made before the daemon starts, because its device and inode must be known for
    // the environment that the daemon gets.
    const QString errPath = QDir(runtime.dir.path()).filePath(QStringLiteral("serve.err"));
    {
        QFile file(errPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(errPath).constData(), &info), 0);
    QProcessEnvironment env = runtime.env;
    // The test may itself run as a service with this variable set, and its value would then reach
    // the daemon in the row that wants none.
    env.remove(QStringLiteral("JOURNAL_STREAM"));
    if (stream != QLatin1String("none"))
        env.insert(QStringLiteral("JOURNAL_STREAM"),
                   QStringLiteral("%1:%2")
                       .arg(qulonglong(info.st_dev))
                       .arg(qulonglong(info.st_ino) + (stream == QLatin1String("other") ? 1 : 0)));
    // A plain QProcess and not Zuhost, which reads standard error through a pipe. Here it must be
    // a file whose inode is known; Append writes to the one that exists.
    QProcess serve;
    serve.setProcessEnvironment(env);
    serve.setStandardOutputFile(QProcess::nullDevice());
    serve.setStandardErrorFile(errPath, QIODevice::Append);
    serve.start(QStringLiteral(ZUHOST_PATH),
                {"serve", "--port", "0", "--control",
                 QDir(runtime.dir.path()).filePath(QStringLiteral("zuhost/stamp.sock")), "--http",
                 "127.0.0.1:0"});
    QVERIFY(serve.waitForStarted());
    // Reads the file anew at each call, since the daemon goes on adding to it.
    const auto log = [&] {
        QFile file(errPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // Waits for the dashboard's line so that the daemon is up and has logged it before it is told
    // to stop.
    QVERIFY2(
        QTest::qWaitFor([&] { return log().contains(QLatin1String("zuhost serve: dashboard")); },
                        kProcessTimeoutMs),
        qPrintable(log()));
    serve.terminate();
    // Waiting without the event loop will do here: no fake module takes part, so there is nothing
    // in this process that the daemon could wait for.
    QVERIFY(serve.waitForFinished(kProcessTimeoutMs));
    const QStringList lines = log().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "));
    int daemonLines = 0;
    for (const QString &line : lines) {
        // Holds for every line, whoever wrote it: with a stamp in the first two rows and without
        // one in the last. The pattern asks for milliseconds, the Z and a space at the start of
        // the line.
        QVERIFY2(stamp.match(line).hasMatch() == stamped, qPrintable(line));
        daemonLines += line.contains(QLatin1String("zuhost serve: ")) ? 1 : 0;
    }
    // Listening, the dashboard, stopped.
    QVERIFY2(daemonLines >= 3, qPrintable(log()));
    // The text after "Z " is the category of one of Qt's own log messages, so a match shows that
    // these get the same stamp as the daemon's lines.
    if (stamped)
        QVERIFY2(log().contains(QLatin1String("Z zu.dashboard: dashboard at http://")),
                 qPrintable(log()));
}

QTEST_GUILESS_MAIN(TestZuhostDaemon)
#include "tst_zuhostdaemon.moc"
