// gorvy-bench-linkhost: the host link measured the way a user runs it. This
// program is the host: it listens where the module connects (127.0.0.1:8080
// unless told), starts the real `gorvy` executable (offscreen) and the raw
// peer (gorvy-bench-rawpeer) as processes of their own, one after the other,
// takes each one's connection and Hello, and then drives them all with
// blocking sockets. It pins itself to one CPU before starting them, so all of
// them share that CPU.
//
// The peers:
//  - gorvy, as a user starts it;
//    (gorvy uses Qt's own UNIX event dispatcher unless told otherwise);
//  - gorvy with QT_NO_GLIB=0 (GLib's event dispatcher instead), for comparison;
//  - the raw peer: one read(), every complete request in it answered with the
//    module's exact reply bytes in one send(); the floor of any module;
//  - with --alloc-shim, gorvy and gorvy with QT_NO_GLIB=0 once more, with the
//    allocation-counting library preloaded; only these are counted, the timed
//    ones run as a user runs them.
//
// What it measures:
//  - ping-pong cycles "write inControlA, write inControlB, read outControl",
//    each request sent when the previous reply is in, in rounds of one block
//    per timed peer (the order rotating from round to round, so that a noisy
//    stretch of the machine hits every peer alike): the median over the
//    blocks of each block's median cycle, and the 99th percentile and the
//    maximum of all cycles;
//  - pipelined requests of the same cycle with a fixed number in flight
//    (topped up in one write when half have come back): requests per second,
//    the median over runs that take turns the same way;
//  - heap allocations per request inside gorvy in steady state (malloc,
//    calloc, realloc and the aligned allocators, counted in batches of
//    requests after a warm-up; the batch with the fewest tells work per
//    request from work by the clock) for a Read of outControl, a Write of
//    inControlA and the cycle.
// Every reply is checked byte for byte against the module's reply.
//
// Needs port 8080 of its own: bench/host-link.sh runs it in a network
// namespace of its own. Prints "goal: ... met|MISSED" lines; exits 0 when the
// measurement ran (whatever the goals), 1 when it could not, 2 on a bad
// command line.

#include "alloccounters.h"
#include "linkscript.h"
#include "cmdline/cmdline.h"
#include "zutools/zuwire.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using linkscript::kRequestsPerCycle;
using linkscript::sendAll;
using linkscript::Sequence;

constexpr int kDefaultPort = 8080;           // where gorvy connects
constexpr int kDefaultCycles = 2000;         // timed cycles per block
constexpr int kDefaultRounds = 10;           // blocks of each peer
constexpr int kWarmUpCycles = 200;           // untimed cycles before each block
constexpr int kDefaultPipelined = 60000;     // requests per pipelined run
constexpr int kDefaultPipelinedRuns = 5;     // runs of each peer
constexpr int kDefaultDepth = 64;            // requests in flight when pipelined
constexpr int kPipelinedWarmUp = 6000;       // untimed pipelined requests before each run
constexpr int kDefaultAllocRequests = 20000; // counted requests of each kind
constexpr int kAllocWarmUpRequests = 6000;   // requests before the first count
constexpr int kAllocBatches = 20;            // the counted requests of a kind, in batches
constexpr int kWindowRefreshMs = 100; // the module window's value refresh, at most this often
constexpr int kMaxCount = 100000000;
constexpr int kStartTimeoutMs = 60000; // for a peer to start, connect and greet (a
                                       // profiler makes starting slow)
constexpr int kPollSliceMs = 100;
constexpr int kReplyTimeoutS = 10; // longest wait for a reply
constexpr int kStopWaitMs = 3000;  // after SIGTERM, before SIGKILL
constexpr size_t kReadBufferBytes = 256 * 1024;
// The smallest legal message: its size field and its type byte (a size of 0
// is as fatal here as in zu::wire::StreamDecoder).
constexpr size_t kSmallestMessageBytes = size_t(zu::wire::kSizeFieldBytes) + 1;
constexpr int kExitFailed = 1;
constexpr double kUsPerNs = 1e-3;

// Goals of the program as it runs, against the raw peer.
constexpr double kPingPongRatioGoal = 1.2;  // median cycle, at most this many raw cycles
constexpr double kP99GoalUs = 1000.0;       // 99th percentile of gorvy's cycle
constexpr double kStallUs = 20000.0;        // a cycle this long is a stall (delayed ACK: 40 ms)
constexpr double kPipelinedRatioGoal = 0.5; // requests/s, at least this part of the raw peer's

const char kGorvyLabel[] = "gorvy";
const char kGlibLabel[] = "gorvy, QT_NO_GLIB=0";
const char kRawLabel[] = "raw peer";

// ---- small helpers -----------------------------------------------------------

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double fraction)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * fraction))];
}

