// The program as started: it shows its module window, which connects to the
// built-in host 127.0.0.1:8080 and greets it, with or without a display.
// Needs port 8080, so it runs on its own.
#include "tests/support/displayless.h"
#include "tests/support/loopbackhost.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using zutest::LoopbackHost;

class TestDefaultPort : public QObject
{
    Q_OBJECT

private slots:
    void programGreetsHostOnBuiltInAddress();
    void startsWithoutDisplay_data();
    void startsWithoutDisplay();
};

namespace {

constexpr quint16 kBuiltInPort = 8080;

// The lines of what a program wrote to stderr so far.
QStringList lines(const QByteArray &output)
{
    return QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

void TestDefaultPort::programGreetsHostOnBuiltInAddress()
{
    LoopbackHost host(kBuiltInPort);
    if (!host.isListening())
        QSKIP("port 8080 is taken on this machine");

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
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

    program.kill();
    QVERIFY(program.waitForFinished());
}

void TestDefaultPort::startsWithoutDisplay_data()
{
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM, empty for none
    QTest::addColumn<bool>("choosesOffscreen");
    QTest::newRow("nothing set") << QString() << true;
    QTest::newRow("an explicit platform wins") << QStringLiteral("minimal") << false;
}

// No display and no platform named: instead of aborting, the program runs
// on the offscreen platform and says so once; it connects, reconnects after
// the host drops it, and logs none of that platform's size-hint warnings.
void TestDefaultPort::startsWithoutDisplay()
{
    QFETCH(QString, platform);
    QFETCH(bool, choosesOffscreen);
    LoopbackHost host(kBuiltInPort);
    if (!host.isListening())
        QSKIP("port 8080 is taken on this machine");

    QProcess program;
    program.setProcessEnvironment(zutest::environmentWithoutDisplay(platform));
    QByteArray errors;
    QObject::connect(&program, &QProcess::readyReadStandardError,
                     [&] { errors += program.readAllStandardError(); });
    program.start(QStringLiteral(GORVY_PROGRAM), QStringList());
    QVERIFY(program.waitForStarted());

    constexpr int kConnections = 3;
    for (int connection = 1; connection <= kConnections; ++connection) {
        QVERIFY2(host.waitForConnection(connection), errors.constData());
        QCOMPARE(host.takeMessage().type, quint8(zu::wire::Hello));
        QCOMPARE(host.ping().status, quint8(zu::wire::Ok));
        if (connection < kConnections)
            host.dropConnection();
    }
    QCOMPARE(program.state(), QProcess::Running);
    program.kill();
    QVERIFY(program.waitForFinished());
    errors += program.readAllStandardError();

    const QStringList logged = lines(errors);
    QCOMPARE(logged.count(QLatin1String(zutest::kOffscreenChosenLine)), choosesOffscreen ? 1 : 0);
    if (choosesOffscreen) {
        QCOMPARE(logged.first(),
                 QLatin1String(zutest::kOffscreenChosenLine)); // before anything else
        for (const QString &line : logged)
            QVERIFY2(!line.contains(QLatin1String("propagateSizeHints")), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TestDefaultPort)
#include "tst_defaultport.moc"
