#pragma once

#include <QColor>
#include <QtGlobal>

// Constants of the laser distance sensor: its serial line, the packets of its
// revolution stream and the bounds and look of the range display. Units are in
// the names or beside them.
namespace lds {

// Serial line.
constexpr qint32 kBaudRate = 230400;  // bits per second, both directions, fixed
constexpr int kBitsPerByte = 10;      // 8N1 framing: start bit, 8 data bits, stop bit
constexpr int kLineBytesPerSecond = kBaudRate / kBitsPerByte; // 23040 bytes per second
constexpr char kDefaultPortName[] = "COM19"; // initial value of "comport" and the port onCreate opens

// Revolution stream: 60 packets of 42 bytes, six readings each, one per degree.
constexpr quint8 kSyncByte = 0xFA;          // byte 0 of every packet
constexpr quint8 kFirstPacketIndex = 0xA0;  // byte 1 is this plus the packet number
constexpr int kDegrees = 360;               // readings per revolution, one per whole degree
constexpr int kPacketsPerRevolution = 60;
constexpr int kReadingsPerPacket = 6;       // degrees 6p to 6p+5 of packet p
constexpr int kHeaderBytes = 4;             // sync, packet number, rotation speed (2)
constexpr int kReadingBytes = 6;            // intensity (2), range in mm (2), reserved (2)
constexpr int kChecksumBytes = 2;           // present, but not relied on
constexpr int kSpeedOffset = 2;             // rotation speed, u16 little-endian, 0.1 rpm units
constexpr int kIntensityOffset = 0;         // within a reading, u16 little-endian
constexpr int kRangeOffset = 2;             // within a reading, u16 little-endian, millimetres
constexpr int kPacketBytes = kHeaderBytes + kReadingsPerPacket * kReadingBytes + kChecksumBytes; // 42
constexpr int kRevolutionBytes = kPacketsPerRevolution * kPacketBytes;                          // 2520
constexpr int kSpeedUnitsPerRpm = 10;       // rotation speed field: tenths of a revolution per minute
constexpr quint8 kLastPacketIndex = kFirstPacketIndex + kPacketsPerRevolution - 1;              // 0xDB

static_assert(kPacketBytes == 42, "one packet is 42 bytes");
static_assert(kRevolutionBytes == 2520, "one revolution is 2520 bytes");
static_assert(kPacketsPerRevolution * kReadingsPerPacket == kDegrees, "one reading per degree");

// What poll() takes from the port in one call: at most one revolution, bytes.
constexpr int kPollBufferBytes = kRevolutionBytes;
// What the port keeps of the bytes received and not yet taken: four
// revolutions, about 0.44 s of the line. A peer faster than the line (a
// pseudo-terminal, an adapter that does not pace) can send far more than
// poll() takes; the excess waits in the kernel, or is lost there, instead of
// growing our memory. The decoder resynchronises after a loss.
constexpr int kPortReadBufferBytes = 4 * kRevolutionBytes;

// Range display.
constexpr double kAngularMin = 0.0;     // degrees
constexpr double kAngularMax = 360.0;   // degrees
constexpr double kRadialMin = 0.0;      // millimetres
constexpr double kRadialMax = 4000.0;   // millimetres
constexpr int kAxisTickCount = 9;       // every 45 degrees, every 500 mm
constexpr char kAngularLabelFormat[] = "%.1f";
constexpr char kRadialLabelFormat[] = "%d";
constexpr qreal kMarkerSize = 2.0;      // pixels
constexpr int kRefreshIntervalMs = 0;   // refresh whenever the event loop is idle
constexpr QColor kPointColour(255, 0, 0);          // opaque red
constexpr QColor kStalePointColour(170, 170, 170); // mid grey: a scan no longer current (the viewer's)
constexpr QColor kShadeColour(249, 249, 255, 255); // the angular axis' shaded bands

} // namespace lds
