#include "control/controlclient.h"

#include "zutools/valueformat.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <climits>
#include <functional>

#include <sys/socket.h>
#include <unistd.h>

namespace control {

namespace {

// Turns the event loop until `done` holds or `timeoutMs` passed (no limit
// when negative); returns whether `done` holds. Every message from the
// daemon, and its going away, arrive as events, so each may end the wait.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer tick; // its firing, an event too, wakes the wait when the time is up
    tick.setSingleShot(true);
    while (!done()) {
        if (timeoutMs >= 0) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                return false;
            tick.start(int(left));
        }
        loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
    }
    return true;
}

} // namespace

ControlClient::ControlClient(QObject *parent) : session::ModuleLink(parent)
{
    connect(&m_socket, &QLocalSocket::readyRead, this, &ControlClient::onReadyRead);
    connect(&m_socket, &QLocalSocket::disconnected, this, &ControlClient::onDisconnected);
}

ControlClient::~ControlClient()
{
    m_socket.disconnect(this);
    m_socket.abort();
}

ControlClient::ConnectResult ControlClient::connectToDaemon(const QString &path, QString *error)
{
    m_path = path;
    if (!QFileInfo::exists(path)) {
        *error = QStringLiteral("no daemon's control socket at %1").arg(path);
        return ConnectResult::NoDaemon;
    }
    m_socket.connectToServer(path);
    if (!m_socket.waitForConnected(control::kHelloTimeoutMs)) {
        switch (m_socket.error()) {
        case QLocalSocket::ConnectionRefusedError:
            *error = QStringLiteral("the control socket %1 was left behind by a daemon that is "
                                    "gone (start zuhost serve again, which replaces it, or "
                                    "remove it; --standalone goes without)")
                         .arg(path);
            return ConnectResult::Stale;
        case QLocalSocket::ServerNotFoundError:
            *error = QStringLiteral("no daemon's control socket at %1").arg(path);
            return ConnectResult::NoDaemon;
        default:
            *error = QStringLiteral("cannot connect to the daemon at %1: %2")
                         .arg(path, m_socket.errorString());
            return ConnectResult::Failed;
        }
    }
    // Only a daemon of this user's or root's is trusted with the module:
    // anyone else's could answer for it.
    ucred peer = {};
    socklen_t size = sizeof(peer);
    if (::getsockopt(int(m_socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) !=
        0) {
        *error = QStringLiteral("cannot tell who serves the control socket %1").arg(path);
        m_socket.abort();
        return ConnectResult::Failed;
    }
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        *error = QStringLiteral("the control socket %1 is served by uid %2, neither this user "
                                "(uid %3) nor root; not trusting it")
                     .arg(path)
                     .arg(peer.uid)
                     .arg(::geteuid());
        m_socket.abort();
        return ConnectResult::Failed;
    }
    waitUntil([this] { return m_greeted || m_lost; }, control::kHelloTimeoutMs);
    const bool greeted = m_greeted;
    if (!greeted) {
        *error = m_lost && !m_lostReason.isEmpty()
                     ? m_lostReason
                     : QStringLiteral("the daemon at %1 sent no greeting within %2 ms")
                           .arg(path)
                           .arg(control::kHelloTimeoutMs);
        m_socket.abort();
        return ConnectResult::Failed;
    }
    return ConnectResult::Connected;
}

// --- requests -------------------------------------------------------------

session::RequestOutcome ControlClient::request(const session::ModuleRequest &request)
{
    session::RequestOutcome outcome;
    if (!isConnected()) {
        outcome.kind = session::RequestOutcome::DaemonLost;
        outcome.error =
            m_lostReason.isEmpty() ? QStringLiteral("not connected to a daemon") : m_lostReason;
        return outcome;
    }
    const quint64 id = ++m_lastId;
    sendMessage(control::requestJson(id, request));
    const int waitMs = request.timeoutMs < 0 ? -1 : request.timeoutMs + control::kDaemonGraceMs;
    waitUntil([this, id] { return m_outcomes.contains(id) || m_lost; }, waitMs);
    if (m_outcomes.contains(id))
        return m_outcomes.take(id);
    outcome.kind = session::RequestOutcome::DaemonLost;
    outcome.error = m_lost ? m_lostReason
                           : QStringLiteral("the daemon at %1 reported nothing within %2 ms")
                                 .arg(m_path)
                                 .arg(waitMs);
    return outcome;
}

