#include "motorframe.h"

#include "motorconstants.h"

#include <cstring>

namespace motor {

namespace {

bool needsEscape(quint8 byte)
{
    return byte == kFrameEscape || byte == kFrameStart || byte == kFrameEnd;
}

void appendStuffed(QByteArray &out, quint8 byte)
{
    if (needsEscape(byte)) {
        out.append(char(kFrameEscape));
        out.append(char(byte ^ kEscapeXor));
    } else {
        out.append(char(byte));
    }
}

void putLittleEndian(float value, char *bytes)
{
    quint32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    for (int i = 0; i < kValueBytes; ++i)
        bytes[i] = char((bits >> (8 * i)) & 0xFFu);
}

} // namespace

void packPayload(float a, float b, char payload[8])
{
    putLittleEndian(a, payload);
    putLittleEndian(b, payload + kValueBytes);
}

void appendFrame(QByteArray &out, const char *payload, int n)
{
    out.append(char(kFrameStart));
    quint8 checksum = 0;
    for (int i = 0; i < n; ++i) {
        const quint8 byte = quint8(payload[i]);
        checksum = quint8(checksum - byte);
        appendStuffed(out, byte);
    }
    appendStuffed(out, checksum);
    out.append(char(kFrameEnd));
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

} // namespace motor
