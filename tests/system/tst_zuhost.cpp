// The zuhost program as a process against a fake module: -c stops at the
// first failure, piped commands run, no module within the wait, port in use;
// and against a real mosquitto: the fleet's listing, the fleet dashboard's log.
#include "session/modulelistener.h"
#include "zuhost/zuhostoptions.h"
#include "motor/motorframe.h"
#include "mqtt/fleetcommand.h"
#include "mqtt/mqttclient.h"
#include "tests/support/fakemodule.h"
#include "tests/support/hostiletexts.h"
#include "tests/support/mosquittobroker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using session::ModuleListener;
using zuhost::ZuhostOptions;
using zutest::controlCharacters;
using zutest::FakeModule;
using zutest::HostileText;
using zutest::hostileTexts;
using namespace zu::wire;

namespace {

constexpr int kProcessTimeoutMs = 10000;
// More robots than the QoS 1 messages a broker has in flight to one client
// by default (libmosquitto's receive maximum: 20), and more than it queues
// for one client beyond those (mosquitto's max_queued_messages: 1000).
constexpr int kFleetOverWindow = 60;
constexpr int kFleetOverQueue = 1100;

QByteArray statusPayload(const QString &state)
{
    return QJsonDocument(
               QJsonObject{{QStringLiteral("state"), state},
                           {QStringLiteral("module"), QStringLiteral("Gorvy")},
                           {QStringLiteral("protocol"), 1},
                           {QStringLiteral("since"), QStringLiteral("2026-01-02T03:04:05.678Z")}})
        .toJson(QJsonDocument::Compact);
}

// A real broker and a client in this process that publishes retained
// statuses as robots' bridges do.
struct FleetBroker
{
    bool start(QString *error)
    {
        if (!broker.start(error))
            return false;
        mqtt::MqttSettings settings;
        settings.url = broker.url();
        if (!publisher.setSettings(settings, error))
            return false;
        publisher.connectToBroker();
        if (!QTest::qWaitFor([this] { return publisher.isConnected(); }, kProcessTimeoutMs)) {
            *error = QStringLiteral("the publisher did not connect");
            return false;
        }
        return true;
    }

    // Publishes each robot's retained status and waits until the broker has
    // acknowledged them all.
    bool publishStatuses(const QMap<QString, QString> &stateByRobot)
    {
        QSignalSpy acknowledged(&publisher, &mqtt::MqttClient::published);
        for (auto it = stateByRobot.cbegin(); it != stateByRobot.cend(); ++it) {
            if (publisher.publish(mqtt::fleet::statusTopic(it.key()), statusPayload(it.value()), 1,
                                  true) < 0)
                return false;
        }
        return QTest::qWaitFor([&] { return acknowledged.count() == stateByRobot.size(); },
                               kProcessTimeoutMs);
    }

    MosquittoBroker broker;
    mqtt::MqttClient publisher;
};

} // namespace

// zuhost run as a process, listening on a free port of its own choosing.
struct ZuhostProcess
{
    explicit ZuhostProcess(const QStringList &arguments)
    {
        process.start(QStringLiteral(ZUHOST_PATH), QStringList{"--port", "0"} + arguments);
    }

    // The port zuhost announced on standard error, or 0.
    quint16 waitForPort()
    {
        const QRegularExpression listening(QStringLiteral("listening on [^ ]+:(\\d+)"));
        QRegularExpressionMatch match;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kProcessTimeoutMs) {
            stderrText += QString::fromUtf8(process.readAllStandardError());
            match = listening.match(stderrText);
            if (match.hasMatch())
                return quint16(match.captured(1).toUInt());
            if (!process.waitForReadyRead(kProcessTimeoutMs / 10) &&
                process.state() == QProcess::NotRunning)
                return 0;
        }
        return 0;
    }

    bool finish()
    {
        QElapsedTimer timer;
        timer.start();
        // Keep the event loop turning: the fake module in this process answers.
        while (process.state() != QProcess::NotRunning && timer.elapsed() < kProcessTimeoutMs)
            QTest::qWait(10);
        stderrText += QString::fromUtf8(process.readAllStandardError());
        stdoutText += QString::fromUtf8(process.readAllStandardOutput());
        return process.state() == QProcess::NotRunning;
    }

    QProcess process;
    QString stdoutText;
    QString stderrText;
};

