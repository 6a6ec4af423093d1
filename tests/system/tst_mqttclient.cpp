// The MQTT client against Debian's real mosquitto broker, with mosquitto_pub,
// mosquitto_sub and mosquitto_rr as the independent clients: retained
// publications, subscriptions, MQTT 5 request/response, the will, refused
// credentials named as such, reconnection after a broker restart with the
// retained state published again, keep-alive, stale commands, TLS, the
// access control documented in docs/mqtt.md, read from that document, and
// malformed packets from a fake broker, which end the connection, never the
// process (the test runs itself as the client process for those).
#include "mqtt/mqttclient.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/mosquittotools.h"

#include <QEventLoop>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using mqtt::MqttBrokerAddress;
using mqtt::MqttClient;
using mqtt::MqttMessage;
using mqtt::MqttSettings;

namespace {

// Upper bound for steps that include a TCP connect and an MQTT handshake. The QTRY macros return
// as soon as their condition holds, so a passing run does not sit it out. Steps on a connection
// that already stands mostly use the macros' own default timeout.
constexpr int kConnectTimeoutMs = 10000;
// A fast reconnection for tests that wait for several attempts.
constexpr int kFastRetryMs = 50;
// The test program as the client of a hostile broker:
//   tst_mqttclient --hostile-broker-client URL
// It subscribes, stays connected until its standard input closes, and logs
// what the client logs.
constexpr char kHostileBrokerClient[] = "--hostile-broker-client";
// Random bytes from a broker, per seed.
constexpr int kRandomBrokerBytes = 4096;

// Answers every CONNECT with a CONNACK and every SUBSCRIBE with `hostile`
// (or every CONNECT with `hostile`), and never closes a connection itself.
class HostileBroker : public QTcpServer
{
public:
    // `insteadOfConnack` picks the packet the hostile bytes replace. When false, the client gets a
    // good CONNACK first and the bytes only as the answer to its SUBSCRIBE, so it has to subscribe
    // to meet them. When true, the bytes are the first thing it reads.
    HostileBroker(const QByteArray &hostile, bool insteadOfConnack)
        : m_hostile(hostile), m_insteadOfConnack(insteadOfConnack)
    {
        // Connected in the constructor, before listen(), so no connection can arrive unseen. The
        // inner loop takes whatever is pending, since several connections may be queued by the
        // time the signal is handled.
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                // Counted when the connection is accepted, before any byte of a CONNECT. A count
                // of 2 therefore means that the client came back, not that its second handshake
                // succeeded.
                ++connections;
                // In the broker's context: a socket still open when the
                // broker is destroyed goes without a call into it.
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
                // This class closes no socket itself, so a disconnect seen here was started by the
                // client. deleteLater() is needed because the socket is still emitting the signal
                // that runs this lambda.
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    ++closedByClient;
                    socket->deleteLater();
                });
            }
        });
    }

    // Read by the test while its QTRY loop runs the event loop. Both numbers change in slots of
    // that same loop, so they need no lock.
    int connections = 0;
    int closedByClient = 0;

private:
    // Collects what a socket sent and answers each complete packet in it. TCP keeps no packet
    // boundaries: one readyRead can carry half a CONNECT or a CONNECT together with the following
    // SUBSCRIBE, so the bytes go into a buffer per socket and are cut out packet by packet.
    void answer(QTcpSocket *socket)
    {
        // The first access creates an empty buffer for the socket. It is held by reference, so
        // what is removed below is gone at the next readyRead, while an incomplete rest stays.
        QByteArray &in = m_received[socket];
        in += socket->readAll();
        for (;;) {
            // The fixed header: type and flags, then the remaining length.
            int length = 0;
            // Index of the next byte to read. It starts behind the type byte and, once the loop is
            // through, stands on the first byte after the remaining length, so `at + length` is
            // the size of the whole packet.
            int at = 1;
            // Each length byte gives seven bits, lowest group first, and its top bit says that
            // another one follows. The bytes C1 02 give 0x41 = 65 plus 2 << 7 = 256, together 321,
            // and leave `at` at 3.
            for (int shift = 0; at < in.size(); shift += 7) {
                const uchar b = uchar(in.at(at++));
                length |= (b & 0x7F) << shift;
                if (!(b & 0x80))
                    break;
            }
            // Waits for more bytes in three cases: no length byte yet, a last length byte that
            // announces another, or a body that is not complete. The size test has to come first:
            // with an empty buffer in.at(at - 1) would read out of range.
            if (in.size() < 2 || (uchar(in.at(at - 1)) & 0x80) || in.size() < at + length)
                return;
            // The packet type is the upper half of the first byte, the flags are the lower half:
            // CONNECT starts with 0x10 and gives 1, SUBSCRIBE starts with 0x82 and gives 8. It
            // must be read before the packet is removed from the buffer.
            const int type = uchar(in.at(0)) >> 4;
            in.remove(0, at + length);
            // The good CONNACK is type 0x20, three bytes to follow, no session present, reason
            // code 0 for success and no properties. Its length is passed explicitly because the
            // literal holds null bytes. Packets other than CONNECT and SUBSCRIBE are consumed
            // without an answer.
            if (type == 1) // CONNECT
                socket->write(m_insteadOfConnack ? m_hostile : QByteArray("\x20\x03\0\0\0", 5));
            else if (type == 8 && !m_insteadOfConnack) // SUBSCRIBE
                socket->write(m_hostile);
        }
    }

    // Sent as it is, without a look at its content; it may hold null bytes or no valid packet at
    // all.
    QByteArray m_hostile;
    bool m_insteadOfConnack;
    // The bytes of each connection that do not yet make up a complete packet. Keeping them per
    // socket stops the rest of one connection from being joined to the start of the next.
    QHash<QTcpSocket *, QByteArray> m_received;
};

// Gives the same bytes for the same seed on every run, so a row that fails can be repeated by its
// seed alone.
QByteArray randomBytes(quint32 seed)
{
    QRandomGenerator random(seed);
    // Sized up front, so that the loop below overwrites each byte in place.
    QByteArray bytes(kRandomBrokerBytes, '\0');
    for (char &b : bytes)
        b = char(random.bounded(256));
    return bytes;
}

// The client side of the hostile broker cases, run in a process of its own so that an abort in the
// MQTT library ends the child and not the test. Returns 2 when the URL is refused, otherwise the
// result of the event loop, which is 0 after quit(). The caller must have checked that argv[2]
// exists.
int runHostileBrokerClient(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    MqttSettings settings;
    settings.url = QString::fromLocal8Bit(argv[2]);
    MqttClient client;
    QString error;
    // A refused URL has to end the child at once. Without this the process would stay up with no
    // connection, and the parent would learn of it only by its timeout.
    if (!client.setSettings(settings, &error)) {
        qWarning("%s", qPrintable(error));
        return 2;
    }
    // Short retry delays, so that the second connection, which the parent waits for, comes well
    // inside its timeout.
    client.setReconnectBackoff(zu::ReconnectBackoff(kFastRetryMs, kFastRetryMs * 4, 0));
    // Requested before the connection exists; the client sends it once connected. That SUBSCRIBE
    // is what makes the broker answer with the hostile bytes. The topic itself does not matter, as
    // the broker does not read it.
    client.subscribe(QStringLiteral("zu/v1/robot1/cmd"));
    // End of input also counts as readable, so the notifier fires when the parent closes the pipe
    // or dies. That keeps a child from outliving its test run.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        // Returns 0 at end of input and a negative value on an error, and both end the process. A
        // real byte is taken and ignored; left unread it would activate the notifier over and
        // over.
        if (read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });
    client.connectToBroker();
    return app.exec();
}

// Everything logged while it exists, besides going where it always goes.
class LogCapture
{
public:
    // A copy of one message. The context and its strings belong to the caller of the handler, so
    // the category is converted to a QString of its own.
    struct Line
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    // Qt's message handler is a plain function without a user argument, so the instance is reached
    // through s_current. It is set before the handler is installed, so that the first message
    // already finds it.
    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Puts the earlier handler back first and clears the pointer after that. In this order
    // handle() does not run through Qt's logging with s_current already null, which would drop the
    // message.
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    // In the order logged. Tests read it through count() and anyContains() while the capture is
    // still installed.
    QVector<Line> lines;

    // Counts lines of one severity that contain `needle`, case-sensitive. Tests use it to show
    // that a repeated failure is logged once, so the needle must be specific enough not to match
    // other warnings.
    int count(QtMsgType type, const QString &needle) const
    {
        int n = 0;
        // Each comparison gives a bool that is added as 0 or 1. The `&&` binds tighter than the
        // `+=`, so a line counts only when both the type and the text match.
        for (const Line &line : lines)
            n += line.type == type && line.text.contains(needle);
        return n;
    }
    // Looks at lines of every severity, debug output included. This is what the check for a leaked
    // password needs: a warning-only search would miss a password in a debug line.
    bool anyContains(const QString &needle) const
    {
        for (const Line &line : lines) {
            if (line.text.contains(needle))
                return true;
        }
        return false;
    }

private:
    // Stores the message and then hands it to the handler that was installed before. Under QtTest
    // that one prints the message and serves ignoreMessage(), so a capture does not disturb
    // either.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (s_current) {
            s_current->lines.append({type, QString::fromUtf8(context.category), text});
            if (s_current->m_previous)
                s_current->m_previous(type, context, text);
        }
    }

    // The capture that handle() writes to. There is one slot for the whole process, so a second
    // capture created while the first exists would take over the messages.
    static inline LogCapture *s_current = nullptr;
    // The handler found at installation. It is both the next one in the chain and the one the
    // destructor restores.
    QtMessageHandler m_previous = nullptr;
};

} // namespace

// QtTest runs the private slots in the order of their declaration, calling a `_data` slot first
// and then its test once for each row. Cases that need a broker start one of their own, so no
// retained message or session passes from one row to another. What they share is the directory of
// certificates and password files.
class TestMqttClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void parseBrokerUrl_data();
    void parseBrokerUrl();
    void settingsRefused_data();
    void settingsRefused();

    void publishRetainedAndReceive();
    void requestResponse();
    void publishesResponseProperties();
    void will_data();
    void will();
    void refusedConnection_data();
    void refusedConnection();
    void connackRefusals_data();
    void connackRefusals();
    void unreachableThenRetried();
    void reconnectsAfterBrokerRestart();
    void attemptWithoutAnswerEnds();
    void keepAlivePingsAtRest();
    void staleCommandsNotDelivered_data();
    void staleCommandsNotDelivered();
    void tls_data();
    void tls();
    void aclPublish_data();
    void aclPublish();
    void aclRead_data();
    void aclRead();
    void refusedTopicsLoggedOnce_data();
    void refusedTopicsLoggedOnce();
    void brokerFaultEndsOnlyTheConnection_data();
    void brokerFaultEndsOnlyTheConnection();
    void messagesThroughTheCheck_data();
    void messagesThroughTheCheck();
    void documentedBrokerShipped_data();
    void documentedBrokerShipped();
    void socketWithoutDelay_data();
    void socketWithoutDelay();

