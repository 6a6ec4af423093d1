/*
 * Runs the fleet dashboard backend against a mosquitto broker and checks what it shows, forwards
 * and refuses. In a FleetFixture one MQTT client plays the robots' bridge and a second one carries
 * the backend. Retained statuses, descriptions and values go in at the bridge and are read back
 * through the backend's snapshot and signals; commands go the other way, and a handler on the
 * bridge answers them with the command's correlation data. The order is fixed: start() first, then
 * startBackend(), and only then robot(), robots() or run(), because the backend pointer is null
 * until then.
 */
#include "fleet/fleetdashboardbackend.h"
#include "interpreter/resultoutput.h"
#include "motor/motordrive.h"
#include "motor/motorframe.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "mqtt/sitelink.h"
#include "tests/support/mosquittobroker.h"
#include "zutools/componentbase.h"
#include "zutools/objectbase.h"
#include "zutools/valueformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using fleet::FleetDashboardBackend;
using mqtt::MqttClient;
using mqtt::MqttMessage;

namespace {

// The same name stands in the description, the value topics and the commands. A value's key in the
// snapshot is built from it too, such as "gorvyMotorControl/outControl".
const QString kMotor = QStringLiteral("gorvyMotorControl");
// Belongs to A 0.5 and B 0.25, the values driveBatch() writes. kFrameValue uses this constant,
// while kBatchReply spells the same text out, so the three have to change together.
const QString kFrame = QStringLiteral("7B 00 00 00 3F 00 00 80 3E 03 7D");
// Handed to the backend as its reply timeout. It has to stay well below kWaitMs: otherwise run()
// would give up with "no reply" before the backend could answer "timeout".
constexpr int kReplyTimeoutMs = 400;
// A reply the test's bridge sends this long after a command's deadline (ms).
constexpr int kPastDeadlineMs = 50;
// The limit of a single wait, not a delay: the waits end as soon as their condition holds, so the
// full time passes only when a test is failing.
constexpr int kWaitMs = 5000;
// Many robots or megabytes of values through the broker.
constexpr int kFloodWaitMs = 60000;
// startBackend() compares the number of acknowledged subscriptions with this for equality, so it
// has to follow the number of filters the backend subscribes to.
constexpr int kBackendFilters = 5; // status, description, values, site links, replies
// A value as the bridge publishes it: the whole dialect (docs/api.md).
const QJsonObject kFrameValue{
    {QStringLiteral("type"), QStringLiteral("bytes")},
    {QStringLiteral("value"), kFrame},
    {QStringLiteral("text"), kFrame + QStringLiteral(" (motor frame: A 0.5, B 0.25)")},
    {QStringLiteral("frame"), QJsonObject{{QStringLiteral("a"), 0.5}, {QStringLiteral("b"), 0.25}}},
    {QStringLiteral("seq"), 7},
    {QStringLiteral("ts"), QStringLiteral("2026-01-02T03:04:05.700Z")}};
// The bridge's reply to driveBatch(), in the whole dialect.
const QByteArray kBatchReply =
    R"({"status":"ok","results":[{"status":"ok","type":"float","value":0.5,"text":"0.5"},)"
    R"({"status":"ok","type":"float","value":0.25,"text":"0.25"},)"
    R"({"status":"ok","type":"bytes","value":"7B 00 00 00 3F 00 00 80 3E 03 7D",)"
    R"x("text":"7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, B 0.25)",)x"
    R"("frame":{"a":0.5,"b":0.25}}]})";

// QJsonObject keeps its keys sorted, so equal objects give equal bytes whatever order they were
// filled in. The tests rely on this when they compare replies and values with literal JSON, whose
// keys are therefore written in alphabetical order.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Only "online" names a module; for another state, such as "offline" or "connection-broken", the
// payload has "module":null.
QByteArray statusPayload(const QString &state)
{
    // The "since" time is a constant far from the time of the run. brokenConnectionTime() uses
    // that to tell a time the payload carried from one the backend took itself.
    return json({{QStringLiteral("state"), state},
                 {QStringLiteral("module"), state == QLatin1String("online")
                                                ? QJsonValue(QStringLiteral("Gorvy"))
                                                : QJsonValue(QJsonValue::Null)},
                 {QStringLiteral("protocol"), 1},
                 {QStringLiteral("since"), QStringLiteral("2026-01-02T03:04:05.678Z")}});
}

// `extra`: a component description of that many characters.
QByteArray descriptionPayload(int extra = 0)
{
    // Built with the program's own ModuleDescription and its toJson(), not from literal text, so
    // the payload keeps to the format that class writes.
    zu::ModuleDescription description;
    description.module = QStringLiteral("Gorvy");
    description.protocol = 1;
    zu::ModuleDescription::Component motor;
    motor.id = zu::componentIdForName(kMotor);
    motor.name = kMotor;
    // With `extra` 0 this is an empty string, by which descriptionBoundedInBytes() recognises the
    // small description. The JSON around it comes on top, so a payload made with `extra` equal to
    // a byte bound is already longer than that bound.
    motor.description = QString(extra, QLatin1Char('d'));
    // clearedValueIsUnknown() depends on these types: it expects a cleared inControlA to be shown
    // as "float" and a cleared outControl as "bytes".
    motor.objects = {{QStringLiteral("inControlA"), 0x05, ObjectBase::RealType, 4},
                     {QStringLiteral("inControlB"), 0x05, ObjectBase::RealType, 4},
                     {QStringLiteral("outControl"), 0x03, ObjectBase::ByteArrayType, 0}};
    description.components = {motor};
    return description.toJson();
}

// Two writes and then a read of the frame they lead to. The read comes last, which is why
// commandsAndReplies() looks at the last result for the frame's text.
QJsonObject driveBatch()
{
    auto op = [](const QString &name, const QString &object, const QJsonValue &value) {
        QJsonObject o{{QStringLiteral("op"), name},
                      {QStringLiteral("component"), kMotor},
                      {QStringLiteral("object"), object}};
        // A read passes Undefined and so goes out with no "value" key at all, which is different
        // from a key holding null.
        if (!value.isUndefined())
            o.insert(QStringLiteral("value"), value);
        return o;
    };
    return {{QStringLiteral("ops"),
             QJsonArray{
                 op(QStringLiteral("write"), QStringLiteral("inControlA"), 0.5),
                 op(QStringLiteral("write"), QStringLiteral("inControlB"), 0.25),
                 op(QStringLiteral("read"), QStringLiteral("outControl"), QJsonValue::Undefined)}}};
}

} // namespace

