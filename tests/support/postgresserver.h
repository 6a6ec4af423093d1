#pragma once

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

// Debian's PostgreSQL server for tests: a fresh cluster (initdb) in a
// temporary folder, started with pg_ctl on a free loopback port and on a
// unix socket in that folder, with trust authentication for the user
// kUser. initdb and postgres refuse to run as root: as root they run as the
// user "postgres", who then owns the folder. A port that another process
// takes between the check and the server's bind is replaced by another.
// stop() and start() again keep the cluster and the port (a server that
// went away and came back). Owns the server and the folder; stops the
// server when destroyed.
class PostgresServer
{
public:
    static constexpr int kStartTimeoutS = 60;
    static constexpr int kCommandTimeoutMs = 120000;
    static constexpr int kBindAttempts = 5;
    static inline const QString kUser = QStringLiteral("gorvy");

    PostgresServer() = default;
    // The cluster is thrown away: no shutdown checkpoint is waited for.
    ~PostgresServer() { stop(nullptr, QStringLiteral("immediate")); }
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // The newest installed server's programs (Debian: /usr/lib/postgresql/N/bin).
    static QString binDir()
    {
        QDir root(QStringLiteral("/usr/lib/postgresql"));
        QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(versions.begin(), versions.end(),
                  [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
        for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
            const QString bin = root.filePath(*it + QStringLiteral("/bin"));
            if (QFile::exists(bin + QStringLiteral("/initdb")))
                return bin;
        }
        return QString();
    }

    // Makes the cluster the first time, then starts the server (on a new free
    // port the first time, on the same port after stop()); false with the
    // reason and the server's log.
    bool start(QString *error)
    {
        if (isRunning())
            return true;
        if (!m_initialised && !initialise(error))
            return false;
        const bool firstStart = m_port == 0;
        for (int attempt = 0; attempt < (firstStart ? kBindAttempts : 1); ++attempt) {
            if (firstStart) {
                QTcpServer probe;
                probe.listen(QHostAddress::LocalHost, 0);
                m_port = probe.serverPort();
            }
            QFile::remove(logPath());
            const QString options =
                QStringLiteral("-p %1 -k '%2' -c listen_addresses=127.0.0.1 -c fsync=off"
                               " -c synchronous_commit=off -c full_page_writes=off")
                    .arg(m_port)
                    .arg(socketDir());
            QString output;
            if (run(QStringLiteral("pg_ctl"),
                    {QStringLiteral("-D"), dataDir(), QStringLiteral("-l"), logPath(),
                     QStringLiteral("-w"), QStringLiteral("-t"), QString::number(kStartTimeoutS),
                     QStringLiteral("-o"), options, QStringLiteral("start")},
                    &output)) {
                m_running = true;
                return true;
            }
            const QString serverLog = log();
            *error = QStringLiteral("pg_ctl start failed: %1\n%2").arg(output, serverLog);
            if (!firstStart || !serverLog.contains(QStringLiteral("could not bind")))
                break;
        }
        if (firstStart)
            m_port = 0;
        return false;
    }

    // Stops the server (by default a fast shutdown: connections are ended,
    // what was committed is kept).
    bool stop(QString *error = nullptr, const QString &mode = QStringLiteral("fast"))
    {
        if (!m_running)
            return true;
        QString output;
        const bool ok = run(QStringLiteral("pg_ctl"),
                            {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"), mode,
                             QStringLiteral("-w"), QStringLiteral("stop")},
                            &output);
        if (!ok && error)
            *error = output;
        m_running = !ok;
        return ok;
    }

    bool isRunning() const { return m_running; }

    // A new empty database of the cluster.
    bool createDatabase(const QString &name, QString *error)
    {
        QString output;
        if (run(QStringLiteral("createdb"),
                {QStringLiteral("-h"), socketDir(), QStringLiteral("-p"), QString::number(m_port),
                 QStringLiteral("-U"), kUser, name},
                &output))
            return true;
        *error = QStringLiteral("createdb %1 failed: %2").arg(name, output);
        return false;
    }

    quint16 port() const { return m_port; }
    QString socketDir() const { return m_dir.filePath(QStringLiteral("socket")); }
    // The database over TCP, and over the unix socket.
    QString url(const QString &database) const
    {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(kUser).arg(m_port).arg(database);
    }
    QString socketUrl(const QString &database) const
    {
        return QStringLiteral("postgresql://%1@localhost:%2/%3?host=%4")
            .arg(kUser)
            .arg(m_port)
            .arg(database, socketDir());
    }
    // The server's log since its last start.
    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QString dataDir() const { return m_dir.filePath(QStringLiteral("data")); }
    QString logPath() const { return m_dir.filePath(QStringLiteral("postgres.log")); }

    // Root runs the server's programs as the user "postgres", the owner of
    // the folder.
    static bool asRoot() { return geteuid() == 0; }

    bool initialise(QString *error)
    {
        if (!m_dir.isValid() || binDir().isEmpty()) {
            *error = binDir().isEmpty()
                         ? QStringLiteral("no PostgreSQL server in /usr/lib/postgresql (Debian: postgresql)")
                         : QStringLiteral("no temporary folder");
            return false;
        }
        if (!QDir().mkpath(socketDir())) {
            *error = QStringLiteral("cannot create %1").arg(socketDir());
            return false;
        }
        if (asRoot()) {
            const passwd *user = getpwnam("postgres");
            if (!user) {
                *error = QStringLiteral("running as root, and there is no user postgres to run the server as");
                return false;
            }
            for (const QString &path : {m_dir.path(), socketDir()}) {
                if (chown(QFile::encodeName(path).constData(), user->pw_uid, user->pw_gid) != 0) {
                    *error = QStringLiteral("cannot give %1 to the user postgres").arg(path);
                    return false;
                }
            }
        }
        QString output;
        if (!run(QStringLiteral("initdb"),
                 {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"), kUser,
                  QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"),
                  QStringLiteral("UTF8"), QStringLiteral("--locale=C"), QStringLiteral("--no-sync")},
                 &output)) {
            *error = QStringLiteral("initdb failed: %1").arg(output);
            return false;
        }
        m_initialised = true;
        return true;
    }

    // Runs one of the server's programs (as "postgres" when root); whether
    // it exited with 0; its output in `output`.
    bool run(const QString &program, const QStringList &args, QString *output) const
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        // The server's programs start in a folder their user may enter.
        process.setWorkingDirectory(m_dir.path());
        const QString path = binDir() + QLatin1Char('/') + program;
        if (asRoot())
            process.start(QStringLiteral("runuser"),
                          QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                      QStringLiteral("--"), path} +
                              args);
        else
            process.start(path, args);
        const bool finished = process.waitForFinished(kCommandTimeoutMs);
        *output = QString::fromLocal8Bit(process.readAll());
        if (!finished) {
            process.kill();
            process.waitForFinished();
            *output += QStringLiteral("\n(%1 did not end)").arg(program);
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QTemporaryDir m_dir;
    quint16 m_port = 0;
    bool m_initialised = false;
    bool m_running = false;
};
