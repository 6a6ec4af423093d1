// The controller and the echo client of scripts/fleet-sim, over a real MQTT
// broker.
//   gorvy-fleetdriver echo  --mqtt URL [--user U --password-file F] --topic T
//     answers every request on T on its response topic, with its payload and
//     correlation data: the broker's own round trip, the reference.
//   gorvy-fleetdriver drive --mqtt URL [--user U --password-file F]
//       --robots r1,r2,... --rate HZ --duration S [--timeout-ms MS] [--echo T]
//     sends every robot the batch "write A, write B, read outControl" at HZ,
//     with values that change from batch to batch, checks every frame
//     against the values sent, and prints what came back (counts, latency
//     percentiles, the echo round trip and the ratio). Exit 0 when no reply
//     was wrong, late or doubled.
#include "cmdline/cmdline.h"
#include "motor/motorframe.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "zutools/valueformat.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kSweepMs = 100;           // how often unanswered requests are looked at
constexpr int kDefaultTimeoutMs = 3000; // a request unanswered this long has failed
// With kValueScale this gives -100/128 to 99/128, or -0.78125 to 0.7734375. Dividing by a power of
// two is exact in a float, so the frame expected later is built from exactly the values that were
// sent.
constexpr int kValueSteps = 200;        // distinct drive values, in steps of 1/128
constexpr double kValueScale = 128.0;
constexpr int kSettleMs = 1000; // replies still on their way at the end
// The bounds of the command line's numbers.
constexpr int kMaxRateHz = 1000;       // batches a second per robot: the ticker counts in ms
constexpr int kMaxDurationS = 86400;   // a day of sending
constexpr int kMaxTimeoutMs = 3600000; // an hour

// What must be remembered about a request in flight: the values sent, to rebuild the expected
// frame, and the send time, to measure latency and age.
struct Pending
{
    QString robot; // empty: an echo
    float a = 0;
    float b = 0;
    qint64 sentNs = 0;
};

// A command counted in sent ends in exactly one of ok, wrong, failed or unanswered. late comes on
// top of these: it counts replies that arrive after their request was already settled.
struct Counts
{
    qint64 sent = 0, ok = 0, wrong = 0, failed = 0, unanswered = 0, late = 0;
};

// Takes nanoseconds and returns milliseconds; the vector comes by value because it is sorted here.
// With 10 samples p = 0.50 picks index 5, the sixth smallest, and the clamp keeps p = 1 inside the
// vector. No samples give 0.
double percentile(QVector<qint64> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int index = std::min(int(values.size()) - 1, int(p * values.size()));
    return values.at(index) / 1e6;
}

// The whole-number options of drive, declared once; --rate and --duration
// have no default of their own: drive needs them.
const cli::NumberOption kRateOption{QStringLiteral("rate"),
                                    QStringLiteral("hz"),
                                    QStringLiteral("Batches a second sent to every robot."),
                                    0,
                                    1,
                                    kMaxRateHz};
const cli::NumberOption kDurationOption{QStringLiteral("duration"),
                                        QStringLiteral("s"),
                                        QStringLiteral("Seconds of sending."),
                                        0,
                                        1,
                                        kMaxDurationS};
const cli::NumberOption kTimeoutOption{
    QStringLiteral("timeout-ms"),
    QStringLiteral("ms"),
    QStringLiteral("Milliseconds after which an unanswered request has failed (default %1)."),
    kDefaultTimeoutMs,
    1,
    kMaxTimeoutMs};

// Options that were not given come through as empty strings; main leaves the judgement of the
// result to setSettings().
mqtt::MqttSettings settingsFrom(const QCommandLineParser &parser)
{
    mqtt::MqttSettings settings;
    settings.url = parser.value(QStringLiteral("mqtt"));
    settings.userName = parser.value(QStringLiteral("user"));
    settings.passwordFile = parser.value(QStringLiteral("password-file"));
    return settings;
}

} // namespace

