/*
 * Runs the daemon's end of the control socket: listen() checks the folder, takes the lock and
 * opens the socket, and each accepted connection becomes a client with its own front-end on the
 * module session. A client's bytes pass through its LineReader to handleMessage(), which gives
 * requests to the session and commands to the runner. Their completions come later and look the
 * client up again by socket, since it may have left. Session changes are broadcast, events just to
 * clients that asked. Lines to served clients go through write(), which bounds what they leave
 * unread. close() undoes listen() and gives up the lock last.
 */
#include "control/controlserver.h"

#include "gorvyversion.h"
#include "session/socketwrite.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace control {

namespace {

// Given only to a folder that listen() creates itself; one that exists already keeps its mode and
// has to pass checkFolder() as it is.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kLockMode = 0600;
constexpr mode_t kSocketMode = 0700; // srwx------, as QLocalServer's owner-only socket
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr int kPidTextBytes = 32;
// Connections the kernel keeps waiting until they are accepted, among them those that arrive while
// accepting is paused.
constexpr int kListenBacklog = 64;
// Connections taken from the listening socket in one turn of the event
// loop; the rest wait for the next turn, so that a flood of them does not
// keep the clients already there waiting.
constexpr int kAcceptsPerTurn = 32;
// Of a client's command line read for the daemon's log.
constexpr qint64 kMaxCommandLineBytes = 4096;

// Takes the number rather than reading errno, so that callers can save it before another call
// changes it.
QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether `folder` may hold the socket and its lock: a folder of this user's
// that nobody else may write to, reached through folders of this user's or
// root's that nobody else may write to unless sticky (/tmp), and through
// symbolic links of this user's or root's only; as ssh and systemd check
// theirs. Anyone else who could write there could put a lock file or a
// socket of theirs in its place.
bool checkFolder(const QString &folder, QString *error)
{
    const uid_t me = ::geteuid();
    auto fail = [error, me](const QString &path, const QString &why) {
        *error = QStringLiteral("not using the folder %1 for the control socket: %2 (this user "
                                "is uid %3; is XDG_RUNTIME_DIR another user's, as `su` without "
                                "`-` keeps it? give --control PATH in a folder of this user's)")
                     .arg(path, why)
                     .arg(me);
        return false;
    };
    // The first pass goes over the path as written, because realpath() below resolves symbolic
    // links and so hides who made them. /run/user/1000/zuhost is tested as /run, /run/user,
    // /run/user/1000 and then whole.
    const QStringList parts = QDir::cleanPath(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString &part : parts) {
        path += QLatin1Char('/') + part;
        struct stat link = {};
        // lstat() looks at the last component itself and not at what it points to; the components
        // before it were tested in earlier rounds.
        if (::lstat(QFile::encodeName(path).constData(), &link) != 0)
            return fail(path, errnoText(errno));
        if (S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0)
            return fail(path, QStringLiteral("it is a symbolic link of uid %1").arg(link.st_uid));
    }
    // The second pass judges the real folders, with links resolved, since their owners and modes
    // decide who can replace what lies in them.
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(folder).constData(), resolved))
        return fail(folder, errnoText(errno));
    const QStringList real =
        QFile::decodeName(resolved).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    path = QStringLiteral("/");
    // Starts at -1 for "/" itself, which is no part of the split list; /tmp/x gives "/", /tmp and
    // /tmp/x. If the folder is "/", the list is empty and -1 is also the last round, so the
    // stricter rules apply to it.
    for (int i = -1; i < real.size(); ++i) {
        if (i >= 0)
            path = QDir(path).filePath(real.at(i));
        struct stat info = {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return fail(path, errnoText(errno));
        const bool last = i == real.size() - 1;
        // Parents may be root's, but the folder itself has to be this user's. For uid 1000, /run
        // of uid 0 passes as a parent and is refused as the folder.
        if (last ? info.st_uid != me : info.st_uid != me && info.st_uid != 0)
            return fail(path, QStringLiteral("it belongs to uid %1").arg(info.st_uid));
        const bool sticky = (info.st_mode & S_ISVTX) != 0;
        // In a sticky folder others cannot rename or delete entries that are not theirs, so /tmp
        // with mode 1777 will do as a parent. It will not do as the folder itself, where anyone
        // could create the lock or socket name first.
        if ((info.st_mode & kWritableByOthers) != 0 && (last || !sticky))
            return fail(path, QStringLiteral("others may write to it (mode %1)")
                                  .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
    }
    return true;
}

} // namespace