namespace {

// A reply that says the daemon could not be reached or did not answer.
core::Reply daemonLostReply(const QString &reason)
{
    core::Reply reply = core::refused(core::Status::ModuleAbsent, reason);
    reply.result.outcome = session::RequestOutcome::DaemonLost;
    return reply;
}

} // namespace

core::Reply ControlClient::runCommand(const core::Command &command,
                                          const core::RunOptions &options)
{
    if (!isConnected())
        return daemonLostReply(m_lostReason.isEmpty() ? QStringLiteral("not connected to a daemon")
                                                      : m_lostReason);
    core::Command sent = command;
    if (options.timeoutMs >= 0) {
        const QDateTime bound = QDateTime::currentDateTimeUtc().addMSecs(options.timeoutMs);
        if (!sent.deadline.isValid() || bound < sent.deadline)
            sent.deadline = bound;
    }
    const quint64 id = ++m_lastId;
    m_commands.insert(id);
    sendMessage(control::commandJson(id, sent, options));
    int waitMs = -1;
    if (sent.deadline.isValid())
        waitMs = int(qBound<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(sent.deadline),
                                    INT_MAX - control::kDaemonGraceMs)) +
                 control::kDaemonGraceMs;
    waitUntil([this, id] { return m_replies.contains(id) || m_lost; }, waitMs);
    m_commands.remove(id);
    if (m_replies.contains(id))
        return m_replies.take(id);
    // Sent and not answered: a write of it may have run at the module.
    const QString why = m_lost ? m_lostReason
                               : QStringLiteral("the daemon at %1 reported nothing within %2 ms")
                                     .arg(m_path)
                                     .arg(waitMs);
    return daemonLostReply(core::writes(command) ? core::outcomeUnknown(why) : why);
}

session::RequestOutcome ControlClient::read(quint32 componentId, const QString &objectName, qint32 meta,
                                   int timeoutMs)
{
    return request(session::ModuleRequest::read(componentId, objectName, meta, timeoutMs));
}

session::RequestOutcome ControlClient::write(quint32 componentId, const QString &objectName, qint32 meta,
                                    const QByteArray &payload, int timeoutMs)
{
    return request(session::ModuleRequest::write(componentId, objectName, meta, payload, timeoutMs));
}

session::RequestOutcome ControlClient::describe(int timeoutMs)
{
    const session::RequestOutcome outcome = request(session::ModuleRequest::describe(timeoutMs));
    if (outcome.ok()) {
        zu::ModuleDescription description;
        QString error;
        if (zu::ModuleDescription::fromJson(outcome.reply.data, description, &error))
            m_description = description;
        else
            emit errorOccurred(QStringLiteral("the module's Describe reply: %1").arg(error));
    }
    return outcome;
}

session::RequestOutcome ControlClient::ping(int timeoutMs)
{
    return request(session::ModuleRequest::ping(timeoutMs));
}

bool ControlClient::waitForModule(int timeoutMs)
{
    waitUntil([this] { return isModuleConnected() || m_lost; }, timeoutMs);
    return isModuleConnected();
}

void ControlClient::beginBatch()
{
    sendMessage({{QStringLiteral("type"), control::kBegin}});
}

void ControlClient::endBatch()
{
    sendMessage({{QStringLiteral("type"), control::kEnd}});
}

void ControlClient::setEventsWanted(bool wanted)
{
    sendMessage({{QStringLiteral("type"), control::kEvents}, {QStringLiteral("on"), wanted}});
}

void ControlClient::sendMessage(const QJsonObject &message)
{
    if (m_socket.state() != QLocalSocket::ConnectedState)
        return;
    m_socket.write(control::encode(message));
    m_socket.flush();
}

// --- what the daemon sends ----------------------------------------------------

void ControlClient::onReadyRead()
{
    m_reader.append(m_socket.readAll());
    for (;;) {
        QJsonObject message;
        QString error;
        const control::LineReader::Result result = m_reader.next(message, &error);
        if (result == control::LineReader::NeedMore)
            return;
        if (result == control::LineReader::TooLong) {
            lose(QStringLiteral("the daemon at %1 sent a line of more than %2 bytes")
                     .arg(m_path)
                     .arg(control::kMaxLineBytes));
            m_socket.abort();
            return;
        }
        if (result == control::LineReader::Invalid) {
            emit notice(QStringLiteral("the daemon sent a line that is no message: %1").arg(error));
            continue;
        }
        handleMessage(message);
    }
}

