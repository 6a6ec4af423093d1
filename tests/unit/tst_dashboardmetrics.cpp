/*
 * Checks the metrics text from two sides. Most tests build a Fixture, which ties a fake backend,
 * the metrics and a listening server together, then change the backend or send HTTP and WebSocket
 * traffic and read the effect back through GET /metrics. The last test leaves the server out and
 * renders the metrics directly, fed by a backend that does little but emit signals. Each test has
 * its own objects, so counters start from zero and exact values can be expected.
 */
#include "tests/support/fakedashboardbackend.h"
#include "metrics/metricsconstants.h"
#include "motor/motordrive.h"
#include "web/dashboardmetrics.h"
#include "web/dashboardserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>

using web::DashboardMetrics;
using web::DashboardServer;

// The dashboard's metrics: GET /metrics on the server over real sockets
// with its access rules, and the families fed by a backend's robots, the
// commands submitted, the pages open and the server's refusals.
class TestDashboardMetrics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void metricsAccess_data();
    void metricsAccess();
    void robotStates();
    void commandsCounted_data();
    void commandsCounted();
    void pagesOpen();
    void robotsAreBounded();
};

namespace {

const QString kToken = QStringLiteral("test-token-0123456789abcdefghijklmnop");
// An upper bound and not a delay: the waits below end as soon as their condition holds.
constexpr int kWaitMs = 10000;

// An answer taken apart by exchange(): head holds the status line and the headers, and code stays
// 0 when no status could be read.
struct HttpReply
{
    int code = 0;
    QByteArray head;
    QByteArray body;

    // Gives the first header of that name, whatever its case, or an empty array. Splitting at the
    // line feed leaves a carriage return on each line, which trimmed() removes; a value may hold
    // colons itself, as only the first one divides.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
};

// One request on a connection of its own, answered and closed.
HttpReply exchange(quint16 port, const QByteArray &request)
{
    // The end of the answer is recognised by the server closing the connection, not by
    // Content-Length, so the request must ask for that close, as httpRequest() does.
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    // connectToHost() has already left the unconnected state, so this does not end at once.
    // qWaitFor also runs the event loop, without which the socket's signals would not arrive.
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                         kWaitMs))
        qWarning() << "no complete answer in" << kWaitMs << "ms";
    received += socket.readAll();
    HttpReply reply;
    // The blank line divides head from body and its four bytes are skipped. Without one, end is -1
    // and the body is left empty, where mid() would have started at offset 3.
    const int end = received.indexOf("\r\n\r\n");
    reply.head = received.left(end);
    reply.body = end < 0 ? QByteArray() : received.mid(end + 4);
    // "HTTP/1.1 403 Forbidden" splits into three parts, of which the second is the code.
    const QList<QByteArray> statusLine = reply.head.left(reply.head.indexOf('\r')).split(' ');
    reply.code = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
    return reply;
}

// Adds a Host header for the loopback port only when the caller gave none, so that a row can put a
// foreign name in its place without sending two.
QByteArray httpRequest(const QByteArray &method, const QByteArray &path,
                       const QList<QByteArray> &headers, quint16 port,
                       const QByteArray &body = QByteArray())
{
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\n";
    bool host = false;
    for (const QByteArray &header : headers) {
        host = host || header.toLower().startsWith("host:");
        request += header + "\r\n";
    }
    if (!host)
        request += "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    // Null and empty differ here: the default null body sends no Content-Length, while an empty
    // one that is not null would send 0.
    if (!body.isNull())
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return request + "Connection: close\r\n\r\n" + body;
}

// A backend of two robots, its metrics and a server over them on a free
// loopback port.
struct Fixture
{
    // The order of these members matters: they are destroyed in reverse, so the server goes before
    // the metrics it was given, and both go before the backend they point to.
    FakeDashboardBackend backend;
    std::unique_ptr<DashboardMetrics> metrics;
    DashboardServer server{&backend};
    DashboardServer::Settings settings;

    Fixture()
    {
        backend.addRobot("robot-1"); // before the metrics: taken from the snapshot
        metrics = std::make_unique<DashboardMetrics>(&backend);
        backend.addRobot("robot-2"); // after: from its signal
        server.setMetrics(metrics.get());
    }

    // The settings are handed over here, so a test that wants a token must set it before this
    // call. The port is known only afterwards.
    bool start()
    {
        QString error;
        const bool ok = server.listen(settings, &error);
        if (!ok)
            qWarning() << error;
        return ok;
    }

    quint16 port() const { return server.serverPort(); }

