/*
 * Links a client to the daemon over a local socket, with one JSON message per line in both
 * directions. connectToDaemon() opens the socket, and the connection counts only once
 * handleMessage() has taken a matching greeting. Each request or command gets an id, goes out
 * through sendMessage(), and ends by the answer with that id, by its deadline or by lose().
 * Commands are also kept in m_commands, which records whether they write, because an unanswered
 * write has an unknown outcome. Once lose() has set m_lost, nothing here clears it.
 */
#include "control/controlclient.h"

#include "zutools/valueformat.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <climits>
#include <functional>

#include <sys/socket.h>
#include <unistd.h>

namespace control {

ControlClient::ControlClient(QObject *parent) : session::ModuleLink(parent)
{
    connect(&m_socket, &QLocalSocket::readyRead, this, &ControlClient::onReadyRead);
    connect(&m_socket, &QLocalSocket::disconnected, this, &ControlClient::onDisconnected);
}

ControlClient::~ControlClient()
{
    session::RequestOutcome closed;
    closed.kind = session::RequestOutcome::DaemonLost;
    closed.error = QStringLiteral("the connection to the daemon was closed");
    closeLink(closed);
    finishConnect(ConnectResult::Failed, closed.error);
    // Cut the signals before abort(): its disconnected() would otherwise run lose(), and emit from
    // an object that is being destroyed.
    m_socket.disconnect(this);
    m_socket.abort();
}

void ControlClient::connectToDaemon(const QString &path, Connected done)
{
    QString error;
    // Blocks while the socket connects, for up to kHelloTimeoutMs; the greeting then gets a wait
    // of the same length of its own.
    const ConnectResult opened = openSocket(path, &error);
    // Set once the socket is open: a refusal's abort above is no news of it.
    m_connecting = std::move(done);
    if (opened != ConnectResult::Connected) {
        // From the event loop, as every completion of the link.
        QMetaObject::invokeMethod(
            this, [this, opened, error] { finishConnect(opened, error); }, Qt::QueuedConnection);
        return;
    }
    // A greeting handled before m_connecting was set found no handler to call in finishConnect(),
    // so success is reported from here.
    if (m_greeted) {
        QMetaObject::invokeMethod(
            this, [this] { finishConnect(ConnectResult::Connected, QString()); },
            Qt::QueuedConnection);
        return;
    }
    // Nothing stops this timer when the greeting comes; an empty m_connecting tells it that the
    // attempt is over.
    QTimer::singleShot(control::kHelloTimeoutMs, this, [this] {
        if (!m_connecting)
            return;
        const QString why = QStringLiteral("the daemon at %1 sent no greeting within %2 ms")
                                .arg(m_path)
                                .arg(control::kHelloTimeoutMs);
        m_socket.abort();
        finishConnect(ConnectResult::Failed, why);
    });
}

// Reports the end of a connection attempt at most once, whichever of greeting, timeout, loss or
// destruction comes first; later calls find no handler and return.
void ControlClient::finishConnect(ConnectResult result, const QString &error)
{
    if (!m_connecting)
        return;
    // Emptied before abort() and done(): abort() can come back here through onDisconnected() and
    // lose(), and must not call the handler a second time.
    const Connected done = std::move(m_connecting);
    m_connecting = nullptr;
    if (result != ConnectResult::Connected)
        m_socket.abort();
    done(result, error);
}

ControlClient::ConnectResult ControlClient::openSocket(const QString &path, QString *error)
{
    m_path = path;
    // Checked first so that a daemon that was never started is told apart from one that left its
    // socket file behind, which shows up below as a refused connection.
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
        // The file can still vanish between the check above and the connect.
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
    // SO_PEERCRED has the kernel name the peer's uid, so the answer does not depend on anything
    // the peer sends.
    if (::getsockopt(int(m_socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) !=
        0) {
        *error = QStringLiteral("cannot tell who serves the control socket %1").arg(path);
        m_socket.abort();
        return ConnectResult::Failed;
    }
    // For a client running as uid 1000, peers 1000 and 0 pass and 1001 is turned away.
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        *error = QStringLiteral("the control socket %1 is served by uid %2, neither this user "
                                "(uid %3) nor root; not trusting it")
                     .arg(path)
                     .arg(peer.uid)
                     .arg(::geteuid());
        m_socket.abort();
        return ConnectResult::Failed;
    }
    return ConnectResult::Connected;
}

// --- requests -------------------------------------------------------------

namespace {

// A reply that says the daemon could not be reached or did not answer.
core::Reply daemonLostReply(const QString &reason)
{
    core::Reply reply = core::refused(core::Status::ModuleAbsent, reason);
    // The status alone reads as an absent module; this outcome marks that it was the daemon that
    // failed.
    reply.result.outcome = session::RequestOutcome::DaemonLost;
    return reply;
}

} // namespace

// A negative wait arms nothing, so the request may stay open for good. The timer cannot be
// cancelled and also fires for ids answered long ago, so `expire` has to cope with those.
void ControlClient::armDeadline(int waitMs, const std::function<void()> &expire)
{
    if (waitMs >= 0)
        QTimer::singleShot(waitMs, this, expire);
}

ControlClient::RequestId ControlClient::submit(const core::ModuleRequest &request,
                                               Completion done)
{
    const RequestId id = track(std::move(done));
    // The id may already be finished when track() returns; then nothing is sent.
    if (!isPending(id))
        return id;
    if (!isConnected()) {
        session::RequestOutcome outcome;
        outcome.kind = session::RequestOutcome::DaemonLost;
        outcome.error =
            m_lostReason.isEmpty() ? QStringLiteral("not connected to a daemon") : m_lostReason;
        completeSoon(id, outcome);
        return id;
    }
    // Remembered so that handleMessage() can tell this answer from other results and adopt it as
    // the module's description.
    if (request.op == core::ModuleRequest::Describe)
        m_describes.insert(id);
    sendMessage(control::requestJson(id, request));
    // The grace lets the daemon's own timeout report arrive first: a timeout of 500 waits 500 +
    // kDaemonGraceMs here, while a negative one waits without end.
    const int waitMs = request.timeoutMs < 0 ? -1 : request.timeoutMs + control::kDaemonGraceMs;
    armDeadline(waitMs, [this, id, waitMs] {
        session::RequestOutcome outcome;
        outcome.kind = session::RequestOutcome::DaemonLost;
        outcome.error = QStringLiteral("the daemon at %1 reported nothing within %2 ms")
                            .arg(m_path)
                            .arg(waitMs);
        // Forgotten here, so that an answer coming after the deadline no longer replaces
        // m_description.
        m_describes.remove(id);
        complete(id, outcome);
    });
    return id;
}

ControlClient::RequestId ControlClient::submitCommand(const core::Command &command,
                                                      const core::RunOptions &options,
                                                      ReplyHandler done)
{
    const RequestId id = trackCommand(std::move(done));
    if (!isCommandPending(id))
        return id;
    if (!isConnected()) {
        completeCommandSoon(id, daemonLostReply(m_lostReason.isEmpty()
                                                    ? QStringLiteral("not connected to a daemon")
                                                    : m_lostReason));
        return id;
    }
    core::Command sent = command;
    // The timeout becomes a point in time and the earlier bound wins: with 2000 ms, a deadline 5 s
    // away is pulled in to 2 s, while one 1 s away stays.
    if (options.timeoutMs >= 0) {
        const QDateTime bound = QDateTime::currentDateTimeUtc().addMSecs(options.timeoutMs);
        if (!sent.deadline.isValid() || bound < sent.deadline)
            sent.deadline = bound;
    }
    // Entered before sending, so that a connection lost during the send finds the command in
    // lose() and completes it.
    m_commands.insert(id, SentCommand{core::writes(command)});
    sendMessage(control::commandJson(id, sent, options));
    int waitMs = -1;
    // A deadline already past counts as 0 and leaves just the grace; the upper bound keeps the sum
    // with the grace within int.
    if (sent.deadline.isValid())
        waitMs = int(qBound<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(sent.deadline),
                                    INT_MAX - control::kDaemonGraceMs)) +
                 control::kDaemonGraceMs;
    armDeadline(waitMs, [this, id, waitMs] {
        const auto it = m_commands.constFind(id);
        if (it == m_commands.constEnd())
            return;
        // Sent and not answered: a write of it may have run at the module.
        const bool writes = it->writes;
        // Once erased, a late reply is dropped in handleMessage(). The writes flag is copied
        // beforehand because erasing invalidates the iterator.
        m_commands.erase(it);
        const QString why = QStringLiteral("the daemon at %1 reported nothing within %2 ms")
                                .arg(m_path)
                                .arg(waitMs);
        completeCommand(id, daemonLostReply(writes ? core::outcomeUnknown(why) : why));
    });
    return id;
}

