// zuhost's front door and its helper programs, as processes: serve,
// dashboard and every --mqtt mode run in the helper that the front door
// becomes (the same process, so its signals and exit status are the
// helper's); a helper that is not there is named, with where it was looked
// for; a helper run with another mode's command line refuses it.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {

constexpr int kProcessTimeoutMs = 30000; // generous: only a real fault reaches it
// Expected both when the front door finds no helper and when a helper refuses its command line.
constexpr int kExitUsage = 2;

QString buildFolder()
{
    // absolutePath does not resolve symbolic links, while /proc reports a resolved path, so the
    // comparison in helperRunsInTheSameProcess needs a build folder that is reached without links.
    return QFileInfo(QStringLiteral(ZUHOST_PATH)).absolutePath();
}

// The program a process runs now, as the kernel says.
QString programOf(qint64 pid)
{
    // The exe entry is a symbolic link that changes when a process executes another program while
    // its pid stays the same. The result is empty once the process is gone.
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
}

} // namespace

class TestZuhostFrontDoor : public QObject
{
    Q_OBJECT

private slots:
    void helperRunsInTheSameProcess_data();
    void helperRunsInTheSameProcess();
    void missingHelperIsNamed_data();
    void missingHelperIsNamed();
    void helperRefusesOtherModes_data();
    void helperRefusesOtherModes();

private:
    // A TCP port that takes connections and says nothing: a broker that does
    // not answer, so that an MQTT client waits.
    QTcpServer m_silentBroker;
    // Holds the accepted sockets so that their connections stay open. The server is also their
    // QObject parent, so this member must stay declared after m_silentBroker: it is then destroyed
    // first, and each socket leaves its parent before the server deletes its remaining children.
    std::vector<std::unique_ptr<QTcpSocket>> m_silentClients;
    QString silentBrokerUrl();
};

QString TestZuhostFrontDoor::silentBrokerUrl()
{
    if (!m_silentBroker.isListening()) {
        m_silentBroker.listen(QHostAddress::LocalHost, 0);
        connect(&m_silentBroker, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_silentBroker.nextPendingConnection())
                m_silentClients.emplace_back(socket);
        });
    }
    return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_silentBroker.serverPort());
}

void TestZuhostFrontDoor::helperRunsInTheSameProcess_data()
{
    QTest::addColumn<QStringList>("args"); // "SOCKET" stands for a control socket's path
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QString>("ready");  // standard error once the helper's signals are its own
    QTest::addColumn<bool>("signalled"); // SIGTERM ends it by the signal (no handler)
    QTest::addColumn<int>("exitCode");   // otherwise its exit code

    // The port is known only at run time, so the URL is built here and stored in the rows. The
    // broker is a member and is still listening when the rows run.
    const QString broker = silentBrokerUrl();
    QTest::newRow("serve") << QStringList{"serve", "--port", "0", "--control", "SOCKET"}
                           << "zuhost-serve"
                           << "zuhost serve: listening on " << false << 0;
    // Here an option with a value stands before the mode word, so the front door must still find
    // "serve" behind it.
    QTest::newRow("serve with its dashboard")
        << QStringList{"--control", "SOCKET", "serve", "--port", "0", "--http", "0"}
        << "zuhost-serve"
        << "zuhost serve: dashboard http://" << false << 0;
    QTest::newRow("dashboard") << QStringList{"dashboard", "--mqtt", broker, "--http", "0"}
                               << "zuhost-dashboard"
                               << "zuhost dashboard: dashboard http://" << false << 0;
    // With an empty ready text the test sends SIGTERM as soon as the helper's program is in place.
    // The exit code 0 is only a filler, because signalled rows return before it is compared.
    QTest::newRow("robots through a broker")
        << QStringList{"--mqtt", broker, "--wait-timeout", "forever", "robots"} << "zuhost-mqtt"
        << "" << true << 0;
    QTest::newRow("a command through a broker")
        << QStringList{"--mqtt", broker, "--robot", "r1", "--wait-timeout", "forever", "ping"}
        << "zuhost-mqtt"
        << "" << true << 0;
}

void TestZuhostFrontDoor::helperRunsInTheSameProcess()
{
    QFETCH(QStringList, args);
    QFETCH(QString, helper);
    QFETCH(QString, ready);
    QFETCH(bool, signalled);
    QFETCH(int, exitCode);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Each row has its own temporary folder, so the control sockets of two rows cannot collide.
    // Arguments without the word are left as they are.
    args.replaceInStrings(QStringLiteral("SOCKET"), dir.filePath(QStringLiteral("s.sock")));
    QProcess zuhost;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.path()); // a generated dashboard token
    zuhost.setProcessEnvironment(env);
    zuhost.start(QStringLiteral(ZUHOST_PATH), args);
    QVERIFY2(zuhost.waitForStarted(kProcessTimeoutMs), qPrintable(zuhost.errorString()));
    // Taken while the process runs, since QProcess reports 0 after it has ended. The same number
    // serves for the /proc lookup and for the signal, which is what ties the helper to the process
    // started here.
    const qint64 pid = zuhost.processId();
    const QString expected = QDir(buildFolder()).filePath(helper);
    // waitForStarted only shows that the front door itself was launched, so the link may still
    // name zuhost at first. Polling gives it time to become the helper.
    QTRY_COMPARE_WITH_TIMEOUT(programOf(pid), expected, kProcessTimeoutMs);
    QByteArray errors;
    if (!ready.isEmpty()) {
        // Reading drains the pipe and the text may arrive in pieces, so it is gathered in errors.
        // A process that ends early also stops the wait, which saves the full timeout; the state
        // check after it then fails and shows what was printed.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         errors += zuhost.readAllStandardError();
                         return errors.contains(ready.toUtf8()) ||
                                zuhost.state() == QProcess::NotRunning;
                     },
                     kProcessTimeoutMs),
                 errors.constData());
        QVERIFY2(zuhost.state() == QProcess::Running, errors.constData());
    }
    // For rows with a ready text this must come after the wait above: before the helper has its
    // handler, SIGTERM would end it by the signal and the NormalExit check would fail.
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QVERIFY(zuhost.waitForFinished(kProcessTimeoutMs));
    errors += zuhost.readAllStandardError();
    if (signalled) {
        // QProcess reports death by a signal as CrashExit, and the exit code has no meaning then.
        QCOMPARE(zuhost.exitStatus(), QProcess::CrashExit);
        return;
    }
    QCOMPARE(zuhost.exitStatus(), QProcess::NormalExit);
    QCOMPARE(zuhost.exitCode(), exitCode);
    if (helper == QLatin1String("zuhost-serve"))
        QVERIFY2(errors.contains("zuhost serve: stopped"), errors.constData());
}

