/*
 * Serves local clients over a socket that carries JSON messages, and passes their requests to one
 * shared ModuleSession. listen() must take a file lock before it touches the socket path, and
 * close() gives that lock up last. Each connection gets a front end in the session and an entry in
 * m_clients, which decides whether a client still exists. Bytes go from onReadyRead() through the
 * client's reader to handleMessage(); results return through a callback, and session signals go
 * out through broadcast(). Output passes through write(), whose refusal leads to dropUnread() and,
 * by way of the aborted socket, to onDisconnected().
 */
#include "host/controlserver.h"

#include "gorvyversion.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kLockMode = 0600;
// One byte is kept for the terminating zero, so at most 31 bytes of the lock file are read.
constexpr int kPidTextBytes = 32;

} // namespace

ControlServer::ControlServer(ModuleSession &session, QObject *parent)
    : QObject(parent), m_session(session), m_server(new QLocalServer(this))
{
    // Limits access to the user running this process; Qt applies the option when listening starts,
    // so it has to be set before listen().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &ControlServer::onNewConnection);

    HostServer &server = m_session.server();
    // Sends the complete module state instead of a change, so a client can replace what it knew;
    // the same lambda serves both signals.
    auto moduleState = [this, &server] { broadcast(control::moduleJson(server), false); };
    connect(&m_session, &ModuleSession::moduleConnected, this, moduleState);
    connect(&m_session, &ModuleSession::descriptionChanged, this, moduleState);
    // Built by hand and not with moduleJson(), because the reason arrives only with this signal.
    connect(&m_session, &ModuleSession::moduleLost, this, [this](const QString &reason) {
        broadcast({{QStringLiteral("type"), control::kModule},
                   {QStringLiteral("connected"), false},
                   {QStringLiteral("reason"), reason}},
                  false);
    });
    connect(&m_session, &ModuleSession::eventReceived, this,
            [this](const zu::wire::EventMessage &event) {
                // The time is taken here, when the event reaches this object, in milliseconds
                // since the epoch. Only clients that asked for events get the line.
                broadcast(control::eventJson(event, QDateTime::currentMSecsSinceEpoch()), true);
            });
    connect(&m_session, &ModuleSession::errorOccurred, this, [this](const QString &message) {
        broadcast(
            {{QStringLiteral("type"), control::kModuleError}, {QStringLiteral("message"), message}},
            false);
    });
}

ControlServer::~ControlServer()
{
    // close() detaches every client from m_session, so the session must still be alive when this
    // object is destroyed.
    close();
}

// --- the socket and its lock ------------------------------------------------

bool ControlServer::takeLock(const QString &lockPath, QString *error, bool *heldByOther)
{
    *heldByOther = false;
    const QByteArray native = QFile::encodeName(lockPath);
    // O_CLOEXEC keeps the descriptor out of programs this process may start; an inherited copy
    // would keep the lock held after this process has ended.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
    if (fd < 0) {
        *error = QStringLiteral("cannot open the lock file %1: %2")
                     .arg(lockPath, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking the caller until
    // the other process ends.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before pread() and close(), either of which may overwrite errno.
        const int why = errno;
        char text[kPidTextBytes] = {};
        const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
        ::close(fd);
        if (why == EWOULDBLOCK) {
            *heldByOther = true;
            const QString pid = n > 0 ? QString::fromLatin1(text, int(n)).trimmed() : QString();
            *error =
                QStringLiteral("another zuhost serve%1 already serves this port (control "
                               "socket %2)")
                    .arg(pid.isEmpty() ? QString() : QStringLiteral(" (pid %1)").arg(pid), m_path);
        } else {
            *error = QStringLiteral("cannot lock %1: %2")
                         .arg(lockPath, QString::fromLocal8Bit(std::strerror(why)));
        }
        return false;
    }
    // A daemon that stopped may have removed the file between open() and
    // flock(): the lock then guards nothing, so try again on the new file.
    struct stat locked = {};
    struct stat current = {};
    // fstat() describes the file that was locked, stat() the one now found under the path. Only
    // equal inode and device numbers show that they are the same file; a missing path counts as a
    // mismatch too.
    if (::fstat(fd, &locked) != 0 || ::stat(native.constData(), &current) != 0 ||
        locked.st_ino != current.st_ino || locked.st_dev != current.st_dev) {
        ::close(fd);
        return takeLock(lockPath, error, heldByOther);
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // Truncating first matters when the old pid was longer: writing "678" and a newline over
    // "12345" and a newline would leave a stray "5" on a second line.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) < 0) {
        // The pid only makes the refusal of a second daemon more telling.
    }
    // The lock lasts as long as this descriptor stays open. The kernel drops it when the process
    // ends, even after a crash, so a leftover lock file alone blocks nobody.
    m_lockFd = fd;
    m_lockPath = lockPath;
    return true;
}

void ControlServer::releaseLock()
{
    // Without a held lock there is nothing to remove, which makes repeated calls harmless and
    // keeps a refused daemon from deleting the holder's lock file.
    if (m_lockFd < 0)
        return;
    // Removed while still held, so that a daemon starting now either waits
    // for the lock or makes a fresh file.
    ::unlink(QFile::encodeName(m_lockPath).constData());
    ::close(m_lockFd);
    m_lockFd = -1;
}

ControlServer::ListenResult ControlServer::listen(const QString &path, QString *error)
{
    // Set before takeLock(), which names this path when it reports that another daemon holds the
    // lock.
    m_path = path;
    const QString folder = QFileInfo(path).absolutePath();
    // Only a folder created here gets its mode set; one that already exists keeps the permissions
    // it has.
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("cannot create the folder %1").arg(folder);
            return ListenResult::Failed;
        }
        ::chmod(QFile::encodeName(folder).constData(), kFolderMode);
    }

    bool heldByOther = false;
    if (!takeLock(path + QStringLiteral(".lock"), error, &heldByOther))
        return heldByOther ? ListenResult::AlreadyServed : ListenResult::Failed;

    const QFileInfo existing(path);
    // exists() follows links and is false for a dangling one, hence the extra isSymLink(). lstat()
    // then looks at the link itself, so even a link to a socket is refused.
    if (existing.exists() || existing.isSymLink()) {
        struct stat info = {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            *error = QStringLiteral("%1 exists and is no socket; not replacing it").arg(path);
            releaseLock();
            return ListenResult::Failed;
        }
        // Holding the lock, this process is the only daemon for the socket:
        // the one before it is gone.
        QLocalServer::removeServer(path);
        emit logMessage(QStringLiteral("replaced the control socket %1, left behind by a daemon "
                                       "that is gone")
                            .arg(path));
    }
    if (!m_server->listen(path)) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, m_server->errorString());
        releaseLock();
        return ListenResult::Failed;
    }
    return ListenResult::Listening;
}

