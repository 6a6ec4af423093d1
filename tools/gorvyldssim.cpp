// gorvy-lds-sim: writes the revolution stream of a laser distance sensor that
// scans a synthetic room, or a stream recorded from a sensor, paced at the
// serial line's byte rate, to a serial device or to a pseudo-terminal that it
// creates and names on stdout.

#include "ldsconstants.h"
#include "ldsrecordingplayer.h"
#include "ldsstreamgenerator.h"
#include "numberoption.h"
#include "roommodel.h"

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
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kDefaultRpm = 300;                   // revolutions per minute
constexpr int kMaxRpm = 65535 / lds::kSpeedUnitsPerRpm;
constexpr qint64 kMaxRate = 1000000;               // bytes per second
constexpr std::chrono::milliseconds kTick(5);      // pacing step
constexpr std::chrono::seconds kStatsEvery(1);
constexpr quint16 kWallIntensity = 1200;
constexpr quint16 kObstacleIntensity = 3000;
constexpr int kExitUsage = 2;
constexpr double kMinSpeed = 0.01; // times the byte rate
constexpr double kMaxSpeed = 100.0;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

[[noreturn]] void fail(int code, const QString &message)
{
    std::fprintf(stderr, "gorvy-lds-sim: %s\n", qUtf8Printable(message));
    std::exit(code);
}

using cli::numberOption;

double percentOption(const QCommandLineParser &parser, const QString &name)
{
    bool ok = false;
    const QString text = parser.value(name);
    const double value = text.toDouble(&ok);
    if (!ok || value < 0.0 || value > 100.0)
        fail(kExitUsage, QStringLiteral("--%1 expects a percentage from 0 to 100, got '%2'").arg(name, text));
    return value;
}

double speedOption(const QCommandLineParser &parser)
{
    bool ok = false;
    const QString text = parser.value(QStringLiteral("speed"));
    const double value = text.toDouble(&ok);
    if (!ok || !(value >= kMinSpeed && value <= kMaxSpeed))
        fail(kExitUsage, QStringLiteral("--speed expects a factor from %1 to %2, got '%3'")
                             .arg(kMinSpeed)
                             .arg(kMaxSpeed)
                             .arg(text));
    return value;
}