class TestZuhost : public QObject
{
    Q_OBJECT

private slots:
    void commandStopsAtFirstFailure();
    void driveHistoryAsSeparateRuns();
    void driveRuns_data();
    void driveRuns();
    void pipedCommandsRun();
    void slowPipeKeepsModuleWhenAnotherPeerCalls();
    void zuhostEscapesModuleTexts_data();
    void zuhostEscapesModuleTexts();
    void noModuleWithinWaitTimeout();
    void portInUse();
    void exitCodesTellUnknownNamesApart_data();
    void exitCodesTellUnknownNamesApart();
    void robotsListsEveryRetainedStatus_data();
    void robotsListsEveryRetainedStatus();
    void robotsWithoutTheMarkerFails();
    void dashboardLogsRobotTextsEscaped();
};

void TestZuhost::commandStopsAtFirstFailure()
{
    ZuhostProcess zuhost(
        {"--wait-timeout", "10", "-c", "ping; read gorvyMotorControl nosuch; ping", "-c", "ping"});
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    FakeModule module;
    module.connectTo(port);
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(interpreter::kExitUsage));
    QCOMPARE(module.received.size(), 1);
    QVERIFY2(zuhost.stderrText.contains("error: no object 'nosuch' in component gorvyMotorControl"),
             qPrintable(zuhost.stderrText));
    QVERIFY2(zuhost.stdoutText.contains("pong from Gorvy"), qPrintable(zuhost.stdoutText));
    QVERIFY(zuhost.stdoutText.contains("outControl  bytes, readable (flags 0x03)"));
}

// The motor commands a user sent one after another, each a zuhost run of
// its own, to a module that builds a frame only once both inputs were
// reported changed and that starts with A pending: every run prints the
// frame of exactly its pair and exits with 0.
void TestZuhost::driveHistoryAsSeparateRuns()
{
    FakeModule module;
    module.modulePairing = true;
    module.pendingA = true;
    const quint32 motor = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));
    const QVector<QPair<QString, QString>> history{{"0.5", "0.25"}, {"0.5", "0.1"}, {"0.7", "0.7"},
                                                   {"0.3", "0.4"},  {"0", "0"},     {"0", "0"}};
    for (const auto &pair : history) {
        ZuhostProcess zuhost({"--wait-timeout", "10", "drive", pair.first, pair.second});
        const quint16 port = zuhost.waitForPort();
        QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
        QTRY_COMPARE(module.socket.state(), QAbstractSocket::UnconnectedState);
        module.connectTo(port);
        QVERIFY(zuhost.finish());
        const QByteArray frame = motor::encodeFrame(pair.first.toFloat(), pair.second.toFloat());
        QCOMPARE(zuhost.process.exitCode(), int(interpreter::kExitOk));
        QCOMPARE(zuhost.stdoutText,
                 QStringLiteral("drove gorvyMotorControl.outControl = %1 (motor frame: A %2, B "
                                "%3)\n")
                     .arg(core::hexText(frame), pair.first, pair.second));
        QCOMPARE(module.findObject(motor, QStringLiteral("outControl"))->value, frame);
    }
}

