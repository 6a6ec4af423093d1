#pragma once

#include <QtGlobal>

// The motor component's name and its objects' names, as the module
// describes them and hosts address them.
namespace motor {

inline constexpr char kComponentName[] = "gorvyMotorControl";
inline constexpr char kInputA[] = "inControlA"; // float, write-only: motor A's command
inline constexpr char kInputB[] = "inControlB"; // float, write-only: motor B's command
inline constexpr char kOutput[] = "outControl"; // bytes, read-only: the last command frame

} // namespace motor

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

} // namespace motor
