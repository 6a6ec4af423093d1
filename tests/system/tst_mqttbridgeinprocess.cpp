// The MQTT bridge in this process, on a module session whose module is the
// test's fake, between Debian's mosquitto (started by the test on a free
// port) and a controller on a broker client of its own: per batch, the
// requests the module saw (one read-back at most, after the last write, none
// of an object the batch read after it) and the order and content of what the
// bridge published: the reply first, then each value the batch changed, once,
// with its final value; a drive publishes no nudge, a batch that changes
// nothing only its reply.
#include "mqtt/mqttbridge.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "motor/motordrive.h"
#include "session/modulesession.h"
#include "tests/support/fakemodule.h"
#include "tests/support/mosquittobroker.h"
#include "zutools/zuwire.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using zutest::FakeModule;

namespace {

const QString kRobot = QStringLiteral("robot1");
const QString kReplyTopic = QStringLiteral("zu/v1/robot1/reply/test");
const QString kValueFilter = QStringLiteral("zu/v1/robot1/value/#");
// Starting the broker, connecting, the module's first refresh.
constexpr int kStartTimeoutMs = 20000;
// A command and its reply through the broker, the bridge and the fake
// module: only a fault reaches it, also under the sanitizers.
constexpr int kCommandTimeoutMs = 20000;

// The inputs at 0, their frame, and the sensor's port as the fake starts:
// every row starts from there.
const QByteArray kStart = R"({"ops": [
    {"op": "write", "component": "gorvyMotorControl", "object": "inControlA", "value": 0},
    {"op": "write", "component": "gorvyMotorControl", "object": "inControlB", "value": 0},
    {"op": "write", "component": "gorvyLDSControl", "object": "comport", "value": "COM19"}]})";
const QByteArray kPing = R"({"op": "ping"})";

QByteArray write(const char *object, const char *value, const char *component = "gorvyMotorControl")
{
    return QByteArray(R"({"op": "write", "component": ")") + component +
           R"(", "object": ")" + object + R"(", "value": )" + value + "}";
}

QByteArray read(const char *object, int meta = 0)
{
    return QByteArray(R"({"op": "read", "component": "gorvyMotorControl", "object": ")") +
           object + R"(", "meta": )" + QByteArray::number(meta) + "}";
}

QByteArray batch(const QList<QByteArray> &ops)
{
    QByteArray joined;
    for (const QByteArray &op : ops)
        joined += (joined.isEmpty() ? "" : ", ") + op;
    return R"({"ops": [)" + joined + "]}";
}

// "write OBJECT", "read OBJECT" ("read OBJECT meta N" for another meta
// value), "ping", "describe": a request as the module saw it.
QString requestText(const KMRPacket &packet)
{
    switch (packet.type) {
    case zu::wire::Read: {
        zu::wire::ReadMessage m;
        if (!zu::wire::parseRead(packet.body, m))
            return QStringLiteral("bad read");
        return m.meta == 0 ? QStringLiteral("read ") + m.objectName
                           : QStringLiteral("read %1 meta %2").arg(m.objectName).arg(m.meta);
    }
    case zu::wire::Write: {
        zu::wire::WriteMessage m;
        if (!zu::wire::parseWrite(packet.body, m))
            return QStringLiteral("bad write");
        return QStringLiteral("write ") + m.objectName;
    }
    case zu::wire::Ping:
        return QStringLiteral("ping");
    default:
        return QStringLiteral("type %1").arg(packet.type);
    }
}

