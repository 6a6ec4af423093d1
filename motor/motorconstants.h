#pragma once

#include <QtGlobal>

// Bytes and sizes of the motor command frame: start byte, byte-stuffed
// payload of two little-endian IEEE 754 floats, stuffed checksum, end byte.
namespace motor {

constexpr quint8 kFrameStart = 0x7B;  // '{'
constexpr quint8 kFrameEnd = 0x7D;    // '}'
constexpr quint8 kFrameEscape = 0x5C; // '\'
constexpr quint8 kEscapeXor = 0x20;   // an escaped byte is sent with this bit inverted

constexpr int kValueBytes = 4;                          // one float
constexpr int kPayloadBytes = 2 * kValueBytes;          // A then B
constexpr int kChecksumBytes = 1;
constexpr int kMinFrameBytes = 1 + kPayloadBytes + kChecksumBytes + 1;       // nothing stuffed: 11
constexpr int kMaxFrameBytes = 1 + 2 * (kPayloadBytes + kChecksumBytes) + 1; // all stuffed: 20

// The component's name and its objects' names, as a host addresses them.
constexpr char kComponentName[] = "gorvyMotorControl";
constexpr char kInputA[] = "inControlA";
constexpr char kInputB[] = "inControlB";
constexpr char kOutput[] = "outControl";

} // namespace motor
