#pragma once

#include "ldsconstants.h"

#include <QByteArray>
#include <QtGlobal>

namespace lds {

// Turns the sensor's revolution stream into range readings. Pure logic: it is
// given bytes, in chunks of any size, and writes what it decodes into a range
// table that the caller owns (kDegrees entries, one per whole degree).
//
// A packet is 42 bytes: 0xFA, 0xA0 + p (p = 0..59), rotation speed (u16 LE,
// 0.1 rpm), six readings of intensity (u16 LE), range (u16 LE, mm) and two
// reserved bytes, then two checksum bytes, which are not relied on. Reading k
// of packet p replaces entry 6p + k; every other entry keeps its value.
//
// The decoder hunts for 0xFA followed by a valid packet number and accepts a
// packet only when the byte after it is again 0xFA; while that byte has not
// arrived yet it waits. A rejected candidate gives up only its sync byte: the
// hunt resumes at the byte after it, so a real packet that starts inside the
// candidate is still found. It keeps at most one packet and one byte.
//
// Every byte fed ends up in exactly one of: an accepted packet, the skipped
// bytes, the pending bytes; so packetsAccepted() * 42 + bytesSkipped() +
// bytesPending() is the number of bytes fed: bytesFed().
class StreamDecoder
{
public:
    // Decodes what `bytes` completes into `ranges` (kDegrees entries).
    // Returns the number of packets accepted by this call.
    int feed(const char *bytes, int n, quint16 *ranges);
    int feed(const QByteArray &bytes, quint16 *ranges);

    // Drops the pending bytes (counted as skipped), as when the stream starts
    // anew on another port. Counters and the rotation speed stay.
    void reset();

    quint64 packetsAccepted() const { return m_accepted; }
    // Candidates (0xFA and a valid packet number) not followed by 0xFA.
    quint64 packetsRejected() const { return m_rejected; }
    // Bytes outside accepted packets, rejected sync bytes included.
    quint64 bytesSkipped() const { return m_skipped; }
    // Bytes held while a packet or its following byte is incomplete.
    int bytesPending() const { return m_length; }
    // Every byte fed so far, reset() does not change it: accepted packets,
    // skipped and pending bytes together.
    quint64 bytesFed() const
    {
        return m_accepted * quint64(lds::kPacketBytes) + m_skipped + quint64(m_length);
    }
    // Rotation speed of the last accepted packet, in 0.1 rpm; 0 before any.
    quint16 rotationSpeed() const { return m_speed; }

    // The longest stretch of bytes the decoder keeps.
    static constexpr int kWindowBytes = lds::kPacketBytes + 1;

private:
    int scan(quint16 *ranges);
    void accept(const quint8 *packet, quint16 *ranges);

    quint8 m_window[kWindowBytes] = {};
    int m_length = 0;
    quint64 m_accepted = 0;
    quint64 m_rejected = 0;
    quint64 m_skipped = 0;
    quint16 m_speed = 0;
};

} // namespace lds