private:
    // A client with these settings; fails the test when they are refused.
    std::unique_ptr<MqttClient> makeClient(const MqttSettings &settings);
    // Writes the file anew on each call, so a test that changed or emptied it does not affect the
    // next one.
    QString passwordFile(const QString &user);
    MqttSettings fleetSettings(const MosquittoBroker &broker, const QString &user);

    // Lives as long as the test object, and the directory is removed with it. Files are addressed
    // by name, so two helpers that use the same name share one file.
    QTemporaryDir m_files; // certificates and password files
};

// Runs before the other slots; when it fails, QtTest skips the rest. That turns a missing program
// into one clear message instead of a timeout in case after case.
void TestMqttClient::initTestCase()
{
    for (const QString &program :
         {MosquittoBroker::brokerProgram(),
          MosquittoBroker::clientProgram(QStringLiteral("mosquitto_pub")),
          MosquittoBroker::clientProgram(QStringLiteral("mosquitto_rr"))}) {
        // A bare name that is not on this path also ends here, as QFileInfo does not search PATH.
        // The message names the packages to install.
        QVERIFY2(QFileInfo(program).isExecutable(),
                 qPrintable(program + QStringLiteral(" is missing: install mosquitto and "
                                                     "mosquitto-clients (scripts/lib.sh)")));
    }
    QVERIFY(m_files.isValid());
    QString error;
    // Creates the certificates and keys that the TLS rows name. The settings rows rely on them as
    // well: ca.crt and client.crt must exist there, so that a refusal is about the combination of
    // settings and not about an unreadable file.
    QVERIFY2(generateTestCertificates(m_files.path(), &error), qPrintable(error));
}

// Returns null when the settings are refused, since QVERIFY cannot be used in a function that
// returns a value. The caller has to follow each call with QVERIFY(client), which is what fails
// the test; the warning shows why.
std::unique_ptr<MqttClient> TestMqttClient::makeClient(const MqttSettings &settings)
{
    auto client = std::make_unique<MqttClient>();
    QString error;
    if (!client->setSettings(settings, &error)) {
        qWarning("settings refused: %s", qPrintable(error));
        return nullptr;
    }
    return client;
}

// Gives the path of USER.password, holding the user's password and a line end. A user that is not
// in kFleetUsers gets the word "wrong", so the file is not empty and the settings are still
// accepted.
QString TestMqttClient::passwordFile(const QString &user)
{
    const QString path = m_files.filePath(user + QStringLiteral(".password"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(kFleetUsers.value(user, QStringLiteral("wrong")).toUtf8() + '\n');
    return path;
}

// Settings for a broker set up by configureAsDocumented(). The client id is derived from the user,
// robot1 giving "robot1-under-test". A broker ends the older connection when an id comes twice, so
// a second client of the same user needs an id of its own.
MqttSettings TestMqttClient::fleetSettings(const MosquittoBroker &broker, const QString &user)
{
    MqttSettings settings;
    settings.url = fleetUrl(broker, user);
    settings.clientId = user + QStringLiteral("-under-test");
    settings.userName = user;
    settings.passwordFile = passwordFile(user);
    return settings;
}

// Rows that are not valid still have to fill the host, port and TLS columns; their values are
// fillers, since the test returns before it looks at them.
void TestMqttClient::parseBrokerUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");

    QTest::newRow("plain") << "mqtt://127.0.0.1:1884" << true << "127.0.0.1" << 1884 << false;
    QTest::newRow("plain, default port")
        << "mqtt://broker.local" << true << "broker.local" << 1883 << false;
    // Without a port the scheme decides: 1883 for mqtt and 8883 for mqtts, the ports registered
    // for MQTT without and with TLS.
    QTest::newRow("tls, default port")
        << "mqtts://broker.local" << true << "broker.local" << 8883 << true;
    QTest::newRow("tls") << "mqtts://broker:9999" << true << "broker" << 9999 << true;
    QTest::newRow("upper-case scheme") << "MQTT://h:1" << true << "h" << 1 << false;
    // The brackets keep the colons of the address apart from the one before the port. They must be
    // gone from the parsed host, since a socket expects the bare "::1".
    QTest::newRow("IPv6") << "mqtt://[::1]:1883" << true << "::1" << 1883 << false;
    // A lone slash is an empty path and is accepted, while the row with a real path is refused.
    QTest::newRow("trailing slash") << "mqtt://h:1883/" << true << "h" << 1883 << false;
    QTest::newRow("empty") << "" << false << "" << 0 << false;
    QTest::newRow("no scheme") << "127.0.0.1:1883" << false << "" << 0 << false;
    QTest::newRow("other scheme") << "tcp://h:1883" << false << "" << 0 << false;
    QTest::newRow("websocket") << "ws://h:80" << false << "" << 0 << false;
    QTest::newRow("no host") << "mqtt://:1883" << false << "" << 0 << false;
    // Port 0 cannot be connected to. The next row is the other edge: 65536 is one more than a
    // 16-bit port can hold.
    QTest::newRow("port 0") << "mqtt://h:0" << false << "" << 0 << false;
    QTest::newRow("port too large") << "mqtt://h:65536" << false << "" << 0 << false;
    // Credentials belong in the user name and the password file. The word in this URL is the one
    // the test looks for in the error text, so the two must stay the same.
    QTest::newRow("password in URL") << "mqtt://robot:secret@h:1883" << false << "" << 0 << false;
    QTest::newRow("path") << "mqtt://h:1883/zu/v1" << false << "" << 0 << false;
    QTest::newRow("query") << "mqtt://h:1883?x=1" << false << "" << 0 << false;
}

void TestMqttClient::parseBrokerUrl()
{
    QFETCH(QString, url);
    QFETCH(bool, valid);
    mqtt::MqttBrokerAddress address;
    QString error;
    // The return value is compared with the row first. On success the address is filled, on
    // failure the error.
    QCOMPARE(MqttClient::parseBrokerUrl(url, &address, &error), valid);
    if (!valid) {
        QVERIFY(!error.isEmpty());
        // The refusal must not repeat the password of the URL, as the text ends up in logs. It is
        // checked for each invalid row, though only one of them carries the word.
        QVERIFY2(!error.contains(QLatin1String("secret")), qPrintable(error));
        return;
    }
    // QTEST compares with the column of that name in the current row, which saves fetching the
    // three values that matter to valid rows alone.
    QTEST(address.host, "host");
    QTEST(int(address.port), "port");
    QTEST(address.tls, "tls");
}

// `field` is a label that the test turns into a set of settings; several labels set more than one.
// `error` is a part of the expected message, enough to tell which of the checks refused.
void TestMqttClient::settingsRefused_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("error");

    QTest::newRow("bad URL") << "url"
                             << "http://h"
                             << "unknown scheme";
    QTest::newRow("password file without user") << "passwordFile"
                                                << "robot1.password"
                                                << "needs a user name";
    // The label sets a user name together with the file. Without the user name the client would
    // refuse earlier, with the message of the row above, and the file would not be looked at.
    QTest::newRow("missing password file") << "userAndFile"
                                           << "no-such-file"
                                           << "cannot read";
    QTest::newRow("empty password file") << "userAndFile"
                                         << "empty.password"
                                         << "is empty";
    QTest::newRow("CA without TLS") << "caFile"
                                    << "ca.crt"
                                    << "needs an mqtts:// URL";
    // The URL of this case is mqtts, so that the missing key is the reason and not TLS files given
    // for a plain connection.
    QTest::newRow("certificate without key") << "certOnly"
                                             << "client.crt"
                                             << "needs its key";
    QTest::newRow("missing CA file") << "tlsCaFile"
                                     << "no-such.crt"
                                     << "cannot read the TLS file";
    QTest::newRow("keep-alive too short") << "keepAlive"
                                          << "4"
                                          << "keep-alive";
    // A will is published to one topic, so wildcards, which are for subscriptions, have no meaning
    // there. The refusal comes before any connection.
    QTest::newRow("wildcard in will topic") << "willTopic"
                                            << "zu/v1/+/status"
                                            << "will topic";
    // To continue a session the broker has to find it by the client's id. An id that the broker
    // makes up for one connection cannot serve for that. The value column is unused here.
    QTest::newRow("session without client id") << "noCleanStart"
                                               << ""
                                               << "client id";
}

void TestMqttClient::settingsRefused()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, error);

    // Needed by the "empty password file" row. If the file did not exist, the client would stop at
    // "cannot read" instead of "is empty".
    QFile empty(m_files.filePath(QStringLiteral("empty.password")));
    QVERIFY(empty.open(QIODevice::WriteOnly | QIODevice::Truncate));
    empty.close();
    // robot1.password must be a good file here, so that the row without a user name is refused for
    // the missing name alone.
    passwordFile(QStringLiteral("robot1"));

    MqttSettings settings;
    // A valid URL as the base, so that each row breaks one thing. Nothing has to listen there,
    // because no connection is attempted.
    settings.url = QStringLiteral("mqtt://127.0.0.1:1");
    // Built for each row, even where `value` is no file name; only the branches for files use it.
    const QString file = m_files.filePath(value);
    // Each branch sets up one refusal. A label without a branch would leave the settings valid and
    // fail the check of setSettings() below, so a mistyped row does not pass unnoticed.
    if (field == QLatin1String("url")) {
        settings.url = value;
    } else if (field == QLatin1String("passwordFile")) {
        settings.passwordFile = file;
    } else if (field == QLatin1String("userAndFile")) {
        settings.userName = QStringLiteral("robot1");
        settings.passwordFile = file;
    } else if (field == QLatin1String("caFile")) {
        settings.caFile = file;
    } else if (field == QLatin1String("certOnly")) {
        settings.url = QStringLiteral("mqtts://127.0.0.1:1");
        settings.certFile = file;
    } else if (field == QLatin1String("tlsCaFile")) {
        settings.url = QStringLiteral("mqtts://127.0.0.1:1");
        settings.caFile = file;
    } else if (field == QLatin1String("keepAlive")) {
        settings.keepAliveSeconds = value.toInt();
    } else if (field == QLatin1String("willTopic")) {
        settings.will.topic = value;
    } else if (field == QLatin1String("noCleanStart")) {
        settings.cleanStart = false;
    }

    MqttClient client;
    QString actual;
    QVERIFY(!client.setSettings(settings, &actual));
    QVERIFY2(actual.contains(error), qPrintable(actual));
    // Refused settings are not taken over, not even in part: the client still has the empty URL it
    // was created with.
    QCOMPARE(client.settings().url, QString());
    // Without settings nothing starts.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("before the settings")));
    // ignoreMessage() also fails the test when the warning does not come, so this checks both that
    // the call is reported and that the state stays as it was.
    client.connectToBroker();
    QCOMPARE(client.state(), MqttClient::Unconnected);
}