QByteArray readRecording(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(1, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        fail(1, QStringLiteral("%1 holds no bytes to replay").arg(path));
    return bytes;
}

// Raw bytes at the sensor's baud rate; for a pseudo-terminal the speed is
// only recorded, but raw mode keeps the line discipline from echoing or
// translating bytes.
bool makeRaw(int fd)
{
    termios settings{};
    if (tcgetattr(fd, &settings) != 0)
        return false;
    cfmakeraw(&settings);
    cfsetispeed(&settings, B230400);
    cfsetospeed(&settings, B230400);
    return tcsetattr(fd, TCSANOW, &settings) == 0;
}

struct Output
{
    int fd = -1;
    int keepOpen = -1; // our own end of a pseudo-terminal's device side
    QString portName;
};

Output openDevice(const QString &path)
{
    Output out;
    out.portName = path;
    out.fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (out.fd < 0)
        out.fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CREAT | O_TRUNC, 0644);
    if (out.fd < 0)
        fail(1, QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    if (isatty(out.fd) && !makeRaw(out.fd))
        fail(1, QStringLiteral("cannot set %1 to raw 230400 baud: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    return out;
}

Output openPseudoTerminal()
{
    Output out;
    char name[256] = {};
    if (openpty(&out.fd, &out.keepOpen, name, nullptr, nullptr) != 0)
        fail(1, QStringLiteral("cannot create a pseudo-terminal: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    makeRaw(out.keepOpen);
    ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) | O_NONBLOCK);
    out.portName = QString::fromLocal8Bit(name);
    return out;
}

pid_t spawn(const QStringList &command, const QString &portName)
{
    std::vector<QByteArray> args;
    for (const QString &arg : command)
        args.push_back(QFile::encodeName(arg));
    args.push_back(QFile::encodeName(portName));
    std::vector<char *> argv;
    for (QByteArray &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0)
        fail(1, QStringLiteral("cannot run %1: %2").arg(command.first(), QString::fromLocal8Bit(std::strerror(error))));
    return pid;
}

// Writes what fits without waiting; a receiver that does not read loses the
// rest, as on a real line. Returns the bytes lost.
qint64 writeOrDrop(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break; // EAGAIN (receiver full), EIO (nobody at the other end) and the like
        }
    }
    return bytes.size() - done;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gorvy-lds-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GORVY_VERSION));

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
    parser.addOption({{QStringLiteral("d"), QStringLiteral("device")},
                      QStringLiteral("Write to this serial device (or file) instead of a new pseudo-terminal."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("rpm"), QStringLiteral("Rotation speed reported in the packets (default 300)."),
                      QStringLiteral("rpm"), QString::number(kDefaultRpm)});
    parser.addOption({QStringLiteral("rate"),
                      QStringLiteral("Bytes per second (default %1, the line's rate at 230400 baud 8N1).")
                          .arg(lds::kLineBytesPerSecond),
                      QStringLiteral("bytes"), QString::number(lds::kLineBytesPerSecond)});
    parser.addOption({QStringLiteral("garbage"),
                      QStringLiteral("Random garbage bursts between packets, in bytes per 100 packet bytes (default 0)."),
                      QStringLiteral("percent"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("seed"), QStringLiteral("Seed of the garbage (default 1)."),
                      QStringLiteral("n"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("revolutions"),
                      QStringLiteral("Stop after this many revolutions; 0 runs until interrupted (default 0)."),
                      QStringLiteral("n"), QStringLiteral("0")});
    parser.addOption(
        {QStringLiteral("replay"),
         QStringLiteral("Play the stream recorded in this file (the bytes as read from the line) "
                        "instead of the simulated room."),
         QStringLiteral("file")});
    parser.addOption(
        {QStringLiteral("loop"), QStringLiteral("With --replay: start again at the end of the "
                                                "recording, until interrupted.")});
    parser.addOption(
        {QStringLiteral("speed"),
         QStringLiteral("Play at this many times the byte rate (default 1, the line's rate)."),
         QStringLiteral("factor"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("stats"), QStringLiteral("Print bytes sent and lost once a second on stderr.")});
    parser.addPositionalArgument(QStringLiteral("-- command"),
                                 QStringLiteral("Program to run with the port name as last argument."),
                                 QStringLiteral("[-- command [args...]]"));
    parser.process(app);

    const QStringList command = parser.positionalArguments();
    const int rpm = int(numberOption(parser, QStringLiteral("rpm"), 1, kMaxRpm));
    const qint64 rate = numberOption(parser, QStringLiteral("rate"), 1, kMaxRate);
    const quint64 revolutions = quint64(numberOption(parser, QStringLiteral("revolutions"), 0, 1000000000));
    LdsStreamGenerator::Options options;
    options.speed = quint16(rpm * lds::kSpeedUnitsPerRpm);
    options.garbagePercent = percentOption(parser, QStringLiteral("garbage"));
    options.seed = quint32(numberOption(parser, QStringLiteral("seed"), 0, 4294967295LL));
    options.packetLimit = revolutions * quint64(lds::kPacketsPerRevolution);
    const bool stats = parser.isSet(QStringLiteral("stats"));
    const double speed = speedOption(parser);
    const qint64 byteRate = qMax<qint64>(1, qRound64(double(rate) * speed));
    const bool replay = parser.isSet(QStringLiteral("replay"));
    if (parser.isSet(QStringLiteral("loop")) && !replay)
        fail(kExitUsage, QStringLiteral("--loop needs --replay"));
    if (replay) {
        for (const char *name : {"rpm", "garbage", "seed", "revolutions"}) {
            if (parser.isSet(QLatin1String(name)))
                fail(kExitUsage,
                     QStringLiteral(
                         "--%1 does not apply to --replay, which plays the recording as it is")
                         .arg(QLatin1String(name)));
        }
    }

    const RoomModel room;
    const LdsStreamGenerator::Table ranges = room.ranges();
    LdsStreamGenerator::Table intensities{};
    for (int degree = 0; degree < lds::kDegrees; ++degree)
        intensities[size_t(degree)] = room.hitsObstacle(degree) ? kObstacleIntensity : kWallIntensity;
    LdsStreamGenerator generator(ranges, intensities, options);
    LdsRecordingPlayer player(replay ? readRecording(parser.value(QStringLiteral("replay")))
                                     : QByteArray(),
                              parser.isSet(QStringLiteral("loop")));
    const auto produce = [&](QByteArray &out, int n) {
        if (replay)
            player.generate(out, n);
        else
            generator.generate(out, n);
    };
    const auto finished = [&] { return replay ? player.finished() : generator.finished(); };

    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGPIPE, SIG_IGN);

    const Output out = parser.isSet(QStringLiteral("device"))
        ? openDevice(parser.value(QStringLiteral("device")))
        : openPseudoTerminal();
    std::printf("%s\n", qUtf8Printable(out.portName));
    std::fflush(stdout);
    const pid_t child = command.isEmpty() ? 0 : spawn(command, out.portName);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextTick = start;
    Clock::time_point nextStats = start + kStatsEvery;
    qint64 produced = 0;
    qint64 lost = 0;
    int childStatus = 0;
    bool childDone = false;

    while (!stopRequested) {
        nextTick += kTick;
        std::this_thread::sleep_until(nextTick);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const qint64 due = qint64(elapsed * double(byteRate)) - produced;
        QByteArray chunk;
        if (due > 0)
            produce(chunk, int(qMin<qint64>(due, kMaxRate)));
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
        if (child && waitpid(child, &childStatus, WNOHANG) == child) {
            childDone = true;
            break;
        }
        if (finished())
            break;
    }

    std::fprintf(stderr, "gorvy-lds-sim: %lld bytes written, %lld lost (receiver not reading)\n",
                 produced - lost, lost);
    if (!child)
        return 0;
    if (!childDone) {
        if (stopRequested)
            ::kill(child, SIGTERM);
        waitpid(child, &childStatus, 0);
    }
    return WIFEXITED(childStatus) ? WEXITSTATUS(childStatus) : 1;
}
