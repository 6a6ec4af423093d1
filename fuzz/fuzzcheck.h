#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Shared by the fuzz targets: the entry points libFuzzer calls, a check that
// turns a broken property into a crash (so that the fuzzer keeps the input),
// and a reader that takes fields off the front of an input.

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#define GORVY_FUZZ_CHECK(condition)                                                               \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)

namespace gorvyfuzz {

// Takes fields off the front of the input; past its end every field reads as
// zero and every byte run as empty.
class InputReader
{
public:
    InputReader(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    bool atEnd() const { return m_pos >= m_size; }
    size_t remaining() const { return m_size - m_pos; }

    quint8 u8() { return atEnd() ? 0 : m_data[m_pos++]; }
    quint16 u16()
    {
        const quint16 low = u8();
        return quint16(low | (quint16(u8()) << 8));
    }
    qint32 i32()
    {
        quint32 v = 0;
        for (int i = 0; i < 4; ++i)
            v |= quint32(u8()) << (8 * i);
        return qint32(v);
    }
    // Up to `n` bytes, fewer at the end of the input.
    QByteArray bytes(size_t n)
    {
        const size_t take = n < remaining() ? n : remaining();
        QByteArray out(reinterpret_cast<const char *>(m_data + m_pos), int(take));
        m_pos += take;
        return out;
    }
    QByteArray rest() { return bytes(remaining()); }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The input as a byte array (a copy).
inline QByteArray toByteArray(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

} // namespace gorvyfuzz