// One connection from start to end: subscribe, connect, publish retained, receive, rest and
// disconnect. The later steps rely on the connection and the subscription made by the earlier
// ones.
void TestMqttClient::publishRetainedAndReceive()
{
    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSettings settings;
    settings.url = broker.url();
    settings.clientId = QStringLiteral("retained-and-received");
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy published(client.get(), &MqttClient::published);
    QSignalSpy subscribed(client.get(), &MqttClient::subscribed);
    QSignalSpy received(client.get(), &MqttClient::messageReceived);

    // Called while unconnected: the client keeps the filter and subscribes once the connection
    // stands. subscribed() is therefore expected later and not checked here.
    QVERIFY(client->subscribe(QStringLiteral("zu/v1/robot1/cmd"), 1));
    client->connectToBroker();
    QCOMPARE(client->state(), MqttClient::Connecting);
    QVERIFY(connected.isEmpty()); // never from inside the call
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kConnectTimeoutMs);
    QVERIFY(client->isConnected());

    // publish() returns an id above 0 for a message it took and -1 for one it refused. The same id
    // comes back in published() when the broker has acknowledged it, which lets a caller match the
    // two.
    const int id = client->publish(QStringLiteral("zu/v1/robot1/status"),
                                   QByteArrayLiteral("{\"state\":\"online\"}"), 1, true);
    QVERIFY(id > 0);
    QTRY_COMPARE(published.count(), 1);
    QCOMPARE(published.at(0).at(0).toInt(), id);
    // Asks the broker itself and not the client under test. Waiting for published() first makes
    // sure that the broker has the message.
    QCOMPARE(retainedMessage(broker, QStringLiteral("zu/v1/robot1/status")),
             QStringLiteral("1 {\"state\":\"online\"}"));

    QTRY_COMPARE(subscribed.count(), 1);
    QCOMPARE(subscribed.at(0).at(0).toString(), QStringLiteral("zu/v1/robot1/cmd"));
    // Sent only after subscribed() came. The message is not retained, so the broker would drop it
    // if the subscription were not in place yet.
    QVERIFY(publishWithTool(broker, QStringLiteral("zu/v1/robot1/cmd"),
                            QStringLiteral("{\"op\":\"ping\"}")));
    QTRY_COMPARE(received.count(), 1);
    const auto message = received.at(0).at(0).value<MqttMessage>();
    QCOMPARE(message.topic, QStringLiteral("zu/v1/robot1/cmd"));
    QCOMPARE(message.payload, QByteArrayLiteral("{\"op\":\"ping\"}"));
    QCOMPARE(message.qos, 1);
    // A message that reaches an existing subscription is live and has no retain flag. The flag is
    // how a receiver tells an old message from a new one.
    QVERIFY(!message.retain);

    // Invalid messages are refused at once, without a round trip.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot publish")));
    QCOMPARE(client->publish(QStringLiteral("zu/v1/+/status"), "x"), -1);
    // '#' is allowed as the last level of a filter alone, so "zu/#/x" is refused without asking
    // the broker.
    QVERIFY(!client->subscribe(QStringLiteral("zu/#/x")));

    // At rest nothing wakes the process: no busy loop on the socket.
    int wakeups = 0;
    for (QSocketNotifier *notifier : client->findChildren<QSocketNotifier *>())
        connect(notifier, &QSocketNotifier::activated, [&wakeups] { ++wakeups; });
    // Long enough for a busy loop to show up in thousands of activations. One is tolerated for a
    // packet that was still on its way when the counting began.
    QTest::qWait(300);
    QVERIFY2(wakeups <= 1, qPrintable(QString::number(wakeups)));

    // An orderly end: disconnected() with no reason, nothing retried.
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    // The signal arrives later and not necessarily inside the call, which is why the next line
    // waits for it.
    client->disconnectFromBroker();
    QTRY_COMPARE(disconnected.count(), 1);
    // An empty reason marks an end the owner asked for. A lost connection gives a text, as the
    // broker restart case checks.
    QCOMPARE(disconnected.at(0).at(0).toString(), QString());
    QCOMPARE(client->state(), MqttClient::Unconnected);
    // After the end publish() refuses with -1 instead of keeping the message for a later
    // connection.
    QCOMPARE(client->publish(QStringLiteral("zu/v1/robot1/status"), "late"), -1);
}

// The client under test is the responder, mosquitto_rr the requester. The request travels through
// the broker with a response topic and correlation data, and the tool reports what came back.
void TestMqttClient::requestResponse()
{
    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSettings settings;
    settings.url = broker.url();
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy subscribed(client.get(), &MqttClient::subscribed);
    QVector<MqttMessage> requests;
    // The responder: the request's payload back, with its correlation data.
    connect(client.get(), &MqttClient::messageReceived, [&](const MqttMessage &request) {
        // Kept so that the properties of the request can be checked after the tool has ended. Its
        // count also shows that the request was delivered once.
        requests.append(request);
        MqttMessage reply;
        // The requester chooses where the answer goes. The correlation data set below is returned
        // unchanged, so that it can tell which request is being answered.
        reply.topic = request.responseTopic;
        reply.payload = "reply to " + request.payload;
        reply.qos = 1;
        reply.correlationData = request.correlationData;
        // Publishes from inside messageReceived(), which the client has to allow: a bridge that
        // answers commands does just this.
        client->publish(reply);
    });
    client->subscribe(QStringLiteral("zu/v1/robot1/cmd"));
    client->connectToBroker();
    // The tool sends its request once. Without the subscription in place the request would be lost
    // and the tool would end by its timeout.
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, kConnectTimeoutMs);

    // -e names the response topic, -D adds the correlation data to the PUBLISH, -W ends the tool
    // after 5 seconds without an answer, and -F prints topic, correlation data and payload with
    // bars between them.
    const ToolRun run =
        runTool(QStringLiteral("mosquitto_rr"),
                broker.clientArgs() +
                    QStringList{QStringLiteral("-t"), QStringLiteral("zu/v1/robot1/cmd"),
                                QStringLiteral("-e"), QStringLiteral("zu/v1/robot1/reply/rr"),
                                QStringLiteral("-m"), QStringLiteral("{\"op\":\"ping\"}"),
                                QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-D"),
                                QStringLiteral("PUBLISH"), QStringLiteral("correlation-data"),
                                QStringLiteral("req-42"), QStringLiteral("-W"), QStringLiteral("5"),
                                QStringLiteral("-F"), QStringLiteral("%t|%D|%p")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errors));
    // One comparison covers topic, correlation data and payload. trimmed() drops the line end that
    // the tool adds.
    QCOMPARE(run.output.trimmed(),
             QStringLiteral("zu/v1/robot1/reply/rr|req-42|reply to {\"op\":\"ping\"}"));
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).responseTopic, QStringLiteral("zu/v1/robot1/reply/rr"));
    QCOMPARE(requests.at(0).correlationData, QByteArrayLiteral("req-42"));
}

// The other direction: the client under test sends a message with MQTT 5 properties and
// mosquitto_sub, as the independent reader, shows what the broker holds.
void TestMqttClient::publishesResponseProperties()
{
    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSettings settings;
    settings.url = broker.url();
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy published(client.get(), &MqttClient::published);
    client->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kConnectTimeoutMs);

    MqttMessage request;
    request.topic = QStringLiteral("zu/v1/robot1/cmd");
    request.payload = "{\"op\":\"ping\"}";
    request.qos = 1;
    request.retain = true; // so that a subscriber started afterwards sees it
    request.responseTopic = QStringLiteral("zu/v1/robot1/reply/zuhost");
    // Five bytes: 0x01, 0x02, a space, 'i' and 'd'. Correlation data is binary, and the two
    // control bytes show that it is not treated as printable text. They sit in the middle of the
    // output, where trimmed() does not touch them.
    request.correlationData = QByteArray("\x01\x02 id", 5);
    request.messageExpirySeconds = 600;
    QVERIFY(client->publish(request) > 0);
    // The acknowledgement has to be in before the tool starts. Otherwise it could subscribe before
    // the broker has the retained message.
    QTRY_COMPARE(published.count(), 1);

    const ToolRun run =
        runTool(QStringLiteral("mosquitto_sub"),
                broker.clientArgs() +
                    QStringList{QStringLiteral("-t"), request.topic, QStringLiteral("-C"),
                                QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("3"),
                                QStringLiteral("-F"), QStringLiteral("%R|%D|%E|%p")});
    // The format puts a bar between the fields, so none of the values may contain one. The count
    // is checked before the fields are accessed by index.
    const QStringList fields = run.output.trimmed().split(QLatin1Char('|'));
    QCOMPARE(fields.size(), 4);
    QCOMPARE(fields.at(0), request.responseTopic);
    QCOMPARE(fields.at(1).toLatin1(), request.correlationData);
    // The broker hands out the time that is left and not the value as published. A reading such as
    // 599 is right, and the range leaves a slow machine some nine seconds.
    QVERIFY2(fields.at(2).toInt() > 590 && fields.at(2).toInt() <= 600, qPrintable(fields.at(2)));
    QCOMPARE(fields.at(3).toUtf8(), request.payload);
}

// `ending` selects how the client goes away, `retained` is what retainedMessage() must give for
// the status topic afterwards.
void TestMqttClient::will_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("retained");

    // The process dies: the broker publishes the will.
    QTest::newRow("process killed with SIGKILL") << "kill"
                                                 << "1 {\"state\":\"connection-broken\"}";
    // Destroyed without disconnectFromBroker(): closed without DISCONNECT.
    QTest::newRow("client destroyed") << "destroy"
                                      << "1 {\"state\":\"connection-broken\"}";
    // An orderly end: no will, what was published stays.
    QTest::newRow("orderly disconnect") << "disconnect"
                                        << "1 {\"state\":\"online\"}";
}