    // Sends the token whenever the settings have one. A scrape is thus accepted in both set-ups
    // and does not add to the refusals it is meant to read.
    QByteArray scrape()
    {
        QList<QByteArray> headers;
        if (!settings.token.isEmpty())
            headers.append("Authorization: Bearer " + kToken.toLatin1());
        const HttpReply reply = exchange(port(), httpRequest("GET", "/metrics", headers, port()));
        if (reply.code != 200)
            qWarning() << "GET /metrics:" << reply.code << reply.body;
        return reply.body;
    }

    // Carries no Authorization header, so it suits a fixture without a token.
    HttpReply submit(const QJsonObject &body)
    {
        return exchange(port(),
                        httpRequest("POST", "/api/submit", {"Content-Type: application/json"},
                                    port(), QJsonDocument(body).toJson(QJsonDocument::Compact)));
    }
};

// The sample line of `series` ("name{labels}") in `text`, or an empty array.
QByteArray sample(const QByteArray &text, const QByteArray &series)
{
    // The line feed in front and the blank behind keep a series from matching inside a longer
    // name. With the text "\nup 1\n" and the series "up", at is 0 and end is 5, so mid(4, 1) gives
    // "1".
    const int at = text.indexOf('\n' + series + ' ');
    if (at < 0)
        return QByteArray();
    const int end = text.indexOf('\n', at + 1);
    return text.mid(at + 1 + series.size() + 1, end - at - series.size() - 2);
}

// The labels must come in the order in which the metrics print them, because sample() compares
// text and does not parse labels.
QByteArray stateSeries(const QByteArray &robot, const QByteArray &state)
{
    return "zuhost_robot_state{robot=\"" + robot + "\",state=\"" + state + "\"}";
}

} // namespace

// Qt Test runs this once before the first test, so the formats are in place when commandsCounted()
// submits its drive command.
void TestDashboardMetrics::initTestCase()
{
    motor::installHostFormats(); // the drive
}

void TestDashboardMetrics::metricsAccess_data()
{
    QTest::addColumn<bool>("token"); // the dashboard has one (as off loopback)
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QList<QByteArray>>("headers"); // PORT is replaced
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("refusal"); // the reason counted, for a refused one

    using Headers = QList<QByteArray>;
    const QByteArray bearer = "Authorization: Bearer " + kToken.toLatin1();
    QTest::newRow("loopback, a scraper")
        << false << QByteArray("GET") << Headers() << 200 << QByteArray();
    // PORT stands in for the number because the rows are made before any server listens and the
    // port is a free one.
    QTest::newRow("loopback, own page")
        << false << QByteArray("GET") << Headers{"Origin: http://127.0.0.1:PORT"} << 200
        << QByteArray();
    QTest::newRow("loopback, rebound name")
        << false << QByteArray("GET") << Headers{"Host: evil.example:PORT"} << 403
        << QByteArray("forbidden");
    // A wrong method is answered with 405 but counted under the reason bad-request, so the code
    // and the label have to be given separately.
    QTest::newRow("loopback, POST")
        << false << QByteArray("POST") << Headers() << 405 << QByteArray("bad-request");
    QTest::newRow("token, none") << true << QByteArray("GET") << Headers() << 401
                                 << QByteArray("unauthorized");
    QTest::newRow("token, wrong") << true << QByteArray("GET")
                                  << Headers{"Authorization: Bearer nope"} << 401
                                  << QByteArray("unauthorized");
    QTest::newRow("token, right") << true << QByteArray("GET") << Headers{bearer} << 200
                                  << QByteArray();
}

void TestDashboardMetrics::metricsAccess()
{
    QFETCH(bool, token);
    QFETCH(QByteArray, method);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(int, code);
    QFETCH(QByteArray, refusal);

    Fixture f;
    if (token)
        f.settings.token = kToken;
    QVERIFY(f.start());
    // Possible only after start(), which settles the port. QFETCH made a local copy, so the row
    // itself is not changed.
    for (QByteArray &header : headers)
        header.replace("PORT", QByteArray::number(f.port()));
    const HttpReply reply = exchange(f.port(), httpRequest(method, "/metrics", headers, f.port()));
    QCOMPARE(reply.code, code);
    if (code == 200) {
        QCOMPARE(reply.header("Content-Type"), QByteArray(metrics::kContentType));
        QCOMPARE(reply.header("Cache-Control"), QByteArray("no-store"));
        QCOMPARE(sample(reply.body, stateSeries("robot-1", "online")), QByteArray("1"));
        return;
    }
    // A refusal must not give away the robots' names in its body.
    QVERIFY2(!reply.body.contains("robot-1"), reply.body.constData());
    const QByteArray counted = "zuhost_refusals_total{reason=\"" + refusal + "\"}";
    // The refused request came first and this scrape is itself accepted, so the count is exactly
    // 1.
    QCOMPARE(sample(f.scrape(), counted), QByteArray("1"));
}

