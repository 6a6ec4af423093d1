#include "modulebaseappkmr.h"

#include "frameworkconstants.h"
#include "hostlink_p.h"
#include "moduledescription.h"
#include "reusablebuffer_p.h"
#include "valueformat.h"
#include "zulog_p.h"

#include <QJsonDocument>
#include <QMetaMethod>
#include <QMetaObject>

#include <utility>

namespace {

// `text` cut to zu::kMaxGoodbyeReasonChars characters and "…", a character
// outside the BMP never halved.
QString shortened(const QString &text)
{
    if (text.size() <= zu::kMaxGoodbyeReasonChars)
        return text;
    int cut = zu::kMaxGoodbyeReasonChars;
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("…");
}

} // namespace

// Collects the messages sent while it lives and writes them together when the
// outermost batch ends.
class ModuleBaseAppKMR::Batch
{
public:
    explicit Batch(ModuleBaseAppKMR &module) : m_module(module) { ++m_module.m_batchDepth; }
    ~Batch()
    {
        if (--m_module.m_batchDepth == 0)
            m_module.flushOutgoing();
    }
    Q_DISABLE_COPY(Batch)

private:
    ModuleBaseAppKMR &m_module;
};

ModuleBaseAppKMR::ModuleBaseAppKMR(const QString &moduleName, const QString &host,
                                   const QString &port, QObject *parent)
    : ModuleBaseKMR(parent), m_moduleName(moduleName), m_host(host), m_port(port),
      m_link(new zu::HostLink(this)), m_dispatcher(*this, [this] { return descriptionJson(); })
{
    qRegisterMetaType<KMRPacket>();
    qRegisterMetaType<ModuleBaseAppKMR::ConnectionState>();
    setObjectName(moduleName);
    zu::emptyForReuse(m_reply.body);
    connect(m_link, &zu::HostLink::connected, this, &ModuleBaseAppKMR::onLinkConnected);
    connect(m_link, &zu::HostLink::connectFailed, this, &ModuleBaseAppKMR::onLinkFailed);
    connect(m_link, &zu::HostLink::disconnected, this, &ModuleBaseAppKMR::onLinkLost);
    m_link->setReceiver([this](const QByteArray &data) { receiveData(data); });
    connect(m_link, &zu::HostLink::backlogDrained, this, &ModuleBaseAppKMR::onLinkDrained);
    // Events raised while connected go out on the next pass of the event
    // loop; those raised while disconnected wait for the next Hello.
    setEventSink([this](ComponentBase *, ObjectBase *) {
        if (isActive())
            scheduleEventPass();
    });
}

ModuleBaseAppKMR::~ModuleBaseAppKMR()
{
    // Close before the components go, so that no host request or link signal
    // reaches a component that is being destroyed.
    setEventSink({});
    m_link->blockSignals(true);
    m_link->close();
    delete m_link;
    m_link = nullptr;
    m_state = Disconnected;
}

bool ModuleBaseAppKMR::parsePort(const QString &text, quint16 *port)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    for (const QChar c : trimmed) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const uint value = trimmed.toUInt(&ok);
    if (!ok || value < 1 || value > 65535)
        return false;
    if (port)
        *port = quint16(value);
    return true;
}

bool ModuleBaseAppKMR::hasValidAddress() const
{
    return !m_host.trimmed().isEmpty() && parsePort(m_port, nullptr);
}

void ModuleBaseAppKMR::tryConnect()
{
    if (!m_link || m_state != Disconnected)
        return;
    quint16 port = 0;
    if (!parsePort(m_port, &port)) {
        m_lastError = tr("invalid port \"%1\"").arg(m_port);
        qCWarning(zuHost, "not connecting: invalid port \"%s\"", qUtf8Printable(m_port));
        return;
    }
    const QString host = m_host.trimmed();
    if (host.isEmpty()) {
        m_lastError = tr("no host given");
        qCWarning(zuHost, "not connecting: no host given");
        return;
    }
    qCInfo(zuHost, "connecting to host %s:%u", qUtf8Printable(host), uint(port));
    m_link->connectToHost(host, port);
    setState(Connecting);
}

void ModuleBaseAppKMR::disconnectFromHost()
{
    if (!m_link || m_state == Disconnected)
        return;
    qCInfo(zuHost, "%s host %s:%s",
           m_state == Connected ? "disconnecting from" : "aborting the connection to",
           qUtf8Printable(m_host), qUtf8Printable(m_port));
    m_link->close();
    m_outgoing.clear();
    m_requestsWaiting = false;
    setState(Disconnected);
}

void ModuleBaseAppKMR::start()
{
    createComponents();
}

bool ModuleBaseAppKMR::isActive()
{
    return m_link && m_link->state() == zu::HostLink::Connected;
}

void ModuleBaseAppKMR::work()
{
    m_eventPassScheduled = false;
    if (!isActive())
        return;
    // Nothing more for a host that does not read: the events stay pending on
    // their objects (one each however often raised) until the backlog drains.
    if (m_link->isBacklogFull()) {
        m_eventsWaiting = true;
        return;
    }
    Batch batch(*this);
    deliverEvents();
}

