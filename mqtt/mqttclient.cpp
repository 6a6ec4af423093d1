/*
 * Runs an MQTT 5 client on the Qt event loop by driving libmosquitto through its non-blocking
 * calls. Socket notifiers, a retry timer and a housekeeping timer call into the library; its
 * callbacks append an Event to m_events, and handleEvent() later changes the state and emits the
 * signals, once the library call is over. Calls by the owner end in afterCall(), which queues that
 * draining, while entries from the event loop end in settle(), which drains at once. On a
 * plaintext connection an MqttBrokerGuard sits between the library's descriptor and the broker,
 * and syncSocket() pumps it. A failed attempt or a lost connection leads through scheduleRetry()
 * to a new attempt, until disconnectFromBroker() is called.
 */
#include "mqtt/mqttclient.h"

#include "mqtt/mqttbrokerguard_p.h"

#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/socket.h>

Q_LOGGING_CATEGORY(zuMqtt, "zu.mqtt")

namespace mqtt {

namespace {

// libmosquitto's process-wide setup (its network and OpenSSL state), once.
void initialiseLibrary()
{
    // A function-local static is initialised on the first call and skipped on later ones, so
    // creating several handles still sets the library up once.
    static const int rc = mosquitto_lib_init();
    Q_UNUSED(rc)
}

// A TLS key protected by a passphrase would make OpenSSL ask on the
// terminal; a daemon has none, so such a key simply fails to load.
int noKeyPassphrase(char *, int, int, void *)
{
    // The return value is the length of the passphrase, so OpenSSL is told that there is none
    // instead of prompting for one.
    return 0;
}

// Groups the codes that are reported as TlsFailed, so that connectResolved(), handleEvent() and
// disconnectReason() agree on what counts as a TLS failure.
bool isTlsError(int code)
{
    return code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE || code == MOSQ_ERR_OCSP;
}

// One decimal is kept, so 1500 ms is shown as 1.5.
QString seconds(int ms)
{
    return QString::number(ms / 1000.0, 'f', 1);
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Beyond well-formed UTF-8 this refuses the wildcards + and #, which a subscription filter may
// hold but a topic to publish on may not. It serves the will, the published topic and the response
// topic alike.
bool validTopicName(const QByteArray &topic)
{
    return !topic.isEmpty() &&
           mosquitto_validate_utf8(topic.constData(), topic.size()) == MOSQ_ERR_SUCCESS &&
           mosquitto_pub_topic_check2(topic.constData(), size_t(topic.size())) == MOSQ_ERR_SUCCESS;
}

} // namespace

MqttClient::MqttClient(QObject *parent) : QObject(parent)
{
    // Registration lets these two types travel as signal arguments through queued connections.
    qRegisterMetaType<mqtt::MqttMessage>();
    qRegisterMetaType<mqtt::MqttClient::Failure>();
    m_clock.start();
    // Single shot, because the delay differs from one attempt to the next; scheduleRetry() starts
    // the timer afresh with the new value.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &MqttClient::onRetryTimer);
    m_housekeepingTimer.setSingleShot(true);
    connect(&m_housekeepingTimer, &QTimer::timeout, this, &MqttClient::onHousekeeping);
}

// The lookup is aborted first, so that no result is delivered to an object that is going away.
MqttClient::~MqttClient()
{
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    destroyHandle();
}

// Writes to address only when the whole URL has passed, so the caller's value is untouched on
// failure; error is set on each path that returns false.
bool MqttClient::parseBrokerUrl(const QString &url, MqttBrokerAddress *address, QString *error)
{
    const QString expected = QStringLiteral("expected mqtt://HOST:PORT or mqtts://HOST:PORT");
    const QUrl parsed(url, QUrl::StrictMode);
    if (url.trimmed().isEmpty() || !parsed.isValid()) {
        *error = QStringLiteral("invalid broker URL %1: %2").arg(quoted(url), expected);
        return false;
    }
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) {
        *error = QStringLiteral("unknown scheme in broker URL %1: %2").arg(quoted(url), expected);
        return false;
    }
    // This message quotes the URL with the user info removed, so the password it complains about
    // is not repeated in it.
    if (!parsed.userInfo().isEmpty()) {
        *error = QStringLiteral("the broker URL %1 holds a user name or password; give the user "
                                "name on its own and the password in a file")
                     .arg(quoted(parsed.toDisplayString(QUrl::RemoveUserInfo)));
        return false;
    }
    if (parsed.host().isEmpty()) {
        *error = QStringLiteral("no host in broker URL %1: %2").arg(quoted(url), expected);
        return false;
    }
    if ((!parsed.path().isEmpty() && parsed.path() != QLatin1String("/")) || parsed.hasQuery() ||
        parsed.hasFragment()) {
        *error = QStringLiteral("the broker URL %1 has more than a host and a port: %2")
                     .arg(quoted(url), expected);
        return false;
    }
    const bool tls = scheme == QLatin1String("mqtts");
    // The scheme picks the default used when the URL names no port. An explicit port 0 is returned
    // as 0 and refused by the range check below.
    const int port = parsed.port(tls ? kMqttsDefaultPort : kMqttDefaultPort);
    if (port <= 0 || port > 65535) {
        *error = QStringLiteral("invalid port in broker URL %1").arg(quoted(url));
        return false;
    }
    address->host = parsed.host();
    address->port = quint16(port);
    address->tls = tls;
    return true;
}

// Takes the first line of the file as the password and ignores what follows it. The password is
// written only on success.
bool MqttClient::readPasswordFile(const QString &path, QByteArray *password, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return false;
    }
    // One byte more than the limit is asked for, so a file that is too large is noticed without
    // reading it all.
    const QByteArray contents = file.read(kMqttMaxPasswordFileBytes + 1);
    if (contents.size() > kMqttMaxPasswordFileBytes) {
        *error = QStringLiteral("the password file %1 is larger than %2 bytes")
                     .arg(path)
                     .arg(kMqttMaxPasswordFileBytes);
        return false;
    }
    // Cuts at the first line feed, then drops one carriage return before it. For "secret\r\n"
    // indexOf() gives 7, the byte at 6 is the carriage return, and the end becomes 6, which leaves
    // "secret". Other white space stays part of the password.
    int end = contents.indexOf('\n');
    if (end < 0)
        end = contents.size();
    if (end > 0 && contents.at(end - 1) == '\r')
        --end;
    // Also reached when the file has content but its first line is blank.
    if (end == 0) {
        *error = QStringLiteral("the password file %1 is empty").arg(path);
        return false;
    }
    *password = contents.left(end);
    return true;
}