// "OBJECT VALUE" of a value topic's message ("frame A B" for a motor frame,
// "unknown" for a cleared one), "reply STATUS" of a reply.
QString messageText(const mqtt::MqttMessage &message)
{
    const QJsonObject json = QJsonDocument::fromJson(message.payload).object();
    if (message.topic == kReplyTopic)
        return QStringLiteral("reply ") + json.value(QStringLiteral("status")).toString();
    const QString object = message.topic.section(QLatin1Char('/'), -1);
    if (message.payload.isEmpty())
        return object + QStringLiteral(" unknown");
    const QJsonObject frame = json.value(QStringLiteral("frame")).toObject();
    if (!frame.isEmpty())
        return QStringLiteral("%1 frame %2 %3")
            .arg(object, QString::number(frame.value(QStringLiteral("a")).toDouble()),
                 QString::number(frame.value(QStringLiteral("b")).toDouble()));
    const QJsonValue value = json.value(QStringLiteral("value"));
    return object + QLatin1Char(' ') +
           (value.isDouble() ? QString::number(value.toDouble()) : value.toString());
}

} // namespace

// Owns the broker, the session with its bridge, the fake module and the
// controller for the whole run; every row of a case starts from kStart.
class TestMqttBridgeInProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void batch_data();
    void batch();
    void nextCommandAfterTheValues_data();
    void nextCommandAfterTheValues();

private:
    // Sends `payload` on cmd and waits for its reply: every message the
    // bridge published before that reply has come too (one publisher, one
    // subscriber, one QoS). Null when no reply came.
    QByteArray call(const QByteArray &payload);
    // Publishes `payload` on cmd; its correlation data is m_sent.
    void send(const QByteArray &payload);
    // What came from the command numbered `first` on, up to the reply of the
    // one numbered `end` (messageText()).
    QStringList heardFrom(int first, int end) const;

    MosquittoBroker m_broker;
    session::ModuleSession m_session;
    std::unique_ptr<mqtt::MqttBridge> m_bridge;
    FakeModule m_module;
    mqtt::MqttClient m_controller;
    QList<mqtt::MqttMessage> m_received; // live messages only
    int m_sent = 0;                      // the correlation data of the last command
};

void TestMqttBridgeInProcess::initTestCase()
{
    // Frames decoded and drives run as zuhost's are.
    motor::installHostFormats();
    QString error;
    QVERIFY2(m_broker.start(&error), qPrintable(error));
    QVERIFY(m_session.listen(QHostAddress::LocalHost, 0));

    mqtt::MqttBridgeSettings settings;
    settings.mqtt.url = m_broker.url();
    settings.robot = kRobot;
    settings.replyTimeoutMs = kCommandTimeoutMs;
    m_bridge = std::make_unique<mqtt::MqttBridge>(m_session, settings);
    QVERIFY2(m_bridge->start(&error), qPrintable(error));

    mqtt::MqttSettings controller;
    controller.url = m_broker.url();
    controller.clientId = QStringLiteral("test-controller");
    QVERIFY2(m_controller.setSettings(controller, &error), qPrintable(error));
    connect(&m_controller, &mqtt::MqttClient::messageReceived, this,
            [this](const mqtt::MqttMessage &message) {
                if (!message.retain)
                    m_received << message;
            });
    QSignalSpy subscribed(&m_controller, &mqtt::MqttClient::subscribed);
    m_controller.subscribe(kReplyTopic, 1, mqtt::MqttClient::NoRetained);
    m_controller.subscribe(kValueFilter, 1, mqtt::MqttClient::NoRetained);
    m_controller.connectToBroker();
    QVERIFY(QTest::qWaitFor([&] { return subscribed.count() == 2; }, kStartTimeoutMs));
    QVERIFY(QTest::qWaitFor([&] { return m_bridge->client().isConnected(); }, kStartTimeoutMs));

    // The module, and the session's first reads of it done.
    QSignalSpy refreshed(&m_session.values(), &core::ValueCache::refreshed);
    m_module.connectTo(m_session.server().serverPort());
    QVERIFY(refreshed.wait(kStartTimeoutMs));
}

void TestMqttBridgeInProcess::cleanupTestCase()
{
    if (!m_bridge)
        return;
    bool stopped = false;
    m_bridge->stop([&] { stopped = true; });
    QVERIFY(QTest::qWaitFor([&] { return stopped; }, kCommandTimeoutMs));
    m_bridge.reset();
}

