#include "gorvymodule.h"
#include "motor/motorframe.h"
#include "zutools/displayplatform.h"
#include "zutools/valueformat.h"
#include "zutools/zuwindow.h"

#include <QApplication>
#include <QtGlobal>

namespace {

// Qt reads this before it creates the application's event dispatcher: set to
// anything but empty, Qt uses its own UNIX dispatcher instead of GLib's.
const char kNoGlibVariable[] = "QT_NO_GLIB";

// The program uses Qt's UNIX event dispatcher unless the environment says
// otherwise: it serves each host request with a third less work around the
// wake-up than GLib's (docs/performance.md), and the window works the same
// under both. A value the user set stays, except that QT_NO_GLIB=0 asks for
// GLib's dispatcher, which Qt would take for "set".
void chooseEventDispatcher()
{
    if (!qEnvironmentVariableIsSet(kNoGlibVariable))
        qputenv(kNoGlibVariable, "1");
    else if (qgetenv(kNoGlibVariable) == "0")
        qunsetenv(kNoGlibVariable);
}

} // namespace

int main(int argc, char **argv)
{
    chooseEventDispatcher();
    zu::useOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    // The window shows the motor component's frame decoded beside its bytes.
    zu::valueformat::setAnnotator(motor::frameAnnotation);
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), QStringLiteral("8080")), nullptr);
    window.show();
    return app.exec();
}
