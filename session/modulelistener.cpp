/*
 * Runs the host side of a framed TCP protocol with a single peer at a time. Bytes from the
 * accepted socket go into m_decoder, processMessages() takes complete messages out, and
 * handleMessage() routes them to the Hello, Reply or Event handler. Requests go the other way
 * through send(), which files them in m_pending and m_order until a Reply, or the end of the
 * connection, removes them. Nothing can be sent until a Hello with the right version has set
 * m_greeted. While the listener lives, connections that got the slot are torn down in
 * dropConnection(), which also fails what was still unanswered.
 */
#include "session/modulelistener.h"

#include "session/socketwrite.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

using namespace zu::wire;

namespace session {

namespace {

// Gives a readable name for error texts. A value outside the listed types falls through to two hex
// digits, so 11 becomes "type 0x0b".
QString typeName(quint8 type)
{
    switch (type) {
    case Hello:
        return QStringLiteral("Hello");
    case Reply:
        return QStringLiteral("Reply");
    case Event:
        return QStringLiteral("Event");
    case Read:
        return QStringLiteral("Read");
    case Write:
        return QStringLiteral("Write");
    case Describe:
        return QStringLiteral("Describe");
    case Ping:
        return QStringLiteral("Ping");
    }
    return QStringLiteral("type 0x%1").arg(type, 2, 16, QLatin1Char('0'));
}

// Used when a message had a valid size but its body did not parse. The framing is still intact
// then, so the handlers report this text and go on with the next message instead of closing the
// connection.
QString malformed(quint8 type, const QByteArray &body)
{
    return QStringLiteral("malformed %1 from the module (%2 body bytes): a field overruns "
                          "the body or bytes trail behind the last field")
        .arg(typeName(type))
        .arg(body.size());
}

// Closes a connection so that the peer sees a reset, not an end of stream:
// a module reconnects at once only after a host that ended in order.
void resetConnection(QTcpSocket *socket)
{
    // The linger option must be set before abort(), which closes the descriptor. Linger switched
    // on with a time of 0 makes that close send a reset and discard unsent data. Without a
    // descriptor (-1) only the abort remains to be done.
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        const linger hard{1, 0};
        ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    socket->abort();
}

} // namespace

ModuleListener::ModuleListener(QObject *parent)
    : ModuleLink(parent)
    , m_server(new QTcpServer(this))
{
    // Send times are read from this clock and subtracted from later readings, so it must run
    // before the first request and must not be restarted while requests are pending.
    m_clock.start();
    // Registration lets these types travel through queued signal connections.
    qRegisterMetaType<zu::wire::ReplyMessage>();
    qRegisterMetaType<zu::wire::EventMessage>();
    connect(m_server, &QTcpServer::newConnection, this, &ModuleListener::onNewConnection);
    m_helloTimer.setSingleShot(true);
    m_helloTimer.setInterval(kHelloTimeoutMs);
    // The conditions are tested again on expiry, so a timeout that comes after the Hello or after
    // the connection has gone does nothing.
    connect(&m_helloTimer, &QTimer::timeout, this, [this] {
        if (m_socket && !m_greeted)
            dropConnection(QStringLiteral("no Hello within %1 ms").arg(kHelloTimeoutMs));
    });
    m_probeTimer.setSingleShot(true);
    m_probeTimer.setInterval(kProbeTimeoutMs);
    // A probe id of 0 means the ping was answered or its connection has already been dropped, so
    // there is nothing left to cut off.
    connect(&m_probeTimer, &QTimer::timeout, this, [this] {
        if (m_probeId != 0)
            dropConnection(QStringLiteral("the module did not answer a ping within %1 ms")
                               .arg(kProbeTimeoutMs));
    });
    connect(m_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        reportError(QStringLiteral("accepting a connection failed: %1")
                        .arg(m_server->errorString()));
    });
}

