/*
 * Table-driven checks of the dashboard's access rules, made straight on web::DashboardAccess with
 * no server or socket. Qt Test calls a _data function first, which names typed columns and fills
 * rows with invented header values; the function of the same name then runs once for each row,
 * fetches the columns and compares one result. The request and upgrade checks build an access
 * object from a token and a loopback flag, while the origin, bearer and address checks call its
 * static functions. Rows share nothing but the constants below, so their order does not matter.
 */
#include "web/dashboardaccess.h"

#include <QHostAddress>
#include <QtTest>

using web::DashboardAccess;

// Lets the two enums travel through QVariant as column types for addColumn and QFETCH; the macro
// has to stand outside any namespace and before their first use there.
Q_DECLARE_METATYPE(DashboardAccess::Verdict)
Q_DECLARE_METATYPE(DashboardAccess::Kind)

// Who may read, act and open the live channel: token, origin and host rules.
class TestDashboardAccess : public QObject
{
    Q_OBJECT

private slots:
    void checkRequest_data();
    void checkRequest();
    void checkLiveUpgrade_data();
    void checkLiveUpgrade();
    void sameOrigin_data();
    void sameOrigin();
    void bearerToken_data();
    void bearerToken();
    void addressGroup_data();
    void addressGroup();
};

namespace {
const QString kToken = QStringLiteral("s3cret-token-of-43-characters-abcdefghijkl");
// The Host header's form of the address, without a scheme. kOrigin is the same address with one,
// and the rows for the dashboard's own page need the two to agree, so change them together.
const QString kHost = QStringLiteral("127.0.0.1:8090");
const QString kOrigin = QStringLiteral("http://127.0.0.1:8090");
} // namespace