double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Time on a CPU of all threads of process `pid` (0: this one), nanoseconds.
quint64 onCpuNs(pid_t pid)
{
    const std::string dir = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
    quint64 sum = 0;
    QDir tasks(QString::fromStdString(dir));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream in(dir + "/" + task.toStdString() + "/schedstat");
        quint64 ns = 0;
        if (in >> ns)
            sum += ns;
    }
    return sum;
}

// Pins this process, and so every process it starts afterwards, to one CPU:
// `wanted`, or the last one it may use (the first ones take most interrupts).
int pinToOneCpu(int wanted)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0)
        return -1;
    int cpu = wanted;
    for (int c = CPU_SETSIZE - 1; cpu < 0 && c >= 0; --c) {
        if (CPU_ISSET(c, &mask))
            cpu = c;
    }
    if (cpu < 0)
        return -1;
    CPU_ZERO(&mask);
    CPU_SET(cpu, &mask);
    return sched_setaffinity(0, sizeof mask, &mask) == 0 ? cpu : -1;
}

// ---- the peers' processes ------------------------------------------------------

// The process groups of the programs this host started, for the signal
// handler: kill() is all it may call.
constexpr int kMaxChildren = 16;
volatile sig_atomic_t g_childGroups[kMaxChildren] = {};

// Records a started program's process group for the signal handler; returns
// its slot, kMaxChildren when all are taken.
int rememberGroup(pid_t group)
{
    for (int i = 0; i < kMaxChildren; ++i) {
        if (g_childGroups[i] == 0) {
            g_childGroups[i] = group;
            return i;
        }
    }
    return kMaxChildren;
}

// Ends every started program's process group, then this process, as the
// signal would have.
void endChildrenAndRaise(int signal)
{
    for (int i = 0; i < kMaxChildren; ++i) {
        if (g_childGroups[i] > 0)
            ::kill(-pid_t(g_childGroups[i]), SIGTERM);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A program this host started, its output going to a log file, in a process
// group of its own, so that what a wrapper (a profiler, strace) starts ends
// with it. Ended (SIGTERM, then SIGKILL, to the whole group) when the object
// goes.
class Child
{
public:
    Child(std::string label, std::string log) : m_label(std::move(label)), m_log(std::move(log)) {}
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts `argv` with this process's environment, minus the variables that
    // would change how gorvy runs, plus QT_QPA_PLATFORM=offscreen and `extra`.
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &extra)
    {
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "QT_NO_GLIB" && name != "LD_PRELOAD" && name != "QT_QPA_PLATFORM" &&
                name != allocbench::kCounterFileVariable)
                env.push_back(entry);
        }
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<char *> args, envp;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int error =
            posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(error));
            m_pid = -1;
            return false;
        }
        m_slot = rememberGroup(m_pid);
        m_group = m_pid;
        return true;
    }

    bool running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    void stop()
    {
        if (m_group <= 0)
            return;
        ::kill(-m_group, SIGTERM);
        for (int waited = 0; waited < kStopWaitMs && running(); waited += kPollSliceMs)
            ::usleep(kPollSliceMs * 1000);
        // Whatever is left of the group: the program, or what its wrapper started.
        ::kill(-m_group, SIGKILL);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        if (m_slot < kMaxChildren)
            g_childGroups[m_slot] = 0;
        m_group = -1;
    }

    const std::string &label() const { return m_label; }
    const std::string &log() const { return m_log; }
    pid_t pid() const { return m_pid; }

private:
    std::string m_label;
    std::string m_log;
    pid_t m_pid = -1;
    pid_t m_group = -1;
    int m_slot = kMaxChildren; // in g_childGroups
};

// The counters of a process running with the allocation-counting library,
// read from the file it maps.
class AllocCounterFile
{
public:
    explicit AllocCounterFile(std::string path) : m_path(std::move(path))
    {
        const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        if (::ftruncate(fd, sizeof(allocbench::AllocCounters)) == 0) {
            void *p =
                ::mmap(nullptr, sizeof(allocbench::AllocCounters), PROT_READ, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                m_counters = static_cast<const allocbench::AllocCounters *>(p);
        }
        ::close(fd);
    }
    ~AllocCounterFile()
    {
        if (m_counters)
            ::munmap(const_cast<allocbench::AllocCounters *>(m_counters),
                     sizeof(allocbench::AllocCounters));
    }
    AllocCounterFile(const AllocCounterFile &) = delete;
    AllocCounterFile &operator=(const AllocCounterFile &) = delete;

    bool valid() const { return m_counters != nullptr; }
    const std::string &path() const { return m_path; }

    allocbench::AllocCounters read() const
    {
        allocbench::AllocCounters c;
        c.malloc = __atomic_load_n(&m_counters->malloc, __ATOMIC_RELAXED);
        c.calloc = __atomic_load_n(&m_counters->calloc, __ATOMIC_RELAXED);
        c.realloc = __atomic_load_n(&m_counters->realloc, __ATOMIC_RELAXED);
        c.aligned = __atomic_load_n(&m_counters->aligned, __ATOMIC_RELAXED);
        c.free = __atomic_load_n(&m_counters->free, __ATOMIC_RELAXED);
        return c;
    }

private:
    std::string m_path;
    const allocbench::AllocCounters *m_counters = nullptr;
};

// ---- one connection ------------------------------------------------------------

// Cuts whole messages (u32 size, then that many bytes) out of what a socket
// brings, reading only when no whole message is buffered.
class MessageReader
{
public:
    explicit MessageReader(int fd) : m_fd(fd), m_buffer(kReadBufferBytes) {}

