#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>

#include <pwd.h>
#include <unistd.h>

// Debian's mosquitto broker for tests, started with a configuration written
// for it into a temporary folder: a plain listener on a free loopback port
// and, when TLS files are given, a TLS listener on a second one; optionally a
// password file (written with mosquitto_passwd), an ACL file and any further
// configuration lines; or, with per-listener settings, the plain listener's
// own lines and a second plain listener with lines of its own. A port that another process takes
// between the check and the broker's bind is replaced by another one. restart() starts the broker
// again on the same ports, with no retained messages (persistence is off). Owns the broker process
// and the folder; stops the broker when destroyed.
class MosquittoBroker
{
public:
    static constexpr int kStartTimeoutMs = 10000;
    static constexpr int kStopTimeoutMs = 5000;
    static constexpr int kBindAttempts = 5;

    // Set before start().
    bool allowAnonymous = true;
    QMap<QString, QString> users; // user name -> password
    QString acl;                  // the ACL file's text; empty: no ACL file
    QStringList extraConfig;      // further lines of mosquitto.conf
    // set_tcp_nodelay, as docs/mqtt.md's configuration has it: without it
    // the broker holds each small reply back for a delayed ACK (about 40 ms).
    bool tcpNoDelay = true;
    // The TLS listener: the broker's certificate and key, and the CA that
    // signs client certificates (needed with requireClientCertificate).
    QString tlsCertFile;
    QString tlsKeyFile;
    QString tlsCaFile;
    bool requireClientCertificate = false;
    // Per-listener settings (mosquitto's per_listener_settings): the global
    // allow_anonymous, password and ACL lines are left out, each listener
    // has its own. A non-empty secondListenerLines adds a plain listener on a
    // further free port.
    bool perListenerSettings = false;
    QStringList listenerLines;
    QStringList secondListenerLines;

    MosquittoBroker() { m_process.setProcessChannelMode(QProcess::MergedChannels); }
    ~MosquittoBroker() { stop(); }
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    static QString brokerProgram() { return QStringLiteral("/usr/sbin/mosquitto"); }
    static QString clientProgram(const QString &name) { return QStringLiteral("/usr/bin/") + name; }

    // Starts the broker on free ports; false, with the broker's output in
    // `error`, when it does not come up.
    bool start(QString *error)
    {
        if (!m_dir.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
            {
                // The probes held at once, so that the ports differ.
                QTcpServer plain, tls, second;
                m_port = probePort(plain);
                m_tlsPort = tlsCertFile.isEmpty() ? 0 : probePort(tls);
                m_secondPort = secondListenerLines.isEmpty() ? 0 : probePort(second);
            }
            bool portTaken = false;
            if (launch(error, &portTaken))
                return true;
            if (!portTaken)
                return false;
        }
        return false;
    }

    // Stops the broker and starts it again on the same ports.
    bool restart(QString *error)
    {
        stop();
        bool portTaken = false;
        return launch(error, &portTaken);
    }

    // SIGTERM, then SIGKILL if the broker does not end.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(kStopTimeoutMs)) {
            m_process.kill();
            m_process.waitForFinished(kStopTimeoutMs);
        }
        m_log += m_process.readAll();
    }

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // The broker's process, for a test that stops and continues it.
    qint64 processId() const { return m_process.processId(); }
    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }
    quint16 secondPort() const { return m_secondPort; }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_port); }
    QString secondUrl() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_secondPort); }
    QString tlsUrl(const QString &host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("mqtts://%1:%2").arg(host).arg(m_tlsPort);
    }
    // The options mosquitto_pub, mosquitto_sub and mosquitto_rr need to reach
    // the plain listener.
    QStringList clientArgs() const
    {
        return {QStringLiteral("-h"),    QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                QString::number(m_port), QStringLiteral("-V"),        QStringLiteral("5")};
    }
    // Everything the broker printed so far.
    QString log()
    {
        m_log += m_process.readAll();
        return QString::fromUtf8(m_log);
    }
    QString configuration() const { return m_configuration; }
    // A file in the broker's folder, for the tests' own files.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    bool writeFile(const QString &name, const QByteArray &contents) const
    {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(contents) == contents.size();
    }

