#include "core/command.h"
#include "web/dashboardbackend.h"
#include "web/dashboardserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using web::DashboardBackend;
using web::DashboardServer;

// The dashboard's submit path as the robot's answer comes: a submit waiting
// for its robot is answered on its connection as soon as the answer is
// handed over, without another event of the loop, on a fresh and on a
// keep-alive connection, and also when the answer comes from inside the
// server's handling of another request. The answers keep their bytes.
class TestDashboardSubmit : public QObject
{
    Q_OBJECT

private slots:
    void answeredWithoutAnotherEvent_data();
    void answeredWithoutAnotherEvent();
    void answeredFromInsideAnotherRequest();
    void robotTooLateIsTimedOut_data();
    void robotTooLateIsTimedOut();
};

namespace {

constexpr int kWaitMs = 10000; // only a fault reaches it
const QString kRobot = QStringLiteral("robot-1");

// Holds every request's reply handler for the test to call when it likes;
// with `answerOnNext` a new request first answers the one held before
// (from inside the server's handling of the new one).
class HoldingBackend : public DashboardBackend
{
public:
    std::vector<ReplyHandler> held;
    bool answerOnNext = false;
    QJsonObject answer{{QStringLiteral("status"), QStringLiteral("ok")}};

    QJsonObject snapshot() const override { return QJsonObject{{"robots", QJsonArray()}}; }
    void submit(const QString &, const QJsonObject &, ReplyHandler reply) override
    {
        hold(std::move(reply));
    }
    void forget(const QString &, ReplyHandler reply) override { hold(std::move(reply)); }

    void release(size_t index) { held.at(index)(answer); }

private:
    void hold(ReplyHandler reply)
    {
        if (answerOnNext && !held.empty())
            release(held.size() - 1);
        held.push_back(std::move(reply));
    }
};

// A blocking loopback client of plain sockets: what it reads does not
// depend on Qt's event loop running.
class RawHttpClient
{
public:
    explicit RawHttpClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected =
            ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~RawHttpClient() { ::close(m_fd); }
    RawHttpClient(const RawHttpClient &) = delete;
    RawHttpClient &operator=(const RawHttpClient &) = delete;

    bool connected() const { return m_connected; }

    bool post(const QByteArray &path, const QByteArray &body, quint16 port)
    {
        const QByteArray request =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
            "\r\nContent-Type: application/json\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
        return ::send(m_fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) ==
               request.size();
    }

    // One whole answer (head and Content-Length body), waited for on the
    // socket alone for at most `timeoutMs` in all (0: what is in now);
    // empty if none came.
    QByteArray answer(int timeoutMs)
    {
        QElapsedTimer since;
        since.start();
        for (;;) {
            const int end = m_buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray head = m_buffer.left(end).toLower();
                const int at = head.indexOf("content-length:");
                const int length =
                    at < 0 ? 0
                           : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
                if (m_buffer.size() >= end + 4 + length) {
                    const QByteArray whole = m_buffer.left(end + 4 + length);
                    m_buffer.remove(0, whole.size());
                    return whole;
                }
            }
            const int left = qMax(0, timeoutMs - int(since.elapsed()));
            pollfd readable{m_fd, POLLIN, 0};
            if (::poll(&readable, 1, left) <= 0)
                return QByteArray();
            char bytes[4096];
            const ssize_t got = ::recv(m_fd, bytes, sizeof(bytes), 0);
            if (got <= 0)
                return QByteArray();
            m_buffer.append(bytes, int(got));
        }
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_buffer;
};

QByteArray statusLine(const QByteArray &answer)
{
    return answer.left(answer.indexOf("\r\n"));
}

QByteArray headerOf(const QByteArray &answer, const QByteArray &name)
{
    const QByteArray head = answer.left(answer.indexOf("\r\n\r\n"));
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QByteArray bodyOf(const QByteArray &answer)
{
    return answer.mid(answer.indexOf("\r\n\r\n") + 4);
}

const QByteArray kSubmitBody = R"({"robot":"robot-1","request":{"op":"ping"}})";
const QByteArray kForgetBody = R"({"robot":"robot-1"})";

struct Fixture
{
    HoldingBackend backend;
    DashboardServer server{&backend};
    DashboardServer::Settings settings;

    bool start()
    {
        QString error;
        const bool ok = server.listen(settings, &error);
        if (!ok)
            qWarning() << error;
        return ok;
    }
    quint16 port() const { return server.serverPort(); }
};

} // namespace

void TestDashboardSubmit::answeredWithoutAnotherEvent_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("requests");     // one after the other on one keep-alive connection
    QTest::addColumn<QByteArray>("entry"); // X-Dashboard-Request of the last answer

    QTest::newRow("submit") << QByteArray("/api/submit") << kSubmitBody << 1 << QByteArray("1");
    QTest::newRow("forget") << QByteArray("/api/forget") << kForgetBody << 1 << QByteArray("1");
    QTest::newRow("third submit on a keep-alive connection")
        << QByteArray("/api/submit") << kSubmitBody << 3 << QByteArray("3");
}

