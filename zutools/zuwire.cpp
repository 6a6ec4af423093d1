/*
 * Converts between message structs and the bytes exchanged with a host, in two layers. The inner
 * layer writes and reads a body field by field, with a writer for the encoders and a
 * bounds-checked reader for the parsers, so an encoder and its parser must name the same fields in
 * the same order. The outer layer puts the size and type in front of a body and cuts such messages
 * out of a stream again. Requests can also be parsed as views into the caller's bytes, and the
 * owning forms for Read and Write are built on those views.
 */
#include "zuwire.h"

#include "reusablebuffer_p.h"

#include <QtEndian>

#include <cstring>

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
            // bytes.at(cut) is the first byte to be dropped, and it exists because the size is
            // above the limit. If a three-byte character occupies indexes 65533 to 65535, index
            // 65535 holds a continuation byte, so the cut moves back to 65533 and the whole
            // character goes. If that byte starts a character, the cut stays where it is.
            int cut = kMaxStrBytes;
            // Do not leave half a UTF-8 sequence behind: back up over
            // continuation bytes to the start of the cut character.
            while (cut > 0 && (quint8(bytes.at(cut)) & 0xC0u) == 0x80u)
                --cut;
            bytes.truncate(cut);
        }
        // The count is at most 65535 by now, so the cast loses nothing.
        u16(quint16(bytes.size()));
        m_body.append(bytes);
    }
    void blob(const QByteArray &bytes)
    {
        // No limit is applied to a blob here; an oversized body is refused later, by fits() in
        // appendMessage().
        u32(quint32(bytes.size()));
        m_body.append(bytes);
    }
    KMRPacket packet(quint8 type) { return KMRPacket{type, m_body}; }

private:
    // The field's width on the wire is the width of T, so changing a parameter type in the callers
    // above changes the format.
    template <typename T> void put(T v)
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
    BodyReader(const char *body, int size) : m_body(body), m_size(size) {}
    // Only the pointer is kept, so the array must outlive the reader and stay unmodified while it
    // is used.
    explicit BodyReader(const QByteArray &body) : BodyReader(body.constData(), body.size()) {}

    bool u8(quint8 &v) { return get(v); }
    bool u16(quint16 &v) { return get(v); }
    bool u32(quint32 &v) { return get(v); }
    bool i32(qint32 &v) { return get(v); }
    bool str(QString &text)
    {
        const char *bytes = nullptr;
        int n = 0;
        if (!str(bytes, n))
            return false;
        text = QString::fromUtf8(bytes, n);
        return true;
    }
    // The str's UTF-8 bytes in place.
    bool str(const char *&bytes, int &n)
    {
        quint16 count = 0;
        // When the bytes are short, the count has already been consumed, but fail() makes done()
        // false, so the position no longer matters.
        if (!u16(count) || !has(count))
            return fail();
        bytes = m_body + m_pos;
        n = count;
        m_pos += count;
        return true;
    }
    bool blob(QByteArray &bytes)
    {
        const char *data = nullptr;
        int n = 0;
        if (!blob(data, n))
            return false;
        // A deep copy, so the result stays valid after the body is gone.
        bytes = QByteArray(data, n);
        return true;
    }
    // The blob's bytes in place.
    bool blob(const char *&bytes, int &n)
    {
        quint32 count = 0;
        if (!u32(count) || !has(count))
            return fail();
        bytes = m_body + m_pos;
        n = int(count);
        m_pos += int(count);
        return true;
    }
    // Everything read, nothing overran and nothing trails.
    bool done() const { return m_ok && m_pos == m_size; }

private:
    // Compares in 64 bits, so a blob count of 0xFFFFFFFF with 10 bytes left is refused instead of
    // turning negative as an int. The casts of count to int in blob() rely on this check having
    // passed.
    bool has(quint64 n) const { return m_ok && quint64(m_size - m_pos) >= n; }
    bool fail()
    {
        m_ok = false;
        return false;
    }
    template <typename T> bool get(T &v)
    {
        if (!has(sizeof(T)))
            return fail();
        v = qFromLittleEndian<T>(m_body + m_pos);
        m_pos += int(sizeof(T));
        return true;
    }

    const char *m_body;
    int m_size;
    int m_pos = 0;
    bool m_ok = true;
};

