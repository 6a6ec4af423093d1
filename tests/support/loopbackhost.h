#pragma once

#include "testbytes.h"
#include "zutools/kmrpacket.h"
#include "zutools/zuwire.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cstring>
#include <sys/socket.h>

namespace zutest {

// A host for tests: a QTcpServer on 127.0.0.1 and an ephemeral port (or a
// given one) that takes module connections, the newest one being current. It
// decodes what the current module sends and sends it requests. Waiting goes
// through the event loop (QTest::qWaitFor), never by sleeping. Owns the
// server and the sockets.
class LoopbackHost
{
public:
    static constexpr int kWaitMs = 5000;

    explicit LoopbackHost(quint16 port = 0)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] { accept(); });
        listen(port);
    }

    bool listen(quint16 port = 0)
    {
        if (!m_server.listen(QHostAddress::LocalHost, port))
            return false;
        m_port = m_server.serverPort();
        return true;
    }
    bool isListening() const { return m_server.isListening(); }
    void stopListening() { m_server.close(); }
    // The port listened on last (kept after stopListening()).
    quint16 port() const { return m_port; }
    QString portText() const { return QString::number(m_port); }

    int connectionCount() const { return m_connections; }
    QTcpSocket *socket() const { return m_socket; }
    bool connected() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

    bool waitForConnection(int count = 1)
    {
        return QTest::qWaitFor([&] { return m_connections >= count && connected(); }, kWaitMs);
    }
    bool waitForDisconnect()
    {
        return QTest::qWaitFor([&] { return !connected(); }, kWaitMs);
    }

    // Messages of the current connection not yet taken, oldest first.
    QList<KMRPacket> &messages() { return m_messages; }
    bool waitForMessages(int count)
    {
        return QTest::qWaitFor([&] { return m_messages.size() >= count; }, kWaitMs);
    }
    KMRPacket takeMessage()
    {
        if (!waitForMessages(1))
            return {};
        return m_messages.takeFirst();
    }
    // The next Reply, skipping (and keeping in skipped()) what comes before it.
    zu::wire::ReplyMessage takeReply()
    {
        zu::wire::ReplyMessage reply;
        for (;;) {
            const KMRPacket packet = takeMessage();
            if (packet.type == zu::wire::Reply) {
                zu::wire::parseReply(packet.body, reply);
                return reply;
            }
            if (packet.type == 0) {
                reply.status = 0xFF; // nothing came
                return reply;
            }
            m_skipped.append(packet);
        }
    }
    QList<KMRPacket> &skipped() { return m_skipped; }

    // The next `count` Replies, in the order they came (fewer if they do not
    // come); what came between them goes to skipped().
    QList<zu::wire::ReplyMessage> takeReplies(int count, int timeoutMs = kWaitMs)
    {
        QList<zu::wire::ReplyMessage> replies;
        (void)QTest::qWaitFor(
            [&] {
                while (!m_messages.isEmpty() && replies.size() < count) {
                    const KMRPacket packet = m_messages.takeFirst();
                    zu::wire::ReplyMessage reply;
                    if (packet.type == zu::wire::Reply && zu::wire::parseReply(packet.body, reply))
                        replies.append(reply);
                    else
                        m_skipped.append(packet);
                }
                return replies.size() >= count;
            },
            timeoutMs);
        return replies;
    }

    // While paused the host reads nothing: its socket buffers at most
    // `bufferBytes` and then leaves the rest to the kernel, so the module's
    // writes back up.
    void pause(qint64 bufferBytes)
    {
        m_paused = true;
        if (m_socket)
            m_socket->setReadBufferSize(bufferBytes);
    }
    void resume()
    {
        m_paused = false;
        if (m_socket) {
            m_socket->setReadBufferSize(0);
            drain(m_socket);
        }
    }

    void send(const KMRPacket &packet)
    {
        QByteArray bytes;
        zu::wire::appendMessage(bytes, packet);
        sendRaw(bytes);
    }
    void sendRaw(const QByteArray &bytes)
    {
        if (m_socket) {
            m_socket->write(bytes);
            m_socket->flush();
        }
    }

    // One request and its Reply.
    zu::wire::ReplyMessage read(quint32 componentId, const QString &name, qint32 meta = 0)
    {
        send(zu::wire::encodeRead({++m_lastId, componentId, name, meta}));
        return takeReply();
    }
    zu::wire::ReplyMessage write(quint32 componentId, const QString &name, const QByteArray &payload,
                                 qint32 meta = 0)
    {
        send(zu::wire::encodeWrite({++m_lastId, componentId, name, meta, payload}));
        return takeReply();
    }
    zu::wire::ReplyMessage ping()
    {
        send(zu::wire::encodePing({++m_lastId}));
        return takeReply();
    }
    quint32 lastRequestId() const { return m_lastId; }

    // Closes the current connection from the host's side.
    void dropConnection()
    {
        if (m_socket)
            m_socket->abort();
    }
    // Ends the current connection in order: what was written is sent, then
    // the end of the stream.
    void closeConnection()
    {
        if (m_socket)
            m_socket->disconnectFromHost();
    }
    // Breaks the current connection: the module gets a reset, not an end of
    // stream.
    void resetConnection()
    {
        if (!m_socket)
            return;
        const linger hard{1, 0};
        ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        m_socket->abort();
    }

private:
    void accept()
    {
        while (QTcpSocket *next = m_server.nextPendingConnection()) {
            next->setParent(&m_server);
            if (m_socket)
                m_socket->disconnect();
            m_socket = next;
            ++m_connections;
            m_messages.clear();
            m_skipped.clear();
            m_decoder.reset();
            QObject::connect(next, &QTcpSocket::readyRead, next, [this, next] { drain(next); });
        }
    }

    void drain(QTcpSocket *from)
    {
        if (from != m_socket || m_paused)
            return;
        m_decoder.append(from->readAll());
        KMRPacket packet;
        while (m_decoder.next(packet) == zu::wire::StreamDecoder::MessageReady)
            m_messages.append(packet);
    }

    QTcpServer m_server;
    quint16 m_port = 0;
    QPointer<QTcpSocket> m_socket;
    int m_connections = 0;
    QList<KMRPacket> m_messages;
    QList<KMRPacket> m_skipped;
    zu::wire::StreamDecoder m_decoder;
    quint32 m_lastId = 0;
    bool m_paused = false;
};

// Helpers for float payloads.

} // namespace zutest