void TestDashboardSubmit::answeredWithoutAnotherEvent()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(int, requests);
    QFETCH(QByteArray, entry);

    Fixture f;
    QVERIFY(f.start());
    RawHttpClient client(f.port());
    QVERIFY(client.connected());
    QByteArray answer;
    for (int i = 0; i < requests; ++i) {
        QVERIFY(client.post(path, body, f.port()));
        QTRY_COMPARE_WITH_TIMEOUT(int(f.backend.held.size()), i + 1, kWaitMs);
        QCOMPARE(f.server.pendingSubmits(), 1);
        // The answer is handed over here, outside the event loop, which
        // does not run again until the answer is in: it is written now.
        f.backend.release(size_t(i));
        answer = client.answer(kWaitMs);
        QVERIFY2(!answer.isEmpty(), "no answer without another turn of the event loop");
        QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(bodyOf(answer), QByteArray(R"({"status":"ok"})"));
        QCOMPARE(headerOf(answer, "Content-Type"), QByteArray("application/json"));
        QCOMPARE(headerOf(answer, "Cache-Control"), QByteArray("no-store"));
        QCOMPARE(headerOf(answer, "Content-Length"), QByteArray("15"));
    }
    QCOMPARE(headerOf(answer, "X-Dashboard-Request"), entry);
    QCOMPARE(f.server.pendingSubmits(), 0);
}

void TestDashboardSubmit::answeredFromInsideAnotherRequest()
{
    Fixture f;
    QVERIFY(f.start());
    RawHttpClient first(f.port());
    RawHttpClient second(f.port());
    QVERIFY(first.connected());
    QVERIFY(second.connected());
    QVERIFY(first.post("/api/submit", kSubmitBody, f.port()));
    QTRY_COMPARE_WITH_TIMEOUT(int(f.backend.held.size()), 1, kWaitMs);
    // The second submit answers the first as the server hands it over,
    // inside libmicrohttpd's run that reads it.
    f.backend.answerOnNext = true;
    QVERIFY(second.post("/api/submit", kSubmitBody, f.port()));
    QTRY_COMPARE_WITH_TIMEOUT(int(f.backend.held.size()), 2, kWaitMs);
    const QByteArray answer = first.answer(kWaitMs);
    QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(bodyOf(answer), QByteArray(R"({"status":"ok"})"));
    QCOMPARE(headerOf(answer, "X-Dashboard-Request"), QByteArray("1"));
    QCOMPARE(f.server.pendingSubmits(), 1);
    // The second is still waiting, and is answered in its turn.
    f.backend.answerOnNext = false;
    f.backend.release(1);
    const QByteArray later = second.answer(kWaitMs);
    QCOMPARE(statusLine(later), QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(headerOf(later, "X-Dashboard-Request"), QByteArray("2"));
    QCOMPARE(f.server.pendingSubmits(), 0);
}

void TestDashboardSubmit::robotTooLateIsTimedOut_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("writes");

    QTest::newRow("a read") << kSubmitBody << false;
    QTest::newRow("a write: its outcome unknown")
        << QByteArray(R"({"robot":"robot-1","request":{"op":"write","component":"c",)"
                      R"("object":"o","value":1}})")
        << true;
}

// The submit's own deadline answers it; the robot's answer after it is
// dropped, and the server goes on.
void TestDashboardSubmit::robotTooLateIsTimedOut()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, writes);

    Fixture f;
    f.settings.submitTimeoutMs = 50;
    QVERIFY(f.start());
    RawHttpClient client(f.port());
    QVERIFY(client.connected());
    QVERIFY(client.post("/api/submit", body, f.port()));
    QByteArray answer;
    QVERIFY(QTest::qWaitFor(
        [&] {
            answer = client.answer(0);
            return !answer.isEmpty();
        },
        kWaitMs));
    QCOMPARE(statusLine(answer), QByteArray("HTTP/1.1 200 OK"));
    const QString why = QStringLiteral("no answer from the robot in 50 ms");
    const QJsonObject expected{{"status", "timeout"},
                               {"reason", writes ? core::outcomeUnknown(why) : why}};
    QCOMPARE(QJsonDocument::fromJson(bodyOf(answer)).object(), expected);
    QCOMPARE(headerOf(answer, "X-Dashboard-Request"), QByteArray("1"));
    QCOMPARE(f.server.pendingSubmits(), 0);

    QCOMPARE(int(f.backend.held.size()), 1);
    f.backend.release(0); // too late: nothing more on the connection
    QVERIFY(client.post("/api/submit", kSubmitBody, f.port()));
    QTRY_COMPARE_WITH_TIMEOUT(int(f.backend.held.size()), 2, kWaitMs);
    f.backend.release(1);
    const QByteArray next = client.answer(kWaitMs);
    QCOMPARE(bodyOf(next), QByteArray(R"({"status":"ok"})"));
    QCOMPARE(headerOf(next, "X-Dashboard-Request"), QByteArray("2"));
}

QTEST_GUILESS_MAIN(TestDashboardSubmit)
#include "tst_dashboardsubmit.moc"