// Ends outstanding submissions as ModuleLost through closeLink(), without going through
// dropConnection(), so moduleLost and requestFailed are not emitted here. The socket is
// disconnected from this object before the abort, because abort() emits disconnected and
// onDisconnected() must not run during destruction.
ModuleListener::~ModuleListener()
{
    Outcome closed;
    closed.kind = Outcome::ModuleLost;
    closed.error = QStringLiteral("module lost: the host's listener was closed");
    closeLink(closed);
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

// The address and port are stored before the attempt, so that listenFailure() can name them when
// it fails.
bool ModuleListener::listen(const QHostAddress &address, quint16 port)
{
    m_listenAddress = address;
    m_listenPort = port;
    return m_server->listen(address, port);
}

void ModuleListener::close()
{
    m_server->close();
}

bool ModuleListener::isListening() const
{
    return m_server->isListening();
}

QHostAddress ModuleListener::serverAddress() const
{
    return m_server->serverAddress();
}

quint16 ModuleListener::serverPort() const
{
    return m_server->serverPort();
}

QString ModuleListener::errorString() const
{
    return m_server->errorString();
}

QString ModuleListener::listenFailure(const HolderCheck &heldBy) const
{
    const QString where = QStringLiteral("%1:%2").arg(m_listenAddress.toString()).arg(m_listenPort);
    // Only an occupied port has a holder to ask about; other failures, such as an address this
    // machine does not have, are reported in the server's own words.
    if (m_server->serverError() != QAbstractSocket::AddressInUseError)
        return QStringLiteral("cannot listen on %1: %2").arg(where, errorString());
    if (heldBy) {
        const QString line = heldBy(where);
        if (!line.isEmpty())
            return line;
    }
    return QStringLiteral("cannot listen on %1: it is in use by another program, not a zuhost "
                          "daemon")
        .arg(where);
}

// m_peer keeps its text after a drop, because dropConnection() still uses it in its notice, so the
// socket decides whether there is a peer to report.
QString ModuleListener::modulePeer() const
{
    return m_socket ? m_peer : QString();
}

// --- connection -----------------------------------------------------------

void ModuleListener::onNewConnection()
{
    // One newConnection signal can stand for several waiting connections, so the queue is emptied
    // here. If two wait and the slot is free, the first takes it and the second is refused.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QString peer =
            QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
        if (m_socket) {
            emit notice(QStringLiteral("refused a connection from %1: the module at %2 is "
                                       "still connected (one module at a time)")
                            .arg(peer, m_peer));
            // Told why, then closed once the Goodbye is written; a module
            // that reads it backs off rather than coming straight back.
            sendGoodbyeAndClose(socket, zu::wire::Refused,
                                QStringLiteral("this host already serves the module at %1 "
                                               "(one module at a time)")
                                    .arg(m_peer));
            // The connection holding the slot may be dead without anyone having noticed. The ping
            // finds out, so that a later attempt by the refused peer can succeed.
            probeHeldModule();
            continue;
        }
        // The slot is taken from here on, but m_greeted stays false until the Hello, so requests
        // are still turned down.
        m_socket = socket;
        m_peer = peer;
        // The decoder is shared by successive connections; bytes left from an earlier one would
        // shift the message boundaries of this one.
        m_decoder.reset();
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        // Started before buffered input is served below, so that a Hello already waiting there
        // stops a running timer.
        m_helloTimer.start();
        // channelReadyRead, unlike readyRead, comes again while a slot
        // inside it waits for a reply (a nested event loop): messages are
        // served inside it, without a pass of the event loop in between.
        connect(socket, &QTcpSocket::channelReadyRead, this, &ModuleListener::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &ModuleListener::onDisconnected);
        // Anything already buffered (a Hello sent at once) is served now.
        if (socket->bytesAvailable() > 0)
            onReadyRead();
    }
}