    // The next whole message (size field included), at least
    // kSmallestMessageBytes long; false when the connection ended, the reply
    // timeout passed, a message is larger than the buffer, or its size field
    // is 0.
    bool next(const char **message, size_t *length)
    {
        for (;;) {
            const size_t total = bufferedMessageBytes();
            if (total > m_buffer.size() || (total > 0 && total < kSmallestMessageBytes))
                return false;
            if (total > 0 && m_end - m_start >= total) {
                *message = m_buffer.data() + m_start;
                *length = total;
                m_start += total;
                return true;
            }
            if (!fill())
                return false;
        }
    }

private:
    // The size of the buffered message, size field included; 0 while not even
    // its size field is in.
    size_t bufferedMessageBytes() const
    {
        if (m_end - m_start < size_t(zu::wire::kSizeFieldBytes))
            return 0;
        quint32 size = 0;
        std::memcpy(&size, m_buffer.data() + m_start, sizeof size);
        return size_t(zu::wire::kSizeFieldBytes) + size;
    }

    bool fill()
    {
        if (m_start > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
            m_end -= m_start;
            m_start = 0;
        }
        for (;;) {
            const ssize_t n = ::recv(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_end += size_t(n);
            return true;
        }
    }

    int m_fd;
    std::vector<char> m_buffer;
    size_t m_start = 0;
    size_t m_end = 0;
};

// One peer's connection. It keeps its place in every sequence it was driven
// through, so that what it is sent next matches the values it holds.
class Peer
{
public:
    Peer(Child &child, int fd) : m_child(child), m_fd(fd), m_reader(fd) {}
    ~Peer() { ::close(m_fd); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    const std::string &label() const { return m_child.label(); }
    pid_t pid() const { return m_child.pid(); }
    const std::string &error() const { return m_error; }

    // Waits for the peer's Hello.
    bool greet()
    {
        const char *message = nullptr;
        size_t length = 0;
        if (!m_reader.next(&message, &length))
            return fail("no Hello");
        zu::wire::HelloMessage hello;
        // next() gives at least kSmallestMessageBytes: the body's length is 0 or more.
        const QByteArray body(message + kSmallestMessageBytes, int(length - kSmallestMessageBytes));
        if (quint8(message[zu::wire::kSizeFieldBytes]) != zu::wire::Hello ||
            !zu::wire::parseHello(body, hello))
            return fail("the first message is not a Hello");
        return true;
    }

    // Sends `count` requests of `s`, each when the previous reply is in.
    bool pingPong(const Sequence &s, int count)
    {
        quint64 &position = m_positions[&s];
        for (int i = 0; i < count; ++i, ++position) {
            const linkscript::Exchange &exchange = s.at(position);
            if (!sendAll(m_fd, exchange.request.data(), exchange.request.size()))
                return fail("send failed");
            if (!expect(exchange))
                return false;
        }
        return true;
    }

    // `total` requests of `s` with `depth` in flight: whenever half of them
    // have come back, as many new ones go out in one write.
    bool pipeline(const Sequence &s, int total, int depth)
    {
        quint64 &position = m_positions[&s];
        quint64 sent = position;
        const quint64 end = position + quint64(total);
        std::string out;
        const auto topUp = [&] {
            out.clear();
            while (sent < end && sent - position < quint64(depth))
                out += s.at(sent++).request;
            return sendAll(m_fd, out.data(), out.size());
        };
        if (!topUp())
            return fail("send failed");
        while (position < end) {
            if (!expect(s.at(position)))
                return false;
            ++position;
            if (sent - position <= quint64(depth / 2) && sent < end && !topUp())
                return fail("send failed");
        }
        return true;
    }

    quint64 position(const Sequence &s) { return m_positions[&s]; }

private:
    bool expect(const linkscript::Exchange &exchange)
    {
        const char *message = nullptr;
        size_t length = 0;
        do {
            if (!m_reader.next(&message, &length))
                return fail(std::string("no reply (connection ended, or none within ") +
                            std::to_string(kReplyTimeoutS) + " s)");
            // Events (the module's own news, such as its description after
            // the Hello) are not replies: passed over.
        } while (quint8(message[zu::wire::kSizeFieldBytes]) == zu::wire::Event);
        if (length != exchange.reply.size() ||
            std::memcmp(message, exchange.reply.data(), length) != 0)
            return fail("unexpected reply " +
                        QByteArray(message, int(length)).toHex(' ').toStdString() + " instead of " +
                        QByteArray::fromStdString(exchange.reply).toHex(' ').toStdString());
        return true;
    }

    bool fail(const std::string &why)
    {
        m_error = label() + ": " + why + " (its log: " + m_child.log() + ")";
        return false;
    }

    Child &m_child;
    int m_fd;
    MessageReader m_reader;
    std::map<const Sequence *, quint64> m_positions;
    std::string m_error;
};

// ---- the host --------------------------------------------------------------------

struct Options
{
    int port = kDefaultPort;
    int cpu = -1;
    int cycles = kDefaultCycles;
    int rounds = kDefaultRounds;
    int pipelined = kDefaultPipelined;
    int pipelinedRuns = kDefaultPipelinedRuns;
    int depth = kDefaultDepth;
    int allocRequests = kDefaultAllocRequests;
    bool glibPeer = true; // gorvy with GLib's event dispatcher too
    std::string gorvy;
    std::string rawPeer;
    std::string allocShim;
    std::string workDir;
    std::vector<std::string> gorvyWrapper; // put before the timed gorvy's command
};

int listenOn(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s%s\n", port, std::strerror(errno),
                     errno == EADDRINUSE ? " (run it in a network namespace of its own, as "
                                           "bench/host-link.sh does)"
                                         : "");
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the host started and is connected to.
class Run
{
public:
    Run(const Options &options, int listener) : m_options(options), m_listener(listener) {}

