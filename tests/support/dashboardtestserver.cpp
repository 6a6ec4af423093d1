// A dashboard over robots that exist only in memory, for the browser tests
// and for trying the page: serves the page of the source tree (or --root) on
// a free loopback port by default (and its metrics at /metrics) and prints
// "dashboard URL" once it listens.
// Reads commands, one per line, on standard input and answers each with one
// line: "state ROBOT STATE", "float ROBOT COMPONENT OBJECT NUMBER" (an event
// from the module), "restart ROBOT" (its values' seq counts from 1 again, as
// after a restart of its daemon), "counts" ("requests N writes N"), "quit".
// Ends at the end of its input.
// With --history-fake it answers GET /api/history/... from a recorded past in
// memory (states, commands and values of its first two robots over the last
// days, ending at its start), or with --history-day instead robot-1's day of
// a state change a minute and of inControlB a second, for the page's timing.

#include "motor/motordrive.h"
#include "web/dashboardmetrics.h"
#include "web/dashboardserver.h"
#include "zutools/valueformat.h"
#include "web/dashboardtoken.h"
#include "tests/support/fakedashboardbackend.h"
#include "zutools/objectbase.h"
#include "core/valuecodec.h"
#include "tests/support/fakedashboardhistory.h"
#include "motor/motorframe.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QtEndian>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int kStdin = 0;
constexpr int kReadChunk = 4096;
constexpr int kMaxLineBytes = 64 * 1024;

constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kValueStepMs = 10 * 1000; // the fake's recorded values, one each
constexpr qint64 kValuesSpanMs = 2 * kHourMs;

// The fake's past, ending at `now`: robot-1 online for 3 h but absent from
// 40 to 25 min ago, robot-2 offline for 2 days, online from 50 min ago and
// broken 10 min ago; four commands (one with an origin like markup); two
// hours of robot-1's inControlA and outControl's frames.
void fillHistory(FakeDashboardHistory &history, qint64 now)
{
    const QString one = QStringLiteral("robot-1");
    const QString two = QStringLiteral("robot-2");
    history.addState(one, QStringLiteral("online"), now - 3 * kHourMs);
    history.addState(one, QStringLiteral("module-absent"), now - 40 * kMinuteMs);
    history.addState(one, QStringLiteral("online"), now - 25 * kMinuteMs);
    history.addState(two, QStringLiteral("offline"), now - 48 * kHourMs);
    history.addState(two, QStringLiteral("online"), now - 50 * kMinuteMs);
    history.addState(two, QStringLiteral("connection-broken"), now - 10 * kMinuteMs);

    const QString motor = QStringLiteral("gorvyMotorControl");
    const QString drive =
        QStringLiteral(R"({"op": "drive", "component": "gorvyMotorControl", "a": 0.5, "b": 0.25})");
    const QString frame = core::hexText(motor::encodeFrame(0.5f, 0.25f));
    history.addCommand({one, now - 30 * kMinuteMs, QStringLiteral("mqtt ops@desk"), drive,
                        QStringLiteral("module-absent"), QString()});
    history.addCommand({one, now - 20 * kMinuteMs, QStringLiteral("mqtt ops@desk"), drive,
                        QStringLiteral("ok"), frame});
    history.addCommand(
        {two, now - 15 * kMinuteMs, QStringLiteral("dashboard http 127.0.0.1"),
         QStringLiteral(
             R"({"op": "read", "component": "gorvyMotorControl", "object": "outControl"})"),
         QStringLiteral("ok"), QString()});
    history.addCommand(
        {two, now - 5 * kMinuteMs, QStringLiteral("mqtt <img src=x onerror=\"window.__xss=9\">"),
         QStringLiteral("{\"op\": \"ping\"}"), QStringLiteral("timeout"), QString()});

    for (qint64 t = now - kValuesSpanMs, i = 0; t < now; t += kValueStepMs, ++i) {
        history.addNumber(one, motor, QStringLiteral("inControlA"), t, double(i % 10) / 10);
        if (i % 6 == 0) {
            const float a = float(i % 4) / 4;
            history.addFrame(one, motor, QStringLiteral("outControl"), t,
                             core::hexText(motor::encodeFrame(a, -a)));
        }
    }
}