// The refused socket never becomes m_socket and looks after itself: its handlers have the socket
// as their context, and it deletes itself once disconnected. The held module's decoder and pending
// requests are not touched.
void ModuleListener::sendGoodbyeAndClose(QTcpSocket *socket, quint8 kind, const QString &reason)
{
    // What the peer sent is dropped: unread bytes would make the close a
    // reset, which can cost the peer the Goodbye.
    socket->readAll();
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    // Deletion is deferred, so the socket still exists for the timer below even if disconnected is
    // emitted during disconnectFromHost().
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QByteArray bytes;
    zu::wire::appendMessage(bytes, zu::wire::encodeGoodbye({kind, reason}));
    socket->write(bytes);
    socket->disconnectFromHost(); // once the Goodbye is written
    // A peer that does not take it in time is cut off.
    QTimer::singleShot(kGoodbyeLingerMs, socket, [socket] { socket->abort(); });
}

// Does nothing before the Hello, when m_helloTimer already limits the wait, or while a ping is
// out, so repeated attempts by other peers do not extend the deadline. handleReply() clears
// m_probeId and stops the timer.
void ModuleListener::probeHeldModule()
{
    // Another peer wants the slot: make sure the module holding it is alive.
    if (!m_greeted || m_probeId != 0)
        return;
    m_probeId = sendPing();
    if (m_probeId != 0)
        m_probeTimer.start();
}

void ModuleListener::readAvailable()
{
    if (m_socket && m_socket->bytesAvailable() > 0)
        m_decoder.append(m_socket->readAll());
}

void ModuleListener::onReadyRead()
{
    readAvailable();
    processMessages();
}

// Also runs inside disconnectModule() while that waits for the peer to close, which is the
// m_closing case.
void ModuleListener::onDisconnected()
{
    // Serve what arrived before the close first, then fail the rest.
    readAvailable();
    processMessages();
    // A slot run by a message just served, or a fatal size error, may already have dropped the
    // connection.
    if (!m_socket)
        return;
    if (m_closing) {
        dropConnection(QStringLiteral("the host closed the connection"), false);
        return;
    }
    // Bytes still in the decoder after processMessages() belong to a message whose remainder can
    // no longer come.
    if (m_decoder.buffered() > 0)
        reportError(QStringLiteral("the connection ended inside a message (%1 bytes of it "
                                   "received)")
                        .arg(m_decoder.buffered()));
    dropConnection(QStringLiteral("the module closed the connection"), false);
}

// Handling a message runs slots, which may drop the connection or re-enter this method through a
// nested event loop. The socket is therefore compared before another message is taken: once the
// slot is empty or held by another socket, this loop stops and leaves the decoder alone.
void ModuleListener::processMessages()
{
    QTcpSocket *const socket = m_socket;
    while (socket && m_socket == socket) {
        KMRPacket packet;
        QString error;
        const StreamDecoder::Result result = m_decoder.next(packet, &error);
        if (result == StreamDecoder::NeedMore)
            return;
        // Unlike a malformed body, a bad size leaves no way to tell where the next message starts,
        // so the connection has to end.
        if (result == StreamDecoder::Fatal) {
            const QString reason =
                QStringLiteral("unusable message size from the module (%1): the stream "
                               "cannot be resynchronised, closing the connection")
                    .arg(error);
            reportError(reason);
            dropConnection(reason);
            return;
        }
        handleMessage(packet);
    }
}

// Takes the connection state apart first and emits signals last. A slot that sends from
// requestFailed finds no module and gets 0, and a request made on a newer connection is not swept
// up with the old ones. The module's name and description are kept after the loss.
void ModuleListener::dropConnection(const QString &reason, bool reset)
{
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    m_closing = false;
    m_helloTimer.stop();
    m_probeTimer.stop();
    m_probeId = 0;
    // Must come before the abort, whose disconnected signal would otherwise lead back into
    // onDisconnected().
    socket->disconnect(this);
    if (reset)
        resetConnection(socket);
    else
        socket->abort();
    // This may be running inside a signal of that very socket, so it cannot be deleted on the
    // spot.
    socket->deleteLater();
    m_decoder.reset();

    const bool wasGreeted = m_greeted;
    m_greeted = false;
    // The hash has no order, so the list sets the order of failure: requests 5, 6 and 7 fail as 5,
    // 6, 7. Both containers are copied and cleared before the first signal.
    const QList<quint32> failed = m_order;
    const QHash<quint32, Pending> pending = m_pending;
    m_order.clear();
    m_pending.clear();
    Outcome lost;
    lost.kind = Outcome::ModuleLost;
    lost.error = QStringLiteral("module lost: %1").arg(reason);
    // Requests sent directly, and submitted ones that timed out, have a linkId of 0 and get only
    // requestFailed. moduleLost follows after the whole list has been reported.
    for (quint32 id : failed) {
        emit requestFailed(id, reason);
        if (const RequestId linkId = pending.value(id).linkId)
            complete(linkId, lost);
    }
    if (wasGreeted)
        emit moduleLost(reason);
    else
        emit notice(QStringLiteral("the connection from %1 ended before its Hello: %2")
                        .arg(m_peer, reason));
}

