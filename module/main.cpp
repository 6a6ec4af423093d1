#include "displayplatform.h"
#include "gorvymodule.h"
#include "zuwindow.h"

#include <QApplication>

int main(int argc, char **argv)
{
    zu::useOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), QStringLiteral("8080")), nullptr);
    window.show();
    return app.exec();
}
