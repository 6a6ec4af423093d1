/*
 * Builds request and reply byte strings ahead of time, so that running a sequence needs no
 * encoding. Each exchange pairs an encoded request with an Ok reply under the same request id. The
 * sequence builders put these pairs in order, and sendAll pushes finished bytes out through a
 * socket.
 */
#include "linkscript.h"

#include "motor/motorframe.h"
#include "zutools/zuwire.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <sys/socket.h>

namespace linkscript {

namespace {

using namespace zu::wire;

constexpr quint32 kFirstCycleId = 1;
constexpr quint32 kReadId = 7;
constexpr quint32 kFirstWriteId = 8;
const char kRawPeerName[] = "raw peer";

std::string wireForm(const KMRPacket &packet)
{
    QByteArray out;
    appendMessage(out, packet);
    return out.toStdString();
}

std::string okReply(quint32 requestId, const QByteArray &data)
{
    return wireForm(encodeReply(ReplyMessage{requestId, Ok, 1, data}));
}

Exchange write(quint32 requestId, const QString &object, float value)
{
    // The float's four bytes go in as they lie in memory, in host byte order; QByteArray copies
    // them.
    WriteMessage m{requestId, kMotorComponentId, object, 0,
                   QByteArray(reinterpret_cast<const char *>(&value), int(sizeof value))};
    return {wireForm(encodeWrite(m)), okReply(requestId, {})};
}

Exchange read(quint32 requestId, const QString &object, const QByteArray &value)
{
    const ReadMessage m{requestId, kMotorComponentId, object, 0};
    return {wireForm(encodeRead(m)), okReply(requestId, value)};
}

} // namespace

Sequence motorCycle()
{
    Sequence s;
    // Ids run on across the variants: 1 to 3 carry (0.5, 0.25), 4 to 6 carry (0.25, 0.5).
    quint32 id = kFirstCycleId;
    for (const auto &values : kCycleValues) {
        s.exchanges.push_back(write(id++, QStringLiteral("inControlA"), values[0]));
        s.exchanges.push_back(write(id++, QStringLiteral("inControlB"), values[1]));
        // The expected frame holds only after both writes above, so the read must stay last.
        s.exchanges.push_back(
            read(id++, QStringLiteral("outControl"), motor::encodeFrame(values[0], values[1])));
    }
    return s;
}

Sequence readOutControl(float a, float b)
{
    Sequence s;
    s.exchanges.push_back(read(kReadId, QStringLiteral("outControl"), motor::encodeFrame(a, b)));
    return s;
}

Sequence writeInControlA()
{
    Sequence s;
    s.exchanges.push_back(write(kFirstWriteId, QStringLiteral("inControlA"), 0.5f));
    s.exchanges.push_back(write(kFirstWriteId + 1, QStringLiteral("inControlA"), 0.25f));
    return s;
}

std::string rawPeerHello()
{
    HelloMessage hello;
    hello.moduleName = QLatin1String(kRawPeerName);
    hello.description = QByteArrayLiteral("{}");
    return wireForm(encodeHello(hello));
}

// With n of 0 it returns true without touching the socket. After false, part of the data may
// already be sent.
bool sendAll(int fd, const char *data, size_t n)
{
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        // A send may take fewer bytes: 60 of 100 leaves 40, starting at offset 60.
        data += sent;
        n -= size_t(sent);
    }
    return true;
}

} // namespace linkscript