// Checks what stays on the status topic when a client ends in different ways. Each row first has
// the online state stored by the broker, so the result shows whether the will replaced it.
void TestMqttClient::will()
{
    QFETCH(QString, ending);
    QFETCH(QString, retained);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    const QString topic = QStringLiteral("zu/v1/robot1/status");
    const QString online = QStringLiteral("{\"state\":\"online\"}");
    const QString broken = QStringLiteral("{\"state\":\"connection-broken\"}");

    // Needs a process that can be killed without taking the test with it. MQTT_WILL_CLIENT is a
    // program named by the build; it gets the URL, a client id, the topic and the two payloads.
    if (ending == QLatin1String("kill")) {
        QProcess child;
        child.start(QStringLiteral(MQTT_WILL_CLIENT),
                    {broker.url(), QStringLiteral("will-child"), topic, online, broken});
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        QByteArray out;
        // The output is added up over the polls, because the word may arrive in pieces and each
        // read removes what it returns.
        QTRY_VERIFY_WITH_TIMEOUT((out += child.readAllStandardOutput()).contains("connected"),
                                 kConnectTimeoutMs);
        // Without this check a child that had not published at all would pass as well, as the will
        // alone gives the expected end state.
        QCOMPARE(retainedMessage(broker, topic), QStringLiteral("1 ") + online);
        child.kill(); // SIGKILL: no chance to say goodbye
        QVERIFY(child.waitForFinished());
    } else {
        MqttSettings settings;
        settings.url = broker.url();
        settings.clientId = QStringLiteral("will-in-process");
        // The test sets a topic and a payload and nothing else, yet expects the will to be found
        // retained. The defaults of the will settings have to provide for that.
        settings.will.topic = topic;
        settings.will.payload = broken.toUtf8();
        auto client = makeClient(settings);
        QVERIFY(client);
        QSignalSpy connected(client.get(), &MqttClient::connected);
        QSignalSpy published(client.get(), &MqttClient::published);
        QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
        client->connectToBroker();
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kConnectTimeoutMs);
        client->publish(topic, online.toUtf8(), 1, true);
        // The online state must be acknowledged before the client goes. If it were still on its
        // way, the "disconnect" row would find no status.
        QTRY_COMPARE(published.count(), 1);
        // disconnectFromBroker() tells the broker that the end is intended, and the broker then
        // discards the will. The wait lets this finish before the client is destroyed.
        if (ending == QLatin1String("disconnect")) {
            client->disconnectFromBroker();
            QTRY_COMPARE(disconnected.count(), 1);
        }
        // For the "destroy" row this is the ending itself: the connection is cut with no farewell.
        // For "disconnect" the connection has already ended and nothing more goes to the broker.
        client.reset();
    }
    // The broker may take a moment to see the socket close.
    QString actual;
    // Asks the broker again on each poll, keeping the last answer in `actual` for the failure
    // message.
    QTRY_COMPARE_WITH_TIMEOUT((actual = retainedMessage(broker, topic)), retained, 5000);
}

void TestMqttClient::refusedConnection_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<MqttClient::Failure>("failure");
    QTest::addColumn<QString>("reason");

    // mosquitto refuses a wrong password with "not authorised" (0x87), not
    // with "bad user name or password" (0x86).
    QTest::newRow("wrong password") << "robot1"
                                    << "not-the-password" << MqttClient::NotAuthorized
                                    << "not authorised (user \"robot1\"): wrong user name or "
                                       "password, or a user the broker does not admit";
    // The expected text is the same as for a wrong password apart from the name: the broker's code
    // does not say which of the two it was, so the message names both possibilities.
    QTest::newRow("unknown user") << "robot9"
                                  << "robot9-secret" << MqttClient::NotAuthorized
                                  << "not authorised (user \"robot9\"): wrong user name or "
                                     "password, or a user the broker does not admit";
    // With an empty user the test sets neither a name nor a password file. The reason then points
    // at the missing name instead of a wrong one.
    QTest::newRow("anonymous") << ""
                               << "" << MqttClient::NotAuthorized
                               << "not authorised (no user name given)";
}

// Follows a refusal through its signals, the state between retries and the log, then lets
// mosquitto_pub try the same credentials to show that it is the broker that refuses them.
void TestMqttClient::refusedConnection()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(MqttClient::Failure, failure);
    QFETCH(QString, reason);

    MosquittoBroker broker;
    QString error;
    // Has to come before start(), since the broker reads its configuration when it starts.
    QVERIFY2(configureAsDocumented(broker, &error), qPrintable(error));
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSettings settings;
    settings.url = broker.url();
    if (!user.isEmpty()) {
        settings.userName = user;
        // A file of its own and not passwordFile(), which would write the user's real password and
        // let the first row connect.
        settings.passwordFile = m_files.filePath(QStringLiteral("refused.password"));
        QFile file(settings.passwordFile);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(password.toUtf8() + "\r\n");
    }

    // Created before the client, so that lines logged while the settings are read are searched for
    // the password too.
    LogCapture log;
    auto client = makeClient(settings);
    QVERIFY(client);
    client->setReconnectBackoff(zu::ReconnectBackoff(kFastRetryMs, kFastRetryMs, 0));
    QSignalSpy failed(client.get(), &MqttClient::connectFailed);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    client->connectToBroker();
    // Three failures, so that the check for a single warning covers repeats. It asks for at least
    // three because the retries go on while the test polls.
    QTRY_VERIFY_WITH_TIMEOUT(failed.count() >= 3, kConnectTimeoutMs);
    QCOMPARE(failed.at(0).at(0).value<MqttClient::Failure>(), failure);
    QCOMPARE(failed.at(0).at(1).toString(), reason);
    QVERIFY(connected.isEmpty());
    // Still trying: between two attempts, or (on a slow machine, whose look
    // came after the next retry's start) in one.
    QVERIFY2(client->state() == MqttClient::WaitingToRetry ||
                 client->state() == MqttClient::Connecting,
             QMetaEnum::fromType<MqttClient::State>().valueToKey(client->state()));
    // One warning for the cause, however often it is retried, and the
    // password in no line at all.
    QCOMPARE(log.count(QtWarningMsg, reason), 1);
    // The one warning must name the broker, the cause and that the client goes on trying, which is
    // what someone reading the log needs.
    QVERIFY(log.anyContains(
        QStringLiteral("MQTT broker %1: %2; retrying in").arg(broker.url(), reason)));
    // An empty needle is contained in any text, so a row without a password has to skip this
    // search.
    if (!password.isEmpty())
        QVERIFY(!log.anyContains(password));

    // The independent client is refused the same way.
    const ToolRun run = runTool(
        QStringLiteral("mosquitto_pub"),
        broker.clientArgs() + (user.isEmpty() ? QStringList() : credentials(user, password)) +
            QStringList{QStringLiteral("-t"), QStringLiteral("zu/v1/x/status"),
                        QStringLiteral("-m"), QStringLiteral("x")});
    QVERIFY(run.exitCode != 0);
    // The needle leaves out the first letter and the ending, so it matches "Not authorized", "not
    // authorised" and "Authorisation" alike. The wording is the tool's and not under the test's
    // control.
    QVERIFY2(run.errors.contains(QLatin1String("uthori")) ||
                 run.errors.contains(QLatin1String("password")),
             qPrintable(run.errors));
}

// Codes for credentials name the user in the reason or say that none was given. The other codes
// lead to Refused with the text of the code after "refused: ".
void TestMqttClient::connackRefusals_data()
{
    QTest::addColumn<int>("reasonCode");
    QTest::addColumn<QString>("user");
    QTest::addColumn<MqttClient::Failure>("failure");
    QTest::addColumn<QString>("reason");

    QTest::newRow("0x86") << 0x86 << "robot1" << MqttClient::BadUserNameOrPassword
                          << "wrong user name or password (user \"robot1\")";
    QTest::newRow("0x87, anonymous")
        << 0x87 << "" << MqttClient::NotAuthorized << "not authorised (no user name given)";
    QTest::newRow("0x8A") << 0x8A << "robot1" << MqttClient::Refused << "refused: Banned";
    QTest::newRow("0x85") << 0x85 << "" << MqttClient::Refused
                          << "refused: Client Identifier not valid";
}

// Refusals that mosquitto does not give, from a broker that answers every
// CONNECT with a CONNACK of the row's reason code.
void TestMqttClient::connackRefusals()
{
    // The reason texts are compared in full, so a change of wording in the client has to be made
    // in these rows too.
    QFETCH(int, reasonCode);
    QFETCH(QString, user);
    QFETCH(MqttClient::Failure, failure);
    QFETCH(QString, reason);

    QTcpServer refusing;
    QVERIFY(refusing.listen(QHostAddress::LocalHost, 0));
    connect(&refusing, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = refusing.nextPendingConnection();
        connect(socket, &QTcpSocket::readyRead, socket, [socket, reasonCode] {
            // Answers on the first bytes without reading the packet. A second readyRead is of no
            // interest, since the connection is closed right after the answer.
            socket->readAll(); // the CONNECT, whatever it holds
            // CONNACK: no session present, the reason code, no properties.
            socket->write(QByteArray("\x20\x03\x00", 3) + char(reasonCode) + QByteArray(1, '\0'));
            // Closes only after the written bytes have been sent, so the CONNACK still reaches the
            // client.
            socket->disconnectFromHost();
        });
    });
    MqttSettings settings;
    settings.url = QStringLiteral("mqtt://127.0.0.1:%1").arg(refusing.serverPort());
    if (!user.isEmpty()) {
        settings.userName = user;
        // Any password will do, as nothing here checks it. The user name is what the expected
        // reason repeats.
        settings.passwordFile = passwordFile(user);
    }
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy failed(client.get(), &MqttClient::connectFailed);
    // The whole text has to match, including the delay. The first arg() fills URL and reason in
    // one step, the second writes 0.5 with one decimal, giving "retrying in 0.5 s". Must be
    // announced before the connection starts, as the warning may come at any time after that.
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("MQTT broker %1: %2; retrying in %3 s")
                                        .arg(settings.url, reason)
                                        .arg(0.5, 0, 'f', 1)));
    // First and longest delay are the same, so the delay in the message is known beforehand. Half
    // a second also keeps a second failure from coming before the count of exactly 1 is seen.
    client->setReconnectBackoff(zu::ReconnectBackoff(500, 500, 0));
    client->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, kConnectTimeoutMs);
    QCOMPARE(failed.at(0).at(0).value<MqttClient::Failure>(), failure);
    QCOMPARE(failed.at(0).at(1).toString(), reason);
}