ControlServer::ControlServer(session::ModuleSession &session, QObject *parent)
    : QObject(parent), m_session(session), m_runner(session, QStringLiteral("control"))
{
    connect(&m_refusalLog, &core::BoundedLog::lineLogged, this, &ControlServer::logMessage);
    m_acceptPause.setSingleShot(true);
    // Ends the pause that onAcceptable() begins when descriptors run out. The notifier is null
    // while nothing is listening.
    connect(&m_acceptPause, &QTimer::timeout, this, [this] {
        if (m_acceptNotifier)
            m_acceptNotifier->setEnabled(true);
    });

    // A reference to the session's listener, not to a local, so the lambda below may hold it after
    // the constructor has returned. Both signals send the whole state, so a client can replace
    // what it knew rather than patch it.
    const session::ModuleListener &server = m_session.server();
    auto moduleState = [this, &server] { broadcast(control::moduleJson(server), false); };
    connect(&m_session, &session::ModuleSession::moduleConnected, this, moduleState);
    connect(&m_session, &session::ModuleSession::descriptionChanged, this, moduleState);
    // Built by hand instead of with moduleJson(), because it carries the reason, and says
    // "connected": false whatever the listener reports at that moment.
    connect(&m_session, &session::ModuleSession::moduleLost, this, [this](const QString &reason) {
        broadcast({{QStringLiteral("type"), control::kModule},
                   {QStringLiteral("connected"), false},
                   {QStringLiteral("reason"), reason}},
                  false);
    });
    connect(&m_session, &session::ModuleSession::eventReceived, this,
            [this](const zu::wire::EventMessage &event) {
                // Stamped and encoded once, so that all clients that want the event see the same
                // time for it.
                broadcast(control::eventJson(event, QDateTime::currentMSecsSinceEpoch()), true);
            });
    connect(&m_session, &session::ModuleSession::errorOccurred, this, [this](const QString &message) {
        broadcast(
            {{QStringLiteral("type"), control::kModuleError}, {QStringLiteral("message"), message}},
            false);
    });
}

// Clients are detached and the lock released while the runner and the other members still exist.
ControlServer::~ControlServer()
{
    close();
}

// --- the socket and its lock ------------------------------------------------

bool ControlServer::takeLock(const QString &lockPath, QString *error, bool *heldByOther)
{
    *heldByOther = false;
    const QByteArray native = QFile::encodeName(lockPath);
    // Never through a symbolic link, and not truncated before it is held:
    // what is found there is only written once it proves to be our lock.
    const int fd = ::open(native.constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kLockMode);
    if (fd < 0) {
        // Saved first, as building the message may change errno.
        const int why = errno;
        *error =
            why == ELOOP
                ? QStringLiteral("the lock file %1 is a symbolic link; not following it")
                      .arg(lockPath)
                : QStringLiteral("cannot open the lock file %1: %2").arg(lockPath, errnoText(why));
        return false;
    }
    // Tests the open descriptor and not the path, so the file tested is the very one that gets
    // locked. A second hard link is refused because the pid written below would overwrite a file
    // that is also known by another name.
    struct stat locked = {};
    if (::fstat(fd, &locked) != 0 || !S_ISREG(locked.st_mode) || locked.st_uid != ::geteuid() ||
        locked.st_nlink != 1) {
        ::close(fd);
        *error = QStringLiteral("the lock file %1 is not a plain file of this user's; not "
                                "using it")
                     .arg(lockPath);
        return false;
    }
    // Does not wait: a lock held elsewhere fails at once with EWOULDBLOCK. The kernel drops the
    // lock with the last descriptor for it, so a daemon that crashes leaves a file behind but no
    // lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        char text[kPidTextBytes] = {};
        // What the holder wrote about itself, only for the message. It may be empty when the
        // holder has locked but not written yet, and the pid is then left out.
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
            *error = QStringLiteral("cannot lock %1: %2").arg(lockPath, errnoText(why));
        }
        return false;
    }
    // A daemon that stopped may have removed the file between open() and
    // flock(): the lock then guards nothing, so try again on the new file.
    struct stat current = {};
    if (::lstat(native.constData(), &current) != 0 || locked.st_ino != current.st_ino ||
        locked.st_dev != current.st_dev) {
        ::close(fd);
        // Starts over with a fresh open(); the retries end once the file locked and the file at
        // the path are the same inode on the same device.
        return takeLock(lockPath, error, heldByOther);
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    // Emptied before writing, or a shorter pid would leave digits of the last one: "812\n" written
    // over "40321\n" would read "812\n1\n".
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) < 0) {
        // The pid only makes the refusal of a second daemon more telling.
    }
    // The descriptor stays open for as long as the socket is served, since closing it gives up the
    // lock.
    m_lockFd = fd;
    m_lockPath = lockPath;
    return true;
}

