// gorvy-loadhost: a host for load and fault runs. It listens on the loopback,
// accepts the module, checks its Hello and then keeps a fixed number of
// requests of a scenario in flight (by default cycles of write "inControlA",
// write "inControlB", read "outControl"; see CommandSchedule), checking that
// every Reply comes in request order and carries what it must. With
// --module-pid it samples the module's resident memory and open descriptors
// as it goes. Prints one line per event of interest on stdout; exits 0 when
// every check held.

#include "cmdline/cmdline.h"
#include "commandschedule.h"
#include "procstats.h"
#include "zutools/moduledescription.h"
#include "zutools/zuwire.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using loadtest::CommandSchedule;

namespace {

// Defaults and limits used by the option table and by Options. kDefaultRequests is also the base
// of the warm-up share: 10 percent of 1000000 puts the memory baseline at 100000 replies.
constexpr quint16 kDefaultPort = 8080;
constexpr qint64 kDefaultRequests = 1000000;
constexpr int kDefaultInFlight = 64;             // requests sent and not yet answered
constexpr int kMaxInFlight = 65536;
constexpr int kDefaultAcceptTimeoutS = 30;       // for the module to connect and greet
constexpr int kDefaultReplyTimeoutS = 10;        // longest wait for the next reply
constexpr int kDefaultMaxSeconds = 1800;         // the whole run
constexpr qint64 kDefaultSampleEvery = 10000;    // replies between two memory samples
constexpr int kDefaultWarmupPercent = 10;        // of the requests, before the memory baseline
constexpr qint64 kDefaultRssBoundKiB = 512;      // growth allowed after the warm-up
constexpr int kDefaultProgressMs = 1000;         // between two progress lines
constexpr int kDefaultTextBytes = 1000000;       // the text of the read-burst scenario
constexpr int kMaxTextBytes = 1048000;           // what one Write still carries
// Upper limit of one poll() wait. The deadlines are checked between waits, so a timeout can be
// noticed about this much late, and a silent peer cannot stall the loops for longer.
constexpr int kPollSliceMs = 100;
constexpr int kReadChunkBytes = 64 * 1024;
constexpr int kListenBacklog = 4;
// Compared for equality in handleHello, so a module that greets with a higher or lower version is
// refused alike.
constexpr quint16 kProtocolVersion = 1;
const char kModuleName[] = "Gorvy";

// The codes 3 and 4 are told apart by calling scripts and are listed in the help text of
// parseOptions; change both together. finish() prints PASS for kExitPass and FAIL for the others,
// a busy port included.
constexpr int kExitPass = cli::kExitOk;
constexpr int kExitFail = cli::kExitFailed;
constexpr int kExitPortBusy = 3;
constexpr int kExitNoModule = 4;

// Wall clock time, printed in the at= fields so that lines can be matched with other logs.
// Timeouts use the QElapsedTimer of main instead, which does not jump when the system time is set.
qint64 epochMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The attribute makes the compiler check the arguments against the format. A qint64 goes with
// %lld, and the narrower port numbers are cast to uint for %u.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    std::fputs("loadhost: ", stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    // Flushes after each line, so that a reader at the other end of a pipe sees it at once even if
    // the run is killed later.
    std::fflush(stdout);
}

// Ends the process from wherever it is called, which is why callers have no error path behind it.
// std::exit does not unwind the stack: the destructors of Listener and Session do not run, and the
// kernel closes their sockets.
[[noreturn]] void finish(int code, const QString &message)
{
    std::fprintf(stdout, "loadhost: %s: %s\n", code == kExitPass ? "PASS" : "FAIL", qUtf8Printable(message));
    std::fflush(stdout);
    std::exit(code);
}

// The settings of the command line, with their defaults.
struct Options
{
    quint16 port = kDefaultPort;
    qint64 requests = kDefaultRequests; // 0: until killed or --max-seconds
    int inFlight = kDefaultInFlight;
    int acceptTimeoutS = kDefaultAcceptTimeoutS;
    int replyTimeoutS = kDefaultReplyTimeoutS;
    int maxSeconds = kDefaultMaxSeconds;
    // 0 stands for no process: connections of any local process are accepted and nothing is
    // sampled.
    pid_t modulePid = 0;
    qint64 sampleEvery = kDefaultSampleEvery;
    int warmupPercent = kDefaultWarmupPercent;
    qint64 rssBoundKiB = kDefaultRssBoundKiB;
    int progressMs = kDefaultProgressMs;
    quint32 seed = 1;
    CommandSchedule::Scenario scenario = CommandSchedule::Motor;
    int textBytes = kDefaultTextBytes;
    qint64 peakRssBoundKiB = 0; // 0: not checked
};