// Checks everything and builds the new handle before it stores anything, so after a failure the
// former settings and handle are still in place. The state must be Unconnected: waiting for a
// retry also counts as being in use, since the pending attempt relies on the current handle.
bool MqttClient::setSettings(const MqttSettings &settings, QString *error)
{
    if (m_state != Unconnected) {
        *error = QStringLiteral("the settings can only change while the client is not connected");
        return false;
    }
    MqttBrokerAddress address;
    if (!parseBrokerUrl(settings.url, &address, error))
        return false;
    if (settings.keepAliveSeconds < kMqttMinKeepAliveSeconds ||
        settings.keepAliveSeconds > kMqttMaxKeepAliveSeconds) {
        *error = QStringLiteral("the keep-alive must be from %1 to %2 s, not %3")
                     .arg(kMqttMinKeepAliveSeconds)
                     .arg(kMqttMaxKeepAliveSeconds)
                     .arg(settings.keepAliveSeconds);
        return false;
    }
    if (settings.receiveMaximum < 1 || settings.receiveMaximum > kMqttMaxReceiveMaximum) {
        *error = QStringLiteral("the receive maximum must be from 1 to %1, not %2")
                     .arg(kMqttMaxReceiveMaximum)
                     .arg(settings.receiveMaximum);
        return false;
    }
    // The broker keeps a session under the client id. With an empty id the client has no name of
    // its own under which to find that session again.
    if (settings.clientId.isEmpty() && !settings.cleanStart) {
        *error = QStringLiteral("a session that outlives the connection needs a client id");
        return false;
    }
    if (!settings.passwordFile.isEmpty() && settings.userName.isEmpty()) {
        *error = QStringLiteral("a password file needs a user name");
        return false;
    }
    if (!address.tls &&
        !(settings.caFile.isEmpty() && settings.certFile.isEmpty() && settings.keyFile.isEmpty())) {
        *error = QStringLiteral("a CA file or client certificate needs an mqtts:// URL");
        return false;
    }
    // The two emptiness tests differ exactly when one of the pair is given without the other; both
    // or neither is accepted.
    if (settings.certFile.isEmpty() != settings.keyFile.isEmpty()) {
        *error = QStringLiteral("a client certificate needs its key, and a key its certificate");
        return false;
    }
    // Opening is only a readability test, and the temporary QFile closes again at once. It gives
    // an error that names the file before the library is involved.
    for (const QString &file : {settings.caFile, settings.certFile, settings.keyFile}) {
        if (!file.isEmpty() && !QFile(file).open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the TLS file %1").arg(file);
            return false;
        }
    }
    // An empty will topic means that there is no will; its QoS and payload are then not looked at.
    if (!settings.will.topic.isEmpty()) {
        if (!validTopicName(settings.will.topic.toUtf8())) {
            *error = QStringLiteral("invalid will topic %1").arg(quoted(settings.will.topic));
            return false;
        }
        if (settings.will.qos < 0 || settings.will.qos > 2) {
            *error = QStringLiteral("the will's QoS must be 0, 1 or 2");
            return false;
        }
    }
    QByteArray password;
    if (!settings.passwordFile.isEmpty() &&
        !readPasswordFile(settings.passwordFile, &password, error))
        return false;

    const bool created = createHandle(settings, address, password, error);
    // Done before the result is examined, so that this buffer is overwritten on failure as well as
    // on success.
    password.fill('\0');
    if (!created)
        return false;
    m_settings = settings;
    m_address = address;
    return true;
}

