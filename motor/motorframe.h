#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>
#include <cstdint>

// The motor command frame: 0x7B, the stuffed payload, the stuffed checksum,
// 0x7D. Stuffing writes 0x5C, 0x7B and 0x7D as 0x5C followed by the byte with
// bit 0x20 inverted. The checksum is the two's complement of the 8-bit sum of
// the unstuffed payload bytes, so payload and checksum add up to 0 mod 256.
namespace motor {

// The 8 payload bytes of a command: a then b, each IEEE 754 single precision,
// least significant byte first, copied bit for bit.
void packPayload(float a, float b, char payload[8]);

// The longest frame over n payload bytes: every byte and the checksum stuffed.
constexpr int maxFrameBytes(int n)
{
    return 1 + 2 * (n + 1) + 1;
}

// Writes the frame over `payload` (n bytes) to `out`, which has room for
// maxFrameBytes(n) bytes, and returns the frame's length. Plain memory, no
// allocation: the building block of the two functions below and of
// GorvyMotorComponent::createDataToSend().
int writeFrame(const char *payload, int n, char *out);

// Appends the frame over `payload` (n bytes) to `out`.
void appendFrame(QByteArray &out, const char *payload, int n);

// The frame of the command (a, b) as a new array.
QByteArray encodeFrame(float a, float b);

// Whether `bytes` is exactly one valid frame, nothing before or after it;
// its two values in `a` and `b` if so (either may be null).
bool decodeFrame(const QByteArray &bytes, float *a, float *b);

// What a byte value means as a motor frame, "motor frame: A 0.5, B 0.25", or
// an empty text when it is not exactly one frame: the annotator that programs
// showing the motor component's values install in zu::valueformat.
QString frameAnnotation(const QByteArray &bytes);

// The same for JSON: the members {"frame": {"a": A, "b": B}} (a value as its
// shortest decimal number; NaN and the infinities, which JSON has no numbers
// for, as "nan", "inf", "-inf"), or none when the bytes are not exactly one
// frame. What zuhost's JSON output adds to a byte value.
QJsonObject frameJson(const QByteArray &bytes);

} // namespace motor