void ControlClient::handleMessage(const QJsonObject &message)
{
    const QString type = control::typeOf(message);
    if (type == control::kHello) {
        const int protocol = message.value(QStringLiteral("protocol")).toInt();
        if (protocol != control::kProtocolVersion) {
            lose(QStringLiteral("the daemon at %1 speaks control protocol %2, this zuhost %3")
                     .arg(m_path)
                     .arg(protocol)
                     .arg(control::kProtocolVersion));
            m_socket.abort();
            return;
        }
        m_daemonName = message.value(QStringLiteral("daemon")).toString();
        applyModule(message.value(QStringLiteral("module")).toObject());
        m_greeted = true;
        return;
    }
    if (!m_greeted) {
        // A daemon that does not serve this client says why before it closes.
        if (type == control::kError)
            lose(QStringLiteral("the daemon at %1 refused the connection: %2")
                     .arg(m_path, zu::valueformat::printable(
                                      message.value(QStringLiteral("message")).toString())));
        return;
    }
    if (type == control::kResult) {
        const quint64 id = quint64(message.value(QStringLiteral("id")).toDouble());
        m_outcomes.insert(id, control::outcomeFromJson(message));
    } else if (type == control::kReply) {
        const quint64 id = quint64(message.value(QStringLiteral("id")).toDouble());
        if (!m_commands.contains(id))
            return;
        core::Reply reply;
        QString error;
        if (!control::replyFromJson(message, reply, &error))
            reply = daemonLostReply(
                QStringLiteral("the daemon sent a reply that cannot be read: %1").arg(error));
        m_replies.insert(id, reply);
    } else if (type == control::kModule) {
        applyModule(message);
    } else if (type == control::kEvent) {
        const zu::wire::EventMessage event = control::eventFromJson(message, &m_lastEventMs);
        emit eventReceived(event);
    } else if (type == control::kModuleError) {
        emit errorOccurred(message.value(QStringLiteral("message")).toString());
    } else if (type == control::kError) {
        const QString text = message.value(QStringLiteral("message")).toString();
        const quint64 id = quint64(message.value(QStringLiteral("id")).toDouble());
        if (message.value(QStringLiteral("id")).isDouble() && m_commands.contains(id)) {
            m_replies.insert(
                id,
                daemonLostReply(QStringLiteral("the daemon refused the command: %1").arg(text)));
        } else if (message.value(QStringLiteral("id")).isDouble()) {
            session::RequestOutcome outcome;
            outcome.kind = session::RequestOutcome::DaemonLost;
            outcome.error = QStringLiteral("the daemon refused the request: %1").arg(text);
            m_outcomes.insert(quint64(message.value(QStringLiteral("id")).toDouble()), outcome);
        } else {
            emit notice(QStringLiteral("the daemon: %1").arg(text));
        }
    }
}

void ControlClient::applyModule(const QJsonObject &module)
{
    const bool wasConnected = m_moduleConnected;
    m_moduleConnected = module.value(QStringLiteral("connected")).toBool();
    if (!m_moduleConnected) {
        if (wasConnected)
            emit moduleLost(module.value(QStringLiteral("reason")).toString());
        return;
    }
    m_moduleName = module.value(QStringLiteral("name")).toString();
    m_modulePeer = module.value(QStringLiteral("peer")).toString();
    zu::ModuleDescription description;
    QString error;
    if (zu::ModuleDescription::fromJson(
            module.value(QStringLiteral("description")).toString().toUtf8(), description, &error))
        m_description = description;
    else
        m_description = zu::ModuleDescription();
    if (!wasConnected)
        emit moduleConnected();
}

void ControlClient::onDisconnected()
{
    lose(QStringLiteral("the daemon at %1 went away").arg(m_path));
}

void ControlClient::lose(const QString &reason)
{
    if (m_lost)
        return;
    m_lost = true;
    m_lostReason = reason;
    // The module may well be connected still: what is gone is the way to it,
    // told as daemonLost, not as moduleLost.
    m_moduleConnected = false;
    if (m_greeted)
        emit daemonLost(reason);
}

} // namespace control
