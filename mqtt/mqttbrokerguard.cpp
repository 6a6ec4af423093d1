/*
 * Relays bytes between the MQTT library and the broker, and holds back what the broker sends until
 * it has been checked as MQTT 5. install() puts a socket pair where the library's TCP socket was,
 * so the library talks to the guard while the guard holds the real connection. Inbound bytes
 * collect in m_in, checkInbound() moves the m_checked mark past what checkPacket() accepts, and
 * forwardToLibrary() sends only up to that mark. Outbound bytes are copied unchecked. Every way of
 * ending goes through closeAll(), which records the first reason, so methods look at m_end again
 * after any call that may have closed the guard.
 */
#include "mqtt/mqttbrokerguard_p.h"

#include "mqtt/mqttconstants.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <mosquitto.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace mqtt {

namespace {

// MQTT 5 packet types and property identifiers, as the broker sends them.
enum PacketType {
    // The values are the high four bits of a packet's first byte, so checkPacket() can compare
    // them with bytes[0] >> 4 directly, and bit() can use them as shift counts.
    kConnack = 2,
    kPublish = 3,
    kPuback = 4,
    kPubrec = 5,
    kPubrel = 6,
    kPubcomp = 7,
    kSuback = 9,
    kUnsuback = 11,
    kPingresp = 13,
    kDisconnect = 14,
    // Takes part in no mask and has no body rule: checkPacket() names it only to refuse it with a
    // message of its own.
    kAuth = 15,
};

// How a property's value is laid out on the wire. The NonZero kinds are read like their plain
// counterparts, but readProperties() refuses the value 0 for them.
enum PropertyKind {
    kBoolByte, // 0 or 1
    kTwoBytes,
    kNonZeroTwoBytes,
    kFourBytes,
    kNonZeroFourBytes,
    kVarInt, // non-zero
    kUtf8,
    kBinary,
    kUtf8Pair,
};

constexpr int kMaxVarIntBytes = 4;
constexpr quint32 kMaxVarInt = 268435455; // four bytes of seven bits

// One line of the property table. readProperties() uses it to decide whether an identifier may
// appear in this packet, whether it may appear again, and how many bytes its value takes.
struct PropertyRule
{
    quint8 id;
    PropertyKind kind;
    bool repeatable;
    // The packet types that may carry it, as a bit per type.
    quint16 packets;
};

// Gives each packet type its own bit in a 16-bit mask: PUBLISH (3) becomes 1 << 3 = 8. Types are
// at most 15, so the highest bit still fits in a quint16.
constexpr quint16 bit(int type)
{
    return quint16(1u << type);
}

// The acknowledgements share their allowed properties, so the table names them as one group.
constexpr quint16 kAcks =
    bit(kPuback) | bit(kPubrec) | bit(kPubrel) | bit(kPubcomp) | bit(kSuback) | bit(kUnsuback);
constexpr quint16 kAll = bit(kConnack) | bit(kPublish) | kAcks | bit(kDisconnect);

// The properties a broker may send, and in which packets.
constexpr PropertyRule kProperties[] = {
    {0x01, kBoolByte, false, bit(kPublish)},                        // payload format indicator
    {0x02, kFourBytes, false, bit(kPublish)},                       // message expiry interval
    {0x03, kUtf8, false, bit(kPublish)},                            // content type
    {0x08, kUtf8, false, bit(kPublish)},                            // response topic
    {0x09, kBinary, false, bit(kPublish)},                          // correlation data
    {0x0B, kVarInt, true, bit(kPublish)},                           // subscription identifier
    {0x11, kFourBytes, false, bit(kConnack)},                       // session expiry interval
    {0x12, kUtf8, false, bit(kConnack)},                            // assigned client identifier
    {0x13, kTwoBytes, false, bit(kConnack)},                        // server keep alive
    {0x15, kUtf8, false, bit(kConnack)},                            // authentication method
    {0x16, kBinary, false, bit(kConnack)},                          // authentication data
    {0x1A, kUtf8, false, bit(kConnack)},                            // response information
    {0x1C, kUtf8, false, bit(kConnack) | bit(kDisconnect)},         // server reference
    {0x1F, kUtf8, false, bit(kConnack) | kAcks | bit(kDisconnect)}, // reason string
    {0x21, kNonZeroTwoBytes, false, bit(kConnack)},                 // receive maximum
    {0x22, kTwoBytes, false, bit(kConnack)},                        // topic alias maximum
    {0x24, kBoolByte, false, bit(kConnack)},                        // maximum QoS
    {0x25, kBoolByte, false, bit(kConnack)},                        // retain available
    {0x26, kUtf8Pair, true, kAll},                                  // user property
    {0x27, kNonZeroFourBytes, false, bit(kConnack)},                // maximum packet size
    {0x28, kBoolByte, false, bit(kConnack)}, // wildcard subscription available
    {0x29, kBoolByte, false, bit(kConnack)}, // subscription identifiers available
    {0x2A, kBoolByte, false, bit(kConnack)}, // shared subscription available
};
// Not listed, so refused: the topic alias (0x23; the client allows none),
// the session expiry interval in a DISCONNECT from the broker, and what only
// a client sends.

const PropertyRule *propertyRule(quint32 id)
{
    // The table is short enough for a linear search. An identifier that is not listed gives null,
    // which readProperties() turns into a fault, so a property is refused unless a line here
    // admits it.
    for (const PropertyRule &rule : kProperties) {
        if (rule.id == id)
            return &rule;
    }
    return nullptr;
}

// The reason codes each packet may carry (MQTT 5, 3.x.2.1).
bool validReasonCode(int type, quint8 code)
{
    // Each pair of hex digits is one permitted code, and the check is a search for that byte. The
    // arrays are static, so they are decoded once and not for every packet.
    static const QByteArray connack =
        QByteArray::fromHex("00808182838485868788898a8c9095979a999b9c9d9f");
    static const QByteArray pubackRec = QByteArray::fromHex("001080838790919799");
    static const QByteArray pubrelComp = QByteArray::fromHex("0092");
    static const QByteArray suback = QByteArray::fromHex("000102808387"
                                                         "8f91979ea1a2");
    static const QByteArray unsuback = QByteArray::fromHex("0011808387"
                                                           "8f91");
    static const QByteArray disconnect = QByteArray::fromHex("000480818283878b8d8e8f909394959697"
                                                             "98999a9b9c9d9e9fa0a1a2");
    const QByteArray *codes = nullptr;
    switch (type) {
    case kConnack:
        codes = &connack;
        break;
    case kPuback:
    case kPubrec:
        codes = &pubackRec;
        break;
    case kPubrel:
    case kPubcomp:
        codes = &pubrelComp;
        break;
    case kSuback:
        codes = &suback;
        break;
    case kUnsuback:
        codes = &unsuback;
        break;
    case kDisconnect:
        codes = &disconnect;
        break;
    default:
        // A type without reason codes accepts none.
        return false;
    }
    return codes->contains(char(code));
}

// The name for a fault message, indexed by the type's number. The mask keeps the index within the
// 16 entries.
QString packetName(int type)
{
    static const char *const names[] = {"reserved packet type 0",
                                        "CONNECT",
                                        "CONNACK",
                                        "PUBLISH",
                                        "PUBACK",
                                        "PUBREC",
                                        "PUBREL",
                                        "PUBCOMP",
                                        "SUBSCRIBE",
                                        "SUBACK",
                                        "UNSUBSCRIBE",
                                        "UNSUBACK",
                                        "PINGREQ",
                                        "PINGRESP",
                                        "DISCONNECT",
                                        "AUTH"};
    return QString::fromLatin1(names[type & 0xF]);
}

// Pads to at least two digits: 9 gives 0x09. A larger identifier, such as 300, comes out longer,
// as 0x12c.
QString hexByte(quint32 value)
{
    return QStringLiteral("0x%1").arg(value, 2, 16, QLatin1Char('0'));
}

// Reads a packet's variable header and payload from the bytes there are of
// it: all of them (`complete`), or the head of a large PUBLISH. A field that
// runs past the end sets `shortData` and fails (in a complete packet also
// with a fault); a field that is wrong sets `fault`.
class FieldReader
{
public:
    // Keeps only a pointer to the bytes, so the buffer must stay unchanged while the reader is in
    // use. `complete` says whether the bytes reach the packet's end; narrow() needs it to tell a
    // wrong length from bytes still to come.
    FieldReader(const uchar *data, qint64 size, bool complete)
        : m_data(data), m_end(size), m_complete(complete)
    {}

