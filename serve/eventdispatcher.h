#pragma once

namespace serve {

// The daemon's event dispatcher, chosen before the application object
// exists: Qt's UNIX dispatcher unless the environment says otherwise. Under
// GLib's, every socket notifier switched on or off and every posted event
// costs an eventfd write, a poll and a read (docs/performance.md, "The
// daemon's request path"). A value of QT_NO_GLIB the user set stays, except
// that QT_NO_GLIB=0 asks for GLib's dispatcher, which Qt would take for
// "set"; as gorvy chooses its own (module/main.cpp).
void chooseEventDispatcher();

} // namespace serve
