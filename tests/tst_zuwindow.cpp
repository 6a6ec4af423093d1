// The module window: owning the module, starting and connecting it when
// shown, reconnecting with growing delays, "Connect now", the state and error
// lines, and the object tree with values that follow the host.
#include "module/gorvymodule.h"
#include "motor/gorvymotorcomponent.h"
#include "motor/motorframe.h"
#include "objects/zuobject.h"
#include "testsupport/loopbackhost.h"
#include "zutools/globalconsolewidget.h"
#include "zutools/valueformat.h"
#include "zutools/zuwindow.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using zutest::LoopbackHost;

namespace {

using zutest::floatBytes;

// Host writes address the component by this id, computed from its name; treeFollowsHostWrites
// expects the tree to show it as 0x4AE59024.
const quint32 kMotorId = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));

// Counts start() calls; otherwise the module as built.
class CountingModule : public GorvyModule
{
    Q_OBJECT
public:
    using GorvyModule::GorvyModule;
    void start() override
    {
        // Counted before the base call, so a start that fails to connect is counted too.
        ++starts;
        GorvyModule::start();
    }
    int starts = 0;
};

// A port nothing listens on (taken from the system, then given back).
QString closedPort()
{
    // Port 0 lets the system pick a free port. The server closes when it goes out of scope on
    // return, so a later connection to that port is refused.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return QString::number(server.serverPort());
}

// Searches the name column at any depth and returns the first exact match, or null if there is
// none.
QTreeWidgetItem *objectItem(const QTreeWidget *tree, const QString &name)
{
    const QList<QTreeWidgetItem *> found = tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

// The tree's columns are name, access, type and value, counted from 0.
constexpr int kValueColumn = 3;
constexpr int kRetryWaitMs = 3000; // more than the first delay and its countdown

} // namespace

class TestZuWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deletesModuleWithWindow();
    void showStartsOnceAndConnects();
    void reconnectsAfterHostDropsConnection();
    void failedAttemptsBackOff();
    void reconnectRuleAfterEstablishedConnection_data();
    void reconnectRuleAfterEstablishedConnection();
    void connectNowCancelsScheduledAttempt();
    void invalidPortIsShownAndNotTried();
    void treeFollowsHostWrites();
    void valueText_data();
    void valueText();
};

// Runs once before the tests. The annotator is shared by the whole process, and the decoded motor
// frame expected in treeFollowsHostWrites depends on it.
void TestZuWindow::initTestCase()
{
    zu::valueformat::setAnnotator(motor::frameAnnotation);
}

void TestZuWindow::deletesModuleWithWindow()
{
    // The module is on the heap because the window deletes it. QPointer turns null when its object
    // is destroyed, which makes the deletion visible without touching freed memory.
    QPointer<ModuleBaseAppKMR> module = new GorvyModule(QStringLiteral("127.0.0.1"), closedPort());
    {
        zuWindow window(module);
        QCOMPARE(window.module(), module.data());
    }
    // The inner block has ended, so the window is gone and must have taken the module with it.
    QVERIFY(module.isNull());
}

void TestZuWindow::showStartsOnceAndConnects()
{
    // The host is declared before the window, so it is destroyed after it and outlives the
    // module's connection.
    LoopbackHost host;
    auto *module = new CountingModule(QStringLiteral("127.0.0.1"), host.portText());
    zuWindow window(module);
    QCOMPARE(module->starts, 0);
    QCOMPARE(host.connectionCount(), 0); // nothing before it is shown

    window.show();
    QCOMPARE(module->starts, 1);
    QVERIFY(host.waitForConnection());
    QCOMPARE(host.takeMessage().type, quint8(zu::wire::Hello));
    // The state text changes while events are processed, so it is polled instead of compared once.
    QTRY_COMPARE(window.stateText(), QStringLiteral("Connected to 127.0.0.1:%1").arg(host.port()));
    QVERIFY(!window.findChild<QPushButton *>(QStringLiteral("connectNow"))->isEnabled());

    // Hiding must not drop the connection, and showing again must neither start the module nor
    // connect a second time.
    window.hide();
    window.show();
    QCOMPARE(module->starts, 1);
    QCOMPARE(host.connectionCount(), 1);
}