QJsonObject ModuleBaseAppKMR::getJsonConfig() const
{
    zu::ModuleDescription description;
    description.module = m_moduleName;
    description.protocol = int(zu::wire::kProtocolVersion);
    for (ComponentBase *component : registeredComponents()) {
        zu::ModuleDescription::Component entry;
        entry.id = quint32(component->id);
        entry.name = component->name();
        entry.instanceName = component->instanceName.value;
        entry.description = component->description.value;
        for (const ObjectBase *object : component->boundObjects())
            entry.objects.append({object->name, object->flags, object->typeCode, object->size});
        description.components.append(entry);
    }
    return description.toJsonObject();
}

void ModuleBaseAppKMR::sendPacket(const KMRPacket &packet)
{
    updateListeners();
    if (m_packetSentHeard)
        emit packetSent(packet);
    if (!zu::wire::appendMessage(m_outgoing, packet)) {
        qCWarning(zuHost,
                  "message of type 0x%02x with a body of %d bytes exceeds the message "
                  "limit; not sent",
                  uint(packet.type), packet.body.size());
        return;
    }
    if (m_batchDepth == 0)
        flushOutgoing();
}

void ModuleBaseAppKMR::receiveData(const QByteArray &data)
{
    m_decoder.append(data);
    if (!m_requestsWaiting)
        serveReceived();
}

void ModuleBaseAppKMR::serveReceived()
{
    Batch batch(*this);
    m_requestsWaiting = false;
    zu::wire::StreamDecoder::MessageView request;
    QString error;
    while (!outputFull()) {
        const zu::wire::StreamDecoder::Result result = m_decoder.next(request, &error);
        if (result == zu::wire::StreamDecoder::NeedMore)
            return;
        if (result == zu::wire::StreamDecoder::Fatal) {
            refuseStream(error);
            return;
        }
        if (request.type == zu::wire::Goodbye)
            takeGoodbye(request);
        else
            serveRequest(request);
    }
    // The rest stays in the decoder; the link reads nothing meanwhile (its
    // backlog is full) and says when the replies have drained.
    m_requestsWaiting = true;
}

bool ModuleBaseAppKMR::outputFull()
{
    if (!isActive())
        return false;
    if (!m_link->isBacklogFull() &&
        m_outgoing.size() + m_link->bytesToWrite() > zu::kMaxWriteBacklogBytes)
        flushOutgoing();
    return m_link->isBacklogFull();
}

void ModuleBaseAppKMR::onLinkDrained()
{
    // The events held back go first, not on a later pass: by then the
    // requests served here may have filled the backlog again, and a busy host
    // would never get them.
    if (m_eventsWaiting) {
        m_eventsWaiting = false;
        Batch batch(*this);
        deliverEvents();
    }
    if (m_requestsWaiting)
        serveReceived();
}

void ModuleBaseAppKMR::onLinkConnected()
{
    qCInfo(zuHost, "connected to host %s:%s", qUtf8Printable(m_host), qUtf8Printable(m_port));
    m_decoder.reset();
    m_outgoing.clear();
    m_goodbye.clear();
    m_goodbyeRefused = false;
    m_requestsWaiting = false;
    m_eventsWaiting = false;
    if (!componentsCreated())
        start();
    {
        // Hello and what was raised while disconnected, in one write.
        Batch batch(*this);
        sendHello();
        deliverEvents();
    }
    setState(Connected);
}

void ModuleBaseAppKMR::onLinkFailed(const QString &error)
{
    m_lastError = error;
    qCWarning(zuHost, "connection to host %s:%s failed: %s", qUtf8Printable(m_host),
              qUtf8Printable(m_port), qUtf8Printable(error));
    setState(Disconnected);
    emit connectionFailed(error);
}

void ModuleBaseAppKMR::onLinkLost(const QString &linkReason)
{
    // What the host said before it closed tells more than the socket's end.
    const QString reason =
        m_goodbye.isEmpty() ? linkReason : tr("closed by the host: %1").arg(m_goodbye);
    // A host that refused the module closes in order too, but expects it
    // back no sooner than its backoff allows.
    m_lastLossOrderly = m_link->endedByOrderlyClose() && !m_goodbyeRefused;
    m_goodbye.clear();
    m_goodbyeRefused = false;
    m_lastError = reason;
    qCWarning(zuHost, "connection to host %s:%s lost: %s", qUtf8Printable(m_host),
              qUtf8Printable(m_port), qUtf8Printable(reason));
    m_outgoing.clear();
    m_requestsWaiting = false;
    setState(Disconnected);
    emit connectionLost(reason);
}