// Configures a complete new handle first and replaces m_mosq only at the end; a failure destroys
// the new handle and leaves the old one working. The password is used during this call and not
// kept in a member.
bool MqttClient::createHandle(const MqttSettings &settings, const MqttBrokerAddress &address,
                              const QByteArray &password, QString *error)
{
    initialiseLibrary();
    const QByteArray clientId = settings.clientId.toUtf8();
    // The last argument comes back as the self pointer of the callbacks, which is how those static
    // functions find their client. A null id leaves the choice of an id to the library and the
    // broker.
    mosquitto *handle = mosquitto_new(clientId.isEmpty() ? nullptr : clientId.constData(),
                                      settings.cleanStart, this);
    if (!handle) {
        *error = QStringLiteral("cannot create the MQTT client: %1").arg(qt_error_string(errno));
        return false;
    }
    // The options and callbacks are set before any connection is made. MQTT 5 is required by the
    // rest of the class, which relies on properties, reason codes and subscription options.
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Tells the broker how many QoS 1 and 2 messages it may have unacknowledged towards this
    // client at a time.
    mosquitto_int_option(handle, MOSQ_OPT_RECEIVE_MAXIMUM, settings.receiveMaximum);
    // A reply must not wait for Nagle's algorithm.
    mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(handle, &MqttClient::onConnectCallback);
    mosquitto_disconnect_v5_callback_set(handle, &MqttClient::onDisconnectCallback);
    mosquitto_message_v5_callback_set(handle, &MqttClient::onMessageCallback);
    mosquitto_publish_v5_callback_set(handle, &MqttClient::onPublishCallback);
    mosquitto_subscribe_v5_callback_set(handle, &MqttClient::onSubscribeCallback);
    mosquitto_log_callback_set(handle, &MqttClient::onLogCallback);

    // The steps below run only while rc is a success, and each sets its name first, so on failure
    // the last name in what is that of the step that failed.
    int rc = MOSQ_ERR_SUCCESS;
    QString what;
    if (!settings.userName.isEmpty()) {
        what = QStringLiteral("the user name");
        // The byte array from toUtf8() lives until the end of this statement, long enough for the
        // call. An empty password is passed as null, which sends the user name alone.
        rc = mosquitto_username_pw_set(handle, settings.userName.toUtf8().constData(),
                                       password.isEmpty() ? nullptr : password.constData());
    }
    if (rc == MOSQ_ERR_SUCCESS && address.tls) {
        what = QStringLiteral("the TLS settings");
        // Without a CA file the operating system's certificates are the ones the broker is checked
        // against.
        if (settings.caFile.isEmpty())
            mosquitto_int_option(handle, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        const QByteArray ca = QFile::encodeName(settings.caFile);
        const QByteArray cert = QFile::encodeName(settings.certFile);
        const QByteArray key = QFile::encodeName(settings.keyFile);
        rc = mosquitto_tls_set(handle, ca.isEmpty() ? nullptr : ca.constData(), nullptr,
                               cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), &noKeyPassphrase);
    }
    if (rc == MOSQ_ERR_SUCCESS && !settings.will.topic.isEmpty()) {
        what = QStringLiteral("the will");
        const QByteArray topic = settings.will.topic.toUtf8();
        rc = mosquitto_will_set_v5(handle, topic.constData(), settings.will.payload.size(),
                                   settings.will.payload.constData(), settings.will.qos,
                                   settings.will.retain, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot use %1: %2")
                     .arg(what, QString::fromUtf8(mosquitto_strerror(rc)));
        mosquitto_destroy(handle);
        return false;
    }
    // From here nothing can fail. The old handle goes together with its guard and notifiers, so
    // none of them outlives the connection it belonged to.
    destroyHandle();
    m_mosq = handle;
    return true;
}

// The notifiers go first because they watch the library's descriptor, which must not be closed
// under them. Calling this again with no handle left does no harm.
void MqttClient::destroyHandle()
{
    releaseNotifiers();
    m_guard.reset();
    m_housekeepingTimer.stop();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
}

// Starts at once when idle, and cuts the wait short when a retry is pending; during an attempt or
// a connection it does nothing. A failure found right here still reaches the owner after the
// return, since afterCall() queues the draining.
void MqttClient::connectToBroker()
{
    if (!m_mosq) {
        qCWarning(zuMqtt, "MQTT client: connectToBroker() before the settings were given");
        return;
    }
    if (m_state != Unconnected && m_state != WaitingToRetry)
        return;
    m_retryTimer.stop();
    // A request by the owner starts over: the delays begin from the first step again, and the
    // first failure is logged as a warning even if its cause is the same as before.
    m_backoff.reset();
    m_lastLoggedCause.clear();
    startAttempt();
    afterCall();
}

// Stops retries in any state. Only an established connection has an orderly end to report, so
// disconnected() follows later when the state was Connected; giving up an attempt or a wait emits
// nothing.
void MqttClient::disconnectFromBroker()
{
    m_retryTimer.stop();
    // Clearing the id makes onLookedUp() drop a result that might still arrive.
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    switch (m_state) {
    case Unconnected:
    case Disconnecting:
        return;
    // Between attempts there is no connection to close, so the library need not be called.
    case WaitingToRetry:
        m_state = Unconnected;
        return;
    case Connecting:
    case Connected:
        break;
    }
    // Has to be read before the state changes; the Disconnect event uses it to decide whether to
    // emit disconnected().
    m_orderlyFromConnected = m_state == Connected;
    m_state = Disconnecting;
    // Queued behind what was published before; the socket closes once it is out.
    if (mosquitto_disconnect_v5(m_mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr) ==
        MOSQ_ERR_NO_CONN) {
        m_state = Unconnected; // the name lookup was under way: there is no socket
        m_orderlyFromConnected = false;
    }
    afterCall();
}

// Shared by the first attempt and the retries. It ends either in a name lookup, which goes on in
// onLookedUp(), or directly in connectResolved() when the host is a literal IP address. The caller
// must follow with afterCall() or settle() to handle a failure recorded here.
void MqttClient::startAttempt()
{
    m_state = Connecting;
    // A refusal or library error left from the last attempt would otherwise be given as the cause
    // when this one ends.
    m_refusalCode = 0;
    m_lastLibraryError.clear();
    if (QHostAddress(m_address.host).isNull()) {
        // libmosquitto resolves names synchronously; looking the name up here
        // first keeps a slow or dead name server from blocking the event loop.
        m_lookupId = QHostInfo::lookupHost(m_address.host, this, SLOT(onLookedUp(QHostInfo)));
        return;
    }
    connectResolved();
}

void MqttClient::onLookedUp(const QHostInfo &info)
{
    // A result with another id belongs to a lookup that was given up, and must not start a
    // connection for the present one.
    if (info.lookupId() != m_lookupId)
        return;
    m_lookupId = -1;
    if (m_state != Connecting)
        return;
    // The lookup counts here only as found or not found; connectResolved() hands the library the
    // host name, not these addresses.
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        attemptFailed(
            Unreachable,
            QStringLiteral("cannot resolve %1: %2").arg(m_address.host, info.errorString()));
    else
        connectResolved();
    settle();
}

// Begins the TCP connection without waiting for it, so success here means only that it is under
// way. Whether the broker accepts the client is learned from a later Connack event.
void MqttClient::connectResolved()
{
    // Sets m_fd to -1 as well. The system may give the new socket the old one's number, and
    // syncSocket() would then see no change and create no notifiers for it.
    releaseNotifiers();
    m_guard.reset();
    // Cleared so that a MOSQ_ERR_ERRNO below is explained by this call's error and not by an older
    // one.
    errno = 0;
    const int rc =
        mosquitto_connect_bind_async(m_mosq, m_address.host.toUtf8().constData(), m_address.port,
                                     m_settings.keepAliveSeconds, nullptr);
    // Housekeeping counts from here, so a broker that does not answer the CONNECT is noticed after
    // the keep-alive time too.
    m_lastInMs = m_lastOutMs = m_clock.elapsed();
    if (rc != MOSQ_ERR_SUCCESS) {
        const QString detail = rc == MOSQ_ERR_ERRNO ? qt_error_string(errno) : QString();
        attemptFailed(isTlsError(rc) ? TlsFailed : Unreachable, disconnectReason(rc, detail));
        return;
    }
    // The guard reads MQTT packets from the stream, which under TLS would be encrypted at this
    // point.
    if (!m_address.tls)
        installGuard();
}

// Must run before the library first reads from the new connection. The descriptor keeps its number
// while what lies behind it changes, so syncSocket() and the notifiers need not know whether a
// guard is in place.
void MqttClient::installGuard()
{
    const int fd = mosquitto_socket(m_mosq);
    if (fd < 0)
        return;
    QString error;
    m_guard = MqttBrokerGuard::install(fd, &error);
    if (m_guard)
        return;
    // Unchecked, the connection is not used: the library sees it end.
    shutdown(fd, SHUT_RDWR);
    // Handling this event moves the state to WaitingToRetry. The library's own report of the shut
    // down socket then finds a state other than Connecting and is ignored, so one failure is not
    // reported twice.
    attemptFailed(Unreachable, QStringLiteral("cannot check the connection: %1").arg(error));
}

// Only records the failure. It is acted on when the events are drained, and dropped if the attempt
// has been called off by then.
void MqttClient::attemptFailed(Failure failure, const QString &reason)
{
    Event event;
    event.kind = Event::AttemptFailed;
    event.failure = failure;
    event.text = reason;
    m_events.append(event);
}

// Each call takes the next delay from m_backoff. It has to come before the log lines, which show
// m_retryDelayMs.
void MqttClient::scheduleRetry()
{
    m_state = WaitingToRetry;
    m_retryDelayMs = m_backoff.nextDelayMs();
    m_retryTimer.start(m_retryDelayMs);
}

void MqttClient::onRetryTimer()
{
    if (m_state != WaitingToRetry)
        return;
    startAttempt();
    settle();
}

// Fills a message without response topic, correlation data, expiry or user properties, and leaves
// the checks to the overload below.
int MqttClient::publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    MqttMessage message;
    message.topic = topic;
    message.payload = payload;
    message.qos = qos;
    message.retain = retain;
    return publish(message);
}

