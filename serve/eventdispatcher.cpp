#include "serve/eventdispatcher.h"

#include "zuhost/zuhostoptions.h"

#include <QString>
#include <QStringList>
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

bool servesDaemon(int argc, char **argv)
{
    // As QCoreApplication::arguments() gives them on Unix.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const zuhost::ZuhostOptions options = zuhost::ZuhostOptions::parse(arguments);
    return options.action == zuhost::ZuhostOptions::Action::Run &&
           options.mode == zuhost::ZuhostOptions::Mode::Serve;
}

} // namespace serve
