#include "tests/support/fakedashboardbackend.h"
#include "motor/motordrive.h"
#include "web/dashboardmetrics.h"
#include "web/dashboardserver.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <functional>
#include <memory>

using web::DashboardMetrics;
using web::DashboardServer;

// Debian's Prometheus scraping the dashboard's /metrics, as a user runs it:
// started with a configuration written for it (every second, the dashboard
// with its token) and the alert rule of docs/metrics.md, asked through its
// HTTP API until it knows what the dashboard's robots do.
class TestPrometheus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void scrapesRobotStates();
    void scrapesCommands();
    void offlineRobotAlertPending();

private:
    bool startPrometheus(QString *error);

    QTemporaryDir m_dir;
    FakeDashboardBackend m_backend;
    std::unique_ptr<DashboardMetrics> m_metrics;
    std::unique_ptr<DashboardServer> m_server;
    QProcess m_prometheus;
    quint16 m_prometheusPort = 0;
    QNetworkAccessManager m_network;
};

namespace {

const QString kProgram = QStringLiteral("/usr/bin/prometheus");
const QString kToken = QStringLiteral("test-token-0123456789abcdefghijklmnop");
// Bounds only a real fault reaches: Prometheus starting, and a change
// reaching it through a scrape every second.
constexpr int kStartMs = 60000;
constexpr int kSeenMs = 60000;
constexpr int kStopMs = 10000;
constexpr int kBindAttempts = 5;

// The alert rules of docs/metrics.md, as a rule file: its yaml block that
// starts with "groups:".
QByteArray documentedRules()
{
    QFile file(QStringLiteral(GORVY_SOURCE_DIR "/docs/metrics.md"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray text = file.readAll();
    const QByteArray opening = "```yaml\ngroups:";
    const int start = text.indexOf(opening);
    const int end = text.indexOf("```", start + opening.size());
    return start < 0 || end < 0 ? QByteArray() : text.mid(start + 8, end - start - 8);
}

} // namespace

// Asks Prometheus one query at a time while the test waits, so that the
// wait's predicate never blocks: each ask() starts a query if none is on its
// way; `last` holds the last answer's data.result.
class Poll
{
public:
    Poll(QNetworkAccessManager &network, const QUrl &url) : m_network(network), m_url(url) {}
    ~Poll()
    {
        if (m_inFlight) { // its answer is not to reach this any more
            m_inFlight->disconnect();
            m_inFlight->deleteLater();
        }
    }
    Poll(const Poll &) = delete;
    Poll &operator=(const Poll &) = delete;

    // Until the last answer's result satisfies `done`, at most `ms`.
    bool waitFor(const std::function<bool(const QJsonArray &)> &done, int ms)
    {
        return QTest::qWaitFor(
            [&] {
                ask();
                return answered && done(last);
            },
            ms);
    }

    void ask()
    {
        if (m_inFlight)
            return;
        m_inFlight = m_network.get(QNetworkRequest(m_url));
        QObject::connect(m_inFlight, &QNetworkReply::finished, m_inFlight,
                         [this, reply = m_inFlight] {
                             lastBody = reply->readAll();
                             answered = true;
                             last = QJsonDocument::fromJson(lastBody)
                                        .object()
                                        .value("data")
                                        .toObject()
                                        .value("result")
                                        .toArray();
                             reply->deleteLater();
                         });
    }

    QJsonArray last;
    QByteArray lastBody;
    bool answered = false;

private:
    QNetworkAccessManager &m_network;
    QUrl m_url;
    QPointer<QNetworkReply> m_inFlight;
};

bool TestPrometheus::startPrometheus(QString *error)
{
    const QString tokenFile = m_dir.filePath("token");
    QFile token(tokenFile);
    if (!token.open(QIODevice::WriteOnly) || token.write(kToken.toUtf8() + '\n') < 0) {
        *error = "cannot write the token file";
        return false;
    }
    token.close();
    QFile rules(m_dir.filePath("rules.yml"));
    const QByteArray documented = documentedRules();
    if (documented.isEmpty() || !rules.open(QIODevice::WriteOnly) || rules.write(documented) < 0) {
        *error = "no alert rules in docs/metrics.md";
        return false;
    }
    rules.close();
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        {
            QTcpServer probe; // free now; another process may take it first, retried
            probe.listen(QHostAddress::LocalHost, 0);
            m_prometheusPort = probe.serverPort();
        }
        QFile config(m_dir.filePath("prometheus.yml"));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = "cannot write prometheus.yml";
            return false;
        }
        config.write(QStringLiteral("global:\n"
                                    "  scrape_interval: 1s\n"
                                    "  scrape_timeout: 1s\n"
                                    "  evaluation_interval: 1s\n"
                                    "rule_files:\n"
                                    "  - %1\n"
                                    "scrape_configs:\n"
                                    "  - job_name: zuhost\n"
                                    "    metrics_path: /metrics\n"
                                    "    authorization:\n"
                                    "      credentials_file: %2\n"
                                    "    static_configs:\n"
                                    "      - targets: [\"127.0.0.1:%3\"]\n")
                         .arg(m_dir.filePath("rules.yml"), tokenFile)
                         .arg(m_server->serverPort())
                         .toUtf8());
        config.close();
        m_prometheus.setProcessChannelMode(QProcess::MergedChannels);
        m_prometheus.start(
            kProgram, {"--config.file=" + m_dir.filePath("prometheus.yml"),
                       "--storage.tsdb.path=" + m_dir.filePath("data"),
                       QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(m_prometheusPort),
                       "--log.level=warn"});
        if (!m_prometheus.waitForStarted(kStartMs)) {
            *error = m_prometheus.errorString();
            return false;
        }
        // Ready once its API answers; a port taken ends the process.
        QPointer<QNetworkReply> ready;
        bool isReady = false;
        const bool settled = QTest::qWaitFor(
            [&] {
                if (m_prometheus.state() != QProcess::Running)
                    return true;
                if (!ready) {
                    QNetworkReply *asked = m_network.get(QNetworkRequest(
                        QUrl(QStringLiteral("http://127.0.0.1:%1/-/ready").arg(m_prometheusPort))));
                    ready = asked;
                    QObject::connect(asked, &QNetworkReply::finished, asked, [asked, &isReady] {
                        isReady =
                            isReady ||
                            asked->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() ==
                                200;
                        asked->deleteLater();
                    });
                }
                return isReady;
            },
            kStartMs);
        if (ready) { // not to be heard of once this returns
            ready->disconnect();
            ready->deleteLater();
        }
        if (settled && isReady)
            return true;
        const QByteArray log = m_prometheus.readAll();
        if (m_prometheus.state() == QProcess::Running) {
            *error = "Prometheus not ready in time: " + QString::fromUtf8(log);
            return false;
        }
        if (!log.contains("address already in use")) {
            *error = "Prometheus ended: " + QString::fromUtf8(log);
            return false;
        }
    }
    *error = "no free port for Prometheus";
    return false;
}

