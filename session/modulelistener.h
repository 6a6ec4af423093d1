#pragma once

#include "session/modulelink.h"
#include "zutools/moduledescription.h"
#include "zutools/zuwire.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace session {

// The host's end of the host link: listens on an address and port, accepts
// one module at a time, reads its Hello, sends requests under fresh request
// ids and matches the replies, and reports events, a lost module and
// malformed input from the module through signals. Owns its listening socket
// and the accepted module's socket. Lives on one thread with an event loop.
//
// A connection it gives up on (no Hello, a dead or misbehaving module) is
// reset, so that the module backs off; a second module is refused with a
// Goodbye saying why, after which it backs off too; disconnectModule() ends
// the connection in order, so that the module comes back at once.
class ModuleListener : public ModuleLink
{
    Q_OBJECT

public:
    // A connection that has not sent its Hello by then is dropped, so that a
    // silent peer cannot hold the one module slot.
    static constexpr int kHelloTimeoutMs = 5000;
    // When another connection is refused, the held module must answer a
    // ping within this time or it is dropped as dead (a module that crashed
    // or lost its cable leaves a connection that never closes by itself).
    static constexpr int kProbeTimeoutMs = 2000;
    // disconnectModule() waits this long for the module to close its side.
    static constexpr int kOrderlyCloseTimeoutMs = 1000;
    // A refused connection gets a Goodbye saying why and is closed once it is
    // written, or cut off after this time.
    static constexpr int kGoodbyeLingerMs = 2000;

    // How a submitted request ended; after TimedOut a late reply still
    // comes as replyReceived.
    using Outcome = RequestOutcome;

    explicit ModuleListener(QObject *parent = nullptr);
    ~ModuleListener() override;

    // Starts listening; port 0 picks a free port (see serverPort()).
    bool listen(const QHostAddress &address, quint16 port);
    // Stops listening; a connected module stays connected.
    void close();
    bool isListening() const;
    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    QString errorString() const;
    // Why listen() failed, for zuhost's line: "cannot listen on ADDRESS:PORT:
    // ...". When the port is in use, `heldBy` (given "ADDRESS:PORT") names
    // who holds it, such as a zuhost daemon found on its control socket, as
    // the whole line; when it has nobody to name (an empty line), the port
    // is in use by another program.
    using HolderCheck = std::function<QString(const QString &where)>;
    QString listenFailure(const HolderCheck &heldBy = {}) const;

    bool isModuleConnected() const override { return m_greeted; }
    QString moduleName() const override { return m_moduleName; }
    quint16 moduleVersion() const { return m_moduleVersion; }
    QString modulePeer() const override;
    const zu::ModuleDescription &description() const override { return m_description; }
    QByteArray descriptionJson() const { return m_descriptionJson; }

    // Asynchronous requests: the request id (never 0), or 0 when nothing was
    // sent (sendError() says why). The reply comes as replyReceived, or the
    // request fails with requestFailed when the module goes away first.
    quint32 sendRead(quint32 componentId, const QString &objectName, qint32 meta);
    quint32 sendWrite(quint32 componentId, const QString &objectName, qint32 meta,
                      const QByteArray &payload);
    quint32 sendDescribe();
    quint32 sendPing();
    QString sendError() const { return m_sendError; }
    int pendingRequests() const { return m_order.size(); }

    // The link's requests: sent under a fresh request id when a module is
    // connected, else NotSent; a reply, the module's loss, the request's
    // timeout or the listener's destruction completes it.
    RequestId submit(const core::ModuleRequest &request, Completion done) override;

    // Closes the connection to the module in order, if there is one: sends
    // what is queued and the end of the stream, then waits up to
    // kOrderlyCloseTimeoutMs for the module to close its side (reported as
    // moduleLost; pending requests fail).
    void disconnectModule();

    // The round trip of the last reply received, in nanoseconds.
    qint64 lastRoundTripNs() const { return m_lastRoundTripNs; }

signals:
    // notice() tells of a refused second connection and of a connection that
    // ended before its Hello.
    void replyReceived(const zu::wire::ReplyMessage &reply);
    // A request that will get no reply because the module went away.
    void requestFailed(quint32 requestId, const QString &reason);

private:
    // A request sent and not yet answered.
    struct Pending
    {
        quint8 type = 0;       // the request's message type
        RequestId linkId = 0;  // the submit() it completes, 0 when none (or timed out)
        qint64 sentAtNs = 0;   // on m_clock
    };

    void onNewConnection();
    void onReadyRead();
    void onDisconnected();
    void processMessages();
    void handleMessage(const KMRPacket &packet);
    void handleHello(const QByteArray &body);
    void handleReply(const QByteArray &body);
    void handleEvent(const QByteArray &body);
    // Ends the connection at once; `reset` makes the module see a broken
    // connection rather than an end of stream.
    void dropConnection(const QString &reason, bool reset = true);
    void readAvailable();
    void probeHeldModule();
    void sendGoodbyeAndClose(QTcpSocket *socket, quint8 kind, const QString &reason);

    // Builds a request's message under the request id it is given.
    using Encoder = std::function<KMRPacket(quint32 requestId)>;
    static Encoder readEncoder(quint32 componentId, const QString &objectName, qint32 meta);
    static Encoder writeEncoder(quint32 componentId, const QString &objectName, qint32 meta,
                                const QByteArray &payload);
    quint32 send(const Encoder &encode, RequestId linkId);
    quint32 nextRequestId();
    void reportError(const QString &message);

    QTcpServer *m_server = nullptr;
    QHostAddress m_listenAddress; // as last given to listen()
    quint16 m_listenPort = 0;
    QTcpSocket *m_socket = nullptr; // the module's connection, owned
    QString m_peer;
    zu::wire::StreamDecoder m_decoder;

    bool m_greeted = false;
    QTimer m_helloTimer;      // runs from accept until the Hello
    QTimer m_probeTimer;      // runs while the liveness ping is unanswered
    quint32 m_probeId = 0;    // request id of that ping, 0 when none
    QString m_moduleName;
    quint16 m_moduleVersion = 0;
    zu::ModuleDescription m_description;
    QByteArray m_descriptionJson;

    quint32 m_lastId = 0;
    QHash<quint32, Pending> m_pending;
    QList<quint32> m_order;                // pending ids in the order sent
    QString m_sendError;
    QElapsedTimer m_clock;
    qint64 m_lastRoundTripNs = 0;
    bool m_closing = false; // disconnectModule() waits for the module's side
};

} // namespace session
