/*
 * Checks DashboardToken against real files and modes on disk. Qt Test runs init before each test
 * function and each data row, so every case starts in an empty temporary folder. The _data
 * functions fill tables that load and resolve run through row by row; write sets up a token file
 * with a given mode, and modeOf reads back the mode of what the code under test created.
 */
#include "web/dashboardtoken.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using web::DashboardToken;

// The token file: generated owner-only on first start, read back after, and
// refused whenever it could have been read or swapped by someone else.
class TestDashboardToken : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void generatedOnceThenRead();
    void load_data();
    void load();
    void refusesSymlinkAndFolder();
    void resolve_data();
    void resolve();
    void generateIsRandom();

private:
    QString write(const QString &name, const QByteArray &content, mode_t mode);
    static mode_t modeOf(const QString &path);

    // Owns the current folder; resetting or destroying it deletes the folder with its files.
    QScopedPointer<QTemporaryDir> m_dir;
};

namespace {
const QByteArray kGood = "0123456789abcdefXYZ-_";
// Unpadded base64url of 32 bytes has this length: 256 bits at 6 per character, rounded up to 43.
const QRegularExpression kBase64Url(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
} // namespace

void TestDashboardToken::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// Returns the path, or an empty string if the file could not be opened or fully written. The mode
// is set by chmod after closing, since the umask would cut bits such as 0620's group write from a
// mode given at creation.
QString TestDashboardToken::write(const QString &name, const QByteArray &content, mode_t mode)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

mode_t TestDashboardToken::modeOf(const QString &path)
{
    struct stat info = {};
    ::stat(QFile::encodeName(path).constData(), &info);
    // Drops the file type bits, so a regular file's 0100600 compares as 0600. If stat fails, info
    // stays zeroed and the result is 0, which matches no expected mode.
    return info.st_mode & 07777;
}

void TestDashboardToken::generatedOnceThenRead()
{
    // Neither state nor state/zuhost exists yet, so loadOrCreate has to make the folders too.
    const QString path = m_dir->filePath("state/zuhost/http-token");
    QString first;
    bool created = false;
    QString error;
    QVERIFY2(DashboardToken::loadOrCreate(path, first, &created, &error), qPrintable(error));
    QVERIFY(created);
    QVERIFY2(kBase64Url.match(first).hasMatch(), qPrintable(first));
    QCOMPARE(modeOf(path), mode_t(0600));
    QCOMPARE(modeOf(m_dir->filePath("state/zuhost")), mode_t(0700));

    QString second;
    // created is still true from the first call, so the check below also shows that this call sets
    // it to false.
    QVERIFY2(DashboardToken::loadOrCreate(path, second, &created, &error), qPrintable(error));
    QVERIFY(!created);
    QCOMPARE(second, first);
}

void TestDashboardToken::load_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("token");      // expected; empty: refused
    QTest::addColumn<QString>("reasonPart"); // of the refusal

    QTest::newRow("plain") << kGood << 0600 << QString(kGood) << QString();
    QTest::newRow("line end and blanks") << "  " + kGood + " \r\n"
                                         << 0600 << QString(kGood) << QString();
    QTest::newRow("first line only") << kGood + "\nsecond line\n"
                                     << 0600 << QString(kGood) << QString();
    QTest::newRow("read-only for the owner") << kGood << 0400 << QString(kGood) << QString();
    // The content is good in these three rows, so only the group or other bits can cause the
    // refusal.
    QTest::newRow("group-readable") << kGood << 0640 << QString() << "chmod 600";
    QTest::newRow("world-readable") << kGood << 0644 << QString() << "chmod 600";
    QTest::newRow("group-writable") << kGood << 0620 << QString() << "chmod 600";
    QTest::newRow("empty") << QByteArray() << 0600 << QString() << "not a token";
    QTest::newRow("too short") << QByteArray("short-token") << 0600 << QString() << "not a token";
    // As long as kGood (21 characters), so the blank is what gets it refused, not the length.
    QTest::newRow("blank inside") << QByteArray("0123456789 abcdefghij") << 0600 << QString()
                                  << "not a token";
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, \x01
    // would swallow "abcdef".
    QTest::newRow("control character") << QByteArray("0123456789\x01"
                                                     "abcdefghij")
                                       << 0600 << QString() << "not a token";
    QTest::newRow("too long") << QByteArray(5000, 'x') << 0600 << QString() << "longer than";
}