void TestMqttBridgeInProcess::send(const QByteArray &payload)
{
    mqtt::MqttMessage message;
    message.topic = mqtt::fleet::commandTopic(kRobot);
    message.payload = payload;
    message.qos = 1;
    message.responseTopic = kReplyTopic;
    message.correlationData = QByteArray::number(++m_sent);
    m_controller.publish(message);
}

QStringList TestMqttBridgeInProcess::heardFrom(int first, int end) const
{
    QStringList heard;
    bool started = false;
    for (const mqtt::MqttMessage &message : m_received) {
        const bool reply = message.topic == kReplyTopic;
        const int command = reply ? message.correlationData.toInt() : 0;
        if (reply && command == end)
            break;
        started = started || (reply && command == first);
        if (started)
            heard << messageText(message);
    }
    return heard;
}

QByteArray TestMqttBridgeInProcess::call(const QByteArray &payload)
{
    send(payload);
    const QByteArray correlation = QByteArray::number(m_sent);
    QByteArray reply;
    const bool replied = QTest::qWaitFor(
        [&] {
            for (const mqtt::MqttMessage &m : qAsConst(m_received)) {
                if (m.topic == kReplyTopic && m.correlationData == correlation) {
                    reply = m.payload;
                    return true;
                }
            }
            return false;
        },
        kCommandTimeoutMs);
    return replied ? reply : QByteArray();
}

void TestMqttBridgeInProcess::batch_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QStringList>("requests"); // what the module saw, in order
    QTest::addColumn<QStringList>("published"); // in order, up to the next command's reply

    const QByteArray writeA = write("inControlA", "0.5");
    const QByteArray writeB = write("inControlB", "0.25");
    const QByteArray readOut = read("outControl");
    const QStringList values{QStringLiteral("inControlA 0.5"), QStringLiteral("inControlB 0.25"),
                             QStringLiteral("outControl frame 0.5 0.25")};

    QTest::newRow("write, write, read the frame: no read-back")
        << ::batch({writeA, writeB, readOut})
        << QStringList{"write inControlA", "write inControlB", "read outControl"}
        << QStringList{QStringLiteral("reply ok")} + values;
    QTest::newRow("write, write: one read-back, after the last write")
        << ::batch({writeA, writeB})
        << QStringList{"write inControlA", "write inControlB", "read outControl"}
        << QStringList{QStringLiteral("reply ok")} + values;
    QTest::newRow("a read between the writes: read back after the last")
        << ::batch({writeA, readOut, writeB})
        << QStringList{"write inControlA", "read outControl", "write inControlB", "read outControl"}
        << QStringList{"reply ok", "inControlA 0.5", "outControl frame 0.5 0.25",
                       "inControlB 0.25"};
    QTest::newRow("a meta read is no read of the value")
        << ::batch({writeA, read("outControl", 5)})
        << QStringList{"write inControlA", "read outControl meta 5", "read outControl"}
        << QStringList{"reply ok", "inControlA 0.5", "outControl frame 0.5 0"};
    QTest::newRow("a single write: its component read back")
        << writeA << QStringList{"write inControlA", "read outControl"}
        << QStringList{"reply ok", "inControlA 0.5", "outControl frame 0.5 0"};
    QTest::newRow("two components: each one's readable objects once")
        << ::batch({write("comport", "\"COM3\"", "gorvyLDSControl"), writeA})
        << QStringList{"write comport", "write inControlA", "read outControl", "read comport"}
        << QStringList{"reply ok", "comport COM3", "inControlA 0.5", "outControl frame 0.5 0"};
    QTest::newRow("a drive: its inputs and frame once, no nudge, no read-back")
        << QByteArray(R"({"op": "drive", "a": 0.5, "b": 0.25})")
        << QStringList{"write inControlB", "write inControlA", "write inControlA",
                       "write inControlA", "write inControlB", "read outControl"}
        << QStringList{"reply ok", "inControlB 0.25", "inControlA 0.5",
                       "outControl frame 0.5 0.25"};
    QTest::newRow("a failed write: what ran before published, after the reply")
        << ::batch({writeA, write("outControl", "\"00\""), writeB})
        << QStringList{"write inControlA", "write outControl", "read outControl"}
        << QStringList{"reply not-writable", "inControlA 0.5", "outControl frame 0.5 0"};
    QTest::newRow("values as they were: only the reply")
        << ::batch({write("inControlA", "0"), write("inControlB", "0"), readOut})
        << QStringList{"write inControlA", "write inControlB", "read outControl"}
        << QStringList{"reply ok"};
    QTest::newRow("a read alone: only the reply")
        << readOut << QStringList{"read outControl"} << QStringList{"reply ok"};
    QTest::newRow("refused before it runs: nothing sent")
        << ::batch({writeA, write("nosuch", "1")}) << QStringList()
        << QStringList{"reply unknown-object"};
}

