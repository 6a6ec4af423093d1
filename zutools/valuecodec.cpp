#include "valuecodec.h"

#include "objectbase.h"

#include <QtEndian>

#include <cstring>

namespace zu {

namespace {
constexpr quint16 kVariableSize = 0;
constexpr quint16 kUInt32Size = 4;
constexpr quint16 kFloatSize = 4;
} // namespace

void ValueCodec<QByteArray>::describe(ObjectBase &object)
{
    object.typeCode = ObjectBase::ByteArrayType;
    object.size = kVariableSize;
}

void ValueCodec<QByteArray>::encode(QByteArray &out, const QByteArray &value)
{
    out.append(value);
}

bool ValueCodec<QByteArray>::decode(const QByteArray &in, QByteArray &value)
{
    if (value == in)
        return false;
    // The bytes are copied, not `in` shared: the framework passes an array it
    // reuses for the next payload. They go over the old value where its
    // buffer holds them; a value shared with a reader is detached first, so
    // the reader keeps the old bytes.
    const int n = in.size();
    value.resize(n);
    if (n > 0)
        std::memcpy(value.data(), in.constData(), size_t(n));
    return true;
}

void ValueCodec<QString>::describe(ObjectBase &object)
{
    object.typeCode = ObjectBase::TextType;
    object.size = kVariableSize;
}

void ValueCodec<QString>::encode(QByteArray &out, const QString &value)
{
    out.append(value.toUtf8());
}

bool ValueCodec<QString>::decode(const QByteArray &in, QString &value)
{
    // Every byte counts: QString::fromUtf8(QByteArray) would stop at a zero byte.
    const QString decoded = QString::fromUtf8(in.constData(), in.size());
    if (decoded == value)
        return false;
    value = decoded;
    return true;
}

void ValueCodec<quint32>::describe(ObjectBase &object)
{
    object.typeCode = ObjectBase::ZeroExtended;
    object.size = kUInt32Size;
}

void ValueCodec<quint32>::encode(QByteArray &out, quint32 value)
{
    char bytes[kUInt32Size];
    qToLittleEndian(value, bytes);
    out.append(bytes, kUInt32Size);
}

bool ValueCodec<quint32>::decode(const QByteArray &in, quint32 &value)
{
    quint32 decoded = 0;
    const int n = qMin(in.size(), int(kUInt32Size));
    for (int i = 0; i < n; ++i)
        decoded |= quint32(quint8(in.at(i))) << (8 * i);
    if (decoded == value)
        return false;
    value = decoded;
    return true;
}

void ValueCodec<float>::describe(ObjectBase &object)
{
    object.typeCode = ObjectBase::RealType;
    object.size = kFloatSize;
}

} // namespace zu