void TestPrometheus::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY2(QFile::exists(kProgram), "Debian's prometheus package is needed (scripts/lib.sh)");
    motor::installHostFormats(); // the drive
    m_backend.addRobot("robot-1");
    m_backend.addRobot("robot-2");
    m_metrics = std::make_unique<DashboardMetrics>(&m_backend);
    m_server = std::make_unique<DashboardServer>(&m_backend);
    m_server->setMetrics(m_metrics.get());
    DashboardServer::Settings settings;
    settings.token = kToken; // the login on, as off loopback
    QString error;
    QVERIFY2(m_server->listen(settings, &error), qPrintable(error));
    QVERIFY2(startPrometheus(&error), qPrintable(error));
}

void TestPrometheus::cleanupTestCase()
{
    if (m_prometheus.state() != QProcess::NotRunning) {
        m_prometheus.terminate();
        if (!m_prometheus.waitForFinished(kStopMs)) {
            m_prometheus.kill();
            m_prometheus.waitForFinished(kStopMs);
        }
    }
}

namespace {

QUrl queryUrl(quint16 port, const QString &expression)
{
    QUrl url(QStringLiteral("http://127.0.0.1:%1/api/v1/query").arg(port));
    QUrlQuery query;
    query.addQueryItem("query", expression);
    url.setQuery(query);
    return url;
}

// The value of the first series of a query's result, or an empty string.
QString firstValue(const QJsonArray &result)
{
    return result.isEmpty() ? QString()
                            : result.at(0).toObject().value("value").toArray().at(1).toString();
}

} // namespace