void TestDashboardToken::load()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QString, token);
    QFETCH(QString, reasonPart);

    const QString path = write("token", content, mode_t(mode));
    QVERIFY(!path.isEmpty());
    // A marker value, to show that a refusal leaves the caller's string alone.
    QString loaded = "unchanged";
    QString error;
    const bool ok = DashboardToken::load(path, loaded, &error);
    if (token.isEmpty()) {
        QVERIFY(!ok);
        QCOMPARE(loaded, QString("unchanged"));
        QVERIFY2(error.contains(reasonPart), qPrintable(error));
        QVERIFY2(error.contains(path), qPrintable(error));
        // The error may name the path but not quote the token's start. Empty content is left out
        // because every string contains the empty one, and the check would fail.
        if (!content.isEmpty())
            QVERIFY2(!error.contains(QString::fromLatin1(content.trimmed().left(10))),
                     qPrintable(error));
    } else {
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(loaded, token);
    }
}

void TestDashboardToken::refusesSymlinkAndFolder()
{
    // The target would load by itself, so the refusals below come from the link.
    const QString target = write("target", kGood, 0600);
    const QString link = m_dir->filePath("link");
    QVERIFY(QFile::link(target, link));
    QString token;
    QString error;
    QVERIFY(!DashboardToken::load(link, token, &error));
    QVERIFY(!DashboardToken::loadOrCreate(link, token, nullptr, &error));
    QVERIFY(!DashboardToken::load(m_dir->path(), token, &error));
    QVERIFY2(error.contains("not a regular file"), qPrintable(error));
    QVERIFY(!DashboardToken::load(m_dir->filePath("missing"), token, &error));
    QVERIFY2(error.contains("cannot open"), qPrintable(error));
}

void TestDashboardToken::resolve_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("givenFile");
    QTest::addColumn<bool>("expectToken");
    QTest::addColumn<QString>("notePart");

    // Over these rows a token is expected except on loopback with no file given.
    QTest::newRow("loopback") << "127.0.0.1" << false << false << "without a token";
    QTest::newRow("loopback IPv6") << "::1" << false << false << "without a token";
    QTest::newRow("loopback, file given") << "127.0.0.1" << true << true << "read from";
    QTest::newRow("any address") << "0.0.0.0" << false << true << "generated in";
    QTest::newRow("an interface") << "192.0.2.1" << false << true << "generated in";
    QTest::newRow("an interface, file given") << "192.0.2.1" << true << true << "read from";
}

void TestDashboardToken::resolve()
{
    QFETCH(QString, address);
    QFETCH(bool, givenFile);
    QFETCH(bool, expectToken);
    QFETCH(QString, notePart);

    // Keeps data looked up through XDG_DATA_HOME inside this row's folder. As the folder is new
    // for each row, a token generated for one row is not found by the next.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->filePath("data")));
    const QString file = givenFile ? write("given", kGood, 0600) : QString();
    QString token;
    QString note;
    QString error;
    QVERIFY2(DashboardToken::resolve(QHostAddress(address), file, token, &note, &error),
             qPrintable(error));
    QCOMPARE(!token.isEmpty(), expectToken);
    if (givenFile)
        QCOMPARE(token, QString(kGood));
    QVERIFY2(note.contains(notePart), qPrintable(note));
    // The note must not give the token away; an empty token is skipped, as any note contains it.
    if (!token.isEmpty())
        QVERIFY2(!note.contains(token), qPrintable(note));
    if (notePart == "generated in")
        QVERIFY(QFile::exists(DashboardToken::defaultPath()));
}

void TestDashboardToken::generateIsRandom()
{
    const QString a = DashboardToken::generate();
    const QString b = DashboardToken::generate();
    QVERIFY(kBase64Url.match(a).hasMatch());
    // Catches a fixed result; it does not measure how random the tokens are.
    QVERIFY(a != b);
}

QTEST_GUILESS_MAIN(TestDashboardToken)
#include "tst_dashboardtoken.moc"
