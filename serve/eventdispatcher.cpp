#include "serve/eventdispatcher.h"

#include <QByteArray>
#include <QtGlobal>

namespace serve {

namespace {

// Qt reads this before it creates the application's event dispatcher: set to
// anything but empty, Qt uses its own UNIX dispatcher instead of GLib's.
const char kNoGlibVariable[] = "QT_NO_GLIB";

} // namespace

void chooseEventDispatcher()
{
    if (!qEnvironmentVariableIsSet(kNoGlibVariable))
        qputenv(kNoGlibVariable, "1");
    else if (qgetenv(kNoGlibVariable) == "0")
        qunsetenv(kNoGlibVariable);
}

} // namespace serve