void ControlServer::releaseLock()
{
    // Makes a second call do nothing, as when close() runs by hand and then from the destructor.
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
    // Set before anything can fail: takeLock() names it in its message, and close() later removes
    // the socket by it.
    m_path = path;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        // mkpath() also creates missing parents, but only the folder itself gets its mode set; the
        // parents are left to checkFolder() to judge.
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("cannot create the folder %1").arg(folder);
            return ListenResult::Failed;
        }
        ::chmod(QFile::encodeName(folder).constData(), kFolderMode);
    }
    // Comes before the lock, because taking the lock creates a file in that folder.
    if (!checkFolder(folder, error))
        return ListenResult::Failed;

    bool heldByOther = false;
    if (!takeLock(path + QStringLiteral(".lock"), error, &heldByOther))
        return heldByOther ? ListenResult::AlreadyServed : ListenResult::Failed;

    const QByteArray native = QFile::encodeName(path);
    struct stat existing = {};
    // lstat() and not stat(), so a symbolic link at the path counts as no socket and is left
    // alone, whatever it points to.
    if (::lstat(native.constData(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *error = QStringLiteral("%1 exists and is no socket; not replacing it").arg(path);
            releaseLock();
            return ListenResult::Failed;
        }
        // Holding the lock, this process is the only daemon for the socket:
        // the one before it is gone.
        ::unlink(native.constData());
        emit logMessage(QStringLiteral("replaced the control socket %1, left behind by a daemon "
                                       "that is gone")
                            .arg(path));
    }
    if (!listenOn(path, error)) {
        // Without this the lock would stay with a process that serves nothing and keep other
        // daemons off the port.
        releaseLock();
        return ListenResult::Failed;
    }
    return ListenResult::Listening;
}

// The listening socket, by hand rather than through QLocalServer, which
// closes it for good when accept() fails for want of a descriptor.
bool ControlServer::listenOn(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // One byte has to remain for the closing zero. With the 108 bytes Linux gives sun_path, a path
    // of 107 bytes fits and one of 108 is refused.
    if (size_t(native.size()) >= sizeof(address.sun_path)) {
        *error = QStringLiteral("cannot listen on %1: the path is longer than a socket's may be "
                                "(%2 bytes)")
                     .arg(path)
                     .arg(sizeof(address.sun_path) - 1);
        return false;
    }
    // The zero after the path comes from the address having been cleared above.
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    // Non-blocking, because onAcceptable() accepts until nothing is left, and a blocking accept()
    // would then halt the event loop. Close-on-exec keeps the socket out of programs the daemon
    // may start.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, errnoText(errno));
        return false;
    }
    // The folder is this user's alone, so that nobody reaches the socket
    // before its mode is set.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        ::chmod(native.constData(), kSocketMode) != 0 || ::listen(fd, kListenBacklog) != 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, errnoText(errno));
        ::close(fd);
        ::unlink(native.constData());
        return false;
    }
    m_listenFd = fd;
    rlimit limit = {};
    // An unlimited or unreadable limit becomes INT_MAX, which in effect turns off the reserve test
    // in onAcceptable(). It is read once, so a limit changed later goes unnoticed.
    m_descriptorLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(INT_MAX)
                            ? int(limit.rlim_cur)
                            : INT_MAX;
    // Held only to be given up: when descriptors run out, onAcceptable() closes it to have one for
    // telling a client so. If it cannot be opened it is -1, and accepting pauses instead.
    m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Fires again for as long as connections wait, so the ones beyond kAcceptsPerTurn are not
    // forgotten.
    m_acceptNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &ControlServer::onAcceptable);
    return true;
}

