#pragma once

// Start-up of a program that shows the framework's windows on a machine that
// may have no display (a robot, a service, a container).
namespace zu {

// Call before the GUI application object is constructed. When neither
// DISPLAY nor WAYLAND_DISPLAY is set and QT_QPA_PLATFORM is not set either,
// sets QT_QPA_PLATFORM to "offscreen" for this process and logs one line in
// the category "zu.framework" saying so; otherwise changes nothing (an
// explicit QT_QPA_PLATFORM always wins). Returns whether it chose offscreen.
// An empty variable counts as not set.
bool useOffscreenWithoutDisplay();

} // namespace zu