// The options, declared once: what --help shows and how each is read.
const cli::NumberOption kPortOption{QStringLiteral("port"),
                                    QStringLiteral("port"),
                                    QStringLiteral("TCP port to listen on (default %1)."),
                                    kDefaultPort,
                                    1,
                                    65535};
// The upper bound stays below 2^32 (4294967296), so in a counted run the 32-bit request ids that
// handleReply expects, 1 to n, do not wrap.
const cli::NumberOption kRequestsOption{
    QStringLiteral("requests"),
    QStringLiteral("n"),
    QStringLiteral("Requests to send; 0 runs until killed or --max-seconds (default %1)."),
    kDefaultRequests,
    0,
    4000000000LL};
// At least 1, since with 0 fillPipeline would never send a request and the run would end in the
// reply timeout.
const cli::NumberOption kInFlightOption{
    QStringLiteral("in-flight"),
    QStringLiteral("n"),
    QStringLiteral("Requests sent ahead of their replies (default %1)."),
    kDefaultInFlight,
    1,
    kMaxInFlight};
const cli::NumberOption kAcceptTimeoutOption{
    QStringLiteral("accept-timeout"),
    QStringLiteral("s"),
    QStringLiteral("Seconds to wait for the module's Hello (default %1)."),
    kDefaultAcceptTimeoutS,
    1,
    3600};
const cli::NumberOption kReplyTimeoutOption{
    QStringLiteral("reply-timeout"),
    QStringLiteral("s"),
    QStringLiteral("Seconds to wait for the next reply (default %1)."),
    kDefaultReplyTimeoutS,
    1,
    3600};
const cli::NumberOption kMaxSecondsOption{
    QStringLiteral("max-seconds"),
    QStringLiteral("s"),
    QStringLiteral("Seconds the whole run may take (default %1)."),
    kDefaultMaxSeconds,
    1,
    86400};
const cli::NumberOption kModulePidOption{
    QStringLiteral("module-pid"),
    QStringLiteral("pid"),
    QStringLiteral("The module's process: only its connection is served, and its memory and "
                   "descriptors are sampled."),
    0,
    0,
    1 << 30};
// The lower bound of 1 matters: handleReply divides by this value to find the replies at which to
// sample.
const cli::NumberOption kSampleEveryOption{
    QStringLiteral("sample-every"),
    QStringLiteral("n"),
    QStringLiteral("Replies between two samples of the module's memory (default %1)."),
    kDefaultSampleEvery,
    1,
    1000000000LL};
// The cap of 90 leaves at least a tenth of the requests to be measured against the baseline.
const cli::NumberOption kWarmupPercentOption{
    QStringLiteral("warmup-percent"),
    QStringLiteral("percent"),
    QStringLiteral("Share of the requests before the memory baseline is taken (default %1)."),
    kDefaultWarmupPercent,
    0,
    90};
const cli::NumberOption kRssBoundOption{
    QStringLiteral("rss-bound"),
    QStringLiteral("kib"),
    QStringLiteral("KiB the module's resident memory may grow after the warm-up (default %1)."),
    kDefaultRssBoundKiB,
    0,
    1 << 30};
// An interval under kPollSliceMs is kept only while traffic wakes the loop; with a quiet
// connection the lines come at the pace of the poll slices.
const cli::NumberOption kProgressMsOption{
    QStringLiteral("progress-ms"),
    QStringLiteral("ms"),
    QStringLiteral("Milliseconds between progress lines (default %1)."),
    kDefaultProgressMs,
    10,
    3600000};
const QCommandLineOption kScenarioOption(QStringLiteral("scenario"),
                                         QStringLiteral("motor, read-burst or meta-numbers (default motor)."),
                                         QStringLiteral("name"), QStringLiteral("motor"));
const cli::NumberOption kTextBytesOption{
    QStringLiteral("text-bytes"),
    QStringLiteral("n"),
    QStringLiteral("Length of the read-burst scenario's text (default %1)."),
    kDefaultTextBytes,
    1,
    kMaxTextBytes};
const cli::NumberOption kPeakRssBoundOption{
    QStringLiteral("peak-rss-bound"),
    QStringLiteral("kib"),
    QStringLiteral("KiB the module's highest resident memory (VmHWM) may reach; 0 does not check it "
                   "(default %1)."),
    0,
    0,
    1 << 30};