// A broker, a client that plays a robot's bridge, and the backend on a
// client of its own.
struct FleetFixture
{
    // Starts the broker and connects the bridge, but only configures the dashboard's client. A
    // test can therefore publish retained messages first and let the backend find them when
    // startBackend() connects it. On failure it returns false and leaves the reason in *error.
    bool start(QString *error)
    {
        if (!broker.start(error))
            return false;
        mqtt::MqttSettings settings;
        settings.url = broker.url();
        // Done before receiveMaximum is raised below, so that the larger limit is set for the
        // dashboard's client and not for the bridge.
        if (!bridge.setSettings(settings, error))
            return false;
        // As zuhost dashboard connects: every retained message at once.
        settings.receiveMaximum = mqtt::kMqttMaxReceiveMaximum;
        if (!dashboard.setSettings(settings, error))
            return false;
        bridge.connectToBroker();
        // Connecting goes on in the event loop, which this wait keeps running; isConnected()
        // cannot be expected to hold right after connectToBroker().
        if (!QTest::qWaitFor([this] { return bridge.isConnected(); }, kWaitMs)) {
            *error = QStringLiteral("the bridge did not connect");
            return false;
        }
        return true;
    }

    // Publishes with QoS 1 and does not wait for the broker, so tests wait for an effect they can
    // see. An empty payload makes the broker drop the message it retained for the topic, while
    // clients already subscribed still receive the empty message: that is how a status or value is
    // cleared here.
    void publishRetained(const QString &topic, const QByteArray &payload)
    {
        bridge.publish(topic, payload, 1, true);
    }

    // Starts the backend and waits until its four subscriptions stand.
    bool startBackend()
    {
        // The spy has to exist before the client connects, or the first acknowledgements could go
        // uncounted.
        QSignalSpy subscribed(&dashboard, &MqttClient::subscribed);
        backend = std::make_unique<FleetDashboardBackend>(dashboard, kReplyTimeoutMs);
        dashboard.connectToBroker();
        return QTest::qWaitFor([&] { return subscribed.count() == kBackendFilters; }, kWaitMs);
    }

    // Looks the robot up in a fresh snapshot and returns a copy, so a wait has to call it again on
    // each try. A robot that is not tracked gives an empty object, and isEmpty() is how the tests
    // ask for that.
    QJsonObject robot(const QString &name) const
    {
        for (const QJsonValue &r : backend->snapshot().value(QLatin1String("robots")).toArray()) {
            if (r[QLatin1String("robot")] == name)
                return r.toObject();
        }
        return QJsonObject();
    }

    QJsonArray robots() const
    {
        return backend->snapshot().value(QLatin1String("robots")).toArray();
    }

    // The snapshot every page gets, in bytes.
    int snapshotBytes() const
    {
        return QJsonDocument(backend->snapshot()).toJson(QJsonDocument::Compact).size();
    }

    // Publishes `state` as the status of `robot` after everything published
    // before and waits, with the event loop running (QTest::qWaitFor would
    // take one message per turn), until the backend signals it: what came
    // before has been taken too.
    bool publishStatusAndWait(const QString &robot, const char *state)
    {
        // A loop of its own takes messages as fast as they come, which matters after thousands of
        // them.
        QEventLoop loop;
        bool seen = false;
        const QMetaObject::Connection changed =
            QObject::connect(backend.get(), &web::DashboardBackend::statusChanged,
                             [&](const QString &name, const QJsonObject &status) {
                                 // Name and state are both compared, since statuses of other
                                 // robots, or an earlier one of this robot, may still be on their
                                 // way when the loop starts.
                                 if (name == robot && status[QLatin1String("state")] == state) {
                                     seen = true;
                                     loop.quit();
                                 }
                             });
        // Ends the loop with `seen` still false if the status does not come. The loop is the
        // timer's context object, so a timer left over after success goes away together with it.
        QTimer::singleShot(kFloodWaitMs, &loop, &QEventLoop::quit);
        // Published after the signal is connected and the timer is set, so the answer cannot slip
        // past before someone listens.
        publishRetained(mqtt::fleet::statusTopic(robot), statusPayload(state));
        loop.exec();
        // The lambda refers to `seen` and `loop` on this stack frame. Left connected, it would
        // write to them on a later status, after they are gone.
        QObject::disconnect(changed);
        return seen;
    }
    // Adds a robot of its own, "zz-settled", which then counts in robots() and in the snapshot's
    // size. It also needs a free place: with kMaxRobots tracked already its status would be
    // refused and the wait would run out, so robotsBoundedInNumber() waits on a tracked robot
    // until one has left.
    bool settle() { return publishStatusAndWait(QStringLiteral("zz-settled"), "online"); }

    // `origin`: the page's, as the dashboard server gives it (submitFrom()).
    QJsonObject run(const QString &robotName, const QJsonObject &request,
                    const QString &origin = QString())
    {
        // Turns the callback into a return value and checks that it comes exactly once. No call
        // within kWaitMs gives the status "no reply", more than one gives "twice"; either differs
        // from the statuses the tests expect and so fails their comparison.
        int calls = 0;
        QJsonObject reply;
        auto done = [&](const QJsonObject &answer) {
            ++calls;
            reply = answer;
        };
        // An empty origin goes through submit(), where the backend names the asker itself:
        // commandsAndReplies() expects plain "dashboard" in the signal for such a request.
        if (origin.isEmpty())
            backend->submit(robotName, request, done);
        else
            backend->submitFrom(origin, robotName, request, done);
        if (!QTest::qWaitFor([&] { return calls > 0; }, kWaitMs))
            return QJsonObject{{QStringLiteral("status"), QStringLiteral("no reply")}};
        // One more turn of the event loop, so that a second call already waiting there is counted
        // before `calls` is looked at.
        QTest::qWait(0);
        return calls == 1 ? reply
                          : QJsonObject{{QStringLiteral("status"), QStringLiteral("twice")}};
    }

    // Members are destroyed in reverse order: the backend goes before the client it was given by
    // reference, and the broker goes last, after the clients connected to it.
    MosquittoBroker broker;
    MqttClient bridge;
    MqttClient dashboard;
    std::unique_ptr<FleetDashboardBackend> backend;
};

// Qt Test runs these slots in the order declared, initTestCase() first, and calls a test once per
// row of the _data slot of the same name. A fixture is a local variable of the test, so a row
// starts with a new broker process and new clients.
class TestFleetDashboardBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void robotsFromRetainedTopics();
    void subscriptionsAreTheFleetFilters();
    void clearedValueIsUnknown_data();
    void clearedValueIsUnknown();
    void driveForwarded();
    void commandSaysItsController_data();
    void commandSaysItsController();
    void commandsAndReplies_data();
    void commandsAndReplies();
    void refusedBeforeTheBroker();
    void valuesBoundedInBytes_data();
    void valuesBoundedInBytes();
    void robotsBoundedInNumber();
    void descriptionBoundedInBytes();
    void brokenConnectionTime_data();
    void brokenConnectionTime();
    void forget_data();
    void forget();
};

// Warnings of the code under test, collected while one is alive.
class WarningCapture
{
public:
    // Puts its own handler in place of the current one until it is destroyed. The list is static
    // and emptied here, so a second capture alive at the same time would wipe what the first has
    // collected.
    WarningCapture()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&WarningCapture::handle);
    }
    ~WarningCapture() { qInstallMessageHandler(m_previous); }
    // Counts messages, not occurrences: a message that contains `part` twice counts once.
    int count(const QString &part) const
    {
        int n = 0;
        for (const QString &line : s_lines)
            n += line.contains(part) ? 1 : 0;
        return n;
    }
    QString all() const { return s_lines.join(QLatin1Char('\n')); }

