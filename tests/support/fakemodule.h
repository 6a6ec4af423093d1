#pragma once

#include "motor/motorframe.h"
#include "zutools/componentbase.h"
#include "zutools/moduledescription.h"
#include "zutools/objectbase.h"
#include "zutools/zuwire.h"

#include <QHash>
#include <QHostAddress>
#include <QTcpSocket>
#include <QVector>
#include <QtEndian>

#include <algorithm>

namespace zutest {

// A module as the host sees it, for tests of the host side: a QTcpSocket that
// connects to the host, sends Hello and answers requests in the wire format.
// It publishes the motor component ("inControlA", "inControlB" as writable
// floats, "outControl" as a readable frame rebuilt on every write of either,
// or with modulePairing by the module's own rule) and
// a component with one readable and writable text, "comport". Tests can hold
// replies back, release them in one write or byte by byte, send raw bytes
// and drop the connection. Owns its socket.
class FakeModule
{
public:
    static constexpr quint8 kDefaultFlag = 0x01;

    struct Object
    {
        QString name;
        quint8 flags = 0;
        quint8 typeCode = 0;
        quint16 size = 0;
        QByteArray value;
    };

    struct Component
    {
        QString name;
        QString description;
        QVector<Object> objects;
        quint32 id() const { return zu::componentIdForName(name); }
    };

    enum class Release {
        OneWrite,   // every held reply in one TCP write
        ByteByByte, // one write per byte
        Reversed,   // one write, the replies in reverse order
    };

    FakeModule()
    {
        components = {
            Component{QStringLiteral("gorvyMotorControl"),
                      QStringLiteral("Компонент управления моторами робота"),
                      {
                          Object{QStringLiteral("inControlA"),
                                 quint8(kDefaultFlag | ObjectBase::Writable),
                                 ObjectBase::RealType, 4, QByteArray(4, '\0')},
                          Object{QStringLiteral("inControlB"),
                                 quint8(kDefaultFlag | ObjectBase::Writable),
                                 ObjectBase::RealType, 4, QByteArray(4, '\0')},
                          Object{QStringLiteral("outControl"),
                                 quint8(kDefaultFlag | ObjectBase::Readable),
                                 ObjectBase::ByteArrayType, 0, QByteArray()},
                      }},
            Component{QStringLiteral("gorvyLDSControl"),
                      QStringLiteral("sensor"),
                      {
                          Object{QStringLiteral("comport"),
                                 quint8(ObjectBase::Readable | ObjectBase::Writable | 0x08),
                                 ObjectBase::TextType, 0, QByteArray("COM19")},
                      }},
        };
        QObject::connect(&socket, &QTcpSocket::connected, [this] {
            if (sendHelloOnConnect)
                sendRaw(helloBytes());
        });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { onReadyRead(); });
    }

    void connectTo(quint16 port) { socket.connectToHost(QHostAddress::LocalHost, port); }

    // The objects a host's value refresh reads after the Hello.
    int readableObjects() const
    {
        int readable = 0;
        for (const Component &c : components) {
            for (const Object &o : c.objects)
                readable += (o.flags & ObjectBase::Readable) ? 1 : 0;
        }
        return readable;
    }

    QByteArray descriptionJson() const
    {
        zu::ModuleDescription description;
        description.module = moduleName;
        description.protocol = zu::wire::kProtocolVersion;
        for (const Component &c : components) {
            zu::ModuleDescription::Component entry;
            entry.id = c.id();
            entry.name = c.name;
            entry.description = c.description;
            for (const Object &o : c.objects)
                entry.objects.append({o.name, o.flags, o.typeCode, o.size});
            description.components.append(entry);
        }
        return description.toJson();
    }

    QByteArray helloBytes() const
    {
        return wireMessage(zu::wire::encodeHello(
            zu::wire::HelloMessage{zu::wire::kProtocolVersion, moduleName, descriptionJson()}));
    }

    static QByteArray wireMessage(const KMRPacket &packet)
    {
        QByteArray bytes;
        zu::wire::appendMessage(bytes, packet);
        return bytes;
    }