void TestZuWindow::reconnectsAfterHostDropsConnection()
{
    LoopbackHost host;
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), host.portText()));
    window.show();
    QVERIFY(host.waitForConnection());
    // Waits until the connection is fully up, so that the drop below counts as a loss and not as a
    // failed attempt.
    QTRY_VERIFY(window.module()->isActive());

    host.dropConnection();
    QTRY_VERIFY(window.retryScheduled());
    // The first delay is based on 500 ms, and jitter can only shorten it.
    QVERIFY(window.retryDelayMs() > 0 && window.retryDelayMs() <= 500);
    QVERIFY2(window.stateText().startsWith(QLatin1String("Not connected; next attempt in ")),
             qPrintable(window.stateText()));
    QVERIFY(!window.module()->lastError().isEmpty());
    QCOMPARE(window.errorText(), QStringLiteral("Last error: ") + window.module()->lastError());

    // Nobody asks for this attempt: the window's own timer must make it. The count of 2 shows that
    // it is a new connection and not the old one.
    QVERIFY(QTest::qWaitFor([&] { return host.connectionCount() == 2 && host.connected(); }, kRetryWaitMs));
    // A new connection begins with its own Hello, as the first one did.
    QCOMPARE(host.takeMessage().type, quint8(zu::wire::Hello));
    QTRY_VERIFY(window.module()->isActive());
    QVERIFY(!window.retryScheduled());
}

void TestZuWindow::failedAttemptsBackOff()
{
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), closedPort()));
    // The spy is attached before show(), which starts the first attempt, so no failure is missed.
    QSignalSpy failed(window.module(), &ModuleBaseAppKMR::connectionFailed);
    window.show();

    // Each failure doubles the delay (less at most 20 % jitter), and no
    // attempt follows a failure without one.
    const QList<int> bases{500, 1000, 2000, 4000};
    // The first failure comes from show(). Later rounds use connectNow() instead of sitting out
    // the delay, which keeps the test short and shows that asking by hand does not reset the
    // backoff.
    for (int i = 0; i < bases.size(); ++i) {
        if (i > 0)
            window.connectNow();
        QTRY_COMPARE(failed.size(), i + 1);
        QVERIFY(window.retryScheduled());
        const int delay = window.retryDelayMs();
        // For the third failure the base is 2000, so the delay must lie between 2000 * 8 / 10 =
        // 1600 and 2000 ms.
        QVERIFY2(delay <= bases.at(i) && delay >= bases.at(i) * 8 / 10, qPrintable(QString::number(delay)));
    }
    QVERIFY2(window.errorText().contains(QLatin1String("refused"), Qt::CaseInsensitive),
             qPrintable(window.errorText()));
}

// The rows differ in how the host ends an established connection, and so in the range allowed for
// the next delay.
void TestZuWindow::reconnectRuleAfterEstablishedConnection_data()
{
    QTest::addColumn<bool>("orderly");
    QTest::addColumn<int>("minDelayMs");
    QTest::addColumn<int>("maxDelayMs");
    // Three refused attempts took the base to 4 s.
    QTest::newRow("host closed in order: shortest delay") << true << 400 << 500;
    // Failures at 500, 1000 and 2000 ms make 4000 the next base, and 20 % jitter gives 3200 as the
    // lower bound. An orderly close goes back to 500, hence 400 to 500 in the other row.
    QTest::newRow("connection reset: backoff kept") << false << 3200 << 4000;
}