private:
    // Static because Qt takes a plain function pointer as message handler, and so the collected
    // lines have to be static too. While a capture is alive, messages that are not warnings are
    // dropped: they are neither kept nor handed to the previous handler.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (type == QtWarningMsg)
            s_lines << message;
    }
    static QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};
QStringList WarningCapture::s_lines;

// A skip in initTestCase() skips the whole test program, so a machine without mosquitto reports a
// skip and not a row of failures.
void TestFleetDashboardBackend::initTestCase()
{
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
    // The formatters are set without an object of their own, so once here serves the tests that
    // follow.
    zu::valueformat::setAnnotator(motor::frameAnnotation);
    interpreter::ResultOutput::setJsonAnnotator(motor::frameJson);
    motor::installHostFormats(); // the request core's frames, as the backend's values have them
}

void TestFleetDashboardBackend::robotsFromRetainedTopics()
{
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    // Published before the dashboard exists: it learns them as retained.
    f.publishRetained(mqtt::fleet::statusTopic(QStringLiteral("r1")), statusPayload("online"));
    f.publishRetained(mqtt::fleet::descriptionTopic(QStringLiteral("r1")), descriptionPayload());
    f.publishRetained(
        mqtt::fleet::valueTopic(QStringLiteral("r1"), kMotor, QStringLiteral("outControl")),
        json(kFrameValue));
    // r2 gets a status but no description and no value, so a robot has to appear from its status
    // alone.
    f.publishRetained(mqtt::fleet::statusTopic(QStringLiteral("r2")), statusPayload("module-absent"));
    QVERIFY(f.startBackend());
    QSignalSpy status(f.backend.get(), &web::DashboardBackend::statusChanged);
    QSignalSpy removed(f.backend.get(), &web::DashboardBackend::robotRemoved);

    // The retained messages arrive one by one after the subscriptions stand, so the snapshot is
    // only compared once both robots and r1's value are there.
    QTRY_VERIFY_WITH_TIMEOUT(
        !f.robot(QStringLiteral("r1")).isEmpty() && !f.robot(QStringLiteral("r2")).isEmpty() &&
            !f.robot(QStringLiteral("r1"))[QLatin1String("values")].toObject().isEmpty(),
        kWaitMs);
    const QJsonObject r1 = f.robot(QStringLiteral("r1"));
    QCOMPARE(r1.value(QLatin1String("status"))[QLatin1String("state")], QStringLiteral("online"));
    QCOMPARE(r1.value(QLatin1String("status"))[QLatin1String("since")],
             QStringLiteral("2026-01-02T03:04:05.678Z"));
    QCOMPARE(r1.value(QLatin1String("description"))[QLatin1String("components")].toArray().size(),
             1);
    // The bridge's value, passed on as it came.
    QCOMPARE(r1.value(QLatin1String("values"))[kMotor + QStringLiteral("/outControl")].toObject(),
             kFrameValue);
    QCOMPARE(f.robot(QStringLiteral("r2")).value(QLatin1String("status"))[QLatin1String("state")],
             QStringLiteral("module-absent"));

    // A change, a status that is no status, a cleared status.
    status.clear();
    // Published just before a good status on the same topic, where the broker keeps the order. If
    // the broken text were signalled, the first signal checked below would not be
    // "connection-broken".
    f.publishRetained(mqtt::fleet::statusTopic(QStringLiteral("r2")), "{not json");
    f.publishRetained(mqtt::fleet::statusTopic(QStringLiteral("r2")),
                      statusPayload("connection-broken"));
    QTRY_COMPARE(status.count(), 1);
    QCOMPARE(status.first().at(0).toString(), QStringLiteral("r2"));
    QCOMPARE(status.first().at(1).toJsonObject()[QLatin1String("state")],
             QStringLiteral("connection-broken"));
    // The empty payload clears r2's status, and with it the robot: robotRemoved comes and the
    // snapshot no longer has r2.
    f.publishRetained(mqtt::fleet::statusTopic(QStringLiteral("r2")), QByteArray());
    QTRY_COMPARE(removed.count(), 1);
    QVERIFY(f.robot(QStringLiteral("r2")).isEmpty());
}

// Compares the filters the broker acknowledged, not those the backend meant to ask for. Both lists
// are sorted because the order of subscribing does not matter here.
void TestFleetDashboardBackend::subscriptionsAreTheFleetFilters()
{
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    QSignalSpy subscribed(&f.dashboard, &MqttClient::subscribed);
    QVERIFY(f.startBackend());
    QStringList filters;
    for (const QList<QVariant> &call : subscribed)
        filters << call.at(0).toString();
    filters.sort();
    // The backend's reply topic for a robot is that robot's reply prefix followed by a tag.
    // Cutting the prefix off the topic for "r" leaves the tag, from which the filter for the
    // replies of all robots is built.
    const QString tag =
        f.backend->replyTopic(QStringLiteral("r")).mid(mqtt::fleet::replyPrefix("r").size());
    QStringList expected{mqtt::fleet::statusFilter(), mqtt::fleet::descriptionFilter(),
                         mqtt::fleet::valueFilter(), mqtt::fleet::replyFilter(tag),
                         mqtt::fleet::siteLinkFilter()};
    expected.sort();
    QCOMPARE(filters, expected);
}

void TestFleetDashboardBackend::clearedValueIsUnknown_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("float input") << "inControlA"
                                 << QByteArray(
                                        R"x({"text":"(unknown)","type":"float","value":null})x");
    QTest::newRow("bytes output") << "outControl"
                                  << QByteArray(
                                         R"x({"text":"(unknown)","type":"bytes","value":null})x");
    // "extra" is not among the objects of descriptionPayload(), so no type can come from there and
    // "bytes" is expected.
    QTest::newRow("not in the description")
        << "extra" << QByteArray(R"x({"text":"(unknown)","type":"bytes","value":null})x");
}

// A cleared value stays in the snapshot under its key and is shown as unknown; it does not
// disappear. The signal and the snapshot have to agree on what is shown.
void TestFleetDashboardBackend::clearedValueIsUnknown()
{
    QFETCH(QString, object);
    QFETCH(QByteArray, shown);
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    const QString robot = QStringLiteral("r1");
    f.publishRetained(mqtt::fleet::statusTopic(robot), statusPayload("online"));
    f.publishRetained(mqtt::fleet::descriptionTopic(robot), descriptionPayload());
    const QString topic = mqtt::fleet::valueTopic(robot, kMotor, object);
    // Published for each row, also for the float input. Its own type is "bytes", so the row that
    // expects "float" passes only if the type comes from the description and not from the last
    // value.
    f.publishRetained(topic, json(kFrameValue));
    QVERIFY(f.startBackend());
    const QString key = kMotor + QLatin1Char('/') + object;
    // Waits for the value before the spy is made, so that the single valueChanged counted below is
    // the one for the clearing.
    QTRY_VERIFY_WITH_TIMEOUT(f.robot(robot)[QLatin1String("values")].toObject().contains(key),
                             kWaitMs);
    QSignalSpy changed(f.backend.get(), &web::DashboardBackend::valueChanged);
    // The bridge clears the topic of a value it no longer knows.
    f.publishRetained(topic, QByteArray());
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(1).toString(), key);
    QCOMPARE(json(changed.first().at(2).toJsonObject()), shown);
    QCOMPARE(json(f.robot(robot)[QLatin1String("values")].toObject()[key].toObject()), shown);
}