void TestMqttClient::unreachableThenRetried()
{
    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    // A port that was in use a moment ago is known to be valid and now refuses connections at
    // once, so the case does not depend on a timeout.
    broker.stop(); // its port is free now: nothing listens there

    MqttSettings settings;
    settings.url = broker.url();
    LogCapture log;
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy failed(client.get(), &MqttClient::connectFailed);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    client->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, kConnectTimeoutMs);
    QCOMPARE(failed.at(0).at(0).value<MqttClient::Failure>(), MqttClient::Unreachable);
    // The text comes from the system, so only the word is checked, in upper or lower case.
    QVERIFY2(failed.at(0).at(1).toString().contains(QLatin1String("refused"), Qt::CaseInsensitive),
             qPrintable(failed.at(0).at(1).toString()));
    // The module link's delays: 0.5 s, then 1 s, each shortened by up to 20 %.
    QVERIFY2(client->retryDelayMs() >= 400 && client->retryDelayMs() <= 500,
             qPrintable(QString::number(client->retryDelayMs())));
    // The delay before this attempt is at most 500 ms and a refusal on the local host is
    // immediate, so two seconds leave ample room.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 2, 2000);
    // The doubled delay: 1000 ms, shortened by a fifth at most to 800. The two ranges do not
    // overlap, so a delay that had not grown would fail here.
    QVERIFY2(client->retryDelayMs() >= 800 && client->retryDelayMs() <= 1000,
             qPrintable(QString::number(client->retryDelayMs())));
    // Two failures with the same cause give one warning, while the retries continue in silence.
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("MQTT broker")), 1);

    // The broker comes up: the next attempt connects.
    QVERIFY2(broker.restart(&error), qPrintable(error));
    // The client was not told anything: its own timer brings it back. This relies on restart()
    // using the same port, as the URL in the settings stays as it was.
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kConnectTimeoutMs);
}

// The client has to recover by itself after the broker loses its connections and its state:
// connect again, renew the subscription and give the owner the signal to publish its retained
// state anew.
void TestMqttClient::reconnectsAfterBrokerRestart()
{
    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSettings settings;
    settings.url = broker.url();
    settings.clientId = QStringLiteral("restart");
    auto client = makeClient(settings);
    QVERIFY(client);
    client->setReconnectBackoff(zu::ReconnectBackoff(kFastRetryMs, kFastRetryMs * 4, 0));
    int connections = 0;
    // The owner's retained state, published on every connection.
    connect(client.get(), &MqttClient::connected, [&] {
        // The number goes into the payload, so "online 2" can only come from the second connection
        // and not from a message left by the first.
        ++connections;
        client->publish(QStringLiteral("zu/v1/robot1/status"),
                        QStringLiteral("online %1").arg(connections).toUtf8(), 1, true);
    });
    QSignalSpy published(client.get(), &MqttClient::published);
    QSignalSpy subscribed(client.get(), &MqttClient::subscribed);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    QSignalSpy received(client.get(), &MqttClient::messageReceived);
    // Called once. The second subscribed() further down must come from the client, which repeats
    // the request on each new connection.
    client->subscribe(QStringLiteral("zu/v1/robot1/cmd"));
    client->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(published.count(), 1, kConnectTimeoutMs);
    QTRY_COMPARE(subscribed.count(), 1);

    QVERIFY2(broker.restart(&error), qPrintable(error)); // forgets every retained message
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, kConnectTimeoutMs);
    // A lost connection carries a reason, unlike one ended by disconnectFromBroker().
    QVERIFY(!disconnected.at(0).at(0).toString().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(connections, 2, kConnectTimeoutMs);
    QTRY_COMPARE(published.count(), 2);
    // Shows that the retained state was really written again after the restart, not merely
    // acknowledged to the client.
    QCOMPARE(retainedMessage(broker, QStringLiteral("zu/v1/robot1/status")),
             QStringLiteral("1 online 2"));

    // The subscription was renewed.
    QTRY_COMPARE(subscribed.count(), 2);
    // The restarted broker knows nothing of the earlier subscription, so this message can arrive
    // only through the renewed one. It is sent after the second subscribed() for that reason.
    QVERIFY(publishWithTool(broker, QStringLiteral("zu/v1/robot1/cmd"),
                            QStringLiteral("after restart")));
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(0).value<MqttMessage>().payload, QByteArrayLiteral("after restart"));
}

// Without a limit of its own the client would wait for a CONNACK without end, because the TCP
// connection is established and shows no error. The keep-alive time serves as that limit.
void TestMqttClient::attemptWithoutAnswerEnds()
{
    // Takes the TCP connection and never answers CONNECT.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    MqttSettings settings;
    settings.url = QStringLiteral("mqtt://127.0.0.1:%1").arg(silent.serverPort());
    // The shortest keep-alive the client accepts, since the case has to wait it out in full.
    settings.keepAliveSeconds = mqtt::kMqttMinKeepAliveSeconds;
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy failed(client.get(), &MqttClient::connectFailed);
    client->connectToBroker();
    QTRY_VERIFY(silent.hasPendingConnections());
    // Taken from the server so that its state can be watched to the end. Nothing is read from it
    // or written to it.
    QTcpSocket *peer = silent.nextPendingConnection();
    // The keep-alive plus three seconds, for the check that finds it expired and for a slow
    // machine.
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, (mqtt::kMqttMinKeepAliveSeconds + 3) * 1000);
    QCOMPARE(failed.at(0).at(0).value<MqttClient::Failure>(), MqttClient::Unreachable);
    QVERIFY2(failed.at(0).at(1).toString().contains(QLatin1String("keep-alive")),
             qPrintable(failed.at(0).at(1).toString()));
    // The client must also let go of the connection it gave up, or each attempt would leave a
    // socket open on both sides.
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
}

// An idle connection has to stay up by pings alone and with hardly any work for the process. The
// broker's log serves as the witness, since the client has no signal for a ping.
void TestMqttClient::keepAlivePingsAtRest()
{
    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSettings settings;
    settings.url = broker.url();
    // The broker writes this id into its log lines, and the searches below look for it. The two
    // have to be changed together.
    settings.clientId = QStringLiteral("keep-alive");
    settings.keepAliveSeconds = mqtt::kMqttMinKeepAliveSeconds;
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    client->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kConnectTimeoutMs);
    // Counting starts after the handshake, so what is measured is the ping exchange and nothing of
    // the connection's setup.
    int wakeups = 0;
    for (QSocketNotifier *notifier : client->findChildren<QSocketNotifier *>())
        connect(notifier, &QSocketNotifier::activated, [&wakeups] { ++wakeups; });

    // libmosquitto pings once the keep-alive passed without traffic; the
    // broker would drop the client after 1.5 times the keep-alive without.
    QTRY_VERIFY_WITH_TIMEOUT(
        broker.log().contains(QLatin1String("Received PINGREQ from keep-alive")),
        (mqtt::kMqttMinKeepAliveSeconds + 3) * 1000);
    QTRY_VERIFY(broker.log().contains(QLatin1String("Sending PINGRESP to keep-alive")));
    // Time for the answer to be read and for any surplus activity to show before the counter is
    // looked at.
    QTest::qWait(200);
    QVERIFY(disconnected.isEmpty());
    QVERIFY(client->isConnected());
    // The ping's answer, nothing more.
    QVERIFY2(wakeups <= 2, qPrintable(QString::number(wakeups)));
}

// `handling` is the MQTT 5 option that says whether a new subscription gets the retained message.
// The row with the default shows that the stale command is really there to be delivered, so the
// other retained row does not pass by accident.
void TestMqttClient::staleCommandsNotDelivered_data()
{
    QTest::addColumn<QString>("stale");
    QTest::addColumn<MqttClient::RetainHandling>("handling");
    QTest::addColumn<bool>("delivered");

    // A command someone published retained would run on every subscription.
    QTest::newRow("retained command, retain handling 2")
        << "retained" << MqttClient::NoRetained << false;
    QTest::newRow("retained command, MQTT's default")
        << "retained" << MqttClient::SendRetained << true;
    // Clean start: what came while the client was away is gone.
    QTest::newRow("published while away") << "away" << MqttClient::NoRetained << false;
}

// Puts a stale command at the broker before the subscription that counts, then sends a fresh one
// and looks at whether both came or just the fresh one.
void TestMqttClient::staleCommandsNotDelivered()
{
    QFETCH(QString, stale);
    QFETCH(MqttClient::RetainHandling, handling);
    QFETCH(bool, delivered);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    const QString command = QStringLiteral("zu/v1/robot1/cmd");
    MqttSettings settings;
    settings.url = broker.url();
    settings.clientId = QStringLiteral("robot1-bridge"); // the same on every connection
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    QSignalSpy subscribed(client.get(), &MqttClient::subscribed);
    QSignalSpy received(client.get(), &MqttClient::messageReceived);
    // Kept by the client and used for both connections of the "away" row.
    client->subscribe(command, 1, handling);

    if (stale == QLatin1String("retained")) {
        // -r makes the broker keep the message. It is there before the client connects for the
        // first time.
        QVERIFY(publishWithTool(broker, command, QStringLiteral("stale"), {QStringLiteral("-r")}));
    } else {
        // The client connects once so that the broker knows its id and subscription, and then
        // leaves. Only then would a broker that kept the session hold the message for it.
        client->connectToBroker();
        QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, kConnectTimeoutMs);
        client->disconnectFromBroker();
        QTRY_COMPARE(disconnected.count(), 1);
        QVERIFY(publishWithTool(broker, command, QStringLiteral("stale")));
        // Clears the count of the first connection. Otherwise the wait below would be over before
        // the second subscription exists.
        subscribed.clear();
    }
    client->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, kConnectTimeoutMs);
    // A fresh command after it: once that arrived, the stale one would have.
    QVERIFY(publishWithTool(broker, command, QStringLiteral("fresh")));
    // The last message is the one to look at, since in the row with the default handling the stale
    // one comes first.
    QTRY_VERIFY(!received.isEmpty() &&
                received.last().at(0).value<MqttMessage>().payload == QByteArrayLiteral("fresh"));
    QStringList payloads;
    for (const QList<QVariant> &arguments : received)
        payloads << QString::fromUtf8(arguments.at(0).value<MqttMessage>().payload);
    QCOMPARE(payloads.contains(QStringLiteral("stale")), delivered);
}

