#include "zuwire.h"

#include <QtEndian>

namespace zu::wire {

namespace {

// Appends fields to a body.
class BodyWriter
{
public:
    void u8(quint8 v) { m_body.append(char(v)); }
    void u16(quint16 v) { put(v); }
    void u32(quint32 v) { put(v); }
    void i32(qint32 v) { put(v); }
    void str(const QString &text)
    {
        QByteArray bytes = text.toUtf8();
        if (bytes.size() > kMaxStrBytes) {
            int cut = kMaxStrBytes;
            // Do not leave half a UTF-8 sequence behind: back up over
            // continuation bytes to the start of the cut character.
            while (cut > 0 && (quint8(bytes.at(cut)) & 0xC0u) == 0x80u)
                --cut;
            bytes.truncate(cut);
        }
        u16(quint16(bytes.size()));
        m_body.append(bytes);
    }
    void blob(const QByteArray &bytes)
    {
        u32(quint32(bytes.size()));
        m_body.append(bytes);
    }
    KMRPacket packet(quint8 type) { return KMRPacket{type, m_body}; }

private:
    template <typename T>
    void put(T v)
    {
        char bytes[sizeof(T)];
        qToLittleEndian(v, bytes);
        m_body.append(bytes, int(sizeof(T)));
    }

    QByteArray m_body;
};

// Reads fields from a body; any overrun makes ok() false and every later read
// a no-op.
class BodyReader
{
public:
    explicit BodyReader(const QByteArray &body)
        : m_body(body)
    {
    }

    bool u8(quint8 &v) { return get(v); }
    bool u16(quint16 &v) { return get(v); }
    bool u32(quint32 &v) { return get(v); }
    bool i32(qint32 &v) { return get(v); }
    bool str(QString &text)
    {
        quint16 n = 0;
        if (!u16(n) || !has(n))
            return fail();
        text = QString::fromUtf8(m_body.constData() + m_pos, n);
        m_pos += n;
        return true;
    }
    bool blob(QByteArray &bytes)
    {
        quint32 n = 0;
        if (!u32(n) || !has(n))
            return fail();
        bytes = m_body.mid(m_pos, int(n));
        m_pos += int(n);
        return true;
    }
    // Everything read, nothing overran and nothing trails.
    bool done() const { return m_ok && m_pos == m_body.size(); }

private:
    bool has(quint64 n) const { return m_ok && quint64(m_body.size() - m_pos) >= n; }
    bool fail()
    {
        m_ok = false;
        return false;
    }
    template <typename T>
    bool get(T &v)
    {
        if (!has(sizeof(T)))
            return fail();
        v = qFromLittleEndian<T>(m_body.constData() + m_pos);
        m_pos += int(sizeof(T));
        return true;
    }

