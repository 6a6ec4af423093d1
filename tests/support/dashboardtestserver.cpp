// A dashboard over robots that exist only in memory, for the browser tests
// and for trying the page: serves the page of the source tree (or --root) on
// a free loopback port by default (and its metrics at /metrics) and prints
// "dashboard URL" once it listens.
// Reads commands, one per line, on standard input and answers each with one
// line: "state ROBOT STATE", "float ROBOT COMPONENT OBJECT NUMBER" (an event
// from the module), "restart ROBOT" (its values' seq counts from 1 again, as
// after a restart of its daemon), "counts" ("requests N writes N"), "quit".
// Ends at the end of its input.

#include "motor/motordrive.h"
#include "web/dashboardmetrics.h"
#include "web/dashboardserver.h"
#include "zutools/valueformat.h"
#include "web/dashboardtoken.h"
#include "tests/support/fakedashboardbackend.h"
#include "zutools/objectbase.h"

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
    parser.addOptions({http, tokenFile, root, robots, hostile, submitTimeout, replyDelay});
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
