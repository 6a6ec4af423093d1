// The host link end to end: a host (raw blocking sockets, on a thread of its
// own) drives the real module (GorvyModule and its link, on the Qt event loop
// of the main thread) through the cycle "write inControlA, write inControlB,
// read outControl", and the same host drives a raw TCP ping-pong server that
// answers the same requests with the same bytes, in the same process. The
// whole process is pinned to one core: cross-core wake-ups on shared virtual
// machines cost more than the work measured.
//
// Ping-pong: every cycle is timed; blocks of real and raw cycles alternate,
// so that a noisy stretch of the machine hits both. Pipelined: requests per
// second with a fixed number in flight, for both.
//
// Usage: gorvy-bench-link [--cycles N] [--rounds R] [--pipelined M]
//                         [--depth D] [--cpu K]

#include "module/gorvymodule.h"
#include "motor/motorframe.h"
#include "zutools/zuwire.h"

#include <QAbstractEventDispatcher>
#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultCycles = 2000;       // timed cycles per block
constexpr int kDefaultRounds = 10;         // blocks of each kind, alternating
constexpr int kDefaultPipelined = 60000;   // requests per pipelined run (a multiple of 3)
constexpr int kDefaultDepth = 64;          // requests in flight when pipelined
constexpr int kWarmUpCycles = 200;         // untimed cycles before each block
constexpr int kRequestsPerCycle = 3;
constexpr int kVariants = 2;               // cycles alternate two value pairs
constexpr int kReadBufferBytes = 64 * 1024;
constexpr double kRatioGoal = 1.5;         // real cycle at most this many raw cycles
constexpr double kP99GoalUs = 1000.0;      // 99th percentile of the real cycle, microseconds
constexpr quint32 kMotorComponentId = 0x4AE59024; // "gorvyMotorControl"
constexpr quint32 kGreetingRequestId = 0xFFFFFFFFu; // the ping before the measurements
constexpr int kReplyHeaderBytes = zu::wire::kSizeFieldBytes + 1 + 4; // size, type, request id

// What the command line chose.
struct Options
{
    int cycles = kDefaultCycles;
    int rounds = kDefaultRounds;
    int pipelined = kDefaultPipelined;
    int depth = kDefaultDepth;
    int cpu = -1; // the first CPU of the process's mask
};

bool parseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const int value = std::atoi(argv[++i]);
        if (arg == "--cycles")
            options.cycles = value;
        else if (arg == "--rounds")
            options.rounds = value;
        else if (arg == "--pipelined")
            options.pipelined = value;
        else if (arg == "--depth")
            options.depth = value;
        else if (arg == "--cpu")
            options.cpu = value;
        else
            return false;
    }
    options.pipelined -= options.pipelined % kRequestsPerCycle;
    return options.cycles > 0 && options.rounds > 0 && options.pipelined >= kRequestsPerCycle
        && options.depth > 0;
}

// Pins the calling thread, and so every thread it creates afterwards, to one CPU.
int pinToOneCpu(int wanted)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0)
        return -1;
    int cpu = wanted;
    if (cpu < 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &mask)) {
                cpu = c;
                break;
            }
        }
    }
    CPU_ZERO(&mask);
    CPU_SET(cpu, &mask);
    return sched_setaffinity(0, sizeof mask, &mask) == 0 ? cpu : -1;
}

// ---- the requests and the replies they must bring --------------------------

// The bytes of one position of the cycle: the request and its exact reply.
struct Exchange
{
    QByteArray request;
    QByteArray reply;
};

// The two variants of the cycle, values swapped, so that every write changes
// a value and every cycle builds a new frame; both frames are 11 bytes.
struct Script
{
    Script()
    {
        const float values[kVariants][2] = {{0.5f, 0.25f}, {0.25f, 0.5f}};
        quint32 requestId = 1;
        for (int v = 0; v < kVariants; ++v) {
            const float a = values[v][0];
            const float b = values[v][1];
            exchanges[v][0] = write(requestId++, QStringLiteral("inControlA"), a);
            exchanges[v][1] = write(requestId++, QStringLiteral("inControlB"), b);
            exchanges[v][2] = read(requestId++, QStringLiteral("outControl"), motor::encodeFrame(a, b));
        }
    }

    const Exchange &at(quint64 position) const
    {
        const quint64 cycle = position / kRequestsPerCycle;
        return exchanges[cycle % kVariants][position % kRequestsPerCycle];
    }

    Exchange exchanges[kVariants][kRequestsPerCycle];

private:
    static QByteArray wireForm(const KMRPacket &packet)
    {
        QByteArray out;
        zu::wire::appendMessage(out, packet);
        return out;
    }