void TestZuWindow::reconnectRuleAfterEstablishedConnection()
{
    QFETCH(bool, orderly);
    QFETCH(int, minDelayMs);
    QFETCH(int, maxDelayMs);
    LoopbackHost host;
    // The port number is noted before listening stops, because the host must come back on the very
    // port the module keeps trying.
    const quint16 port = host.port();
    host.stopListening();
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), QString::number(port)));
    QSignalSpy failed(window.module(), &ModuleBaseAppKMR::connectionFailed);
    window.show();
    // Collects three failures: one from show() and two from connectNow(). The third round asks for
    // no further attempt, since the host has to listen again first.
    for (int i = 1; i <= 3; ++i) {
        QTRY_COMPARE(failed.size(), i);
        if (i < 3)
            window.connectNow();
    }
    QVERIFY(host.listen(port));
    window.connectNow();
    QVERIFY(host.waitForConnection());
    QCOMPARE(host.takeMessage().type, quint8(zu::wire::Hello));
    // The reconnect rule applies to established connections, so the module must be active before
    // the host ends this one.
    QTRY_VERIFY(window.module()->isActive());

    if (orderly)
        host.closeConnection();
    else
        host.resetConnection();
    QTRY_VERIFY(window.retryScheduled());
    // Confirms that the module saw the kind of ending this row is about, before the delay derived
    // from it is judged.
    QCOMPARE(window.module()->lastLossWasOrderly(), orderly);
    const int delay = window.retryDelayMs();
    QVERIFY2(delay >= minDelayMs && delay <= maxDelayMs, qPrintable(QString::number(delay)));
    QVERIFY2(window.stateText().startsWith(QLatin1String("Not connected; next attempt in ")),
             qPrintable(window.stateText()));
    if (!orderly)
        return;

    // The quick attempt finds no host: that failure backs off again.
    host.stopListening();
    // This attempt comes from the timer, with no connectNow(). The three earlier failures are
    // still in the spy, so it is the fourth.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 4, kRetryWaitMs);
    QVERIFY(window.retryScheduled());
    // The orderly close had restarted the backoff at 500 ms, so one failure later the base is
    // 1000, and 800 after full jitter.
    QVERIFY2(window.retryDelayMs() >= 800 && window.retryDelayMs() <= 1000,
             qPrintable(QString::number(window.retryDelayMs())));
}

void TestZuWindow::connectNowCancelsScheduledAttempt()
{
    LoopbackHost host;
    const quint16 port = host.port();
    host.stopListening();
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), QString::number(port)));
    QSignalSpy failed(window.module(), &ModuleBaseAppKMR::connectionFailed);
    window.show();
    // One refused attempt leaves a retry pending, which the button then has to replace.
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY(window.retryScheduled());

    QVERIFY(host.listen(port)); // the host is back
    auto *button = window.findChild<QPushButton *>(QStringLiteral("connectNow"));
    QVERIFY(button && button->isEnabled());
    QCOMPARE(button->text(), QStringLiteral("Connect now"));
    button->click();
    // click() runs the connected slot directly, so both checks hold before events are processed
    // again: the pending retry is gone and the new attempt is under way.
    QVERIFY(!window.retryScheduled());
    QCOMPARE(window.module()->connectionState(), ModuleBaseAppKMR::Connecting);
    QVERIFY(host.waitForConnection());
    QTRY_VERIFY(window.module()->isActive());
}

void TestZuWindow::invalidPortIsShownAndNotTried()
{
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), QStringLiteral("eighty")));
    // Watching every state change also catches a brief move to Connecting that the final state
    // would hide.
    QSignalSpy states(window.module(), &ModuleBaseAppKMR::connectionStateChanged);
    // The expected warning has to be registered before show() triggers it. The test fails if the
    // message does not appear.
    QTest::ignoreMessage(QtWarningMsg, "not connecting: invalid port \"eighty\"");
    window.show();
    QCOMPARE(states.size(), 0);
    QVERIFY(!window.retryScheduled());
    QCOMPARE(window.stateText(), QStringLiteral("Not connected"));
    QVERIFY2(window.errorText().contains(QLatin1String("invalid port")), qPrintable(window.errorText()));
    // The button is disabled without a connection here, unlike after a refused attempt, where it
    // stays usable.
    QVERIFY(!window.findChild<QPushButton *>(QStringLiteral("connectNow"))->isEnabled());
}

