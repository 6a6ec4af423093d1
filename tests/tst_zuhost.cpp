// The zuhost program as a process against a fake module: -c stops at the
// first failure, piped commands run, no module within the wait, port in use.
#include "host/zuhostoptions.h"
#include "testsupport/fakemodule.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

using host::ZuhostOptions;
using zutest::FakeModule;

namespace {

constexpr int kProcessTimeoutMs = 10000;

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
            if (!process.waitForReadyRead(kProcessTimeoutMs / 10)
                && process.state() == QProcess::NotRunning)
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
    void pipedCommandsRun();
    void noModuleWithinWaitTimeout();
    void portInUse();
};

void TestZuhost::commandStopsAtFirstFailure()
{
    ZuhostProcess zuhost({"--wait-timeout", "10", "-c",
                          "ping; read gorvyMotorControl nosuch; ping", "-c", "ping"});
    const quint16 port = zuhost.waitForPort();
    QVERIFY2(port != 0, qPrintable(zuhost.stderrText));
    FakeModule module;
    module.connectTo(port);
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(ZuhostOptions::kExitFailed));
    QCOMPARE(module.received.size(), 1);
    QVERIFY2(zuhost.stderrText.contains(
                 "error: no object 'nosuch' in component gorvyMotorControl"),
             qPrintable(zuhost.stderrText));
    QVERIFY2(zuhost.stdoutText.contains("pong from Gorvy"), qPrintable(zuhost.stdoutText));
    QVERIFY(zuhost.stdoutText.contains("outControl  bytes, readable (flags 0x03)"));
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
    QCOMPARE(zuhost.process.exitCode(), int(ZuhostOptions::kExitOk));
    QVERIFY2(zuhost.stdoutText.contains("gorvyMotorControl.outControl = 7B 00 00 80 3F 00 00 80 "
                                        "BF 02 7D (motor frame: A 1, B -1)"),
             qPrintable(zuhost.stdoutText + zuhost.stderrText));
}

void TestZuhost::noModuleWithinWaitTimeout()
{
    ZuhostProcess zuhost({"--wait-timeout", "0.2", "-c", "ping"});
    QVERIFY(zuhost.finish());
    QCOMPARE(zuhost.process.exitCode(), int(ZuhostOptions::kExitNoModule));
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
    QCOMPARE(zuhost.exitCode(), int(ZuhostOptions::kExitNoModule));
    QVERIFY(QString::fromUtf8(zuhost.readAllStandardError()).contains("cannot listen on"));
}

QTEST_GUILESS_MAIN(TestZuhost)
#include "tst_zuhost.moc"