private:
    // A port free right now; another process may take it before the broker
    // binds it, which start() survives.
    static quint16 probePort(QTcpServer &probe)
    {
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    bool writeConfiguration(QString *error)
    {
        QStringList lines{
            QStringLiteral("per_listener_settings %1").arg(perListenerSettings ? "true" : "false"),
            QStringLiteral("persistence false"),
            QStringLiteral("log_dest stderr"), // unbuffered, unlike stdout into a pipe
            QStringLiteral("log_type all"),
            QStringLiteral("connection_messages true"),
            QStringLiteral("set_tcp_nodelay %1").arg(tcpNoDelay ? "true" : "false"),
        };
        if (!perListenerSettings)
            lines << QStringLiteral("allow_anonymous %1").arg(allowAnonymous ? "true" : "false");
        // As root mosquitto changes to the user "mosquitto", who cannot read
        // this folder; it stays the user it was started as when named here.
        if (const passwd *user = getpwuid(geteuid()))
            lines << QStringLiteral("user %1").arg(QString::fromLocal8Bit(user->pw_name));
        if (!users.isEmpty()) {
            QByteArray plain;
            for (auto it = users.cbegin(); it != users.cend(); ++it)
                plain += it.key().toUtf8() + ':' + it.value().toUtf8() + '\n';
            if (!writeFile(QStringLiteral("passwd"), plain) ||
                QProcess::execute(clientProgram(QStringLiteral("mosquitto_passwd")),
                                  {QStringLiteral("-U"), path(QStringLiteral("passwd"))}) != 0) {
                *error = QStringLiteral("mosquitto_passwd failed");
                return false;
            }
            lines << QStringLiteral("password_file %1").arg(path(QStringLiteral("passwd")));
        }
        if (!acl.isEmpty()) {
            if (!writeFile(QStringLiteral("acl"), acl.toUtf8())) {
                *error = QStringLiteral("cannot write the ACL file");
                return false;
            }
            lines << QStringLiteral("acl_file %1").arg(path(QStringLiteral("acl")));
        }
        lines << extraConfig;
        lines << QStringLiteral("listener %1 127.0.0.1").arg(m_port) << listenerLines;
        if (m_secondPort != 0)
            lines << QStringLiteral("listener %1 127.0.0.1").arg(m_secondPort)
                  << secondListenerLines;
        if (m_tlsPort != 0) {
            lines << QStringLiteral("listener %1 127.0.0.1").arg(m_tlsPort)
                  << QStringLiteral("certfile %1").arg(tlsCertFile)
                  << QStringLiteral("keyfile %1").arg(tlsKeyFile);
            if (!tlsCaFile.isEmpty())
                lines << QStringLiteral("cafile %1").arg(tlsCaFile);
            if (requireClientCertificate)
                lines << QStringLiteral("require_certificate true");
        }
        m_configuration = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
        if (!writeFile(QStringLiteral("mosquitto.conf"), m_configuration.toUtf8())) {
            *error = QStringLiteral("cannot write mosquitto.conf");
            return false;
        }
        return true;
    }

    // Starts the broker on m_port (and m_tlsPort) and waits until it says it
    // runs. `portTaken`: it failed because a port was in use.
    bool launch(QString *error, bool *portTaken)
    {
        if (!writeConfiguration(error))
            return false;
        m_log.clear();
        m_process.start(brokerProgram(),
                        {QStringLiteral("-c"), path(QStringLiteral("mosquitto.conf"))});
        if (!m_process.waitForStarted(kStartTimeoutMs)) {
            *error =
                QStringLiteral("cannot start %1: %2").arg(brokerProgram(), m_process.errorString());
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        while (!m_log.contains(" running")) {
            const int left = kStartTimeoutMs - int(waited.elapsed());
            if (m_process.state() == QProcess::NotRunning || left <= 0)
                break;
            m_process.waitForReadyRead(left);
            m_log += m_process.readAll();
        }
        if (m_log.contains(" running"))
            return true;
        stop();
        *portTaken = m_log.contains("Address already in use");
        *error = QStringLiteral("mosquitto did not start:\n%1\nconfiguration:\n%2")
                     .arg(QString::fromUtf8(m_log), m_configuration);
        return false;
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_log;
    QString m_configuration;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    quint16 m_secondPort = 0;
};

// A CA, a broker certificate for 127.0.0.1 and localhost signed by it, a
// client certificate signed by it, and a second CA that signed neither, made
// with openssl in `dir`: ca.crt, server.crt/.key, client.crt/.key, other-ca.crt.
inline bool generateTestCertificates(const QString &dir, QString *error)
{
    const auto run = [&](const QStringList &args) {
        QProcess openssl;
        openssl.setWorkingDirectory(dir);
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), args);
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0) {
            *error = QStringLiteral("openssl %1 failed: %2")
                         .arg(args.join(QLatin1Char(' ')), QString::fromUtf8(openssl.readAll()));
            return false;
        }
        return true;
    };
    const QStringList key{QStringLiteral("-newkey"), QStringLiteral("ec"),
                          QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    const auto makeCa = [&](const QString &name) {
        return run(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key +
                   QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                               QStringLiteral("-out"), name + QStringLiteral(".crt"),
                               QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=%1").arg(name)});
    };
    const auto makeSigned = [&](const QString &name, const QString &subject,
                                const QString &extensions) {
        QFile ext(QDir(dir).filePath(name + QStringLiteral(".ext")));
        if (!ext.open(QIODevice::WriteOnly) || ext.write(extensions.toUtf8()) < 0)
            return false;
        ext.close();
        return run(QStringList{QStringLiteral("req")} + key +
                   QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                               QStringLiteral("-out"), name + QStringLiteral(".csr"),
                               QStringLiteral("-subj"), subject}) &&
               run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    name + QStringLiteral(".csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                    QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                    name + QStringLiteral(".crt"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), name + QStringLiteral(".ext")});
    };
    return makeCa(QStringLiteral("ca")) && makeCa(QStringLiteral("other-ca")) &&
           makeSigned(QStringLiteral("server"), QStringLiteral("/CN=localhost"),
                      QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "extendedKeyUsage=serverAuth\n")) &&
           makeSigned(QStringLiteral("client"), QStringLiteral("/CN=robot1"),
                      QStringLiteral("extendedKeyUsage=clientAuth\n"));
}
