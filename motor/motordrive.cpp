/*
 * Bundles the motor component's names and frame decoder into a drive profile and registers it with
 * the frame formatters.
 */
#include "motor/motordrive.h"

#include "core/valuecodec.h"
#include "motor/motorconstants.h"
#include "motor/motorframe.h"
#include "zutools/valueformat.h"

namespace motor {

core::DriveProfile driveProfile()
{
    core::DriveProfile profile;
    profile.component = QLatin1String(kComponentName);
    profile.inputA = QLatin1String(kInputA);
    profile.inputB = QLatin1String(kInputB);
    profile.output = QLatin1String(kOutput);
    profile.decodeFrame = decodeFrame;
    return profile;
}

// Both formatters and the profile rely on decodeFrame(), so they agree on what counts as a frame.
void installHostFormats()
{
    zu::valueformat::setAnnotator(frameAnnotation);
    core::setJsonAnnotator(frameJson);
    core::setDriveProfile(driveProfile());
}

} // namespace motor