// `failure` is part of the TLS library's error text. Rows with an empty one expect a working
// connection and go on to publish.
void TestMqttClient::tls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("brokerWantsCertificate");
    QTest::addColumn<bool>("clientCertificate");
    QTest::addColumn<QString>("failure"); // empty: it connects

    QTest::newRow("CA, address") << "127.0.0.1"
                                 << "ca.crt" << false << false << "";
    // The broker's certificate has to be valid for the host as written in the URL, so name and
    // address are tried separately.
    QTest::newRow("CA, host name") << "localhost"
                                   << "ca.crt" << false << false << "";
    QTest::newRow("client certificate") << "127.0.0.1"
                                        << "ca.crt" << true << true << "";
    QTest::newRow("client certificate missing")
        << "127.0.0.1"
        << "ca.crt" << true << false << "certificate required";
    // The file is a real CA, but not the one that signed the broker's certificate: it can be read
    // and then fails to verify, which is another path than a missing file.
    QTest::newRow("broker certificate from another CA")
        << "127.0.0.1"
        << "other-ca.crt" << false << false << "certificate verify failed";
}

// Sets up the broker's side from the row, then the client's, and looks at the outcome. Working
// rows also publish, and mosquitto_sub reads the message back over TLS.
void TestMqttClient::tls()
{
    QFETCH(QString, host);
    QFETCH(QString, ca);
    QFETCH(bool, brokerWantsCertificate);
    QFETCH(bool, clientCertificate);
    QFETCH(QString, failure);

    MosquittoBroker broker;
    broker.tlsCertFile = m_files.filePath(QStringLiteral("server.crt"));
    broker.tlsKeyFile = m_files.filePath(QStringLiteral("server.key"));
    // Used by the broker to verify client certificates, and named to the tool further down to
    // verify the broker's.
    broker.tlsCaFile = m_files.filePath(QStringLiteral("ca.crt"));
    // Independent of whether the client has a certificate, so that the row in which the two
    // disagree can be set up.
    broker.requireClientCertificate = brokerWantsCertificate;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));

    MqttSettings settings;
    settings.url = broker.tlsUrl(host);
    settings.caFile = m_files.filePath(ca);
    if (clientCertificate) {
        settings.certFile = m_files.filePath(QStringLiteral("client.crt"));
        settings.keyFile = m_files.filePath(QStringLiteral("client.key"));
    }
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy failed(client.get(), &MqttClient::connectFailed);
    QSignalSpy published(client.get(), &MqttClient::published);
    client->connectToBroker();
    // Ends with either outcome. Waiting for the expected one alone would turn the opposite result
    // into a timeout without a reason.
    QTRY_VERIFY_WITH_TIMEOUT(!connected.isEmpty() || !failed.isEmpty(), kConnectTimeoutMs);
    if (!failure.isEmpty()) {
        QVERIFY(connected.isEmpty());
        const QString reason = failed.at(0).at(1).toString();
        // With TLS 1.3 a broker refuses a missing client certificate after
        // the handshake has completed on the client's side; the reset of the
        // closing connection can discard its alert before the client reads
        // it, and the attempt then ends as a lost connection. The client
        // still never connects.
        if (failure == QLatin1String("certificate required") &&
            failed.at(0).at(0).value<MqttClient::Failure>() == MqttClient::Unreachable)
            return;
        QCOMPARE(failed.at(0).at(0).value<MqttClient::Failure>(), MqttClient::TlsFailed);
        // The prefix is the client's own and the rest comes from the library, so only a part of
        // that is compared.
        QVERIFY2(reason.startsWith(QLatin1String("TLS failed: ")) && reason.contains(failure),
                 qPrintable(reason));
        return;
    }
    // The message may be evaluated even when the check passes. With no failure recorded at(0)
    // would be out of range, hence the condition inside it.
    QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.at(0).at(1).toString()));
    // The handshake left nothing behind that keeps waking the process.
    int wakeups = 0;
    // After a handshake a notifier for writing that was left enabled would fire without pause, as
    // the socket is nearly always writable. The count over the next 200 ms would show it.
    for (QSocketNotifier *notifier : client->findChildren<QSocketNotifier *>())
        connect(notifier, &QSocketNotifier::activated, [&wakeups] { ++wakeups; });
    QTest::qWait(200);
    QVERIFY2(wakeups <= 1, qPrintable(QString::number(wakeups)));
    // Retained, so that the tool started afterwards still finds it.
    QVERIFY(client->publish(QStringLiteral("zu/v1/robot1/status"), "over TLS", 1, true) > 0);
    QTRY_COMPARE(published.count(), 1);

    // mosquitto_sub reads it over TLS as well.
    QStringList tlsArgs{QStringLiteral("-h"),       QStringLiteral("127.0.0.1"),
                        QStringLiteral("-p"),       QString::number(broker.tlsPort()),
                        QStringLiteral("--cafile"), m_files.filePath(QStringLiteral("ca.crt"))};
    // A broker that asks for certificates asks the tool as well. It gets the client's, signed by
    // the CA the broker trusts.
    if (brokerWantsCertificate)
        tlsArgs << QStringLiteral("--cert") << m_files.filePath(QStringLiteral("client.crt"))
                << QStringLiteral("--key") << m_files.filePath(QStringLiteral("client.key"));
    // -C 1 ends the tool after the first message and -W 3 after three seconds without one, so a
    // missing message gives an empty output and no hang.
    const ToolRun run =
        runTool(QStringLiteral("mosquitto_sub"),
                tlsArgs + QStringList{QStringLiteral("-t"), QStringLiteral("zu/v1/robot1/status"),
                                      QStringLiteral("-C"), QStringLiteral("1"),
                                      QStringLiteral("-W"), QStringLiteral("3")});
    QCOMPARE(run.output.trimmed(), QStringLiteral("over TLS"));
}

// Who may write where. The refused rows matter as much as the allowed ones: a pattern that is too
// wide would still pass all the latter.
void TestMqttClient::aclPublish_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("robot, own status") << "robot1"
                                       << "zu/v1/robot1/status" << true;
    QTest::newRow("robot, own value") << "robot1"
                                      << "zu/v1/robot1/value/gorvyMotorControl/outControl" << true;
    QTest::newRow("robot, reply under its own topics") << "robot1"
                                                       << "zu/v1/robot1/reply/zuhost-1" << true;
    QTest::newRow("robot, other robot's status") << "robot1"
                                                 << "zu/v1/robot2/status" << false;
    QTest::newRow("robot, other robot's value") << "robot1"
                                                << "zu/v1/robot2/value/c/o" << false;
    QTest::newRow("robot, other robot's cmd") << "robot1"
                                              << "zu/v1/robot2/cmd" << false;
    // robot10 starts with the text robot1. A rule that compared beginnings instead of whole topic
    // levels would let this through.
    QTest::newRow("robot, a robot whose id it starts") << "robot1"
                                                       << "zu/v1/robot10/status" << false;
    // The user's own id, but under another root. The observer does not subscribe there, so only
    // the broker's answer to the publisher is checked.
    QTest::newRow("robot, outside zu/v1") << "robot1"
                                          << "zu/v2/robot1/status" << false;
    QTest::newRow("controller, a robot's cmd") << "controller"
                                               << "zu/v1/robot1/cmd" << true;
    QTest::newRow("controller, a robot's status") << "controller"
                                                  << "zu/v1/robot1/status" << false;
    QTest::newRow("controller, a robot's value") << "controller"
                                                 << "zu/v1/robot1/value/c/o" << false;
    QTest::newRow("controller, a robot's description") << "controller"
                                                       << "zu/v1/robot1/description" << false;
    // The administrator clears retired robots' retained topics.
    QTest::newRow("fleet-admin, a robot's cmd") << "fleet-admin"
                                                << "zu/v1/robot1/cmd" << true;
    QTest::newRow("fleet-admin, a robot's status") << "fleet-admin"
                                                   << "zu/v1/robot1/status" << true;
    QTest::newRow("fleet-admin, a robot's description") << "fleet-admin"
                                                        << "zu/v1/robot1/description" << true;
    QTest::newRow("fleet-admin, a robot's value") << "fleet-admin"
                                                  << "zu/v1/robot1/value/c/o" << true;
    // Replies are the one kind of topic below a robot, among those tried here, that the
    // administrator may not write.
    QTest::newRow("fleet-admin, a robot's reply") << "fleet-admin"
                                                  << "zu/v1/robot1/reply/zuhost-1" << false;
}