// Both modes run on the event loop of this one thread. The handlers of drive capture main's locals
// by reference and share them without locks, so these locals must outlive app.exec().
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Drives robots through an MQTT broker."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("echo or drive"));
    for (const char *name : {"mqtt", "user", "password-file", "topic", "robots", "echo", "report"})
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(name),
                                            QStringLiteral("value")));
    for (const cli::NumberOption *option : {&kRateOption, &kDurationOption, &kTimeoutOption})
        parser.addOption(option->declaration());
    // Ends the process by itself on --help or an unknown option, so the code below sees only
    // options that were declared.
    parser.process(app);
    const QString mode = parser.positionalArguments().value(0);
    QTextStream out(stdout);
    QTextStream err(stderr);

    mqtt::MqttClient client;
    QString error;
    mqtt::MqttSettings settings = settingsFrom(parser);
    if (!client.setSettings(settings, &error)) {
        err << "gorvy-fleetdriver: " << error << Qt::endl;
        return 2;
    }

    if (mode == QLatin1String("echo")) {
        const QString topic = parser.value(QStringLiteral("topic"));
        // A message without a response topic cannot be answered and is dropped. The correlation
        // data goes back unchanged because the sender finds its pending request by it.
        QObject::connect(&client, &mqtt::MqttClient::messageReceived, &client,
                         [&client](const mqtt::MqttMessage &message) {
                             if (message.responseTopic.isEmpty())
                                 return;
                             mqtt::MqttMessage answer;
                             answer.topic = message.responseTopic;
                             answer.payload = message.payload;
                             answer.qos = 1;
                             answer.correlationData = message.correlationData;
                             client.publish(answer);
                         });
        client.subscribe(topic, 1, mqtt::MqttClient::NoRetained);
        client.connectToBroker();
        return app.exec();
    }
    if (mode != QLatin1String("drive")) {
        err << "gorvy-fleetdriver: mode echo or drive" << Qt::endl;
        return 2;
    }

    // Empty parts are skipped, so "r1,,r2," gives two robots and a missing option gives an empty
    // list, which is refused below.
    const QStringList robots =
        parser.value(QStringLiteral("robots")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QString echoTopic = parser.value(QStringLiteral("echo"));
    // Presence is tested with isSet() because the 0 declared as default for both options lies
    // below their minimum of 1 and is no usable value.
    if (robots.isEmpty() || !parser.isSet(kRateOption.name) ||
        !parser.isSet(kDurationOption.name)) {
        err << "gorvy-fleetdriver: drive needs --robots, --rate and --duration" << Qt::endl;
        return 2;
    }
    const double rate = double(kRateOption.value(parser));
    const double duration = double(kDurationOption.value(parser));
    const int timeoutMs = int(kTimeoutOption.value(parser));
    // Each robot's replies to the driver, under the robot's reply prefix.
    const auto replyTopic = [](const QString &robot) {
        return mqtt::fleet::replyPrefix(robot) + QStringLiteral("fleetdriver");
    };
    for (const QString &robot : robots)
        client.subscribe(replyTopic(robot), 1, mqtt::MqttClient::NoRetained);
    const QString echoReply = echoTopic + QStringLiteral("/reply");
    if (!echoTopic.isEmpty())
        client.subscribe(echoReply, 1, mqtt::MqttClient::NoRetained);

    // One monotonic clock stamps both sending and receiving, so changes of the system time cannot
    // distort a latency or a timeout.
    QElapsedTimer clock;
    clock.start();
    // Keyed by correlation data, such as "r1:42". A command's key starts here and moves to either
    // answered or expired, which is how a later reply with the same key is recognised.
    QHash<QByteArray, Pending> pending;
    QHash<QByteArray, bool> expired;  // correlation data of requests given up on
    QHash<QByteArray, bool> answered; // and of the commands answered, to see a second answer
    QHash<QString, Counts> counts;
    Counts echoCounts;
    QVector<qint64> latencies, echoLatencies;
    // Shared by all robots and the echo, so no key repeats within a run. With two robots and an
    // echo the first tick uses 0, 1 and 2, and the next one starts at 3.
    quint64 next = 0;

    QObject::connect(
        &client, &mqtt::MqttClient::messageReceived, &client, [&](const mqtt::MqttMessage &message) {
            const QByteArray key = message.correlationData;
            // The request is no longer waiting, or was never sent by this run. Only keys
            // remembered as expired or answered are counted; other messages are ignored.
            if (!pending.contains(key)) {
                if (expired.contains(key) || answered.contains(key)) {
                    const QString robot = QString::fromUtf8(key.split(':').value(0));
                    ++counts[robot].late; // executed after its sender gave up, or twice
                }
                return;
            }
            // take() also removes the entry, so a second reply to the same command falls into the
            // branch above.
            const Pending request = pending.take(key);
            // Measured before the reply is parsed, so the cost of checking it does not count as
            // latency.
            const qint64 ns = clock.nsecsElapsed() - request.sentNs;
            if (request.robot.isEmpty()) {
                ++echoCounts.ok;
                echoLatencies << ns;
                return;
            }
            // Recorded before the reply is judged: a second answer is counted even when the first
            // was wrong or reported a failure.
            answered.insert(key, true);
            Counts &c = counts[request.robot];
            mqtt::fleet::Reply reply;
            QString why;
            if (!mqtt::fleet::parseReply(message.payload, &reply, &why)) {
                ++c.wrong;
                return;
            }
            // The robot answered, but reports that the module was absent or timed out. This is
            // kept apart from a wrong frame and adds no latency sample.
            if (reply.result.status == mqtt::fleet::Status::ModuleAbsent ||
                reply.result.status == mqtt::fleet::Status::Timeout) {
                ++c.failed;
                return;
            }
            const QString expected =
                zu::valueformat::toHex(motor::encodeFrame(request.a, request.b));
            // The batch holds three operations, so the read is result 2. The size is tested first,
            // which keeps at(2) within bounds.
            if (reply.result.status == mqtt::fleet::Status::Ok && reply.results.size() == 3 &&
                reply.results.at(2).members.value(core::field::value).toString() == expected) {
                ++c.ok;
                latencies << ns;
            } else {
                ++c.wrong;
                err << "wrong reply from " << request.robot << ": "
                    << zu::valueformat::printable(QString::fromUtf8(message.payload)) << Qt::endl;
            }
        });

    // One tick: a batch to every robot, then one ping if an echo topic is set. A tick without a
    // connection is skipped and not made up for later.
    auto sendAll = [&] {
        if (!client.isConnected())
            return;
        for (const QString &robot : robots) {
            const quint64 n = next++;
            Pending request;
            request.robot = robot;
            // The remainder is cast to int before the subtraction, since n is unsigned and would
            // wrap below zero. For n = 0 the value is -100/128 = -0.78125.
            request.a = float((int(n % kValueSteps) - kValueSteps / 2) / kValueScale);
            // 7 and 200 share no factor, so b also passes through all 200 values but in another
            // order than a. For n = 1, a is -99/128 and b is -93/128.
            request.b = float((int((n * 7) % kValueSteps) - kValueSteps / 2) / kValueScale);
            mqtt::fleet::Command command;
            command.batch = true;
            mqtt::fleet::Request write;
            write.op = mqtt::fleet::Op::Write;
            write.component = QStringLiteral("gorvyMotorControl");
            write.object = QStringLiteral("inControlA");
            write.value = double(request.a);
            command.ops << write;
            write.object = QStringLiteral("inControlB");
            write.value = double(request.b);
            command.ops << write;
            mqtt::fleet::Request read;
            read.op = mqtt::fleet::Op::Read;
            read.component = write.component;
            read.object = QStringLiteral("outControl");
            // The read must come last: its frame is expected to reflect both writes, and the reply
            // handler looks for it in third place.
            command.ops << read;
            mqtt::MqttMessage message;
            message.topic = mqtt::fleet::commandTopic(robot);
            message.payload = mqtt::fleet::commandJson(command);
            message.qos = 1;
            message.responseTopic = replyTopic(robot);
            message.correlationData = robot.toUtf8() + ':' + QByteArray::number(n);
            // The expiry is in whole seconds and at least 1: 3000 ms gives 3, 1500 ms gives 1, and
            // 250 ms is raised from 0 to 1. It keeps the broker from delivering a command long
            // after this side gave it up.
            message.messageExpirySeconds = quint32(std::max(1, timeoutMs / 1000));
            // Stamped before publish(), so the time spent in that call is part of the latency.
            request.sentNs = clock.nsecsElapsed();
            // Only a publish that returned a positive number is tracked. Otherwise a message that
            // was not accepted would later be reported as unanswered.
            if (client.publish(message) > 0) {
                pending.insert(message.correlationData, request);
                ++counts[robot].sent;
            }
        }
        if (!echoTopic.isEmpty()) {
            mqtt::MqttMessage message;
            message.topic = echoTopic;
            message.payload = QByteArrayLiteral("{\"op\": \"ping\"}");
            message.qos = 1;
            message.responseTopic = echoReply;
            message.correlationData = "echo:" + QByteArray::number(next++);
            Pending request;
            // The robot name stays empty, which marks this entry as an echo for the reply handler
            // and the sweep.
            request.sentNs = clock.nsecsElapsed();
            if (client.publish(message) > 0) {
                pending.insert(message.correlationData, request);
                ++echoCounts.sent;
            }
        }
    };
    // Gives up on requests at least limitNs old. As it runs every 100 ms, a 3000 ms timeout takes
    // effect somewhat after 3000 ms, and a reply that arrives before the sweep still counts as
    // answered.
    auto sweep = [&](qint64 limitNs) {
        const qint64 now = clock.nsecsElapsed();
        for (auto it = pending.begin(); it != pending.end();) {
            if (now - it->sentNs < limitNs) {
                ++it;
                continue;
            }
            if (it->robot.isEmpty())
                ++echoCounts.unanswered;
            else
                ++counts[it->robot].unanswered;
            // The key is saved before erase() invalidates the iterator; erase() then returns the
            // next entry, so this path does not increment.
            expired.insert(it.key(), true);
            it = pending.erase(it);
        }
    };

    QTimer ticker;
    // Qt's default coarse timer may be off by about 5 percent, which would shift the sending rate.
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, &client, sendAll);
    QTimer sweeper;
    QObject::connect(&sweeper, &QTimer::timeout, &client,
                     [&] { sweep(qint64(timeoutMs) * 1000000); });
    // Sending time starts with the connection, not with the program. The signal can come again
    // after a reconnect; the check keeps that from restarting the timers while sending is under
    // way.
    QObject::connect(&client, &mqtt::MqttClient::connected, &client, [&] {
        if (!ticker.isActive()) {
            // The interval is cut to whole milliseconds: 40 batches a second give 25 ms, 30 give
            // 33 ms, and the upper bound of 1000 gives 1 ms.
            ticker.start(int(1000.0 / rate));
            sweeper.start(kSweepMs);
            QTimer::singleShot(int(duration * 1000), &client, [&] {
                ticker.stop();
                // The sweeper keeps running after the last batch. Waiting the timeout plus a
                // second, 4000 ms by default, lets the last requests be answered or expire before
                // the loop ends.
                QTimer::singleShot(timeoutMs + kSettleMs, &app, &QCoreApplication::quit);
            });
        }
    });
    client.connectToBroker();
    app.exec();
    // With a limit of 0 no age is too young, so whatever is still pending becomes unanswered and
    // the totals add up.
    sweep(0);

    Counts total;
    QJsonObject perRobot;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const Counts &c = it.value();
        total.sent += c.sent;
        total.ok += c.ok;
        total.wrong += c.wrong;
        total.failed += c.failed;
        total.unanswered += c.unanswered;
        total.late += c.late;
        perRobot.insert(it.key(), QJsonObject{{"sent", double(c.sent)},
                                              {"ok", double(c.ok)},
                                              {"wrong", double(c.wrong)},
                                              {"failed", double(c.failed)},
                                              {"unanswered", double(c.unanswered)},
                                              {"late", double(c.late)}});
    }
    // Only correct replies left a latency sample, so wrong and failed ones do not shift these
    // figures.
    const double p50 = percentile(latencies, 0.50), p90 = percentile(latencies, 0.90),
                 p99 = percentile(latencies, 0.99);
    const double e50 = percentile(echoLatencies, 0.50), e99 = percentile(echoLatencies, 0.99);
    out << QStringLiteral("commands sent %1, answered %2 (ok %3, reported failed %4), answered "
                          "wrongly %5, unanswered %6, executed late or twice %7")
               .arg(total.sent)
               .arg(total.ok + total.failed + total.wrong)
               .arg(total.ok)
               .arg(total.failed)
               .arg(total.wrong)
               .arg(total.unanswered)
               .arg(total.late)
        << Qt::endl;
    out << QStringLiteral("batch latency ms: p50 %1, p90 %2, p99 %3")
               .arg(p50, 0, 'f', 2)
               .arg(p90, 0, 'f', 2)
               .arg(p99, 0, 'f', 2)
        << Qt::endl;
    // The ratio sets the median batch against the bare broker round trip: 6 ms against 2 ms prints
    // 3.00. Without an echo sample e50 is 0 and the ratio is printed as 0 instead of dividing by
    // it.
    if (!echoTopic.isEmpty())
        out << QStringLiteral("echo round trip ms: p50 %1, p99 %2 (%3 of %4 answered); ratio "
                              "batch/echo at the median %5")
                   .arg(e50, 0, 'f', 2)
                   .arg(e99, 0, 'f', 2)
                   .arg(echoCounts.ok)
                   .arg(echoCounts.sent)
                   .arg(e50 > 0 ? p50 / e50 : 0, 0, 'f', 2)
            << Qt::endl;
    // The report holds the counts by robot and the percentiles in milliseconds; the echo figures
    // are 0 when no echo was measured.
    if (parser.isSet(QStringLiteral("report"))) {
        QFile file(parser.value(QStringLiteral("report")));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(QJsonObject{{"robots", perRobot},
                                                 {"p50", p50},
                                                 {"p90", p90},
                                                 {"p99", p99},
                                                 {"echoP50", e50},
                                                 {"echoP99", e99}})
                           .toJson(QJsonDocument::Compact));
    }
    // Doubled replies are already part of late. Failed and unanswered commands leave the status
    // alone: a run with five unanswered and nothing wrong or late returns 0.
    return total.wrong == 0 && total.late == 0 ? 0 : 1;
}