// Follows one drive request from the page to the robot's command topic and its reply back to the
// page. The bridge has to subscribe before the request is sent, because a command is not repeated
// for a subscriber that comes late.
void TestFleetDashboardBackend::driveForwarded()
{
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    const QString robot = QStringLiteral("r1");
    QVERIFY(f.bridge.subscribe(mqtt::fleet::commandTopic(robot), 1, MqttClient::NoRetained));
    // Made after subscribe() and still in time: the broker's acknowledgement only arrives when the
    // event loop runs.
    QSignalSpy subscribed(&f.bridge, &MqttClient::subscribed);
    QTRY_COMPARE(subscribed.count(), 1);
    // The keys are in sorted order, so that json(reply) can be compared with this text byte for
    // byte.
    const QByteArray driveReply =
        R"({"frame":{"a":0.5,"b":0.1},"status":"ok",)"
        R"x("text":"7B 00 00 00 3F CD CC CC 3D 03 7D (motor frame: A 0.5, B 0.1)",)x"
        R"("type":"bytes","value":"7B 00 00 00 3F CD CC CC 3D 03 7D"})";
    QList<MqttMessage> commands;
    // Answers like a robot: on the topic named in the command, with the command's correlation data
    // unchanged. The backend needs both to match the reply to its request.
    QObject::connect(&f.bridge, &MqttClient::messageReceived, [&](const MqttMessage &m) {
        commands << m;
        MqttMessage reply;
        reply.topic = m.responseTopic;
        reply.payload = driveReply;
        reply.qos = 1;
        reply.correlationData = m.correlationData;
        f.bridge.publish(reply);
    });
    f.publishRetained(mqtt::fleet::statusTopic(robot), statusPayload("online"));
    f.publishRetained(mqtt::fleet::descriptionTopic(robot), descriptionPayload());
    QVERIFY(f.startBackend());
    // The backend has to know r1 before the request; for a robot it does not know it answers
    // "bad-request" without asking the broker.
    QTRY_VERIFY_WITH_TIMEOUT(!f.robot(robot).isEmpty(), kWaitMs);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QJsonObject reply =
        f.run(robot, QJsonObject{{QStringLiteral("op"), QStringLiteral("drive")},
                                 {QStringLiteral("component"), kMotor},
                                 {QStringLiteral("a"), 0.5},
                                 {QStringLiteral("b"), 0.1}});
    // The reply as the robot gave it.
    QCOMPARE(json(reply), driveReply);
    QCOMPARE(commands.size(), 1);
    mqtt::fleet::Command command;
    QString reason;
    QVERIFY2(mqtt::fleet::parseCommand(commands.first().payload, &command, &reason),
             qPrintable(reason));
    // The page sent a bare "drive" object, yet the command on the wire holds a list of operations,
    // here with one entry.
    QCOMPARE(command.ops.size(), 1);
    QVERIFY(command.ops.first().op == core::Op::Drive);
    QCOMPARE(command.ops.first().a.toDouble(), 0.5);
    QCOMPARE(command.ops.first().b.toDouble(), 0.1);
    QVERIFY(command.deadline.isValid());
    // The deadline is at least the time before the call plus 399 ms. The 1 ms less than the
    // timeout leaves room for times cut to whole milliseconds.
    QVERIFY2(command.deadline >= before.addMSecs(kReplyTimeoutMs - 1),
             qPrintable(mqtt::fleet::timeText(command.deadline)));
}

void TestFleetDashboardBackend::commandSaysItsController_data()
{
    QTest::addColumn<QString>("origin"); // the page's; empty: none given
    QTest::addColumn<QString>("ends");   // the end of the "controller" property

    QTest::newRow("a page's") << "dashboard http 10.0.0.5 with the token"
                              << " for dashboard http 10.0.0.5 with the token";
    QTest::newRow("none") << ""
                          << "";
}

// Each command says who sends it, in its "controller" user property: this
// dashboard as user@host and the page that asked (the robot's log shows it).
void TestFleetDashboardBackend::commandSaysItsController()
{
    // Checks the user property with and without a page's origin. With one, the text ends in " for
    // " and the origin; without one, " for " must not occur, and the part naming this dashboard
    // stands alone.
    QFETCH(QString, origin);
    QFETCH(QString, ends);
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    const QString robot = QStringLiteral("r1");
    QVERIFY(f.bridge.subscribe(mqtt::fleet::commandTopic(robot), 1, MqttClient::NoRetained));
    QSignalSpy subscribed(&f.bridge, &MqttClient::subscribed);
    QTRY_COMPARE(subscribed.count(), 1);
    QList<MqttMessage> commands;
    QObject::connect(&f.bridge, &MqttClient::messageReceived, [&](const MqttMessage &m) {
        commands << m;
        MqttMessage reply;
        reply.topic = m.responseTopic;
        reply.payload = R"({"status":"ok"})";
        reply.qos = 1;
        reply.correlationData = m.correlationData;
        f.bridge.publish(reply);
    });
    f.publishRetained(mqtt::fleet::statusTopic(robot), statusPayload("online"));
    f.publishRetained(mqtt::fleet::descriptionTopic(robot), descriptionPayload());
    QVERIFY(f.startBackend());
    QTRY_VERIFY_WITH_TIMEOUT(!f.robot(robot).isEmpty(), kWaitMs);
    // The request names no component, unlike the one in driveForwarded(), and is still sent on and
    // answered.
    const QJsonObject reply = f.run(robot,
                                    QJsonObject{{QStringLiteral("op"), QStringLiteral("drive")},
                                                {QStringLiteral("a"), 0.5},
                                                {QStringLiteral("b"), 0.1}},
                                    origin);
    QCOMPARE(reply.value(QLatin1String("status")).toString(), QStringLiteral("ok"));
    QCOMPARE(commands.size(), 1);
    const QVector<QPair<QString, QString>> properties = commands.first().userProperties;
    // Exactly one property, so nothing else about the page travels with the command.
    QCOMPARE(properties.size(), 1);
    QCOMPARE(properties.first().first, QStringLiteral("controller"));
    const QString controller = properties.first().second;
    QVERIFY2(controller.startsWith(QLatin1String("zuhost dashboard ")) &&
                 controller.contains(QLatin1Char('@')),
             qPrintable(controller));
    if (ends.isEmpty())
        QVERIFY2(!controller.contains(QLatin1String(" for ")), qPrintable(controller));
    else
        QVERIFY2(controller.endsWith(ends), qPrintable(controller));
}