// Checks each rule from two sides: what the broker tells the publisher, and what a second client
// receives.
void TestMqttClient::aclPublish()
{
    QFETCH(QString, user);
    QFETCH(QString, topic);
    QFETCH(bool, allowed);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(configureAsDocumented(broker, &error), qPrintable(error));
    QVERIFY2(broker.start(&error), qPrintable(error));

    // The controller sees everything under zu/v1/.
    MqttSettings observerSettings = fleetSettings(broker, QStringLiteral("controller"));
    // Rows that publish as "controller" use the same user twice. With the same id the broker would
    // end the observer's connection as soon as the publisher connects.
    observerSettings.clientId = QStringLiteral("observer");
    auto observer = makeClient(observerSettings);
    QVERIFY(observer);
    QSignalSpy observerSubscribed(observer.get(), &MqttClient::subscribed);
    QSignalSpy seen(observer.get(), &MqttClient::messageReceived);
    observer->subscribe(QStringLiteral("zu/v1/#"));
    observer->connectToBroker();
    // The probe is not retained, so the observer has to be subscribed before it is sent.
    QTRY_COMPARE_WITH_TIMEOUT(observerSubscribed.count(), 1, kConnectTimeoutMs);

    MqttSettings settings = fleetSettings(broker, user);
    auto publisher = makeClient(settings);
    QVERIFY(publisher);
    QSignalSpy connected(publisher.get(), &MqttClient::connected);
    QSignalSpy published(publisher.get(), &MqttClient::published);
    QSignalSpy refused(publisher.get(), &MqttClient::publishRefused);
    publisher->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kConnectTimeoutMs);

    if (!allowed)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("refused a message on \"%1\": "
                                                               "not authorised")
                                                    .arg(QRegularExpression::escape(topic))));
    // QoS 1 is needed to learn of a refusal: the broker's reason code comes with the
    // acknowledgement. The id is valid in both cases, because the client cannot know the rules
    // beforehand.
    const int id = publisher->publish(topic, "probe", 1);
    QVERIFY(id > 0);
    // Exactly one of the two signals must come for the probe. The sum ends the wait either way,
    // and the next line tells them apart.
    QTRY_COMPARE(published.count() + refused.count(), 1);
    QCOMPARE(published.count(), allowed ? 1 : 0);
    if (!allowed) {
        QCOMPARE(refused.at(0).at(0).toInt(), id);
        QCOMPARE(refused.at(0).at(1).toString(), topic);
        QCOMPARE(refused.at(0).at(2).toString(), QStringLiteral("not authorised"));
    }

    // What the observer got: after the marker from the same publisher, the
    // probe would have arrived.
    const QString marker = isControllerUser(user) ? QStringLiteral("zu/v1/robot9/cmd")
                                                  : QStringLiteral("zu/v1/%1/marker").arg(user);
    // A topic this user may write, so it arrives whatever became of the probe. Waiting for it
    // replaces a fixed pause when checking that something did not come.
    publisher->publish(marker, "marker", 1);
    QTRY_VERIFY(!seen.isEmpty() && seen.last().at(0).value<MqttMessage>().topic == marker);
    bool probeSeen = false;
    for (const QList<QVariant> &arguments : seen)
        probeSeen |= arguments.at(0).value<MqttMessage>().topic == topic;
    // The observer's filter is zu/v1/#. For a topic outside it, not seeing the probe would say
    // nothing about the access rules.
    if (topic.startsWith(QLatin1String("zu/v1/")))
        QCOMPARE(probeSeen, allowed);
}

// `filter` is what the reader subscribes to, `topic` where the probe goes. They differ in the
// wildcard rows, in which a robot asks for more than it may read.
void TestMqttClient::aclRead_data()
{
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("publisher");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("delivered");

    QTest::newRow("robot, own cmd") << "robot1"
                                    << "zu/v1/robot1/cmd"
                                    << "controller"
                                    << "zu/v1/robot1/cmd" << true;
    QTest::newRow("robot, other robot's cmd") << "robot1"
                                              << "zu/v1/robot2/cmd"
                                              << "controller"
                                              << "zu/v1/robot2/cmd" << false;
    // The filter also matches the robot's own cmd, which it may read. What must not come is the
    // message of the other robot that the same filter covers.
    QTest::newRow("robot, every cmd by wildcard") << "robot1"
                                                  << "zu/v1/+/cmd"
                                                  << "controller"
                                                  << "zu/v1/robot2/cmd" << false;
    QTest::newRow("robot, other robot's status") << "robot1"
                                                 << "zu/v1/robot2/status"
                                                 << "robot2"
                                                 << "zu/v1/robot2/status" << false;
    QTest::newRow("robot, everything by wildcard") << "robot1"
                                                   << "zu/v1/#"
                                                   << "robot2"
                                                   << "zu/v1/robot2/value/c/o" << false;
    QTest::newRow("controller, every status") << "controller"
                                              << "zu/v1/+/status"
                                              << "robot2"
                                              << "zu/v1/robot2/status" << true;
    QTest::newRow("controller, everything") << "controller"
                                            << "zu/v1/#"
                                            << "robot1"
                                            << "zu/v1/robot1/value/c/o" << true;
    QTest::newRow("controller, replies") << "controller"
                                         << "zu/v1/robot1/reply/#"
                                         << "robot1"
                                         << "zu/v1/robot1/reply/zuhost-1" << true;
}

// The publisher is mosquitto_pub with the rights to write the topic, so a probe that does not
// arrive was held back on the reading side.
void TestMqttClient::aclRead()
{
    QFETCH(QString, reader);
    QFETCH(QString, filter);
    QFETCH(QString, publisher);
    QFETCH(QString, topic);
    QFETCH(bool, delivered);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(configureAsDocumented(broker, &error), qPrintable(error));
    QVERIFY2(broker.start(&error), qPrintable(error));

    auto client = makeClient(fleetSettings(broker, reader));
    QVERIFY(client);
    QSignalSpy subscribed(client.get(), &MqttClient::subscribed);
    QSignalSpy refused(client.get(), &MqttClient::subscribeRefused);
    QSignalSpy received(client.get(), &MqttClient::messageReceived);
    // Both readers may read robot1's cmd: the marker comes there.
    const QString marker = QStringLiteral("zu/v1/robot1/cmd");
    client->subscribe(marker);
    // In the first row both are the same filter. It is subscribed once there, and the wait below
    // then expects one answer instead of two.
    if (filter != marker)
        client->subscribe(filter);
    client->connectToBroker();
    // A broker may refuse a filter at once or accept it and withhold the messages. Both count
    // here, as the test is about what is delivered.
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count() + refused.count(), filter == marker ? 1 : 2,
                              kConnectTimeoutMs);

    QVERIFY(publishWithTool(broker, topic, QStringLiteral("probe"),
                            fleetCredentials(broker, publisher)));
    // Sent after the probe and by a user that may write cmd topics, on a topic the reader may
    // read.
    QVERIFY(publishWithTool(broker, marker, QStringLiteral("marker"),
                            fleetCredentials(broker, kControllerUser)));
    QTRY_VERIFY(!received.isEmpty() &&
                received.last().at(0).value<MqttMessage>().payload == "marker");
    // Told apart by payload and not by topic, because in the first row probe and marker use the
    // same topic.
    bool probeSeen = false;
    for (const QList<QVariant> &arguments : received)
        probeSeen |= arguments.at(0).value<MqttMessage>().payload == "probe";
    QCOMPARE(probeSeen, delivered);
}

void TestMqttClient::refusedTopicsLoggedOnce_data()
{
    QTest::addColumn<int>("otherTopics"); // refused before the first topic comes again
    QTest::addColumn<int>("firstLogged"); // log lines naming the first topic

    // Topics r0 and r1 are refused, then r0 again. Its refusal is still remembered, so r0 has one
    // log line for two refusals.
    QTest::newRow("again within the record") << 1 << 1;
    // The client remembers a limited number of refused topics. With that many others after it r0
    // has been dropped from the record, and its next refusal is logged again.
    QTest::newRow("again past the record") << mqtt::kMqttMaxRefusedTopicsLogged << 2;
}

// Refusals are signalled each time but logged once for a topic, as long as the client remembers
// it. The two data rows lie on either side of the limit of that memory.
void TestMqttClient::refusedTopicsLoggedOnce()
{
    QFETCH(int, otherTopics);
    QFETCH(int, firstLogged);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(configureAsDocumented(broker, &error), qPrintable(error));
    QVERIFY2(broker.start(&error), qPrintable(error));
    auto client = makeClient(fleetSettings(broker, QStringLiteral("robot1")));
    QVERIFY(client);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy refused(client.get(), &MqttClient::publishRefused);
    client->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kConnectTimeoutMs);

    // robot1 may not write robot2's topics: every one of them is refused.
    auto topic = [](int n) { return QStringLiteral("zu/v1/robot2/reply/r%1").arg(n); };
    LogCapture log;
    // `<=` because topic 0 is sent besides the others: with otherTopics = 1 this publishes r0 and
    // r1.
    for (int n = 0; n <= otherTopics; ++n)
        QVERIFY(client->publish(topic(n), "probe", 1) > 0);
    QVERIFY(client->publish(topic(0), "probe", 1) > 0);
    // otherTopics + 1 messages from the loop and the repeated one: 3 in the first row.
    // publishRefused() must come for each, also where no line is logged.
    QTRY_COMPARE_WITH_TIMEOUT(refused.count(), otherTopics + 2, kConnectTimeoutMs);
    // The closing quote and colon belong to the needle. Without them the search for r1 on the next
    // line would also count r10, r11 and so on.
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("on \"%1\":").arg(topic(0))), firstLogged);
    QCOMPARE(log.count(QtWarningMsg, QStringLiteral("on \"%1\":").arg(topic(1))), 1);
}

void TestMqttClient::brokerFaultEndsOnlyTheConnection_data()
{
    QTest::addColumn<QByteArray>("hostile");
    QTest::addColumn<bool>("insteadOfConnack");
    QTest::addColumn<QString>("logged");

    // fromHex() skips the spaces. In the first row 90 is a SUBACK with 04 bytes to follow: 00 01
    // is the packet id and 05 the length of the properties, but a single byte is left for them.
    const auto hex = [](const char *digits) { return QByteArray::fromHex(digits); };
    // Debian's libmosquitto 2.0.11 aborted the process on these (an
    // assertion in its logging, reached from the property reader).
    QTest::newRow("SUBACK, property length past its end")
        << hex("90 04 00 01 05 00") << false
        << "SUBACK with a property length of 5 bytes past the end of the packet";
    QTest::newRow("SUBACK, unknown property")
        << hex("90 06 00 01 02 05 00 00") << false << "SUBACK with unknown property 0x05";
    // The fault is in the answer to CONNECT here, so the client fails before it ever counts as
    // connected.
    QTest::newRow("CONNACK, garbage properties")
        << hex("20 09 00 00 06 ff ff ff ff ff ff") << true << "CONNACK with a variable byte";
    // The topic's length is given as 00 10, which is 16 bytes, while three remain in the packet.
    QTest::newRow("PUBLISH, topic length past its end")
        << hex("30 05 00 10 61 2f 62") << false << "PUBLISH with a field running past the end";
    // Four bytes with the top bit set announce a fifth. MQTT allows four at most, so the packet is
    // at fault before its length is known.
    QTest::newRow("remaining length of 5 bytes")
        << hex("30 ff ff ff ff 7f") << false
        << "PUBLISH with a remaining length that is a variable byte integer longer than 4 bytes";
    // Fixed seeds keep the rows the same on each run. Which rule the bytes break first differs
    // between them, so only the common beginning of the message is expected.
    for (quint32 seed : {1u, 2u, 3u, 4u})
        QTest::addRow("random bytes, seed %u", seed)
            << randomBytes(seed) << false << "protocol error by the broker";
}