// Blocks the caller while it waits, and serves incoming messages meanwhile, so slots can run
// before it returns. Normally onDisconnected() does the teardown during the wait.
void ModuleListener::disconnectModule()
{
    if (!m_socket)
        return;
    QTcpSocket *const socket = m_socket;
    // Half-close: the module reads the end of the stream and closes its
    // side; what it still sends meanwhile is read, so that nothing unread
    // turns the close into a reset.
    m_closing = true;
    // Queued requests have to leave before the shutdown below, after which the socket accepts no
    // more output.
    socket->flush();
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->waitForDisconnected(kOrderlyCloseTimeoutMs);
    // Still holding the same socket means the wait ended without onDisconnected() having cleaned
    // up, for example because the module did not close in time.
    if (m_socket == socket)
        dropConnection(QStringLiteral("the host closed the connection"), false);
}

// --- incoming messages ----------------------------------------------------

void ModuleListener::handleMessage(const KMRPacket &packet)
{
    if (packet.type == Hello) {
        handleHello(packet.body);
        return;
    }
    // Request types such as Read or Ping are also reported as unknown here, since they travel only
    // from host to module. The message has been taken out whole, so the stream continues.
    if (packet.type != Reply && packet.type != Event) {
        reportError(QStringLiteral("unknown message type 0x%1 from the module (%2 body bytes), "
                                   "ignored")
                        .arg(packet.type, 2, 16, QLatin1Char('0'))
                        .arg(packet.body.size()));
        return;
    }
    if (!m_greeted) {
        reportError(QStringLiteral("%1 from the module before its Hello, ignored")
                        .arg(typeName(packet.type)));
        return;
    }
    if (packet.type == Reply)
        handleReply(packet.body);
    else
        handleEvent(packet.body);
}

// A malformed Hello leaves m_greeted false and the Hello timer running, so the peer may still send
// a good one before the deadline.
void ModuleListener::handleHello(const QByteArray &body)
{
    if (m_greeted) {
        reportError(QStringLiteral("a second Hello from the module, ignored"));
        return;
    }
    HelloMessage hello;
    if (!parseHello(body, hello)) {
        reportError(malformed(Hello, body));
        return;
    }
    if (hello.version != kProtocolVersion) {
        const QString reason = QStringLiteral("the module speaks protocol version %1, this host "
                                              "speaks version %2")
                                   .arg(hello.version)
                                   .arg(kProtocolVersion);
        reportError(reason);
        // Dropped before m_greeted is set, so this ends in a notice and not in moduleLost.
        dropConnection(reason);
        return;
    }
    zu::ModuleDescription description;
    QString error;
    // An unreadable description is reported but does not keep the module out.
    if (!zu::ModuleDescription::fromJson(hello.description, description, &error))
        reportError(QStringLiteral("the module's Hello: %1").arg(error));
    // The state is complete before moduleConnected is emitted, so a slot on that signal can send
    // requests and read the description at once.
    m_greeted = true;
    m_helloTimer.stop();
    m_moduleName = hello.moduleName;
    m_moduleVersion = hello.version;
    m_description = description;
    m_descriptionJson = hello.description;
    emit moduleConnected();
}

