#pragma once

#include "kmrpacket.h"
#include "modulebasekmr.h"
#include "requestdispatcher.h"
#include "zuwire.h"

#include <QAtomicInt>
#include <QJsonObject>
#include <QString>
#include <QVector>

namespace zu {
class HostLink;
}

// A module as an application: the registry plus its connection to the host it
// serves. Constructed with the module's name and the host's address (or name)
// and TCP port (as text). The module is the TCP client: tryConnect() connects,
// the module greets the host with Hello, serves its requests in arrival order
// (one Reply each; the replies to what one read brought leave together)
// and sends the events its objects raise. Reconnecting after a loss is the
// caller's (the module window's) job, not the module's.
//
// Memory stays bounded whatever a host asks for: while more than
// zu::kMaxWriteBacklogBytes of replies wait to be sent (a host that reads
// slowly, or small requests for large values), the module takes no further
// request out of what it received, and the link reads nothing more; once the
// replies have drained it goes on where it stopped. Every request is still
// answered, in order. Events wait likewise, pending on their objects, and go
// out first once the replies have drained.
//
// Owns its link (a child object) and, through ModuleBaseKMR, its components.
// Not copyable; lives on the GUI thread, and every signal is emitted there.
class ModuleBaseAppKMR : public ModuleBaseKMR
{
    Q_OBJECT
    Q_INTERFACES(ModuleBaseKMR)

public:
    enum ConnectionState {
        Disconnected,
        Connecting, // host lookup or TCP handshake under way
        Connected,
    };
    Q_ENUM(ConnectionState)

    ModuleBaseAppKMR(const QString &moduleName, const QString &host, const QString &port,
                     QObject *parent = nullptr);
    // Closes the connection (or the attempt under way) without emitting
    // anything, then ModuleBaseKMR runs onDestroy and deletes the components.
    ~ModuleBaseAppKMR() override;

    QString moduleName() const { return m_moduleName; }
    QString host() const { return m_host; }
    QString port() const { return m_port; }

    // The port text as a TCP port: decimal 1 to 65535, blanks around it
    // allowed. False (and `port` untouched) for anything else.
    static bool parsePort(const QString &text, quint16 *port);
    // Whether host and port can be tried at all (host not empty, port valid).
    bool hasValidAddress() const;

    // Starts a connection to the host unless one is established or under way.
    // An invalid port text or an empty host is logged and not tried. The
    // attempt ends in connectionStateChanged(Connected) or connectionFailed().
    void tryConnect();
    // Ends the connection, or aborts the attempt under way. Emits
    // connectionStateChanged(Disconnected), but neither connectionFailed nor
    // connectionLost: nobody should reconnect after a deliberate disconnect.
    void disconnectFromHost();