// Whatever the broker sends, the process goes on: the client closes the
// connection itself, logs why and connects again with its delays.
void TestMqttClient::brokerFaultEndsOnlyTheConnection()
{
    QFETCH(QByteArray, hostile);
    QFETCH(bool, insteadOfConnack);
    QFETCH(QString, logged);

    // Lives in the test process and is served by its event loop, which runs while the QTRY macros
    // wait.
    HostileBroker broker(hostile, insteadOfConnack);
    QVERIFY(broker.listen(QHostAddress::LocalHost, 0));
    QProcess child;
    // The client logs to standard error. Merged, one readAll() gets all of the child's output.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Starts this same program with the switch that main() looks for, so no second executable has
    // to be built and found.
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(kHostileBrokerClient),
                 QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.serverPort())});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QByteArray output;
    const auto ended = [&] { return child.state() == QProcess::NotRunning; };
    // Ends when the child is gone or when it has both closed a connection and come back. Watching
    // for its end as well reports a crash at once instead of after the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(ended() || (broker.closedByClient >= 1 && broker.connections >= 2),
                             kConnectTimeoutMs);
    output += child.readAll();
    // Its input is still open, so the child has no reason to end by itself. Exit kind, status and
    // output go into the message, because they are lost once the process object is gone.
    QVERIFY2(!ended(), qPrintable(QStringLiteral("the client process ended (%1, status %2): %3")
                                      .arg(child.exitStatus() == QProcess::CrashExit
                                               ? QStringLiteral("crashed")
                                               : QStringLiteral("exited"))
                                      .arg(child.exitCode())
                                      .arg(QString::fromUtf8(output))));
    // The log line may reach the pipe later than the new connection reaches the broker, so reading
    // continues, each time adding to what came before.
    QTRY_VERIFY_WITH_TIMEOUT((output += child.readAll()).contains(logged.toUtf8()),
                             kConnectTimeoutMs);
    QVERIFY2(output.contains("protocol error by the broker: "), output.constData());

    // The child reads end of input and quits its event loop. Exit code 0 then shows that it was
    // still in working order after the faults.
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(kConnectTimeoutMs));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

void TestMqttClient::messagesThroughTheCheck_data()
{
    QTest::addColumn<int>("payloadBytes");
    QTest::addColumn<int>("qos");
    QTest::newRow("empty") << 0 << 1;
    // A QoS 2 message takes a longer exchange of packets than QoS 1, and these have to pass the
    // check as well.
    QTest::newRow("small, QoS 2") << 100 << 2;
    // The 200 bytes leave room for the topic and the properties, so the whole packet stays below
    // the bound and not just its payload.
    QTest::newRow("checked whole, near the bound") << mqtt::kMqttMaxCheckedPacketBytes - 200 << 1;
    // Three times the bound, so the payload goes on well after the point up to which a packet is
    // held for checking.
    QTest::newRow("payload past the bound") << mqtt::kMqttMaxCheckedPacketBytes * 3 << 1;
}

// Messages of every size, with properties, pass the check of a plaintext
// connection unchanged, and the connection stays.
void TestMqttClient::messagesThroughTheCheck()
{
    // Sends the same message twice through the broker back to the same client and compares each
    // field of what arrives.
    QFETCH(int, payloadBytes);
    QFETCH(int, qos);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(broker.start(&error), qPrintable(error));
    MqttSettings settings;
    settings.url = broker.url();
    settings.clientId = QStringLiteral("through-the-check");
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    QSignalSpy subscribed(client.get(), &MqttClient::subscribed);
    QSignalSpy received(client.get(), &MqttClient::messageReceived);
    QSignalSpy disconnected(client.get(), &MqttClient::disconnected);
    const QString topic = QStringLiteral("zu/v1/robot1/large");
    // The broker delivers with the lower QoS of message and subscription. With 2 here the QoS of
    // the message is kept in each row.
    QVERIFY(client->subscribe(topic, 2));
    client->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kConnectTimeoutMs);
    QTRY_COMPARE(subscribed.count(), 1);

    MqttMessage message;
    message.topic = topic;
    message.qos = qos;
    message.payload.resize(payloadBytes);
    // i * 7 alone repeats after 256 bytes, so a block lost or doubled at that size would go
    // unseen. The term i / 251 shifts the pattern: byte 0 is 0, byte 256 is 1792 + 1 = 1793, which
    // is 1 modulo 256.
    for (int i = 0; i < payloadBytes; ++i)
        message.payload[i] = char(i * 7 + i / 251);
    message.responseTopic = QStringLiteral("zu/v1/robot1/answer");
    // Starts with a null byte. The literal macro takes the size from the array, so nothing is cut
    // there and nine bytes are sent.
    message.correlationData = QByteArrayLiteral("\x00\x01request");
    message.messageExpirySeconds = 600;
    // The second message shows that the check still finds the packet boundaries after the first
    // one has passed.
    for (int round = 0; round < 2; ++round)
        QVERIFY(client->publish(message) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, kConnectTimeoutMs);
    for (const QList<QVariant> &arguments : received) {
        const auto got = arguments.at(0).value<MqttMessage>();
        QCOMPARE(got.topic, topic);
        QCOMPARE(got.payload.size(), payloadBytes);
        QVERIFY(got.payload == message.payload);
        QCOMPARE(got.qos, qos);
        QCOMPARE(got.responseTopic, message.responseTopic);
        QCOMPARE(got.correlationData, message.correlationData);
        // The broker reduces the expiry by the time the message spent there, so it can be lower
        // than what was sent but not higher, and not 0, which would mean that it was lost on the
        // way.
        QVERIFY(got.messageExpirySeconds > 0 && got.messageExpirySeconds <= 600);
    }
    // A check that took a good packet for a fault would end the connection, and the client would
    // then come back by itself. The empty signal list rules that out.
    QVERIFY(disconnected.isEmpty());
    QVERIFY(client->isConnected());
}

// A main() of its own instead of a QTEST macro, because the program has two roles. The client role
// must be recognised before QtTest sees the arguments, as it would reject the unknown switch.
int main(int argc, char *argv[])
{
    // The count is tested first, so argv[1] and, in the called function, argv[2] are known to
    // exist.
    if (argc == 3 && qstrcmp(argv[1], kHostileBrokerClient) == 0)
        return runHostileBrokerClient(argc, argv);
    QCoreApplication app(argc, argv);
    TestMqttClient test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
// `needed` is one line that must stand in the shipped file. It guards a setting whose loss would
// go unnoticed if documentation and file were changed together.
void TestMqttClient::documentedBrokerShipped_data()
{
    QTest::addColumn<QString>("block");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("needed");

    // Without set_tcp_nodelay the broker holds every small reply back for
    // the client's delayed ACK: a ping through it took about 40 ms.
    QTest::newRow("configuration") << "mosquitto-conf"
                                   << "packaging/mosquitto/zu.conf"
                                   << "set_tcp_nodelay true";
    QTest::newRow("access control") << "mosquitto-acl"
                                    << "packaging/mosquitto/zu.acl"
                                    << "user fleet-admin";
}

void TestMqttClient::documentedBrokerShipped()
{
    QFETCH(QString, block);
    QFETCH(QString, file);
    QFETCH(QString, needed);

    // What the package installs as the example is what docs/mqtt.md shows.
    const QString documented = documentedBlock(block);
    QVERIFY(!documented.isEmpty());
    // GORVY_SOURCE_DIR comes from the build and is joined with the slash at compile time, so the
    // test finds the source tree whatever its working directory.
    QFile shipped(QStringLiteral(GORVY_SOURCE_DIR "/") + file);
    QVERIFY2(shipped.open(QIODevice::ReadOnly), qPrintable(shipped.fileName()));
    // Compared in full, comments and line ends included: a change to either copy has to be made in
    // the other.
    QCOMPARE(QString::fromUtf8(shipped.readAll()), documented);
    // Split into lines so that the whole line has to match. A commented-out "# set_tcp_nodelay
    // true" would not be enough.
    QVERIFY2(documented.split(QLatin1Char('\n')).contains(needed), qPrintable(needed));
}

// One user for each side of the fleet. The rows differ in the credentials and the client id, while
// the client code that opens the socket is the same.
void TestMqttClient::socketWithoutDelay_data()
{
    QTest::addColumn<QString>("user");

    QTest::newRow("robot (the bridge)") << "robot1";
    QTest::newRow("controller (zuhost --mqtt, the dashboard)") << "controller";
}

// Looks at the real socket of the process and not at a setting, since the client offers no access
// to it. Relies on Linux for the list of descriptors.
void TestMqttClient::socketWithoutDelay()
{
    QFETCH(QString, user);

    MosquittoBroker broker;
    QString error;
    QVERIFY2(configureAsDocumented(broker, &error), qPrintable(error));
    QVERIFY2(broker.start(&error), qPrintable(error));
    // The line ends in the needle make sure that the option stands alone on its line. This is the
    // broker's half of the matter; the rest of the test looks at the client's.
    QVERIFY2(broker.configuration().contains(QLatin1String("\nset_tcp_nodelay true\n")),
             qPrintable(broker.configuration()));
    const MqttSettings settings = fleetSettings(broker, user);
    MqttBrokerAddress address;
    // Gives the broker's port, by which the right socket is recognised among the descriptors
    // below.
    QVERIFY(MqttClient::parseBrokerUrl(settings.url, &address, &error));
    auto client = makeClient(settings);
    QVERIFY(client);
    QSignalSpy connected(client.get(), &MqttClient::connected);
    client->connectToBroker();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, kConnectTimeoutMs);

    // The client's TCP connection to the broker (whoever of the client and
    // its check holds it) sends small packets at once.
    int found = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // Entries for sockets are links that lead to no file. QDir lists such entries only with the
    // System filter.
    for (const QString &name : fds.entryList(QDir::Files | QDir::System)) {
        bool ok = false;
        const int fd = name.toInt(&ok);
        // Starts zeroed, and getpeername() fills it in for a connected socket.
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // Passes over names that are no number, descriptors that are no connected socket, other
        // address families and other ports. The port is in network byte order, hence ntohs(). The
        // order of the tests matters: `peer` has a meaning only once getpeername() has succeeded.
        if (!ok || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != address.port)
            continue;
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        // getsockopt() returning 0 means that the value was read. It is checked by itself, so that
        // a failed call is not taken for an option that is off.
        QCOMPARE(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        QVERIFY2(noDelay != 0, qPrintable(QStringLiteral("descriptor %1").arg(fd)));
        ++found;
    }
    // Without a match the loop would have checked nothing, and the test would pass without having
    // seen the connection.
    QVERIFY(found > 0);
}

#include "tst_mqttclient.moc"
