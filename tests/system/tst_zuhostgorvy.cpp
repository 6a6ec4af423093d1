/*
 * Runs scripts of commands through two real processes and checks the exit status and the text that
 * comes back. Each row gives a script, the expected status and the pieces of output to look for.
 * The port is fixed, so it is probed once before the rows, and the rows depend on running one
 * after another. Within a row the listener must be waiting before the module starts; the listener
 * then ends by itself, and the module is killed.
 */
#include "zuhost/zuhostoptions.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QtTest>

using zuhost::ZuhostOptions;

namespace {

// The module always connects to this host address and port.
constexpr quint16 kModulePort = 8080;
// Longer than kModuleWaitS, which is in seconds: if no module connects, zuhost gives up after 15
// s, before the test's 20 s run out, and its standard error can be shown in the failure.
constexpr int kProcessTimeoutMs = 20000;
constexpr int kModuleWaitS = 15;

} // namespace

// zuhost and the real gorvy program talking over the loopback: zuhost listens
// on the module's fixed port, gorvy (offscreen) connects to it, zuhost runs
// its -c commands and exits. Both processes are owned by the test function.
class TestZuhostGorvy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commands_data();
    void commands();
};

void TestZuhostGorvy::initTestCase()
{
    // A local object, so the port is free again when this function returns and zuhost can listen
    // on it. A failure here keeps the rows from running against some other program.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, kModulePort))
        QFAIL(qPrintable(QStringLiteral("port %1 is in use: %2")
                             .arg(kModulePort)
                             .arg(probe.errorString())));
}

void TestZuhostGorvy::commands_data()
{
    QTest::addColumn<QString>("commands");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("stdoutHas");
    QTest::addColumn<QString>("stderrHas");

    const int ok = interpreter::kExitOk;
    const int refused = interpreter::kExitRefused;
    const int usage = interpreter::kExitUsage;
    const QString listing = QStringLiteral(
        "module Gorvy, protocol 1, 1 component\n"
        "  gorvyMotorControl (id 0x4AE59024): Компонент управления моторами робота\n"
        "    inControlA  float, writable (flags 0x05)\n"
        "    inControlB  float, writable (flags 0x05)\n"
        "    outControl  bytes, readable (flags 0x03)\n");

    // Each input is a little-endian float: 0.5 is 3F000000 and gives 00 00 00 3F, 0.25 is 3E800000
    // and gives 00 00 80 3E. Those eight bytes add up to FD, and the 03 after them brings the sum
    // to 100 hex.
    QTest::newRow("frame after both inputs")
        << "write gorvyMotorControl inControlA 0.5; write gorvyMotorControl inControlB 0.25; "
           "read gorvyMotorControl outControl"
        << ok
        << QStringList{listing, "wrote gorvyMotorControl.inControlA = 0.5\n",
                       "gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 80 3E 03 7D (motor "
                       "frame: A 0.5, B 0.25)\n"}
        << "";
    // A comes first in the frame although B is written first. A holds the byte 7B, sent as 5C 5B,
    // and B holds 5C, sent as 5C 7C. The AB fits the bytes before stuffing: 7B + 3F + 5C + 3F is
    // 155 hex, and AB makes it 200. The decimal id 1256558628 equals 0x4AE59024.
    QTest::newRow("B before A, stuffed bytes, by id")
        << "write gorvyMotorControl inControlB 0.859375; write 0x4AE59024 inControlA "
           "0.98046875; read 1256558628 outControl"
        << ok
        << QStringList{"gorvyMotorControl.outControl = 7B 00 00 5C 5B 3F 00 00 5C 7C 3F AB 7D "
                       "(motor frame: A 0.98046875, B 0.859375)\n"}
        << "";
    // Writing A twice does not stand in for B. Reading the empty output still counts as success.
    QTest::newRow("one input alone builds nothing")
        << "write gorvyMotorControl inControlA 1; write gorvyMotorControl inControlA 2; "
           "read gorvyMotorControl outControl"
        << ok << QStringList{"gorvyMotorControl.outControl = (empty)\n"} << "";
    // With an attribute, the input can be read and the output written, which the rows below show
    // refused without one. The semicolon inside the quotes must not split the command. The listing
    // and the pong are joined to the line before them, so their order is checked too.
    QTest::newRow("attributes travel beside the value")
        << "write gorvyMotorControl inControlA -7 number; read gorvyMotorControl inControlA "
           "number; write gorvyMotorControl outControl \"a;b\" text1; read gorvyMotorControl "
           "outControl text1; list; ping"
        << ok
        << QStringList{"gorvyMotorControl.inControlA[Number] = -7\n",
                       "gorvyMotorControl.outControl[Text1] = \"a;b\"\n" + listing
                           + "pong from Gorvy in"}
        << "";
    QTest::newRow("output is not writable")
        << "ping; write gorvyMotorControl outControl 7B7D; ping" << refused
        << QStringList{"pong from Gorvy"}
        << "error: gorvyMotorControl.outControl is not writable\n";
    QTest::newRow("input is not readable")
        << "read gorvyMotorControl inControlB" << refused << QStringList{listing}
        << "error: gorvyMotorControl.inControlB is not readable\n";
    // An empty list means that standard output is not checked for this row.
    QTest::newRow("no such component")
        << "read gorvyLDSControl comport" << usage << QStringList{}
        << "error: no component 'gorvyLDSControl' in module Gorvy (components: "
           "gorvyMotorControl)\n";
}

