#pragma once

#include "lds/ldsconstants.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QtGlobal>
#include <array>

namespace lds {

// The endless byte stream of a sensor scanning a still scene: revolution after
// revolution of packets, with random garbage bursts between packets when asked
// for. Deterministic for a given seed. Pure logic, owns nothing outside itself.
class StreamGenerator
{
public:
    using Table = std::array<quint16, lds::kDegrees>;

    struct Options
    {
        quint16 speed = 3000;       // rotation speed field, 0.1 rpm
        double garbagePercent = 0.0; // garbage bytes per 100 packet bytes, on average
        quint32 seed = 1;
        quint64 packetLimit = 0;     // packets in all, 0 for an endless stream
    };

    StreamGenerator(const Table &ranges, const Table &intensities, const Options &options);

    // Appends the next `n` bytes of the stream to `out`, fewer once the
    // stream has finished. A limited stream ends with a lone sync byte, so
    // that a receiver takes its last packet.
    void generate(QByteArray &out, int n);
    bool finished() const { return m_finished; }

    quint64 packetsGenerated() const { return m_packets; }
    quint64 garbageBytes() const { return m_garbage; }

    // The longest garbage burst, bytes: shorter than a packet.
    static constexpr int kMaxBurstBytes = lds::kPacketBytes - 1;

private:
    void appendNextPacket();
    void appendGarbage(int n);
    int randomBurstLength();

    Table m_ranges;
    Table m_intensities;
    Options m_options;
    QRandomGenerator m_random;
    QByteArray m_pending;
    int m_consumed = 0;
    int m_nextPacket = 0;
    double m_garbageBudget = 0.0;
    int m_nextBurst = 1;
    quint64 m_packets = 0;
    quint64 m_garbage = 0;
    bool m_finished = false;
};

} // namespace lds
