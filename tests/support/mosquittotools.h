#pragma once

// Running mosquitto-clients against a test broker, and the broker set up as
// docs/mqtt.md documents it (its configuration and ACL read from that
// document). Header-only; for tests that define GORVY_SOURCE_DIR.
#include "tests/support/mosquittobroker.h"

#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

namespace {

constexpr int kToolTimeoutMs = 10000;

struct ToolRun
{
    bool finished = false;
    int exitCode = -1;
    QString output; // stdout
    QString errors; // stderr
};

// Runs one of mosquitto-clients to its end while the event loop keeps
// turning, so that the client under test can answer it.
ToolRun runTool(const QString &name, const QStringList &args, int timeoutMs = kToolTimeoutMs)
{
    ToolRun run;
    QProcess process;
    // Not the default options of whoever runs the tests (~/.config/mosquitto_sub).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("/nonexistent"));
    process.setProcessEnvironment(environment);
    process.start(MosquittoBroker::clientProgram(name), args);
    if (!process.waitForStarted(timeoutMs)) {
        run.errors = process.errorString();
        return run;
    }
    QEventLoop loop;
    QObject::connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    } else {
        run.finished = process.exitStatus() == QProcess::NormalExit;
        run.exitCode = process.exitCode();
    }
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QStringList credentials(const QString &user, const QString &password)
{
    return {QStringLiteral("-u"), user, QStringLiteral("-P"), password};
}

// The retained message on `topic` as "RETAIN PAYLOAD", read by mosquitto_sub.
QString retainedMessage(const MosquittoBroker &broker, const QString &topic,
                        const QStringList &extra = {})
{
    const ToolRun run =
        runTool(QStringLiteral("mosquitto_sub"),
                broker.clientArgs() + extra +
                    QStringList{QStringLiteral("-t"), topic, QStringLiteral("-C"),
                                QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("3"),
                                QStringLiteral("-F"), QStringLiteral("%r %p")});
    return run.output.trimmed();
}

bool publishWithTool(const MosquittoBroker &broker, const QString &topic, const QString &payload,
                     const QStringList &extra = {})
{
    const ToolRun run =
        runTool(QStringLiteral("mosquitto_pub"),
                broker.clientArgs() + extra +
                    QStringList{QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"),
                                topic, QStringLiteral("-m"), payload});
    return run.finished && run.exitCode == 0;
}

// A fenced block of docs/mqtt.md, the one after the line "<!-- NAME -->".
QString documentedBlock(const QString &name)
{
    QFile file(QStringLiteral(GORVY_SOURCE_DIR "/docs/mqtt.md"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString text = QString::fromUtf8(file.readAll());
    const int marker = text.indexOf(QStringLiteral("<!-- %1 -->").arg(name));
    if (marker < 0)
        return QString();
    const int open = text.indexOf(QLatin1String("```"), marker);
    const int start = text.indexOf(QLatin1Char('\n'), open) + 1;
    const int close = text.indexOf(QLatin1String("\n```"), start);
    if (open < 0 || start <= 0 || close < 0)
        return QString();
    return text.mid(start, close - start + 1);
}

// The users of the documented setup, with the passwords the tests give them.
const QMap<QString, QString> kFleetUsers{
    {QStringLiteral("robot1"), QStringLiteral("robot1-secret")},
    {QStringLiteral("robot2"), QStringLiteral("robot2-secret")},
    {QStringLiteral("controller"), QStringLiteral("controller-secret")},
    {QStringLiteral("fleet-admin"), QStringLiteral("fleet-admin-secret")},
};
const QString kControllerUser = QStringLiteral("controller");
// The controller the documented ACL lets clear a robot's retained topics.
const QString kAdminUser = QStringLiteral("fleet-admin");

// Whether `user` logs in on the controllers' listener.
bool isControllerUser(const QString &user)
{
    return user == kControllerUser || user == kAdminUser;
}

// Sets the broker up as docs/mqtt.md's configuration and ACL say: its two
// listeners with their settings, the robots' listener (the one that ties
// client ids to user names) first, on broker.url(), the controllers' second,
// on broker.secondUrl(); the robots' users in the first one's password
// file, the controller in the second's, the ACL file shared, all in the
// broker's folder. A documented line that this cannot model fails, so that
// the document and the test do not drift apart.
bool configureAsDocumented(MosquittoBroker &broker, QString *error)
{
    const QString configuration = documentedBlock(QStringLiteral("mosquitto-conf"));
    const QString acl = documentedBlock(QStringLiteral("mosquitto-acl"));
    if (configuration.isEmpty() || acl.isEmpty()) {
        *error = QStringLiteral("docs/mqtt.md lacks the marked configuration or ACL block");
        return false;
    }
    if (!broker.writeFile(QStringLiteral("acl"), acl.toUtf8())) {
        *error = QStringLiteral("cannot write the ACL file");
        return false;
    }
    struct Listener
    {
        QStringList lines;
        bool clientIdIsUser = false;
        bool passwords = false;
        bool aclFile = false;
        QString passwordFile; // in the broker's folder
    };
    QVector<Listener> listeners;
    bool perListener = false;
    for (const QString &raw : configuration.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QString key = line.section(QLatin1Char(' '), 0, 0);
        const QString value = line.section(QLatin1Char(' '), 1).trimmed();
        if (key == QLatin1String("per_listener_settings")) {
            perListener = value == QLatin1String("true");
            continue;
        }
        if (key == QLatin1String("set_tcp_nodelay") && listeners.isEmpty()) {
            broker.tcpNoDelay = value == QLatin1String("true");
            continue;
        }
        if (key == QLatin1String("listener")) {
            listeners.append(Listener());
            continue;
        }
        if (listeners.isEmpty()) {
            *error = QStringLiteral("the documented configuration has a line before its first "
                                    "listener that this test does not model: %1")
                         .arg(line);
            return false;
        }
        Listener &listener = listeners.last();
        if (key == QLatin1String("use_username_as_clientid")) {
            listener.clientIdIsUser = value == QLatin1String("true");
            listener.lines << line;
        } else if (key == QLatin1String("allow_anonymous")) {
            listener.lines << line;
        } else if (key == QLatin1String("password_file")) {
            listener.passwords = true;
            listener.passwordFile = QStringLiteral("passwd%1").arg(listeners.size());
            listener.lines
                << QStringLiteral("password_file %1").arg(broker.path(listener.passwordFile));
        } else if (key == QLatin1String("acl_file")) {
            listener.aclFile = true;
            listener.lines << QStringLiteral("acl_file %1").arg(broker.path(QStringLiteral("acl")));
        } else {
            *error = QStringLiteral("the documented configuration has a line this test does not "
                                    "model: %1")
                         .arg(line);
            return false;
        }
    }
    if (!perListener || listeners.size() != 2 || !listeners.at(0).clientIdIsUser ||
        listeners.at(1).clientIdIsUser) {
        *error = QStringLiteral("the documented configuration is not per listener, the robots' "
                                "listener (client ids tied to user names) first, the "
                                "controllers' second");
        return false;
    }
    for (int i = 0; i < listeners.size(); ++i) {
        const Listener &listener = listeners.at(i);
        if (!listener.passwords || !listener.aclFile) {
            *error = QStringLiteral("a documented listener lacks a password_file or acl_file");
            return false;
        }
        QByteArray plain;
        for (auto it = kFleetUsers.cbegin(); it != kFleetUsers.cend(); ++it) {
            if (isControllerUser(it.key()) == listener.clientIdIsUser)
                continue;
            plain += it.key().toUtf8() + ':' + it.value().toUtf8() + '\n';
        }
        if (!broker.writeFile(listener.passwordFile, plain) ||
            QProcess::execute(MosquittoBroker::clientProgram(QStringLiteral("mosquitto_passwd")),
                              {QStringLiteral("-U"), broker.path(listener.passwordFile)}) != 0) {
            *error = QStringLiteral("mosquitto_passwd failed");
            return false;
        }
    }
    broker.perListenerSettings = true;
    broker.listenerLines = listeners.at(0).lines;
    broker.secondListenerLines = listeners.at(1).lines;
    return true;
}

// The URL of the documented broker's listener for `user`: the controllers'
// for a controller user, the robots' for any other.
QString fleetUrl(const MosquittoBroker &broker, const QString &user)
{
    return isControllerUser(user) ? broker.secondUrl() : broker.url();
}

// mosquitto-clients' options for `user` at the documented broker: the port
// of the user's listener (after broker.clientArgs(), which it overrides),
// the user name and password.
QStringList fleetCredentials(const MosquittoBroker &broker, const QString &user)
{
    return QStringList{
               QStringLiteral("-p"),
               QString::number(isControllerUser(user) ? broker.secondPort() : broker.port())} +
           credentials(user, kFleetUsers.value(user));
}

} // namespace