// Returns the library's message id, or -1 when nothing was sent. Messages are not stored while
// disconnected. The outcome for an accepted message comes later as published() or publishRefused()
// with the same id.
int MqttClient::publish(const MqttMessage &message)
{
    if (m_state != Connected) {
        qCDebug(zuMqtt).noquote() << "not connected: nothing published on" << message.topic;
        return -1;
    }
    const QByteArray topic = message.topic.toUtf8();
    const QByteArray responseTopic = message.responseTopic.toUtf8();
    // The first test that fails names the reason. The size limit also protects the uint16_t cast
    // further down, where 65536 bytes would turn into 0.
    QString invalid;
    if (!validTopicName(topic))
        invalid = QStringLiteral("the topic is not a valid topic name");
    else if (message.qos < 0 || message.qos > 2)
        invalid = QStringLiteral("the QoS must be 0, 1 or 2");
    else if (!responseTopic.isEmpty() && !validTopicName(responseTopic))
        invalid = QStringLiteral("the response topic %1 is not a valid topic name")
                      .arg(quoted(message.responseTopic));
    else if (message.correlationData.size() > 0xFFFF)
        invalid = QStringLiteral("the correlation data is larger than 65535 bytes");
    if (!invalid.isEmpty()) {
        qCWarning(zuMqtt).noquote()
            << "cannot publish on" << quoted(message.topic) + ":" << invalid;
        return -1;
    }

    // Stays null when the message has no extras, which the publish call takes as no properties.
    mosquitto_property *properties = nullptr;
    if (!responseTopic.isEmpty())
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC,
                                      responseTopic.constData());
    if (!message.correlationData.isEmpty())
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                      message.correlationData.constData(),
                                      uint16_t(message.correlationData.size()));
    // Zero stands for no expiry, so the property is left out.
    if (message.messageExpirySeconds > 0)
        mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     message.messageExpirySeconds);
    for (const auto &property : message.userProperties)
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY,
                                           property.first.toUtf8().constData(),
                                           property.second.toUtf8().constData());
    int messageId = 0;
    const int rc =
        mosquitto_publish_v5(m_mosq, &messageId, topic.constData(), message.payload.size(),
                             message.payload.constData(), message.qos, message.retain, properties);
    // The list still belongs to this function after the publish call, so it is freed whether that
    // succeeded or not.
    mosquitto_property_free_all(&properties);
    m_lastOutMs = m_clock.elapsed();
    if (rc != MOSQ_ERR_SUCCESS) {
        // These three codes concern the connection and not the message, so they are not logged as
        // a fault of this publish.
        if (rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST && rc != MOSQ_ERR_ERRNO)
            qCWarning(zuMqtt).noquote()
                << "cannot publish on" << quoted(message.topic) + ":" << mosquitto_strerror(rc);
        afterCall();
        return -1;
    }
    // The library may call back before mosquitto_publish_v5() returns. That callback only queued
    // an event, so the topic is stored here before handleEvent() looks it up.
    m_pendingPublishes.insert(messageId, message.topic);
    afterCall();
    return messageId;
}