const cli::NumberOption kSeedOption{QStringLiteral("seed"),
                                    QStringLiteral("n"),
                                    QStringLiteral("Seed of the values written (default %1)."),
                                    1,
                                    0,
                                    4294967295LL};

// Reads the command line into Options. parser.process() itself ends the program for --help and for
// unknown options, so what follows sees a parsed command line.
Options parseOptions(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A host for load and fault runs: listens on 127.0.0.1, accepts the module, checks its\n"
        "Hello, then keeps requests in flight and checks every Reply: request order, status,\n"
        "result and the data read back. Scenarios: motor (write inControlA, write inControlB,\n"
        "read outControl, over and over: the motor frame read back), read-burst (a long text\n"
        "written into Text4 of outControl, then read back by every other request, all in\n"
        "flight at once), meta-numbers (one-byte writes under a new meta number each, from 32\n"
        "on).\n"
        "Exit status: 0 all checks held, 1 a check failed, 2 bad arguments, 3 the port is in\n"
        "use, 4 no module connected in time."));
    parser.addHelpOption();
    parser.addOption(kScenarioOption);
    // An option must be in this list as well as read below: QCommandLineParser rejects an option
    // that was not added as unknown.
    for (const cli::NumberOption *option :
         {&kPortOption, &kRequestsOption, &kInFlightOption, &kAcceptTimeoutOption,
          &kReplyTimeoutOption, &kMaxSecondsOption, &kModulePidOption, &kSampleEveryOption,
          &kWarmupPercentOption, &kRssBoundOption, &kProgressMsOption, &kSeedOption,
          &kTextBytesOption, &kPeakRssBoundOption})
        parser.addOption(option->declaration());
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        cli::fail(cli::kExitUsage,
                  QStringLiteral("takes no arguments besides options (see --help)"));

    // The casts narrow qint64 values, and the bounds declared with the options fit the target
    // types: 65535 for quint16, 4294967295 for quint32. Raising a bound means checking its cast
    // here.
    Options o;
    o.port = quint16(kPortOption.value(parser));
    o.requests = kRequestsOption.value(parser);
    o.inFlight = int(kInFlightOption.value(parser));
    o.acceptTimeoutS = int(kAcceptTimeoutOption.value(parser));
    o.replyTimeoutS = int(kReplyTimeoutOption.value(parser));
    o.maxSeconds = int(kMaxSecondsOption.value(parser));
    o.modulePid = pid_t(kModulePidOption.value(parser));
    o.sampleEvery = kSampleEveryOption.value(parser);
    o.warmupPercent = int(kWarmupPercentOption.value(parser));
    o.rssBoundKiB = kRssBoundOption.value(parser);
    o.progressMs = int(kProgressMsOption.value(parser));
    o.seed = quint32(kSeedOption.value(parser));
    // The name is looked up before the run starts, so a misspelt scenario ends with the usage
    // status and opens no socket.
    if (!loadtest::CommandSchedule::scenarioByName(parser.value(kScenarioOption), &o.scenario))
        cli::fail(cli::kExitUsage,
                  QStringLiteral("--scenario expects motor, read-burst or meta-numbers, got '%1'")
                      .arg(parser.value(kScenarioOption)));
    o.textBytes = int(kTextBytesOption.value(parser));
    o.peakRssBoundKiB = kPeakRssBoundOption.value(parser);
    return o;
}

