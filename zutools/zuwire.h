#pragma once

#include "kmrpacket.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The host protocol's wire format, shared by the module's link and by host
// tools so that both ends cannot drift apart. Pure functions and a small
// incremental decoder: no sockets.
//
// Every message: u32 size (little-endian; the number of bytes after the size
// field, 1 to kMaxMessageSize), u8 type, body. All integers little-endian.
// str = u16 byte count + UTF-8 bytes; blob = u32 byte count + bytes.
namespace zu::wire {

constexpr quint16 kProtocolVersion = 1;
constexpr quint32 kMaxMessageSize = 1048576; // bytes after the size field
constexpr int kSizeFieldBytes = 4;
constexpr int kMaxStrBytes = 0xFFFF;

enum MessageType : quint8 {
    // module to host
    Hello = 0x01,
    Reply = 0x02,
    Event = 0x03,
    // host to module
    Read = 0x10,
    Write = 0x11,
    Describe = 0x12,
    Ping = 0x13,
    // Sent by the host right before it closes the connection, to say why. It
    // gets no Reply. A module that predates it answers it as an unknown
    // message type, which the host, closing, does not wait for.
    Goodbye = 0x14,
};

// Why the host closes the connection (the Goodbye's first field).
enum GoodbyeKind : quint8 {
    Closing = 0, // the host ends the connection (it is quitting, say)
    Refused = 1, // the host serves another module and takes no second one
};

enum Status : quint8 {
    Ok = 0,
    UnknownComponent = 1,
    UnknownObject = 2,
    NotReadable = 3,
    NotWritable = 4,
    Malformed = 5,
    TooLarge = 6, // the answer (a value read, the description) does not fit one message
};

struct HelloMessage
{
    quint16 version = kProtocolVersion;
    QString moduleName;
    QByteArray description; // compact JSON
};

struct ReplyMessage
{
    quint32 requestId = 0;
    quint8 status = Ok;
    quint8 result = 0; // the codec's bool, 0 where no codec call was made
    QByteArray data;
};

struct EventMessage
{
    quint32 componentId = 0;
    QString objectName;
    QByteArray value;
};

struct ReadMessage
{
    quint32 requestId = 0;
    quint32 componentId = 0;
    QString objectName;
    qint32 meta = 0;
};

struct WriteMessage
{
    quint32 requestId = 0;
    quint32 componentId = 0;
    QString objectName;
    qint32 meta = 0;
    QByteArray payload;
};

struct GoodbyeMessage
{
    quint8 kind = Closing; // a GoodbyeKind; other values are read as Closing
    QString reason;        // for people: what the module shows and logs
};

// A request that carries only its id (Describe, Ping).
struct IdMessage
{
    quint32 requestId = 0;
};

// A Read or a Write as it lies in a body, parsed in place: the object name
// (UTF-8 bytes) and the payload point into the body, which must outlive them.
struct ReadRequestView
{
    quint32 requestId = 0;
    quint32 componentId = 0;
    const char *objectName = nullptr;
    int objectNameSize = 0;
    qint32 meta = 0;
};

// A Write: the fields of a Read, then the payload.
struct WriteRequestView : ReadRequestView
{
    const char *payload = nullptr;
    int payloadSize = 0;
};

// A Reply's fields before its data: request id, status, result, data count.
constexpr int kReplyHeadBytes = 4 + 1 + 1 + 4;

// Bodies. encode*() builds the packet; a str longer than kMaxStrBytes is cut
// at a character boundary. parse*() returns false when a field overruns the
// body or bytes trail behind the last field.
KMRPacket encodeHello(const HelloMessage &m);
KMRPacket encodeReply(const ReplyMessage &m);
KMRPacket encodeEvent(const EventMessage &m);
KMRPacket encodeRead(const ReadMessage &m);
KMRPacket encodeWrite(const WriteMessage &m);
KMRPacket encodeDescribe(const IdMessage &m);
KMRPacket encodePing(const IdMessage &m);
KMRPacket encodeGoodbye(const GoodbyeMessage &m);

bool parseHello(const QByteArray &body, HelloMessage &m);
bool parseReply(const QByteArray &body, ReplyMessage &m);
bool parseEvent(const QByteArray &body, EventMessage &m);
bool parseRead(const QByteArray &body, ReadMessage &m);
bool parseWrite(const QByteArray &body, WriteMessage &m);
bool parseId(const QByteArray &body, IdMessage &m);
// The same over a body given as bytes and count, allocating nothing.
bool parseRead(const char *body, int size, ReadRequestView &m);
bool parseWrite(const char *body, int size, WriteRequestView &m);
bool parseId(const char *body, int size, IdMessage &m);

// A Reply built in place, in an array the caller keeps from reply to reply:
// startReplyBody() replaces the array's contents with the fields before the
// data (result 0, no data), the data is then appended to the array, and
// finishReplyBody() sets the result and the data's byte count.
void startReplyBody(QByteArray &body, quint32 requestId, quint8 status);
void finishReplyBody(QByteArray &body, quint8 result);
bool parseGoodbye(const QByteArray &body, GoodbyeMessage &m);

// The request id a malformed request is answered under: the body's first
// four bytes when there are four, else 0.
quint32 leadingRequestId(const QByteArray &body);
quint32 leadingRequestId(const char *body, int size);

// Whether the packet fits one message (1 + body bytes <= kMaxMessageSize).
bool fits(const KMRPacket &packet);
// Appends the wire form (size, type, body) of `packet` to `out`. The caller
// checks fits() first; an oversized packet is not appended and false returned.
bool appendMessage(QByteArray &out, const KMRPacket &packet);

// Cuts complete messages out of a byte stream taken in chunks of any size.
// It holds at most one message beyond what it was given in the last call, and
// it never allocates for a size it has not validated.
class StreamDecoder
{
public:
    enum Result {
        NeedMore,     // no complete message buffered
        MessageReady, // `packet` holds the next message
        Fatal,        // size 0 or above the limit: the stream cannot be resynchronised
    };

    // A message inside the decoder's buffer: its type, and its body as bytes
    // and count. Valid until the next call of append(), next() or reset().
    struct MessageView
    {
        quint8 type = 0;
        const char *body = nullptr;
        int size = 0;
    };

    void append(const char *data, int n);
    void append(const QByteArray &data) { append(data.constData(), data.size()); }

    // Takes the next complete message. After Fatal every further call
    // returns Fatal until reset(); `error` (if given) says why.
    Result next(KMRPacket &packet, QString *error = nullptr);
    // The same without copying the body: for a reader that is done with the
    // message before it calls the decoder again.
    Result next(MessageView &message, QString *error = nullptr);

    // Bytes buffered and not yet returned as messages.
    int buffered() const { return m_buffer.size() - m_offset; }
    void reset();

private:
    // Drops the bytes of messages already taken.
    void compact();

    QByteArray m_buffer; // its capacity is kept from chunk to chunk (see compact())
    int m_offset = 0;    // start of the first unconsumed byte in m_buffer
    bool m_fatal = false;
    QString m_error;
};

} // namespace zu::wire
