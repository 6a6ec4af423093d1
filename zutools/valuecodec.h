#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class ObjectBase;

namespace zu {

// The framework's per-type value encodings, used by value objects for meta
// value 0 and the four typed slots, and by the framework's own objects.
//
//  - QByteArray: the raw bytes, no length prefix.
//  - QString: UTF-8 bytes, no terminator and no length prefix; decoding keeps
//    every byte (malformed sequences become U+FFFD).
//  - quint32: 4 bytes, little-endian.
//  - float: the value objects encode floats themselves (raw memory bytes);
//    the framework only describes the type.
//
// encode() appends to `out` and never clears it. decode() stores into `value`
// and returns true exactly when the stored value differs from the old one.
// describe() sets typeCode and size on an object holding such a value:
// byte array ByteArrayType/0, text TextType/0, float RealType/4,
// quint32 ZeroExtended/4.
template <typename T>
struct ValueCodec;

template <>
struct ValueCodec<QByteArray>
{
    static void describe(ObjectBase &object);
    static void encode(QByteArray &out, const QByteArray &value);
    static bool decode(const QByteArray &in, QByteArray &value);
};

template <>
struct ValueCodec<QString>
{
    static void describe(ObjectBase &object);
    static void encode(QByteArray &out, const QString &value);
    static bool decode(const QByteArray &in, QString &value);
};

template <>
struct ValueCodec<quint32>
{
    static void describe(ObjectBase &object);
    static void encode(QByteArray &out, quint32 value);
    static bool decode(const QByteArray &in, quint32 &value);
};

template <>
struct ValueCodec<float>
{
    static void describe(ObjectBase &object);
};

} // namespace zu