    static Exchange write(quint32 id, const QString &object, float value)
    {
        zu::wire::WriteMessage m;
        m.requestId = id;
        m.componentId = kMotorComponentId;
        m.objectName = object;
        m.payload = QByteArray(reinterpret_cast<const char *>(&value), int(sizeof value));
        zu::wire::ReplyMessage r{id, zu::wire::Ok, 1, {}};
        return {wireForm(zu::wire::encodeWrite(m)), wireForm(zu::wire::encodeReply(r))};
    }

    static Exchange read(quint32 id, const QString &object, const QByteArray &value)
    {
        zu::wire::ReadMessage m;
        m.requestId = id;
        m.componentId = kMotorComponentId;
        m.objectName = object;
        zu::wire::ReplyMessage r{id, zu::wire::Ok, 1, value};
        return {wireForm(zu::wire::encodeRead(m)), wireForm(zu::wire::encodeReply(r))};
    }
};

// ---- blocking socket helpers -----------------------------------------------

void setNoDelay(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool sendAll(int fd, const char *data, size_t n)
{
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        n -= size_t(sent);
    }
    return true;
}

// A listening socket on 127.0.0.1 and an ephemeral port.
int listenLoopback(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

// Cuts whole messages (u32 size, then that many bytes) out of what a socket
// brings, reading only when no whole message is buffered.
class MessageReader
{
public:
    explicit MessageReader(int fd)
        : m_fd(fd)
        , m_buffer(kReadBufferBytes)
    {
    }

    // The next whole message (size field included), or false when the
    // connection ended.
    bool next(const char **message, int *length)
    {
        for (;;) {
            const int available = m_end - m_start;
            if (available >= zu::wire::kSizeFieldBytes) {
                quint32 size = 0;
                std::memcpy(&size, m_buffer.data() + m_start, sizeof size);
                const int total = zu::wire::kSizeFieldBytes + int(size);
                if (total > int(m_buffer.size()))
                    return false;
                if (available >= total) {
                    *message = m_buffer.data() + m_start;
                    *length = total;
                    m_start += total;
                    return true;
                }
            }
            if (!fill())
                return false;
        }
    }

    // Whether a whole message is buffered, without reading.
    bool hasMessage() const
    {
        const int available = m_end - m_start;
        if (available < zu::wire::kSizeFieldBytes)
            return false;
        quint32 size = 0;
        std::memcpy(&size, m_buffer.data() + m_start, sizeof size);
        return available >= zu::wire::kSizeFieldBytes + int(size);
    }

private:
    bool fill()
    {
        if (m_start > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_start, size_t(m_end - m_start));
            m_end -= m_start;
            m_start = 0;
        }
        for (;;) {
            const ssize_t n = ::recv(m_fd, m_buffer.data() + m_end, m_buffer.size() - size_t(m_end), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_end += int(n);
            return true;
        }
    }

    int m_fd;
    std::vector<char> m_buffer;
    int m_start = 0;
    int m_end = 0;
};

// ---- the raw reference -----------------------------------------------------

// Answers every request of the script with its exact reply bytes and nothing
// else: framing by the size field, the replies to what one read brought sent
// in one write, as the module does. Runs on a thread of its own until the
// connection ends.
void rawServer(int listener, const Script &script)
{
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0)
        return;
    setNoDelay(fd);
    MessageReader reader(fd);
    QByteArray out;
    out.reserve(kReadBufferBytes);
    quint64 position = 0;
    const char *message = nullptr;
    int length = 0;
    while (reader.next(&message, &length)) {
        out.resize(0);
        do {
            out.append(script.at(position++).reply);
        } while (reader.hasMessage() && reader.next(&message, &length));
        if (!sendAll(fd, out.constData(), size_t(out.size())))
            break;
    }
    ::close(fd);
}

// ---- the host --------------------------------------------------------------

// Statistics of one kind of cycle, microseconds.
struct CycleStats
{
    double mean = 0, p50 = 0, p99 = 0, max = 0;
    size_t count = 0;
};

CycleStats statsOf(std::vector<double> samples)
{
    CycleStats s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double v : samples)
        sum += v;
    s.count = samples.size();
    s.mean = sum / double(s.count);
    s.p50 = samples[s.count / 2];
    s.p99 = samples[std::min(s.count - 1, size_t(double(s.count) * 0.99))];
    s.max = samples.back();
    return s;
}

// One connection the host drives: to the module or to the raw server. It
// keeps its place in the script across blocks, so every cycle changes values.
class Peer
{
public:
    Peer(const char *name, int fd, const Script &script)
        : m_name(name)
        , m_fd(fd)
        , m_reader(fd)
        , m_script(script)
    {
    }

