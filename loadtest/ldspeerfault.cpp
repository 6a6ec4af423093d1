// gorvy-lds-peerfault: the sensor component against a hostile serial peer.
//
// By default, a peer that vanishes mid-stream and comes back under the same
// name. The peer is
// gorvy-lds-sim on a pseudo-terminal, reached through a symbolic link of a
// fixed name that each new peer points at its own new terminal. The driver
// creates and starts the component as the framework does and writes the
// link's name into "comport" as a host would; then, round after round, it
// kills the peer, checks that the component logs the failure once, stays
// quiet (no port error, no log line) while the peer is gone, does not come
// back by itself, and decodes packets again after the next write of
// "comport". The CPU use while streaming and while the peer is gone is
// printed, and bounded with --max-cpu-gone.
//
// With --flood, a peer that writes far faster than the sensor's line (as a
// pseudo-terminal or an adapter that does not pace can): the driver writes
// sync bytes, random bytes or packets cut short into a pseudo-terminal from
// a thread of its own, as fast as the terminal takes them, while the
// component reads it, and checks that this process's resident memory stays
// flat: what the component cannot take yet waits in the kernel.
//
// Prints one line per phase; exits 0 when every check held.

#include "cmdline/cmdline.h"
#include "ldssim/ldspacketencoder.h"
#include "ldssim/ptypair.h"
#include "lds/gorvyldscomponent.h"
#include "lds/ldsconstants.h"
#include "procstats.h"
#include "tests/support/hostwrite.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kDefaultRounds = 10;
constexpr int kDefaultQuietMs = 2000;          // the peer stays gone this long
constexpr int kDefaultPackets = 2 * lds::kPacketsPerRevolution; // to count as decoding
constexpr int kDefaultPhaseTimeoutMs = 10000;  // for any one thing to happen
constexpr int kDefaultMaxSeconds = 300;        // the whole run
constexpr double kBusyCpuPercent = 50.0;       // of one core: worth a note
constexpr int kBackUnwrittenMs = 300;          // peer back, "comport" not yet written
constexpr int kSliceMs = 10;                   // one pass of the event loop at most
// A peer outlives its round by far, but ends by itself even if this driver
// is killed before it could end the peer: revolutions at the line's rate,
// about 9 a second.
constexpr int kPeerLifetimeS = 60;
constexpr int kPeerRevolutions = kPeerLifetimeS * lds::kLineBytesPerSecond / lds::kRevolutionBytes;
constexpr int kExitPass = cli::kExitOk;
constexpr int kExitFail = cli::kExitFailed;
// Flood run.
constexpr int kDefaultFloodSeconds = 10;
constexpr qint64 kDefaultFloodRssBoundKiB = 16 * 1024; // growth after the warm-up
constexpr int kFloodWarmupMs = 1000;     // before the memory baseline
constexpr int kFloodSampleMs = 100;      // between two memory samples
constexpr int kFloodChunkBytes = 64 * 1024; // one write() of the flooding thread
constexpr int kFloodPollMs = 20;         // the flooding thread's wait for room, then it looks at its stop flag
const char kLinkName[] = "ttyLDS";
const char kPortCategory[] = "gorvy.lds";
const char kOpenedMessage[] = "It works!!";

void say(const QString &line)
{
    std::fprintf(stdout, "peerfault: %s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

// How a run ended: thrown by finish() from the run's own code (never from
// inside a Qt call) and caught in main, so that the component, the peer and
// the link's folder are torn down in order before the process ends.
struct RunEnd
{
    int code;
    QString message;
};

[[noreturn]] void finish(int code, const QString &message)
{
    throw RunEnd{code, message};
}

// What the component logged, counted by kind; every message also goes to stderr.
struct LogCounts
{
    int portFailures = 0; // warnings of the port's own category
    int opened = 0;       // "It works!!" in the default category
    int other = 0;
};

LogCounts logCounts;

void countMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QLatin1String category(context.category ? context.category : "default");
    if (category == QLatin1String(kPortCategory) && type == QtWarningMsg)
        ++logCounts.portFailures;
    else if (category == QLatin1String("default") && text == QLatin1String(kOpenedMessage))
        ++logCounts.opened;
    else
        ++logCounts.other;
    std::fprintf(stderr, "[%s] %s\n", category.data(), qUtf8Printable(text));
}

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU use of this process over a stretch of wall time, in percent of one core.
class CpuMeter
{
public:
    CpuMeter()
        : m_cpu(processCpuSeconds())
    {
        m_wall.start();
    }
    double percent() const
    {
        const double wall = m_wall.nsecsElapsed() / 1e9;
        return wall > 0 ? 100.0 * (processCpuSeconds() - m_cpu) / wall : 0.0;
    }

private:
    QElapsedTimer m_wall;
    double m_cpu;
};

// Runs the event loop until `done` holds or `timeoutMs` passed; whether it held.
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() >= timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, kSliceMs);
    }
    return true;
}

