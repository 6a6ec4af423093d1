// The program as started: it shows its module window, which connects to the
// built-in host 127.0.0.1:8080 and greets it. Needs port 8080, so it runs on
// its own.
#include "testsupport/loopbackhost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using zutest::LoopbackHost;

// Plays the host's side against the real program: LoopbackHost takes the port first, the program
// is started as a child process, and then its first packet, the description in it and a ping are
// checked in turn.
class TestDefaultPort : public QObject
{
    Q_OBJECT

private slots:
    void programGreetsHostOnBuiltInAddress();
};

void TestDefaultPort::programGreetsHostOnBuiltInAddress()
{
    constexpr quint16 kBuiltInPort = 8080;
    // Listening starts before the program does, so the program's connection finds a host; a port
    // already in use skips the test instead of failing it.
    LoopbackHost host(kBuiltInPort);
    if (!host.isListening())
        QSKIP("port 8080 is taken on this machine");

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the window be made on a machine without a display; the other
    // variables are inherited.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(GORVY_PROGRAM), QStringList());
    QVERIFY(program.waitForStarted());

    QVERIFY(host.waitForConnection());
    const KMRPacket packet = host.takeMessage();
    QCOMPARE(packet.type, quint8(zu::wire::Hello));
    zu::wire::HelloMessage hello;
    QVERIFY(zu::wire::parseHello(packet.body, hello));
    QCOMPARE(hello.moduleName, QStringLiteral("Gorvy"));
    const QJsonArray components =
        QJsonDocument::fromJson(hello.description).object().value(QStringLiteral("components")).toArray();
    QCOMPARE(components.size(), 1);
    QCOMPARE(components.at(0).toObject().value(QStringLiteral("name")).toString(),
             QStringLiteral("gorvyMotorControl"));
    QCOMPARE(host.ping().status, quint8(zu::wire::Ok));

    // Nothing here closes the window, so the process is killed; waiting for its end keeps QProcess
    // from being destroyed while it runs.
    program.kill();
    QVERIFY(program.waitForFinished());
}

QTEST_GUILESS_MAIN(TestDefaultPort)
#include "tst_defaultport.moc"
