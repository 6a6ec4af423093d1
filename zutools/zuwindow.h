#pragma once

#include <QWidget>

class ModuleBaseAppKMR;
class GlobalConsoleWidget;
class QLabel;
class QTreeWidget;

// Presents a module: its name and host, its components with their objects,
// and the process's log beneath. The window owns the module it is given and
// deletes it when the window is destroyed. Shown for the first time, it
// creates the module's components (start()) and connects it to its host.
class zuWindow : public QWidget
{
    Q_OBJECT

public:
    explicit zuWindow(ModuleBaseAppKMR *module, QWidget *parent = nullptr);
    ~zuWindow() override;

    ModuleBaseAppKMR *module() const { return m_module; }

public slots:
    // Rebuilds the component tree from the module's registry and current values.
    void refreshObjects();

protected:
    void showEvent(QShowEvent *event) override;

private:
    ModuleBaseAppKMR *m_module;
    QLabel *m_title;
    QTreeWidget *m_tree;
    GlobalConsoleWidget *m_console;
    bool m_started = false;
};
