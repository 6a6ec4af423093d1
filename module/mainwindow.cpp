#include "mainwindow.h"

#include "gorvymodule.h"
#include "zutools/globalconsolewidget.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kButtonStretch = 0;
constexpr int kConsoleStretch = 100; // the console takes the space the button leaves
} // namespace

MainWindow::MainWindow(QString host, QString port, QWidget *parent)
    : QMainWindow(parent)
    , m_module(nullptr)
{
    m_module = new GorvyModule(host, port);
    m_module->tryConnect();

    auto *connectButton = new QPushButton(QStringLiteral("Connect"));
    // The module is looked up at the time of the click; the connection ends
    // with the button.
    connect(
        connectButton, &QPushButton::clicked, connectButton, [this](bool) { m_module->tryConnect(); },
        Qt::DirectConnection);

    setCentralWidget(new QWidget);
    auto *layout = new QVBoxLayout(centralWidget());
    layout->addWidget(connectButton, kButtonStretch);
    layout->addWidget(new GlobalConsoleWidget, kConsoleStretch);
}

MainWindow::~MainWindow()
{
    delete m_module;
}