void TestZuhost::driveRuns_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err"); // in standard error, or empty
    QTest::addColumn<bool>("sent");   // whether requests reached the module
    QTest::newRow("two drives in one -c list, the last frame")
        << QStringList{"-c", "drive 0.5 0.25; drive 0.5 0.1"} << int(interpreter::kExitOk)
        << "drove gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: "
           "A 0.5, B 0.25)\ndrove gorvyMotorControl.outControl = 7B 00 00 00 3F CD CC CC 3D 1F 7D "
           "(motor frame: A 0.5, B 0.1)\n"
        << "" << true;
    QTest::newRow("nan, even with --allow-nonfinite")
        << QStringList{"--allow-nonfinite", "drive", "nan", "0"} << int(interpreter::kExitUsage)
        << ""
        << "error: drive: a: nan is not a finite number" << false;
    QTest::newRow("json: the core's result")
        << QStringList{"--json", "drive", "-0", "0.5"} << int(interpreter::kExitOk)
        << "\"frame\":{\"a\":0,\"b\":0.5},\"kind\":\"drive\""
        << "" << true;
}

void TestZuhost::driveRuns()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(bool, sent);
    ZuhostProcess zuhost(QStringList{"--wait-timeout", "10"} + args);
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    FakeModule module;
    module.modulePairing = true;
    module.connectTo(port);
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), exitCode);
    QVERIFY2(zuhost.stdoutText.contains(out), qPrintable(zuhost.stdoutText + zuhost.stderrText));
    QVERIFY2(zuhost.stderrText.contains(err), qPrintable(zuhost.stderrText));
    QCOMPARE(module.received.size() > 0, sent);
}

void TestZuhost::pipedCommandsRun()
{
    ZuhostProcess zuhost({"--wait-timeout", "10"});
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    zuhost.process.write("write gorvyMotorControl inControlA 1\n"
                         "write gorvyMotorControl inControlB -1\n"
                         "read gorvyMotorControl outControl\n");
    zuhost.process.closeWriteChannel();
    FakeModule module;
    module.connectTo(port);
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(interpreter::kExitOk));
    QVERIFY2(zuhost.stdoutText.contains("gorvyMotorControl.outControl = 7B 00 00 80 3F 00 00 80 "
                                        "BF 02 7D (motor frame: A 1, B -1)"),
             qPrintable(zuhost.stdoutText + zuhost.stderrText));
}

void TestZuhost::slowPipeKeepsModuleWhenAnotherPeerCalls()
{
    // zuhost waits for its next line from a pipe when another peer calls:
    // it pings the module it holds, and reads the answer while it waits, so
    // a pause longer than the ping's timeout does not cost it the module.
    ZuhostProcess zuhost({"--wait-timeout", "10"});
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    FakeModule module;
    module.connectTo(port);
    QTRY_VERIFY((zuhost.stdoutText += QString::fromUtf8(zuhost.process.readAllStandardOutput()))
                    .contains("outControl  bytes"));

    QTcpSocket intruder;
    intruder.connectToHost(QHostAddress::LocalHost, port);
    QTRY_VERIFY((zuhost.stderrText += QString::fromUtf8(zuhost.process.readAllStandardError()))
                    .contains("refused a connection"));
    QTRY_COMPARE(module.received.size(), 1); // the liveness ping, answered at once
    QCOMPARE(module.received.first().type, quint8(Ping));
    zuhost.process.write("# a comment, then a long pause\n");
    QTest::qWait(ModuleListener::kProbeTimeoutMs + 500);
    zuhost.process.write("ping\n");
    zuhost.process.closeWriteChannel();
    QVERIFY(zuhost.finish());
    QVERIFY2(!zuhost.stderrText.contains("module lost"), qPrintable(zuhost.stderrText));
    QCOMPARE(zuhost.process.exitCode(), int(interpreter::kExitOk));
    QVERIFY2(zuhost.stdoutText.contains("pong from Gorvy"), qPrintable(zuhost.stdoutText));
}

void TestZuhost::zuhostEscapesModuleTexts_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

