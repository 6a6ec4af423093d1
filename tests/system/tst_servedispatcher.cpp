// The event dispatcher of the zuhost program, as a user starts it: `zuhost
// serve` on Qt's UNIX dispatcher unless QT_NO_GLIB=0 asks for GLib's (a
// value the user set stays), the other modes on GLib's as before. Told from
// outside by the system call the program's main thread waits in once it is
// at rest: Qt's dispatcher waits in ppoll, GLib's in poll.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/syscall.h>

namespace {

constexpr int kWaitMs = 15000;

// The number of the system call the process's main thread waits in, or -1
// while it runs or cannot be read.
long waitingIn(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const long number = file.readAll().split(' ').value(0).trimmed().toLong(&ok);
    return ok ? number : -1;
}

} // namespace

class TestServeDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void waitsInItsDispatchersCall_data();
    void waitsInItsDispatchersCall();
};

void TestServeDispatcher::waitsInItsDispatchersCall_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("noGlib"); // "-": not set
    QTest::addColumn<bool>("qts");
    const QStringList serve{"serve", "--port", "0", "--control", "CONTROL"};
    const QStringList command{"--standalone", "--port",   "0", "--wait-timeout",
                              "forever",      "read", "gorvyMotorControl", "outControl"};
    QTest::newRow("serve") << serve << "-" << true;
    QTest::newRow("serve, QT_NO_GLIB=0") << serve << "0" << false;
    QTest::newRow("serve, QT_NO_GLIB=1") << serve << "1" << true;
    QTest::newRow("a command") << command << "-" << false;
}

void TestServeDispatcher::waitsInItsDispatchersCall()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, noGlib);
    QFETCH(bool, qts);
#ifndef SYS_poll
    QSKIP("no poll system call here: GLib's dispatcher waits in ppoll too");
#else
    QTemporaryDir dir;
    arguments.replaceInStrings(QStringLiteral("CONTROL"), dir.filePath("zuhost/test.sock"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.remove(QStringLiteral("QT_NO_GLIB"));
    if (noGlib != QLatin1String("-"))
        env.insert(QStringLiteral("QT_NO_GLIB"), noGlib);
    QProcess zuhost;
    zuhost.setProcessEnvironment(env);
    zuhost.start(QStringLiteral(ZUHOST_PATH), arguments);
    QVERIFY(zuhost.waitForStarted(kWaitMs));
    // At rest once it listens (it says so on standard error).
    QByteArray said;
    QVERIFY(QTest::qWaitFor(
        [&] { return (said += zuhost.readAllStandardError()).contains("listening on"); },
        kWaitMs));
    long call = -1;
    QVERIFY(QTest::qWaitFor(
        [&] {
            call = waitingIn(zuhost.processId());
            return call == SYS_poll || call == SYS_ppoll;
        },
        kWaitMs));
    QCOMPARE(call, qts ? long(SYS_ppoll) : long(SYS_poll));
    zuhost.terminate();
    QVERIFY(zuhost.waitForFinished(kWaitMs));
#endif
}

QTEST_GUILESS_MAIN(TestServeDispatcher)
#include "tst_servedispatcher.moc"