// A request that carries only its id.
KMRPacket encodeId(MessageType type, const IdMessage &m)
{
    BodyWriter w;
    w.u32(m.requestId);
    return w.packet(type);
}

// The fields a Read and a Write share, from their view into their message.
template <typename Message> void copyRequestFields(const ReadRequestView &view, Message &m)
{
    m.requestId = view.requestId;
    m.componentId = view.componentId;
    // The name is copied out of the body here, so the message does not depend on the body's
    // lifetime as the view does.
    m.objectName = QString::fromUtf8(view.objectName, view.objectNameSize);
    m.meta = view.meta;
}

} // namespace

KMRPacket encodeHello(const HelloMessage &m)
{
    BodyWriter w;
    w.u16(m.version);
    w.str(m.moduleName);
    w.blob(m.description);
    return w.packet(Hello);
}

// Uses the same two helpers as a reply built in place, so both ways give one layout.
KMRPacket encodeReply(const ReplyMessage &m)
{
    KMRPacket packet{Reply, QByteArray()};
    packet.body.reserve(kReplyHeadBytes + m.data.size());
    startReplyBody(packet.body, m.requestId, m.status);
    packet.body.append(m.data);
    finishReplyBody(packet.body, m.result);
    return packet;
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
    return encodeId(Describe, m);
}

KMRPacket encodePing(const IdMessage &m)
{
    return encodeId(Ping, m);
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
    // The && chain reads in wire order and stops at the first overrun. Its value is not needed,
    // because done() reports an overrun as well as trailing bytes. Fields read before a failure
    // have already been stored in m.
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
    // Parsing into a view first leaves m untouched when the body is malformed.
    ReadRequestView view;
    if (!parseRead(body.constData(), body.size(), view))
        return false;
    copyRequestFields(view, m);
    return true;
}

bool parseWrite(const QByteArray &body, WriteMessage &m)
{
    WriteRequestView view;
    if (!parseWrite(body.constData(), body.size(), view))
        return false;
    copyRequestFields(view, m);
    m.payload = QByteArray(view.payload, view.payloadSize);
    return true;
}

bool parseId(const QByteArray &body, IdMessage &m)
{
    return parseId(body.constData(), body.size(), m);
}

bool parseRead(const char *body, int size, ReadRequestView &m)
{
    BodyReader r(body, size);
    r.u32(m.requestId) && r.u32(m.componentId) && r.str(m.objectName, m.objectNameSize) &&
        r.i32(m.meta);
    return r.done();
}

bool parseWrite(const char *body, int size, WriteRequestView &m)
{
    BodyReader r(body, size);
    r.u32(m.requestId) && r.u32(m.componentId) && r.str(m.objectName, m.objectNameSize) &&
        r.i32(m.meta) && r.blob(m.payload, m.payloadSize);
    return r.done();
}

bool parseId(const char *body, int size, IdMessage &m)
{
    BodyReader r(body, size);
    // A body of 4 bytes passes; with 3 the read overruns, and with 5 one byte trails, so both
    // fail.
    r.u32(m.requestId);
    return r.done();
}

void startReplyBody(QByteArray &body, quint32 requestId, quint8 status)
{
    // The ten head bytes are all written below: id at 0 to 3, status at 4, result at 5, data count
    // at 6 to 9. Earlier contents therefore need no clearing.
    body.resize(kReplyHeadBytes);
    char *head = body.data();
    qToLittleEndian(requestId, head);
    head[4] = char(status);
    head[5] = 0;                           // result
    qToLittleEndian(quint32(0), head + 6); // data count
}

// Needs a body begun by startReplyBody(), since it writes into the head. The count comes from the
// final size, so data may be appended in several pieces: a body of 13 bytes gets a count of 3.
void finishReplyBody(QByteArray &body, quint8 result)
{
    char *head = body.data();
    head[5] = char(result);
    qToLittleEndian(quint32(body.size() - kReplyHeadBytes), head + 6);
}