void TestZuhost::zuhostEscapesModuleTexts()
{
    // The whole program, on a module whose name and names forge a listing
    // line, drive the terminal and reorder or hide text: not one such
    // character on either stream, and in JSON the names as they came.
    QFETCH(bool, json);
    ZuhostProcess zuhost((json ? QStringList{"--json"} : QStringList{}) +
                         QStringList{"--wait-timeout", "10", "-c", "ping; list; read nosuch x"});
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    FakeModule module;
    const QVector<HostileText> hostile = hostileTexts();
    module.moduleName = hostile[0].text + hostile[3].text + hostile[8].text;
    module.components[0].name = hostile[1].text + hostile[2].text + hostile[9].text;
    module.components[0].description = hostile[5].text + hostile[4].text + hostile[10].text;
    module.components[0].objects[0].name = hostile[6].text + hostile[7].text + hostile[11].text;
    module.components[1].name = hostile[12].text;
    module.connectTo(port);
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(interpreter::kExitUsage));
    const QString printed = zuhost.stdoutText + zuhost.stderrText;
    QVERIFY2(printed.contains(json ? "\"kind\":\"pong\"" : "pong from"), qPrintable(printed));
    QVERIFY2(controlCharacters(printed).isEmpty(),
             qPrintable(controlCharacters(printed).join(QLatin1Char(' ')) + QLatin1Char('\n') +
                        printed));
    QVERIFY2(!printed.contains("\nmodule Forged"), qPrintable(printed));
    if (!json)
        return;
    const QStringList lines = zuhost.stdoutText.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3); // pong, description, error
    const QJsonObject pong = QJsonDocument::fromJson(lines.at(0).toUtf8()).object();
    QCOMPARE(pong.value("module").toString(), module.moduleName);
    const QJsonArray components =
        QJsonDocument::fromJson(lines.at(1).toUtf8()).object().value("components").toArray();
    QCOMPARE(components.size(), module.components.size());
    const QJsonObject first = components.at(0).toObject();
    QCOMPARE(first.value("name").toString(), module.components[0].name);
    QCOMPARE(first.value("description").toString(), module.components[0].description);
    QCOMPARE(first.value("objects").toArray().at(0).toObject().value("name").toString(),
             module.components[0].objects[0].name);
    QCOMPARE(components.at(1).toObject().value("name").toString(), module.components[1].name);
}

void TestZuhost::noModuleWithinWaitTimeout()
{
    ZuhostProcess zuhost({"--wait-timeout", "0.2", "-c", "ping"});
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(interpreter::kExitNoModule));
    QVERIFY2(zuhost.stderrText.contains("no module connected within 0.2 s"),
             qPrintable(zuhost.stderrText));
}