// False means that the filter or QoS is invalid, not that the broker refused; that comes later as
// subscribeRefused(). The filter is remembered whatever the state and sent again on each new
// connection.
bool MqttClient::subscribe(const QString &filter, int qos, RetainHandling retained)
{
    const QByteArray bytes = filter.toUtf8();
    if (qos < 0 || qos > 2 || bytes.isEmpty() ||
        mosquitto_validate_utf8(bytes.constData(), bytes.size()) != MOSQ_ERR_SUCCESS ||
        mosquitto_sub_topic_check2(bytes.constData(), size_t(bytes.size())) != MOSQ_ERR_SUCCESS)
        return false;
    Subscription subscription;
    subscription.qos = qos;
    subscription.retained = retained;
    // Inserting a filter that is already there replaces its QoS and retain choice, so a filter is
    // held once.
    m_subscriptions.insert(filter, subscription);
    if (m_state == Connected) {
        sendSubscribe(filter, subscription);
        afterCall();
    }
    return true;
}

// The filter is forgotten even while disconnected, so the next connection does not ask for it. A
// filter that was not subscribed sends nothing.
void MqttClient::unsubscribe(const QString &filter)
{
    if (m_subscriptions.remove(filter) == 0 || m_state != Connected)
        return;
    mosquitto_unsubscribe_v5(m_mosq, nullptr, filter.toUtf8().constData(), nullptr);
    m_lastOutMs = m_clock.elapsed();
    afterCall();
}

// Sends one filter per SUBSCRIBE, so one message id stands for one filter in m_pendingSubscribes.
// It does not update the notifiers; the callers do that afterwards.
void MqttClient::sendSubscribe(const QString &filter, const Subscription &subscription)
{
    // Option 0 is the protocol's default, by which the broker sends its retained messages when the
    // subscription is made.
    const int options = subscription.retained == NoRetained ? MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0;
    int messageId = 0;
    const int rc = mosquitto_subscribe_v5(m_mosq, &messageId, filter.toUtf8().constData(),
                                          subscription.qos, options, nullptr);
    m_lastOutMs = m_clock.elapsed();
    if (rc == MOSQ_ERR_SUCCESS)
        m_pendingSubscribes.insert(messageId, filter);
    else if (rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_ERRNO)
        qCWarning(zuMqtt).noquote()
            << "cannot subscribe to" << quoted(filter) + ":" << mosquitto_strerror(rc);
}

// The library's callbacks run inside this read and add their events. The loss check must follow it
// directly, so that settle() handles a closed socket in the same round.
void MqttClient::onReadable()
{
    m_lastInMs = m_clock.elapsed();
    noteSocketLoss(mosquitto_loop_read(m_mosq, 1));
    settle();
}

void MqttClient::onWritable()
{
    m_lastOutMs = m_clock.elapsed();
    noteSocketLoss(mosquitto_loop_write(m_mosq, 1));
    settle();
}

// Makes sure that a closed socket yields exactly one Disconnect event. The states without a
// connection are left out because there is nothing to lose in them.
void MqttClient::noteSocketLoss(int rc)
{
    // A failed TLS handshake closes the socket without the disconnect
    // callback; it ends the attempt all the same.
    if (mosquitto_socket(m_mosq) >= 0 || m_state == Unconnected || m_state == WaitingToRetry)
        return;
    // The disconnect callback may have run in the same call; its event carries the better reason,
    // so no second one is added.
    for (const Event &event : m_events) {
        if (event.kind == Event::Disconnect)
            return;
    }
    Event event;
    event.kind = Event::Disconnect;
    // The library can return success although its socket is gone, and code 0 would then read as a
    // normal end.
    event.code = rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_CONN_LOST;
    m_events.append(event);
}

void MqttClient::onHousekeeping()
{
    if (!m_mosq)
        return;
    // Sends a ping when one is due, or ends a connection whose ping (or
    // whose CONNECT) went unanswered for the keep-alive interval.
    mosquitto_loop_misc(m_mosq);
    // Restarts the wait for both directions. Were the old times kept, the due time would stay in
    // the past and the timer would fire again at once.
    m_lastInMs = m_lastOutMs = m_clock.elapsed();
    settle();
}

// Brings the guard and notifiers in line with the library's socket after each call into it.
// Pumping comes first, so that what the library has just written moves on before a closed
// descriptor leads to finish().
void MqttClient::syncSocket()
{
    if (m_guard)
        m_guard->pump();
    const int fd = m_mosq ? mosquitto_socket(m_mosq) : -1;
    if (fd != m_fd) {
        // The descriptor changed while a guard was in place. An end the owner asked for lets the
        // guard send the last bytes; a lost connection is closed without waiting.
        if (m_fd >= 0 && m_guard) {
            // libmosquitto closed its end; after disconnectFromBroker() its
            // DISCONNECT is still on the way.
            m_guard->finish(m_state == Disconnecting || m_state == Unconnected);
            m_guard.reset();
        }
        releaseNotifiers();
        m_fd = fd;
        if (fd >= 0) {
            m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(m_readNotifier, &QSocketNotifier::activated, this, &MqttClient::onReadable);
            m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            // A socket can take data most of the time, so a write notifier left on would wake the
            // event loop without pause. It is enabled below only while the library has something
            // to write.
            m_writeNotifier->setEnabled(false);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &MqttClient::onWritable);
        }
    }
    if (m_writeNotifier) {
        const bool wantWrite = mosquitto_want_write(m_mosq);
        if (m_writeNotifier->isEnabled() != wantWrite)
            m_writeNotifier->setEnabled(wantWrite);
    }
}