    const QByteArray &m_body;
    int m_pos = 0;
    bool m_ok = true;
};

} // namespace

KMRPacket encodeHello(const HelloMessage &m)
{
    BodyWriter w;
    w.u16(m.version);
    w.str(m.moduleName);
    w.blob(m.description);
    return w.packet(Hello);
}

KMRPacket encodeReply(const ReplyMessage &m)
{
    BodyWriter w;
    w.u32(m.requestId);
    w.u8(m.status);
    w.u8(m.result);
    w.blob(m.data);
    return w.packet(Reply);
}

KMRPacket encodeEvent(const EventMessage &m)
{
    BodyWriter w;
    w.u32(m.componentId);
    w.str(m.objectName);
    w.blob(m.value);
    return w.packet(Event);
}

KMRPacket encodeRead(const ReadMessage &m)
{
    BodyWriter w;
    w.u32(m.requestId);
    w.u32(m.componentId);
    w.str(m.objectName);
    w.i32(m.meta);
    return w.packet(Read);
}

KMRPacket encodeWrite(const WriteMessage &m)
{
    BodyWriter w;
    w.u32(m.requestId);
    w.u32(m.componentId);
    w.str(m.objectName);
    w.i32(m.meta);
    w.blob(m.payload);
    return w.packet(Write);
}

KMRPacket encodeDescribe(const IdMessage &m)
{
    BodyWriter w;
    w.u32(m.requestId);
    return w.packet(Describe);
}

KMRPacket encodePing(const IdMessage &m)
{
    BodyWriter w;
    w.u32(m.requestId);
    return w.packet(Ping);
}

KMRPacket encodeGoodbye(const GoodbyeMessage &m)
{
    BodyWriter w;
    w.u8(m.kind);
    w.str(m.reason);
    return w.packet(Goodbye);
}

bool parseHello(const QByteArray &body, HelloMessage &m)
{
    BodyReader r(body);
    r.u16(m.version) && r.str(m.moduleName) && r.blob(m.description);
    return r.done();
}

bool parseReply(const QByteArray &body, ReplyMessage &m)
{
    BodyReader r(body);
    r.u32(m.requestId) && r.u8(m.status) && r.u8(m.result) && r.blob(m.data);
    return r.done();
}

bool parseEvent(const QByteArray &body, EventMessage &m)
{
    BodyReader r(body);
    r.u32(m.componentId) && r.str(m.objectName) && r.blob(m.value);
    return r.done();
}

bool parseRead(const QByteArray &body, ReadMessage &m)
{
    BodyReader r(body);
    r.u32(m.requestId) && r.u32(m.componentId) && r.str(m.objectName) && r.i32(m.meta);
    return r.done();
}

bool parseWrite(const QByteArray &body, WriteMessage &m)
{
    BodyReader r(body);
    r.u32(m.requestId) && r.u32(m.componentId) && r.str(m.objectName) && r.i32(m.meta)
        && r.blob(m.payload);
    return r.done();
}

bool parseId(const QByteArray &body, IdMessage &m)
{
    BodyReader r(body);
    r.u32(m.requestId);
    return r.done();
}

bool parseGoodbye(const QByteArray &body, GoodbyeMessage &m)
{
    BodyReader r(body);
    r.u8(m.kind) && r.str(m.reason);
    return r.done();
}

quint32 leadingRequestId(const QByteArray &body)
{
    if (body.size() < 4)
        return 0;
    return qFromLittleEndian<quint32>(body.constData());
}

bool fits(const KMRPacket &packet)
{
    return quint64(packet.body.size()) + 1 <= kMaxMessageSize;
}

bool appendMessage(QByteArray &out, const KMRPacket &packet)
{
    if (!fits(packet))
        return false;
    char size[kSizeFieldBytes];
    qToLittleEndian(quint32(packet.body.size() + 1), size);
    out.append(size, kSizeFieldBytes);
    out.append(char(packet.type));
    out.append(packet.body);
    return true;
}

void StreamDecoder::append(const char *data, int n)
{
    if (m_fatal || n <= 0)
        return;
    // Drop what was consumed before growing, so the buffer stays at most one
    // partial message plus the new chunk.
    if (m_offset > 0) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(data, n);
}

StreamDecoder::Result StreamDecoder::next(KMRPacket &packet, QString *error)
{
    if (m_fatal) {
        if (error)
            *error = m_error;
        return Fatal;
    }
    const int available = m_buffer.size() - m_offset;
    if (available < kSizeFieldBytes)
        return NeedMore;
    const quint32 size = qFromLittleEndian<quint32>(m_buffer.constData() + m_offset);
    if (size == 0 || size > kMaxMessageSize) {
        m_fatal = true;
        m_error = size == 0 ? QStringLiteral("message size 0")
                            : QStringLiteral("message size %1 above the limit of %2 bytes")
                                  .arg(size)
                                  .arg(kMaxMessageSize);
        m_buffer.clear();
        m_offset = 0;
        if (error)
            *error = m_error;
        return Fatal;
    }
    if (quint32(available - kSizeFieldBytes) < size)
        return NeedMore;
    const int start = m_offset + kSizeFieldBytes;
    packet.type = quint8(m_buffer.at(start));
    packet.body = m_buffer.mid(start + 1, int(size) - 1);
    m_offset = start + int(size);
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return MessageReady;
}

void StreamDecoder::reset()
{
    m_buffer.clear();
    m_offset = 0;
    m_fatal = false;
    m_error.clear();
}

} // namespace zu::wire
