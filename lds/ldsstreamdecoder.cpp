/*
 * Cuts a byte stream into packets and writes their ranges into the caller's table. Each feed()
 * tops up a window of 43 bytes, scan() consumes what it can decide from the front, and accept()
 * decodes one packet. Undecided bytes stay in the window for the next call, so chunk boundaries do
 * not matter.
 */
#include "ldsstreamdecoder.h"

#include <cstring>

using namespace lds;

namespace lds {

namespace {

quint16 littleEndian16(const quint8 *bytes)
{
    return quint16(bytes[0] | (quint16(bytes[1]) << 8));
}

// Keeps accept() inside the table: the highest number, 0xDB, gives entries 354 to 359.
bool isPacketNumber(quint8 byte)
{
    return byte >= kFirstPacketIndex && byte <= kLastPacketIndex;
}

} // namespace

int StreamDecoder::feed(const QByteArray &bytes, quint16 *ranges)
{
    return feed(bytes.constData(), bytes.size(), ranges);
}

int StreamDecoder::feed(const char *bytes, int n, quint16 *ranges)
{
    int accepted = 0;
    int offset = 0;
    while (offset < n) {
        // scan() always leaves less than a full window, so there is room.
        const int take = qMin(kWindowBytes - m_length, n - offset);
        std::memcpy(m_window + m_length, bytes + offset, size_t(take));
        m_length += take;
        offset += take;
        accepted += scan(ranges);
    }
    return accepted;
}

void StreamDecoder::reset()
{
    // Moves the pending bytes to the skipped count, so that bytesFed() stays the same.
    m_skipped += quint64(m_length);
    m_length = 0;
}

int StreamDecoder::scan(quint16 *ranges)
{
    int accepted = 0;
    int start = 0;
    while (start < m_length) {
        const quint8 *candidate = m_window + start;
        const int available = m_length - start;
        if (candidate[0] != kSyncByte) {
            ++start;
            ++m_skipped;
            continue;
        }
        if (available < 2)
            break; // the packet number has not arrived yet
        if (!isPacketNumber(candidate[1])) {
            ++start;
            ++m_skipped;
            continue;
        }
        if (available < kPacketBytes + 1)
            break; // wait for the rest and for the byte after it
        if (candidate[kPacketBytes] != kSyncByte) {
            ++m_rejected;
            ++start;
            ++m_skipped;
            continue;
        }
        accept(candidate, ranges);
        ++accepted;
        // The following sync byte is not consumed; it starts the next candidate. One whole
        // revolution fed alone thus yields 59 packets and leaves 42 bytes pending.
        start += kPacketBytes;
    }
    m_length -= start;
    // The kept tail can overlap its destination, which memcpy does not allow.
    std::memmove(m_window, m_window + start, size_t(m_length));
    return accepted;
}

void StreamDecoder::accept(const quint8 *packet, quint16 *ranges)
{
    // For example, 0xA5 is packet 5 and fills entries 30 to 35.
    const int first = (packet[1] - kFirstPacketIndex) * kReadingsPerPacket;
    const quint8 *reading = packet + kHeaderBytes;
    for (int k = 0; k < kReadingsPerPacket; ++k, reading += kReadingBytes)
        ranges[first + k] = littleEndian16(reading + kRangeOffset);
    m_speed = littleEndian16(packet + kSpeedOffset);
    ++m_accepted;
}

} // namespace lds