void TestFleetDashboardBackend::commandsAndReplies_data()
{
    QTest::addColumn<QString>("answer"); // what the bridge does with the command
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("text"); // of the last result

    // `text` is taken from the last result. It is empty where the reply has no results, as on a
    // timeout, or where the result has no text, as in the refusal.
    QTest::newRow("answered") << "reply"
                              << "ok" << kFrame + QStringLiteral(" (motor frame: A 0.5, B 0.25)");
    QTest::newRow("refused") << "refuse"
                             << "not-writable"
                             << "";
    QTest::newRow("no reply") << "silent"
                              << "timeout"
                              << "";
    QTest::newRow("reply of another command") << "other-correlation"
                                              << "timeout"
                                              << "";
    // "[1, 2]" is valid JSON but not an object. It carries the right correlation data, so it ends
    // the command as "malformed" at once and does not leave it to time out.
    QTest::newRow("reply that is no reply") << "garbage"
                                            << "malformed"
                                            << "";
    // The backend hears every robot's reply topic of its own: the correlation
    // data of r1's command on r2's topic is not r1's answer.
    QTest::newRow("reply on another robot's topic") << "other-robot"
                                                    << "timeout"
                                                    << "";
    // The refusal is sent first, with correct correlation data but on r2's topic. The row passes
    // only if it is ignored and the command stays open for r1's own reply.
    QTest::newRow("another robot's refusal, then its own reply")
        << "other-robot-then-reply"
        << "ok" << kFrame + QStringLiteral(" (motor frame: A 0.5, B 0.25)");
    // What ran just before its deadline has its reply heard: the page is not
    // told "timeout" about a command that ran.
    QTest::newRow("reply sent past the deadline")
        << "late"
        << "ok" << kFrame + QStringLiteral(" (motor frame: A 0.5, B 0.25)");
}

// The bridge's handler acts out the row's `answer`, and the page's reply, the commandAnswered
// signal and the command on the wire are then checked together. However the command ends, nothing
// may stay pending.
void TestFleetDashboardBackend::commandsAndReplies()
{
    QFETCH(QString, answer);
    QFETCH(QString, status);
    QFETCH(QString, text);
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    const QString robot = QStringLiteral("r1");
    QVERIFY(f.bridge.subscribe(mqtt::fleet::commandTopic(robot), 1, MqttClient::NoRetained));
    QSignalSpy subscribed(&f.bridge, &MqttClient::subscribed);
    QTRY_COMPARE(subscribed.count(), 1);
    QList<MqttMessage> commands;
    QObject::connect(&f.bridge, &MqttClient::messageReceived, [&](const MqttMessage &m) {
        commands << m;
        QByteArray payload;
        QByteArray correlation = m.correlationData;
        // Matches both "other-robot" and "other-robot-then-reply". The message goes to this
        // backend's own reply topic for r2, so the backend does receive it; the robot's name in
        // the topic is the one thing wrong with it.
        if (answer.startsWith(QLatin1String("other-robot"))) {
            MqttMessage forged;
            forged.topic = f.backend->replyTopic(QStringLiteral("r2"));
            forged.payload = R"({"status":"not-writable","results":[{"status":"not-writable"}]})";
            forged.qos = 1;
            forged.correlationData = correlation;
            f.bridge.publish(forged);
        }
        if (answer == QLatin1String("late")) {
            // Past the deadline the command carries, or the reply timeout of
            // one without.
            mqtt::fleet::Command command;
            QString reason;
            mqtt::fleet::parseCommand(m.payload, &command, &reason);
            const QDateTime due = command.deadline.isValid()
                                      ? command.deadline
                                      : QDateTime::currentDateTimeUtc().addMSecs(kReplyTimeoutMs);
            MqttMessage reply;
            reply.topic = m.responseTopic;
            reply.payload = kBatchReply;
            reply.qos = 1;
            reply.correlationData = correlation;
            // Sends the reply 50 ms after the deadline. If 10 ms of the 400 have passed, the timer
            // runs 390 + 50 = 440 ms; if the deadline is already over, qMax makes it 50 ms. The
            // reply is captured by value because the handler has returned by then, and the bridge
            // as context drops the timer when the fixture ends.
            QTimer::singleShot(int(qMax<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(due))) +
                                   kPastDeadlineMs,
                               &f.bridge, [&f, reply] { f.bridge.publish(reply); });
            return;
        }
        // The plain "other-robot" and "silent" rows match none of these cases and return without a
        // reply on r1's topic, so the command runs into its timeout.
        if (answer == QLatin1String("reply") || answer == QLatin1String("other-robot-then-reply"))
            payload = kBatchReply;
        else if (answer == QLatin1String("refuse"))
            payload = R"({"status":"not-writable","results":[{"status":"not-writable"}]})";
        else if (answer == QLatin1String("other-correlation"))
            payload = R"({"status":"ok"})", correlation += "x";
        else if (answer == QLatin1String("garbage"))
            payload = "[1, 2]";
        else
            return;
        MqttMessage reply;
        reply.topic = m.responseTopic;
        reply.payload = payload;
        reply.qos = 1;
        reply.correlationData = correlation;
        f.bridge.publish(reply);
    });
    f.publishRetained(mqtt::fleet::statusTopic(robot), statusPayload("online"));
    f.publishRetained(mqtt::fleet::descriptionTopic(robot), descriptionPayload());
    QVERIFY(f.startBackend());
    // Both conditions are needed: for an unknown robot the description is undefined, and an
    // undefined QJsonValue does not count as null, so the first would hold too early.
    QTRY_VERIFY_WITH_TIMEOUT(!f.robot(robot)[QLatin1String("description")].isNull() &&
                                 !f.robot(robot).isEmpty(),
                             kWaitMs);

    QSignalSpy answered(f.backend.get(), &web::DashboardBackend::commandAnswered);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QJsonObject reply = f.run(robot, driveBatch());
    // Taken after the answer came, so it is a late upper limit for the moment of sending. Together
    // with `before` it gives the range the deadline has to lie in: from `before` + 399 ms to
    // `sent` + 400 ms.
    const QDateTime sent = QDateTime::currentDateTimeUtc();
    QCOMPARE(reply[QLatin1String("status")].toString(), status);
    // Signalled once, for the fleet's history: who asked, the request as
    // given and the reply the page got.
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.first().at(0).toString(), robot);
    QCOMPARE(answered.first().at(1).toString(), QStringLiteral("dashboard"));
    QCOMPARE(answered.first().at(2).toJsonObject(), driveBatch());
    QCOMPARE(answered.first().at(3).toJsonObject(), reply);
    const QJsonArray results = reply[QLatin1String("results")].toArray();
    // On an empty array last() has no element to give, hence the check first.
    QCOMPARE(results.isEmpty() ? QString() : results.last()[QLatin1String("text")].toString(),
             text);
    QCOMPARE(commands.size(), 1);
    QCOMPARE(commands.first().topic, mqtt::fleet::commandTopic(robot));
    // The reply topic lies under the robot's own prefix. That lets the backend tell r1's answer
    // from a message sent under r2's name.
    QVERIFY(commands.first().responseTopic.startsWith(mqtt::fleet::robotPrefix(robot) +
                                                      QStringLiteral("reply/")));
    QVERIFY(!commands.first().correlationData.isEmpty());
    mqtt::fleet::Command command;
    QString reason;
    QVERIFY2(mqtt::fleet::parseCommand(commands.first().payload, &command, &reason),
             qPrintable(reason));
    QCOMPARE(command.ops.size(), 3);
    // Stamped with the reply timeout from when it went out (ms as sent).
    QVERIFY(command.deadline.isValid());
    QVERIFY2(command.deadline >= before.addMSecs(kReplyTimeoutMs - 1) &&
                 command.deadline <= sent.addMSecs(kReplyTimeoutMs),
             qPrintable(mqtt::fleet::timeText(command.deadline)));
    // Holds for the timeout rows too: a command given up on must not stay in the list of pending
    // ones.
    QCOMPARE(f.backend->pendingCommands(), 0);
}

