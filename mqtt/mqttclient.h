#pragma once

#include "mqtt/mqttconstants.h"
#include "zutools/reconnectbackoff.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVector>

#include <memory>

class QHostInfo;
class QSocketNotifier;
struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

// Broker connection, publications refused by the broker.
Q_DECLARE_LOGGING_CATEGORY(zuMqtt)

namespace mqtt {

class MqttBrokerGuard;

// One MQTT 5 application message, as published or as received.
struct MqttMessage
{
    QString topic;
    QByteArray payload;
    int qos = 0;
    // Published: the broker keeps it for later subscribers. Received: it was
    // kept by the broker (delivered because of a new subscription).
    bool retain = false;
    // MQTT 5 request/response: where the answer goes, and the bytes it must
    // carry back. Empty: none.
    QString responseTopic;
    QByteArray correlationData;
    // MQTT 5 message expiry in seconds: the broker drops the message when it
    // could not be delivered within this time. Received: what is left of it.
    // 0: none.
    quint32 messageExpirySeconds = 0;
    // MQTT 5 user properties (name, value), in order; received: at most
    // kMqttMaxUserProperties, the rest dropped.
    QVector<QPair<QString, QString>> userProperties;
};

// What the broker publishes for the client when the connection ends without
// an orderly disconnect (the process killed, the network lost, the keep-alive
// missed). An empty topic: no will.
struct MqttWill
{
    QString topic;
    QByteArray payload;
    int qos = 1;
    bool retain = true;
};

// Where and how to connect. A plain value.
struct MqttSettings
{
    // mqtt://HOST[:PORT] (default port 1883) or mqtts://HOST[:PORT] (TLS,
    // default port 8883). HOST is a name, an IPv4 address or [IPv6].
    QString url;
    // Empty: libmosquitto makes one up (needs cleanStart).
    QString clientId;
    // Empty: connect without a user name.
    QString userName;
    // The password is the first line of this file (it is never taken from a
    // command line and never logged). Needs userName; empty: no password.
    QString passwordFile;
    // mqtts only: the CA certificates (PEM) the broker's certificate must
    // chain to; empty: the system's CA store. The broker's name or address in
    // the URL must be in its certificate.
    QString caFile;
    // mqtts only, optional: a client certificate and its unencrypted key (PEM).
    QString certFile;
    QString keyFile;
    int keepAliveSeconds = kMqttDefaultKeepAliveSeconds;
    // QoS 1 and 2 messages the broker may send before the client has
    // acknowledged them, 1 to kMqttMaxReceiveMaximum.
    int receiveMaximum = kMqttDefaultReceiveMaximum;
    // MQTT 5 clean start: the broker keeps nothing of an earlier session, so
    // messages published while the client was away are never delivered late.
    bool cleanStart = true;
    MqttWill will;
};

// The broker address an mqtt:// or mqtts:// URL names.
struct MqttBrokerAddress
{
    QString host; // a name or an address, without IPv6 brackets
    quint16 port = 0;
    bool tls = false;
};

// An MQTT 5 client for one broker, built on libmosquitto and driven by the Qt
// event loop of the thread that owns it: a QSocketNotifier reads the socket,
// a second one is enabled only while libmosquitto has bytes to send, and one
// single-shot timer runs libmosquitto's keep-alive housekeeping when it is
// due. No thread of its own, no polling; at rest the process wakes only for
// the keep-alive.
//
// Once connectToBroker() was called the client stays connected: a failed
// attempt or a lost connection is logged once with its cause (a wrong user
// name or password and "not authorised" named as such; repeats of the same
// cause only at debug level) and tried again after the module link's delays
// (0.5 s doubling to 10 s, shortened by up to 20 %, the sequence starting
// over after a connection held 5 s). An attempt that gets no answer ends
// after the keep-alive interval. Subscriptions are renewed on every
// connection; nothing is queued while disconnected: connected() is the place
// to publish retained state again.
//
// libmosquitto writes to its socket with write(): setSettings() makes the
// whole process ignore SIGPIPE (a write error ends the connection instead).
//
// On an mqtt:// connection nothing the broker sends reaches libmosquitto
// unchecked (MqttBrokerGuard): a packet that breaks MQTT 5, which could make
// the library end the process, ends the connection instead, logged as a
// broker fault and retried like a lost connection. An mqtts:// connection
// is not checked so (docs/mqtt.md).
//
// Signals are emitted from the event loop, never from inside a call to the
// client. Do not delete the client from a slot connected to it (use
// deleteLater()). Everything runs on the owner's thread; the client is not
// thread-safe. A QObject, owned by its parent.
class MqttClient : public QObject
{
    Q_OBJECT

public:
    enum State {
        Unconnected, // before connectToBroker(), or after disconnectFromBroker() finished
        Connecting,  // name lookup, TCP, TLS or CONNACK under way
        Connected,
        WaitingToRetry, // after a failed attempt or a lost connection, until the next attempt
        Disconnecting,  // orderly DISCONNECT under way
    };
    Q_ENUM(State)