void ControlServer::close()
{
    // A copy of the keys, since the loop takes the entries out of m_clients.
    const QList<QLocalSocket *> sockets = m_clients.keys();
    for (QLocalSocket *socket : sockets) {
        // Taken out first, so that completions set off by the next two calls find no client to
        // answer.
        Client client = m_clients.take(socket);
        m_runner.cancel(client.frontEnd);
        m_session.detach(client.frontEnd);
        // Done before abort(), whose disconnected signal would otherwise come back into
        // onDisconnected().
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    if (m_listenFd >= 0) {
        // Goes before the descriptor is closed, or it would watch a number that is invalid or
        // already belongs to another file.
        delete m_acceptNotifier;
        m_acceptNotifier = nullptr;
        m_acceptPause.stop();
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(QFile::encodeName(m_path).constData());
    }
    if (m_spareFd >= 0) {
        ::close(m_spareFd);
        m_spareFd = -1;
    }
    // Comes last, after the socket file has been removed. Released earlier, a new daemon could
    // have its own socket at the path by then, and the unlink above would delete that one.
    releaseLock();
}

// --- clients ----------------------------------------------------------------

void ControlServer::onAcceptable()
{
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int why = errno;
            // These concern one call or one connection that went away while waiting, not the
            // listening socket, so the next is tried.
            if (why == EINTR || why == ECONNABORTED)
                continue;
            // The queue is empty, which is how this loop usually ends.
            if (why == EAGAIN || why == EWOULDBLOCK)
                return;
            // EMFILE is this process's limit, ENFILE the whole system's. In both cases the
            // connection stays in the queue, so doing nothing would bring the notifier back for it
            // at once.
            if ((why == EMFILE || why == ENFILE) && m_spareFd >= 0) {
                // The spare descriptor makes room for the client just long
                // enough to tell it so.
                ::close(m_spareFd);
                const int refused =
                    ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                // The waiting client left before the second accept(), so there is nobody to
                // refuse. errno is read here, before any other call can change it.
                const bool gone = refused < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                if (refused >= 0)
                    turnAway(refused, QStringLiteral("the daemon has no descriptor left for "
                                                     "another client (%1)")
                                          .arg(errnoText(why)));
                // Reopened only after turnAway() has closed the client's descriptor, as that is
                // the one it needs. If another process was quicker it becomes -1 and the code
                // falls through to the pause.
                m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (m_spareFd >= 0 && refused >= 0)
                    continue;
                if (m_spareFd >= 0 && gone)
                    return;
            }
            // Nothing to make room with: try again in a moment rather than
            // spin on the connection that waits.
            logRefusal(QStringLiteral("cannot accept a control client: %1; accepting again in %2 "
                                      "ms")
                           .arg(errnoText(why))
                           .arg(control::kAcceptPauseMs));
            // Left on, it would fire on every turn for the same waiting connection and keep the
            // daemon busy; m_acceptPause turns it on again.
            m_acceptNotifier->setEnabled(false);
            m_acceptPause.start(control::kAcceptPauseMs);
            return;
        }
        // Descriptors are handed out lowest first: this one's number says
        // that all below it are taken.
        if (fd >= m_descriptorLimit - control::kDescriptorReserve) {
            // With a limit of 1024 and a reserve of 16, descriptor 1007 is the last one given to a
            // client and 1008 is turned away.
            turnAway(fd, QStringLiteral("the daemon has no descriptor left for another client "
                                        "(it keeps %1 for itself)")
                             .arg(control::kDescriptorReserve));
            continue;
        }
        if (m_clients.size() >= control::kMaxClients) {
            turnAway(fd, QStringLiteral("the daemon serves %1 clients already; try again once "
                                        "one has gone")
                             .arg(control::kMaxClients));
            continue;
        }
        auto *socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            // The socket owns the descriptor only once it has taken it, so after a failure it has
            // to be closed here as well.
            delete socket;
            ::close(fd);
            continue;
        }
        addClient(socket);
    }
}

// Tells a client it is not served, in one error line, and closes it.
void ControlServer::turnAway(int fd, const QString &why)
{
    // Takes over `fd` and closes it whether or not the line went out. It is written straight to
    // the descriptor, without a QLocalSocket, as no client exists for it.
    const QByteArray line = control::encode(
        {{QStringLiteral("type"), control::kError}, {QStringLiteral("message"), why}});
    // A fresh connection's buffer takes the line whole; if not, it is only
    // the explanation that is lost.
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    logRefusal(QStringLiteral("refused a client: %1").arg(why));
}