// Also resets m_fd, which makes the next syncSocket() treat any open descriptor as new.
void MqttClient::releaseNotifiers()
{
    // Possibly called from one of the notifiers' own activated() signals.
    for (QSocketNotifier *notifier : {m_readNotifier, m_writeNotifier}) {
        // Deleting a notifier inside its own signal would crash, hence deleteLater(). Until then
        // it is disabled and disconnected, so it neither watches a descriptor number that may be
        // reused nor calls back.
        if (notifier) {
            notifier->setEnabled(false);
            notifier->disconnect(this);
            notifier->deleteLater();
        }
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    m_fd = -1;
}

// Arms the timer for the moment when the direction that has been quiet longer reaches the
// keep-alive. With last input at 10000 ms, last output at 4000 ms and a keep-alive of 60 s, it is
// due at 64000 ms plus the margin; a time already past gives a delay of 0.
void MqttClient::scheduleHousekeeping()
{
    if (m_fd < 0) {
        m_housekeepingTimer.stop();
        return;
    }
    const qint64 due = qMin(m_lastInMs, m_lastOutMs) + qint64(m_settings.keepAliveSeconds) * 1000 +
                       kMqttHousekeepingMarginMs;
    m_housekeepingTimer.start(int(qMax<qint64>(0, due - m_clock.elapsed())));
}

// Ends the calls made by the owner. Signals are left to a queued call, so that no slot runs, and
// possibly deletes the client, while the owner is still inside its own call.
void MqttClient::afterCall()
{
    syncSocket();
    scheduleHousekeeping();
    if (!m_events.isEmpty() && !m_drainQueued) {
        // One queued drain handles all events waiting by then, so further calls need not queue
        // another.
        m_drainQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before draining, because slots run from drainEvents() may call publish()
                // and need to be able to queue a new drain.
                m_drainQueued = false;
                drainEvents();
            },
            Qt::QueuedConnection);
    }
}

// For entries from the event loop, where no caller is waiting and signals can be emitted directly.
// The client may be deleted by a slot in here, so callers touch no member afterwards.
void MqttClient::settle()
{
    syncSocket();
    scheduleHousekeeping();
    drainEvents();
}

void MqttClient::drainEvents()
{
    // A slot may delete the client. The pointer then turns null, and the loop stops before it
    // touches m_events again.
    QPointer<MqttClient> alive(this);
    while (!m_events.isEmpty()) {
        // Taken out before it is handled, because slots can append events or drain the list
        // themselves. Events added meanwhile are handled by this same loop in order.
        Event event = m_events.takeFirst();
        handleEvent(event);
        if (!alive)
            return;
    }
}

