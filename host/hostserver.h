#pragma once

#include "zutools/moduledescription.h"
#include "zutools/zuwire.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace host {

// The host's end of the host link: listens on an address and port, accepts
// one module at a time, reads its Hello, sends requests under fresh request
// ids and matches the replies, and reports events, a lost module and
// malformed input from the module through signals. Owns its listening socket
// and the accepted module's socket. Lives on one thread with an event loop.
class HostServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int kDefaultReplyTimeoutMs = 5000;
    static constexpr int kWaitForever = -1;
    // A connection that has not sent its Hello by then is dropped, so that a
    // silent peer cannot hold the one module slot.
    static constexpr int kHelloTimeoutMs = 5000;
    // When another connection is refused, the held module must answer a
    // ping within this time or it is dropped as dead (a module that crashed
    // or lost its cable leaves a connection that never closes by itself).
    static constexpr int kProbeTimeoutMs = 2000;

    // How a synchronous request ended.
    struct Outcome
    {
        enum Kind {
            Replied,    // `reply` holds the module's answer
            TimedOut,   // no reply in time; a late reply still comes as replyReceived
            ModuleLost, // the module went away before it replied
            NotSent,    // no module connected, or the request does not fit one message
        };
        Kind kind = NotSent;
        zu::wire::ReplyMessage reply;
        QString error; // why, unless Replied

        bool ok() const { return kind == Replied && reply.status == zu::wire::Ok; }
    };

    explicit HostServer(QObject *parent = nullptr);
    ~HostServer() override;

    // Starts listening; port 0 picks a free port (see serverPort()).
    bool listen(const QHostAddress &address, quint16 port);
    // Stops listening; a connected module stays connected.
    void close();
    bool isListening() const;
    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    QString errorString() const;

    // A module is connected once its Hello has arrived.
    bool isModuleConnected() const { return m_greeted; }
    QString moduleName() const { return m_moduleName; }
    quint16 moduleVersion() const { return m_moduleVersion; }
    QString modulePeer() const; // "address:port" of the connected module
    // The description of the Hello, or of the latest successful Describe.
    const zu::ModuleDescription &description() const { return m_description; }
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

    // Synchronous convenience: runs a local event loop until the reply, the
    // loss of the module or the timeout (milliseconds, kWaitForever for none).
    Outcome read(quint32 componentId, const QString &objectName, qint32 meta,
                 int timeoutMs = kDefaultReplyTimeoutMs);
    Outcome write(quint32 componentId, const QString &objectName, qint32 meta,
                  const QByteArray &payload, int timeoutMs = kDefaultReplyTimeoutMs);
    Outcome describe(int timeoutMs = kDefaultReplyTimeoutMs);
    Outcome ping(int timeoutMs = kDefaultReplyTimeoutMs);

    // Runs a local event loop until a module has sent its Hello; returns
    // whether one is connected.
    bool waitForModule(int timeoutMs = kWaitForever);

    // Closes the connection to the module, if any (reported as moduleLost).
    void disconnectModule();

signals:
    // The module's Hello arrived: name, version and description are set.
    void moduleConnected();
    // The connected module went away; its pending requests have failed.
    void moduleLost(const QString &reason);
    void replyReceived(const zu::wire::ReplyMessage &reply);
    // A request that will get no reply because the module went away.
    void requestFailed(quint32 requestId, const QString &reason);
    void eventReceived(const zu::wire::EventMessage &event);
    // Malformed or unexpected input from the module.
    void errorOccurred(const QString &message);
    // Worth telling but no fault of the module's: a refused second
    // connection, a connection that ended before its Hello.
    void notice(const QString &message);

    // Internal: a request was answered or failed (for the synchronous calls).
    void requestFinished(quint32 requestId, QPrivateSignal);

private:
    // A request sent and not yet answered.
    struct Pending
    {
        quint8 type = 0;         // the request's message type
        bool keepOutcome = false; // a synchronous caller waits for it
    };

    void onNewConnection();
    void onReadyRead();
    void onDisconnected();
    void processMessages();
    void handleMessage(const KMRPacket &packet);
    void handleHello(const QByteArray &body);
    void handleReply(const QByteArray &body);
    void handleEvent(const QByteArray &body);
    void dropConnection(const QString &reason);
    void readAvailable();
    void probeHeldModule();

    // Builds a request's message under the request id it is given.
    using Encoder = std::function<KMRPacket(quint32 requestId)>;
    static Encoder readEncoder(quint32 componentId, const QString &objectName, qint32 meta);
    static Encoder writeEncoder(quint32 componentId, const QString &objectName, qint32 meta,
                                const QByteArray &payload);
    quint32 send(const Encoder &encode, bool keepOutcome);
    quint32 nextRequestId();
    Outcome sendAndWait(const Encoder &encode, int timeoutMs);
    Outcome waitForOutcome(quint32 requestId, int timeoutMs);
    void finish(quint32 requestId, const Outcome &outcome);
    void reportError(const QString &message);

    QTcpServer *m_server = nullptr;
    QTcpSocket *m_socket = nullptr; // the module's connection, owned
    QString m_peer;
    zu::wire::StreamDecoder m_decoder;
    bool m_processScheduled = false;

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
    QHash<quint32, Outcome> m_outcomes;    // finished requests a synchronous caller waits for
    QString m_sendError;
};


} // namespace host

Q_DECLARE_METATYPE(zu::wire::ReplyMessage)
Q_DECLARE_METATYPE(zu::wire::EventMessage)