void ModuleListener::handleReply(const QByteArray &body)
{
    ReplyMessage reply;
    if (!parseReply(body, reply)) {
        reportError(malformed(Reply, body));
        return;
    }
    // Replies under id 0 end here as well, because that id is never pending.
    const auto it = m_pending.constFind(reply.requestId);
    if (it == m_pending.constEnd()) {
        reportError(QStringLiteral("a Reply to request %1, which is not pending, ignored")
                        .arg(reply.requestId));
        return;
    }
    // Copied because the erase below invalidates the iterator, while the type, send time and
    // linkId are still needed.
    const Pending pending = *it;
    m_pending.erase(it);
    m_lastRoundTripNs = m_clock.nsecsElapsed() - pending.sentAtNs;
    // Any Reply to the ping counts, whatever its status: it shows that the module is alive.
    if (reply.requestId == m_probeId) {
        m_probeId = 0;
        m_probeTimer.stop();
    }
    // Order is checked but not enforced. With 5 and 6 pending, a Reply to 6 is reported, then
    // served as usual, and 5 stays pending.
    if (!m_order.isEmpty() && m_order.first() != reply.requestId)
        reportError(QStringLiteral("the Reply to request %1 came before the Reply to request %2")
                        .arg(reply.requestId)
                        .arg(m_order.first()));
    m_order.removeOne(reply.requestId);

    // The type noted at sending tells that this data is a description. The stored one is replaced
    // only if the new JSON parses, and before replyReceived, so slots see the new state.
    if (pending.type == Describe && reply.status == Ok) {
        zu::ModuleDescription description;
        QString error;
        if (zu::ModuleDescription::fromJson(reply.data, description, &error)) {
            m_description = description;
            m_descriptionJson = reply.data;
        } else {
            reportError(QStringLiteral("the module's Describe reply: %1").arg(error));
        }
    }

    // The request has already left m_pending and m_order, so a slot may send the next one from
    // here.
    emit replyReceived(reply);
    if (pending.linkId != 0) {
        Outcome outcome;
        outcome.kind = Outcome::Replied;
        outcome.reply = reply;
        outcome.roundTripNs = m_lastRoundTripNs;
        complete(pending.linkId, outcome);
    }
}

void ModuleListener::handleEvent(const QByteArray &body)
{
    EventMessage event;
    if (!parseEvent(body, event)) {
        reportError(malformed(Event, body));
        return;
    }
    emit eventReceived(event);
}

void ModuleListener::reportError(const QString &message)
{
    emit errorOccurred(message);
}

// --- requests -------------------------------------------------------------

quint32 ModuleListener::nextRequestId()
{
    // 0 is what a module answers a request under whose id it cannot read, so
    // the host never uses it.
    do {
        // Ids wrap around: after 4294967295 comes 0, which is skipped, then 1, or 2 if 1 is still
        // pending. An id in use must not be given out again, or its Reply would match the wrong
        // request.
        ++m_lastId;
    } while (m_lastId == 0 || m_pending.contains(m_lastId));
    return m_lastId;
}

// The common path of direct and submitted requests. It returns 0 and sets m_sendError when nothing
// was sent; a non-zero linkId ties the request to a submit() that must be completed.
quint32 ModuleListener::send(const Encoder &encode, RequestId linkId)
{
    if (!m_socket || !m_greeted) {
        m_sendError = QStringLiteral("no module connected");
        return 0;
    }
    // Replies that come while disconnectModule() waits are served, and the
    // requests their handlers send next go nowhere: the stream has ended.
    if (m_closing) {
        m_sendError = QStringLiteral("the connection to the module is being closed");
        return 0;
    }
    const quint32 id = nextRequestId();
    const KMRPacket packet = encode(id);
    QByteArray bytes;
    // Checked before the request is filed, so one that is too large leaves nothing pending; its id
    // is simply passed over.
    if (!appendMessage(bytes, packet)) {
        m_sendError = QStringLiteral("the request does not fit one message (%1 bytes at most)")
                          .arg(kMaxMessageSize);
        return 0;
    }
    // Filed before the bytes are written, so that the Reply finds its entry however soon it comes.
    // m_pending and m_order must hold the same ids.
    m_pending.insert(id, Pending{packet.type, linkId, m_clock.nsecsElapsed()});
    m_order.append(id);
    // On its way now: the reply's handler that sends the next request
    // waits for no pass of the event loop.
    writeNow(*m_socket, m_socket->socketDescriptor(), bytes);
    m_sendError.clear();
    return id;
}