// A refusal's log line, within control::kMaxRefusalLogsPerMinute a minute.
void ControlServer::logRefusal(const QString &line)
{
    // What the log lets through comes back by its lineLogged signal, which the constructor passes
    // on as logMessage.
    m_refusalLog.add(line);
}

// Gives the text by which a client's requests and commands are audited, such as "control client 3
// (uid 1000, pid 4242, zuhost watch)". Each part that cannot be had is left out, down to "control
// client 3" alone.
QString ControlServer::peerOrigin(const QString &label, int fd)
{
    QString origin = QStringLiteral("control ") + label;
    ucred peer = {};
    socklen_t size = sizeof(peer);
    // The kernel recorded these when the client connected, so they do not rest on anything the
    // client says about itself.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return origin;
    origin += QStringLiteral(" (uid %1, pid %2").arg(peer.uid).arg(peer.pid);
    // The socket is this user's alone: the client is this user's (or
    // root's) and its command line is readable while it runs.
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(peer.pid));
    // Fails when the process has already ended; uid and pid then stand alone.
    if (commandLine.open(QIODevice::ReadOnly)) {
        QByteArray words = commandLine.read(kMaxCommandLineBytes);
        // The kernel separates the arguments with zero bytes and ends the last one with another.
        // The trailing ones are cut first, so that "zuhost\0watch\0" becomes "zuhost watch" with
        // no space at the end.
        while (words.endsWith('\0'))
            words.chop(1);
        words.replace('\0', ' ');
        if (!words.isEmpty())
            origin += QStringLiteral(", ") + session::CommandAudit::peerText(QString::fromLocal8Bit(words));
    }
    return origin + QLatin1Char(')');
}

void ControlServer::addClient(QLocalSocket *socket)
{
    Client client;
    client.socket = socket;
    // The counter only goes up, so a number in the log is not used again for a later client of
    // this server.
    const QString label = QStringLiteral("client %1").arg(++m_lastClient);
    client.frontEnd = m_session.attach(label);
    client.origin = peerOrigin(label, int(socket->socketDescriptor()));
    // Stores a copy; from here on the entry in m_clients is the client, and changes to the local
    // would be lost.
    m_clients.insert(socket, client);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
    // The first line the client gets, sent before any of its own messages is read. It includes the
    // module's state, so a client that joins late need not wait for the next change.
    send(m_clients[socket], {{QStringLiteral("type"), control::kHello},
                             {QStringLiteral("protocol"), control::kProtocolVersion},
                             {QStringLiteral("daemon"),
                              QStringLiteral("zuhost %1").arg(QStringLiteral(GORVY_VERSION))},
                             {QStringLiteral("port"), int(m_session.server().serverPort())},
                             {QStringLiteral("module"), control::moduleJson(m_session.server())}});
    // Bytes already buffered before readyRead was connected would raise no signal of their own. If
    // the hello cost the client its place, onReadyRead() finds no entry and returns.
    if (socket->bytesAvailable() > 0)
        onReadyRead(socket);
}

void ControlServer::onReadyRead(QLocalSocket *socket)
{
    auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    it->reader.append(socket->readAll());
    for (;;) {
        // Looked up anew each round, because handling a message can drop the client and with it
        // the entry and its reader. The socket pointer itself stays valid, as the socket is only
        // deleted later, from the event loop.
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
            // Leads to onDisconnected(), which removes the entry, so `it` is no longer valid after
            // this.
            socket->abort();
            return;
        // The reader has already stepped past the line, so the client gets an error without an id
        // and the connection goes on.
        case control::LineReader::Invalid:
            send(*it,
                 {{QStringLiteral("type"), control::kError}, {QStringLiteral("message"), error}});
            continue;
        case control::LineReader::Message:
            handleMessage(*it, message);
            continue;
        }
    }
}