// The bridge does not listen for commands in this test, so a request that did go out would end as
// "timeout" after 400 ms. Getting "module-absent" for r1 and "bad-request" for the unknown r9
// shows that the backend decided by itself.
void TestFleetDashboardBackend::refusedBeforeTheBroker()
{
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    f.publishRetained(mqtt::fleet::statusTopic(QStringLiteral("r1")), statusPayload("module-absent"));
    QVERIFY(f.startBackend());
    QTRY_VERIFY_WITH_TIMEOUT(!f.robot(QStringLiteral("r1")).isEmpty(), kWaitMs);
    QCOMPARE(f.run(QStringLiteral("r1"), driveBatch())[QLatin1String("status")],
             QStringLiteral("module-absent"));
    QCOMPARE(f.run(QStringLiteral("r9"), driveBatch())[QLatin1String("status")],
             QStringLiteral("bad-request"));
    QCOMPARE(f.backend->pendingCommands(), 0);
}

void TestFleetDashboardBackend::valuesBoundedInBytes_data()
{
    QTest::addColumn<int>("robots");
    QTest::addColumn<int>("valuesPerRobot");
    QTest::addColumn<int>("valueBytes"); // of each value's text
    QTest::addColumn<QString>("note");   // what the last value of the last robot shows
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("parsed"); // the note carries the value's seq

    constexpr int kLarge = 60 * 1024; // within a value's bound
    // The text alone is as long as the bound, so the JSON around it takes the value past it. Such
    // a value is refused for its size without its content being read, hence no seq in the note.
    QTest::newRow("a value past its bound")
        << 1 << 2 << FleetDashboardBackend::kMaxValueBytes << "bytes, more than the dashboard's"
        << "not kept: 65" << false;
    // The division gives the most texts of this size that can fit a robot's bound. Three more make
    // certain that the last value published is one that no longer fits.
    QTest::newRow("a robot's values past their bound")
        << 1 << int(FleetDashboardBackend::kMaxRobotValueBytes / kLarge) + 3 << kLarge
        << "the robot's values pass"
        << "the robot's values would pass" << true;
    // A robot has no more text than its own bound takes, so it is the fleet's bound that stops the
    // last value. Two robots more than the division gives make up for what rounding down leaves
    // free.
    QTest::newRow("the fleet's values past their bound")
        << int(FleetDashboardBackend::kMaxFleetBytes / FleetDashboardBackend::kMaxRobotValueBytes) +
               2
        << int(FleetDashboardBackend::kMaxRobotValueBytes / kLarge) << kLarge
        << "the fleet's values pass"
        << "the fleet's descriptions and values would pass" << true;
}

void TestFleetDashboardBackend::valuesBoundedInBytes()
{
    // Robots publishing large retained values: the dashboard keeps what fits
    // its bounds, shows a note in place of the rest, logs one line per bound,
    // and every page's snapshot stays within the bound.
    QFETCH(int, robots);
    QFETCH(int, valuesPerRobot);
    QFETCH(int, valueBytes);
    QFETCH(QString, note);
    QFETCH(QString, logged);
    QFETCH(bool, parsed);
    WarningCapture warnings;
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    QVERIFY(f.startBackend());
    const QString filler(valueBytes, QLatin1Char('x'));
    QString lastRobot, lastKey;
    // Numbers are padded to three digits, so the first value is "c/o000" of "r000", which the
    // checks below look up by name. The seq counts on across robots: with 1 robot and 2 values it
    // runs 1, 2, and the last is robots * valuesPerRobot.
    for (int r = 0; r < robots; ++r) {
        lastRobot = QStringLiteral("r%1").arg(r, 3, 10, QLatin1Char('0'));
        f.publishRetained(mqtt::fleet::statusTopic(lastRobot), statusPayload("online"));
        for (int v = 0; v < valuesPerRobot; ++v) {
            const QString object = QStringLiteral("o%1").arg(v, 3, 10, QLatin1Char('0'));
            lastKey = QStringLiteral("c/") + object;
            f.publishRetained(
                mqtt::fleet::valueTopic(lastRobot, QStringLiteral("c"), object),
                json({{QStringLiteral("value"), filler},
                      {QStringLiteral("type"), QStringLiteral("text")},
                      {QStringLiteral("seq"), r * valuesPerRobot + v + 1},
                      {QStringLiteral("ts"), QStringLiteral("2026-01-02T03:04:05.700Z")}}));
        }
    }
    // Needed before looking at the snapshot, since publishing does not wait. When the extra
    // robot's status is seen, the values sent before it have been handled.
    QVERIFY(f.settle());

    const QJsonObject last =
        f.robot(lastRobot)[QLatin1String("values")].toObject()[lastKey].toObject();
    QVERIFY2(last[QLatin1String("text")].toString().startsWith(QLatin1String("(not kept: ")) &&
                 last[QLatin1String("text")].toString().contains(note),
             qPrintable(QString::fromUtf8(json(last)).left(200)));
    QVERIFY(last[QLatin1String("value")].isNull());
    // A note for a value that was read keeps its seq, here the last one given out. Where the value
    // was refused unread there is no seq, and toInt() gives 0.
    QCOMPARE(last[QLatin1String("seq")].toInt(), parsed ? robots * valuesPerRobot : 0);
    // The first value of the first robot is whole where one fits.
    const QJsonObject first = f.robot(QStringLiteral("r000"))[QLatin1String("values")]
                                  .toObject()[QStringLiteral("c/o000")]
                                  .toObject();
    // In the row where the text is as long as the bound, even the first value is replaced by a
    // note: its value is null, which as a string has size 0.
    QCOMPARE(first[QLatin1String("value")].toString().size(),
             valueBytes < FleetDashboardBackend::kMaxValueBytes ? valueBytes : 0);
    for (const QJsonValue &robot : f.robots()) {
        const QJsonObject values = robot[QLatin1String("values")].toObject();
        QVERIFY(QJsonDocument(values).toJson(QJsonDocument::Compact).size() <=
                FleetDashboardBackend::kMaxRobotValueBytes);
    }
    // Statuses are counted apart from descriptions and values, so they are allowed for on top, one
    // per robot and one more for the robot settle() added.
    QVERIFY2(f.snapshotBytes() <= FleetDashboardBackend::kMaxFleetBytes +
                                      (robots + 1) * FleetDashboardBackend::kMaxStatusBytes,
             qPrintable(QString::number(f.snapshotBytes())));
    // One line, although several values can be refused for the same bound: the log must not grow
    // with the flood.
    QVERIFY2(warnings.count(logged) == 1, qPrintable(warnings.all().left(2000)));
}