// Runs the event loop for `ms` milliseconds.
void runFor(int ms)
{
    runUntil([] { return false; }, ms);
}

// The serial peer: gorvy-lds-sim streaming into a new pseudo-terminal, and a
// symbolic link of a fixed name pointing at that terminal.
class SerialPeer
{
public:
    SerialPeer(QString simulator, QString linkPath)
        : m_simulator(std::move(simulator))
        , m_linkPath(std::move(linkPath))
    {
    }
    ~SerialPeer() { vanish(); }
    Q_DISABLE_COPY(SerialPeer)

    // Starts a new simulator and points the link at its terminal.
    bool appear(int timeoutMs, QString *error)
    {
        m_process.setProgram(m_simulator);
        m_process.setArguments({QStringLiteral("--rate"), QString::number(lds::kLineBytesPerSecond),
                                QStringLiteral("--revolutions"), QString::number(kPeerRevolutions)});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(timeoutMs)) {
            *error = QStringLiteral("cannot start %1: %2").arg(m_simulator, m_process.errorString());
            return false;
        }
        if (!runUntil([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; }, timeoutMs)
            || !m_process.canReadLine()) {
            *error = QStringLiteral("the simulator named no terminal within %1 ms").arg(timeoutMs);
            return false;
        }
        m_terminal = QString::fromLocal8Bit(m_process.readLine()).trimmed();
        if (!pointLinkAt(m_terminal)) {
            *error = QStringLiteral("cannot point %1 at %2: %3")
                         .arg(m_linkPath, m_terminal, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        return true;
    }

    // Kills the simulator at once (its end of the terminal closes mid-stream).
    // With `removeLink` the link goes too, else it is left dangling. It
    // dangles into this run's folder, not at the dead terminal: another
    // program's new terminal may get the same number at any time.
    void vanish(bool removeLink = false)
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
        if (removeLink)
            QFile::remove(m_linkPath);
        else
            pointLinkAt(m_linkPath + QStringLiteral(".gone"));
    }

    QString terminal() const { return m_terminal; }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    // Replaces the link in one step: a new link beside it, renamed over it.
    bool pointLinkAt(const QString &target)
    {
        const QByteArray fresh = QFile::encodeName(m_linkPath + QStringLiteral(".new"));
        ::unlink(fresh.constData());
        return ::symlink(QFile::encodeName(target).constData(), fresh.constData()) == 0
            && ::rename(fresh.constData(), QFile::encodeName(m_linkPath).constData()) == 0;
    }

    QString m_simulator;
    QString m_linkPath;
    QString m_terminal;
    QProcess m_process;
};

// The settings of the command line, with their defaults.
struct Options
{
    QString simulator;
    int rounds = kDefaultRounds;
    int quietMs = kDefaultQuietMs;
    int packets = kDefaultPackets;
    int phaseTimeoutMs = kDefaultPhaseTimeoutMs;
    int maxSeconds = kDefaultMaxSeconds;
    double maxCpuGone = 0.0; // percent of one core; 0: measured and printed only
    QString flood;           // empty: the peer fault run; else sync, random or partial
    int floodSeconds = kDefaultFloodSeconds;
    qint64 floodRssBoundKiB = kDefaultFloodRssBoundKiB;
};

// The options, declared once: what --help shows and how each is read.
const QCommandLineOption kSimulatorOption(QStringLiteral("simulator"),
                                          QStringLiteral("The gorvy-lds-sim program (required without --flood)."),
                                          QStringLiteral("path"));