// Values are streamed in the order of the columns, and a plain literal in a QString column is
// stored as a QString. Most rows differ from an allowed neighbour in one value, so that a wrong
// verdict points at one rule.
void TestDashboardAccess::checkRequest_data()
{
    QTest::addColumn<QString>("token"); // the dashboard's; empty: none
    QTest::addColumn<bool>("loopback"); // the dashboard listens on loopback
    QTest::addColumn<DashboardAccess::Kind>("kind");
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("host");
    QTest::addColumn<DashboardAccess::Verdict>("verdict");

    const auto act = DashboardAccess::Act;
    const auto read = DashboardAccess::Read;
    const QString bearer = "Bearer " + kToken;

    // A client that is not a browser usually sends no Origin, so an absent one passes even for an
    // act.
    QTest::newRow("loopback, a script")
        << QString() << true << act << QString() << QString() << kHost << DashboardAccess::Allowed;
    QTest::newRow("loopback, own page")
        << QString() << true << act << QString() << kOrigin << kHost << DashboardAccess::Allowed;
    QTest::newRow("loopback, localhost")
        << QString() << true << act << QString() << "http://localhost:8090"
        << "localhost:8090" << DashboardAccess::Allowed;
    QTest::newRow("loopback, IPv6") << QString() << true << act << QString() << "http://[::1]:8090"
                                    << "[::1]:8090" << DashboardAccess::Allowed;
    // Origin and Host agree on port 9000, though the other rows use 8090. The access object is
    // given no port of its own, so a forwarded port passes as long as both headers name it.
    QTest::newRow("loopback, tunnelled port")
        << QString() << true << act << QString() << "http://localhost:9000"
        << "localhost:9000" << DashboardAccess::Allowed;
    QTest::newRow("loopback, no Host") << QString() << true << read << QString() << QString()
                                       << QString() << DashboardAccess::Allowed;
    QTest::newRow("another site acts")
        << QString() << true << act << QString() << "http://evil.example" << kHost
        << DashboardAccess::ForeignOrigin;
    // Host name and scheme match here; port 1 against 8090 is enough to make the origin foreign.
    QTest::newRow("another port acts")
        << QString() << true << act << QString() << "http://127.0.0.1:1" << kHost
        << DashboardAccess::ForeignOrigin;
    // Browsers send the literal word null for a page with an opaque origin. It must count as a
    // foreign origin and not as an absent one, which would be allowed.
    QTest::newRow("opaque origin acts") << QString() << true << act << QString() << "null" << kHost
                                        << DashboardAccess::ForeignOrigin;
    QTest::newRow("origin with path") << QString() << true << act << QString() << kOrigin + "/x"
                                      << kHost << DashboardAccess::ForeignOrigin;
    // The same headers as in "another site acts" with only the kind changed: the origin rule holds
    // back acts, not reads.
    QTest::newRow("another site reads")
        << QString() << true << read << QString() << "http://evil.example" << kHost
        << DashboardAccess::Allowed;
    // Origin and Host agree with each other, so comparing them would find nothing wrong. The
    // refusal comes from the host rule: on loopback the name must itself be a loopback one.
    QTest::newRow("rebound name") << QString() << true << act << QString()
                                  << "http://evil.example:8090"
                                  << "evil.example:8090" << DashboardAccess::ForeignHost;
    QTest::newRow("rebound name reads") << QString() << true << read << QString() << QString()
                                        << "evil.example:8090" << DashboardAccess::ForeignHost;
    // Starts with the loopback address but is an ordinary domain name, so a test of the prefix
    // alone would accept it.
    QTest::newRow("loopback-looking name")
        << QString() << true << read << QString() << QString() << "127.0.0.1.evil.example:8090"
        << DashboardAccess::ForeignHost;

    // From here on the dashboard is off loopback and has a token, except in the last row. Origin
    // and Host match unless a row says otherwise, which leaves the token to decide.
    const QString remoteHost = QStringLiteral("robot.local:8090");
    const QString remoteOrigin = QStringLiteral("http://robot.local:8090");
    QTest::newRow("token, none") << kToken << false << act << QString() << remoteOrigin
                                 << remoteHost << DashboardAccess::Unauthorized;
    QTest::newRow("token, none, read") << kToken << false << read << QString() << QString()
                                       << remoteHost << DashboardAccess::Unauthorized;
    QTest::newRow("token, wrong") << kToken << false << act << "Bearer wrong" << remoteOrigin
                                  << remoteHost << DashboardAccess::Unauthorized;
    // The first 20 characters of the right token, and in the next row the whole token with one
    // more character: together they catch a comparison that stops at the end of the shorter
    // string.
    QTest::newRow("token, a prefix") << kToken << false << act << "Bearer " + kToken.left(20)
                                     << remoteOrigin << remoteHost << DashboardAccess::Unauthorized;
    QTest::newRow("token, longer") << kToken << false << act << bearer + "x" << remoteOrigin
                                   << remoteHost << DashboardAccess::Unauthorized;
    QTest::newRow("token, not bearer")
        << kToken << false << act << "Basic " + kToken << remoteOrigin << remoteHost
        << DashboardAccess::Unauthorized;
    QTest::newRow("token, right") << kToken << false << act << bearer << remoteOrigin << remoteHost
                                  << DashboardAccess::Allowed;
    // With a token and off loopback the host name is free, unlike in the rebound rows above, since
    // the dashboard may be reached under names it cannot know.
    QTest::newRow("token, any host name") << kToken << false << read << bearer << QString()
                                          << "10.0.0.7:8090" << DashboardAccess::Allowed;
    QTest::newRow("token, lower-case scheme")
        << kToken << false << act << "bearer " + kToken << remoteOrigin << remoteHost
        << DashboardAccess::Allowed;
    // The right token does not excuse a foreign origin: both rules have to pass for an act.
    QTest::newRow("token, right, another site")
        << kToken << false << act << bearer << "http://evil.example" << remoteHost
        << DashboardAccess::ForeignOrigin;
    // A configured token is asked for on loopback too; listening there does not waive it.
    QTest::newRow("token on loopback")
        << kToken << true << act << QString() << kOrigin << kHost << DashboardAccess::Unauthorized;
}

void TestDashboardAccess::checkRequest()
{
    QFETCH(QString, token);
    QFETCH(bool, loopback);
    QFETCH(DashboardAccess::Kind, kind);
    QFETCH(QString, authorization);
    QFETCH(QString, origin);
    QFETCH(QString, host);
    QFETCH(DashboardAccess::Verdict, verdict);

    const DashboardAccess access(token, loopback);
    QCOMPARE(access.checkRequest(kind, authorization, origin, host), verdict);
}

// No column for a kind or an authorization header: the upgrade is judged by origin and host alone.
void TestDashboardAccess::checkLiveUpgrade_data()
{
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("host");
    QTest::addColumn<DashboardAccess::Verdict>("verdict");

    QTest::newRow("own page") << true << kOrigin << kHost << DashboardAccess::Allowed;
    QTest::newRow("no origin") << true << QString() << kHost << DashboardAccess::Allowed;
    QTest::newRow("another site") << true << "http://evil.example" << kHost
                                  << DashboardAccess::ForeignOrigin;
    // The access object has a token here, yet the host rule still applies on loopback. The next
    // row has the same matching pair of headers off loopback and passes.
    QTest::newRow("rebound name") << true << "http://evil.example:8090"
                                  << "evil.example:8090" << DashboardAccess::ForeignHost;
    QTest::newRow("remote, own page") << false << "http://robot.local:8090"
                                      << "robot.local:8090" << DashboardAccess::Allowed;
}