// The state machine: what an event means depends on m_state, which may have changed since the
// event was recorded. State and retry timer are settled before a signal is emitted, so slots can
// call back into the client.
void MqttClient::handleEvent(Event &event)
{
    switch (event.kind) {
    case Event::Connack:
        if (m_state != Connecting)
            break; // Disconnecting: the owner no longer wants this connection
        if (event.code != MQTT_RC_SUCCESS) {
            m_refusalCode = event.code; // the Disconnect that follows ends the attempt
            break;
        }
        // Set before the subscriptions and the signal, since publish() and subscribe() send only
        // in this state.
        m_state = Connected;
        m_connectedFor.start();
        m_lastLoggedCause.clear();
        m_refusedTopicsLogged.clear();
        qCInfo(zuMqtt).noquote() << "connected to MQTT broker" << brokerLabel();
        // The broker may have kept no session, so all remembered filters are sent again, before
        // connected() lets the owner publish requests whose replies need them.
        for (auto it = m_subscriptions.cbegin(); it != m_subscriptions.cend(); ++it)
            sendSubscribe(it.key(), it.value());
        // The events are already being drained, so only the socket and the timer need attention
        // here, not afterCall() or settle().
        syncSocket();
        scheduleHousekeeping();
        emit connected();
        break;
    case Event::Disconnect: {
        // What was noted for the ended connection must not be matched with message ids of the next
        // one.
        m_pendingPublishes.clear();
        m_pendingSubscribes.clear();
        // This end was wanted, so no retry follows. The flag is copied and cleared before the
        // signal, as a slot may start a new connection at once.
        if (m_state == Disconnecting || m_state == Unconnected) {
            const bool notify = m_orderlyFromConnected;
            m_orderlyFromConnected = false;
            m_state = Unconnected;
            if (notify) {
                qCInfo(zuMqtt).noquote() << "disconnected from MQTT broker" << brokerLabel();
                emit disconnected(QString());
            }
            break;
        }
        if (m_state == Connected) {
            const QString reason = event.brokerFault.isEmpty()
                                       ? disconnectReason(event.code, event.text)
                                       : event.brokerFault;
            // Only a connection that lasted long enough resets the delays. A broker that accepts
            // and soon drops the client thus still meets growing waits.
            if (m_connectedFor.elapsed() >= zu::kBackoffResetAfterMs)
                m_backoff.reset();
            scheduleRetry();
            qCWarning(zuMqtt).noquote() << QStringLiteral("connection to MQTT broker %1 lost: %2; "
                                                          "reconnecting in %3 s")
                                               .arg(brokerLabel(), reason, seconds(m_retryDelayMs));
            // Remembered so that a following attempt that fails with the same reason is logged at
            // debug level only.
            m_lastLoggedCause = reason;
            emit disconnected(reason);
            break;
        }
        if (m_state != Connecting)
            break;
        const QString user = m_settings.userName.isEmpty()
                                 ? QStringLiteral("no user name given")
                                 : QStringLiteral("user %1").arg(quoted(m_settings.userName));
        // The order matters: a refusal in the CONNACK is more exact than the code of the
        // disconnect that follows it. TLS errors come next, also recognised by the library's last
        // error text, then a fault found by the guard, and the plain loss of the connection is
        // what remains.
        if (m_refusalCode == MQTT_RC_BAD_USERNAME_OR_PASSWORD) {
            handleAttemptEnd(BadUserNameOrPassword,
                             QStringLiteral("wrong user name or password (%1)").arg(user));
        } else if (m_refusalCode == MQTT_RC_NOT_AUTHORIZED) {
            // mosquitto answers a wrong password so, not with 0x86.
            handleAttemptEnd(NotAuthorized,
                             m_settings.userName.isEmpty()
                                 ? QStringLiteral("not authorised (%1)").arg(user)
                                 : QStringLiteral("not authorised (%1): wrong user name or "
                                                  "password, or a user the broker does not admit")
                                       .arg(user));
        } else if (m_refusalCode != 0) {
            handleAttemptEnd(Refused,
                             QStringLiteral("refused: %1")
                                 .arg(QString::fromUtf8(mosquitto_reason_string(m_refusalCode))));
        } else if (isTlsError(event.code) ||
                   (m_address.tls && m_lastLibraryError.contains(QLatin1String("SSL")))) {
            // Passes the TLS code in place of the event's own, so that the text is built from the
            // TLS error even when the library reported a mere loss.
            handleAttemptEnd(TlsFailed, disconnectReason(MOSQ_ERR_TLS, QString()));
        } else if (!event.brokerFault.isEmpty()) {
            handleAttemptEnd(BrokerFault, event.brokerFault);
        } else {
            handleAttemptEnd(Unreachable, disconnectReason(event.code, event.text));
        }
        break;
    }
    case Event::AttemptFailed:
        // An owner who disconnected between the failure and this event is not told of it, and no
        // retry is started.
        if (m_state == Connecting)
            handleAttemptEnd(event.failure, event.text);
        break;
    case Event::Message:
        emit messageReceived(event.message);
        break;
    case Event::PublishAck: {
        // Gives an empty topic when the id is no longer noted, for example after a Disconnect
        // cleared the list.
        const QString topic = m_pendingPublishes.take(event.messageId);
        // MQTT 5 reason codes from 0x80 up are failures. Lower ones are successes, such as 0x10,
        // which says that the message was accepted but had no matching subscriber.
        if (event.code < 0x80) {
            emit published(event.messageId);
            break;
        }
        const QString reason = event.code == MQTT_RC_NOT_AUTHORIZED
                                   ? QStringLiteral("not authorised")
                                   : QString::fromUtf8(mosquitto_reason_string(event.code));
        // Each refused topic is logged once per connection while the set has room. A full set is
        // emptied to bound its memory, after which a topic may be logged again; the signal is
        // emitted for each refusal regardless.
        if (!m_refusedTopicsLogged.contains(topic)) {
            if (m_refusedTopicsLogged.size() >= kMqttMaxRefusedTopicsLogged)
                m_refusedTopicsLogged.clear();
            m_refusedTopicsLogged.insert(topic);
            qCWarning(zuMqtt).noquote()
                << QStringLiteral("MQTT broker %1 refused a message on %2: %3")
                       .arg(brokerLabel(), quoted(topic), reason);
        }
        emit publishRefused(event.messageId, topic, reason);
        break;
    }
    case Event::SubscribeAck: {
        const QString filter = m_pendingSubscribes.take(event.messageId);
        // Below 0x80 the code is the QoS granted, 0 to 2, which may be lower than the one asked
        // for.
        if (event.code < 0x80) {
            emit subscribed(filter);
            break;
        }
        const QString reason = event.code == MQTT_RC_NOT_AUTHORIZED
                                   ? QStringLiteral("not authorised")
                                   : QString::fromUtf8(mosquitto_reason_string(event.code));
        qCWarning(zuMqtt).noquote()
            << QStringLiteral("MQTT broker %1 refused the subscription to %2: %3")
                   .arg(brokerLabel(), quoted(filter), reason);
        // The filter stays in m_subscriptions, so it is asked for again on the next connection.
        emit subscribeRefused(filter, reason);
        break;
    }
    }
}

// The retry is scheduled first, because the log line needs the new delay and a slot of
// connectFailed() may already call connectToBroker() or disconnectFromBroker(). The bare reason
// goes along as the cause to compare.
void MqttClient::handleAttemptEnd(Failure failure, const QString &reason)
{
    scheduleRetry();
    logFailure(QStringLiteral("MQTT broker %1: %2; retrying in %3 s")
                   .arg(brokerLabel(), reason, seconds(m_retryDelayMs)),
               reason);
    emit connectFailed(failure, reason);
}

// Compares the cause and not the line, as the line holds the retry delay and would differ from
// attempt to attempt. A broker that stays away thus gives one warning, and the repeats go to
// debug.
void MqttClient::logFailure(const QString &line, const QString &cause)
{
    if (cause == m_lastLoggedCause) {
        qCDebug(zuMqtt).noquote() << line;
        return;
    }
    m_lastLoggedCause = cause;
    qCWarning(zuMqtt).noquote() << line;
}

// Handles two number ranges in one int: from 0x80 up a reason code sent by the broker, such as
// 0x8B for a server shutting down, and below that libmosquitto's own error codes. TLS errors
// prefer the text caught by onLogCallback(), which says more than the code.
QString MqttClient::disconnectReason(int code, const QString &detail) const
{
    QString reason;
    if (code >= 0x80) // the broker's DISCONNECT reason code
        reason = QStringLiteral("the broker ended the connection: %1")
                     .arg(QString::fromUtf8(mosquitto_reason_string(code)));
    else if (code == MOSQ_ERR_ERRNO)
        reason = detail.isEmpty() ? QStringLiteral("socket error") : detail;
    else if (code == MOSQ_ERR_KEEPALIVE)
        reason = QStringLiteral("no answer from the broker within the keep-alive of %1 s")
                     .arg(m_settings.keepAliveSeconds);
    else if (code == MOSQ_ERR_CONN_LOST)
        reason = QStringLiteral("the broker closed the connection");
    else if (isTlsError(code))
        reason = QStringLiteral("TLS failed: %1")
                     .arg(m_lastLibraryError.isEmpty() ? QString::fromUtf8(mosquitto_strerror(code))
                                                       : m_lastLibraryError);
    else
        reason = QString::fromUtf8(mosquitto_strerror(code));
    return reason;
}

