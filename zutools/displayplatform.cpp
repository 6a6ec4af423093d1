/*
 * Steers Qt's choice of platform plugin through the process environment, which Qt reads while the
 * GUI application object is constructed.
 */
#include "displayplatform.h"

#include "zulog_p.h"

#include <QtGlobal>

namespace {

constexpr char kPlatformVariable[] = "QT_QPA_PLATFORM";
constexpr char kOffscreenPlatform[] = "offscreen";

} // namespace

namespace zu {

bool useOffscreenWithoutDisplay()
{
    if (!qEnvironmentVariableIsEmpty(kPlatformVariable) ||
        !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
    // Once this is set, a second call finds the variable non-empty and returns false, although
    // offscreen stays in force.
    qputenv(kPlatformVariable, kOffscreenPlatform);
    qCInfo(zuFramework,
           "no display (neither DISPLAY nor WAYLAND_DISPLAY is set): using Qt's %s "
           "platform, windows are not shown",
           kOffscreenPlatform);
    return true;
}

} // namespace zu
