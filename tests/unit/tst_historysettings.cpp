// Where the history lives: a path is an SQLite file, a postgresql:// URL a
// PostgreSQL database (over TCP, or a unix socket folder given as ?host=);
// a URL that names no database or has parameters it does not know is
// refused with the reason, and a password never shows in its display.
#include "history/historysettings.h"

#include <QtTest>

using history::DatabaseLocation;

class TestHistorySettings : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void parsed_data();
    void parsed();
    void refused_data();
    void refused();
};

void TestHistorySettings::defaults()
{
    const history::HistorySettings settings;
    QCOMPARE(settings.retentionDays, 30);
    // 1073741824 bytes. The first factor makes the whole product 64 bits wide, so a larger limit
    // written the same way would not overflow an int.
    QCOMPARE(settings.retentionBytes, qint64(1024) * 1024 * 1024);
}

void TestHistorySettings::parsed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("display");
    // Text without a PostgreSQL scheme is taken as a file path. The fields that do not apply stay
    // empty, and the port is -1.
    QTest::newRow("sqlite path") << "/var/lib/zuhost/history.db" << "QSQLITE"
                                 << "/var/lib/zuhost/history.db" << "" << -1 << "" << "" << ""
                                 << "/var/lib/zuhost/history.db";
    // A relative path is kept as given and not made absolute.
    QTest::newRow("relative path") << "build/history.db" << "QSQLITE" << "build/history.db" << ""
                                   << -1 << "" << "" << "" << "build/history.db";
    QTest::newRow("tcp") << "postgresql://zuhost@db.example:5433/fleet" << "QPSQL" << ""
                         << "db.example" << 5433 << "zuhost" << "" << "fleet"
                         << "postgresql://zuhost@db.example:5433/fleet";
    // -1 stands for a port that was not given; the parser fills in no default, and the display
    // leaves the port out.
    QTest::newRow("default port") << "postgresql://zuhost@127.0.0.1/fleet" << "QPSQL" << ""
                                  << "127.0.0.1" << -1 << "zuhost" << "" << "fleet"
                                  << "postgresql://zuhost@127.0.0.1/fleet";
    // The folder from ?host= replaces "localhost" as the host. The display therefore has nothing
    // between "@" and ":5432" and names the folder in the parameter.
    QTest::newRow("socket folder") << "postgresql://zuhost@localhost:5432/fleet?host=/run/postgresql"
                                   << "QPSQL" << "" << "/run/postgresql" << 5432 << "zuhost" << ""
                                   << "fleet"
                                   << "postgresql://zuhost@:5432/fleet?host=/run/postgresql";
    QTest::newRow("password kept out of the display")
        << "postgres://zuhost:s%40cret@db:5432/fleet" << "QPSQL" << "" << "db" << 5432 << "zuhost"
        << "s@cret" << "fleet" << "postgresql://zuhost@db:5432/fleet";
}

void TestHistorySettings::parsed()
{
    QFETCH(QString, text);
    DatabaseLocation location;
    QString reason;
    // On failure this prints the parser's reason, which says more than a bare false.
    QVERIFY2(history::parseLocation(text, &location, &reason), qPrintable(reason));
    // QTEST compares with the named column of the current row, so these columns need no QFETCH.
    QTEST(location.driverName(), "driver");
    QTEST(location.path, "path");
    QTEST(location.host, "host");
    QTEST(location.port, "port");
    QTEST(location.user, "user");
    QTEST(location.password, "password");
    QTEST(location.database, "database");
    QTEST(location.display(), "display");
}

void TestHistorySettings::refused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty") << "" << "no database path or URL given";
    QTest::newRow("no database") << "postgresql://zuhost@db:5432/"
                                 << "the URL names no database (postgresql://USER@HOST:PORT/DBNAME)";
    // A database name is a single path segment; "fleet/x" is refused like a missing name.
    QTest::newRow("two levels") << "postgresql://zuhost@db/fleet/x"
                                << "the URL names no database (postgresql://USER@HOST:PORT/DBNAME)";
    QTest::newRow("unknown parameter") << "postgresql://zuhost@db/fleet?sslmode=disable"
                                       << "unknown URL parameter 'sslmode' (known: host)";
    // 99999 is above 65535, the highest port. The reason gives the general URL pattern and not the
    // text entered, which holds a password.
    QTest::newRow("bad port") << "postgresql://zuhost:secret@db:99999/fleet"
                              << "not a valid URL (postgresql://USER@HOST:PORT/DBNAME)";
}

void TestHistorySettings::refused()
{
    QFETCH(QString, text);
    DatabaseLocation location;
    QString reason;
    QVERIFY(!history::parseLocation(text, &location, &reason));
    // The wording has to match exactly, so changing a message means changing its row.
    QTEST(reason, "reason");
}

QTEST_GUILESS_MAIN(TestHistorySettings)
#include "tst_historysettings.moc"