const cli::NumberOption kRoundsOption{
    QStringLiteral("rounds"),
    QStringLiteral("n"),
    QStringLiteral("Times the peer vanishes and comes back (default %1)."),
    kDefaultRounds,
    1,
    10000};
const cli::NumberOption kQuietMsOption{
    QStringLiteral("quiet-ms"),
    QStringLiteral("ms"),
    QStringLiteral("Milliseconds the peer stays gone (default %1)."),
    kDefaultQuietMs,
    100,
    600000};
const cli::NumberOption kPacketsOption{
    QStringLiteral("packets"),
    QStringLiteral("n"),
    QStringLiteral("Packets to decode before the peer may vanish (default %1)."),
    kDefaultPackets,
    1,
    1000000};
const cli::NumberOption kPhaseTimeoutMsOption{
    QStringLiteral("phase-timeout-ms"),
    QStringLiteral("ms"),
    QStringLiteral("Milliseconds any one step may take (default %1)."),
    kDefaultPhaseTimeoutMs,
    100,
    600000};
const cli::NumberOption kMaxSecondsOption{
    QStringLiteral("max-seconds"),
    QStringLiteral("s"),
    QStringLiteral("Seconds the whole run may take (default %1)."),
    kDefaultMaxSeconds,
    1,
    86400};
const cli::NumberOption kMaxCpuGoneOption{
    QStringLiteral("max-cpu-gone"),
    QStringLiteral("percent"),
    QStringLiteral("Percent of one core the process may use while the peer is gone; 0 measures and "
                   "prints it only "
                   "(default %1)."),
    0,
    0,
    100};
const QCommandLineOption kFloodOption(QStringLiteral("flood"),
                                      QStringLiteral("Flood the port instead: sync, random or partial."),
                                      QStringLiteral("pattern"));
const cli::NumberOption kFloodSecondsOption{
    QStringLiteral("flood-seconds"),
    QStringLiteral("s"),
    QStringLiteral("Seconds the flood lasts (default %1)."),
    kDefaultFloodSeconds,
    1,
    86400};
const cli::NumberOption kRssBoundOption{
    QStringLiteral("rss-bound"),
    QStringLiteral("kib"),
    QStringLiteral("KiB the resident memory may grow during the flood, after a warm-up of ")
        + QString::number(kFloodWarmupMs) + QStringLiteral(" ms (default %1)."),
    kDefaultFloodRssBoundKiB,
    0,
    1 << 30};
const QStringList kFloodPatterns{QStringLiteral("sync"), QStringLiteral("random"), QStringLiteral("partial")};

Options parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Drives the laser distance sensor component against a serial peer (gorvy-lds-sim on a\n"
        "pseudo-terminal, behind a symbolic link of a fixed name) that is killed mid-stream and\n"
        "comes back under the same name, round after round. Checks: one log line per failure,\n"
        "no error loop while the peer is gone, no reopening by itself, packets decoded again\n"
        "after the next write of \"comport\". Prints the CPU use; --max-cpu-gone bounds it.\n"
        "With --flood PATTERN instead: a pseudo-terminal written as fast as it takes sync bytes\n"
        "(sync), random bytes (random) or packets cut short (partial) for --flood-seconds while\n"
        "the component reads it; checks that the resident memory stays within --rss-bound.\n"
        "Exit status: 0 all checks held, 1 a check failed, 2 bad arguments."));
    parser.addHelpOption();
    parser.addOption(kSimulatorOption);
    parser.addOption(kFloodOption);
    for (const cli::NumberOption *option :
         {&kFloodSecondsOption, &kRssBoundOption, &kRoundsOption, &kQuietMsOption, &kPacketsOption,
          &kPhaseTimeoutMsOption, &kMaxSecondsOption, &kMaxCpuGoneOption})
        parser.addOption(option->declaration());
    parser.process(app);
    Options o;
    o.flood = parser.value(kFloodOption);
    if (!o.flood.isEmpty() && !kFloodPatterns.contains(o.flood))
        cli::fail(cli::kExitUsage, QStringLiteral("--flood expects %1, got '%2'")
                                       .arg(kFloodPatterns.join(QLatin1String(", ")), o.flood));
    o.floodSeconds = int(kFloodSecondsOption.value(parser));
    o.floodRssBoundKiB = kRssBoundOption.value(parser);
    o.simulator = parser.value(kSimulatorOption);
    if (o.flood.isEmpty() && (o.simulator.isEmpty() || !QFileInfo(o.simulator).isExecutable()))
        cli::fail(cli::kExitUsage,
                  QStringLiteral("--simulator must name the gorvy-lds-sim program"));
    o.rounds = int(kRoundsOption.value(parser));
    o.quietMs = int(kQuietMsOption.value(parser));
    o.packets = int(kPacketsOption.value(parser));
    o.phaseTimeoutMs = int(kPhaseTimeoutMsOption.value(parser));
    o.maxSeconds = int(kMaxSecondsOption.value(parser));
    o.maxCpuGone = kMaxCpuGoneOption.value(parser);
    return o;
}