    // Why an attempt failed.
    enum Failure {
        Unreachable,           // name lookup, TCP, or no answer within the keep-alive
        TlsFailed,             // handshake or certificate verification
        BadUserNameOrPassword, // CONNACK 0x86
        NotAuthorized,         // CONNACK 0x87: no user name where one is required, and
                               // mosquitto's answer to a wrong password
        Refused,               // any other CONNACK refusal
        BrokerFault,           // a packet from the broker broke MQTT 5 (docs/mqtt.md)
    };
    Q_ENUM(Failure)

    // Retained messages delivered when a subscription is made.
    enum RetainHandling {
        SendRetained, // MQTT's default
        NoRetained,   // MQTT 5 retain handling 2: never, so a retained command cannot run again
    };
    Q_ENUM(RetainHandling)

    explicit MqttClient(QObject *parent = nullptr);
    // Closes the connection at once without a DISCONNECT, so the broker
    // publishes the will: call disconnectFromBroker() first for an orderly end.
    ~MqttClient() override;

    // Checks and takes the settings, reads the password file and prepares
    // TLS. Only while Unconnected. On failure returns false, says why in
    // `error` (never with the password) and keeps the settings it had.
    bool setSettings(const MqttSettings &settings, QString *error);
    const MqttSettings &settings() const { return m_settings; }

    // The delays between attempts; the module link's by default.
    void setReconnectBackoff(const zu::ReconnectBackoff &backoff) { m_backoff = backoff; }

    // Starts connecting (from Unconnected, or at once from WaitingToRetry);
    // needs settings. Keeps the connection up until disconnectFromBroker().
    void connectToBroker();
    // Ends the connection in order: what was published before goes out,
    // then a DISCONNECT (the broker drops the will). Stops retrying.
    // disconnected() with an empty reason follows once the socket is closed,
    // if the client was connected.
    void disconnectFromBroker();

    State state() const { return m_state; }
    bool isConnected() const { return m_state == Connected; }
    // The delay of the scheduled attempt (WaitingToRetry), in ms.
    int retryDelayMs() const { return m_retryDelayMs; }
    // The URL of the settings, for messages (it holds no password).
    QString brokerUrl() const { return m_settings.url; }

    // Publishes a message. Only while connected: returns the message id
    // (1..65535), or -1 when not connected or the message is invalid (a
    // wildcard in the topic, no valid UTF-8, too large; logged). QoS 1 and 2
    // end in published() or publishRefused().
    int publish(const MqttMessage &message);
    int publish(const QString &topic, const QByteArray &payload, int qos = 0, bool retain = false);

    // Subscribes to a topic filter, now if connected and again on every
    // connection. False (nothing changed) for an invalid filter or QoS.
    // Subscribing again to the same filter replaces its QoS and handling.
    // Ends in subscribed() or subscribeRefused().
    bool subscribe(const QString &filter, int qos = 1, RetainHandling retained = SendRetained);
    void unsubscribe(const QString &filter);

    // Parses an mqtt:// or mqtts:// URL. On failure returns false and says why.
    static bool parseBrokerUrl(const QString &url, MqttBrokerAddress *address, QString *error);
    // The first line of a password file, without its line end. False, with
    // the reason, when the file cannot be read, is empty or is too large.
    static bool readPasswordFile(const QString &path, QByteArray *password, QString *error);

signals:
    // After every (re)connection, with the subscriptions already renewed:
    // publish retained state (again) here.
    void connected();
    // An established connection ended; `reason` is empty after
    // disconnectFromBroker(). A retry is scheduled unless it was orderly.
    void disconnected(const QString &reason);
    // An attempt failed; the next one is scheduled (retryDelayMs()).
    void connectFailed(mqtt::MqttClient::Failure failure, const QString &reason);
    void messageReceived(const mqtt::MqttMessage &message);
    // The broker took a message (QoS 1 and 2: acknowledged; QoS 0: sent).
    void published(int messageId);
    // The broker refused a QoS 1 or 2 message, for example "not authorised"
    // by its ACL.
    void publishRefused(int messageId, const QString &topic, const QString &reason);
    void subscribed(const QString &filter);
    void subscribeRefused(const QString &filter, const QString &reason);

private slots:
    // Connected by name: QHostInfo's functor overload leaks its slot object
    // when the lookup is aborted.
    void onLookedUp(const QHostInfo &info);

private:
    // What a libmosquitto callback reported, or an attempt that failed before
    // libmosquitto had a socket.
    struct Event
    {
        enum Kind { Connack, Disconnect, AttemptFailed, Message, PublishAck, SubscribeAck };
        Kind kind = Disconnect;
        int code = 0; // CONNACK or PUBACK reason code, libmosquitto's error, SUBACK's first grant
        int messageId = 0;             // PublishAck, SubscribeAck
        Failure failure = Unreachable; // AttemptFailed
        QString text;                  // Disconnect: errno's text; AttemptFailed: the reason
        QString brokerFault;           // Disconnect: the broker's packet that ended it, in words
        MqttMessage message;
    };
    struct Subscription
    {
        int qos = 1;
        RetainHandling retained = SendRetained;
    };