void TestFleetDashboardBackend::robotsBoundedInNumber()
{
    // A flood of robots: past the bound new ones are refused with one log
    // line; those tracked keep working, and a robot that leaves makes room.
    WarningCapture warnings;
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    QVERIFY(f.startBackend());
    constexpr int kPast = 50;
    // Padded to five digits, as in "robot00007".
    const auto name = [](int i) {
        return QStringLiteral("robot%1").arg(i, 5, 10, QLatin1Char('0'));
    };
    // Published in rising order by one client, so the first kMaxRobots numbers get the places and
    // the last 50 are turned away.
    for (int i = 0; i < FleetDashboardBackend::kMaxRobots + kPast; ++i)
        f.publishRetained(mqtt::fleet::statusTopic(name(i)), statusPayload("online"));
    // A tracked robot changes, after the flood: once that is seen, so was
    // the flood. It gets values too.
    QVERIFY(f.publishStatusAndWait(name(0), "module-absent"));
    // A robot that has a place still gets its values while the table is full.
    f.publishRetained(mqtt::fleet::valueTopic(name(0), kMotor, QStringLiteral("inControlA")),
                      json({{QStringLiteral("value"), 0.5}, {QStringLiteral("seq"), 1}}));
    QTRY_VERIFY_WITH_TIMEOUT(!f.robot(name(0))[QLatin1String("values")].toObject().isEmpty(),
                             kWaitMs);
    QCOMPARE(f.robots().size(), FleetDashboardBackend::kMaxRobots);
    // Both sides of the limit: the last number that fits is kMaxRobots - 1, and kMaxRobots is the
    // first refused.
    QVERIFY(!f.robot(name(FleetDashboardBackend::kMaxRobots - 1)).isEmpty());
    QVERIFY(f.robot(name(FleetDashboardBackend::kMaxRobots)).isEmpty());
    QCOMPARE(warnings.count(QStringLiteral("tracks at most")), 1);

    // One leaves, a new one comes.
    f.publishRetained(mqtt::fleet::statusTopic(name(1)), QByteArray());
    // The place has to be free before a new robot can take it, which settle() below needs.
    QTRY_VERIFY_WITH_TIMEOUT(f.robot(name(1)).isEmpty(), kWaitMs);
    // "zz-settled" is the newcomer: it takes the place of the robot that left, so the count is
    // back at kMaxRobots.
    QVERIFY(f.settle());
    QCOMPARE(f.robots().size(), FleetDashboardBackend::kMaxRobots);
}

void TestFleetDashboardBackend::descriptionBoundedInBytes()
{
    // A description past its bound is refused and logged; the robot keeps
    // the one it had.
    WarningCapture warnings;
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    QVERIFY(f.startBackend());
    const QString robot = QStringLiteral("r1");
    f.publishRetained(mqtt::fleet::descriptionTopic(robot), descriptionPayload());
    // This status is published after the description, so when it is signalled the robot is known
    // and the null check below looks at a real entry.
    QVERIFY(f.publishStatusAndWait(robot, "online"));
    QTRY_VERIFY_WITH_TIMEOUT(!f.robot(robot)[QLatin1String("description")].isNull(), kWaitMs);
    // Two descriptions past the bound, the first by no more than the JSON around its text, the
    // second by about twice the bound. Two refusals with one warning expected shows that the log
    // line is not repeated.
    for (const int extra : {FleetDashboardBackend::kMaxDescriptionBytes,
                            FleetDashboardBackend::kMaxDescriptionBytes * 2})
        f.publishRetained(mqtt::fleet::descriptionTopic(robot), descriptionPayload(extra));
    QVERIFY(f.settle());
    const QJsonObject kept = f.robot(robot)[QLatin1String("description")].toObject();
    // The kept description has an empty component text, while the refused ones are full of "d", so
    // this tells which one the robot has.
    QCOMPARE(kept[QLatin1String("components")].toArray().at(0)[QLatin1String("description")],
             QString());
    QVERIFY2(warnings.count(QStringLiteral("description of r1 refused")) == 1,
             qPrintable(warnings.all()));
}

void TestFleetDashboardBackend::brokenConnectionTime_data()
{
    QTest::addColumn<bool>("watching"); // the dashboard is there when the connection breaks

    QTest::newRow("seen as it breaks") << true;
    QTest::newRow("learnt later from the retained will") << false;
}

// A broker publishes a will exactly as it was given at connecting, so the "since" in it is older
// than the break it reports. The test checks that the backend does not show that time as the time
// of the break.
void TestFleetDashboardBackend::brokenConnectionTime()
{
    QFETCH(bool, watching);
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    // A robot's bridge whose will carries the time it connected, as the
    // bridge's did, long before its connection breaks.
    const QString connectedAt = QStringLiteral("2026-01-02T03:04:05.678Z");
    mqtt::MqttSettings settings;
    settings.url = f.broker.url();
    settings.will.topic = mqtt::fleet::statusTopic(QStringLiteral("r1"));
    settings.will.payload = statusPayload("connection-broken");
    // A client of its own, because it has to be destroyed to break the connection while the
    // fixture's bridge goes on and watches for the will.
    auto robot = std::make_unique<MqttClient>();
    QVERIFY2(robot->setSettings(settings, &error), qPrintable(error));
    QSignalSpy published(robot.get(), &MqttClient::published);
    robot->connectToBroker();
    QTRY_VERIFY_WITH_TIMEOUT(robot->isConnected(), kWaitMs);
    robot->publish(mqtt::fleet::statusTopic(QStringLiteral("r1")), statusPayload("online"), 1, true);
    // The broker has to have acknowledged "online" before the connection breaks, so that the will
    // comes after it and is the status that remains.
    QTRY_COMPARE_WITH_TIMEOUT(published.count(), 1, kWaitMs);

    // The fixture's bridge sees the will come.
    QSignalSpy observed(&f.bridge, &MqttClient::messageReceived);
    QSignalSpy subscribed(&f.bridge, &MqttClient::subscribed);
    // NoRetained keeps the stored "online" status away, so the first message this spy sees is the
    // will itself.
    f.bridge.subscribe(mqtt::fleet::statusTopic(QStringLiteral("r1")), 1, MqttClient::NoRetained);
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 1, kWaitMs);
    // Reads a new snapshot on each call, which the retrying waits need. It uses the backend and so
    // may be called only after startBackend().
    auto state = [&f] {
        return f.robot(QStringLiteral("r1"))
            .value(QLatin1String("status"))
            .toObject()
            .value(QLatin1String("state"));
    };
    if (watching) {
        QVERIFY(f.startBackend());
        QTRY_COMPARE_WITH_TIMEOUT(state(), QStringLiteral("online"), kWaitMs);
    }
    const QDateTime before = QDateTime::currentDateTimeUtc();
    robot.reset(); // no DISCONNECT: the broker publishes the will
    // In the row without a watching dashboard the backend is started only after this, so it meets
    // the will as a message the broker kept and not as news.
    QTRY_VERIFY_WITH_TIMEOUT(!observed.isEmpty(), kWaitMs);
    if (!watching)
        QVERIFY(f.startBackend());
    QTRY_COMPARE_WITH_TIMEOUT(state(), QStringLiteral("connection-broken"), kWaitMs);
    const QJsonValue since = f.robot(QStringLiteral("r1"))
                                 .value(QLatin1String("status"))
                                 .toObject()
                                 .value(QLatin1String("since"));
    QVERIFY(since != QJsonValue(connectedAt));
    if (watching) {
        // When the news of the break came, not when the bridge connected.
        const QDateTime time = QDateTime::fromString(since.toString(), Qt::ISODateWithMs);
        // The shown time has to lie between the moment before the break and now, which the
        // constant in the payload does not.
        QVERIFY2(time.isValid() && time >= before && time <= QDateTime::currentDateTimeUtc(),
                 qPrintable(since.toString()));
    } else {
        // Kept by the broker from before: nobody knows when it broke.
        QVERIFY2(since.isNull(), qPrintable(since.toString()));
    }
}

