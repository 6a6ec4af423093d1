/*
 * Builds the request sequence that puts two floats into a component and judges the frame read
 * back, comparing bits and not numbers. driveRequests() takes the input and output names from a
 * DriveProfile; once the sequence has run, checkDrive() decodes the frame through a profile and
 * compares it with the target. The installed profile is the one piece of shared state.
 */
#include "core/drive.h"

#include "zutools/valueformat.h"

#include <QtEndian>

#include <cstring>

namespace core {

namespace {

constexpr int kFloatBytes = 4;
constexpr quint32 kLowestSignificandBit = 1u;

std::optional<DriveProfile> &installed()
{
    // Constructed at first use, so a profile can be installed even from another file's static
    // initialiser.
    static std::optional<DriveProfile> profile;
    return profile;
}

QString pairText(float a, float b)
{
    return QStringLiteral("A %1, B %2")
        .arg(zu::valueformat::formatFloat(a), zu::valueformat::formatFloat(b));
}

} // namespace

void setDriveProfile(std::optional<DriveProfile> profile)
{
    installed() = std::move(profile);
}

std::optional<DriveProfile> driveProfile()
{
    return installed();
}

float nudge(float value)
{
    static_assert(sizeof(float) == sizeof(quint32), "a float has 32 bits");
    quint32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // 1.0f is 0x3F800000 and becomes 0x3F800001; a second nudge restores it. Adding one instead
    // could carry into the exponent.
    bits ^= kLowestSignificandBit;
    float out = 0.0f;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

bool sameBits(float x, float y)
{
    // Unlike ==, this tells 0.0f from -0.0f and finds a NaN equal to one with the same bits.
    return std::memcmp(&x, &y, sizeof x) == 0;
}

QByteArray floatBytes(float value)
{
    char bytes[kFloatBytes];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, kFloatBytes);
}

QVector<ModuleRequest> driveRequests(quint32 componentId, const DriveProfile &profile,
                                     DriveTarget target)
{
    const qint32 value = 0; // meta value 0: the value itself
    // Consecutive writes to one input differ in their bytes: nudge(B) then B, and A, nudge(A), A.
    return {
        ModuleRequest::write(componentId, profile.inputB, value, floatBytes(nudge(target.b))),
        ModuleRequest::write(componentId, profile.inputA, value, floatBytes(target.a)),
        ModuleRequest::write(componentId, profile.inputA, value, floatBytes(nudge(target.a))),
        ModuleRequest::write(componentId, profile.inputA, value, floatBytes(target.a)),
        ModuleRequest::write(componentId, profile.inputB, value, floatBytes(target.b)),
        ModuleRequest::read(componentId, profile.output, value),
    };
}

std::optional<Refusal> checkDrive(const DriveProfile &profile, DriveTarget target,
                                  const QByteArray &frame)
{
    float a = 0.0f;
    float b = 0.0f;
    // Calling an empty std::function throws, so a profile without a decoder is caught first and
    // ends as a mismatch.
    if (!profile.decodeFrame || !profile.decodeFrame(frame, &a, &b))
        return Refusal{Status::Mismatch, QStringLiteral("%1 holds no motor frame: %2")
                                             .arg(zu::valueformat::printable(profile.output),
                                                  zu::valueformat::toHex(frame))};
    if (sameBits(a, target.a) && sameBits(b, target.b))
        return std::nullopt;
    return Refusal{Status::Mismatch, QStringLiteral("%1 holds %2, not %3")
                                         .arg(zu::valueformat::printable(profile.output),
                                              pairText(a, b), pairText(target.a, target.b))};
}

} // namespace core