void TestPrometheus::scrapesRobotStates()
{
    auto is = [](const QString &value) {
        return [value](const QJsonArray &result) { return firstValue(result) == value; };
    };
    Poll online(m_network, queryUrl(m_prometheusPort,
                                    R"(zuhost_robot_state{robot="robot-1",state="online"})"));
    QVERIFY2(online.waitFor(is("1"), kSeenMs), online.lastBody.constData());
    Poll up(m_network, queryUrl(m_prometheusPort, R"(up{job="zuhost"})"));
    QVERIFY2(up.waitFor(is("1"), kSeenMs), up.lastBody.constData());

    // A change of state reaches Prometheus with the next scrapes.
    m_backend.setState("robot-2", "module-absent");
    Poll absent(m_network,
                queryUrl(m_prometheusPort,
                         R"(zuhost_robot_state{robot="robot-2",state="module-absent"} == 1)"));
    QVERIFY2(absent.waitFor(is("1"), kSeenMs), absent.lastBody.constData());
    Poll connected(m_network,
                   queryUrl(m_prometheusPort, R"(zuhost_robot_module_connected{robot="robot-2"})"));
    QVERIFY2(connected.waitFor(is("0"), kSeenMs), connected.lastBody.constData());
}

void TestPrometheus::scrapesCommands()
{
    // Through the server, as a page's command goes.
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1/api/submit").arg(m_server->serverPort())));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Authorization", "Bearer " + kToken.toLatin1());
    const QJsonObject drive{
        {"op", "drive"}, {"component", "gorvyMotorControl"}, {"a", 0.5}, {"b", 0.25}};
    QNetworkReply *reply =
        m_network.post(request, QJsonDocument(QJsonObject{{"robot", "robot-1"}, {"request", drive}})
                                    .toJson(QJsonDocument::Compact));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(kSeenMs));
    QCOMPARE(QJsonDocument::fromJson(reply->readAll()).object().value("status").toString(),
             QString("ok"));
    reply->deleteLater();

    Poll commands(m_network,
                  queryUrl(m_prometheusPort,
                           R"(zuhost_commands_total{robot="robot-1",op="drive",status="ok"})"));
    QVERIFY2(commands.waitFor([](const QJsonArray &r) { return firstValue(r) == "1"; }, kSeenMs),
             commands.lastBody.constData());
    // The histogram as Prometheus reads it: a quantile of its buckets.
    Poll duration(
        m_network,
        queryUrl(
            m_prometheusPort,
            R"(histogram_quantile(1, zuhost_command_duration_seconds_bucket{robot="robot-1"}) <= 10)"));
    QVERIFY2(
        duration.waitFor([](const QJsonArray &r) { return !firstValue(r).isEmpty(); }, kSeenMs),
        duration.lastBody.constData());
}

void TestPrometheus::offlineRobotAlertPending()
{
    // The documented rule holds for a robot offline at once (pending), and
    // fires after its minute, which the test does not wait for.
    m_backend.setState("robot-2", "offline");
    Poll alert(
        m_network,
        queryUrl(m_prometheusPort,
                 R"(ALERTS{alertname="ZuhostRobotOffline",robot="robot-2",alertstate="pending"})"));
    QVERIFY2(alert.waitFor([](const QJsonArray &r) { return firstValue(r) == "1"; }, kSeenMs),
             alert.lastBody.constData());
    // Asked after: none for the robot online.
    Poll others(m_network, queryUrl(m_prometheusPort, R"(ALERTS{robot="robot-1"})"));
    QVERIFY(others.waitFor([](const QJsonArray &) { return true; }, kSeenMs));
    QVERIFY2(others.last.isEmpty(), others.lastBody.constData());
}

QTEST_GUILESS_MAIN(TestPrometheus)
#include "tst_prometheus.moc"
