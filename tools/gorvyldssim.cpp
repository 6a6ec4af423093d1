// gorvy-lds-sim: writes the revolution stream of a laser distance sensor that
// scans a synthetic room, or a stream recorded from a sensor, paced at the
// serial line's byte rate, to a serial device or to a pseudo-terminal that it
// creates and names on stdout.

#include "cmdline/cmdline.h"
#include "gorvyversion.h"
#include "lds/ldsconstants.h"
#include "ldssim/ldsrecordingplayer.h"
#include "ldssim/ldsstreamgenerator.h"
#include "ldssim/ptypair.h"
#include "ldssim/roommodel.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Plays a byte stream to a port at a steady rate, drawn either from a generator fed with a
// simulated room or from a recording held in memory. parseOptions() turns the command line into
// Options, and run() opens the port, prints its name, starts the optional command and then loops
// in 5 ms ticks. Each tick works out from the time elapsed how many bytes are due, takes them from
// the source and writes what the receiver has room for, counting the rest as lost. The loop ends
// on a signal, which sets stopRequested, when the command exits, or when the source is finished.
extern char **environ;

namespace {

constexpr int kDefaultRpm = 300;                   // revolutions per minute
// The packets carry the speed as a quint16 in units of 1/kSpeedUnitsPerRpm, so this is the highest
// whole rpm that parseOptions() can convert without overflow.
constexpr int kMaxRpm = 65535 / lds::kSpeedUnitsPerRpm;
// Also the most that run() asks of the source in one tick, which bounds the chunk after a long
// pause.
constexpr qint64 kMaxRate = 1000000;               // bytes per second
// The line sends 10 bits per byte in 8N1, so 230400 baud is 23040 bytes per second, or about 115
// bytes per tick.
constexpr std::chrono::milliseconds kTick(5);      // pacing step
constexpr std::chrono::seconds kStatsEvery(1);
constexpr quint16 kWallIntensity = 1200;
constexpr quint16 kObstacleIntensity = 3000;
constexpr double kMinSpeed = 0.01; // times the byte rate
constexpr double kMaxSpeed = 100.0;

// A signal handler may portably write only such a variable, and volatile makes the loop in run()
// read it anew each time.
volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

using cli::fail;

const QCommandLineOption kDeviceOption(
    {QStringLiteral("d"), QStringLiteral("device")},
    QStringLiteral("Write to this serial device (or file) instead of a new pseudo-terminal."),
    QStringLiteral("path"));
const cli::NumberOption kRpmOption{
    QStringLiteral("rpm"),
    QStringLiteral("rpm"),
    QStringLiteral("Rotation speed reported in the packets (default %1)."),
    kDefaultRpm,
    1,
    kMaxRpm};
const cli::NumberOption kRateOption{
    QStringLiteral("rate"),
    QStringLiteral("bytes"),
    QStringLiteral("Bytes per second (default %1, the line's rate at 230400 baud 8N1)."),
    lds::kLineBytesPerSecond,
    1,
    kMaxRate};
const QCommandLineOption kGarbageOption(
    QStringLiteral("garbage"),
    QStringLiteral(
        "Random garbage bursts between packets, in bytes per 100 packet bytes (default 0)."),
    QStringLiteral("percent"), QStringLiteral("0"));
// The upper limit is the largest quint32, the type the seed is cast to in parseOptions().
const cli::NumberOption kSeedOption{QStringLiteral("seed"),
                                    QStringLiteral("n"),
                                    QStringLiteral("Seed of the garbage (default %1)."),
                                    1,
                                    0,
                                    4294967295LL};
const cli::NumberOption kRevolutionsOption{
    QStringLiteral("revolutions"),
    QStringLiteral("n"),
    QStringLiteral("Stop after this many revolutions; 0 runs until interrupted (default %1)."),
    0,
    0,
    1000000000};
const QCommandLineOption kReplayOption(
    QStringLiteral("replay"),
    QStringLiteral("Play the stream recorded in this file (the bytes as read from the line) "
                   "instead of the simulated room."),
    QStringLiteral("file"));
const QCommandLineOption kLoopOption(
    QStringLiteral("loop"),
    QStringLiteral("With --replay: start again at the end of the recording, until interrupted."));
const QCommandLineOption kSpeedOption(
    QStringLiteral("speed"),
    QStringLiteral("Play at this many times the byte rate (default 1, the line's rate)."),
    QStringLiteral("factor"), QStringLiteral("1"));
const QCommandLineOption
    kStatsOption(QStringLiteral("stats"),
                 QStringLiteral("Print bytes sent and lost once a second on stderr."));

// The value of a real-number option from `least` to `most`; anything else
// ends the program with kExitUsage. `what` names such a value in the error
// ("a percentage").
double realOption(const QCommandLineParser &parser, const QCommandLineOption &option, double least,
                  double most, const char *what)
{
    bool ok = false;
    const QString text = parser.value(option);
    const double value = text.toDouble(&ok);
    if (!ok || !(value >= least && value <= most))
        fail(cli::kExitUsage, QStringLiteral("--%1 expects %2 from %3 to %4, got '%5'")
                                  .arg(option.names().constLast(), QLatin1String(what))
                                  .arg(least)
                                  .arg(most)
                                  .arg(text));
    return value;
}

// Reads the whole recording into memory. run() calls this before it opens the port, so an
// unreadable or empty file ends the program before any port name is printed.
QByteArray readRecording(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(cli::kExitFailed, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        fail(cli::kExitFailed, QStringLiteral("%1 holds no bytes to replay").arg(path));
    return bytes;
}

// What the command line asks for.
struct Options
{
    QString device; // empty: a pseudo-terminal of our own
    // `rate` and `speed` stay apart here; run() multiplies them.
    qint64 rate = lds::kLineBytesPerSecond; // times `speed`
    double speed = 1.0;
    // Used for the simulated room only; the player of a recording gets none of it.
    lds::StreamGenerator::Options stream;
    QString replay; // a recording to play instead of the room; empty: none
    bool loop = false;
    bool stats = false;
    QStringList command; // run with the port name appended; empty: none
};

// Raw bytes at the sensor's baud rate; for a pseudo-terminal the speed is
// only recorded, but raw mode keeps the line discipline from echoing or
// translating bytes.
bool makeRaw(int fd)
{
    termios settings{};
    // The present settings are read first because cfmakeraw() changes only some of the fields. On
    // failure errno is left for the caller's message.
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    cfsetispeed(&settings, B230400);
    cfsetospeed(&settings, B230400);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

// Where run() writes. With a pseudo-terminal, `fd` is the master end taken from `pty`, so the two
// belong together and `pty` must live for as long as `fd` is written to; with a device, `pty`
// stays null.
struct Output
{
    int fd = -1;
    std::unique_ptr<lds::PtyPair> pty; // a pseudo-terminal of our own, both ends kept open
    QString portName;
};

// Tries an existing path for reading and writing first, and only if that fails opens it for
// writing alone, creating the file if need be. An error message therefore tells why the second
// attempt failed.
Output openDevice(const QString &path)
{
    Output out;
    out.portName = path;
    // O_NONBLOCK keeps the open from waiting for a carrier and makes a full line return EAGAIN,
    // which writeOrDrop() depends on. O_NOCTTY keeps the device from becoming the controlling
    // terminal, whose hangup or Ctrl-C would reach this program.
    out.fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (out.fd < 0)
        out.fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CREAT | O_TRUNC, 0644);
    if (out.fd < 0)
        fail(cli::kExitFailed, QStringLiteral("cannot open %1: %2")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    // A regular file has no line settings, so only a terminal is switched to raw mode.
    if (isatty(out.fd) && !makeRaw(out.fd))
        fail(cli::kExitFailed, QStringLiteral("cannot set %1 to raw 230400 baud: %2")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    return out;
}

Output openPseudoTerminal()
{
    Output out;
    out.pty = std::make_unique<lds::PtyPair>(B230400);
    if (!out.pty->isValid())
        fail(cli::kExitFailed, QStringLiteral("cannot create a pseudo-terminal: %1")
                                   .arg(QString::fromLocal8Bit(std::strerror(out.pty->error))));
    // Without this, a receiver that stops reading would block the write, and the loop would no
    // longer notice signals or the end of the command.
    out.pty->setMasterNonBlocking();
    out.fd = out.pty->master();
    out.portName = out.pty->name;
    return out;
}

// Starts the command with the port name as an extra last argument and returns its process id. For
// the command "view -p" and a port P, argv is {view, -p, P, null}.
pid_t spawn(const QStringList &command, const QString &portName)
{
    std::vector<QByteArray> args;
    for (const QString &arg : command)
        args.push_back(QFile::encodeName(arg));
    args.push_back(QFile::encodeName(portName));
    // The pointers are taken once `args` is complete, and they point into its arrays, so `args`
    // must not change until the spawn call is done.
    std::vector<char *> argv;
    for (QByteArray &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH like a shell does. The error comes back as the return value and not in errno.
    const int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0)
        fail(cli::kExitFailed,
             QStringLiteral("cannot run %1: %2")
                 .arg(command.first(), QString::fromLocal8Bit(std::strerror(error))));
    return pid;
}

// Writes what fits without waiting; a receiver that does not read loses the
// rest, as on a real line. Returns the bytes lost.
qint64 writeOrDrop(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        // A write may take only part: of 115 bytes the receiver may accept 100, and the next round
        // then gets EAGAIN and 15 are reported lost. An empty chunk skips the loop and loses
        // nothing.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            // Interrupted by a signal before anything was written; the bytes are not lost, so it
            // tries again.
            continue;
        } else {
            break; // EAGAIN (receiver full), EIO (nobody at the other end) and the like
        }
    }
    return bytes.size() - done;
}

Options parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates a 360-degree laser distance sensor on a 230400 baud line: a rectangular\n"
        "room of 3 m by 2 m with a round obstacle (25 cm radius), ranges in millimetres,\n"
        "60 packets of 42 bytes per revolution, paced at the line's byte rate.\n"
        "With --replay it plays a recorded stream instead, as it was recorded.\n"
        "Without --device it creates a pseudo-terminal and prints its name on stdout.\n"
        "After --, COMMAND runs with the port name appended as its last argument; the\n"
        "simulator stops when COMMAND exits and exits with its status."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(kDeviceOption);
    parser.addOption(kRpmOption.declaration());
    parser.addOption(kRateOption.declaration());
    parser.addOption(kGarbageOption);
    parser.addOption(kSeedOption.declaration());
    parser.addOption(kRevolutionsOption.declaration());
    parser.addOption(kReplayOption);
    parser.addOption(kLoopOption);
    parser.addOption(kSpeedOption);
    parser.addOption(kStatsOption);
    parser.addPositionalArgument(QStringLiteral("-- command"),
                                 QStringLiteral("Program to run with the port name as last argument."),
                                 QStringLiteral("[-- command [args...]]"));
    // Handles --help, --version and unknown options itself by ending the program, so the code
    // below sees only a command line that parsed.
    parser.process(app);

    Options o;
    // Everything behind "--" counts as positional, so the command's own options arrive here
    // unread.
    o.command = parser.positionalArguments();
    const int rpm = int(kRpmOption.value(parser));
    o.rate = kRateOption.value(parser);
    const quint64 revolutions = quint64(kRevolutionsOption.value(parser));
    o.stream.speed = quint16(rpm * lds::kSpeedUnitsPerRpm);
    o.stream.garbagePercent = realOption(parser, kGarbageOption, 0.0, 100.0, "a percentage");
    o.stream.seed = quint32(kSeedOption.value(parser));
    // Up to 1000000000 revolutions of 60 packets are 60000000000 packets, too many for 32 bits,
    // hence the 64-bit product. With 0 revolutions the limit is 0, which means no limit.
    o.stream.packetLimit = revolutions * quint64(lds::kPacketsPerRevolution);
    o.stats = parser.isSet(kStatsOption);
    if (parser.isSet(kDeviceOption))
        o.device = parser.value(kDeviceOption);
    o.speed = realOption(parser, kSpeedOption, kMinSpeed, kMaxSpeed, "a factor");
    o.loop = parser.isSet(kLoopOption);
    if (parser.isSet(kReplayOption)) {
        o.replay = parser.value(kReplayOption);
        // The recording is played as it is: the room's options do not apply.
        for (const QString &name : {kRpmOption.name, kGarbageOption.names().constLast(),
                                    kSeedOption.name, kRevolutionsOption.name}) {
            // isSet() is true only for an option given on the command line, so the defaults do not
            // trip this check. --rate and --speed are not in the list, as they set the pace and
            // not the content.
            if (parser.isSet(name))
                fail(cli::kExitUsage,
                     QStringLiteral("--%1 does not apply to --replay, which plays the recording "
                                    "as it is")
                         .arg(name));
        }
    } else if (o.loop) {
        fail(cli::kExitUsage, QStringLiteral("--loop needs --replay"));
    }
    return o;
}

// Opens the output, starts the command and writes the room's stream (or the
// recording) until stopped, the command ends or the revolutions (or the
// recording) are done. Returns the exit status: the command's, or 0 without
// one.
int run(const Options &options)
{
    const lds::RoomModel room;
    const lds::StreamGenerator::Table ranges = room.ranges();
    lds::StreamGenerator::Table intensities{};
    for (int degree = 0; degree < lds::kDegrees; ++degree)
        intensities[size_t(degree)] = room.hitsObstacle(degree) ? kObstacleIntensity : kWallIntensity;
    lds::StreamGenerator generator(ranges, intensities, options.stream);
    const bool replay = !options.replay.isEmpty();
    // Both sources are always built, and `replay` picks the one that `produce` and `finished` use.
    // Without a recording the player holds an empty array and is not asked for bytes.
    lds::RecordingPlayer player(replay ? readRecording(options.replay) : QByteArray(),
                                options.loop);
    const auto produce = [&](QByteArray &out, int n) {
        if (replay)
            player.generate(out, n);
        else
            generator.generate(out, n);
    };
    const auto finished = [&] { return replay ? player.finished() : generator.finished(); };

    // Installed before the port is opened and the command started, so that an early signal also
    // leads through the orderly end below.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    // If the output is a pipe whose reader has gone, the write then fails with EPIPE and counts as
    // lost, where the signal would end the program.
    std::signal(SIGPIPE, SIG_IGN);

    const Output out = options.device.isEmpty() ? openPseudoTerminal() : openDevice(options.device);
    std::printf("%s\n", qUtf8Printable(out.portName));
    // Into a pipe stdout is buffered in full, so without the flush a script waiting for the port
    // name would not get it while the stream runs.
    std::fflush(stdout);
    const pid_t child = options.command.isEmpty() ? 0 : spawn(options.command, out.portName);
    // At least 1, because 1 byte per second at speed 0.01 rounds to 0 and nothing would ever be
    // due.
    const qint64 rate = qMax<qint64>(1, qRound64(double(options.rate) * options.speed));
    const bool stats = options.stats;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextTick = start;
    Clock::time_point nextStats = start + kStatsEvery;
    qint64 produced = 0;
    qint64 lost = 0;
    int childStatus = 0;
    bool childDone = false;

    while (!stopRequested) {
        // Steps from the previous target and not from the present time, so a late wake-up does not
        // delay the ticks that follow.
        nextTick += kTick;
        std::this_thread::sleep_until(nextTick);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Counted from the start, so fractions are not lost: at 23040 bytes per second the totals
        // after ticks 1 to 5 are 115, 230, 345, 460 and 576, and the fifth tick sends 116 bytes.
        const qint64 due = qint64(elapsed * double(rate)) - produced;
        QByteArray chunk;
        if (due > 0)
            produce(chunk, int(qMin<qint64>(due, kMaxRate)));
        // Counts what the source really gave, so any difference from the number asked for evens
        // out in the next tick. Lost bytes count too and are not sent again.
        produced += chunk.size();
        lost += writeOrDrop(out.fd, chunk);
        if (stats && Clock::now() >= nextStats) {
            nextStats += kStatsEvery;
            if (replay)
                std::fprintf(stderr,
                             "sent %lld bytes, %llu passes through the recording, %lld lost\n",
                             produced - lost, player.passes(), lost);
            else
                std::fprintf(
                    stderr, "sent %lld bytes, %llu packets, %llu garbage bytes, %lld lost\n",
                    produced - lost, generator.packetsGenerated(), generator.garbageBytes(), lost);
        }
        // WNOHANG only looks whether the command has ended. If so, its status is collected here,
        // and `childDone` keeps the code below from waiting for it a second time.
        if (child && waitpid(child, &childStatus, WNOHANG) == child) {
            childDone = true;
            break;
        }
        // Checked after the write, so the last chunk still goes out.
        if (finished())
            break;
    }

    // The reason only when something was lost: "none lost" is no fault.
    if (lost == 0)
        std::fprintf(stderr, "gorvy-lds-sim: %lld bytes written, none lost\n", produced);
    else
        std::fprintf(stderr,
                     "gorvy-lds-sim: %lld bytes written, %lld lost (the receiver did not read "
                     "them in time)\n",
                     produced - lost, lost);
    if (!child)
        return 0;
    if (!childDone) {
        // The command is told to stop only if we were. When the stream simply ran out, it may
        // finish at its own pace, and the port stays open meanwhile because `out` lives until this
        // function returns.
        if (stopRequested)
            ::kill(child, SIGTERM);
        waitpid(child, &childStatus, 0);
    }
    // A command that exits with 3 gives 3; one ended by a signal, including the SIGTERM above, has
    // no exit status and gives 1.
    return WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 1;
}

} // namespace

// The application object, its name and its version must be set up before parseOptions() runs,
// since the parser reads the arguments through the first and prints the version from the others.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gorvy-lds-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GORVY_VERSION));
    return run(parseOptions(app));
}