// With a linkId of 0 the result comes only through signals, and no timeout applies.
quint32 ModuleListener::sendRead(quint32 componentId, const QString &objectName, qint32 meta)
{
    return send(readEncoder(componentId, objectName, meta), 0);
}

quint32 ModuleListener::sendWrite(quint32 componentId, const QString &objectName, qint32 meta,
                              const QByteArray &payload)
{
    return send(writeEncoder(componentId, objectName, meta, payload), 0);
}

quint32 ModuleListener::sendDescribe()
{
    return send([](quint32 id) { return encodeDescribe(IdMessage{id}); }, 0);
}

quint32 ModuleListener::sendPing()
{
    return send([](quint32 id) { return encodePing(IdMessage{id}); }, 0);
}

// The arguments are captured by value, so the encoder does not depend on the caller's references
// after this returns.
ModuleListener::Encoder ModuleListener::readEncoder(quint32 componentId, const QString &objectName,
                                            qint32 meta)
{
    return [=](quint32 id) { return encodeRead(ReadMessage{id, componentId, objectName, meta}); };
}

ModuleListener::Encoder ModuleListener::writeEncoder(quint32 componentId, const QString &objectName,
                                             qint32 meta, const QByteArray &payload)
{
    return [=](quint32 id) {
        return encodeWrite(WriteMessage{id, componentId, objectName, meta, payload});
    };
}

// Two ids are in play: the returned one identifies the submission to the caller, while wireId goes
// to the module and matches its Reply. The caller gets an id even when sending fails; that failure
// arrives as a NotSent outcome.
ModuleListener::RequestId ModuleListener::submit(const core::ModuleRequest &request,
                                                 Completion done)
{
    const RequestId id = track(std::move(done));
    if (!isPending(id))
        return id; // closing: completed already
    Encoder encode;
    switch (request.op) {
    case core::ModuleRequest::Read:
        encode = readEncoder(request.componentId, request.objectName, request.meta);
        break;
    case core::ModuleRequest::Write:
        encode = writeEncoder(request.componentId, request.objectName, request.meta,
                              request.payload);
        break;
    case core::ModuleRequest::Describe:
        encode = [](quint32 wireId) { return encodeDescribe(IdMessage{wireId}); };
        break;
    case core::ModuleRequest::Ping:
        encode = [](quint32 wireId) { return encodePing(IdMessage{wireId}); };
        break;
    }
    const quint32 wireId = send(encode, id);
    if (wireId == 0) {
        Outcome outcome;
        outcome.kind = Outcome::NotSent;
        outcome.error = m_sendError;
        completeSoon(id, outcome);
        return id;
    }
    // A negative timeout sets no limit; 0 expires as soon as the event loop handles timers.
    if (request.timeoutMs >= 0) {
        const int timeoutMs = request.timeoutMs;
        // The timer is not cancelled when the Reply comes, so it has to find out whether the
        // request is still open. A missing entry means it has ended; a different linkId means the
        // wire id now belongs to another request.
        QTimer::singleShot(timeoutMs, this, [this, id, wireId, timeoutMs] {
            const auto it = m_pending.find(wireId);
            if (it == m_pending.end() || it->linkId != id)
                return;
            // A late reply still arrives as replyReceived; nobody keeps it.
            it->linkId = 0;
            Outcome outcome;
            outcome.kind = Outcome::TimedOut;
            outcome.error = QStringLiteral("no reply to request %1 within %2 ms")
                                .arg(wireId)
                                .arg(timeoutMs);
            complete(id, outcome);
        });
    }
    return id;
}

} // namespace session