    qint64 pos() const { return m_pos; }
    qint64 end() const { return m_end; }
    bool atEnd() const { return m_pos >= m_end; }
    // Not a verdict by itself: checkPacket() takes it as a request for more bytes while the packet
    // is incomplete, and as a fault once it is whole.
    bool shortData = false;
    QString fault;

    // The single bounds check behind all the readers below. They advance first and then look back
    // from m_pos, so no byte is touched before it is known to be there. On failure the position
    // stays where it was.
    bool take(qint64 n)
    {
        if (n > m_end - m_pos) {
            shortData = true;
            return false;
        }
        m_pos += n;
        return true;
    }
    bool byte(quint8 *value)
    {
        if (!take(1))
            return false;
        *value = m_data[m_pos - 1];
        return true;
    }
    bool twoBytes(quint16 *value)
    {
        if (!take(2))
            return false;
        *value = quint16(m_data[m_pos - 2] << 8 | m_data[m_pos - 1]);
        return true;
    }
    bool fourBytes(quint32 *value)
    {
        if (!take(4))
            return false;
        const uchar *p = m_data + m_pos - 4;
        *value = quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
        return true;
    }
    // Seven bits per byte, lowest first, with the top bit saying that another byte follows. The
    // bytes 0xC1 0x02 give 0x41 + (2 << 7) = 65 + 256 = 321.
    bool varInt(quint32 *value)
    {
        quint32 result = 0;
        for (int i = 0; i < kMaxVarIntBytes; ++i) {
            quint8 b = 0;
            if (!byte(&b))
                return false;
            result |= quint32(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) {
                // A last byte of 0 after the first adds nothing, so 0x80 0x00 is a longer spelling
                // of 0 and is refused. A single 0x00 is the proper form and passes.
                if (i > 0 && b == 0)
                    return failWith(
                        QStringLiteral("a variable byte integer not in its shortest form"));
                *value = result;
                return true;
            }
        }
        return failWith(QStringLiteral("a variable byte integer longer than 4 bytes"));
    }
    // A UTF-8 string as MQTT has it: two bytes of length, well-formed
    // UTF-8 without U+0000.
    bool utf8(QByteArray *text = nullptr)
    {
        // The two length bytes limit a string to 65535 bytes. Length 0 is accepted here; a caller
        // that needs text, as for a PUBLISH topic, checks that itself.
        quint16 length = 0;
        if (!twoBytes(&length) || !take(length))
            return false;
        const char *start = reinterpret_cast<const char *>(m_data + m_pos - length);
        if (mosquitto_validate_utf8(start, length) != MOSQ_ERR_SUCCESS)
            return failWith(QStringLiteral("a string that is not valid UTF-8"));
        if (text)
            *text = QByteArray(start, length);
        return true;
    }
    bool binary()
    {
        quint16 length = 0;
        return twoBytes(&length) && take(length);
    }
    // Keeps the first fault, which is nearest to the cause, and always returns false so that a
    // caller can report and fail in one statement.
    bool failWith(const QString &what)
    {
        if (fault.isEmpty())
            fault = what;
        return false;
    }
    // Narrows the end to `length` bytes from here (a property list).
    // Returns the old end; false (via shortData or fault) when it is past
    // the packet.
    bool narrow(qint64 length, qint64 *oldEnd)
    {
        // Comparing with the remaining bytes leaves the reader unchanged when the list does not
        // fit. In an incomplete packet this only sets shortData, so a property list is not read
        // until all of it has arrived.
        if (length > m_end - m_pos) {
            shortData = true;
            if (m_complete)
                failWith(QStringLiteral("a property length of %1 bytes past the end of the packet")
                             .arg(length));
            return false;
        }
        *oldEnd = m_end;
        // From here atEnd() and take() refer to the list and not the packet. At position 10 with a
        // length of 5 the end becomes 15, and a property reaching for byte 16 fails even if the
        // packet goes on.
        m_end = m_pos + length;
        return true;
    }
    // Undoes narrow() with the end it handed out, so that the fields after the list can be read.
    void widen(qint64 oldEnd) { m_end = oldEnd; }

private:
    const uchar *m_data;
    qint64 m_end;
    bool m_complete;
    qint64 m_pos = 0;
};

// A property list: its length, then properties allowed in `type`.
bool readProperties(FieldReader &reader, int type)
{
    // Walks the list within its announced length and checks each property's identifier, place,
    // repetition and value. The values are dropped, since only their form matters here. On success
    // the reader stands just behind the list with the packet's own end restored; after a failure
    // the end stays narrowed, so the reader must not be used further.
    quint32 length = 0;
    if (!reader.varInt(&length))
        return false;
    qint64 outer = 0;
    if (!reader.narrow(length, &outer))
        return false;
    quint64 seen[4] = {0, 0, 0, 0}; // one bit per identifier below 256
    while (!reader.atEnd()) {
        quint32 id = 0;
        if (!reader.varInt(&id))
            break;
        const PropertyRule *rule = propertyRule(id);
        if (!rule)
            return reader.failWith(QStringLiteral("unknown property %1").arg(hexByte(id)));
        if (!(rule->packets & bit(type)))
            return reader.failWith(
                QStringLiteral("property %1, which this packet may not carry").arg(hexByte(id)));
        // Identifier 0x26 is 38, so it uses bit 38 of seen[0]. The index stays within the array
        // because only identifiers found in the table get this far, and those are single bytes.
        if (!rule->repeatable && (seen[id / 64] & (quint64(1) << (id % 64))))
            return reader.failWith(QStringLiteral("property %1 twice").arg(hexByte(id)));
        seen[id / 64] |= quint64(1) << (id % 64);
        bool ok = false;
        switch (rule->kind) {
        case kBoolByte: {
            quint8 value = 0;
            ok = reader.byte(&value);
            if (ok && value > 1)
                return reader.failWith(QStringLiteral("property %1 with the value %2, not 0 or 1")
                                           .arg(hexByte(id))
                                           .arg(value));
            break;
        }
        case kTwoBytes:
        case kNonZeroTwoBytes: {
            quint16 value = 0;
            ok = reader.twoBytes(&value);
            if (ok && value == 0 && rule->kind == kNonZeroTwoBytes)
                return reader.failWith(QStringLiteral("property %1 of 0").arg(hexByte(id)));
            break;
        }
        case kFourBytes:
        case kNonZeroFourBytes: {
            quint32 value = 0;
            ok = reader.fourBytes(&value);
            if (ok && value == 0 && rule->kind == kNonZeroFourBytes)
                return reader.failWith(QStringLiteral("property %1 of 0").arg(hexByte(id)));
            break;
        }
        case kVarInt: {
            quint32 value = 0;
            ok = reader.varInt(&value);
            if (ok && value == 0)
                return reader.failWith(QStringLiteral("property %1 of 0").arg(hexByte(id)));
            break;
        }
        case kUtf8:
            ok = reader.utf8();
            break;
        case kBinary:
            ok = reader.binary();
            break;
        case kUtf8Pair:
            // The name and then the value, each with its own length. The second is read only if
            // the first was good.
            ok = reader.utf8() && reader.utf8();
            break;
        }
        // Leaves the loop with either a fault or shortData set; the two are told apart below.
        if (!ok)
            break;
    }
    if (!reader.fault.isEmpty())
        return false;
    if (reader.shortData) {
        // Cut off inside the list the length announced: the length itself
        // was there, so this is a property running past the list's end.
        reader.shortData = false;
        return reader.failWith(QStringLiteral("a property running past the end of its list"));
    }
    reader.widen(outer);
    return true;
}

// Reads one code and checks it against the list for this packet type. False with no fault set
// means that the byte was not there.
bool readReasonCode(FieldReader &reader, int type)
{
    quint8 code = 0;
    if (!reader.byte(&code))
        return false;
    if (!validReasonCode(type, code))
        return reader.failWith(QStringLiteral("reason code %1").arg(hexByte(code)));
    return true;
}

// Zero is refused because MQTT reserves it: a packet that carries an identifier must have a
// non-zero one.
bool readPacketId(FieldReader &reader)
{
    quint16 id = 0;
    if (!reader.twoBytes(&id))
        return false;
    if (id == 0)
        return reader.failWith(QStringLiteral("packet identifier 0"));
    return true;
}

// For packets whose layout is fully known, bytes left over mean that the announced length and the
// content disagree.
bool nothingAfter(FieldReader &reader)
{
    if (!reader.atEnd())
        return reader.failWith(
            QStringLiteral("%1 bytes after its last field").arg(reader.end() - reader.pos()));
    return true;
}

// The variable header and payload of a packet of `type`; for a PUBLISH only
// up to its payload.
bool readBody(FieldReader &reader, int type, int flags)
{
    // Taken before any property list narrows the end, so it is the length of the whole body. The
    // short forms of the acknowledgements and of DISCONNECT are recognised by it.
    const qint64 length = reader.end();
    switch (type) {
    case kConnack: {
        quint8 ackFlags = 0;
        if (!reader.byte(&ackFlags))
            return false;
        // Only the lowest bit, session present, has a meaning; the other seven must be 0.
        if (ackFlags & 0xFE)
            return reader.failWith(QStringLiteral("acknowledge flags %1").arg(hexByte(ackFlags)));
        quint8 code = 0;
        if (!reader.byte(&code))
            return false;
        // An MQTT 5 CONNACK has at least three bytes, the third being the property length. Two
        // bytes with code 1 are therefore an older broker's answer, and testing this before the
        // reason codes gives the user a message that explains it.
        if (length == 2 && code == 0x01)
            return reader.failWith(QStringLiteral(
                "an MQTT 3 refusal of protocol version 5 (the broker speaks an older MQTT)"));
        if (!validReasonCode(type, code))
            return reader.failWith(QStringLiteral("reason code %1").arg(hexByte(code)));
        // A refused connection has no session to resume, so this flag goes only with code 0.
        if ((ackFlags & 1) && code != 0)
            return reader.failWith(QStringLiteral("a session present with a refusal"));
        return readProperties(reader, type) && nothingAfter(reader);
    }
    case kPublish: {
        QByteArray topic;
        if (!reader.utf8(&topic))
            return false;
        if (topic.isEmpty())
            return reader.failWith(QStringLiteral("an empty topic"));
        if (mosquitto_pub_topic_check2(topic.constData(), size_t(topic.size())) != MOSQ_ERR_SUCCESS)
            return reader.failWith(QStringLiteral("a wildcard in the topic"));
        // Bits 1 and 2 of the flags are the QoS. Only QoS 1 and 2 carry a packet identifier;
        // reading one at QoS 0 would swallow the first bytes of the property list.
        if ((flags >> 1 & 3) != 0 && !readPacketId(reader))
            return false;
        // No nothingAfter() here: what follows the properties is the payload, which may hold any
        // bytes and may not have arrived yet.
        return readProperties(reader, type);
    }
    case kPuback:
    case kPubrec:
    case kPubrel:
    case kPubcomp:
        if (!readPacketId(reader))
            return false;
        // MQTT 5 lets the sender leave out trailing fields. Two bytes are the identifier alone,
        // which stands for success, and three add a reason code with no property list.
        if (length == 2)
            return true;
        if (!readReasonCode(reader, type))
            return false;
        if (length == 3)
            return true;
        return readProperties(reader, type) && nothingAfter(reader);
    case kSuback:
    case kUnsuback:
        if (!readPacketId(reader) || !readProperties(reader, type))
            return false;
        // These answer a request filter by filter with one code each, so there must be at least
        // one, and the loop below checks every code up to the packet's end.
        if (reader.atEnd())
            return reader.failWith(QStringLiteral("no reason code"));
        while (!reader.atEnd()) {
            if (!readReasonCode(reader, type))
                return false;
        }
        return true;
    case kPingresp:
        return nothingAfter(reader);
    case kDisconnect:
        // An empty DISCONNECT is a normal one, and a single byte is a reason code with no property
        // list.
        if (length == 0)
            return true;
        if (!readReasonCode(reader, type))
            return false;
        if (length == 1)
            return true;
        return readProperties(reader, type) && nothingAfter(reader);
    default:
        return false;
    }
}

// The fixed header's flags each type must have (MQTT 5, 2.1.3); a PUBLISH's
// are its DUP, QoS and RETAIN.
bool validFlags(int type, int flags)
{
    if (type == kPublish) {
        // QoS 3 does not exist, and DUP (8) marks a repeated delivery, which QoS 0 does not have.
        // So flags 6 and 8 are refused, while 10 (DUP with QoS 1) passes.
        const int qos = flags >> 1 & 3;
        return qos != 3 && !(qos == 0 && (flags & 8));
    }
    return flags == (type == kPubrel ? 2 : 0);
}

// Builds a refusal whose text starts with the packet's name, for example "PUBACK with packet
// identifier 0".
MqttPacketCheck fault(int type, const QString &what)
{
    MqttPacketCheck check;
    check.verdict = MqttPacketCheck::Fault;
    check.type = type;
    check.fault = QStringLiteral("%1 with %2").arg(packetName(type), what);
    return check;
}

// Changes just the one flag and keeps the others. If the flags cannot be read, the descriptor is
// left as it is.
void setNonBlocking(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

} // namespace

// Judges the packet at the start of `data`, which may be cut off or followed by others. Returning
// `check` with its verdict untouched asks for more bytes, and the caller then tries again from the
// same start with a longer buffer. Type, flags and order are judged from the first byte alone, so
// a wrong packet is refused without waiting for the rest. The function keeps no state; whether a
// CONNACK has come is the caller's to remember.
MqttPacketCheck MqttBrokerGuard::checkPacket(const char *data, int size, bool connackSeen)
{
    MqttPacketCheck check;
    if (size < 1)
        return check;
    const auto *bytes = reinterpret_cast<const uchar *>(data);
    const int type = bytes[0] >> 4;
    const int flags = bytes[0] & 0xF;
    check.type = type;
    switch (type) {
    case kConnack:
    case kPublish:
    case kPuback:
    case kPubrec:
    case kPubrel:
    case kPubcomp:
    case kSuback:
    case kUnsuback:
    case kPingresp:
    case kDisconnect:
        break;
    case kAuth:
        check.verdict = MqttPacketCheck::Fault;
        check.fault = QStringLiteral("an AUTH packet, though the client asked for no "
                                     "extended authentication");
        return check;
    default:
        check.verdict = MqttPacketCheck::Fault;
        check.fault =
            QStringLiteral("a %1 packet, which a broker never sends").arg(packetName(type));
        return check;
    }
    if (!validFlags(type, flags))
        return fault(type, QStringLiteral("fixed header flags %1").arg(hexByte(quint32(flags))));
    // True in the two wrong cases: a CONNACK after the first one, and anything else before it.
    // With none seen yet, a PUBLISH gives false == false and is refused.
    if (connackSeen == (type == kConnack)) {
        check.verdict = MqttPacketCheck::Fault;
        check.fault = connackSeen ? QStringLiteral("a second CONNACK")
                                  : QStringLiteral("a %1 before the CONNACK").arg(packetName(type));
        return check;
    }

    // The remaining length starts at the second byte. `complete` is false because this reader sees
    // whatever has arrived and not one whole packet.
    FieldReader header(bytes + 1, size - 1, false);
    quint32 remaining = 0;
    if (!header.varInt(&remaining)) {
        if (!header.fault.isEmpty())
            return fault(type, QStringLiteral("a remaining length that is %1").arg(header.fault));
        return check; // the length is not all there yet
    }
    // One byte of type and flags plus the 1 to 4 bytes the length took. The total is the size of
    // the whole packet on the wire.
    const int headerBytes = 1 + int(header.pos());
    const qint64 total = headerBytes + qint64(remaining);
    // Decided from the header alone. The caller stops reading at this same limit, so a packet that
    // must be whole before it passes could otherwise never be completed.
    if (type != kPublish && total > kMqttMaxCheckedPacketBytes)
        return fault(type, QStringLiteral("%1 bytes, more than the %2 the client checks")
                               .arg(total)
                               .arg(kMqttMaxCheckedPacketBytes));
    // Leaves out the bytes of later packets. With 10 bytes buffered, a 2-byte header and a
    // remaining length of 3, the body is 3 bytes and the other 5 belong to what follows.
    const qint64 available = qMin<qint64>(size - headerBytes, remaining);
    const bool whole = available == qint64(remaining);
    if (type != kPublish && !whole)
        return check;
    if (type == kPublish && !whole && total <= kMqttMaxCheckedPacketBytes)
        return check; // a PUBLISH this small is checked whole

    FieldReader body(bytes + headerBytes, available, whole);
    if (!readBody(body, type, flags)) {
        if (!body.fault.isEmpty())
            return fault(type, body.fault);
        if (!whole) {
            // A large PUBLISH whose head is not all there yet.
            if (headerBytes + available >= kMqttMaxCheckedPacketBytes)
                return fault(type, QStringLiteral("a topic and properties longer than the %1 "
                                                  "bytes the client checks")
                                       .arg(kMqttMaxCheckedPacketBytes));
            return check;
        }
        // take() sets only shortData, so a whole packet that ends in the middle of a field arrives
        // here without a fault text.
        return fault(type, QStringLiteral("a field running past the end of the packet"));
    }
    // For a large PUBLISH this means that topic and properties are good while part of the payload
    // may still be on its way. packetBytes is then more than `size`, which checkInbound() handles.
    check.verdict = MqttPacketCheck::Pass;
    check.packetBytes = total;
    return check;
}

// Puts the guard behind a descriptor the library already uses. The real socket is duplicated first
// because dup3() closes what librarySocket referred to; the duplicate keeps the TCP connection
// alive. If any step fails, the library's socket is left as it was, the descriptors made so far
// are closed, and null is returned with the reason in `error`.
std::unique_ptr<MqttBrokerGuard> MqttBrokerGuard::install(int librarySocket, QString *error)
{
    const int broker = fcntl(librarySocket, F_DUPFD_CLOEXEC, 0);
    if (broker < 0) {
        *error = qt_error_string(errno);
        return nullptr;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = qt_error_string(errno);
        close(broker);
        return nullptr;
    }
    // Sizes the library's sending side of the pair, and with it how much it can write ahead of the
    // broker. The option belongs to the socket, so it still holds after dup3().
    const int sendBuffer = kMqttGuardLibrarySendBufferBytes;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // The library keeps its descriptor number, now for its end of the pair.
    if (dup3(pair[0], librarySocket, O_CLOEXEC) < 0) {
        *error = qt_error_string(errno);
        close(pair[0]);
        close(pair[1]);
        close(broker);
        return nullptr;
    }
    // The library's number must be the only descriptor left for this end. With another one open,
    // the guard would not see the end of the stream when the library closes its own.
    close(pair[0]);
    return std::unique_ptr<MqttBrokerGuard>(new MqttBrokerGuard(broker, pair[1]));
}

// Takes over both descriptors; closeAll() closes them. Only the broker's socket gets notifiers, so
// what the library writes, and the room it makes by reading, is picked up through pump() or along
// with a broker event.
MqttBrokerGuard::MqttBrokerGuard(int broker, int library) : m_broker(broker), m_library(library)
{
    // One buffer for both directions. Each use copies or sends its content before the next begins.
    m_scratch.resize(kMqttGuardChunkBytes);
    m_brokerRead = new QSocketNotifier(broker, QSocketNotifier::Read, this);
    connect(m_brokerRead, &QSocketNotifier::activated, this, &MqttBrokerGuard::onBrokerReadable);
    // Writable once the TCP connection is up, or has failed.
    m_brokerWrite = new QSocketNotifier(broker, QSocketNotifier::Write, this);
    connect(m_brokerWrite, &QSocketNotifier::activated, this, &MqttBrokerGuard::onBrokerWritable);
}

MqttBrokerGuard::~MqttBrokerGuard()
{
    // After an earlier end this keeps the recorded reason and finds nothing left to close.
    closeAll(m_end == Open ? BrokerClosed : m_end, m_endReason);
}

// Moves what can be moved in both directions without blocking. The first step may end the guard,
// so the state is checked again before the second.
void MqttBrokerGuard::pump()
{
    if (m_end != Open)
        return;
    forwardToBroker();
    if (m_end != Open)
        return;
    forwardToLibrary();
}

void MqttBrokerGuard::finish(bool orderly)
{
    // While the TCP connection is still being made there is nowhere to send to, so the flush is
    // skipped and the guard just closes.
    if (m_end == Open && orderly && !m_connecting) {
        // The library wrote its last packets into the pair and closed its
        // end; they go out before the connection closes, as they would have
        // from the library's own socket.
        setNonBlocking(m_broker, false);
        // Splits milliseconds into seconds and microseconds: 1500 would give 1 s and 500000 µs.
        // The limit applies to each send() and keeps a broker that has stopped reading from
        // blocking it forever.
        timeval timeout{kMqttGuardFlushTimeoutMs / 1000, (kMqttGuardFlushTimeoutMs % 1000) * 1000};
        setsockopt(m_broker, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        for (;;) {
            const ssize_t n =
                recv(m_library, m_scratch.data(), size_t(m_scratch.size()), MSG_DONTWAIT);
            if (n <= 0)
                break;
            ssize_t sent = 0;
            while (sent < n) {
                const ssize_t k =
                    send(m_broker, m_scratch.constData() + sent, size_t(n - sent), MSG_NOSIGNAL);
                if (k <= 0)
                    break;
                sent += k;
            }
            if (sent < n)
                break;
        }
    }
    closeAll(m_end == Open ? BrokerClosed : m_end, m_endReason);
}

void MqttBrokerGuard::onBrokerReadable()
{
    if (m_end != Open)
        return;
    // The limit is tested before each read, so m_in can exceed it by less than one chunk. What is
    // not read stays in the kernel, where TCP slows the broker down.
    while (m_in.size() < kMqttMaxCheckedPacketBytes) {
        const ssize_t n = recv(m_broker, m_scratch.data(), size_t(m_scratch.size()), MSG_DONTWAIT);
        if (n > 0) {
            m_in.append(m_scratch.constData(), int(n));
            continue;
        }
        if (n == 0) {
            m_brokerEof = true;
            break;
        }
        // Nothing more for now. The notifier fires again while there is data, so an interrupted
        // call needs no retry here.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            break;
        if (errno == ECONNRESET) {
            // A reset counts as an end of stream and not as an error, so the packets that came
            // before it are still checked and forwarded.
            m_brokerEof = true;
            break;
        }
        closeAll(SocketError, qt_error_string(errno));
        return;
    }
    checkInbound();
    if (m_end != Open)
        return;
    forwardToLibrary();
}

void MqttBrokerGuard::onBrokerWritable()
{
    if (m_end != Open)
        return;
    if (m_connecting) {
        // A non-blocking connect reports its result here: the socket turns writable either way,
        // and SO_ERROR holds 0 or the reason it failed.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(m_broker, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            closeAll(error == ECONNRESET ? BrokerClosed : SocketError, qt_error_string(error));
            return;
        }
        m_connecting = false;
    }
    // A socket with room is writable all the time, so a notifier left on would fire without pause.
    // forwardToBroker() turns it on again when something is left to send.
    m_brokerWrite->setEnabled(false);
    forwardToBroker();
}

void MqttBrokerGuard::checkInbound()
{
    while (m_checked < m_in.size()) {
        const int available = m_in.size() - m_checked;
        // These bytes are the rest of a PUBLISH whose head has already passed. They must be
        // skipped before the next check, or payload would be read as a packet header.
        if (m_passThrough > 0) {
            const int n = int(qMin<qint64>(m_passThrough, available));
            m_checked += n;
            m_passThrough -= n;
            continue;
        }
        const MqttPacketCheck check =
            checkPacket(m_in.constData() + m_checked, available, m_connackSeen);
        // The incomplete packet stays in m_in behind m_checked, where forwardToLibrary() does not
        // reach it, and is checked from its start again when more has arrived.
        if (check.verdict == MqttPacketCheck::NeedMore)
            break;
        if (check.verdict == MqttPacketCheck::Fault) {
            closeAll(BrokerFault, check.fault);
            return;
        }
        if (check.type == kConnack)
            m_connackSeen = true;
        if (check.packetBytes <= available) {
            m_checked += int(check.packetBytes);
        } else {
            // Everything buffered belongs to this PUBLISH and may go on at once. If the packet is
            // 400 bytes longer than what is here, m_passThrough becomes 400 and counts down as
            // they arrive.
            m_checked = m_in.size();
            m_passThrough = check.packetBytes - available;
        }
    }
}

void MqttBrokerGuard::forwardToBroker()
{
    // Until the connection is up, the library's first packets wait in the pair; onBrokerWritable()
    // clears the flag and calls this again.
    if (m_connecting)
        return;
    for (;;) {
        // Peeked, and taken from the pair only as far as the broker's socket
        // took it: what waits stays in the pair, and the library's writes
        // block on it.
        const ssize_t n =
            recv(m_library, m_scratch.data(), size_t(m_scratch.size()), MSG_PEEK | MSG_DONTWAIT);
        // Covers both an empty pair and a library that has closed its end; the second is left to
        // finish().
        if (n <= 0)
            return;
        const ssize_t sent =
            send(m_broker, m_scratch.constData(), size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                m_brokerWrite->setEnabled(true);
                return;
            }
            const int error = errno;
            closeAll(error == ECONNRESET || error == EPIPE ? BrokerClosed : SocketError,
                     qt_error_string(error));
            return;
        }
        // Drops exactly the bytes the broker's socket accepted. If 1000 were peeked and 600 sent,
        // the other 400 are the first to be peeked next time.
        recv(m_library, m_scratch.data(), size_t(sent), MSG_DONTWAIT);
        if (sent < n) {
            m_brokerWrite->setEnabled(true);
            return;
        }
    }
}