    // Starts `argv` as peer `label`, takes its connection and its Hello.
    Peer *startPeer(const std::string &label, const std::vector<std::string> &argv,
                    const std::vector<std::string> &env)
    {
        const std::string log =
            m_options.workDir + "/" + std::to_string(m_children.size()) + ".log";
        m_children.push_back(std::make_unique<Child>(label, log));
        Child &child = *m_children.back();
        if (!child.start(argv, env))
            return nullptr;
        int fd = -1;
        for (int waited = 0; fd < 0 && waited < kStartTimeoutMs; waited += kPollSliceMs) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, kPollSliceMs) > 0)
                fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            else if (!child.running())
                break;
        }
        if (fd < 0) {
            std::fprintf(stderr, "%s did not connect within %d s (its log: %s)\n", label.c_str(),
                         kStartTimeoutMs / 1000, log.c_str());
            return nullptr;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const timeval timeout{kReplyTimeoutS, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        m_peers.push_back(std::make_unique<Peer>(child, fd));
        Peer *peer = m_peers.back().get();
        if (!peer->greet()) {
            std::fprintf(stderr, "%s\n", peer->error().c_str());
            return nullptr;
        }
        return peer;
    }

    // Closes the connections, then ends the processes.
    void stop()
    {
        m_peers.clear();
        m_children.clear();
    }

private:
    const Options &m_options;
    int m_listener;
    std::vector<std::unique_ptr<Child>> m_children;
    std::vector<std::unique_ptr<Peer>> m_peers;
};

// What was measured of one timed peer.
struct Timed
{
    Peer *peer = nullptr;
    std::vector<double> cycleUs;       // every timed cycle
    std::vector<double> blockMedianUs; // one per round
    std::vector<double> perSecond;     // one per pipelined run
    quint64 peerNs = 0, hostNs = 0;    // on a CPU during the timed cycles
    quint64 pipelinedPeerNs = 0, pipelinedHostNs = 0;
};

bool timeBlock(Timed &t, const Sequence &cycle, int cycles)
{
    if (!t.peer->pingPong(cycle, kWarmUpCycles * kRequestsPerCycle))
        return false;
    std::vector<double> block;
    block.reserve(size_t(cycles));
    const quint64 peer0 = onCpuNs(t.peer->pid()), host0 = onCpuNs(0);
    for (int i = 0; i < cycles; ++i) {
        const Clock::time_point start = Clock::now();
        if (!t.peer->pingPong(cycle, kRequestsPerCycle))
            return false;
        block.push_back(microsecondsSince(start));
    }
    t.peerNs += onCpuNs(t.peer->pid()) - peer0;
    t.hostNs += onCpuNs(0) - host0;
    t.blockMedianUs.push_back(median(block));
    t.cycleUs.insert(t.cycleUs.end(), block.begin(), block.end());
    return true;
}

bool timePipelined(Timed &t, const Sequence &cycle, int total, int depth)
{
    if (!t.peer->pipeline(cycle, kPipelinedWarmUp, depth))
        return false;
    const quint64 peer0 = onCpuNs(t.peer->pid()), host0 = onCpuNs(0);
    const Clock::time_point start = Clock::now();
    if (!t.peer->pipeline(cycle, total, depth))
        return false;
    t.perSecond.push_back(double(total) / (microsecondsSince(start) * 1e-6));
    t.pipelinedPeerNs += onCpuNs(t.peer->pid()) - peer0;
    t.pipelinedHostNs += onCpuNs(0) - host0;
    return true;
}

// How much the counters grew over a run of batches of requests.
struct AllocFigure
{
    allocbench::AllocCounters total; // over all batches
    quint64 requests = 0;
    double fewestPerRequest = 0; // in the batch with the fewest allocations
};

allocbench::AllocCounters grownBy(const allocbench::AllocCounters &before,
                                  const allocbench::AllocCounters &after)
{
    allocbench::AllocCounters d;
    d.malloc = after.malloc - before.malloc;
    d.calloc = after.calloc - before.calloc;
    d.realloc = after.realloc - before.realloc;
    d.aligned = after.aligned - before.aligned;
    d.free = after.free - before.free;
    return d;
}

// Drives kAllocBatches batches of `batch` requests (drive(batch) sends and
// checks one batch) and reads the counters around each.
template <typename Drive>
bool countBatches(const AllocCounterFile &counters, int batch, const Drive &drive, AllocFigure &f)
{
    const allocbench::AllocCounters start = counters.read();
    allocbench::AllocCounters before = start;
    f.fewestPerRequest = -1;
    for (int i = 0; i < kAllocBatches; ++i) {
        if (!drive(batch))
            return false;
        const allocbench::AllocCounters after = counters.read();
        const double perRequest = double(grownBy(before, after).allocations()) / batch;
        if (f.fewestPerRequest < 0 || perRequest < f.fewestPerRequest)
            f.fewestPerRequest = perRequest;
        before = after;
    }
    f.total = grownBy(start, before);
    f.requests = quint64(batch) * kAllocBatches;
    return true;
}

// One line of the allocation table, per request.
void printAllocLine(const std::string &what, const AllocFigure &f)
{
    const auto per = [&f](quint64 n) { return double(n) / double(f.requests); };
    std::printf("  %-36s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f\n", what.c_str(),
                per(f.total.allocations()), f.fewestPerRequest, per(f.total.malloc),
                per(f.total.calloc), per(f.total.realloc), per(f.total.aligned), per(f.total.free));
}

// Prints the allocations per request of a counted gorvy: the cycle one
// request at a time and pipelined, a Read of outControl and a Write of
// inControlA, each after a warm-up. Returns the fewest per request of the
// Read and the Write, for the goal lines.
bool countAllocations(Peer &peer, const AllocCounterFile &counters, const Sequence &cycle,
                      int requests, int depth, double *perRead, double *perWrite)
{
    const int batch = std::max(1, requests / kAllocBatches);
    // Whole cycles only, so that every batch ends where a cycle ends.
    const int cycleBatch = std::max(1, batch / kRequestsPerCycle) * kRequestsPerCycle;
    const int warmUp = kAllocWarmUpRequests / kRequestsPerCycle * kRequestsPerCycle;
    AllocFigure f;
    const auto measure = [&](const std::string &what, int n, const auto &drive) {
        if (!countBatches(counters, n, drive, f))
            return false;
        printAllocLine(what, f);
        return true;
    };
    if (!peer.pingPong(cycle, warmUp) ||
        !measure("cycle, one request at a time", cycleBatch,
                 [&](int n) { return peer.pingPong(cycle, n); }) ||
        !peer.pipeline(cycle, warmUp, depth) ||
        !measure("cycle, pipelined " + std::to_string(depth) + " in flight", cycleBatch,
                 [&](int n) { return peer.pipeline(cycle, n, depth); }))
        return false;
    // The inputs the last cycle wrote, and so the frame outControl holds.
    const quint64 cyclesDone = peer.position(cycle) / kRequestsPerCycle;
    const float *last = linkscript::kCycleValues[(cyclesDone - 1) % linkscript::kCycleVariants];
    const Sequence read = linkscript::readOutControl(last[0], last[1]);
    const Sequence write = linkscript::writeInControlA();
    if (!peer.pingPong(read, warmUp) || !measure("Read outControl, one at a time", batch,
                                                 [&](int n) { return peer.pingPong(read, n); }))
        return false;
    *perRead = f.fewestPerRequest;
    if (!peer.pingPong(write, warmUp) || !measure("Write inControlA, one at a time", batch,
                                                  [&](int n) { return peer.pingPong(write, n); }))
        return false;
    *perWrite = f.fewestPerRequest;
    return true;
}

void printGoal(const std::string &what, const std::string &figure, bool met)
{
    std::printf("goal: %s: %s, %s\n", what.c_str(), figure.c_str(), met ? "met" : "MISSED");
}

std::string format(const char *f, double v)
{
    char text[256];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

int measure(const Options &options, int cpu)
{
    const int listener = listenOn(options.port);
    if (listener < 0)
        return kExitFailed;
    Run run(options, listener);
    const std::vector<std::string> gorvy{options.gorvy};
    std::vector<std::string> timedGorvy = options.gorvyWrapper;
    timedGorvy.push_back(options.gorvy);
    const std::string glib = "QT_NO_GLIB=0";

    std::vector<Timed> timed;
    const auto add = [&](const std::string &label, const std::vector<std::string> &argv,
                         const std::vector<std::string> &env) {
        Peer *peer = run.startPeer(label, argv, env);
        if (peer)
            timed.push_back(Timed{peer, {}, {}, {}, 0, 0, 0, 0});
        return peer != nullptr;
    };
    if (!add(kGorvyLabel, timedGorvy, {}) ||
        (options.glibPeer && !add(kGlibLabel, timedGorvy, {glib})) ||
        !add(kRawLabel, {options.rawPeer, std::to_string(options.port)}, {}))
        return kExitFailed;
    Timed &module = timed.front();
    Timed &raw = timed.back();

    // Counted peers: gorvy (and gorvy with QT_NO_GLIB=0) with the shim.
    struct Counted
    {
        std::string label;
        std::unique_ptr<AllocCounterFile> counters;
        Peer *peer = nullptr;
    };
    std::vector<Counted> counted;
    if (!options.allocShim.empty()) {
        std::vector<std::pair<std::string, std::vector<std::string>>> kinds{{kGorvyLabel, {}}};
        if (options.glibPeer)
            kinds.push_back({kGlibLabel, {glib}});
        for (auto &[label, env] : kinds) {
            Counted c;
            c.label = label;
            c.counters = std::make_unique<AllocCounterFile>(options.workDir + "/alloc-" +
                                                            std::to_string(counted.size()));
            if (!c.counters->valid()) {
                std::fprintf(stderr, "cannot create %s\n", c.counters->path().c_str());
                return kExitFailed;
            }
            env.push_back("LD_PRELOAD=" + options.allocShim);
            env.push_back(std::string(allocbench::kCounterFileVariable) + "=" + c.counters->path());
            c.peer = run.startPeer(label + ", allocations counted", gorvy, env);
            if (!c.peer)
                return kExitFailed;
            counted.push_back(std::move(c));
        }
    }

    const Sequence cycle = linkscript::motorCycle();
    const auto failed = [&](const Timed &t) {
        std::fprintf(stderr, "host link benchmark failed: %s\n", t.peer->error().c_str());
        return kExitFailed;
    };
    const size_t n = timed.size();
    for (int round = 0; round < options.rounds; ++round) {
        for (size_t i = 0; i < n; ++i) {
            Timed &t = timed[(i + size_t(round)) % n];
            if (!timeBlock(t, cycle, options.cycles))
                return failed(t);
        }
    }
    for (int r = 0; r < options.pipelinedRuns; ++r) {
        for (size_t i = 0; i < n; ++i) {
            Timed &t = timed[(i + size_t(r)) % n];
            if (!timePipelined(t, cycle, options.pipelined, options.depth))
                return failed(t);
        }
    }

    std::printf("== host link as a user runs it: gorvy, the host and a raw peer, processes of "
                "their own, all on CPU %d ==\n",
                cpu);
    std::printf("ping-pong: cycle = write inControlA, write inControlB, read outControl; "
                "%d rounds of one block per peer (order rotating), %d timed cycles a block after "
                "%d untimed\n",
                options.rounds, options.cycles, kWarmUpCycles);
    std::printf("%-22s %10s %9s %9s %9s %9s %11s %11s\n", "per cycle, us", "median(*)", "mean",
                "p99", "max", "cycles", "peer CPU", "host CPU");
    for (const Timed &t : timed) {
        const double count = double(t.cycleUs.size());
        std::printf("%-22s %10.2f %9.2f %9.2f %9.1f %9zu %11.2f %11.2f\n", t.peer->label().c_str(),
                    median(t.blockMedianUs), mean(t.cycleUs), percentile(t.cycleUs, 0.99),
                    *std::max_element(t.cycleUs.begin(), t.cycleUs.end()), t.cycleUs.size(),
                    double(t.peerNs) * kUsPerNs / count, double(t.hostNs) * kUsPerNs / count);
    }
    std::printf("(*) the median over the blocks of each block's median cycle; CPU: time on a CPU "
                "per cycle, of the peer and of this host\n");
    for (size_t i = 0; i + 1 < n; ++i) {
        const Timed &t = timed[i];
        std::vector<double> perRound;
        for (size_t r = 0; r < t.blockMedianUs.size(); ++r)
            perRound.push_back(t.blockMedianUs[r] / raw.blockMedianUs[r]);
        std::printf("ratio %s / raw peer: %.2f (rounds: %.2f to %.2f); p99 %.2f; mean %.2f\n",
                    t.peer->label().c_str(), median(t.blockMedianUs) / median(raw.blockMedianUs),
                    *std::min_element(perRound.begin(), perRound.end()),
                    *std::max_element(perRound.begin(), perRound.end()),
                    percentile(t.cycleUs, 0.99) / percentile(raw.cycleUs, 0.99),
                    mean(t.cycleUs) / mean(raw.cycleUs));
    }
    std::printf("\npipelined: %d in flight, topped up when %d have come back; %d runs of %d "
                "requests per peer (order rotating), each after %d untimed\n",
                options.depth, options.depth / 2, options.pipelinedRuns, options.pipelined,
                kPipelinedWarmUp);
    std::printf("%-22s %13s %11s %11s %11s %11s\n", "requests/s", "median", "min", "max",
                "peer CPU", "host CPU");
    for (const Timed &t : timed) {
        const double requests = double(options.pipelined) * double(t.perSecond.size());
        std::printf("%-22s %13.0f %11.0f %11.0f %11.3f %11.3f\n", t.peer->label().c_str(),
                    median(t.perSecond), *std::min_element(t.perSecond.begin(), t.perSecond.end()),
                    *std::max_element(t.perSecond.begin(), t.perSecond.end()),
                    double(t.pipelinedPeerNs) * kUsPerNs / requests,
                    double(t.pipelinedHostNs) * kUsPerNs / requests);
    }
    std::printf("(CPU: microseconds on a CPU per request, of the peer and of this host)\n");
    for (size_t i = 0; i + 1 < n; ++i)
        std::printf("ratio %s / raw peer: %.2f\n", timed[i].peer->label().c_str(),
                    median(timed[i].perSecond) / median(raw.perSecond));

    double perRead = -1, perWrite = -1;
    if (!counted.empty()) {
        std::printf("\nheap allocations per request inside gorvy in steady state, counted by "
                    "the preloaded allocation counter: %d batches of %d requests of each kind, "
                    "after %d\n",
                    kAllocBatches, std::max(1, options.allocRequests / kAllocBatches),
                    kAllocWarmUpRequests);
        std::printf("  %-36s %8s %8s %8s %8s %8s %8s %8s\n", "per request", "all", "fewest",
                    "malloc", "calloc", "realloc", "aligned", "free");
        for (size_t i = 0; i < counted.size(); ++i) {
            std::printf("%s\n", counted[i].label.c_str());
            double read = -1, write = -1;
            if (!countAllocations(*counted[i].peer, *counted[i].counters, cycle,
                                  options.allocRequests, options.depth, &read, &write)) {
                std::fprintf(stderr, "host link benchmark failed: %s\n",
                             counted[i].peer->error().c_str());
                return kExitFailed;
            }
            if (i == 0) {
                perRead = read;
                perWrite = write;
            }
        }
        std::printf("  (all: over every batch; fewest: in the batch with the fewest. Work that "
                    "runs by the clock, such as the window's refresh at most every %d ms, lands "
                    "in some batches; work per request lands in all)\n",
                    kWindowRefreshMs);
    }

    std::printf("\n");
    const double pingPongRatio = median(module.blockMedianUs) / median(raw.blockMedianUs);
    const double p99 = percentile(module.cycleUs, 0.99);
    const double maxCycle = *std::max_element(module.cycleUs.begin(), module.cycleUs.end());
    const double pipelinedRatio = median(module.perSecond) / median(raw.perSecond);
    printGoal(format("host link: gorvy's ping-pong cycle at most %.2f x the raw peer's (median of "
                     "blocks)",
                     kPingPongRatioGoal),
              format("%.2f", pingPongRatio), pingPongRatio <= kPingPongRatioGoal);
    printGoal(format("host link: 99th percentile of gorvy's cycle under %.0f us", kP99GoalUs),
              format("%.1f us", p99), p99 < kP99GoalUs);
    printGoal(format("host link: no stalled round trip (every cycle under %.0f us)", kStallUs),
              format("max %.1f us", maxCycle), maxCycle < kStallUs);
    printGoal(format("host link: pipelined requests/s at least %.2f x the raw peer's",
                     kPipelinedRatioGoal),
              format("%.2f", pipelinedRatio), pipelinedRatio >= kPipelinedRatioGoal);
    if (perRead >= 0) {
        printGoal("host link: no heap allocation per request in steady state, Read outControl "
                  "(fewest in a batch)",
                  format("%.2f per request", perRead), perRead == 0);
        printGoal("host link: no heap allocation per request in steady state, Write inControlA "
                  "(fewest in a batch)",
                  format("%.2f per request", perWrite), perWrite == 0);
    }
    run.stop();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gorvy-bench-linkhost"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The host link as a user runs it: starts gorvy (offscreen, and once more with "
        "QT_NO_GLIB=0) and a raw peer as processes of their own on one CPU, and measures "
        "ping-pong cycles, pipelined requests and heap allocations per request. Needs the "
        "port gorvy connects to (8080) of its own: run it through bench/host-link.sh."));
    parser.addHelpOption();
    parser.addOption(
        {QStringLiteral("gorvy"), QStringLiteral("The gorvy executable."), QStringLiteral("PATH")});
    parser.addOption({QStringLiteral("raw-peer"),
                      QStringLiteral("The gorvy-bench-rawpeer executable."),
                      QStringLiteral("PATH")});
    parser.addOption({QStringLiteral("alloc-shim"),
                      QStringLiteral("The allocation-counting library to preload into two more "
                                     "gorvy processes; without it, no allocation figures."),
                      QStringLiteral("PATH")});
    parser.addOption({QStringLiteral("work-dir"),
                      QStringLiteral("Where the peers' logs and the counter files go (default: a "
                                     "temporary folder, removed when the run worked)."),
                      QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("gorvy-wrapper"),
                      QStringLiteral("A command (words separated by spaces) to start the timed "
                                     "gorvy processes under, such as a profiler."),
                      QStringLiteral("COMMAND")});
    parser.addOption({QStringLiteral("no-glib"),
                      QStringLiteral("Leave out gorvy with GLib's event dispatcher (QT_NO_GLIB=0).")});
    const cli::NumberOption numbers[] = {
        {QStringLiteral("port"), QStringLiteral("N"), QStringLiteral("The port to listen on, where gorvy connects (default %1)."), kDefaultPort, 1, 65535},
        {QStringLiteral("cpu"), QStringLiteral("N"), QStringLiteral("The CPU to pin everything to (default: the last one allowed)."), -1, -1, CPU_SETSIZE - 1},
        {QStringLiteral("cycles"), QStringLiteral("N"), QStringLiteral("Timed cycles per block (default %1)."), kDefaultCycles, 1, kMaxCount},
        {QStringLiteral("rounds"), QStringLiteral("N"), QStringLiteral("Rounds of one block per peer (default %1)."), kDefaultRounds, 1, kMaxCount},
        {QStringLiteral("pipelined"), QStringLiteral("N"), QStringLiteral("Requests per pipelined run (default %1)."), kDefaultPipelined, 1, kMaxCount},
        {QStringLiteral("pipelined-runs"), QStringLiteral("N"), QStringLiteral("Pipelined runs per peer (default %1)."), kDefaultPipelinedRuns, 1, kMaxCount},
        {QStringLiteral("depth"), QStringLiteral("N"), QStringLiteral("Requests in flight when pipelined (default %1)."), kDefaultDepth, 1, 4096},
        {QStringLiteral("alloc-requests"), QStringLiteral("N"), QStringLiteral("Counted requests of each kind (default %1)."), kDefaultAllocRequests, 1, kMaxCount},
    };
    for (const cli::NumberOption &option : numbers)
        parser.addOption(option.declaration());
    parser.process(app);