// The run: one component, one link name, peers that come and go.
class PeerFaultRun
{
public:
    PeerFaultRun(const Options &options, const QString &linkPath)
        : m_options(options)
        , m_linkPath(linkPath)
        , m_peer(options.simulator, linkPath)
        , m_component(nullptr)
    {
        m_clock.start();
    }

    [[noreturn]] void run()
    {
        m_component.onCreate(); // opens the default port, which is absent here
        QSerialPort *port = m_component.serialPort;
        if (!port)
            finish(kExitFail, QStringLiteral("onCreate made no port"));
        QObject::connect(port, &QSerialPort::errorOccurred, [this](QSerialPort::SerialPortError error) {
            if (error != QSerialPort::NoError)
                ++m_portErrors;
        });

        double worstGone = 0.0;
        double lowestStreaming = 100.0 * 64; // above any figure
        for (int round = 1; round <= m_options.rounds + 1; ++round) {
            const double streaming = recover(round);
            lowestStreaming = qMin(lowestStreaming, streaming);
            if (round > m_options.rounds)
                break;
            worstGone = qMax(worstGone, vanish(round));
        }
        if (worstGone > kBusyCpuPercent)
            say(QStringLiteral("note: the process used up to %1 % of one core while the peer was gone: the "
                               "component's refresh timer has a zero interval and runs whenever the event "
                               "loop is idle, port open or not (--max-cpu-gone bounds it)")
                    .arg(worstGone, 0, 'f', 1));
        finish(kExitPass, QStringLiteral("%1 rounds: the port failure was logged once each time, the component "
                                         "stayed quiet while the peer was gone (CPU at most %2 % of one core, "
                                         "%3 % while streaming) and decoded again after each write of \"comport\"")
                              .arg(m_options.rounds).arg(worstGone, 0, 'f', 1).arg(lowestStreaming, 0, 'f', 1));
    }

private:
    void check(bool ok, int round, const QString &what)
    {
        if (!ok)
            finish(kExitFail, QStringLiteral("round %1: %2").arg(round).arg(what));
        if (m_clock.elapsed() > qint64(m_options.maxSeconds) * 1000)
            finish(kExitFail, QStringLiteral("round %1: the run took longer than %2 s").arg(round).arg(m_options.maxSeconds));
    }

    bool portOpen() const { return m_component.serialPort && m_component.serialPort->isOpen(); }
    quint64 packets() const { return m_component.decoder().packetsAccepted(); }