void TestDashboardMetrics::robotStates()
{
    Fixture f;
    QVERIFY(f.start());
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    f.backend.setState("robot-2", "module-absent");
    QByteArray text = f.scrape();
    // Each state has a series of its own: the current one reads 1 and the others 0, not missing,
    // which is why all four are looked up for both robots.
    const QList<QByteArray> states{"online", "module-absent", "connection-broken", "offline"};
    for (const QByteArray &state : states) {
        QCOMPARE(sample(text, stateSeries("robot-1", state)),
                 QByteArray(state == "online" ? "1" : "0"));
        QCOMPARE(sample(text, stateSeries("robot-2", state)),
                 QByteArray(state == "module-absent" ? "1" : "0"));
    }
    QCOMPARE(sample(text, "zuhost_robot_module_connected{robot=\"robot-1\"}"), QByteArray("1"));
    QCOMPARE(sample(text, "zuhost_robot_module_connected{robot=\"robot-2\"}"), QByteArray("0"));
    bool ok = false;
    const double changed =
        sample(text, "zuhost_robot_last_change_timestamp_seconds{robot=\"robot-2\"}").toDouble(&ok);
    QVERIFY(ok);
    // Whole seconds are compared with a value that may have a fraction: a change at 10.7 is later
    // than a clock read as 10, hence the second allowed on either side.
    QVERIFY2(changed >= double(before) - 1 && changed <= QDateTime::currentSecsSinceEpoch() + 1,
             qPrintable(QString::number(changed, 'f')));
    // Leaving the online state is no reconnection; the count moves on the way back.
    QCOMPARE(sample(text, "zuhost_robot_reconnects_total{robot=\"robot-2\"}"), QByteArray("0"));

    // Back online after another state: a reconnection, each time.
    f.backend.setState("robot-2", "online");
    f.backend.setState("robot-2", "connection-broken");
    f.backend.setState("robot-2", "online");
    f.backend.setState("robot-1", "offline");
    text = f.scrape();
    // Robot-2 came back from module-absent and then from connection-broken, which makes 2. Robot-1
    // has only gone offline, so it stays at 0.
    QCOMPARE(sample(text, "zuhost_robot_reconnects_total{robot=\"robot-2\"}"), QByteArray("2"));
    QCOMPARE(sample(text, "zuhost_robot_reconnects_total{robot=\"robot-1\"}"), QByteArray("0"));
    QCOMPARE(sample(text, stateSeries("robot-1", "offline")), QByteArray("1"));

    // A robot removed takes its series with it.
    f.backend.removeRobot("robot-1");
    text = f.scrape();
    QVERIFY2(!text.contains("\"robot-1\""), text.constData());
    QCOMPARE(sample(text, stateSeries("robot-2", "online")), QByteArray("1"));
}

void TestDashboardMetrics::commandsCounted_data()
{
    QTest::addColumn<QString>("robot");
    QTest::addColumn<QJsonObject>("request");
    QTest::addColumn<QByteArray>("series"); // of zuhost_commands_total; empty: none counted

    const QString c = QStringLiteral("gorvyMotorControl");
    QTest::newRow("drive")
        << "robot-1" << QJsonObject{{"op", "drive"}, {"component", c}, {"a", 0.5}, {"b", 0.25}}
        << QByteArray(R"({robot="robot-1",op="drive",status="ok"})");
    // A batch counts once under the op "batch", whatever operations it holds.
    QTest::newRow("batch") << "robot-1"
                           << QJsonObject{{"ops", QJsonArray{QJsonObject{{"op", "ping"}}}}}
                           << QByteArray(R"({robot="robot-1",op="batch",status="ok"})");
    // A command that fails is counted as well, with its outcome in the status label.
    QTest::newRow("unknown object")
        << "robot-2" << QJsonObject{{"op", "read"}, {"component", c}, {"object", "nope"}}
        << QByteArray(R"({robot="robot-2",op="read",status="unknown-object"})");
    QTest::newRow("a robot not known") << "robot-99" << QJsonObject{{"op", "ping"}} << QByteArray();
}

