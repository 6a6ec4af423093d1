#include "requestdispatcher.h"

#include "modulebasekmr.h"
#include "reusablebuffer_p.h"
#include "zuwire.h"

#include <utility>

namespace zu {

namespace {

using namespace zu::wire;

// The most data one Reply carries: a message less its type byte and the
// Reply's fields before the data.
constexpr int kMaxReplyDataBytes = int(kMaxMessageSize) - 1 - kReplyHeadBytes;

// Puts a Reply carrying `data` into `reply`. An answer too large for one
// message is answered with status TooLarge and a text saying how large, the
// codec's result kept; the returned warning says why.
QString putReply(KMRPacket &reply, quint32 requestId, Status status, bool result, const char *data,
                 int size)
{
    if (size > kMaxReplyDataBytes) {
        const QString text = QStringLiteral("the answer is %1 bytes long; a reply carries %2 bytes "
                                            "at most")
                                 .arg(size)
                                 .arg(kMaxReplyDataBytes);
        const QByteArray bytes = text.toUtf8(); // short: fits, so no further turn
        putReply(reply, requestId, TooLarge, result, bytes.constData(), bytes.size());
        return QStringLiteral("reply to request %1: %2; answered as too large")
            .arg(requestId)
            .arg(text);
    }
    reply.type = Reply;
    startReplyBody(reply.body, requestId, status);
    reply.body.append(data, size);
    finishReplyBody(reply.body, result ? 1 : 0);
    return QString();
}

QString putReply(KMRPacket &reply, quint32 requestId, Status status, bool result,
                 const QByteArray &data = QByteArray())
{
    return putReply(reply, requestId, status, result, data.constData(), data.size());
}

RequestDispatcher::Outcome refuse(KMRPacket &reply, quint32 requestId, Status status,
                                  const QString &text)
{
    RequestDispatcher::Outcome outcome;
    outcome.warning = putReply(reply, requestId, status, false, text.toUtf8());
    if (status == Malformed)
        outcome.warning = text;
    return outcome;
}

RequestDispatcher::Outcome malformed(KMRPacket &reply, const char *what, const char *body, int size)
{
    return refuse(reply, leadingRequestId(body, size), Malformed,
                  QStringLiteral("malformed %1 request (%2 body bytes): a field overruns the "
                                 "body or bytes trail behind the last field")
                      .arg(QLatin1String(what))
                      .arg(size));
}

// Whether a meta number selects anything (0 to 10). Any other number is not
// passed to the object: its codec would only set the number's presence mark,
// which no request can observe (a read of such a number answers nothing,
// marked or not), and a host writing ever new numbers would make every
// object remember each of them for good.
bool selectsMetaValue(qint32 meta)
{
    return meta >= 0 && meta < ObjectBase::MetaValueCount;
}

// What the codec answers for a number that selects nothing: readMeta false,
// writeMeta true (it returns true on every path).
constexpr bool kUnselectedReadResult = false;
constexpr bool kUnselectedWriteResult = true;

QString unknownComponentText(quint32 componentId)
{
    return QStringLiteral("no component with id %1").arg(componentId);
}

QString unknownObjectText(const ComponentBase &component, const QString &objectName)
{
    return QStringLiteral("component \"%1\" has no object named \"%2\"")
        .arg(component.name(), objectName);
}

// The bound object that ComponentBase::findObject finds for the name given
// as UTF-8 bytes. An ASCII name (every name the module binds) is compared as
// it is, without building a QString for each request.
ObjectBase *findObjectByUtf8(const ComponentBase &component, const char *name, int size)
{
    for (int i = 0; i < size; ++i) {
        if (quint8(name[i]) >= 0x80u)
            return component.findObject(QString::fromUtf8(name, size));
    }
    // Through QStringView: its comparison checks the lengths inline, and most
    // names a request passes differ in length.
    const QLatin1String ascii(name, size);
    for (ObjectBase *object : component.boundObjects()) {
        if (QStringView(object->name) == ascii)
            return object;
    }
    return nullptr;
}

} // namespace

RequestDispatcher::RequestDispatcher(ModuleBaseKMR &registry, DescriptionProvider description)
    : m_registry(registry), m_description(std::move(description))
{
    emptyForReuse(m_value);
    emptyForReuse(m_payload);
}

RequestDispatcher::Outcome RequestDispatcher::serve(quint8 type, const char *body, int size,
                                                    KMRPacket &reply)
{
    switch (type) {
    case Read:
        return serveRead(body, size, reply);
    case Write:
        return serveWrite(body, size, reply);
    case Describe:
        return serveDescribe(body, size, reply);
    case Ping:
        return servePing(body, size, reply);
    default:
        return refuse(
            reply, leadingRequestId(body, size), Malformed,
            QStringLiteral("unknown message type 0x%1").arg(type, 2, 16, QLatin1Char('0')));
    }
}

QByteArray RequestDispatcher::readValueForEvent(ComponentBase &component, ObjectBase &object)
{
    if (component.boundObjects().contains(&object))
        component.objectRequestEvent(object.name);
    QByteArray value;
    object.readMeta(value, ObjectBase::Value);
    return value;
}

bool RequestDispatcher::writeObject(ComponentBase &component, ObjectBase &object,
                                    const QByteArray &payload, ObjectBase::MetaValue meta)
{
    const QString name = object.name;
    const bool result = object.writeMeta(payload, meta);
    if (meta == ObjectBase::Value && (object.flags & ObjectBase::Writable)) {
        component.objectReceiveEvent(name);
        if (object.changed) {
            object.changed = 0;
            component.objectChangeEvent(name);
        }
    }
    return result;
}

RequestDispatcher::Outcome RequestDispatcher::serveRead(const char *body, int size,
                                                        KMRPacket &reply)
{
    ReadRequestView m;
    Outcome outcome;
    if (!openRequest<ReadRequestView, parseRead>("Read", body, size, m, outcome, reply))
        return outcome;
    ObjectBase &object = *outcome.object;
    const auto meta = static_cast<ObjectBase::MetaValue>(m.meta);
    const bool refused = meta == ObjectBase::Value && !(object.flags & ObjectBase::Readable);
    outcome.component->objectRequestEvent(object.name);
    // Read into an empty array, whatever the codec does with what it is
    // given; emptied again once copied into the reply, also when a hook
    // served a request of its own meanwhile.
    const bool result =
        selectsMetaValue(m.meta) ? object.readMeta(m_value, meta) : kUnselectedReadResult;
    outcome.warning = putReply(reply, m.requestId, refused ? NotReadable : Ok, result,
                               m_value.constData(), m_value.size());
    emptyForReuse(m_value);
    return outcome;
}

RequestDispatcher::Outcome RequestDispatcher::serveWrite(const char *body, int size,
                                                         KMRPacket &reply)
{
    WriteRequestView m;
    Outcome outcome;
    if (!openRequest<WriteRequestView, parseWrite>("Write", body, size, m, outcome, reply))
        return outcome;
    ObjectBase &object = *outcome.object;
    const auto meta = static_cast<ObjectBase::MetaValue>(m.meta);
    const bool isValue = meta == ObjectBase::Value;
    const bool writable = (object.flags & ObjectBase::Writable) != 0;
    bool result = kUnselectedWriteResult;
    if (selectsMetaValue(m.meta)) {
        // The codec gets an array of its own: it may keep it (a byte array
        // value shares it), and the body is not valid once hooks have run.
        m_payload.append(m.payload, m.payloadSize);
        result = writeObject(*outcome.component, object, m_payload, meta);
        emptyForReuse(m_payload);
    }
    outcome.warning = putReply(reply, m.requestId, isValue && !writable ? NotWritable : Ok, result);
    return outcome;
}

RequestDispatcher::Outcome RequestDispatcher::serveDescribe(const char *body, int size,
                                                            KMRPacket &reply)
{
    IdMessage m;
    if (!parseId(body, size, m))
        return malformed(reply, "Describe", body, size);
    Outcome outcome;
    outcome.warning =
        putReply(reply, m.requestId, Ok, false, m_description ? m_description() : QByteArray());
    return outcome;
}

RequestDispatcher::Outcome RequestDispatcher::servePing(const char *body, int size,
                                                        KMRPacket &reply)
{
    IdMessage m;
    if (!parseId(body, size, m))
        return malformed(reply, "Ping", body, size);
    putReply(reply, m.requestId, Ok, false);
    return Outcome();
}

template <typename View, bool (*parse)(const char *, int, View &)>
bool RequestDispatcher::openRequest(const char *what, const char *body, int size, View &request,
                                    Outcome &outcome, KMRPacket &reply) const
{
    if (!parse(body, size, request)) {
        outcome = malformed(reply, what, body, size);
        return false;
    }
    ComponentBase *component = findComponent(request.componentId);
    if (!component) {
        refuse(reply, request.requestId, UnknownComponent,
               unknownComponentText(request.componentId));
        return false;
    }
    ObjectBase *object = findObjectByUtf8(*component, request.objectName, request.objectNameSize);
    if (!object) {
        const QString name = QString::fromUtf8(request.objectName, request.objectNameSize);
        refuse(reply, request.requestId, UnknownObject, unknownObjectText(*component, name));
        return false;
    }
    outcome.component = component;
    outcome.object = object;
    return true;
}

ComponentBase *RequestDispatcher::findComponent(quint32 componentId) const
{
    return m_registry.components.value(uint(componentId), nullptr);
}

} // namespace zu