    const char *name() const { return m_name; }
    QString error() const { return m_error; }

    // Sends a Ping and skips what comes before its Reply (the module's
    // Hello and events).
    bool greet()
    {
        zu::wire::IdMessage ping{kGreetingRequestId};
        QByteArray bytes;
        zu::wire::appendMessage(bytes, zu::wire::encodePing(ping));
        if (!sendAll(m_fd, bytes.constData(), size_t(bytes.size())))
            return fail("cannot send the ping");
        const char *message = nullptr;
        int length = 0;
        while (m_reader.next(&message, &length)) {
            quint32 id = 0;
            if (length >= kReplyHeaderBytes
                && quint8(message[zu::wire::kSizeFieldBytes]) == zu::wire::Reply) {
                std::memcpy(&id, message + zu::wire::kSizeFieldBytes + 1, sizeof id);
                if (id == kGreetingRequestId)
                    return true;
            }
        }
        return fail("no reply to the ping");
    }

    // One cycle: each request sent once its predecessor's reply is in.
    bool cycle()
    {
        for (int i = 0; i < kRequestsPerCycle; ++i) {
            const Exchange &exchange = m_script.at(m_position);
            if (!sendAll(m_fd, exchange.request.constData(), size_t(exchange.request.size())))
                return fail("send failed");
            if (!expect(exchange))
                return false;
            ++m_position;
        }
        return true;
    }

    // `total` requests with `depth` in flight; each read's worth of replies
    // is answered with as many new requests in one write.
    bool pipeline(int total, int depth)
    {
        quint64 sent = m_position;
        const quint64 end = m_position + quint64(total);
        QByteArray out;
        out.reserve(kReadBufferBytes);
        const auto topUp = [&] {
            out.resize(0);
            while (sent < end && sent - m_position < quint64(depth))
                out.append(m_script.at(sent++).request);
            return sendAll(m_fd, out.constData(), size_t(out.size()));
        };
        if (!topUp())
            return fail("send failed");
        while (m_position < end) {
            if (!expect(m_script.at(m_position)))
                return false;
            ++m_position;
            if (!m_reader.hasMessage() && !topUp())
                return fail("send failed");
        }
        return true;
    }

private:
    bool expect(const Exchange &exchange)
    {
        const char *message = nullptr;
        int length = 0;
        if (!m_reader.next(&message, &length))
            return fail("connection ended");
        if (length != exchange.reply.size()
            || std::memcmp(message, exchange.reply.constData(), size_t(length)) != 0)
            return fail(QStringLiteral("unexpected reply %1 instead of %2")
                            .arg(QString::fromLatin1(QByteArray(message, length).toHex(' ')),
                                 QString::fromLatin1(exchange.reply.toHex(' '))));
        return true;
    }

    bool fail(const QString &why)
    {
        m_error = QStringLiteral("%1: %2").arg(QLatin1String(m_name), why);
        return false;
    }

    const char *m_name;
    int m_fd;
    MessageReader m_reader;
    const Script &m_script;
    quint64 m_position = 0; // requests answered so far
    QString m_error;
};

// What the host thread measured, handed to main after it ends.
struct Results
{
    std::vector<double> realUs;
    std::vector<double> rawUs;
    double realPipelinedPerSecond = 0;
    double rawPipelinedPerSecond = 0;
    QString error;
};

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool timeBlock(Peer &peer, int cycles, std::vector<double> &samples)
{
    for (int i = 0; i < kWarmUpCycles; ++i) {
        if (!peer.cycle())
            return false;
    }
    for (int i = 0; i < cycles; ++i) {
        const Clock::time_point start = Clock::now();
        if (!peer.cycle())
            return false;
        samples.push_back(microsecondsSince(start));
    }
    return true;
}

bool timePipelined(Peer &peer, int total, int depth, double *perSecond)
{
    if (!peer.pipeline(kWarmUpCycles * kRequestsPerCycle, depth))
        return false;
    const Clock::time_point start = Clock::now();
    if (!peer.pipeline(total, depth))
        return false;
    *perSecond = double(total) / (microsecondsSince(start) * 1e-6);
    return true;
}