// `client` is the entry in m_clients itself, so the counters and flags changed here are the ones
// that completions see later.
void ControlServer::handleMessage(Client &client, const QJsonObject &message)
{
    const QString type = control::typeOf(message);
    if (type == control::kRequest) {
        quint64 id = 0;
        session::ModuleRequest request;
        QString error;
        if (!control::requestFromJson(message, id, request, &error)) {
            // The id goes back as it was sent and not from the local, which is still 0 when the id
            // itself was what failed.
            send(client, {{QStringLiteral("type"), control::kError},
                          {QStringLiteral("id"), message.value(QStringLiteral("id"))},
                          {QStringLiteral("message"), error}});
            return;
        }
        // Requests and commands share this count, so both kinds together stay within the limit.
        if (client.unanswered >= control::kMaxUnansweredRequests) {
            send(client, {{QStringLiteral("type"), control::kError},
                          {QStringLiteral("id"), message.value(QStringLiteral("id"))},
                          {QStringLiteral("message"),
                           QStringLiteral("%1 requests of this client wait for their results "
                                          "already; send more once they have come")
                               .arg(control::kMaxUnansweredRequests)}});
            return;
        }
        // Raised before the request is submitted, so that the completion has something to take
        // back however soon it runs.
        ++client.unanswered;
        QPointer<QLocalSocket> socket = client.socket;
        // Logged through the session, which outlives this server.
        session::ModuleSession *session = &m_session;
        m_session.submit(
            client.frontEnd, request,
            [this, session, socket, id, request, origin = client.origin](const session::RequestOutcome &o) {
                // Null once the socket is deleted. The sockets are children of this server, so
                // this also keeps `this` from being used after the server has ended; the lookup
                // below covers a client that has left while its socket still awaits deletion.
                if (socket) {
                    const auto it = m_clients.find(socket.data());
                    if (it != m_clients.end()) {
                        // Counted down before sending, since send() may drop the client and remove
                        // this entry.
                        --it->unanswered;
                        send(*it, control::resultJson(id, o));
                    }
                }
                // Outside the test for the client, so a request whose sender has gone is still
                // passed to the audit; `origin` was copied for that.
                session->audit().requestDone(origin, request, o, session->server().description());
            });
        return;
    }
    if (type == control::kBegin || type == control::kEnd) {
        // A refused mark changes nothing: neither the depth here nor the session's batch.
        if (m_session.queuedMarks(client.frontEnd) >= control::kMaxWaitingMarks) {
            send(client, {{QStringLiteral("type"), control::kError},
                          {QStringLiteral("message"),
                           QStringLiteral("%1 begin and end marks of this client wait already; "
                                          "send more once its requests have been answered")
                               .arg(control::kMaxWaitingMarks)}});
            return;
        }
        if (type == control::kBegin) {
            // Kept beside the session's own batch so that runCommand() can tell whether this
            // client has one open.
            ++client.batchDepth;
            m_session.beginBatch(client.frontEnd);
        } else {
            // An end without a begin leaves the depth at 0. At -1, the next begin would bring it
            // to 0 and a command after it would be run as if outside a batch.
            client.batchDepth = qMax(0, client.batchDepth - 1);
            m_session.endBatch(client.frontEnd);
        }
        return;
    }
    if (type == control::kCommand) {
        runCommand(client, message);
        return;
    }
    if (type == control::kEvents) {
        // Anything but a plain true, a missing "on" included, turns events off. No answer is sent.
        client.wantsEvents = message.value(QStringLiteral("on")).toBool();
        return;
    }
    if (type == control::kStatus) {
        // "batch" tells whether any client holds one, not this client in particular; a holder of 0
        // means nobody does.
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

void ControlServer::refuse(Client &client, const QJsonValue &id, const QString &why)
{
    send(client, {{QStringLiteral("type"), control::kError},
                  {QStringLiteral("id"), id},
                  {QStringLiteral("message"), why}});
}

// A command of the request core, run on the client's own front-end: inside
// the client's batch when it holds one (a -c list stays whole, and the run
// adds no marks that would wait on that batch), else in a batch of its own.
void ControlServer::runCommand(Client &client, const QJsonObject &message)
{
    // Kept as it was sent, so that a refusal can name the message even when its id is not a valid
    // one.
    const QJsonValue idValue = message.value(QStringLiteral("id"));
    quint64 id = 0;
    core::Command command;
    core::RunOptions options;
    QString error;
    if (!control::commandFromJson(message, id, command, options, &error)) {
        refuse(client, idValue, error);
        // There is no parsed command to audit yet, so the message text itself is given, without
        // the newline that encode() adds.
        m_session.audit().commandRefused(client.origin, control::encode(message).trimmed(),
                                         core::refused(core::Status::BadRequest, error));
        return;
    }
    QString busy;
    if (client.commandRunning)
        busy = QStringLiteral("a command of this client runs already; send the next once its "
                              "reply has come");
    else if (client.unanswered >= control::kMaxUnansweredRequests)
        busy = QStringLiteral("%1 requests of this client wait for their results already; send "
                              "more once they have come")
                   .arg(control::kMaxUnansweredRequests);
    if (!busy.isEmpty()) {
        refuse(client, idValue, busy);
        // This command did parse, so it is audited as a command, with the refusal as its reply.
        m_session.audit().commandDone(client.origin, command,
                                      core::refused(core::Status::BadRequest, busy),
                                      m_session.server().description());
        return;
    }
    ++client.unanswered;
    client.commandRunning = true;
    // commandFromJson() replaced the options whole, so the origin is set after it and comes from
    // the daemon's own knowledge of the client, not from the message.
    options.origin = client.origin;
    QPointer<QLocalSocket> socket = client.socket;
    // A depth of 1 or more means the client has a batch open, and the run then joins it.
    m_runner.runOn(client.frontEnd, client.batchDepth > 0, command, options,
                   [this, socket, id](const core::Reply &reply) {
                       if (!socket)
                           return;
                       const auto it = m_clients.find(socket.data());
                       if (it == m_clients.end())
                           return;
                       --it->unanswered;
                       // Cleared before the reply goes out, so that the client may send its next
                       // command as soon as it has read this one.
                       it->commandRunning = false;
                       send(*it, control::replyJson(id, reply));
                   });
}

void ControlServer::onDisconnected(QLocalSocket *socket)
{
    // Nothing to do when the entry was already taken, as in close().
    if (!m_clients.contains(socket))
        return;
    const Client client = m_clients.take(socket);
    // Read while the front-end is still attached, for the log line below.
    const QString label = m_session.label(client.frontEnd);
    // The runner lets go of its command first, since that command runs on the front-end which
    // detach() then takes away.
    m_runner.cancel(client.frontEnd);
    const int dropped = m_session.detach(client.frontEnd);
    if (dropped > 0)
        emit logMessage(
            QStringLiteral("%1 went away with %2 %3 unanswered")
                .arg(label)
                .arg(dropped)
                .arg(dropped == 1 ? QStringLiteral("request") : QStringLiteral("requests")));
    // This runs inside the socket's own disconnected signal, and often below a readyRead handler
    // that still uses the pointer, so deleting it here would pull it from under them.
    socket->deleteLater();
}

void ControlServer::send(Client &client, const QJsonObject &message)
{
    // A client that has too much unread is dropped on the spot: abort() leads to onDisconnected(),
    // so `client` may no longer be in m_clients when this returns.
    if (!write(client, control::encode(message)))
        dropUnread(client.socket);
}

void ControlServer::broadcast(const QJsonObject &message, bool eventsOnly)
{
    // Encoded once for all the clients, not once for each.
    const QByteArray line = control::encode(message);
    // Dropped after the loop: an aborted socket leaves m_clients at once.
    QList<QLocalSocket *> unread;
    for (Client &client : m_clients) {
        // Module state and errors go to everyone; with eventsOnly set, a client that has not asked
        // for events is passed over before anything is written.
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
    // Counts as success although nothing is sent: a connection that is already closing is not one
    // that fails to read, and should not be dropped and logged as such.
    if (client.socket->state() != QLocalSocket::ConnectedState)
        return true;
    // What the kernel refused before may fit now; what it takes is not left
    // unread.
    if (client.socket->bytesToWrite() > control::kMaxUnreadBytes)
        client.socket->flush();
    // Tests what waits before `line` is added, so the backlog may pass the bound by one line. With
    // 4194304 bytes waiting the line is still taken, with 4194305 it is not.
    if (client.socket->bytesToWrite() > control::kMaxUnreadBytes)
        return false;
    // Written at once, not on the event loop's next pass.
    session::writeNow(*client.socket, client.socket->socketDescriptor(), line);
    return true;
}

void ControlServer::dropUnread(QLocalSocket *socket)
{
    // The client may have gone since broadcast() put its socket on the list.
    const auto it = m_clients.constFind(socket);
    if (it == m_clients.constEnd())
        return;
    // Logged before the abort, which removes the entry the label is read from.
    emit logMessage(QStringLiteral("%1 leaves more than %2 bytes unread; closing its connection")
                        .arg(m_session.label(it->frontEnd))
                        .arg(control::kMaxUnreadBytes));
    socket->abort(); // disconnected: onDisconnected() takes the client away
}

} // namespace control
