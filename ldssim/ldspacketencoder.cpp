/*
 * Encodes sensor readings into packets. appendPacket fills one packet in a local buffer and
 * appends it whole, and encodeRevolution calls it for each packet number in ascending order.
 * Neither checks the number or the table sizes.
 */
#include "ldspacketencoder.h"

namespace lds {

namespace {

void putLittleEndian16(char *bytes, quint16 value)
{
    bytes[0] = char(value & 0xFFu);
    bytes[1] = char(value >> 8);
}

constexpr int kChecksumOffset = kPacketBytes - kChecksumBytes;

} // namespace

void appendPacket(QByteArray &out, int number, quint16 speed, const quint16 *ranges,
                  const quint16 *intensities)
{
    char packet[kPacketBytes] = {};
    packet[0] = char(kSyncByte);
    packet[1] = char(kFirstPacketIndex + number);
    putLittleEndian16(packet + kSpeedOffset, speed);
    for (int k = 0; k < kReadingsPerPacket; ++k) {
        // The tables are indexed by degree over the whole revolution: with 6 readings per packet,
        // packet 2 reads entries 12 to 17.
        const int degree = number * kReadingsPerPacket + k;
        char *reading = packet + kHeaderBytes + k * kReadingBytes;
        putLittleEndian16(reading + kIntensityOffset, intensities ? intensities[degree] : 0);
        putLittleEndian16(reading + kRangeOffset, ranges[degree]);
    }
    // Comes after the other fields, as it sums their bytes. The cast to quint8 keeps 0xFA at 250
    // where char is signed.
    quint16 sum = 0;
    for (int i = 0; i < kChecksumOffset; ++i)
        sum = quint16(sum + quint8(packet[i]));
    putLittleEndian16(packet + kChecksumOffset, sum);
    out.append(packet, kPacketBytes);
}

QByteArray encodeRevolution(quint16 speed, const quint16 *ranges, const quint16 *intensities)
{
    QByteArray out;
    out.reserve(kRevolutionBytes);
    for (int number = 0; number < kPacketsPerRevolution; ++number)
        appendPacket(out, number, speed, ranges, intensities);
    return out;
}

} // namespace lds