// The listening socket on 127.0.0.1. A port that another socket listens on
// is reported as busy; SO_REUSEADDR only lets it bind over connections of an
// earlier run that linger in TIME_WAIT.
class Listener
{
public:
    explicit Listener(quint16 port)
        : m_port(port)
    {
        // Non-blocking, because a connection reported by poll() may be gone again before accept4()
        // takes it; a blocking socket would then hang past the deadline.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0)
            finish(kExitFail, QStringLiteral("cannot create a socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) < 0) {
            // Saved first, because the calls that build the message may change errno.
            const int error = errno;
            if (error == EADDRINUSE)
                finish(kExitPortBusy,
                       QStringLiteral("port %1 on 127.0.0.1 is in use (another host, a test or another "
                                      "run listens there); try again when it is free")
                           .arg(port));
            finish(kExitFail, QStringLiteral("cannot bind 127.0.0.1:%1: %2").arg(port).arg(QString::fromLocal8Bit(std::strerror(error))));
        }
        if (::listen(m_fd, kListenBacklog) < 0)
            finish(kExitFail, QStringLiteral("cannot listen: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    ~Listener() { ::close(m_fd); }
    Q_DISABLE_COPY(Listener)

    // The next connection, or -1 when the deadline passed. With a module pid,
    // connections of other processes are closed and not counted.
    int accept(const QElapsedTimer &clock, qint64 deadlineMs, pid_t modulePid, quint16 *peerPort)
    {
        // The deadline is a reading of the shared clock, not a duration from this call. A failed
        // poll() or accept4() just leads to another turn until it passes.
        while (clock.elapsed() < deadlineMs) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, kPollSliceMs) <= 0)
                continue;
            sockaddr_in peer{};
            socklen_t length = sizeof(peer);
            // The flags are given again because on Linux an accepted socket does not inherit
            // non-blocking mode from the listening one. Session depends on it: flush() and
            // receive() expect EAGAIN instead of a wait.
            const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            const quint16 port = ntohs(peer.sin_port);
            // The peer's port is the local port of the connecting process, so the pair (port,
            // m_port) identifies the connection to look for in that process. A refused connection
            // does not extend the deadline.
            if (modulePid > 0 && !loadtest::ownsTcpConnection(modulePid, port, m_port)) {
                say("ignored a connection from 127.0.0.1:%u: not process %d's", uint(port), int(modulePid));
                ::close(fd);
                continue;
            }
            *peerPort = port;
            // The caller owns the descriptor from here on; main hands it to Session, which closes
            // it.
            return fd;
        }
        return -1;
    }

private:
    int m_fd = -1;
    quint16 m_port;
};

// Checks the module's description: the motor component and its three objects.
bool describesMotorComponent(const QByteArray &json, QString *why)
{
    zu::ModuleDescription description;
    if (!zu::ModuleDescription::fromJson(json, description, why))
        return false;
    if (description.module != QLatin1String(kModuleName)) {
        *why = QStringLiteral("the description names no module \"%1\"").arg(QLatin1String(kModuleName));
        return false;
    }
    const zu::ModuleDescription::Component *component =
        description.findComponent(CommandSchedule::kMotorComponentId);
    if (!component) {
        *why = QStringLiteral("the description has no component with id 0x%1")
                   .arg(CommandSchedule::kMotorComponentId, 8, 16, QLatin1Char('0'));
        return false;
    }
    // The list comparison covers number, order and spelling: the same three names in another
    // order, or a fourth object, fail the check, and the message then lists what was found.
    QStringList names;
    for (const zu::ModuleDescription::Object &object : component->objects)
        names << object.name;
    if (names == QStringList{QStringLiteral("inControlA"), QStringLiteral("inControlB"), QStringLiteral("outControl")})
        return true;
    *why = QStringLiteral("the motor component has the objects %1").arg(names.join(QLatin1Char(',')));
    return false;
}

// The module's memory and descriptors over the run.
struct Samples
{
    qint64 rssStartKiB = -1;  // at the Hello
    qint64 rssWarmKiB = -1;   // at the end of the warm-up: the baseline
    qint64 rssMaxKiB = -1;    // the highest after the warm-up
    qint64 rssLastKiB = -1;
    qint64 rssPeakKiB = -1;   // VmHWM at the last sample: the highest since the module started
    int fdsStart = -1;
    int fdsLast = -1;
    int taken = 0;
};

// One connection to the module: reads its Hello, then pipelines the
// schedule's requests and checks their replies in order.
class Session
{
public:
    // Takes over the descriptor, but keeps references to the options and the clock, so both must
    // outlive the session; in main they are declared before it.
    Session(int fd, const Options &options, const QElapsedTimer &clock)
        : m_fd(fd)
        , m_options(options)
        , m_clock(clock)
        , m_schedule(options.seed, options.scenario, options.textBytes)
    {
        // Turns off Nagle's algorithm, so a small request goes out at once instead of waiting for
        // the acknowledgement of earlier data.
        const int on = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        m_lastProgressMs = clock.elapsed();
        // 1000000 requests at 10 percent give 100000 replies. An unlimited run has 0 requests
        // here, so its warm-up is 0 and its first sample becomes the baseline.
        m_warmupReplies = options.requests * options.warmupPercent / 100;
    }
    ~Session() { ::close(m_fd); }
    Q_DISABLE_COPY(Session)

