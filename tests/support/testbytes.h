#pragma once

#include <QByteArray>
#include <QtEndian>

// Byte strings as tests, benchmarks, fuzz seeds and the load drivers write
// them: hexadecimal digits, little-endian integers and floats (the wire
// format's and the motor frame's byte order).
namespace zutest {

// The bytes of hexadecimal digit pairs; blanks between them are skipped.
inline QByteArray hex(const char *digits)
{
    return QByteArray::fromHex(digits);
}

inline QByteArray le16(quint16 value)
{
    char bytes[sizeof value];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, int(sizeof bytes));
}

inline QByteArray le32(quint32 value)
{
    char bytes[sizeof value];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, int(sizeof bytes));
}

// IEEE 754 single precision, least significant byte first, bit for bit.
inline QByteArray floatBytes(float value)
{
    char bytes[sizeof value];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, int(sizeof bytes));
}

} // namespace zutest
