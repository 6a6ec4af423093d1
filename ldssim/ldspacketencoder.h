#pragma once

#include "lds/ldsconstants.h"

#include <QByteArray>
#include <QtGlobal>

// Builds the sensor's revolution stream, for the simulator and for tests:
// packets of 42 bytes as the sensor sends them (see lds::StreamDecoder). The
// checksum bytes carry the 16-bit sum of the packet's first 40 bytes,
// little-endian; receivers do not rely on them.
namespace lds {

// Appends packet `number` (0..59): degrees 6 * number to 6 * number + 5 of
// `ranges` (millimetres) with `intensities` (either table kDegrees entries;
// `intensities` may be null for all zero) and the rotation speed in 0.1 rpm.
void appendPacket(QByteArray &out, int number, quint16 speed, const quint16 *ranges,
                  const quint16 *intensities = nullptr);

// The 60 packets of one revolution, 2520 bytes.
QByteArray encodeRevolution(quint16 speed, const quint16 *ranges,
                            const quint16 *intensities = nullptr);

} // namespace lds