bool parseGoodbye(const QByteArray &body, GoodbyeMessage &m)
{
    BodyReader r(body);
    // The kind is stored as received; an unknown value does not make the parse fail.
    r.u8(m.kind) && r.str(m.reason);
    return r.done();
}

quint32 leadingRequestId(const QByteArray &body)
{
    return leadingRequestId(body.constData(), body.size());
}

quint32 leadingRequestId(const char *body, int size)
{
    if (size < 4)
        return 0;
    return qFromLittleEndian<quint32>(body);
}

bool fits(const KMRPacket &packet)
{
    // The added 1 is the type byte, so the largest body that fits is 1048575 bytes.
    return quint64(packet.body.size()) + 1 <= kMaxMessageSize;
}

bool appendMessage(QByteArray &out, const KMRPacket &packet)
{
    if (!fits(packet))
        return false;
    // One resize and plain copies: this runs for every reply.
    const int bodySize = packet.body.size();
    const int at = out.size();
    out.resize(at + kSizeFieldBytes + 1 + bodySize);
    // Taken after the resize, which may move the storage.
    char *message = out.data() + at;
    // The size counts the type byte but not itself: a 4-byte body is announced as 5 and takes 9
    // bytes in all.
    qToLittleEndian(quint32(bodySize + 1), message);
    message[kSizeFieldBytes] = char(packet.type);
    if (bodySize > 0)
        std::memcpy(message + kSizeFieldBytes + 1, packet.body.constData(), size_t(bodySize));
    return true;
}

void StreamDecoder::append(const char *data, int n)
{
    if (m_fatal || n <= 0)
        return;
    // Drop what was consumed before growing, so the buffer stays at most one
    // partial message plus the new chunk.
    compact();
    m_buffer.append(data, n);
}

// Moves or drops buffered bytes, which ends the life of a view handed out earlier. Whatever is
// left unread, such as a partial message, ends up at the front with the offset back at 0.
void StreamDecoder::compact()
{
    if (m_offset == 0)
        return; // nothing taken since the last time
    if (m_offset == m_buffer.size())
        zu::emptyForReuse(m_buffer);
    else
        m_buffer.remove(0, m_offset);
    m_offset = 0;
}

StreamDecoder::Result StreamDecoder::next(KMRPacket &packet, QString *error)
{
    MessageView message;
    const Result result = next(message, error);
    if (result == MessageReady) {
        packet.type = message.type;
        // Copied because the view's bytes last only until the decoder is called again.
        packet.body = QByteArray(message.body, message.size);
    }
    return result;
}

StreamDecoder::Result StreamDecoder::next(MessageView &message, QString *error)
{
    if (m_fatal) {
        if (error)
            *error = m_error;
        return Fatal;
    }
    // All taken (the last view is done with): empty the buffer while it is.
    if (m_offset == m_buffer.size())
        compact();
    const int available = m_buffer.size() - m_offset;
    if (available < kSizeFieldBytes)
        return NeedMore;
    const quint32 size = qFromLittleEndian<quint32>(m_buffer.constData() + m_offset);
    // Checked as soon as the size field is there, so a bad size ends the stream at once instead of
    // waiting for a body of that length.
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
    // At least 4 bytes are available here, so the difference is not negative. The offset has not
    // moved, so the next call reads the same size field again.
    if (quint32(available - kSizeFieldBytes) < size)
        return NeedMore;
    const int start = m_offset + kSizeFieldBytes;
    message.type = quint8(m_buffer.at(start));
    message.body = m_buffer.constData() + start + 1;
    message.size = int(size) - 1;
    // With offset 0 and size 5, start is 4, the body is the 4 bytes from index 5, and the offset
    // becomes 9. The bytes stay in the buffer for the view to point at.
    m_offset = start + int(size);
    return MessageReady;
}

// Also discards a partial message, so the next byte appended is taken as the start of a size
// field.
void StreamDecoder::reset()
{
    m_buffer.clear();
    m_offset = 0;
    m_fatal = false;
    m_error.clear();
}

} // namespace zu::wire
