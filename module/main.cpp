#include "gorvymodule.h"
#include "motor/motorframe.h"
#include "zutools/displayplatform.h"
#include "zutools/valueformat.h"
#include "zutools/zuwindow.h"

#include <QApplication>

int main(int argc, char **argv)
{
    zu::useOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    // The window shows the motor component's frame decoded beside its bytes.
    zu::valueformat::setAnnotator(motor::frameAnnotation);
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), QStringLiteral("8080")), nullptr);
    window.show();
    return app.exec();
}