void TestDashboardMetrics::commandsCounted()
{
    QFETCH(QString, robot);
    QFETCH(QJsonObject, request);
    QFETCH(QByteArray, series);

    Fixture f;
    QVERIFY(f.start());
    const HttpReply reply = f.submit(QJsonObject{{"robot", robot}, {"request", request}});
    // Every row expects 200, even those with an unknown object or robot: the outcome of a command
    // is not told by the HTTP code.
    QCOMPARE(reply.code, 200);
    const QByteArray text = f.scrape();
    if (series.isEmpty()) { // not counted: a client names no series of its own
        QVERIFY2(!text.contains(robot.toUtf8()), text.constData());
        return;
    }
    QCOMPARE(sample(text, "zuhost_commands_total" + series), QByteArray("1"));
    const QByteArray labels = "robot=\"" + robot.toUtf8() + '"';
    // The duration histogram is labelled by robot alone, without op or status. Its +Inf bucket
    // takes in every observation, so after one command it must equal the count.
    QCOMPARE(sample(text, "zuhost_command_duration_seconds_count{" + labels + '}'),
             QByteArray("1"));
    QCOMPARE(sample(text, "zuhost_command_duration_seconds_bucket{" + labels + ",le=\"+Inf\"}"),
             QByteArray("1"));
    bool ok = false;
    const double seconds =
        sample(text, "zuhost_command_duration_seconds_sum{" + labels + '}').toDouble(&ok);
    QVERIFY(ok);
    QVERIFY(seconds > 0);
}

// Follows the gauge from 0 to 1 and back to 0 with a real WebSocket page.
void TestDashboardMetrics::pagesOpen()
{
    Fixture f;
    QVERIFY(f.start());
    QCOMPARE(sample(f.scrape(), "zuhost_pages_open"), QByteArray("0"));
    QWebSocket page;
    bool snapshot = false;
    QObject::connect(&page, &QWebSocket::connected, [&] {
        page.sendTextMessage(QStringLiteral(R"({"type":"hello","token":null})"));
    });
    QObject::connect(&page, &QWebSocket::textMessageReceived, [&](const QString &text) {
        snapshot = snapshot || text.contains("snapshot");
    });
    page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/live").arg(f.port())));
    // An open socket is not yet enough: the page says hello once connected, and the snapshot in
    // return shows that the server has taken it in. Only then is the gauge read.
    QTRY_VERIFY_WITH_TIMEOUT(snapshot, kWaitMs);
    QCOMPARE(sample(f.scrape(), "zuhost_pages_open"), QByteArray("1"));
    page.close();
    // The server learns of the close a little later, so the macro scrapes afresh on each try until
    // the gauge is back at 0.
    QTRY_COMPARE_WITH_TIMEOUT(sample(f.scrape(), "zuhost_pages_open"), QByteArray("0"), kWaitMs);
}

// A backend that only signals statuses, for many robots at once.
class StatusBackend : public web::DashboardBackend
{
public:
    // Empty, so the metrics start without robots and learn of each one from announce().
    QJsonObject snapshot() const override { return QJsonObject(); }
    void submit(const QString &, const QJsonObject &, ReplyHandler reply) override
    {
        reply(makeReply(web::dashboard::kStatusOk));
    }
    void announce(const QString &robot)
    {
        emit statusChanged(robot, makeStatus(web::dashboard::kStateOnline, "Gorvy", 1,
                                             QDateTime::currentDateTimeUtc()));
    }
    void remove(const QString &robot) { emit robotRemoved(robot); }
};

void TestDashboardMetrics::robotsAreBounded()
{
    StatusBackend backend;
    DashboardMetrics metrics(&backend);
    // Fills the bound exactly; the next new name is the first one too many.
    for (int i = 0; i < DashboardMetrics::kMaxRobots; ++i)
        backend.announce(QStringLiteral("robot-%1").arg(i));
    // Past the fleet's bound: no series, counted, logged once; the robots
    // kept go on.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("zuhost_robot_state refuses new label"));
    // The expected warning has to be registered before this call, and Qt Test fails the test if it
    // does not come.
    backend.announce("robot-new");
    QByteArray text = metrics.render();
    QVERIFY(!text.contains("robot-new"));
    // One series for each state of each robot kept. The refused robot would have brought one for
    // each state as well, yet the drop counter below rises by just 1.
    QCOMPARE(metrics.registry().family("zuhost_robot_state")->seriesCount(),
             DashboardMetrics::kMaxRobots * int(DashboardMetrics::kStates.size()));
    QCOMPARE(sample(text, stateSeries("robot-0", "online")), QByteArray("1"));
    QCOMPARE(sample(text, "zuhost_metrics_dropped_series_total{family=\"zuhost_robot_state\"}"),
             QByteArray("1"));
    // A robot that leaves makes room.
    backend.remove("robot-0");
    // The same name that was refused is now accepted, so a refusal does not bar a robot for good.
    backend.announce("robot-new");
    text = metrics.render();
    QCOMPARE(sample(text, stateSeries("robot-new", "online")), QByteArray("1"));
    QVERIFY(!text.contains("\"robot-0\""));
}

QTEST_GUILESS_MAIN(TestDashboardMetrics)
#include "tst_dashboardmetrics.moc"