void TestZuhost::portInUse()
{
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
    QProcess zuhost;
    zuhost.start(QStringLiteral(ZUHOST_PATH),
                 {"--port", QString::number(occupant.serverPort()), "-c", "ping"});
    QVERIFY(zuhost.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(zuhost.exitCode(), int(interpreter::kExitNoModule));
    QVERIFY(QString::fromUtf8(zuhost.readAllStandardError()).contains("cannot listen on"));
}

void TestZuhost::exitCodesTellUnknownNamesApart_data()
{
    QTest::addColumn<QString>("source"); // README, --help, zuhost(1)
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");    // in the code's text
    QTest::addColumn<QString>("saysNot"); // what the other code says
    const QString byModule = QStringLiteral("the module itself does not know");
    const QString byHost = QStringLiteral("not in the module's description");
    for (const char *source : {"README", "--help", "zuhost(1)"}) {
        QTest::addRow("%s, 1", source) << source << 1 << byModule << byHost;
        QTest::addRow("%s, 2", source) << source << 2 << byHost << byModule;
    }
}

void TestZuhost::exitCodesTellUnknownNamesApart()
{
    // An unknown component or object is 2 when the host's resolution finds
    // no such name, 1 when the module itself refuses it (docs/api.md,
    // "Statuses"); the README's table, zuhost --help and zuhost(1) each say
    // which, under one code each.
    QFETCH(QString, source);
    QFETCH(int, code);
    QFETCH(QString, says);
    QFETCH(QString, saysNot);
    QString text; // the code's meaning, blanks made single
    auto readSource = [](const QString &path) {
        QFile file(QStringLiteral(GORVY_SOURCE_DIR "/") + path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    QRegularExpressionMatch match;
    if (source == QLatin1String("README")) {
        match = QRegularExpression(QStringLiteral("^\\| %1 \\| (.*) \\|$").arg(code),
                                   QRegularExpression::MultilineOption)
                    .match(readSource(QStringLiteral("README.md")));
    } else if (source == QLatin1String("--help")) {
        QProcess zuhost;
        zuhost.start(QStringLiteral(ZUHOST_PATH), {"--help"});
        QVERIFY(zuhost.waitForFinished(kProcessTimeoutMs));
        const QString help = QString::fromUtf8(zuhost.readAllStandardOutput());
        match = QRegularExpression(QStringLiteral("^  %1  (.*\\n(?:     .*\\n)*)").arg(code),
                                   QRegularExpression::MultilineOption)
                    .match(help.mid(help.indexOf(QLatin1String("Exit codes:"))));
    } else {
        const QString page = readSource(QStringLiteral("docs/man/zuhost.1.scd"));
        match = QRegularExpression(QStringLiteral("^\\*%1\\*\\n((?:\\t.*\\n)+)").arg(code),
                                   QRegularExpression::MultilineOption)
                    .match(page.mid(page.indexOf(QLatin1String("# EXIT STATUS"))));
    }
    QVERIFY2(match.hasMatch(), qPrintable(source));
    text = match.captured(1).simplified();
    QVERIFY2(text.contains(says), qPrintable(text));
    QVERIFY2(!text.contains(saysNot), qPrintable(text));
}

void TestZuhost::robotsListsEveryRetainedStatus_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("line"); // the line of robot %1

    // In the local zone, with its offset (the zone set for zuhost below).
    const QString text = QStringLiteral("%1  online  Gorvy  since 2026-01-02 08:34:05.678 +0530");
    const QString json = QStringLiteral("{\"module\":\"Gorvy\",\"robot\":\"%1\",\"since\":"
                                        "\"2026-01-02T03:04:05.678Z\",\"state\":\"online\"}");
    QTest::newRow("past the window, text") << kFleetOverWindow << QStringList() << text;
    QTest::newRow("past the window, JSON") << kFleetOverWindow << QStringList{"--json"} << json;
    QTest::newRow("past the queue") << kFleetOverQueue << QStringList() << text;
}

void TestZuhost::robotsListsEveryRetainedStatus()
{
    // More retained statuses than the broker sends at once: every one is
    // listed, not those that came before the listing thought them complete.
    QFETCH(int, count);
    QFETCH(QStringList, options);
    QFETCH(QString, line);
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
    FleetBroker fleet;
    QString error;
    QVERIFY2(fleet.start(&error), qPrintable(error));
    QMap<QString, QString> robots;
    for (int i = 1; i <= count; ++i)
        robots.insert(QStringLiteral("robot%1").arg(i, 4, 10, QLatin1Char('0')),
                      QStringLiteral("online"));
    QVERIFY(fleet.publishStatuses(robots));

    QProcess zuhost;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("IST-5:30")); // POSIX TZ: UTC+05:30
    zuhost.setProcessEnvironment(env);
    zuhost.start(QStringLiteral(ZUHOST_PATH),
                 QStringList{"--mqtt", fleet.broker.url()} + options + QStringList{"robots"});
    // With the event loop turning: the broker's log is read from its pipe.
    QVERIFY(
        QTest::qWaitFor([&] { return zuhost.state() == QProcess::NotRunning; }, kProcessTimeoutMs));
    const QString err = QString::fromUtf8(zuhost.readAllStandardError());
    QVERIFY2(zuhost.exitCode() == interpreter::kExitOk, qPrintable(err));
    const QStringList lines = QString::fromUtf8(zuhost.readAllStandardOutput())
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), count);
    int i = 0;
    for (auto it = robots.cbegin(); it != robots.cend(); ++it, ++i)
        QVERIFY2(lines.at(i).startsWith(line.arg(it.key())), qPrintable(lines.at(i)));
    QVERIFY2(err.isEmpty(), qPrintable(err));
}