void MqttBrokerGuard::forwardToLibrary()
{
    while (m_checked > 0) {
        const ssize_t sent =
            send(m_library, m_in.constData(), size_t(m_checked), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0)
            break; // the library has not read yet; it reads when its socket is readable
        // m_checked counts from the front of m_in, so both must shrink by the same amount, or
        // unchecked bytes would fall below the mark.
        m_in.remove(0, int(sent));
        m_checked -= int(sent);
    }
    // The end is passed on only when nothing checked is waiting. A last packet that never became
    // complete is dropped with m_in.
    if (m_brokerEof && m_checked == 0) {
        // The library sees the end once it has read what passed.
        closeAll(BrokerClosed, QString());
        return;
    }
    updateReading();
}

// Stops reading at the broker's end, where the socket would stay readable forever, and while the
// buffer is full. Forwarding to the library makes room and turns it on again.
void MqttBrokerGuard::updateReading()
{
    if (m_brokerRead)
        m_brokerRead->setEnabled(!m_brokerEof && m_in.size() < kMqttMaxCheckedPacketBytes);
}

// Ends the guard and may be called repeatedly: the first end and reason are kept, and the later
// steps skip what is already gone. The notifiers are switched off before their descriptor closes,
// since the system may give its number to something else.
void MqttBrokerGuard::closeAll(End end, const QString &reason)
{
    if (m_end == Open) {
        m_end = end;
        m_endReason = reason;
    }
    // Possibly called from one of the notifiers' own activated() signals.
    for (QSocketNotifier *notifier : {m_brokerRead, m_brokerWrite}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->disconnect(this);
            notifier->deleteLater();
        }
    }
    m_brokerRead = nullptr;
    m_brokerWrite = nullptr;
    if (m_broker >= 0) {
        close(m_broker);
        m_broker = -1;
    }
    if (m_library >= 0) {
        close(m_library);
        m_library = -1;
    }
    // Checked bytes that were not forwarded are dropped as well, so a caller that wants them
    // delivered must forward them before closing.
    m_in.clear();
    m_checked = 0;
}

} // namespace mqtt