void TestMqttBridgeInProcess::batch()
{
    QFETCH(QByteArray, command);
    QFETCH(QStringList, requests);
    QFETCH(QStringList, published);

    QVERIFY(call(kStart).contains("\"status\":\"ok\""));
    QVERIFY(!call(kPing).isNull()); // the start's values have all come
    m_received.clear();
    m_module.received.clear();

    const QByteArray reply = call(command);
    QVERIFY2(!reply.isNull(), "no reply");
    const int commandId = m_sent;
    // A marker: what the bridge published of the command has come before
    // the marker's reply.
    QVERIFY(!call(kPing).isNull());

    QCOMPARE(heardFrom(commandId, m_sent), published);

    QStringList sent;
    for (const KMRPacket &packet : qAsConst(m_module.received))
        sent << requestText(packet);
    QCOMPARE(sent.takeLast(), QStringLiteral("ping")); // the marker
    QCOMPARE(sent, requests);
}

void TestMqttBridgeInProcess::nextCommandAfterTheValues_data()
{
    QTest::addColumn<QByteArray>("next");
    QTest::addColumn<QString>("nextReply");
    QTest::newRow("a ping") << kPing << QStringLiteral("reply ok");
    // Its reply comes the moment it starts.
    QTest::newRow("refused before it runs")
        << read("nosuch") << QStringLiteral("reply unknown-object");
}

// A command that waited behind another replies only after the values the
// other changed: they are published with the other's reply, in one go.
void TestMqttBridgeInProcess::nextCommandAfterTheValues()
{
    QFETCH(QByteArray, next);
    QFETCH(QString, nextReply);
    QVERIFY(call(kStart).contains("\"status\":\"ok\""));
    QVERIFY(!call(kPing).isNull());
    m_received.clear();

    // The first command held at the module until the second has reached
    // the bridge.
    QSignalSpy arrived(&m_bridge->client(), &mqtt::MqttClient::messageReceived);
    m_module.holdReplies = true;
    const auto release = qScopeGuard([this] {
        m_module.holdReplies = false;
        m_module.release();
    });
    send(::batch({write("inControlA", "0.5"), write("inControlB", "0.25")}));
    const int first = m_sent;
    send(next);
    QVERIFY(QTest::qWaitFor([&] { return arrived.count() == 2; }, kCommandTimeoutMs));
    m_module.holdReplies = false;
    m_module.release();
    QVERIFY(!call(kPing).isNull());
    QCOMPARE(heardFrom(first, m_sent),
             (QStringList{"reply ok", "inControlA 0.5", "inControlB 0.25",
                          "outControl frame 0.5 0.25", nextReply}));
}

QTEST_GUILESS_MAIN(TestMqttBridgeInProcess)
#include "tst_mqttbridgeinprocess.moc"
