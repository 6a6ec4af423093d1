#pragma once

#include <QMainWindow>
#include <QString>

class GorvyModule;

// A small control window of the system's own: it creates a Gorvy module for
// the given host and port, attempts the connection at once, and offers a
// "Connect" button, above the framework's console, that attempts it again.
// The window owns the module and deletes it when it is destroyed. It neither
// shows the outcome of an attempt nor retries by itself.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow(QString host, QString port, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The module the window created; the window keeps owning it.
    GorvyModule *module() const { return m_module; }

private:
    GorvyModule *m_module;
};