void TestDashboardAccess::checkLiveUpgrade()
{
    QFETCH(bool, loopback);
    QFETCH(QString, origin);
    QFETCH(QString, host);
    QFETCH(DashboardAccess::Verdict, verdict);

    // The token comes later, in the hello; the upgrade is judged without it.
    const DashboardAccess access(kToken, loopback);
    QCOMPARE(access.checkLiveUpgrade(origin, host), verdict);
}

// The Host header carries no scheme, so the origin has to be taken apart and its host and port
// compared with the header.
void TestDashboardAccess::sameOrigin_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("same");

    QTest::newRow("same") << "http://robot:8090"
                          << "robot:8090" << true;
    QTest::newRow("case") << "http://Robot:8090"
                          << "robot:8090" << true;
    QTest::newRow("default port") << "http://robot"
                                  << "robot" << true;
    // Behind such a proxy the page's origin is https while the Host header says nothing of the
    // scheme, so http and https are both accepted.
    QTest::newRow("behind a TLS proxy") << "https://robot"
                                        << "robot" << true;
    QTest::newRow("port differs") << "http://robot:8091"
                                  << "robot:8090" << false;
    // An http origin without a port means port 80, which is not the 8090 of the header.
    QTest::newRow("port missing") << "http://robot"
                                  << "robot:8090" << false;
    QTest::newRow("other scheme") << "ftp://robot:8090"
                                  << "robot:8090" << false;
    // Host and port match in this row and the next, but an origin has neither user info nor a
    // query, so the whole string is refused.
    QTest::newRow("user info") << "http://me@robot:8090"
                               << "robot:8090" << false;
    QTest::newRow("query") << "http://robot:8090?x"
                           << "robot:8090" << false;
    QTest::newRow("no host header") << "http://robot:8090" << QString() << false;
    QTest::newRow("garbage") << "http://"
                             << "robot" << false;
}

void TestDashboardAccess::sameOrigin()
{
    QFETCH(QString, origin);
    QFETCH(QString, host);
    QFETCH(bool, same);
    QCOMPARE(DashboardAccess::sameOrigin(origin, host), same);
}

void TestDashboardAccess::bearerToken_data()
{
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("token");

    QTest::newRow("bearer") << "Bearer abc"
                            << "abc";
    // Blanks on both sides of the token are dropped, not counted as part of it.
    QTest::newRow("blanks") << "Bearer   abc  "
                            << "abc";
    QTest::newRow("other scheme") << "Basic abc" << QString();
    QTest::newRow("bare token") << "abc" << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestDashboardAccess::bearerToken()
{
    QFETCH(QString, header);
    QFETCH(QString, token);
    // QCOMPARE takes a null and an empty QString as equal, so either will do for a header without
    // a bearer token.
    QCOMPARE(DashboardAccess::bearerToken(header), token);
}

// An IPv4 address is a group by itself; an IPv6 address is grouped by its first 64 bits, as one
// host can usually pick freely among the addresses below them.
void TestDashboardAccess::addressGroup_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("group");

    QTest::newRow("IPv4") << "192.0.2.7"
                          << "192.0.2.7";
    QTest::newRow("IPv4, its neighbour") << "192.0.2.8"
                                         << "192.0.2.8";
    // A dual-stack socket can report an IPv4 peer in this form; it must fall into the same group
    // as the plain address.
    QTest::newRow("IPv4 mapped into IPv6") << "::ffff:192.0.2.7"
                                           << "192.0.2.7";
    QTest::newRow("IPv6") << "2001:db8:1:2:a:b:c:d"
                          << "2001:db8:1:2::/64";
    QTest::newRow("IPv6, same /64") << "2001:db8:1:2::1"
                                    << "2001:db8:1:2::/64";
    QTest::newRow("IPv6, another /64") << "2001:db8:1:3::1"
                                       << "2001:db8:1:3::/64";
    // The first 64 bits of ::1 are all zero, so only the prefix's short form is left.
    QTest::newRow("IPv6 loopback") << "::1"
                                   << "::/64";
}

void TestDashboardAccess::addressGroup()
{
    QFETCH(QString, address);
    QFETCH(QString, group);
    QCOMPARE(DashboardAccess::addressGroup(QHostAddress(address)), group);
}

QTEST_GUILESS_MAIN(TestDashboardAccess)
#include "tst_dashboardaccess.moc"