    void sendRaw(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    void sendEvent(quint32 componentId, const QString &objectName, const QByteArray &value)
    {
        sendRaw(wireMessage(
            zu::wire::encodeEvent(zu::wire::EventMessage{componentId, objectName, value})));
    }

    // Sends the held replies.
    void release(Release how = Release::OneWrite)
    {
        QVector<QByteArray> replies = held;
        held.clear();
        if (how == Release::Reversed)
            std::reverse(replies.begin(), replies.end());
        QByteArray all;
        for (const QByteArray &r : replies)
            all += r;
        if (how == Release::ByteByByte) {
            for (char c : all)
                sendRaw(QByteArray(1, c));
        } else {
            sendRaw(all);
        }
    }

    Object *findObject(quint32 componentId, const QString &name)
    {
        for (Component &c : components) {
            if (c.id() != componentId)
                continue;
            for (Object &o : c.objects) {
                if (o.name == name)
                    return &o;
            }
        }
        return nullptr;
    }

    QTcpSocket socket;
    QString moduleName = QStringLiteral("Gorvy");
    QVector<Component> components;
    bool sendHelloOnConnect = true;
    bool holdReplies = false;          // keep replies in `held` until release()
    bool disconnectOnRequest = false;  // drop the connection when a request arrives
    QVector<KMRPacket> received;       // every request, in arrival order
    QVector<QByteArray> held;          // replies not yet sent
    // Reads of these objects (by name) get this status, result and data.
    QHash<QString, zu::wire::ReplyMessage> readAnswers;
    // The motor component's own rule for its frame: a write of a float is
    // taken only with exactly 4 bytes and reported changed only when its
    // bytes differ; each input so reported is pending, and once both are,
    // the frame is built from the current values and neither is pending.
    bool modulePairing = false;
    bool pendingA = false; // with modulePairing
    bool pendingB = false;
    // This write of the motor's inputs (counting from 1) is answered ok but
    // not taken, as by a module that drops it; 0 for none.
    int ignoredInputWrite = 0;
    int inputWrites = 0; // writes of the motor's inputs so far

private:
    void onReadyRead()
    {
        m_decoder.append(socket.readAll());
        KMRPacket packet;
        while (m_decoder.next(packet) == zu::wire::StreamDecoder::MessageReady) {
            received.append(packet);
            if (disconnectOnRequest) {
                socket.disconnectFromHost();
                return;
            }
            const QByteArray reply = wireMessage(zu::wire::encodeReply(answer(packet)));
            if (holdReplies)
                held.append(reply);
            else
                sendRaw(reply);
        }
    }

    static zu::wire::ReplyMessage status(quint32 id, quint8 status, const QByteArray &data = {})
    {
        return zu::wire::ReplyMessage{id, status, 0, data};
    }

    zu::wire::ReplyMessage answer(const KMRPacket &packet)
    {
        using namespace zu::wire;
        switch (packet.type) {
        case Read: {
            ReadMessage m;
            if (!parseRead(packet.body, m))
                return status(leadingRequestId(packet.body), Malformed, "bad Read");
            if (!findComponent(m.componentId))
                return status(m.requestId, UnknownComponent, "no such component");
            if (readAnswers.contains(m.objectName)) {
                ReplyMessage answer = readAnswers.value(m.objectName);
                answer.requestId = m.requestId;
                return answer;
            }
            Object *o = findObject(m.componentId, m.objectName);
            if (!o)
                return status(m.requestId, UnknownObject, "no such object");
            if (m.meta == ObjectBase::Value && !(o->flags & ObjectBase::Readable))
                return status(m.requestId, NotReadable);
            return ReplyMessage{m.requestId, Ok, 1,
                                m.meta == ObjectBase::Value ? o->value : QByteArray()};
        }
        case Write: {
            WriteMessage m;
            if (!parseWrite(packet.body, m))
                return status(leadingRequestId(packet.body), Malformed, "bad Write");
            if (!findComponent(m.componentId))
                return status(m.requestId, UnknownComponent, "no such component");
            Object *o = findObject(m.componentId, m.objectName);
            if (!o)
                return status(m.requestId, UnknownObject, "no such object");
            if (m.meta == ObjectBase::Value) {
                if (!(o->flags & ObjectBase::Writable))
                    return status(m.requestId, NotWritable);
                const bool input = o->name.startsWith(QLatin1String("inControl"));
                if (input && ++inputWrites == ignoredInputWrite)
                    return ReplyMessage{m.requestId, Ok, 1, QByteArray()};
                if (input && modulePairing) {
                    pairedWrite(m.componentId, o, m.payload);
                } else {
                    o->value = m.payload;
                    if (input)
                        rebuildFrame(m.componentId);
                }
            }
            return ReplyMessage{m.requestId, Ok, 1, QByteArray()};
        }
        case Describe: {
            IdMessage m;
            if (!parseId(packet.body, m))
                return status(leadingRequestId(packet.body), Malformed, "bad Describe");
            return ReplyMessage{m.requestId, Ok, 0, descriptionJson()};
        }
        case Ping: {
            IdMessage m;
            if (!parseId(packet.body, m))
                return status(leadingRequestId(packet.body), Malformed, "bad Ping");
            return status(m.requestId, Ok);
        }
        }
        return status(leadingRequestId(packet.body), Malformed, "unknown type");
    }

    const Component *findComponent(quint32 id) const
    {
        for (const Component &c : components) {
            if (c.id() == id)
                return &c;
        }
        return nullptr;
    }

    void pairedWrite(quint32 componentId, Object *input, const QByteArray &payload)
    {
        if (payload.size() != 4 || payload == input->value)
            return; // not taken, or taken but not changed: nothing reported
        input->value = payload;
        (input->name == QLatin1String("inControlA") ? pendingA : pendingB) = true;
        if (pendingA && pendingB) {
            rebuildFrame(componentId);
            pendingA = false;
            pendingB = false;
        }
    }

    void rebuildFrame(quint32 componentId)
    {
        const Object *a = findObject(componentId, QStringLiteral("inControlA"));
        const Object *b = findObject(componentId, QStringLiteral("inControlB"));
        Object *out = findObject(componentId, QStringLiteral("outControl"));
        if (a && b && out && a->value.size() == 4 && b->value.size() == 4)
            out->value = motor::encodeFrame(qFromLittleEndian<float>(a->value.constData()),
                                            qFromLittleEndian<float>(b->value.constData()));
    }

    zu::wire::StreamDecoder m_decoder;
};

} // namespace zutest