    ConnectionState connectionState() const { return m_state; }
    // The ids of the components that Read or Write requests reached since
    // the last call, each once, in the order first reached; emptied by the
    // call. See objectsAccessed().
    QVector<quint32> takeAccessedComponents();
    // The last failure of the link (socket error, refused stream, invalid port,
    // "closed by the host: REASON" after the host's Goodbye, REASON cut to
    // zu::kMaxGoodbyeReasonChars characters), or empty.
    QString lastError() const { return m_lastError; }
    // Whether the last connectionLost was the host closing the connection in
    // order (end of stream after the Hello, no socket error), not a break.
    bool lastLossWasOrderly() const { return m_lastLossOrderly; }

public slots:
    // Runs onCreate once on each registered component; later calls do nothing.
    // Called by the module itself before it serves its first request, if
    // nobody called it before.
    virtual void start();
    // Whether a host is connected.
    virtual bool isActive();
    // One pass of the module's own work: sends an Event for every object whose
    // event is pending, if a host is connected and too many replies do not
    // wait to be sent (otherwise they stay pending).
    // Runs by itself on the pass of the event loop after an object raised its
    // event, so that an object raising its event many times in one pass is
    // sent once.
    virtual void work();
    // The module's description: name, protocol version, components and their
    // bound objects in binding order.
    virtual QJsonObject getJsonConfig() const;
    // Sends one message to the host (goes nowhere while none is connected).
    // While the module serves what one read brought, messages are collected
    // and leave together when serving is over, or as soon as they pass
    // zu::kMaxWriteBacklogBytes; otherwise at once. A message that does not
    // fit the wire format's size limit is logged and dropped.
    virtual void sendPacket(const KMRPacket &packet);
    // Takes bytes as they came from the host, in pieces of any size, and serves
    // the complete messages in them in order. While too many replies wait to
    // be sent (see the class comment) the rest stays buffered and is served
    // once they have drained; without a connection everything is served at
    // once. A message size of 0 or above the limit makes the stream
    // unreadable: the module logs why and closes the connection
    // (connectionLost); without a connection it starts a new stream.
    virtual void receiveData(const QByteArray &data);

signals:
    void connectionStateChanged(ModuleBaseAppKMR::ConnectionState state);
    // An attempt ended without a connection.
    void connectionFailed(const QString &error);
    // An established connection ended: the host closed it, a socket error, or
    // a stream the module refused.
    void connectionLost(const QString &reason);
    // A Read or Write request reached the bound object `objectName` of the
    // component `componentId` (after it was served).
    void objectAccessed(quint32 componentId, const QString &objectName);
    // A request reached a component while none was marked accessed: emitted
    // once until takeAccessedComponents() empties the marks, not per
    // request, so that a window can refresh its values at its own pace.
    void objectsAccessed();
    // Every message passed to the base sendPacket, whether or not a host is
    // connected to receive it: lets tests and tools watch the module's output.
    void packetSent(const KMRPacket &packet);

protected:
    // Keep track of who listens to packetSent and objectAccessed (see
    // m_listenersKnown).
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    class Batch;

    // Brings m_packetSentHeard and m_objectAccessedHeard up to date.
    void updateListeners();

    void onLinkConnected();
    void onLinkFailed(const QString &error);
    void onLinkLost(const QString &linkReason);
    void onLinkDrained();
    // Serves the buffered requests until none is complete or too many
    // replies wait to be sent.
    void serveReceived();
    // Whether too many replies wait to be sent to take another request;
    // first hands what is collected to the link when that passes the bound.
    bool outputFull();
    void serveRequest(const zu::wire::StreamDecoder::MessageView &request);
    void takeGoodbye(const zu::wire::StreamDecoder::MessageView &message);
    void refuseStream(const QString &why);
    void sendHello();
    void deliverEvents();
    void scheduleEventPass();
    void flushOutgoing();
    void setState(ConnectionState state);
    QByteArray descriptionJson() const;

    QString m_moduleName;
    QString m_host;
    QString m_port;
    zu::HostLink *m_link;
    zu::RequestDispatcher m_dispatcher;
    zu::wire::StreamDecoder m_decoder;
    QByteArray m_outgoing; // messages collected while serving
    KMRPacket m_reply;     // the reply being sent; its body's buffer is reused
    int m_batchDepth = 0;
    bool m_requestsWaiting = false; // buffered requests wait for the replies to drain
    bool m_eventsWaiting = false;   // pending events wait for the replies to drain
    bool m_eventPassScheduled = false;
    ConnectionState m_state = Disconnected;
    QString m_lastError;
    QVector<quint32> m_accessedComponents; // see takeAccessedComponents()
    // packetSent and objectAccessed are emitted for every message, and even
    // with nothing connected an emission costs a call into Qt: they are only
    // emitted while something is connected. Whether anything is, is asked
    // again after every connect and disconnect (Qt forbids asking from inside
    // disconnectNotify, which may run on another thread).
    QAtomicInt m_listenersKnown{0};
    bool m_packetSentHeard = false;
    bool m_objectAccessedHeard = false;
    bool m_lastLossOrderly = false;
    QString m_goodbye;             // the reason of the host's Goodbye on this connection
    bool m_goodbyeRefused = false; // that Goodbye was a refusal
};