    // libmosquitto's callbacks, called from inside its functions: they only
    // record what happened; drainEvents() acts on it from the event loop.
    static void onConnectCallback(mosquitto *, void *self, int reasonCode, int flags,
                                  const mosquitto_property *);
    static void onDisconnectCallback(mosquitto *, void *self, int code, const mosquitto_property *);
    static void onMessageCallback(mosquitto *, void *self, const mosquitto_message *message,
                                  const mosquitto_property *properties);
    static void onPublishCallback(mosquitto *, void *self, int messageId, int reasonCode,
                                  const mosquitto_property *);
    static void onSubscribeCallback(mosquitto *, void *self, int messageId, int count,
                                    const int *granted, const mosquitto_property *);
    static void onLogCallback(mosquitto *, void *self, int level, const char *text);

    bool createHandle(const MqttSettings &settings, const MqttBrokerAddress &address,
                      const QByteArray &password, QString *error);
    void destroyHandle();
    void startAttempt();
    void connectResolved();
    void attemptFailed(Failure failure, const QString &reason);
    void scheduleRetry();
    void sendSubscribe(const QString &filter, const Subscription &subscription);

    void onReadable();
    void onWritable();
    void onHousekeeping();
    void noteSocketLoss(int rc);
    void onRetryTimer();

    void syncSocket();
    void releaseNotifiers();
    void installGuard();
    void scheduleHousekeeping();
    // After a call into libmosquitto from the owner: the notifiers and the
    // housekeeping timer brought up to date, what the callbacks recorded
    // acted on from the event loop.
    void afterCall();
    // The same from an event-loop handler, acting on the records at once.
    void settle();
    void drainEvents();
    void handleEvent(Event &event);
    void handleAttemptEnd(Failure failure, const QString &reason);
    QString disconnectReason(int code, const QString &detail) const;
    void logFailure(const QString &line, const QString &cause);
    QString brokerLabel() const;

    MqttSettings m_settings;
    MqttBrokerAddress m_address;
    mosquitto *m_mosq = nullptr;
    State m_state = Unconnected;
    zu::ReconnectBackoff m_backoff;
    QTimer m_retryTimer;
    int m_retryDelayMs = 0;
    int m_lookupId = -1;

    int m_fd = -1;
    std::unique_ptr<MqttBrokerGuard> m_guard; // between m_fd and the broker (mqtt:// only)
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;

    // Keep-alive housekeeping: libmosquitto pings when nothing went out or
    // came in for the keep-alive interval, so the timer is due then.
    QTimer m_housekeepingTimer;
    QElapsedTimer m_clock;
    qint64 m_lastInMs = 0;
    qint64 m_lastOutMs = 0;

    QVector<Event> m_events; // recorded by the callbacks, in order
    bool m_drainQueued = false;
    int m_refusalCode = 0;      // CONNACK reason code of the attempt under way
    QString m_lastLibraryError; // libmosquitto's last error log line (TLS details)
    bool m_orderlyFromConnected = false;
    QElapsedTimer m_connectedFor;
    QString m_lastLoggedCause; // repeats of the same failure only at debug level

    QMap<QString, Subscription> m_subscriptions;
    QHash<int, QString> m_pendingPublishes;  // message id -> topic, until acknowledged
    QHash<int, QString> m_pendingSubscribes; // message id -> filter, until SUBACK
    QSet<QString> m_refusedTopicsLogged;     // one log line per refused topic and connection
};

} // namespace mqtt

Q_DECLARE_METATYPE(mqtt::MqttMessage)