void TestZuhostFrontDoor::missingHelperIsNamed_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("helper");
    QTest::addColumn<bool>("json"); // the error as a JSON line on standard output

    // The socket path and the broker port in these rows need not work, as the run is expected to
    // end at the missing helper.
    QTest::newRow("serve") << QStringList{"serve", "--port", "0", "--control", "/nonexistent/s"}
                           << "zuhost-serve" << false;
    QTest::newRow("dashboard") << QStringList{"dashboard", "--mqtt", "mqtt://127.0.0.1:1",
                                              "--http", "0"}
                               << "zuhost-dashboard" << false;
    QTest::newRow("--mqtt") << QStringList{"--mqtt", "mqtt://127.0.0.1:1", "ping"}
                            << "zuhost-mqtt" << false;
    QTest::newRow("--mqtt --json") << QStringList{"--json", "--mqtt", "mqtt://127.0.0.1:1", "robots"}
                                   << "zuhost-mqtt" << true;
}

void TestZuhostFrontDoor::missingHelperIsNamed()
{
    QFETCH(QStringList, args);
    QFETCH(QString, helper);
    QFETCH(bool, json);

    // The front door alone in a folder of its own.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString copy = dir.filePath(QStringLiteral("bin/zuhost"));
    // The folder must exist before the copy, because QFile::copy does not create it. The copy
    // keeps the permissions of the original and so can be executed.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("bin")));
    QVERIFY(QFile::copy(QStringLiteral(ZUHOST_PATH), copy));
    QProcess zuhost;
    zuhost.start(copy, args);
    QVERIFY(zuhost.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(zuhost.exitStatus(), QProcess::NormalExit);
    QCOMPARE(zuhost.exitCode(), kExitUsage);
    // The message must hold the cleaned form of the path. If ZUHOST_HELPER_DIR were "../lib",
    // bin/../lib/zuhost-serve would have to appear as lib/zuhost-serve under the temporary folder.
    const QString installed = QDir::cleanPath(
        dir.filePath(QStringLiteral("bin/" ZUHOST_HELPER_DIR "/") + helper));
    const QString beside = dir.filePath(QStringLiteral("bin/") + helper);
    QString message;
    if (json) {
        const QByteArray out = zuhost.readAllStandardOutput();
        // The whole output must parse as one JSON document. Anything else gives an empty object,
        // whose kind is an empty string, and the next check fails.
        const QJsonObject line = QJsonDocument::fromJson(out).object();
        QCOMPARE(line.value(QStringLiteral("kind")).toString(), QStringLiteral("error"));
        QCOMPARE(line.value(QStringLiteral("exitCode")).toInt(), kExitUsage);
        message = line.value(QStringLiteral("message")).toString();
    } else {
        // Without --json the same facts are expected on standard error, there with a fixed opening
        // such as "zuhost: zuhost-serve is missing".
        message = QString::fromUtf8(zuhost.readAllStandardError());
        QVERIFY2(message.startsWith(QStringLiteral("zuhost: %1 is missing").arg(helper)),
                 qPrintable(message));
    }
    QVERIFY2(message.contains(installed), qPrintable(message));
    QVERIFY2(message.contains(beside), qPrintable(message));
}

void TestZuhostFrontDoor::helperRefusesOtherModes_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QStringList>("args");

    QTest::newRow("serve given a command") << "zuhost-serve" << QStringList{"ping"};
    QTest::newRow("dashboard given serve")
        << "zuhost-dashboard" << QStringList{"serve", "--control", "/nonexistent/s"};
    // The same "ping" is valid for this helper only with --mqtt, so it is the absent option that
    // must be noticed.
    QTest::newRow("mqtt without a broker") << "zuhost-mqtt" << QStringList{"ping"};
}

void TestZuhostFrontDoor::helperRefusesOtherModes()
{
    QFETCH(QString, helper);
    QFETCH(QStringList, args);

    QProcess process;
    // Starts the helper directly, without the front door, so the refusal has to come from the
    // helper's own check of its arguments.
    process.start(QDir(buildFolder()).filePath(helper), args);
    QVERIFY(process.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), kExitUsage);
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    // The message opens with the helper's own name, for example "zuhost-mqtt: runs ", and must
    // also point the user to the front door.
    QVERIFY2(errors.startsWith(helper + QStringLiteral(": runs ")), qPrintable(errors));
    QVERIFY2(errors.contains(QLatin1String("run zuhost instead")), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestZuhostFrontDoor)
#include "tst_zuhostfrontdoor.moc"