void ModuleBaseAppKMR::serveRequest(const zu::wire::StreamDecoder::MessageView &request)
{
    if (!componentsCreated())
        start();
    const zu::RequestDispatcher::Outcome outcome =
        m_dispatcher.serve(request.type, request.body, request.size, m_reply);
    if (!outcome.warning.isEmpty())
        qCWarning(zuHost, "refused message: %s", qUtf8Printable(outcome.warning));
    sendPacket(m_reply);
    // The next reply is written over this one; only a large one is given back.
    if (m_reply.body.capacity() > zu::kMaxKeptBufferBytes)
        zu::emptyForReuse(m_reply.body);
    if (!outcome.component)
        return;
    const quint32 id = outcome.component->id;
    if (!m_accessedComponents.contains(id)) {
        m_accessedComponents.append(id);
        if (m_accessedComponents.size() == 1)
            emit objectsAccessed();
    }
    updateListeners();
    if (m_objectAccessedHeard)
        emit objectAccessed(id, outcome.object->name);
}

void ModuleBaseAppKMR::connectNotify(const QMetaMethod &)
{
    m_listenersKnown.storeRelaxed(0);
}

void ModuleBaseAppKMR::disconnectNotify(const QMetaMethod &)
{
    m_listenersKnown.storeRelaxed(0);
}

void ModuleBaseAppKMR::updateListeners()
{
    if (m_listenersKnown.loadRelaxed())
        return;
    // Marked known first: a connect or disconnect from now on asks again.
    m_listenersKnown.storeRelaxed(1);
    static const QMetaMethod packetSentSignal =
        QMetaMethod::fromSignal(&ModuleBaseAppKMR::packetSent);
    static const QMetaMethod objectAccessedSignal =
        QMetaMethod::fromSignal(&ModuleBaseAppKMR::objectAccessed);
    m_packetSentHeard = isSignalConnected(packetSentSignal);
    m_objectAccessedHeard = isSignalConnected(objectAccessedSignal);
}

QVector<quint32> ModuleBaseAppKMR::takeAccessedComponents()
{
    return std::exchange(m_accessedComponents, {});
}

void ModuleBaseAppKMR::takeGoodbye(const zu::wire::StreamDecoder::MessageView &message)
{
    zu::wire::GoodbyeMessage goodbye;
    const QByteArray body(message.body, message.size);
    if (!zu::wire::parseGoodbye(body, goodbye) || goodbye.reason.trimmed().isEmpty())
        goodbye.reason = tr("no reason given");
    // The reason is the host's text: one line of bounded length, and no
    // control character reaches the log or the window as it is.
    m_goodbye = zu::valueformat::printable(shortened(goodbye.reason.simplified()));
    m_goodbyeRefused = goodbye.kind == zu::wire::Refused;
    // The loss that follows is logged with the reason.
    qCDebug(zuHost, "the host is closing the connection: %s", qUtf8Printable(m_goodbye));
}

void ModuleBaseAppKMR::refuseStream(const QString &why)
{
    m_decoder.reset();
    m_requestsWaiting = false;
    if (!isActive()) {
        qCWarning(zuHost, "refused stream: %s; starting a new one", qUtf8Printable(why));
        return;
    }
    const QString reason = tr("refused stream: %1").arg(why);
    qCWarning(zuHost, "%s; closing the connection", qUtf8Printable(reason));
    flushOutgoing(); // the replies to what came before the bad size
    m_link->close();
    m_lastError = reason;
    m_lastLossOrderly = false;
    setState(Disconnected);
    emit connectionLost(reason);
}

void ModuleBaseAppKMR::sendHello()
{
    zu::wire::HelloMessage hello;
    hello.moduleName = m_moduleName;
    hello.description = descriptionJson();
    KMRPacket packet = zu::wire::encodeHello(hello);
    if (!zu::wire::fits(packet)) {
        qCWarning(zuHost, "description of %d bytes exceeds the message limit; greeting without it",
                  hello.description.size());
        hello.description.clear();
        packet = zu::wire::encodeHello(hello);
    }
    sendPacket(packet);
}

void ModuleBaseAppKMR::deliverEvents()
{
    for (ComponentBase *component : registeredComponents()) {
        for (ObjectBase *object : component->allObjects()) {
            if (!object->eventPending())
                continue;
            // Cleared first: an object raising its event again while its value
            // is read goes out on the next pass.
            object->clearEvent();
            zu::wire::EventMessage event;
            event.componentId = quint32(component->id);
            event.objectName = object->name;
            event.value = zu::RequestDispatcher::readValueForEvent(*component, *object);
            sendPacket(zu::wire::encodeEvent(event));
        }
    }
}

void ModuleBaseAppKMR::scheduleEventPass()
{
    if (m_eventPassScheduled)
        return;
    m_eventPassScheduled = true;
    QMetaObject::invokeMethod(this, "work", Qt::QueuedConnection);
}

void ModuleBaseAppKMR::flushOutgoing()
{
    if (m_outgoing.isEmpty())
        return;
    if (isActive())
        m_link->write(m_outgoing);
    // Kept for the next batch, unless the link keeps it (it could not send
    // it all at once) or it grew large.
    zu::emptyForReuse(m_outgoing);
}

void ModuleBaseAppKMR::setState(ConnectionState state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit connectionStateChanged(state);
}

QByteArray ModuleBaseAppKMR::descriptionJson() const
{
    return QJsonDocument(getJsonConfig()).toJson(QJsonDocument::Compact);
}
