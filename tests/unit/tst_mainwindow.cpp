// The standalone control window: its widgets, one connection attempt at
// construction, one per click of "Connect", and the module deleted with it.
#include "module/gorvymodule.h"
#include "module/mainwindow.h"
#include "tests/support/loopbackhost.h"
#include "zutools/globalconsolewidget.h"

#include <QBoxLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using zutest::LoopbackHost;

namespace {

using State = ModuleBaseAppKMR::ConnectionState;

// Changes into Connecting stand for attempts, and other states add nothing. A spy records only
// what is emitted after it was made, so an attempt begun earlier is not in the count.
int attempts(const QSignalSpy &states)
{
    int count = 0;
    for (const QList<QVariant> &arguments : states)
        count += arguments.at(0).value<State>() == ModuleBaseAppKMR::Connecting;
    return count;
}

// Looks below the central widget without a name, so the window must hold a single button for the
// result to be definite. It is null when there is none, and callers use it unchecked.
QPushButton *connectButton(const MainWindow &window)
{
    return window.centralWidget()->findChild<QPushButton *>();
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void buttonAboveConsole();
    void constructionAttemptsOnce();
    void eachClickAttemptsOnceMore();
    void clickWhileConnectedChangesNothing();
    void destroyingWindowDeletesModule();
};

void TestMainWindow::buttonAboveConsole()
{
    // The window connects while it is being constructed, so the host must be listening first.
    // Declared first, it also outlives the window.
    LoopbackHost host;
    MainWindow window(QStringLiteral("127.0.0.1"), host.portText());
    QVERIFY(window.windowTitle().isEmpty());
    QVERIFY(!window.isVisible());
    auto *layout = qobject_cast<QVBoxLayout *>(window.centralWidget()->layout());
    QVERIFY(layout);
    QCOMPARE(layout->count(), 2);

    auto *button = qobject_cast<QPushButton *>(layout->itemAt(0)->widget());
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Connect"));
    QCOMPARE(layout->stretch(0), 0);
    QVERIFY(qobject_cast<GlobalConsoleWidget *>(layout->itemAt(1)->widget()));
    QCOMPARE(layout->stretch(1), 100);
    // An empty alignment lets a widget fill its cell. With a flag set it would shrink towards its
    // size hint, whatever its stretch.
    QCOMPARE(layout->itemAt(0)->alignment(), Qt::Alignment());
    QCOMPARE(layout->itemAt(1)->alignment(), Qt::Alignment());

    // The console takes the height the button leaves.
    window.resize(400, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // With a button 25 pixels high, the console must be over 100 of the 600.
    QVERIFY(layout->itemAt(1)->geometry().height() > 4 * button->height());
    QVERIFY(button->geometry().bottom() < layout->itemAt(1)->geometry().top());
}

void TestMainWindow::constructionAttemptsOnce()
{
    LoopbackHost host;
    MainWindow window(QStringLiteral("127.0.0.1"), host.portText());
    GorvyModule *module = window.module();
    QVERIFY(module);
    QCOMPARE(module->host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(module->port(), host.portText());
    // The attempt is under way before any click, and it is the only one.
    QCOMPARE(module->connectionState(), ModuleBaseAppKMR::Connecting);
    QVERIFY(host.waitForConnection());
    QCOMPARE(host.takeMessage().type, quint8(zu::wire::Hello));
    QTRY_VERIFY(module->isActive());
    QCOMPARE(host.connectionCount(), 1);
}

void TestMainWindow::eachClickAttemptsOnceMore()
{
    LoopbackHost host;
    const QString port = host.portText();
    host.stopListening(); // every attempt is refused
    MainWindow window(QStringLiteral("127.0.0.1"), port);
    GorvyModule *module = window.module();
    // Both spies start after the constructor's attempt began, so its Connecting is missing from
    // states, while its failure, which arrives through the event loop, is still recorded. After
    // click 2 there are thus 2 attempts but 3 failures.
    QSignalSpy states(module, &ModuleBaseAppKMR::connectionStateChanged);
    QSignalSpy failed(module, &ModuleBaseAppKMR::connectionFailed);
    QTRY_COMPARE(failed.size(), 1); // the attempt of the constructor

    for (int click = 1; click <= 3; ++click) {
        connectButton(window)->click();
        // Compared without waiting: the click itself must enter Connecting.
        QCOMPARE(attempts(states), click);
        QTRY_COMPARE(failed.size(), click + 1);
        QCOMPARE(window.module(), module);
    }
    QCOMPARE(attempts(states), 3); // the window never retries by itself
}

void TestMainWindow::clickWhileConnectedChangesNothing()
{
    LoopbackHost host;
    MainWindow window(QStringLiteral("127.0.0.1"), host.portText());
    QVERIFY(host.waitForConnection());
    QTRY_VERIFY(window.module()->isActive());
    // Made once the module is active, so whatever it records comes from the click.
    QSignalSpy states(window.module(), &ModuleBaseAppKMR::connectionStateChanged);
    connectButton(window)->click();
    QCOMPARE(states.size(), 0);
    QVERIFY(window.module()->isActive());
    QCOMPARE(host.ping().status, quint8(zu::wire::Ok));
    QCOMPARE(host.connectionCount(), 1);

    // Once the host is gone, a click brings it back.
    host.dropConnection();
    // The module must notice the loss first, since a click while it is still active changes
    // nothing.
    QTRY_VERIFY(!window.module()->isActive());
    connectButton(window)->click();
    QVERIFY(host.waitForConnection(2));
    QTRY_VERIFY(window.module()->isActive());
}

void TestMainWindow::destroyingWindowDeletesModule()
{
    LoopbackHost host;
    auto window = std::make_unique<MainWindow>(QStringLiteral("127.0.0.1"), host.portText());
    // QPointer turns null when its object is destroyed, where a plain pointer would dangle.
    QPointer<GorvyModule> module = window->module();
    QVERIFY(host.waitForConnection());
    window.reset();
    // No event loop runs between the reset and this check, so a deletion merely scheduled with
    // deleteLater() would fail here.
    QVERIFY(module.isNull());
    QVERIFY(host.waitForDisconnect()); // and its connection closed with it
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
