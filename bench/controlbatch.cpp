// gorvy-bench-controlbatch: a control-socket client of `zuhost serve` that
// times batches the way a script sends them. Each batch is "begin, write
// inControlA, write inControlB, read outControl, end", the five lines in one
// write; the batch's round trip is from that write until its third result is
// in, and the next batch goes then. The values alternate as in the host-link
// benchmark (bench/linkscript.h), so every write changes a value and every
// read finds a new frame; every result is checked (replied, status ok, the
// read's frame the pair written).
//
// Prints the batches' median, mean, 99th percentile and maximum round trip
// and the median of the daemon's own module leg per request (the results'
// roundTripNs), in microseconds. Blocking socket, no event loop: the client
// costs the same whatever daemon it measures. bench/control-batch.sh runs it
// against a daemon holding the real gorvy.
//
// With --direct-port N it is the host itself instead, the floor of any
// daemon: it listens on 127.0.0.1:N, takes the module's connection and
// Hello, and sends each batch's three requests in the wire format, each
// when the previous reply is in (linkscript::motorCycle(), every reply
// checked byte for byte), as the daemon forwards them.
//
// Exits 0 when the measurement ran, 1 when it could not, 2 on a bad command
// line.

#include "linkscript.h"
#include "cmdline/cmdline.h"
#include "motor/motorframe.h"
#include "zutools/zuwire.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtEndian>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultBatches = 500;
constexpr int kDefaultWarmup = 50;
constexpr int kDefaultWaitS = 30;
constexpr qint64 kMaxCount = 10000000;
constexpr int kMaxWaitS = 3600;
constexpr int kRequestTimeoutMs = 5000; // each request's bound at the daemon
constexpr int kReadChunkBytes = 65536;
constexpr int kMsPerS = 1000;
constexpr int kConnectRetryMs = 50; // while the daemon is on its way
constexpr double kNsPerUs = 1000.0;
constexpr double kMedian = 0.5;
constexpr double kPercentile99 = 0.99;
constexpr int kExitFailed = 1;

// The control socket, one line at a time, on a blocking descriptor.
class Connection
{
public:
    ~Connection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects, closing any earlier attempt first.
    bool open(const QString &path)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray native = path.toLocal8Bit();
        if (m_fd < 0 || native.size() >= int(sizeof(address.sun_path)))
            return false;
        qstrncpy(address.sun_path, native.constData(), sizeof(address.sun_path));
        return ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }

    bool send(const QByteArray &bytes)
    {
        return linkscript::sendAll(m_fd, bytes.constData(), size_t(bytes.size()));
    }

    // The next line as a JSON object; empty when the connection ended or
    // `timeoutMs` passed without one.
    QJsonObject next(int timeoutMs)
    {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int end = m_buffer.indexOf('\n');
            if (end >= 0) {
                const QJsonObject line = QJsonDocument::fromJson(m_buffer.left(end)).object();
                m_buffer.remove(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - Clock::now());
            pollfd wait = {m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0)
                return {};
            char chunk[kReadChunkBytes];
            const ssize_t n = ::read(m_fd, chunk, sizeof(chunk));
            if (n <= 0)
                return {};
            m_buffer.append(chunk, int(n));
        }
    }

private:
    int m_fd = -1;
    QByteArray m_buffer;
};

QByteArray floatHex(float value)
{
    char bytes[sizeof(float)];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, int(sizeof(bytes))).toHex();
}

QByteArray requestLine(quint64 id, const char *op, const char *object, const QByteArray &payload)
{
    QByteArray line = R"({"type":"request","id":)" + QByteArray::number(id) +
                      R"(,"op":")" + op + R"(","component":)" +
                      QByteArray::number(linkscript::kMotorComponentId) + R"(,"object":")" +
                      object + R"(","meta":0,"timeoutMs":)" +
                      QByteArray::number(kRequestTimeoutMs);
    if (!payload.isEmpty())
        line += R"(,"payload":")" + payload + '"';
    return line + "}\n";
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    return values[index];
}

struct Batch
{
    QByteArray lines;
    quint64 firstId = 0;
    QByteArray frame; // the read's expected bytes, hex
};

Batch makeBatch(quint64 number)
{
    const float *values = linkscript::kCycleValues[number % linkscript::kCycleVariants];
    Batch batch;
    batch.firstId = number * linkscript::kRequestsPerCycle + 1;
    batch.lines = R"({"type":"begin"})"
                  "\n" +
                  requestLine(batch.firstId, "write", "inControlA", floatHex(values[0])) +
                  requestLine(batch.firstId + 1, "write", "inControlB", floatHex(values[1])) +
                  requestLine(batch.firstId + 2, "read", "outControl", QByteArray()) +
                  R"({"type":"end"})"
                  "\n";
    batch.frame = motor::encodeFrame(values[0], values[1]).toHex();
    return batch;
}

