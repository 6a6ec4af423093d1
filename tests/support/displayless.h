#pragma once

#include <QProcessEnvironment>
#include <QString>

// Starting a program of the framework as on a machine without a display, for
// the tests of the programs.
namespace zutest {

// The line such a program logs first when it chooses Qt's offscreen
// platform itself.
inline constexpr char kOffscreenChosenLine[] =
    "zu.framework: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): "
    "using Qt's offscreen platform, windows are not shown";

// This process's environment without a display: DISPLAY, WAYLAND_DISPLAY and
// QT_QPA_PLATFORM removed, then `platform` as QT_QPA_PLATFORM unless empty.
inline QProcessEnvironment environmentWithoutDisplay(const QString &platform = QString())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    if (!platform.isEmpty())
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    return environment;
}

} // namespace zutest