bool ControlClient::moduleOutOfReach(bool waitingForever) const
{
    // A module that is disconnected behind a live daemon does not count as out of reach; only a
    // lost daemon does.
    Q_UNUSED(waitingForever)
    return m_lost;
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

// Drops the message silently when the socket is not connected. submit() and submitCommand()
// therefore check first; batch marks and the events switch are simply lost.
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
    // One read may bring half a line or several; the loop takes every complete one, and the rest
    // waits in m_reader.
    m_reader.append(m_socket.readAll());
    for (;;) {
        QJsonObject message;
        QString error;
        const control::LineReader::Result result = m_reader.next(message, &error);
        if (result == control::LineReader::NeedMore)
            return;
        if (result == control::LineReader::TooLong) {
            // lose() goes before abort(): the disconnect that follows would call it with a general
            // reason, and the first reason is the one kept.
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

// Dispatches on the message type. Until a greeting with the right protocol is in, only an error is
// heeded and all else is ignored.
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
        // Applied before finishConnect(), so that the connect handler already sees the module's
        // state.
        applyModule(message.value(QStringLiteral("module")).toObject());
        m_greeted = true;
        finishConnect(ConnectResult::Connected, QString());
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
        // JSON numbers are doubles, so ids survive the trip exactly up to 2^53.
        const quint64 id = quint64(message.value(QStringLiteral("id")).toDouble());
        const session::RequestOutcome outcome = control::outcomeFromJson(message);
        // remove() stands first so that the id is forgotten even when the Describe failed. The
        // description is set before complete(), whose handler can then use it.
        if (m_describes.remove(id) && outcome.ok() && isPending(id)) {
            // A Describe's answer is the description from now on.
            zu::ModuleDescription description;
            QString error;
            if (zu::ModuleDescription::fromJson(outcome.reply.data, description, &error))
                m_description = description;
            else
                emit errorOccurred(QStringLiteral("the module's Describe reply: %1").arg(error));
        }
        complete(id, outcome);
    } else if (type == control::kReply) {
        const quint64 id = quint64(message.value(QStringLiteral("id")).toDouble());
        // An id no longer in the table was ended by its deadline or by lose(); its handler must
        // not run again.
        if (!m_commands.remove(id))
            return;
        core::Reply reply;
        QString error;
        if (!control::replyFromJson(message, reply, &error))
            reply = daemonLostReply(
                QStringLiteral("the daemon sent a reply that cannot be read: %1").arg(error));
        completeCommand(id, reply);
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
        // A missing id would also convert to 0, hence the isDouble() test. With an id the error
        // ends that command or else that request; without one it is just a notice.
        if (message.value(QStringLiteral("id")).isDouble() && m_commands.remove(id)) {
            completeCommand(
                id,
                daemonLostReply(QStringLiteral("the daemon refused the command: %1").arg(text)));
        } else if (message.value(QStringLiteral("id")).isDouble()) {
            session::RequestOutcome outcome;
            outcome.kind = session::RequestOutcome::DaemonLost;
            outcome.error = QStringLiteral("the daemon refused the request: %1").arg(text);
            complete(id, outcome);
        } else {
            emit notice(QStringLiteral("the daemon: %1").arg(text));
        }
    }
}

// Takes over the module state from the greeting or a later update. Signals go out only when the
// connected state flips, so a repeated update refreshes name, peer and description quietly. On a
// disconnect those three keep their last values.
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
    // An unreadable description leaves an empty one, not that of the module before.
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

// Ends everything outstanding when the daemon is gone or unusable. Only the first call acts, so
// its reason is the one later submissions report.
void ControlClient::lose(const QString &reason)
{
    if (m_lost)
        return;
    m_lost = true;
    m_lostReason = reason;
    // The module may well be connected still: what is gone is the way to it,
    // told as daemonLost, not as moduleLost.
    m_moduleConnected = false;
    // What was sent gets no answer now; a write of a command may have run.
    const QHash<RequestId, SentCommand> commands = m_commands;
    // Handlers may submit or cause changes while they run, so the loop walks a copy and the member
    // is emptied first.
    m_commands.clear();
    for (auto it = commands.cbegin(); it != commands.cend(); ++it)
        completeCommand(it.key(),
                        daemonLostReply(it->writes ? core::outcomeUnknown(reason) : reason));
    session::RequestOutcome lost;
    lost.kind = session::RequestOutcome::DaemonLost;
    lost.error = reason;
    completeAll(lost);
    // Before the greeting, the caller learns of the failure through its connect handler;
    // afterwards through daemonLost().
    if (m_greeted)
        emit daemonLost(reason);
    else
        finishConnect(ConnectResult::Failed, reason);
    emit reachChanged();
}

} // namespace control