void TestFleetDashboardBackend::forget_data()
{
    QTest::addColumn<QString>("state"); // of robot r1's retained status
    QTest::addColumn<QString>("robot"); // the one to forget
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("reason");

    QTest::newRow("offline") << "offline"
                             << "r1"
                             << "ok"
                             << "";
    QTest::newRow("connection-broken") << "connection-broken"
                                       << "r1"
                                       << "ok"
                                       << "";
    // The reason is compared with contains(), so a row may give the full text, as here, or just
    // its beginning. An empty one matches whatever came, which leaves the reason unchecked in the
    // "ok" rows.
    QTest::newRow("online") << "online"
                            << "r1"
                            << "bad-request"
                            << "robot r1 is online: only a robot that is offline or whose "
                               "connection is broken can be forgotten";
    QTest::newRow("module-absent") << "module-absent"
                                   << "r1"
                                   << "bad-request"
                                   << "robot r1 is module-absent: only";
    QTest::newRow("unknown") << "offline"
                             << "r9"
                             << "bad-request"
                             << "no robot named r9";
}

// Asks the backend to forget a robot and then checks both sides: what the pages are told, and what
// a newly connected client still gets from the broker.
void TestFleetDashboardBackend::forget()
{
    QFETCH(QString, state);
    QFETCH(QString, robot);
    QFETCH(QString, status);
    QFETCH(QString, reason);
    FleetFixture f;
    QString error;
    QVERIFY2(f.start(&error), qPrintable(error));
    const QString outControl =
        mqtt::fleet::valueTopic(QStringLiteral("r1"), kMotor, QStringLiteral("outControl"));
    f.publishRetained(mqtt::fleet::statusTopic(QStringLiteral("r1")),
                      statusPayload(state.toUtf8().constData()));
    f.publishRetained(mqtt::fleet::descriptionTopic(QStringLiteral("r1")), descriptionPayload());
    f.publishRetained(outControl, json(kFrameValue));
    // r2 is offline and could be forgotten as well; it is there to show that forgetting r1 leaves
    // other robots alone.
    f.publishRetained(mqtt::fleet::statusTopic(QStringLiteral("r2")), statusPayload("offline"));
    QVERIFY(f.startBackend());
    QTRY_VERIFY_WITH_TIMEOUT(
        !f.robot(QStringLiteral("r1"))[QLatin1String("values")].toObject().isEmpty() &&
            !f.robot(QStringLiteral("r2")).isEmpty(),
        kWaitMs);
    QSignalSpy removed(f.backend.get(), &web::DashboardBackend::robotRemoved);

    int calls = 0;
    QJsonObject reply;
    f.backend->forget(robot, [&](const QJsonObject &answer) {
        ++calls;
        reply = answer;
    });
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWaitMs);
    QCOMPARE(reply.value(QLatin1String("status")).toString(), status);
    QVERIFY2(reply.value(QLatin1String("reason")).toString().contains(reason),
             qPrintable(reply.value(QLatin1String("reason")).toString()));

    // What the broker keeps of r1, seen by a client that comes now.
    MqttClient reader;
    mqtt::MqttSettings settings;
    settings.url = f.broker.url();
    QVERIFY2(reader.setSettings(settings, &error), qPrintable(error));
    QSet<QString> retained;
    QObject::connect(&reader, &MqttClient::messageReceived, [&](const MqttMessage &message) {
        // The broker sets this flag on messages it had stored when the subscription was made, and
        // clears it on those it merely passes on. The set therefore holds what the broker kept.
        if (message.retain)
            retained.insert(message.topic);
    });
    reader.subscribe(QStringLiteral("zu/v1/#"));
    reader.connectToBroker();
    if (status == QLatin1String("ok")) {
        // The status has to be the last topic cleared, after the description and the value; with
        // them it makes the three expected below.
        QCOMPARE(reply.value(QLatin1String("cleared")).toArray().last().toString(),
                 mqtt::fleet::statusTopic(QStringLiteral("r1")));
        QCOMPARE(reply.value(QLatin1String("cleared")).toArray().size(), 3);
        // Gone from the pages too, and only it.
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, kWaitMs);
        QCOMPARE(removed.first().at(0).toString(), QStringLiteral("r1"));
        QVERIFY(f.robot(QStringLiteral("r1")).isEmpty());
        // The missing topics of r1 mean something only once stored messages have reached the
        // reader, so r2's status is waited for first.
        QTRY_VERIFY_WITH_TIMEOUT(retained.contains(mqtt::fleet::statusTopic(QStringLiteral("r2"))),
                                 kWaitMs);
        QVERIFY2(!retained.contains(mqtt::fleet::statusTopic(QStringLiteral("r1"))) &&
                     !retained.contains(mqtt::fleet::descriptionTopic(QStringLiteral("r1"))) &&
                     !retained.contains(outControl),
                 qPrintable(QStringList(retained.values()).join(QLatin1Char(' '))));
    } else {
        // After a refusal r1's status and value are still kept by the broker, the backend still
        // shows the robot, and no removal was signalled.
        QTRY_VERIFY_WITH_TIMEOUT(
            retained.contains(mqtt::fleet::statusTopic(QStringLiteral("r1"))) &&
                retained.contains(outControl) &&
                retained.contains(mqtt::fleet::statusTopic(QStringLiteral("r2"))),
            kWaitMs);
        QVERIFY(!f.robot(QStringLiteral("r1")).isEmpty());
        QVERIFY(removed.isEmpty());
    }
}

// Runs the tests on a QCoreApplication: they need an event loop for the network and timers, but no
// display.
QTEST_GUILESS_MAIN(TestFleetDashboardBackend)
#include "tst_fleetdashboardbackend.moc"