// One batch: its round trip in nanoseconds (and the module legs of its
// requests appended to `legs`), or -1 with `error` set.
qint64 runBatch(Connection &connection, const Batch &batch, int timeoutMs,
                std::vector<double> &legs, QString *error)
{
    const Clock::time_point start = Clock::now();
    if (!connection.send(batch.lines)) {
        *error = QStringLiteral("the daemon closed the connection");
        return -1;
    }
    int results = 0;
    while (results < linkscript::kRequestsPerCycle) {
        const QJsonObject line = connection.next(timeoutMs);
        if (line.isEmpty()) {
            *error = QStringLiteral("no result within %1 ms").arg(timeoutMs);
            return -1;
        }
        if (line.value(QStringLiteral("type")).toString() != QLatin1String("result"))
            continue; // module state, errors of others: not this batch's
        const quint64 id = quint64(line.value(QStringLiteral("id")).toDouble());
        if (id != batch.firstId + quint64(results) ||
            line.value(QStringLiteral("outcome")).toString() != QLatin1String("replied") ||
            line.value(QStringLiteral("status")).toInt(-1) != 0) {
            *error = QStringLiteral("unexpected result: %1")
                         .arg(QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
            return -1;
        }
        if (results == linkscript::kRequestsPerCycle - 1 &&
            line.value(QStringLiteral("data")).toString().toLatin1() != batch.frame) {
            *error = QStringLiteral("outControl is %1, not the frame written (%2)")
                         .arg(line.value(QStringLiteral("data")).toString(),
                              QString::fromLatin1(batch.frame));
            return -1;
        }
        legs.push_back(line.value(QStringLiteral("roundTripNs")).toDouble() / kNsPerUs);
        ++results;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// The host's end of the module's connection, for --direct-port.
class DirectHost
{
public:
    DirectHost() = default;
    DirectHost(const DirectHost &) = delete;
    DirectHost &operator=(const DirectHost &) = delete;
    ~DirectHost()
    {
        for (const int fd : {m_listen, m_module}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Listens on 127.0.0.1:`port`, takes the module's connection and Hello.
    bool accept(int port, int timeoutMs, QString *error)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 1) != 0) {
            *error = QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port);
            return false;
        }
        pollfd wait = {m_listen, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1 ||
            (m_module = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
            *error = QStringLiteral("no module connected to 127.0.0.1:%1").arg(port);
            return false;
        }
        ::setsockopt(m_module, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        zu::wire::StreamDecoder decoder;
        KMRPacket hello;
        while (decoder.next(hello) != zu::wire::StreamDecoder::MessageReady) {
            char chunk[kReadChunkBytes];
            const ssize_t n = ::read(m_module, chunk, sizeof chunk);
            if (n <= 0) {
                *error = QStringLiteral("the module sent no Hello");
                return false;
            }
            decoder.append(chunk, int(n));
        }
        if (hello.type != zu::wire::Hello) {
            *error = QStringLiteral("the module's first message is not a Hello");
            return false;
        }
        return true;
    }

    // Batch `number`: its round trip in nanoseconds, or -1 with `error` set.
    qint64 runBatch(quint64 number, QString *error)
    {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < linkscript::kRequestsPerCycle; ++i) {
            const linkscript::Exchange &exchange =
                m_cycle.at(number * linkscript::kRequestsPerCycle + quint64(i));
            if (!linkscript::sendAll(m_module, exchange.request.data(), exchange.request.size())) {
                *error = QStringLiteral("the module closed the connection");
                return -1;
            }
            std::string reply;
            while (reply.size() < exchange.reply.size()) {
                char chunk[kReadChunkBytes];
                const ssize_t n = ::read(m_module, chunk,
                                         std::min(sizeof chunk, exchange.reply.size() - reply.size()));
                if (n <= 0) {
                    *error = QStringLiteral("the module closed the connection");
                    return -1;
                }
                reply.append(chunk, size_t(n));
            }
            if (reply != exchange.reply) {
                *error = QStringLiteral("request %1 of the batch: not the module's reply").arg(i);
                return -1;
            }
        }
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }

private:
    int m_listen = -1;
    int m_module = -1;
    const linkscript::Sequence m_cycle = linkscript::motorCycle();
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gorvy-bench-controlbatch"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Times batches (write inControlA, write inControlB, read outControl) "
                       "sent on a zuhost daemon's control socket, one after the other."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("control"), QStringLiteral("The daemon's control socket."),
                      QStringLiteral("PATH")});
    const cli::NumberOption numbers[] = {
        {QStringLiteral("direct-port"), QStringLiteral("N"),
         QStringLiteral("Be the host on 127.0.0.1:N instead, the module's requests sent directly "
                        "(0: through the daemon; default %1)."),
         0, 0, 65535},
        {QStringLiteral("batches"), QStringLiteral("N"),
         QStringLiteral("Timed batches (default %1)."), kDefaultBatches, 1, kMaxCount},
        {QStringLiteral("warmup"), QStringLiteral("N"),
         QStringLiteral("Untimed batches first (default %1)."), kDefaultWarmup, 0, kMaxCount},
        {QStringLiteral("wait"), QStringLiteral("S"),
         QStringLiteral("Seconds to wait for the socket and the module (default %1)."),
         kDefaultWaitS, 1, kMaxWaitS},
    };
    for (const cli::NumberOption &option : numbers)
        parser.addOption(option.declaration());
    parser.process(app);
    const QString path = parser.value(QStringLiteral("control"));
    const int directPort = int(numbers[0].value(parser));
    if (path.isEmpty() == (directPort == 0))
        cli::fail(cli::kExitUsage,
                  QStringLiteral("one of --control PATH and --direct-port N is needed (see --help)"));
    const int batches = int(numbers[1].value(parser));
    const int warmup = int(numbers[2].value(parser));
    const int waitMs = int(numbers[3].value(parser)) * kMsPerS;

    std::vector<double> roundTrips;
    roundTrips.reserve(size_t(batches));
    if (directPort != 0) {
        DirectHost host;
        QString error;
        if (!host.accept(directPort, waitMs, &error))
            cli::fail(kExitFailed, error);
        for (int i = 0; i < warmup + batches; ++i) {
            const qint64 ns = host.runBatch(quint64(i), &error);
            if (ns < 0)
                cli::fail(kExitFailed, QStringLiteral("batch %1: %2").arg(i).arg(error));
            if (i >= warmup)
                roundTrips.push_back(double(ns) / kNsPerUs);
        }
        std::printf("direct host: batches %d (after %d untimed), round trip us: median %.1f "
                    "p99 %.1f max %.1f\n",
                    batches, warmup, percentile(roundTrips, kMedian),
                    percentile(roundTrips, kPercentile99),
                    *std::max_element(roundTrips.begin(), roundTrips.end()));
        return cli::kExitOk;
    }

    Connection connection;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(waitMs);
    while (!connection.open(path)) {
        if (Clock::now() > until)
            cli::fail(kExitFailed, QStringLiteral("cannot connect to %1").arg(path));
        std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMs));
    }
    const QJsonObject hello = connection.next(waitMs);
    bool connected = hello.value(QStringLiteral("module")).toObject().value(
                         QStringLiteral("connected")).toBool();
    while (!connected) {
        const QJsonObject line = connection.next(waitMs);
        if (line.isEmpty())
            cli::fail(kExitFailed, QStringLiteral("no module connected to the daemon"));
        connected = line.value(QStringLiteral("type")).toString() == QLatin1String("module") &&
                    line.value(QStringLiteral("connected")).toBool();
    }

    std::vector<double> legs;
    legs.reserve(size_t(batches) * linkscript::kRequestsPerCycle);
    for (int i = 0; i < warmup + batches; ++i) {
        QString error;
        std::vector<double> batchLegs;
        const qint64 ns = runBatch(connection, makeBatch(quint64(i)), waitMs, batchLegs, &error);
        if (ns < 0)
            cli::fail(kExitFailed, QStringLiteral("batch %1: %2").arg(i).arg(error));
        if (i < warmup)
            continue;
        roundTrips.push_back(double(ns) / kNsPerUs);
        legs.insert(legs.end(), batchLegs.begin(), batchLegs.end());
    }
    double sum = 0;
    for (const double us : roundTrips)
        sum += us;
    std::printf("batches %d (after %d untimed), round trip us: median %.1f mean %.1f p99 %.1f "
                "max %.1f; module leg per request us (the daemon's roundTripNs): median %.1f\n",
                batches, warmup, percentile(roundTrips, kMedian), sum / double(roundTrips.size()),
                percentile(roundTrips, kPercentile99),
                *std::max_element(roundTrips.begin(), roundTrips.end()),
                percentile(legs, kMedian));
    return cli::kExitOk;
}
