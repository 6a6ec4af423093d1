// The daemon's log lines where they go: standard error is taken for the
// journal's stream only when JOURNAL_STREAM names its very device and inode
// (no stamp then, the journal has its own); anywhere else each line starts
// with its time in UTC, ISO 8601 with milliseconds.
#include "serve/daemonlog.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// JOURNAL_STREAM's "DEVICE:INODE" of `fd` (with the inode moved by `inodeOffset`).

QByteArray deviceAndInode(int fd, qint64 inodeOffset = 0)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        qFatal("cannot stat descriptor %d", fd);
    return QByteArray::number(qulonglong(info.st_dev)) + ':' +
           QByteArray::number(qulonglong(info.st_ino) + qulonglong(inodeOffset));
}

} // namespace

class TestDaemonLog : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { qunsetenv("JOURNAL_STREAM"); }
    void journalDetected_data();
    void journalDetected();
    void stampedLine();
};

void TestDaemonLog::journalDetected_data()
{
    QTest::addColumn<QByteArray>("stream"); // JOURNAL_STREAM; null: unset
    QTest::addColumn<bool>("journal");

    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("standard error's") << deviceAndInode(STDERR_FILENO) << true;
    QTest::newRow("another inode") << deviceAndInode(STDERR_FILENO, 1) << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("no inode") << QByteArray("12") << false;
    QTest::newRow("not numbers") << QByteArray("a:b") << false;
    QTest::newRow("three parts") << deviceAndInode(STDERR_FILENO) + ":1" << false;
}

void TestDaemonLog::journalDetected()
{
    QFETCH(QByteArray, stream);
    QFETCH(bool, journal);
    if (!stream.isNull())
        qputenv("JOURNAL_STREAM", stream);
    QCOMPARE(serve::daemonlog::underJournal(), journal);
}

void TestDaemonLog::stampedLine()
{
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const QString line = serve::daemonlog::line(QStringLiteral("zuhost serve: stopped"), true);
    const QRegularExpressionMatch match =
        QRegularExpression(
            QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z) zuhost serve: "
                           "stopped$"))
            .match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    const QDateTime stamp = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
    QVERIFY(stamp.isValid());
    QVERIFY2(stamp >= before && stamp <= QDateTime::currentDateTimeUtc(), qPrintable(line));
    QCOMPARE(serve::daemonlog::line(QStringLiteral("zuhost serve: stopped"), false),
             QStringLiteral("zuhost serve: stopped"));
    QCOMPARE(
        serve::daemonlog::stamp(QDateTime(QDate(2024, 5, 1), QTime(14, 0, 0, 250), QTimeZone(7200))),
        QStringLiteral("2024-05-01T12:00:00.250Z "));
}

QTEST_GUILESS_MAIN(TestDaemonLog)
#include "tst_daemonlog.moc"
