// The reference of the at-rest measurement: a bare Qt widget program that
// shows one empty window and runs the event loop, nothing else.

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.show();
    return app.exec();
}