// The host's whole run: accept the module, connect to the raw server, then
// alternate blocks and finish with the pipelined runs.
void runHost(int moduleListener, quint16 rawPort, const Script &script, const Options &options,
             Results &results)
{
    const int moduleFd = ::accept(moduleListener, nullptr, nullptr);
    const int rawFd = connectLoopback(rawPort);
    if (moduleFd < 0 || rawFd < 0) {
        results.error = QStringLiteral("no connection to the module or to the raw server");
    } else {
        setNoDelay(moduleFd);
        Peer module("module", moduleFd, script);
        Peer raw("raw", rawFd, script);
        bool ok = module.greet();
        for (int round = 0; ok && round < options.rounds; ++round) {
            // Alternate which goes first, so neither always follows the other.
            if (round % 2 == 0)
                ok = timeBlock(raw, options.cycles, results.rawUs)
                    && timeBlock(module, options.cycles, results.realUs);
            else
                ok = timeBlock(module, options.cycles, results.realUs)
                    && timeBlock(raw, options.cycles, results.rawUs);
        }
        ok = ok && timePipelined(raw, options.pipelined, options.depth, &results.rawPipelinedPerSecond)
            && timePipelined(module, options.pipelined, options.depth, &results.realPipelinedPerSecond);
        if (!ok)
            results.error = !module.error().isEmpty() ? module.error() : raw.error();
    }
    if (moduleFd >= 0)
        ::close(moduleFd);
    if (rawFd >= 0)
        ::close(rawFd);
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

void printStats(const char *name, const CycleStats &s)
{
    std::printf("%-28s %9.2f %9.2f %9.2f %9.2f %9zu\n", name, s.mean, s.p50, s.p99, s.max, s.count);
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--cycles N] [--rounds R] [--pipelined M] [--depth D] [--cpu K]\n",
                     argv[0]);
        return 2;
    }
    const int cpu = pinToOneCpu(options.cpu);
    if (cpu < 0) {
        std::fprintf(stderr, "cannot pin the process to one CPU\n");
        return 1;
    }

    QCoreApplication app(argc, argv);
    const Script script;
    quint16 modulePort = 0;
    quint16 rawPort = 0;
    const int moduleListener = listenLoopback(&modulePort);
    const int rawListener = listenLoopback(&rawPort);
    if (moduleListener < 0 || rawListener < 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }

    Results results;
    std::thread raw(rawServer, rawListener, std::cref(script));
    std::thread host(runHost, moduleListener, rawPort, std::cref(script), std::cref(options),
                     std::ref(results));
    auto *module = new GorvyModule(QStringLiteral("127.0.0.1"), QString::number(modulePort));
    QObject::connect(module, &ModuleBaseAppKMR::connectionFailed, &app, [](const QString &error) {
        std::fprintf(stderr, "the module could not connect: %s\n", qUtf8Printable(error));
        QCoreApplication::exit(1);
    });
    module->tryConnect();
    const int loopResult = app.exec();
    host.join();
    raw.join();
    delete module;
    ::close(moduleListener);
    ::close(rawListener);
    if (loopResult != 0 || !results.error.isEmpty()) {
        std::fprintf(stderr, "host link benchmark failed: %s\n", qUtf8Printable(results.error));
        return 1;
    }

    const CycleStats real = statsOf(results.realUs);
    const CycleStats rawStats = statsOf(results.rawUs);
    std::printf("host link, pinned to CPU %d, event dispatcher %s\n", cpu,
                QAbstractEventDispatcher::instance()
                    ? QAbstractEventDispatcher::instance()->metaObject()->className()
                    : "none");
    std::printf("cycle = write inControlA, write inControlB, read outControl (%d x %d cycles "
                "each, blocks alternating)\n",
                options.rounds, options.cycles);
    std::printf("%-28s %9s %9s %9s %9s %9s\n", "per cycle, microseconds", "mean", "p50", "p99",
                "max", "cycles");
    printStats("module (real protocol)", real);
    printStats("raw TCP ping-pong", rawStats);
    const double meanRatio = real.mean / rawStats.mean;
    const double p50Ratio = real.p50 / rawStats.p50;
    std::printf("%-28s %9.2f %9.2f %9.2f %9.2f\n", "ratio module / raw", meanRatio, p50Ratio,
                real.p99 / rawStats.p99, real.max / rawStats.max);
    std::printf("goal: mean cycle <= %.1f x raw: %.2f, %s; p50: %.2f, %s\n", kRatioGoal, meanRatio,
                meanRatio <= kRatioGoal ? "met" : "MISSED", p50Ratio,
                p50Ratio <= kRatioGoal ? "met" : "MISSED");
    std::printf("goal: p99 of the module's cycle < %.0f us: %.1f us, %s\n", kP99GoalUs, real.p99,
                real.p99 < kP99GoalUs ? "met" : "MISSED");
    std::printf("pipelined, %d in flight, %d requests: module %.0f requests/s, raw %.0f "
                "requests/s, raw / module %.2f\n",
                options.depth, options.pipelined, results.realPipelinedPerSecond,
                results.rawPipelinedPerSecond,
                results.rawPipelinedPerSecond / results.realPipelinedPerSecond);
    return 0;
}