void TestZuhost::robotsWithoutTheMarkerFails()
{
    // A controller that may read but not write the command topics: its end
    // marker is refused, and it says so instead of listing what came.
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
    FleetBroker fleet;
    fleet.broker.users.insert(QStringLiteral("reader"), QStringLiteral("reader-secret"));
    // The publisher, anonymous, writes statuses; the reader only reads.
    fleet.broker.acl =
        QStringLiteral("topic write zu/v1/+/status\nuser reader\ntopic read zu/v1/#\n");
    QVERIFY(fleet.broker.writeFile(QStringLiteral("reader.password"), "reader-secret\n"));
    QString error;
    QVERIFY2(fleet.start(&error), qPrintable(error));
    QVERIFY(fleet.publishStatuses({{QStringLiteral("robot1"), QStringLiteral("online")}}));

    QProcess zuhost;
    zuhost.start(QStringLiteral(ZUHOST_PATH),
                 {"--mqtt", fleet.broker.url(), "--mqtt-user", "reader", "--mqtt-password-file",
                  fleet.broker.path(QStringLiteral("reader.password")), "robots"});
    QVERIFY(
        QTest::qWaitFor([&] { return zuhost.state() == QProcess::NotRunning; }, kProcessTimeoutMs));
    const QString err = QString::fromUtf8(zuhost.readAllStandardError());
    QCOMPARE(zuhost.exitCode(), int(interpreter::kExitRobot));
    QVERIFY2(err.contains("refused the listing's end marker"), qPrintable(err));
    QVERIFY2(err.contains("not authori"), qPrintable(err));
    QCOMPARE(zuhost.readAllStandardOutput(), QByteArray());
}

void TestZuhost::dashboardLogsRobotTextsEscaped()
{
    // Robots whose status names a state of terminal commands, a forged line,
    // C1 controls: the dashboard logs each status it ignores, and not one
    // control byte reaches its standard error.
    if (!QFileInfo::exists(MosquittoBroker::brokerProgram()))
        QSKIP("no mosquitto");
    FleetBroker fleet;
    QString error;
    QVERIFY2(fleet.start(&error), qPrintable(error));
    QMap<QString, QString> robots;
    const QVector<HostileText> hostile = hostileTexts();
    for (int i = 0; i < hostile.size(); ++i)
        robots.insert(QStringLiteral("robot%1").arg(i), hostile.at(i).text);
    QVERIFY(fleet.publishStatuses(robots));

    QProcess zuhost;
    zuhost.start(QStringLiteral(ZUHOST_PATH),
                 {"dashboard", "--mqtt", fleet.broker.url(), "--http", "127.0.0.1:0"});
    QString err;
    const QRegularExpression ignored(QStringLiteral("status of robot\\d+ ignored"));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     err += QString::fromUtf8(zuhost.readAllStandardError());
                     return err.count(ignored) == hostile.size() ||
                            zuhost.state() == QProcess::NotRunning;
                 },
                 kProcessTimeoutMs),
             qPrintable(err));
    zuhost.terminate();
    QVERIFY(
        QTest::qWaitFor([&] { return zuhost.state() == QProcess::NotRunning; }, kProcessTimeoutMs));
    err += QString::fromUtf8(zuhost.readAllStandardError());
    QCOMPARE(err.count(ignored), hostile.size());
    QVERIFY2(controlCharacters(err).isEmpty(),
             qPrintable(controlCharacters(err).join(QLatin1Char(' ')) + QLatin1Char('\n') + err));
    QCOMPARE(zuhost.exitCode(), int(interpreter::kExitOk));
}

QTEST_GUILESS_MAIN(TestZuhost)
#include "tst_zuhost.moc"