    void run(qint64 helloDeadlineMs)
    {
        // Counted from the start of the clock in main, so the wait for the module is part of it.
        const qint64 limitMs = qint64(m_options.maxSeconds) * 1000;
        // One buffer for the whole run. It needs no initial contents because receive() passes on
        // just the bytes that read() filled.
        QByteArray chunk(kReadChunkBytes, Qt::Uninitialized);
        for (;;) {
            if (m_greeted)
                fillPipeline();
            // Tested ahead of the time limits, so a run whose last reply has arrived is not failed
            // for crossing a limit in the same turn.
            if (m_options.requests > 0 && m_answered == m_options.requests)
                return;
            const qint64 now = m_clock.elapsed();
            if (!m_greeted && now > helloDeadlineMs)
                finish(kExitNoModule, QStringLiteral("the module connected but sent no Hello in time"));
            // m_lastReplyMs is set by the Hello and by each checked reply. Events do not touch it,
            // so a module that sends events but no replies still runs into this timeout.
            if (m_greeted && now - m_lastReplyMs > qint64(m_options.replyTimeoutS) * 1000)
                finish(kExitFail, QStringLiteral("no reply for %1 s: %2 answered, %3 in flight")
                                      .arg(m_options.replyTimeoutS).arg(m_answered).arg(m_expected.size()));
            if (now > limitMs) {
                // With no request count the time limit is the normal end: the process reports and
                // exits here, and run() does not return to main.
                if (m_options.requests == 0) {
                    report();
                    finish(kExitPass, QStringLiteral("time limit of %1 s reached; %2 requests answered in order")
                                          .arg(m_options.maxSeconds).arg(m_answered));
                }
                finish(kExitFail, QStringLiteral("time limit of %1 s reached after %2 of %3 replies")
                                      .arg(m_options.maxSeconds).arg(m_answered).arg(m_options.requests));
            }
            if (m_greeted && now - m_lastProgressMs >= m_options.progressMs) {
                m_lastProgressMs = now;
                say("progress answered=%lld in_flight=%d rss_kib=%lld at=%lld", m_answered,
                    int(m_expected.size()), m_samples.rssLastKiB, epochMs());
            }

            // POLLOUT is asked for just while bytes are waiting. A socket with room in its send
            // buffer is ready at once, so asking for it with nothing to send would turn the wait
            // into a busy loop.
            pollfd p{m_fd, short(POLLIN | (pendingOut() > 0 ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, kPollSliceMs) <= 0)
                continue;
            if (p.revents & POLLOUT)
                flush();
            // POLLHUP and POLLERR go to receive() too: data still buffered is read first, and
            // read() then gives the end of the stream or the error to report.
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                receive(chunk);
        }
    }

    void report()
    {
        // Time since the first request was queued, so waiting for the module does not lower the
        // rate: 1000000 replies in 50 seconds give rate=20000. Without a request both values are
        // 0, which also avoids the division.
        const double seconds = m_firstRequestMs >= 0 ? (m_clock.elapsed() - m_firstRequestMs) / 1000.0 : 0.0;
        say("done requests=%lld seconds=%.2f rate=%.0f reply_mib=%.1f events=%d rss_start_kib=%lld "
            "rss_warm_kib=%lld rss_max_kib=%lld rss_end_kib=%lld rss_peak_kib=%lld fds_start=%d fds_end=%d "
            "samples=%d",
            m_answered, seconds, seconds > 0 ? m_answered / seconds : 0.0, double(m_replyBytes) / (1 << 20),
            m_events, m_samples.rssStartKiB, m_samples.rssWarmKiB, m_samples.rssMaxKiB, m_samples.rssLastKiB,
            m_samples.rssPeakKiB, m_samples.fdsStart, m_samples.fdsLast, m_samples.taken);
    }

    // For main, once run() has returned. It needs a module pid, and like the periodic samples it
    // ends the run as failed if the process can no longer be read.
    void sampleNow() { sample(); }
    const Samples &samples() const { return m_samples; }
    qint64 answered() const { return m_answered; }

private:
    int pendingOut() const { return m_out.size() - m_outOffset; }

    // Queues requests until inFlight replies are outstanding or the count is reached, then sends
    // what the socket takes. With 64 in flight, three checked replies make room for three more
    // requests on the next turn of run(). A request counts as in flight from the moment it is
    // queued, even if its bytes still wait in m_out.
    void fillPipeline()
    {
        while (int(m_expected.size()) < m_options.inFlight
               && (m_options.requests == 0 || m_sent < m_options.requests)) {
            // A step taken from the schedule is kept in m_next when it cannot go out yet. Calling
            // next() again instead would drop it and break the sequence of requests.
            if (!m_next)
                m_next = m_schedule.next();
            // Such a step waits until the replies to all earlier requests are in. The step stays
            // in m_next, and later turns of run() try it again.
            if (m_next->afterAnswers && !m_expected.empty())
                break;
            zu::wire::appendMessage(m_out, m_next->request);
            // Pushed in the same order as the requests are queued; handleReply relies on this when
            // it compares a reply with the front. The data is moved out, so the step is spent and
            // is reset next.
            m_expected.push_back(std::move(m_next->expectedData));
            m_next.reset();
            ++m_sent;
        }
        if (m_firstRequestMs < 0 && m_sent > 0)
            m_firstRequestMs = m_clock.elapsed();
        // Called even when nothing was added, since bytes of earlier turns may still be waiting.
        flush();
    }

    // Sends from m_outOffset until the buffer is empty or the socket is full. In the second case
    // the offset stays where it is, later requests are appended behind the rest, and run() waits
    // for POLLOUT.
    void flush()
    {
        while (pendingOut() > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, reported
            // through lost(). Without it SIGPIPE would end the process with no result line.
            const ssize_t n = ::send(m_fd, m_out.constData() + m_outOffset, size_t(pendingOut()), MSG_NOSIGNAL);
            if (n > 0) {
                m_outOffset += int(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            lost(QString::fromLocal8Bit(std::strerror(n < 0 ? errno : EPIPE)));
        }
        // Reached once all bytes are out. Buffer and offset must be reset together, because
        // pendingOut() is their difference.
        m_out.clear();
        m_outOffset = 0;
    }

    // Does one read and handles each message it completes. A message may be split over several
    // reads: the decoder keeps the incomplete part and answers NeedMore until the rest is
    // appended. What replies free in the pipeline is refilled on the next turn of run().
    void receive(QByteArray &chunk)
    {
        const ssize_t n = ::read(m_fd, chunk.data(), size_t(chunk.size()));
        if (n == 0)
            lost(QStringLiteral("the module closed the connection"));
        if (n < 0) {
            // Not errors: the loop in run() polls again and comes back when there is data.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            lost(QString::fromLocal8Bit(std::strerror(errno)));
        }
        m_decoder.append(chunk.constData(), int(n));
        KMRPacket packet;
        QString error;
        for (;;) {
            switch (m_decoder.next(packet, &error)) {
            case zu::wire::StreamDecoder::NeedMore:
                return;
            case zu::wire::StreamDecoder::Fatal:
                finish(kExitFail, QStringLiteral("unreadable stream from the module: %1").arg(error));
            case zu::wire::StreamDecoder::MessageReady:
                handle(packet);
                // Leaves the switch, not the loop, so the next message of the same chunk is
                // decoded.
                break;
            }
        }
    }

    // Declared noreturn because flush() and receive() go on as if the error branch were left for
    // good; receive() would otherwise pass a length of 0 or -1 to the decoder.
    [[noreturn]] void lost(const QString &why)
    {
        finish(kExitFail, QStringLiteral("connection to the module lost (%1) after %2 replies, %3 in flight")
                              .arg(why).arg(m_answered).arg(m_expected.size()));
    }

    // Sorts messages by type. The Hello must come first, since an Event or a Reply before it fails
    // the run. Events are parsed to check their form and counted, but their contents are not
    // compared with anything.
    void handle(const KMRPacket &packet)
    {
        using namespace zu::wire;
        switch (packet.type) {
        case Hello:
            handleHello(packet.body);
            return;
        case Event: {
            EventMessage event;
            if (!m_greeted || !parseEvent(packet.body, event))
                finish(kExitFail, m_greeted ? QStringLiteral("malformed Event") : QStringLiteral("an Event before the Hello"));
            ++m_events;
            return;
        }
        case Reply:
            handleReply(packet.body);
            return;
        default:
            finish(kExitFail, QStringLiteral("unexpected message type 0x%1 from the module")
                                  .arg(packet.type, 2, 16, QLatin1Char('0')));
        }
    }

    void handleHello(const QByteArray &body)
    {
        zu::wire::HelloMessage hello;
        if (m_greeted)
            finish(kExitFail, QStringLiteral("a second Hello after %1 replies").arg(m_answered));
        if (!zu::wire::parseHello(body, hello))
            finish(kExitFail, QStringLiteral("malformed Hello"));
        if (hello.version != kProtocolVersion || hello.moduleName != QLatin1String(kModuleName))
            finish(kExitFail, QStringLiteral("Hello of module \"%1\", version %2; expected \"%3\", version %4")
                                  .arg(hello.moduleName).arg(hello.version).arg(QLatin1String(kModuleName)).arg(kProtocolVersion));
        QString why;
        if (!describesMotorComponent(hello.description, &why))
            finish(kExitFail, QStringLiteral("unexpected description: %1").arg(why));
        // From here on run() sends requests. The reply timeout also starts now; counted from 0 it
        // would include the time the module took to connect.
        m_greeted = true;
        m_lastReplyMs = m_clock.elapsed();
        if (m_options.modulePid > 0) {
            // The start values are taken before the first request goes out. The descriptor count
            // is what main compares with the count at the end.
            m_samples.rssStartKiB = m_samples.rssLastKiB = loadtest::residentKiB(m_options.modulePid);
            m_samples.fdsStart = m_samples.fdsLast = loadtest::openDescriptorCount(m_options.modulePid);
        }
        say("hello module=%s after_ms=%lld at=%lld rss_kib=%lld fds=%d", qUtf8Printable(hello.moduleName),
            m_clock.elapsed(), epochMs(), m_samples.rssStartKiB, m_samples.fdsStart);
    }

    // Checks one reply against the oldest outstanding request. The order of the tests matters: the
    // queue must be known to hold an entry before front() is read.
    void handleReply(const QByteArray &body)
    {
        zu::wire::ReplyMessage reply;
        if (!m_greeted)
            finish(kExitFail, QStringLiteral("a Reply before the Hello"));
        if (!zu::wire::parseReply(body, reply))
            finish(kExitFail, QStringLiteral("malformed Reply after %1 replies").arg(m_answered));
        // Ids are expected to start at 1 and rise by one: after 41 checked replies the next one
        // must answer request 42. A skipped, repeated or swapped reply therefore fails at once.
        const quint32 expectedId = quint32(m_answered + 1);
        if (m_expected.empty())
            finish(kExitFail, QStringLiteral("Reply to request %1, which was never sent or already answered").arg(reply.requestId));
        if (reply.requestId != expectedId)
            finish(kExitFail, QStringLiteral("Reply out of order: expected request %1, got %2").arg(expectedId).arg(reply.requestId));
        // A reference into the queue, valid until pop_front(), so the comparison and its message
        // come before that.
        const QByteArray &expected = m_expected.front();
        if (reply.status != zu::wire::Ok || reply.result != 1 || reply.data != expected)
            finish(kExitFail, QStringLiteral("Reply to request %1: status %2, result %3, data [%4]; expected status 0, "
                                             "result 1, data [%5]")
                                  .arg(reply.requestId).arg(reply.status).arg(reply.result)
                                  .arg(QString::fromLatin1(reply.data.toHex(' ')), QString::fromLatin1(expected.toHex(' '))));
        m_expected.pop_front();
        ++m_answered;
        m_replyBytes += body.size();
        m_lastReplyMs = m_clock.elapsed();
        // Equality holds for one reply of the run, so the line is printed once.
        if (m_answered == CommandSchedule::kRequestsPerCycle)
            say("first cycle ok at=%lld", epochMs());
        // With the default of 10000 this samples at 10000, 20000 and so on. The counter is raised
        // first, so the sample includes the reply just checked.
        if (m_options.modulePid > 0 && m_answered % m_options.sampleEvery == 0)
            sample();
    }

    // Takes one measurement and, once the warm-up is over, updates baseline and maximum. With
    // 1000000 requests, 10 percent and a sample every 10000 replies, the first nine samples set
    // just the last values and the peak; the tenth, at 100000, becomes the baseline.
    void sample()
    {
        const qint64 rss = loadtest::residentKiB(m_options.modulePid);
        m_samples.rssPeakKiB = loadtest::peakResidentKiB(m_options.modulePid);
        const int fds = loadtest::openDescriptorCount(m_options.modulePid);
        // A negative value is taken to mean that the process no longer exists. The test comes
        // before the fields for the last values are written, so -1 does not enter the maximum.
        if (rss < 0)
            finish(kExitFail, QStringLiteral("process %1 is gone after %2 replies").arg(m_options.modulePid).arg(m_answered));
        ++m_samples.taken;
        m_samples.rssLastKiB = rss;
        m_samples.fdsLast = fds;
        if (m_answered < m_warmupReplies)
            return;
        if (m_samples.rssWarmKiB < 0) {
            m_samples.rssWarmKiB = rss;
            say("warm-up over answered=%lld rss_kib=%lld", m_answered, rss);
        }
        // The baseline sample passes through here too, so the maximum is never below the baseline
        // and the growth computed in main is not negative.
        m_samples.rssMaxKiB = qMax(m_samples.rssMaxKiB, rss);
    }

    int m_fd;
    const Options &m_options;
    const QElapsedTimer &m_clock;
    CommandSchedule m_schedule;
    std::optional<CommandSchedule::Step> m_next; // taken from the schedule, not yet sent
    zu::wire::StreamDecoder m_decoder;
    // Encoded requests; the bytes before m_outOffset are already sent and stay until flush() has
    // emptied the buffer.
    QByteArray m_out;
    int m_outOffset = 0;
    std::deque<QByteArray> m_expected; // the data each reply in flight must carry, oldest first
    bool m_greeted = false;
    // Counts requests queued for sending. m_sent - m_answered equals the size of m_expected.
    qint64 m_sent = 0;
    qint64 m_answered = 0;
    qint64 m_replyBytes = 0; // bodies of the replies checked
    qint64 m_warmupReplies = 0;
    // -1 until the first request is queued; report() uses it as the start of the measured time.
    qint64 m_firstRequestMs = -1;
    qint64 m_lastReplyMs = 0;
    qint64 m_lastProgressMs = 0;
    int m_events = 0;
    Samples m_samples;
};

} // namespace

// Runs the stages in order: options, listening, one connection, the session, then the memory
// checks. The listener accepts one module and stays open until the process ends, so the port
// remains taken for the whole run.
int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gorvy-loadhost"));
    const Options options = parseOptions(app);

    QElapsedTimer clock;
    // Started once and shared by accept(), the Hello deadline and the limit of the run, which are
    // all readings of this clock.
    clock.start();
    Listener listener(options.port);
    say("listening on 127.0.0.1:%u at=%lld", uint(options.port), epochMs());

    const qint64 acceptDeadlineMs = qint64(options.acceptTimeoutS) * 1000;
    quint16 peerPort = 0;
    const int fd = listener.accept(clock, acceptDeadlineMs, options.modulePid, &peerPort);
    if (fd < 0)
        finish(kExitNoModule, QStringLiteral("no module connected within %1 s").arg(options.acceptTimeoutS));
    say("module connected from 127.0.0.1:%u after_ms=%lld", uint(peerPort), clock.elapsed());

    Session session(fd, options, clock);
    session.run(acceptDeadlineMs);
    // The session object is still alive here, so its connection is open and the module's
    // descriptors are counted in the same state as at the Hello. This sample also counts towards
    // the maximum after the warm-up.
    if (options.modulePid > 0)
        session.sampleNow(); // the memory at the end, whatever the sampling interval
    session.report();

    const Samples &s = session.samples();
    if (options.modulePid > 0) {
        if (s.rssWarmKiB < 0)
            finish(kExitFail, QStringLiteral("no memory sample after the warm-up: raise --requests or lower --sample-every"));
        // Highest value after the warm-up minus the baseline, not last minus first, so a rise that
        // was later given back still counts. From 8000 to 8400 KiB is a growth of 400 and passes
        // the default bound of 512.
        const qint64 growth = s.rssMaxKiB - s.rssWarmKiB;
        if (growth > options.rssBoundKiB)
            finish(kExitFail, QStringLiteral("the module's resident memory grew by %1 KiB after the warm-up "
                                             "(from %2 to %3 KiB), more than the %4 KiB allowed")
                                  .arg(growth).arg(s.rssWarmKiB).arg(s.rssMaxKiB).arg(options.rssBoundKiB));
        // Unlike the growth, this peak covers the whole life of the module's process, its start
        // and the warm-up included.
        if (options.peakRssBoundKiB > 0 && s.rssPeakKiB > options.peakRssBoundKiB)
            finish(kExitFail, QStringLiteral("the module's highest resident memory was %1 KiB, more than the %2 KiB "
                                             "allowed")
                                  .arg(s.rssPeakKiB).arg(options.peakRssBoundKiB));
        // Needs exact equality: one descriptor fewer at the end fails the run just as one more
        // does.
        if (s.fdsLast != s.fdsStart)
            finish(kExitFail, QStringLiteral("the module's open descriptors went from %1 to %2").arg(s.fdsStart).arg(s.fdsLast));
        finish(kExitPass, QStringLiteral("%1 requests answered in order; resident memory %2 KiB after the warm-up, "
                                         "at most %3 KiB later (growth %4 KiB, bound %5 KiB), highest %6 KiB")
                              .arg(session.answered()).arg(s.rssWarmKiB).arg(s.rssMaxKiB).arg(growth)
                              .arg(options.rssBoundKiB).arg(s.rssPeakKiB));
    }
    finish(kExitPass, QStringLiteral("%1 requests answered in order").arg(session.answered()));
}