void ControlServer::close()
{
    // A copy of the keys, because the loop removes entries from m_clients.
    const QList<QLocalSocket *> sockets = m_clients.keys();
    for (QLocalSocket *socket : sockets) {
        Client client = m_clients.take(socket);
        m_session.detach(client.frontEnd);
        // Cuts the signals before abort(), so that onDisconnected() does not run for a client that
        // has been taken out here.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    if (m_server->isListening()) {
        m_server->close(); // removes the socket file
        QLocalServer::removeServer(m_path);
    }
    // Last, so that a daemon waiting to start cannot get the lock while this one is still removing
    // its socket file.
    releaseLock();
}

// --- clients ----------------------------------------------------------------

void ControlServer::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        Client client;
        client.socket = socket;
        client.frontEnd = m_session.attach(QStringLiteral("client %1").arg(++m_lastClient));
        // Entered before the greeting is sent, since send() and the handlers connected below work
        // on the entry in m_clients.
        m_clients.insert(socket, client);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this,
                [this, socket] { onDisconnected(socket); });
        send(m_clients[socket],
             {{QStringLiteral("type"), control::kHello},
              {QStringLiteral("protocol"), control::kProtocolVersion},
              {QStringLiteral("daemon"),
               QStringLiteral("zuhost %1").arg(QStringLiteral(GORVY_VERSION))},
              {QStringLiteral("port"), int(m_session.server().serverPort())},
              {QStringLiteral("module"), control::moduleJson(m_session.server())}});
        // Bytes that came in before readyRead was connected would not be announced again, so they
        // are handled now.
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void ControlServer::onReadyRead(QLocalSocket *socket)
{
    auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    it->reader.append(socket->readAll());
    // One read may bring several lines or only part of one. The loop runs until the reader needs
    // more bytes, and looks the client up anew each round because handling a message can end the
    // connection and remove the entry.
    for (;;) {
        it = m_clients.find(socket);
        if (it == m_clients.end())
            return;
        QJsonObject message;
        QString error;
        switch (it->reader.next(message, &error)) {
        case control::LineReader::NeedMore:
            return;
        case control::LineReader::TooLong:
            emit logMessage(QStringLiteral("%1 sent a line of more than %2 bytes; closing its "
                                           "connection")
                                .arg(m_session.label(it->frontEnd))
                                .arg(control::kMaxLineBytes));
            socket->abort();
            return;
        case control::LineReader::Invalid:
            // A line that cannot be parsed costs the client an error message, not its connection;
            // reading goes on with the next line.
            send(*it,
                 {{QStringLiteral("type"), control::kError}, {QStringLiteral("message"), error}});
            continue;
        case control::LineReader::Message:
            handleMessage(*it, message);
            continue;
        }
    }
}