QString answer(FakeDashboardBackend &backend, const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return QStringLiteral("error: empty command");
    const QString &command = words.first();
    if (command == QLatin1String("state") && words.size() == 3) {
        backend.setState(words.at(1), words.at(2));
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("float") && words.size() == 5) {
        bool ok = false;
        const float value = words.at(4).toFloat(&ok);
        if (!ok)
            return QStringLiteral("error: not a number: %1").arg(words.at(4));
        char bytes[sizeof(float)];
        qToLittleEndian(value, bytes);
        backend.setValue(words.at(1), words.at(2), words.at(3), QByteArray(bytes, sizeof(bytes)));
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("restart") && words.size() == 2) {
        backend.restartSequence(words.at(1));
        return QStringLiteral("ok");
    }
    if (command == QLatin1String("counts"))
        return QStringLiteral("requests %1 writes %2")
            .arg(backend.requestsRun())
            .arg(backend.writesRun());
    if (command == QLatin1String("quit")) {
        QCoreApplication::quit();
        return QStringLiteral("ok");
    }
    return QStringLiteral("error: unknown command: %1").arg(line);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Motor frames shown decoded, as zuhost shows them, and the drive.
    motor::installHostFormats();
    QCoreApplication::setApplicationName(QStringLiteral("dashboard-test-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The dashboard over in-memory robots, for tests."));
    parser.addHelpOption();
    const QCommandLineOption http(QStringLiteral("http"),
                                  QStringLiteral("Address and port (default 127.0.0.1:0)."),
                                  QStringLiteral("ADDRESS:PORT"), QStringLiteral("127.0.0.1:0"));
    const QCommandLineOption tokenFile(QStringLiteral("http-token-file"),
                                       QStringLiteral("The token's file."), QStringLiteral("FILE"));
    const QCommandLineOption root(QStringLiteral("root"), QStringLiteral("The page's folder."),
                                  QStringLiteral("DIR"));
    const QCommandLineOption robots(QStringLiteral("robots"),
                                    QStringLiteral("How many robots (default 2)."),
                                    QStringLiteral("N"), QStringLiteral("2"));
    const QCommandLineOption hostile(
        QStringLiteral("hostile"),
        QStringLiteral("Give the first robot objects named like markup."));
    const QCommandLineOption submitTimeout(QStringLiteral("submit-timeout-ms"),
                                           QStringLiteral("The server's deadline for a reply."),
                                           QStringLiteral("MS"), QStringLiteral("10000"));
    const QCommandLineOption replyDelay(QStringLiteral("reply-delay-ms"),
                                        QStringLiteral("How long each robot takes to answer."),
                                        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption historyFake(
        QStringLiteral("history-fake"),
        QStringLiteral("Answer the history's requests from a past in memory."));
    const QCommandLineOption historyDay(
        QStringLiteral("history-day"),
        QStringLiteral(
            "With --history-fake: a day of robot-1, a state a minute, a value a second."));
    const QCommandLineOption historyError(
        QStringLiteral("history-error"),
        QStringLiteral("With --history-fake: every answer is this error."), QStringLiteral("TEXT"));
    parser.addOptions({http, tokenFile, root, robots, hostile, submitTimeout, replyDelay,
                       historyFake, historyDay, historyError});
    parser.process(app);

    QTextStream err(stderr);
    web::DashboardServer::Settings settings;
    QString error;
    if (!web::DashboardServer::parseAddress(parser.value(http), settings.address, settings.port,
                                           &error)) {
        err << "dashboard-test-server: " << error << Qt::endl;
        return 2;
    }
    QString note;
    if (!web::DashboardToken::resolve(settings.address, parser.value(tokenFile), settings.token,
                                     &note, &error)) {
        err << "dashboard-test-server: " << error << Qt::endl;
        return 1;
    }
    settings.root = parser.value(root);
    settings.submitTimeoutMs = parser.value(submitTimeout).toInt();

    FakeDashboardBackend backend;
    backend.setReplyDelay(parser.value(replyDelay).toInt());
    const int count = parser.value(robots).toInt();
    for (int i = 1; i <= count; ++i)
        backend.addRobot(QStringLiteral("robot-%1").arg(i));
    if (parser.isSet(hostile) && count > 0) {
        const QString component = QStringLiteral("hostile<script>window.__xss=1</script>");
        const quint8 flags = ObjectBase::Readable;
        backend.addObject(QStringLiteral("robot-1"), component,
                          QStringLiteral("<script>window.__xss=2</script>"), flags,
                          ObjectBase::TextType, 0, QByteArray("<b>bold</b>"));
        backend.addObject(QStringLiteral("robot-1"), component,
                          QStringLiteral("<img src=x onerror=\"window.__xss=3\">"), flags,
                          ObjectBase::TextType, 0,
                          QByteArray("<img src=y onerror=\"window.__xss=4\">"));
    }

    web::DashboardMetrics metrics(&backend);
    web::DashboardServer server(&backend);
    server.setMetrics(&metrics);
    FakeDashboardHistory history;
    if (parser.isSet(historyFake)) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (parser.isSet(historyDay))
            history.fillDay(QStringLiteral("robot-1"), QStringLiteral("gorvyMotorControl"),
                            QStringLiteral("inControlB"), now);
        else
            fillHistory(history, now);
        history.setError(parser.value(historyError));
        server.setHistory(&history);
    }
    if (!server.listen(settings, &error)) {
        err << "dashboard-test-server: " << error << Qt::endl;
        return 1;
    }
    err << "dashboard-test-server: " << note << Qt::endl;
    QTextStream out(stdout);
    out << "dashboard " << server.url() << Qt::endl;

    QByteArray input;
    QSocketNotifier stdinNotifier(kStdin, QSocketNotifier::Read);
    QObject::connect(&stdinNotifier, &QSocketNotifier::activated, [&] {
        char chunk[kReadChunk];
        const ssize_t got = ::read(kStdin, chunk, sizeof(chunk));
        if (got <= 0) {
            stdinNotifier.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        input.append(chunk, int(got));
        int end = 0;
        while ((end = input.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(input.left(end)).trimmed();
            input.remove(0, end + 1);
            out << answer(backend, line) << Qt::endl;
        }
        if (input.size() > kMaxLineBytes)
            input.clear();
    });
    return app.exec();
}