    // A new peer under the link's name; the component decodes again after a
    // write of "comport", not before. Returns the CPU use while streaming.
    double recover(int round)
    {
        QString error;
        check(m_peer.appear(m_options.phaseTimeoutMs, &error), round, error);
        if (round > 1) {
            const quint64 before = packets();
            const LogCounts logBefore = logCounts;
            runFor(kBackUnwrittenMs);
            check(!portOpen() && packets() == before && logCounts.opened == logBefore.opened, round,
                  QStringLiteral("the port came back before \"comport\" was written"));
        }
        const int openedBefore = logCounts.opened;
        zutest::hostWrite(m_component, QStringLiteral("comport"), QFile::encodeName(m_linkPath));
        check(portOpen(), round, QStringLiteral("the write of \"comport\" did not open %1 -> %2: %3")
                                     .arg(m_linkPath, m_peer.terminal(), m_component.serialPort->errorString()));
        check(logCounts.opened == openedBefore + 1, round,
              QStringLiteral("\"%1\" logged %2 times on opening").arg(QLatin1String(kOpenedMessage)).arg(logCounts.opened - openedBefore));

        const quint64 before = packets();
        const CpuMeter cpu;
        const bool decoded = runUntil([&] { return packets() >= before + quint64(m_options.packets); }, m_options.phaseTimeoutMs);
        const double streaming = cpu.percent();
        check(decoded, round, QStringLiteral("%1 of %2 packets decoded within %3 ms after the write of \"comport\"")
                                  .arg(packets() - before).arg(m_options.packets).arg(m_options.phaseTimeoutMs));
        check(portOpen(), round, QStringLiteral("the port closed while the peer streamed"));
        const QString when = round == 1 ? QStringLiteral("start") : QStringLiteral("after round %1").arg(round - 1);
        say(QStringLiteral("%1: peer on %2 as %3, %4 packets decoded after the write of \"comport\", "
                           "CPU %5 % of one core")
                .arg(when, m_peer.terminal(), m_linkPath).arg(packets() - before).arg(streaming, 0, 'f', 1));
        return streaming;
    }

    // Kills the peer mid-stream and watches the component while the peer is
    // gone. Returns the CPU use meanwhile.
    double vanish(int round)
    {
        const LogCounts logBefore = logCounts;
        const int errorsBefore = m_portErrors;
        const bool removeLink = round % 2 == 0; // else it dangles
        check(m_peer.running(), round, QStringLiteral("the peer ended by itself before it was killed"));
        m_peer.vanish(removeLink);
        QElapsedTimer noticed;
        noticed.start();
        check(runUntil([this] { return !portOpen(); }, m_options.phaseTimeoutMs), round,
              QStringLiteral("the port is still open %1 ms after the peer vanished").arg(m_options.phaseTimeoutMs));
        const qint64 noticeMs = noticed.elapsed();
        check(logCounts.portFailures == logBefore.portFailures + 1, round,
              QStringLiteral("%1 port failure lines when the peer vanished, expected 1")
                  .arg(logCounts.portFailures - logBefore.portFailures));
        const int errorsOnFailure = m_portErrors - errorsBefore;

        // The peer stays gone: nothing may repeat, nothing may reopen.
        const quint64 packetsGone = packets();
        const int errorsGone = m_portErrors;
        const CpuMeter cpu;
        runFor(m_options.quietMs);
        const double gone = cpu.percent();
        check(!portOpen(), round, QStringLiteral("the port reopened by itself while the peer was gone"));
        check(m_portErrors == errorsGone, round,
              QStringLiteral("the port reported %1 more errors while closed (an error loop)").arg(m_portErrors - errorsGone));
        check(logCounts.portFailures == logBefore.portFailures + 1 && logCounts.opened == logBefore.opened, round,
              QStringLiteral("more log lines while the peer was gone"));
        check(packets() == packetsGone, round, QStringLiteral("packets decoded while the peer was gone"));
        if (m_options.maxCpuGone > 0)
            check(gone <= m_options.maxCpuGone, round,
                  QStringLiteral("CPU use %1 % of one core while the peer was gone, above %2 %")
                      .arg(gone, 0, 'f', 1).arg(m_options.maxCpuGone, 0, 'f', 1));

        // A write of "comport" while the peer is gone tries, fails quietly and stays closed.
        const LogCounts logWrite = logCounts;
        zutest::hostWrite(m_component, QStringLiteral("comport"), QFile::encodeName(m_linkPath));
        runFor(kBackUnwrittenMs);
        check(!portOpen(), round, QStringLiteral("\"comport\" opened with the peer gone"));
        check(logCounts.portFailures == logWrite.portFailures && logCounts.opened == logWrite.opened, round,
              QStringLiteral("a failed open of \"comport\" was logged"));

        say(QStringLiteral("round %1: peer killed mid-stream (link %2), port closed after %3 ms with %4 port error(s) "
                           "and one log line; gone %5 ms: no error, no log line, no packet, CPU %6 % of one core; "
                           "a write of \"comport\" meanwhile failed quietly")
                .arg(round).arg(removeLink ? QStringLiteral("removed") : QStringLiteral("left dangling"))
                .arg(noticeMs).arg(errorsOnFailure).arg(m_options.quietMs).arg(gone, 0, 'f', 1));
        return gone;
    }