void ControlServer::handleMessage(Client &client, const QJsonObject &message)
{
    const QString type = control::typeOf(message);
    if (type == control::kRequest) {
        quint64 id = 0;
        ModuleRequest request;
        QString error;
        // The error echoes the id as it stood in the message, because the parsed `id` may not have
        // been filled in. If the message had none, Qt leaves the key out of the answer.
        if (!control::requestFromJson(message, id, request, &error)) {
            send(client, {{QStringLiteral("type"), control::kError},
                          {QStringLiteral("id"), message.value(QStringLiteral("id"))},
                          {QStringLiteral("message"), error}});
            return;
        }
        // Checked before counting: with a limit of 3, the third open request is accepted and the
        // fourth refused until a result has come back.
        if (client.unanswered >= control::kMaxUnansweredRequests) {
            send(client, {{QStringLiteral("type"), control::kError},
                          {QStringLiteral("id"), message.value(QStringLiteral("id"))},
                          {QStringLiteral("message"),
                           QStringLiteral("%1 requests of this client wait for their results "
                                          "already; send more once they have come")
                               .arg(control::kMaxUnansweredRequests)}});
            return;
        }
        // Raised before submit(), so the count is right even if the callback should run during
        // that call.
        ++client.unanswered;
        QPointer<QLocalSocket> socket = client.socket;
        // The result may come after the client has gone. The QPointer covers a deleted socket, the
        // lookup one that is aborted but still awaits deletion; `client` itself must not be
        // captured, as its entry may be gone by then.
        m_session.submit(client.frontEnd, request, [this, socket, id](const RequestOutcome &o) {
            if (!socket)
                return;
            const auto it = m_clients.find(socket.data());
            if (it == m_clients.end())
                return;
            --it->unanswered;
            send(*it, control::resultJson(id, o));
        });
        return;
    }
    if (type == control::kBegin) {
        m_session.beginBatch(client.frontEnd);
        return;
    }
    if (type == control::kEnd) {
        m_session.endBatch(client.frontEnd);
        return;
    }
    if (type == control::kEvents) {
        // A missing or non-boolean "on" reads as false and so turns events off.
        client.wantsEvents = message.value(QStringLiteral("on")).toBool();
        return;
    }
    if (type == control::kStatus) {
        send(client, {{QStringLiteral("type"), control::kStatus},
                      {QStringLiteral("clients"), m_clients.size()},
                      {QStringLiteral("queuedRequests"), m_session.queuedRequests()},
                      {QStringLiteral("batch"), m_session.batchHolder() != 0},
                      {QStringLiteral("module"), control::moduleJson(m_session.server())}});
        return;
    }
    send(client,
         {{QStringLiteral("type"), control::kError},
          {QStringLiteral("message"), QStringLiteral("unknown message type '%1'").arg(type)}});
}

void ControlServer::onDisconnected(QLocalSocket *socket)
{
    if (!m_clients.contains(socket))
        return;
    // Taken out first, so that a result arriving from here on finds no client to write to.
    const Client client = m_clients.take(socket);
    const QString label = m_session.label(client.frontEnd);
    const int dropped = m_session.detach(client.frontEnd);
    if (dropped > 0)
        emit logMessage(
            QStringLiteral("%1 went away with %2 %3 unanswered")
                .arg(label)
                .arg(dropped)
                .arg(dropped == 1 ? QStringLiteral("request") : QStringLiteral("requests")));
    // Deferred, because this runs inside a signal of the same socket, possibly beneath an abort()
    // further up the stack.
    socket->deleteLater();
}

void ControlServer::send(Client &client, const QJsonObject &message)
{
    // After a failed write the client is removed, so callers must not use their Client reference
    // once send() returns.
    if (!write(client, control::encode(message)))
        dropUnread(client.socket);
}

void ControlServer::broadcast(const QJsonObject &message, bool eventsOnly)
{
    // Encoded once, and the same bytes are shared by all receivers.
    const QByteArray line = control::encode(message);
    // Dropped after the loop: an aborted socket leaves m_clients at once.
    QList<QLocalSocket *> unread;
    for (Client &client : m_clients) {
        if ((!eventsOnly || client.wantsEvents) && !write(client, line))
            unread << client.socket;
    }
    for (QLocalSocket *socket : qAsConst(unread))
        dropUnread(socket);
}

// Queues `line` for the client; false, writing nothing, when the client has
// left more than control::kMaxUnreadBytes unread already.
bool ControlServer::write(Client &client, const QByteArray &line)
{
    // A socket that is closing counts as served: its disconnected signal does the cleaning up, and
    // it should not be reported as a slow reader.
    if (client.socket->state() != QLocalSocket::ConnectedState)
        return true;
    // Lines queued since the event loop last turned have not been offered to
    // the socket yet; what the kernel takes of them now is not left unread.
    if (client.socket->bytesToWrite() > control::kMaxUnreadBytes)
        client.socket->flush();
    // The limit is tested before the new line is added, so the queue can exceed it by one line: a
    // client just below the limit still gets a long message, and only the next one is refused.
    if (client.socket->bytesToWrite() > control::kMaxUnreadBytes)
        return false;
    client.socket->write(line);
    return true;
}

void ControlServer::dropUnread(QLocalSocket *socket)
{
    const auto it = m_clients.constFind(socket);
    if (it == m_clients.constEnd())
        return;
    // The label is fetched before abort(), which removes the entry that `it` points to.
    emit logMessage(QStringLiteral("%1 leaves more than %2 bytes unread; closing its connection")
                        .arg(m_session.label(it->frontEnd))
                        .arg(control::kMaxUnreadBytes));
    socket->abort(); // disconnected: onDisconnected() takes the client away
}

} // namespace host