void TestZuWindow::treeFollowsHostWrites()
{
    LoopbackHost host;
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), host.portText()));
    // The tree is checked before show(), so the objects and their starting values must be there
    // without any connection.
    const QTreeWidget *tree = window.objectTree();
    QCOMPARE(tree->topLevelItemCount(), 1);
    const QTreeWidgetItem *component = tree->topLevelItem(0);
    QCOMPARE(component->text(0), QStringLiteral("gorvyMotorControl"));
    QCOMPARE(component->childCount(), 3);
    QCOMPARE(component->text(2), QStringLiteral("id 0x4AE59024"));
    // In zuhost's words: "inControlA  float, writable", "outControl = (empty)".
    const QStringList expected[] = {{"inControlA", "writable", "float", "0"},
                                    {"inControlB", "writable", "float", "0"},
                                    {"outControl", "readable", "bytes", "(empty)"}};
    for (int i = 0; i < 3; ++i) {
        const QTreeWidgetItem *item = component->child(i);
        // The extra parentheses keep the commas of the braced list from being read as separate
        // macro arguments.
        QCOMPARE((QStringList{item->text(0), item->text(1), item->text(2), item->text(3)}), expected[i]);
    }

    window.show();
    QVERIFY(host.waitForConnection());
    // Status 0 is the reply to an accepted write. It reaches the host before the tree is checked,
    // and the tree is then polled until it shows the value.
    QCOMPARE(host.write(kMotorId, QStringLiteral("inControlA"), floatBytes(1.5f)).status, quint8(0));
    // This second write completes the frame checked at the end. Floats are stored there with the
    // lowest byte first: 1.5 is 00 00 C0 3F and -2 is 00 00 00 C0.
    QCOMPARE(host.write(kMotorId, QStringLiteral("inControlB"), floatBytes(-2.0f)).status, quint8(0));
    QTRY_COMPARE(objectItem(tree, QStringLiteral("inControlA"))->text(kValueColumn), QStringLiteral("1.5"));
    QTRY_COMPARE(objectItem(tree, QStringLiteral("inControlB"))->text(kValueColumn), QStringLiteral("-2"));
    // The frame built by the write of B shows without being read, decoded as
    // the program (which installs the motor annotator) and zuhost show it.
    QTRY_COMPARE(objectItem(tree, QStringLiteral("outControl"))->text(kValueColumn),
                 QStringLiteral("7B 00 00 C0 3F 00 00 00 C0 41 7D (motor frame: A 1.5, B -2)"));
}

// The kind column says which zuObject type to build, and value carries its content.
void TestZuWindow::valueText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    // The shortest text for the float is expected, not the digits that appear when 0.1f is widened
    // to double.
    QTest::newRow("float") << "float" << QVariant(0.1f) << "0.1";
    // The sign of zero must survive, although -0 and 0 compare equal.
    QTest::newRow("negative zero") << "float" << QVariant(-0.0f) << "-0";
    QTest::newRow("large float") << "float" << QVariant(3.0e38f) << "3e+38";
    // Text is shown in double quotes, with non-ASCII letters left as they are.
    QTest::newRow("text") << "text" << QVariant(QStringLiteral("Привет, COM19"))
                          << "\"Привет, COM19\"";
    // The explicit length of 4 is needed because the data contains a zero byte, where a plain C
    // string would end after 7B.
    QTest::newRow("bytes") << "bytes" << QVariant(QByteArray("\x7b\x00\x5c\x7d", 4))
                           << "7B 00 5C 7D";
    QTest::newRow("no bytes") << "bytes" << QVariant(QByteArray()) << "(empty)";
}

void TestZuWindow::valueText()
{
    QFETCH(QString, kind);
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    // valueText() takes the base class, so one pointer serves all three object types.
    std::unique_ptr<ObjectBase> object;
    if (kind == QLatin1String("float"))
        object = std::make_unique<zuObject<float>>(value.toFloat());
    else if (kind == QLatin1String("text"))
        object = std::make_unique<zuObject<QString>>(value.toString());
    else
        object = std::make_unique<zuObject<QByteArray>>(value.toByteArray());
    object->flags = 0; // the value shows whatever the host may do with it
    // Called on the class with no window or module, so the formatting is tested on its own.
    QCOMPARE(zuWindow::valueText(*object), text);
}

// Widgets need a QApplication, which this main creates.
QTEST_MAIN(TestZuWindow)
#include "tst_zuwindow.moc"