    const Options &m_options;
    QString m_linkPath;
    SerialPeer m_peer;
    GorvyLDSComponent m_component;
    QElapsedTimer m_clock;
    int m_portErrors = 0;
};


// One chunk of a flood pattern, written over and over.
QByteArray floodChunk(const QString &pattern)
{
    QByteArray chunk;
    chunk.reserve(kFloodChunkBytes + lds::kPacketBytes);
    quint32 random = 1;
    auto nextRandom = [&random] {
        // xorshift32
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        return random;
    };
    if (pattern == QLatin1String("sync")) {
        chunk.fill(char(lds::kSyncByte), kFloodChunkBytes);
    } else if (pattern == QLatin1String("random")) {
        while (chunk.size() < kFloodChunkBytes)
            chunk.append(char(nextRandom()));
    } else {
        // Packets cut short at every length, each followed by the next one's
        // sync byte: the decoder holds a candidate, rejects it and hunts on.
        std::array<quint16, lds::kDegrees> ranges{};
        for (int p = 0; chunk.size() < kFloodChunkBytes; ++p) {
            QByteArray packet;
            lds::appendPacket(packet, p % lds::kPacketsPerRevolution, quint16(nextRandom()), ranges.data());
            chunk.append(packet.left(2 + int(nextRandom() % (lds::kPacketBytes - 2))));
        }
    }
    chunk.truncate(kFloodChunkBytes);
    return chunk;
}

// Writes a chunk to a descriptor over and over, as fast as it is taken, from
// a thread of its own, until stopped. Owns the thread, not the descriptor.
class Flooder
{
public:
    Flooder(int fd, QByteArray chunk)
        : m_fd(fd)
        , m_chunk(std::move(chunk))
    {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this] { run(); });
    }
    ~Flooder() { stop(); }
    Q_DISABLE_COPY(Flooder)

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    quint64 bytesWritten() const { return m_written; }

private:
    void run()
    {
        int offset = 0;
        while (!m_stop) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, kFloodPollMs) <= 0)
                continue;
            const ssize_t n = ::write(m_fd, m_chunk.constData() + offset, size_t(m_chunk.size() - offset));
            if (n > 0) {
                m_written += quint64(n);
                offset = (offset + int(n)) % m_chunk.size();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
        }
    }

    int m_fd;
    QByteArray m_chunk;
    std::atomic<bool> m_stop{false};
    std::atomic<quint64> m_written{0};
    std::thread m_thread;
};

// The flood run: one component on one pseudo-terminal, written as fast as it
// takes a pattern; this process's resident memory must stay flat.
class FloodRun
{
public:
    explicit FloodRun(const Options &options)
        : m_options(options)
        , m_component(nullptr)
    {
    }

