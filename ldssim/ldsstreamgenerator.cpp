#include "ldsstreamgenerator.h"

#include "ldspacketencoder.h"

namespace lds {

namespace {
constexpr int kFakeSyncOneIn = 8;       // garbage bytes that are 0xFA, one in this many
constexpr int kFakeNumberOneIn = 2;     // of those, followed by a valid packet number
constexpr double kPercent = 100.0;
} // namespace

StreamGenerator::StreamGenerator(const Table &ranges, const Table &intensities,
                                       const Options &options)
    : m_ranges(ranges)
    , m_intensities(intensities)
    , m_options(options)
    , m_random(options.seed)
{
    m_nextBurst = randomBurstLength();
}

void StreamGenerator::generate(QByteArray &out, int n)
{
    while (n > 0 && !m_finished) {
        if (m_consumed == m_pending.size()) {
            m_pending.clear();
            m_consumed = 0;
            if (m_options.packetLimit > 0 && m_packets == m_options.packetLimit) {
                out.append(char(lds::kSyncByte));
                m_finished = true;
                return;
            }
            appendNextPacket();
        }
        const int take = qMin(n, m_pending.size() - m_consumed);
        out.append(m_pending.constData() + m_consumed, take);
        m_consumed += take;
        n -= take;
    }
}

void StreamGenerator::appendNextPacket()
{
    lds::appendPacket(m_pending, m_nextPacket, m_options.speed, m_ranges.data(),
                      m_intensities.data());
    m_nextPacket = (m_nextPacket + 1) % lds::kPacketsPerRevolution;
    ++m_packets;

    // Garbage comes in bursts of random length between packets; a burst
    // costs the receiver the packet before it (no sync byte follows that
    // packet), so few long bursts, not many short ones.
    if (m_options.packetLimit > 0 && m_packets == m_options.packetLimit)
        return; // the last packet: only the closing sync byte follows
    m_garbageBudget += lds::kPacketBytes * m_options.garbagePercent / kPercent;
    while (m_garbageBudget >= m_nextBurst) {
        appendGarbage(m_nextBurst);
        m_garbageBudget -= m_nextBurst;
        m_nextBurst = randomBurstLength();
    }
}

int StreamGenerator::randomBurstLength()
{
    return 1 + int(m_random.bounded(quint32(kMaxBurstBytes)));
}

void StreamGenerator::appendGarbage(int n)
{
    for (int i = 0; i < n; ++i) {
        quint8 byte = quint8(m_random.bounded(256u));
        if (m_random.bounded(quint32(kFakeSyncOneIn)) == 0) {
            byte = lds::kSyncByte;
            if (i + 1 < n && m_random.bounded(quint32(kFakeNumberOneIn)) == 0) {
                m_pending.append(char(byte));
                byte = quint8(lds::kFirstPacketIndex + m_random.bounded(quint32(lds::kPacketsPerRevolution)));
                ++i;
            }
        }
        m_pending.append(char(byte));
    }
    m_garbage += quint64(n);
}

} // namespace lds
