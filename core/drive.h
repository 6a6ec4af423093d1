#pragma once

#include "core/modulerequest.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

// The drive (docs/api.md, "The drive"): two motor values written so that the
// component's frame holds exactly them, whatever it held and whichever of
// its pending flags was set, then the frame read back and checked. The core
// knows no component: a program installs the profile of the one it drives
// (motor/motordrive.h).
namespace core {

// The component a drive writes and reads, and how its frame is read.
struct DriveProfile
{
    QString component, inputA, inputB, output;
    std::function<bool(const QByteArray &bytes, float *a, float *b)> decodeFrame;
};

// The two values of a drive, exactly as written (bits, -0 included).
struct DriveTarget
{
    float a = 0.0f;
    float b = 0.0f;
};

// Why a command was not run or did not do what it asked.
struct Refusal
{
    Status status = Status::BadRequest;
    QString reason;
};

// The process-wide profile (none by default; std::nullopt removes it).
// Installed once at a program's start, before any command is resolved.
void setDriveProfile(std::optional<DriveProfile> profile);
std::optional<DriveProfile> driveProfile();

// The bits of `value` with the lowest significand bit inverted: always other
// bits, same sign and exponent, so a finite value stays finite (±0 becomes
// ±1.4e-45).
float nudge(float value);
bool sameBits(float x, float y);    // the 4 bytes compared
QByteArray floatBytes(float value); // 4 bytes, little-endian

// The requests of a drive, in order: 5 writes, then the read of the output
// (timeouts are the runner's to set).
//   write inputB = nudge(B), inputA = A, inputA = nudge(A), inputA = A, inputB = B
// After the third write no flag of B is pending whatever the start; the
// fourth then only marks A, and the fifth builds the frame (A, B).
QVector<ModuleRequest> driveRequests(quint32 componentId, const DriveProfile &profile,
                                     DriveTarget target);
// Whether `frame`, the output read back, is exactly one frame of the target's
// bits; a mismatch refusal saying what it holds otherwise.
std::optional<Refusal> checkDrive(const DriveProfile &profile, DriveTarget target,
                                  const QByteArray &frame);

} // namespace core