    [[noreturn]] void run()
    {
        if (!m_pty.isValid())
            finish(kExitFail, QStringLiteral("cannot create a pseudo-terminal: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        m_component.onCreate();
        zutest::hostWrite(m_component, QStringLiteral("comport"), QFile::encodeName(m_pty.name));
        QSerialPort *port = m_component.serialPort;
        if (!port || !port->isOpen())
            finish(kExitFail, QStringLiteral("the write of \"comport\" did not open %1").arg(m_pty.name));
        const QString what = m_options.flood == QLatin1String("partial") ? QStringLiteral("packets cut short")
                                                                         : m_options.flood + QStringLiteral(" bytes");
        say(QStringLiteral("flooding %1 with %2 for %3 s; port read buffer %4")
                .arg(m_pty.name, what)
                .arg(m_options.floodSeconds)
                .arg(port->readBufferSize() > 0 ? QString::number(port->readBufferSize()) + QStringLiteral(" bytes")
                                                : QStringLiteral("unlimited")));

        const pid_t self = ::getpid();
        const qint64 rssStart = loadtest::residentKiB(self);
        const quint64 takenStart = taken();
        QElapsedTimer clock;
        clock.start();
        qint64 rssWarm = -1;
        qint64 rssMax = rssStart;
        qint64 bufferedMax = 0;
        {
            Flooder flooder(m_pty.master(), floodChunk(m_options.flood));
            const qint64 endMs = kFloodWarmupMs + qint64(m_options.floodSeconds) * 1000;
            while (clock.elapsed() < endMs) {
                runFor(kFloodSampleMs);
                bufferedMax = qMax(bufferedMax, port->bytesAvailable());
                const qint64 rss = loadtest::residentKiB(self);
                if (clock.elapsed() < kFloodWarmupMs)
                    continue;
                if (rssWarm < 0)
                    rssWarm = rss;
                rssMax = qMax(rssMax, rss);
            }
            flooder.stop();
            const double seconds = clock.elapsed() / 1000.0;
            const double written = flooder.bytesWritten() / 1e6;
            const double read = (taken() - takenStart) / 1e6;
            say(QStringLiteral("wrote %1 MB (%2 MB/s), the component took %3 MB (%4 MB/s), %5 packets; at most %6 "
                               "bytes waited in the port")
                    .arg(written, 0, 'f', 1).arg(written / seconds, 0, 'f', 1).arg(read, 0, 'f', 1)
                    .arg(read / seconds, 0, 'f', 1).arg(m_component.decoder().packetsAccepted()).arg(bufferedMax));
        }
        const qint64 growth = rssMax - rssWarm;
        say(QStringLiteral("resident memory %1 KiB at the start, %2 KiB after the warm-up, at most %3 KiB later "
                           "(growth %4 KiB)")
                .arg(rssStart).arg(rssWarm).arg(rssMax).arg(growth));
        if (!port->isOpen())
            finish(kExitFail, QStringLiteral("the port closed during the flood: %1").arg(port->errorString()));
        if (taken() == takenStart)
            finish(kExitFail, QStringLiteral("the component took nothing from the port"));
        if (growth > m_options.floodRssBoundKiB)
            finish(kExitFail, QStringLiteral("resident memory grew by %1 KiB during the %2 flood, more than the %3 "
                                             "KiB allowed")
                                  .arg(growth).arg(m_options.flood).arg(m_options.floodRssBoundKiB));
        finish(kExitPass, QStringLiteral("%1 flood for %2 s: resident memory grew by %3 KiB (bound %4 KiB)")
                              .arg(m_options.flood).arg(m_options.floodSeconds).arg(growth)
                              .arg(m_options.floodRssBoundKiB));
    }

private:
    // Bytes the component has taken from the port so far.
    quint64 taken() const { return m_component.decoder().bytesFed(); }

    const Options &m_options;
    lds::PtyPair m_pty;
    GorvyLDSComponent m_component;
};

} // namespace

// Runs one run to its end, then destroys it (its component and its peer)
// before the caller's folder and application go; prints the verdict.
template <typename Run, typename... Args>
int runToEnd(const Args &...args)
{
    RunEnd end{kExitFail, QString()};
    {
        Run run(args...);
        try {
            run.run();
        } catch (const RunEnd &e) {
            end = e;
        }
    }
    say(QStringLiteral("%1: %2").arg(end.code == kExitPass ? QStringLiteral("PASS") : QStringLiteral("FAIL"), end.message));
    return end.code;
}

int main(int argc, char **argv)
{
    qInstallMessageHandler(countMessage);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("gorvy-lds-peerfault"));
    const Options options = parseOptions(app);
    if (!options.flood.isEmpty())
        return runToEnd<FloodRun>(options);

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/gorvy-lds-XXXXXX"));
    if (!dir.isValid()) {
        say(QStringLiteral("FAIL: cannot create a temporary folder: %1").arg(dir.errorString()));
        return kExitFail;
    }
    const QString linkPath = dir.filePath(QLatin1String(kLinkName));
    say(QStringLiteral("peer link %1, %2 rounds, peer gone %3 ms each").arg(linkPath).arg(options.rounds).arg(options.quietMs));
    return runToEnd<PeerFaultRun>(options, linkPath);
}
