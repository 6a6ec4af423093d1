#include "requestdispatcher.h"

#include "modulebasekmr.h"
#include "zuwire.h"

#include <utility>

namespace zu {

namespace {

using namespace zu::wire;

// The most data one Reply carries: a message less its type byte and the
// Reply's fields before the data (request id, status, result, blob count).
constexpr int kMaxReplyDataBytes = int(kMaxMessageSize) - 1 - 4 - 1 - 1 - 4;

RequestDispatcher::Outcome makeOutcome(ReplyMessage reply)
{
    RequestDispatcher::Outcome outcome;
    outcome.reply = encodeReply(reply);
    if (!fits(outcome.reply)) {
        const QString text = QStringLiteral("the answer is %1 bytes long; a reply carries %2 bytes "
                                            "at most")
                                 .arg(reply.data.size())
                                 .arg(kMaxReplyDataBytes);
        outcome.warning = QStringLiteral("reply to request %1: %2; answered as too large")
                              .arg(reply.requestId)
                              .arg(text);
        reply.status = TooLarge;
        reply.data = text.toUtf8();
        outcome.reply = encodeReply(reply);
    }
    return outcome;
}

RequestDispatcher::Outcome errorOutcome(quint32 requestId, Status status, const QString &text)
{
    RequestDispatcher::Outcome outcome = makeOutcome(ReplyMessage{requestId, status, 0, text.toUtf8()});
    if (status == Malformed)
        outcome.warning = text;
    return outcome;
}

RequestDispatcher::Outcome malformed(const char *what, const QByteArray &body)
{
    return errorOutcome(leadingRequestId(body), Malformed,
                        QStringLiteral("malformed %1 request (%2 body bytes): a field overruns the "
                                       "body or bytes trail behind the last field")
                            .arg(QLatin1String(what))
                            .arg(body.size()));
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

} // namespace

RequestDispatcher::RequestDispatcher(ModuleBaseKMR &registry, DescriptionProvider description)
    : m_registry(registry)
    , m_description(std::move(description))
{
}

RequestDispatcher::Outcome RequestDispatcher::serve(const KMRPacket &request)
{
    switch (request.type) {
    case Read:
        return serveRead(request.body);
    case Write:
        return serveWrite(request.body);
    case Describe:
        return serveDescribe(request.body);
    case Ping:
        return servePing(request.body);
    default:
        return errorOutcome(leadingRequestId(request.body), Malformed,
                            QStringLiteral("unknown message type 0x%1")
                                .arg(request.type, 2, 16, QLatin1Char('0')));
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

RequestDispatcher::Outcome RequestDispatcher::serveRead(const QByteArray &body)
{
    ReadMessage m;
    if (!parseRead(body, m))
        return malformed("Read", body);
    ComponentBase *component = nullptr;
    ObjectBase *object = nullptr;
    Outcome refusal;
    if (!findTarget(m.requestId, m.componentId, m.objectName, component, object, refusal))
        return refusal;

    const auto meta = static_cast<ObjectBase::MetaValue>(m.meta);
    const bool refused = meta == ObjectBase::Value && !(object->flags & ObjectBase::Readable);
    component->objectRequestEvent(object->name);
    ReplyMessage reply{m.requestId, refused ? NotReadable : Ok, 0, {}};
    const bool result =
        selectsMetaValue(m.meta) ? object->readMeta(reply.data, meta) : kUnselectedReadResult;
    reply.result = result ? 1 : 0;

    Outcome outcome = makeOutcome(std::move(reply));
    outcome.component = component;
    outcome.objectName = object->name;
    return outcome;
}

RequestDispatcher::Outcome RequestDispatcher::serveWrite(const QByteArray &body)
{
    WriteMessage m;
    if (!parseWrite(body, m))
        return malformed("Write", body);
    ComponentBase *component = nullptr;
    ObjectBase *object = nullptr;
    Outcome refusal;
    if (!findTarget(m.requestId, m.componentId, m.objectName, component, object, refusal))
        return refusal;

    const auto meta = static_cast<ObjectBase::MetaValue>(m.meta);
    const QString name = object->name;
    const bool isValue = meta == ObjectBase::Value;
    const bool writable = (object->flags & ObjectBase::Writable) != 0;
    ReplyMessage reply{m.requestId, isValue && !writable ? NotWritable : Ok, 0, {}};
    const bool result = selectsMetaValue(m.meta) ? writeObject(*component, *object, m.payload, meta)
                                                 : kUnselectedWriteResult;
    reply.result = result ? 1 : 0;

    Outcome outcome = makeOutcome(std::move(reply));
    outcome.component = component;
    outcome.objectName = name;
    return outcome;
}

RequestDispatcher::Outcome RequestDispatcher::serveDescribe(const QByteArray &body)
{
    IdMessage m;
    if (!parseId(body, m))
        return malformed("Describe", body);
    return makeOutcome(ReplyMessage{m.requestId, Ok, 0, m_description ? m_description() : QByteArray()});
}

RequestDispatcher::Outcome RequestDispatcher::servePing(const QByteArray &body)
{
    IdMessage m;
    if (!parseId(body, m))
        return malformed("Ping", body);
    return makeOutcome(ReplyMessage{m.requestId, Ok, 0, {}});
}

bool RequestDispatcher::findTarget(quint32 requestId, quint32 componentId,
                                   const QString &objectName, ComponentBase *&component,
                                   ObjectBase *&object, Outcome &refusal) const
{
    component = findComponent(componentId);
    if (!component) {
        refusal = errorOutcome(requestId, UnknownComponent, unknownComponentText(componentId));
        return false;
    }
    object = component->findObject(objectName);
    if (!object) {
        refusal = errorOutcome(requestId, UnknownObject, unknownObjectText(*component, objectName));
        return false;
    }
    return true;
}

ComponentBase *RequestDispatcher::findComponent(quint32 componentId) const
{
    return m_registry.components.value(uint(componentId), nullptr);
}

} // namespace zu
