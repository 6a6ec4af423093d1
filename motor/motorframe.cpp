/*
 * Converts between a pair of floats and a motor command frame, and describes a frame as text or
 * JSON. Encoding packs the floats, then stuffs payload and checksum between the start and end
 * bytes. Decoding runs a fresh FrameDecoder over the bytes and accepts only a single clean frame;
 * both descriptions build on that.
 */
#include "motorframe.h"

#include "motorconstants.h"
#include "motorframedecoder.h"
#include "zutools/valueformat.h"

#include <QJsonValue>

#include <cmath>
#include <cstring>

namespace motor {

static_assert(maxFrameBytes(kPayloadBytes) == kMaxFrameBytes, "the frame's bounds agree");

namespace {

bool needsEscape(quint8 byte)
{
    return byte == kFrameEscape || byte == kFrameStart || byte == kFrameEnd;
}

// Writes `byte`, stuffed, at `out`; returns the position after it.
char *putStuffed(char *out, quint8 byte)
{
    // The inverted bit keeps the marker values out of the stuffed bytes: 0x7B goes out as 0x5C
    // 0x5B, 0x7D as 0x5C 0x5D, 0x5C as 0x5C 0x7C.
    if (needsEscape(byte)) {
        *out++ = char(kFrameEscape);
        *out++ = char(byte ^ kEscapeXor);
    } else {
        *out++ = char(byte);
    }
    return out;
}

void putLittleEndian(float value, char *bytes)
{
    quint32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    // Shifting makes the order independent of the host's: 1.0f has the bits 0x3F800000 and gives
    // 00 00 80 3F.
    for (int i = 0; i < kValueBytes; ++i)
        bytes[i] = char((bits >> (8 * i)) & 0xFFu);
}

} // namespace

void packPayload(float a, float b, char payload[8])
{
    putLittleEndian(a, payload);
    putLittleEndian(b, payload + kValueBytes);
}

int writeFrame(const char *payload, int n, char *out)
{
    char *p = out;
    *p++ = char(kFrameStart);
    quint8 checksum = 0;
    for (int i = 0; i < n; ++i) {
        const quint8 byte = quint8(payload[i]);
        // Subtracts the unstuffed byte, wrapping at 256. For the command (1, 0) the payload sums
        // to 0xBF, so the checksum ends as 0x41 and the frame takes 11 bytes.
        checksum = quint8(checksum - byte);
        p = putStuffed(p, byte);
    }
    p = putStuffed(p, checksum);
    *p++ = char(kFrameEnd);
    return int(p - out);
}

void appendFrame(QByteArray &out, const char *payload, int n)
{
    const int start = out.size();
    // Grows to the worst case first, because writeFrame() does not check its room, then cuts to
    // the real length.
    out.resize(start + maxFrameBytes(n));
    out.resize(start + writeFrame(payload, n, out.data() + start));
}

QByteArray encodeFrame(float a, float b)
{
    char payload[kPayloadBytes];
    packPayload(a, b, payload);
    QByteArray frame;
    frame.reserve(kMaxFrameBytes);
    appendFrame(frame, payload, kPayloadBytes);
    return frame;
}

bool decodeFrame(const QByteArray &bytes, float *a, float *b)
{
    // The decoder does not count a frame left unfinished, so the check of the last byte is what
    // rules one out.
    if (bytes.size() < kMinFrameBytes || bytes.size() > kMaxFrameBytes ||
        quint8(bytes.front()) != kFrameStart || quint8(bytes.back()) != kFrameEnd)
        return false;
    motor::FrameDecoder decoder;
    const QVector<motor::FrameDecoder::Command> commands = decoder.feed(bytes);
    // A restart inside the bytes shows as a discarded frame, and stray bytes as skipped ones. On
    // failure `a` and `b` stay untouched.
    if (commands.size() != 1 || decoder.framesDiscarded() != 0 || decoder.bytesSkipped() != 0)
        return false;
    if (a)
        *a = commands.first().a;
    if (b)
        *b = commands.first().b;
    return true;
}

QString frameAnnotation(const QByteArray &bytes)
{
    float a = 0.0f;
    float b = 0.0f;
    if (!decodeFrame(bytes, &a, &b))
        return QString();
    return QStringLiteral("motor frame: A %1, B %2")
        .arg(zu::valueformat::formatFloat(a), zu::valueformat::formatFloat(b));
}

QJsonObject frameJson(const QByteArray &bytes)
{
    float a = 0.0f;
    float b = 0.0f;
    if (!decodeFrame(bytes, &a, &b))
        return QJsonObject();
    const auto number = [](float value) -> QJsonValue {
        if (std::isnan(value))
            return QStringLiteral("nan");
        if (std::isinf(value))
            return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
        // Goes through the short text because widening 0.1f directly would give
        // 0.10000000149011612.
        return zu::valueformat::formatFloat(value).toDouble();
    };
    return QJsonObject{{QStringLiteral("frame"),
                        QJsonObject{{QStringLiteral("a"), number(a)}, {QStringLiteral("b"), number(b)}}}};
}

} // namespace motor