    Options options;
    options.gorvy = parser.value(QStringLiteral("gorvy")).toStdString();
    options.rawPeer = parser.value(QStringLiteral("raw-peer")).toStdString();
    options.allocShim = parser.value(QStringLiteral("alloc-shim")).toStdString();
    options.glibPeer = !parser.isSet(QStringLiteral("no-glib"));
    for (const QString &word :
         parser.value(QStringLiteral("gorvy-wrapper")).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        options.gorvyWrapper.push_back(word.toStdString());
    options.port = int(numbers[0].value(parser));
    options.cpu = int(numbers[1].value(parser));
    options.cycles = int(numbers[2].value(parser));
    options.rounds = int(numbers[3].value(parser));
    options.pipelined = int(numbers[4].value(parser));
    options.pipelinedRuns = int(numbers[5].value(parser));
    options.depth = int(numbers[6].value(parser));
    options.allocRequests = int(numbers[7].value(parser));
    if (options.gorvy.empty() || options.rawPeer.empty()) {
        std::fprintf(stderr,
                     "gorvy-bench-linkhost: --gorvy and --raw-peer are needed (see --help)\n");
        return cli::kExitUsage;
    }
    // Whole cycles only, so that a peer's next request is always a cycle's first.
    options.pipelined = std::max(1, options.pipelined / kRequestsPerCycle) * kRequestsPerCycle;

    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, endChildrenAndRaise);
    const int cpu = pinToOneCpu(options.cpu);
    if (cpu < 0) {
        std::fprintf(stderr, "gorvy-bench-linkhost: cannot pin to one CPU\n");
        return kExitFailed;
    }
    std::unique_ptr<QTemporaryDir> temporary;
    const bool ownWorkDir = parser.value(QStringLiteral("work-dir")).isEmpty();
    if (ownWorkDir) {
        temporary = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                    QStringLiteral("/gorvy-linkhost.XXXXXX"));
        if (!temporary->isValid()) {
            std::fprintf(stderr, "gorvy-bench-linkhost: cannot create a temporary folder\n");
            return kExitFailed;
        }
        options.workDir = temporary->path().toStdString();
    } else {
        options.workDir = parser.value(QStringLiteral("work-dir")).toStdString();
        QDir().mkpath(QString::fromStdString(options.workDir));
    }
    const int result = measure(options, cpu);
    if (result != 0 && temporary) {
        temporary->setAutoRemove(false);
        std::fprintf(stderr, "logs kept in %s\n", options.workDir.c_str());
    }
    return result;
}
