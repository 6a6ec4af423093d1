#pragma once

#include "zutools/objectbase.h"

#include <QByteArray>
#include <QtGlobal>
#include <cstring>
#include <type_traits>

namespace zu {

// Raw codec of a fixed-width value: its bytes as they lie in memory (on the
// little-endian machines this runs on, least significant byte first). `size`
// is the object's declared width; it is clamped to sizeof(T), so the codec
// never reads or writes past its one T whatever the description says.
template <typename T>
int rawWidth(quint16 size)
{
    static_assert(std::is_trivially_copyable<T>::value, "raw codec needs a plain value type");
    return qMin<int>(size, int(sizeof(T)));
}

// Appends the first `size` bytes of `value`.
template <typename T>
void rawEncode(QByteArray &out, const T &value, quint16 size)
{
    out.append(reinterpret_cast<const char *>(&value), rawWidth<T>(size));
}

// Decodes `in` into `dst`. A payload of exactly `size` bytes is copied over
// the value whatever the type code. A payload of another length is taken only
// under the integer type codes: ZeroExtended fills the value with zero bits,
// SignExtended with the value type's -1 when the top bit of the payload's last
// byte is set (else with zero), before the payload's leading bytes (at most
// `size`) are copied over it; under any other type code nothing is stored.
// Returns whether the first min(payload length, size) bytes of the old value
// differ from the payload's, compared before anything is stored; false when
// nothing was stored.
template <typename T>
bool rawDecode(const QByteArray &in, T &dst, quint16 size, quint8 typeCode)
{
    const int s = rawWidth<T>(size);
    const int n = in.size();
    const int m = qMin(n, s);
    char *bytes = reinterpret_cast<char *>(&dst);
    const bool differs = std::memcmp(bytes, in.constData(), size_t(m)) != 0;

    if (n != s) {
        if (typeCode == ObjectBase::ZeroExtended) {
            dst = T();
            std::memset(bytes, 0, sizeof(T));
        } else if (typeCode == ObjectBase::SignExtended) {
            const bool negative = n > 0 && (quint8(in.at(n - 1)) & 0x80u) != 0;
            dst = negative ? T(-1) : T(0);
        } else {
            return false;
        }
    }
    std::memcpy(bytes, in.constData(), size_t(m));
    return differs;
}

} // namespace zu