void TestZuhostGorvy::commands()
{
    QFETCH(QString, commands);
    QFETCH(int, exitCode);
    QFETCH(QStringList, stdoutHas);
    QFETCH(QString, stderrHas);

    QProcess zuhost;
    zuhost.start(QStringLiteral(ZUHOST_PATH),
                 {"--standalone", "--port", QString::number(kModulePort), "--wait-timeout",
                  QString::number(kModuleWaitS), "-c", commands});
    QVERIFY(zuhost.waitForStarted());
    QByteArray stderrBytes;
    // The module is started only after this text appears, so that it finds the port open. Each
    // read drains the pipe, hence the bytes are kept for the checks at the end.
    QTRY_VERIFY_WITH_TIMEOUT((stderrBytes += zuhost.readAllStandardError())
                                 .contains("waiting for a module"),
                             kProcessTimeoutMs);

    QProcess gorvy;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    gorvy.setProcessEnvironment(env);
    gorvy.start(QStringLiteral(GORVY_PATH), QStringList());
    QVERIFY(gorvy.waitForStarted());

    // zuhost ends by itself after its last command, while gorvy has to be killed. If a check
    // returns earlier, the QProcess destructors end whatever still runs.
    QVERIFY(zuhost.waitForFinished(kProcessTimeoutMs));
    gorvy.kill();
    gorvy.waitForFinished();
    const QString out = QString::fromUtf8(zuhost.readAllStandardOutput());
    const QString err = QString::fromUtf8(stderrBytes + zuhost.readAllStandardError());
    QVERIFY2(err.contains(QLatin1String("zuhost: module Gorvy connected from 127.0.0.1:")),
             qPrintable(err));
    QCOMPARE(zuhost.exitCode(), exitCode);
    // Each piece may stand anywhere in the output, so order matters only within one piece.
    for (const QString &expected : stdoutHas)
        QVERIFY2(out.contains(expected), qPrintable(out + "\n--- missing:\n" + expected));
    // A row without an expected message demands that the word "error" appears nowhere on standard
    // error.
    if (stderrHas.isEmpty())
        QVERIFY2(!err.contains(QLatin1String("error")), qPrintable(err));
    else
        QVERIFY2(err.contains(stderrHas), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestZuhostGorvy)
#include "tst_zuhostgorvy.moc"