// Usable in log lines as it is, because parseBrokerUrl() refuses a URL that holds a password.
QString MqttClient::brokerLabel() const
{
    return m_settings.url;
}

// Runs inside a library call, like the callbacks below. It records the event and leaves states and
// signals to handleEvent(), so that no slot can destroy the handle while the library is still
// using it.
void MqttClient::onConnectCallback(mosquitto *, void *self, int reasonCode, int,
                                   const mosquitto_property *)
{
    Event event;
    event.kind = Event::Connack;
    event.code = reasonCode;
    static_cast<MqttClient *>(self)->m_events.append(event);
}

void MqttClient::onDisconnectCallback(mosquitto *, void *self, int code, const mosquitto_property *)
{
    // Read before anything else, since later calls and allocations may overwrite it.
    const int error = errno;
    auto *client = static_cast<MqttClient *>(self);
    Event event;
    event.kind = Event::Disconnect;
    event.code = code;
    if (code == MOSQ_ERR_ERRNO && error != 0)
        event.text = qt_error_string(error);
    // The guard closed the library's socket: its reason, not the library's
    // view of a closed socket (a DISCONNECT's reason code stays).
    if (client->m_guard && code < 0x80) {
        // A broker fault is kept apart in brokerFault, which handleEvent() prefers to the code. A
        // socket error replaces code and text with the guard's, because the library saw only its
        // local pair close.
        const MqttBrokerGuard &guard = *client->m_guard;
        if (guard.end() == MqttBrokerGuard::BrokerFault) {
            event.brokerFault =
                QStringLiteral("protocol error by the broker: %1").arg(guard.endReason());
        } else if (guard.end() == MqttBrokerGuard::SocketError) {
            event.code = MOSQ_ERR_ERRNO;
            event.text = guard.endReason();
        } else if (guard.end() == MqttBrokerGuard::BrokerClosed && code == MOSQ_ERR_ERRNO) {
            event.code = MOSQ_ERR_CONN_LOST; // a write into the closed pair
            event.text.clear();
        }
    }
    client->m_events.append(event);
}

// Copies what is needed out of the message and its properties, because the library releases both
// after the callback returns.
void MqttClient::onMessageCallback(mosquitto *, void *self, const mosquitto_message *message,
                                   const mosquitto_property *properties)
{
    Event event;
    event.kind = Event::Message;
    MqttMessage &out = event.message;
    out.topic = QString::fromUtf8(message->topic);
    out.payload = QByteArray(static_cast<const char *>(message->payload), message->payloadlen);
    out.qos = message->qos;
    out.retain = message->retain;
    char *responseTopic = nullptr;
    // The library allocates the string it returns, so it is freed here once copied. If the
    // property is absent the call gives null and nothing is to be freed.
    if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                       false)) {
        out.responseTopic = QString::fromUtf8(responseTopic);
        free(responseTopic);
    }
    void *correlation = nullptr;
    uint16_t correlationSize = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &correlationSize, false)) {
        out.correlationData = QByteArray(static_cast<const char *>(correlation), correlationSize);
        free(correlation);
    }
    // Stays unset in the message when the property is absent.
    uint32_t expiry = 0;
    if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
                                      false))
        out.messageExpirySeconds = expiry;
    char *name = nullptr;
    char *value = nullptr;
    // A user property may occur many times. The first search starts at the head of the list; the
    // later ones start from the last match and pass true to skip it, without which the loop would
    // find the same pair for ever.
    for (const mosquitto_property *property = mosquitto_property_read_string_pair(
             properties, MQTT_PROP_USER_PROPERTY, &name, &value, false);
         property; property = mosquitto_property_read_string_pair(property, MQTT_PROP_USER_PROPERTY,
                                                                  &name, &value, true)) {
        // Pairs beyond the limit are dropped but still read and freed, so a message with very many
        // of them neither grows the list nor leaks.
        if (out.userProperties.size() < kMqttMaxUserProperties)
            out.userProperties.append({QString::fromUtf8(name), QString::fromUtf8(value)});
        free(name);
        free(value);
        name = nullptr;
        value = nullptr;
    }
    static_cast<MqttClient *>(self)->m_events.append(event);
}

// For QoS 0 this comes when the message has been sent, for QoS 1 and 2 when the exchange with the
// broker is complete.
void MqttClient::onPublishCallback(mosquitto *, void *self, int messageId, int reasonCode,
                                   const mosquitto_property *)
{
    Event event;
    event.kind = Event::PublishAck;
    event.messageId = messageId;
    event.code = reasonCode;
    static_cast<MqttClient *>(self)->m_events.append(event);
}

void MqttClient::onSubscribeCallback(mosquitto *, void *self, int messageId, int count,
                                     const int *granted, const mosquitto_property *)
{
    Event event;
    event.kind = Event::SubscribeAck;
    event.messageId = messageId;
    // sendSubscribe() asks for one filter at a time, so the first code is the answer. An empty
    // list is turned into a failure code, 0x80, and so ends as a refusal.
    event.code = count > 0 ? granted[0] : MQTT_RC_UNSPECIFIED;
    static_cast<MqttClient *>(self)->m_events.append(event);
}

// Keeps the latest error or warning for disconnectReason() and for the test for SSL in
// handleEvent(). Other levels are dropped, as they would overwrite the text that explains a
// failure.
void MqttClient::onLogCallback(mosquitto *, void *self, int level, const char *text)
{
    if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)))
        return;
    auto *client = static_cast<MqttClient *>(self);
    client->m_lastLibraryError = QString::fromUtf8(text);
    qCDebug(zuMqtt).noquote() << "libmosquitto:" << client->m_lastLibraryError;
}

} // namespace mqtt
