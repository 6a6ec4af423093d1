// The module window: owning the module, starting and connecting it when
// shown, reconnecting with growing delays, "Connect now", the state and error
// lines with their times, the host's reason for closing, the object tree with
// values that follow the host and are greyed while no host is connected, and
// an initial size that shows every column and a whole console line.
#include "tests/support/linkwait.h"
#include "session/modulelistener.h"
#include "module/gorvymodule.h"
#include "motor/gorvymotorcomponent.h"
#include "motor/motorframe.h"
#include "objects/zuobject.h"
#include "tests/support/loopbackhost.h"
#include "zutools/globalconsolewidget.h"
#include "zutools/valueformat.h"
#include "zutools/zuwindow.h"

#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

using zutest::LoopbackHost;

namespace {

using zutest::floatBytes;

// Host writes in these tests address the component by this id, which is computed from the same
// name that treeFollowsHostWrites expects in the component's row. A renamed component has to
// change in both places.
const quint32 kMotorId = zu::componentIdForName(QStringLiteral("gorvyMotorControl"));

// Counts start() calls; otherwise the module as built.
class CountingModule : public GorvyModule
{
    Q_OBJECT
public:
    using GorvyModule::GorvyModule;
    // Counts and then forwards, so the module still connects for real: showStartsOnceAndConnects
    // checks the count and the resulting connection on the same object.
    void start() override
    {
        ++starts;
        GorvyModule::start();
    }
    int starts = 0;
};

// A port nothing listens on (taken from the system, then given back).
QString closedPort()
{
    // Port 0 makes the system choose a free port. The number is read while the server still
    // listens; its destructor then closes the listener on return, so a connection to that port is
    // refused unless something else has bound it meanwhile.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return QString::number(server.serverPort());
}

// Looks through all levels, since the object rows are children of a component row, and compares
// with column 0, the default of findItems(). The result is null if no row has that exact name, and
// the first match if several do.
QTreeWidgetItem *objectItem(const QTreeWidget *tree, const QString &name)
{
    const QList<QTreeWidgetItem *> found =
        tree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

// Object rows hold name, access, type and value in columns 0 to 3; a component row shows its id in
// column 2.
constexpr int kValueColumn = 3;
constexpr int kColumns = 4;
constexpr int kRetryWaitMs = 3000; // more than the first delay and its countdown

// Whether `text` is `pattern` with every "TIME" standing for a time of day.
bool matchesWithTimes(const QString &text, const QString &pattern)
{
    QString expression = QRegularExpression::escape(pattern);
    expression.replace(QLatin1String("TIME"), QLatin1String("\\d\\d:\\d\\d:\\d\\d"));
    // The anchors make the whole line count: "Last error at TIME: x" does not match a line that
    // goes on with ", before connecting at ...", which is how the tests tell a current error from
    // a past one.
    return QRegularExpression(QLatin1Char('^') + expression + QLatin1Char('$'))
        .match(text)
        .hasMatch();
}

// Whether every value of the tree is shown greyed, with the note saying why.
bool valuesGreyed(const zuWindow &window, const QColor &grey)
{
    for (QTreeWidgetItemIterator it(window.objectTree()); *it; ++it) {
        if (!(*it)->parent())
            continue; // a component's row: its description, not a value
        // Colour and tooltip must both be right, and the first row that lacks either ends the
        // search. A tree without object rows would pass, so the result means something only for a
        // module that has objects, as GorvyModule does.
        if ((*it)->foreground(kValueColumn).color() != grey ||
            !(*it)->toolTip(kValueColumn).contains(QLatin1String("no host is connected")))
            return false;
    }
    return true;
}

} // namespace

// QtTest runs the private slots in the order declared and feeds each row of a _data slot to the
// test of the same name. The tests build their own host, module and window, so they share nothing
// but the annotator set in initTestCase(). What depends on the network is awaited with QTRY macros
// or wait functions, which keep the event loop running; plain checks are for what must already
// hold at that point.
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
    void initialSizeShowsEveryColumnAndConsoleLine();
    void valuesGreyedWhileDisconnected();
    void hostSaysWhyItCloses_data();
    void hostSaysWhyItCloses();
    void refusedModuleShowsWhy();
    void valueText_data();
    void valueText();
};

void TestZuWindow::initTestCase()
{
    // Runs before the first test. Without it the outControl value in treeFollowsHostWrites would
    // lack its "(motor frame: ...)" part.
    zu::valueformat::setAnnotator(motor::frameAnnotation);
}

void TestZuWindow::deletesModuleWithWindow()
{
    // QPointer turns null when its object is destroyed, so it can be asked about the module after
    // the window is gone. The inner block ends the window's life before that check.
    QPointer<ModuleBaseAppKMR> module = new GorvyModule(QStringLiteral("127.0.0.1"), closedPort());
    {
        zuWindow window(module);
        QCOMPARE(window.module(), module.data());
    }
    QVERIFY(module.isNull());
}

void TestZuWindow::showStartsOnceAndConnects()
{
    LoopbackHost host;
    // The window takes ownership, so this plain pointer is good only while the window exists and
    // must not be deleted here.
    auto *module = new CountingModule(QStringLiteral("127.0.0.1"), host.portText());
    zuWindow window(module);
    QCOMPARE(module->starts, 0);
    QCOMPARE(host.connectionCount(), 0); // nothing before it is shown

    window.show();
    QCOMPARE(module->starts, 1);
    QVERIFY(host.waitForConnection());
    QCOMPARE(host.takeMessage().type, quint8(zu::wire::Hello));
    // The Hello reaching the host does not mean that the window has already updated its state
    // line, hence the retrying check.
    QTRY_VERIFY2(
        matchesWithTimes(window.stateText(),
                         QStringLiteral("Connected to 127.0.0.1:%1 since TIME").arg(host.port())),
        qPrintable(window.stateText()));
    QVERIFY(!window.findChild<QPushButton *>(QStringLiteral("connectNow"))->isEnabled());

    // A second show must neither start the module again nor open another connection; the count and
    // the host's total would both rise to 2 if it did.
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
    QTRY_VERIFY(window.module()->isActive());

    host.dropConnection();
    QTRY_VERIFY(window.retryScheduled());
    // The first delay has a base of 500 ms, from which jitter only subtracts, so 500 is the upper
    // limit.
    QVERIFY(window.retryDelayMs() > 0 && window.retryDelayMs() <= 500);
    QVERIFY2(window.stateText().startsWith(QLatin1String("Not connected; next attempt in ")),
             qPrintable(window.stateText()));
    // Kept from before the reconnection, because the same text must still be shown afterwards,
    // then with a second time beside it.
    const QString error = window.module()->lastError();
    QVERIFY(!error.isEmpty());
    QVERIFY2(matchesWithTimes(window.errorText(), QStringLiteral("Last error at TIME: ") + error),
             qPrintable(window.errorText()));
    QVERIFY(!window.errorIsPast());

    // connectionCount() is a running total that includes the dropped connection, so 2 means one
    // reconnection. connected() is asked as well because a total says nothing about whether the
    // latest connection is still open. Nothing calls connectNow() here: the scheduled attempt must
    // do it by itself.
    QVERIFY(QTest::qWaitFor([&] { return host.connectionCount() == 2 && host.connected(); },
                            kRetryWaitMs));
    QCOMPARE(host.takeMessage().type, quint8(zu::wire::Hello));
    QTRY_VERIFY(window.module()->isActive());
    QVERIFY(!window.retryScheduled());
    // Beside "Connected" the error is shown as one from before this connection.
    QTRY_VERIFY(window.errorIsPast());
    QVERIFY2(
        matchesWithTimes(window.errorText(),
                         QStringLiteral("Last error at TIME, before connecting at TIME: ") + error),
        qPrintable(window.errorText()));
}

void TestZuWindow::failedAttemptsBackOff()
{
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), closedPort()));
    // Attached before show(), which starts the first attempt, so that the first failure is counted
    // too.
    QSignalSpy failed(window.module(), &ModuleBaseAppKMR::connectionFailed);
    window.show();

    // Each failure doubles the delay (less at most 20 % jitter), and no
    // attempt follows a failure without one.
    const QList<int> bases{500, 1000, 2000, 4000};
    for (int i = 0; i < bases.size(); ++i) {
        // show() makes the first attempt; later ones are requested so that the test need not sit
        // out the delays. This also shows that connectNow() leaves the backoff alone: if it reset
        // it, the second failure would give at most 500 ms instead of 800 to 1000.
        if (i > 0)
            window.connectNow();
        QTRY_COMPARE(failed.size(), i + 1);
        QVERIFY(window.retryScheduled());
        const int delay = window.retryDelayMs();
        // For i = 2 the base is 2000, so 1600 to 2000 ms is accepted. The four ranges (400-500,
        // 800-1000, 1600-2000, 3200-4000) do not overlap, so a doubling that is missed or done
        // twice is caught despite the jitter.
        QVERIFY2(delay <= bases.at(i) && delay >= bases.at(i) * 8 / 10,
                 qPrintable(QString::number(delay)));
    }
    QVERIFY2(window.errorText().contains(QLatin1String("refused"), Qt::CaseInsensitive),
             qPrintable(window.errorText()));
}

void TestZuWindow::reconnectRuleAfterEstablishedConnection_data()
{
    // Each row gives the way the connection ends and the range for the next delay. The three
    // failures before it used bases of 500, 1000 and 2000 ms, so a kept backoff continues with
    // 4000, less up to 20 %: 3200 to 4000. A reset one starts again at 400 to 500.
    QTest::addColumn<bool>("orderly");
    QTest::addColumn<int>("minDelayMs");
    QTest::addColumn<int>("maxDelayMs");
    // Three refused attempts took the base to 4 s.
    QTest::newRow("host closed in order: shortest delay") << true << 400 << 500;
    QTest::newRow("connection reset: backoff kept") << false << 3200 << 4000;
}

void TestZuWindow::reconnectRuleAfterEstablishedConnection()
{
    QFETCH(bool, orderly);
    QFETCH(int, minDelayMs);
    QFETCH(int, maxDelayMs);
    LoopbackHost host;
    // The port is noted while the host still listens, because the module's port is fixed when it
    // is constructed. Closing the listener makes the first attempts fail, and listening on the
    // same number later lets the same module succeed.
    const quint16 port = host.port();
    host.stopListening();
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), QString::number(port)));
    QSignalSpy failed(window.module(), &ModuleBaseAppKMR::connectionFailed);
    window.show();
    for (int i = 1; i <= 3; ++i) {
        QTRY_COMPARE(failed.size(), i);
        // Only the first two failures are followed by a new attempt. The third leaves its retry
        // pending, so that the host can listen again before the next connectNow().
        if (i < 3)
            window.connectNow();
    }
    QVERIFY(host.listen(port));
    window.connectNow();
    QVERIFY(host.waitForConnection());
    // Reading the Hello matters for the orderly row: closing a socket with unread data can send a
    // reset, and then both rows would test the same thing.
    QCOMPARE(host.takeMessage().type, quint8(zu::wire::Hello));
    QTRY_VERIFY(window.module()->isActive());

    if (orderly)
        host.closeConnection();
    else
        host.resetConnection();
    QTRY_VERIFY(window.retryScheduled());
    // The flag must agree with the way the connection ended, since the size of the delay alone
    // would not show why it was chosen.
    QCOMPARE(window.module()->lastLossWasOrderly(), orderly);
    const int delay = window.retryDelayMs();
    QVERIFY2(delay >= minDelayMs && delay <= maxDelayMs, qPrintable(QString::number(delay)));
    QVERIFY2(window.stateText().startsWith(QLatin1String("Not connected; next attempt in ")),
             qPrintable(window.stateText()));
    if (!orderly)
        return;

    // The quick attempt finds no host: that failure backs off again.
    host.stopListening();
    // The loss of the established connection did not count as a failed attempt, so the total goes
    // from 3 to 4 with the quick retry. That retry used the 500 ms base, so the next one is 1000
    // ms, less at most 20 %: 800 to 1000.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 4, kRetryWaitMs);
    QVERIFY(window.retryScheduled());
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
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY(window.retryScheduled());

    // Same port as before, since the module cannot be given another one; from here on an attempt
    // can succeed.
    QVERIFY(host.listen(port)); // the host is back
    auto *button = window.findChild<QPushButton *>(QStringLiteral("connectNow"));
    QVERIFY(button && button->isEnabled());
    QCOMPARE(button->text(), QStringLiteral("Connect now"));
    button->click();
    // No event loop runs between the click and these two checks, so the handler itself must have
    // cancelled the retry and entered Connecting before it returned. A timer left running could
    // start a second attempt beside this one.
    QVERIFY(!window.retryScheduled());
    QCOMPARE(window.module()->connectionState(), ModuleBaseAppKMR::Connecting);
    QVERIFY(host.waitForConnection());
    QTRY_VERIFY(window.module()->isActive());
}

void TestZuWindow::invalidPortIsShownAndNotTried()
{
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), QStringLiteral("eighty")));
    QSignalSpy states(window.module(), &ModuleBaseAppKMR::connectionStateChanged);
    // Has to be registered before show(), which produces the warning. QtTest also fails the test
    // if the announced message never comes, so this line checks the warning as well as silencing
    // it.
    QTest::ignoreMessage(QtWarningMsg, "not connecting: invalid port \"eighty\"");
    window.show();
    // Not even a change to Connecting is allowed: the port is rejected before the state is
    // touched. No retry is pending either, as waiting would not turn the text into a port number.
    QCOMPARE(states.size(), 0);
    QVERIFY(!window.retryScheduled());
    QCOMPARE(window.stateText(), QStringLiteral("Not connected"));
    QVERIFY2(window.errorText().contains(QLatin1String("invalid port")),
             qPrintable(window.errorText()));
    QVERIFY(!window.findChild<QPushButton *>(QStringLiteral("connectNow"))->isEnabled());
}

void TestZuWindow::treeFollowsHostWrites()
{
    LoopbackHost host;
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), host.portText()));
    const QTreeWidget *tree = window.objectTree();
    // All of this is checked before show(), so the rows and their initial values must come from
    // the module itself, without a host.
    QCOMPARE(tree->topLevelItemCount(), 1);
    const QTreeWidgetItem *component = tree->topLevelItem(0);
    QCOMPARE(component->text(0), QStringLiteral("gorvyMotorControl"));
    QCOMPARE(component->childCount(), 3);
    QCOMPARE(component->text(2), QStringLiteral("id 0x4AE59024"));
    // In zuhost's words: "inControlA  float, writable", "outControl = (empty)".
    const QStringList expected[] = {{"inControlA", "writable", "float", "0"},
                                    {"inControlB", "writable", "float", "0"},
                                    {"outControl", "readable", "bytes", "(empty)"}};
    // The loop compares by position, so the order of the objects below the component is part of
    // what is expected, not just their names.
    for (int i = 0; i < 3; ++i) {
        const QTreeWidgetItem *item = component->child(i);
        QCOMPARE((QStringList{item->text(0), item->text(1), item->text(2), item->text(3)}),
                 expected[i]);
    }

    window.show();
    QVERIFY(host.waitForConnection());
    QCOMPARE(host.write(kMotorId, QStringLiteral("inControlA"), floatBytes(1.5f)).status,
             quint8(0));
    QCOMPARE(host.write(kMotorId, QStringLiteral("inControlB"), floatBytes(-2.0f)).status,
             quint8(0));
    // Each retry reads the row again until the tree has caught up with the write. Whole numbers
    // appear without a fraction, so -2.0f below becomes "-2".
    QTRY_COMPARE(objectItem(tree, QStringLiteral("inControlA"))->text(kValueColumn),
                 QStringLiteral("1.5"));
    QTRY_COMPARE(objectItem(tree, QStringLiteral("inControlB"))->text(kValueColumn),
                 QStringLiteral("-2"));
    // The frame built by the write of B shows without being read, decoded as
    // the program (which installs the motor annotator) and zuhost show it.
    QTRY_COMPARE(objectItem(tree, QStringLiteral("outControl"))->text(kValueColumn),
                 QStringLiteral("7B 00 00 C0 3F 00 00 00 C0 41 7D (motor frame: A 1.5, B -2)"));
}

void TestZuWindow::initialSizeShowsEveryColumnAndConsoleLine()
{
    LoopbackHost host;
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), host.portText()));
    window.show();
    // Column widths and viewport sizes are final only after the window has been laid out and
    // shown, so nothing is measured before this.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(host.waitForConnection());
    QCOMPARE(host.write(kMotorId, QStringLiteral("inControlA"), floatBytes(0.5f)).status,
             quint8(0));
    QCOMPARE(host.write(kMotorId, QStringLiteral("inControlB"), floatBytes(0.25f)).status,
             quint8(0));
    const QTreeWidget *tree = window.objectTree();
    QTRY_VERIFY(!objectItem(tree, QStringLiteral("outControl"))->text(kValueColumn).isEmpty());
    QCoreApplication::processEvents(); // the header follows the new contents

    // At the size it opened with, untouched: every column as wide as its
    // contents, all of them inside the view, no horizontal scrolling.
    const QAbstractItemView *view = tree;
    // The widths wanted by the contents are asked through the base-class pointer above, because
    // sizeHintForColumn() is public in QAbstractItemView but protected in QTreeView.
    const QHeaderView *header = tree->header();
    for (int column = 0; column < kColumns; ++column)
        QVERIFY2(header->sectionSize(column) >= view->sizeHintForColumn(column),
                 qPrintable(QStringLiteral("column %1: %2 < %3 pixels")
                                .arg(column)
                                .arg(header->sectionSize(column))
                                .arg(view->sizeHintForColumn(column))));
    // length() is the sum of all section widths. The loop above proves that no column is too
    // narrow, this that together they still fit the visible area; either check alone could pass
    // with the other one broken.
    QVERIFY2(
        header->length() <= tree->viewport()->width(),
        qPrintable(QStringLiteral("%1 > %2").arg(header->length()).arg(tree->viewport()->width())));
    QVERIFY(!tree->horizontalScrollBar()->isVisible());

    // A console line of 100 characters fits.
    const auto *console = window.console()->findChild<QPlainTextEdit *>();
    QVERIFY(console);
    // Measured in the console's own font, so the required width follows the font of the machine.
    // The viewport is compared rather than the widget, as frame and scroll bar take room that text
    // cannot use.
    const int hundred = console->fontMetrics().horizontalAdvance(QString(100, QLatin1Char('0')));
    QVERIFY2(console->viewport()->width() >= hundred,
             qPrintable(QStringLiteral("%1 < %2").arg(console->viewport()->width()).arg(hundred)));
}

void TestZuWindow::valuesGreyedWhileDisconnected()
{
    LoopbackHost host;
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), host.portText()));
    // Taken from the palette of the window under test, so the comparison holds under any style or
    // colour scheme.
    const QColor grey = window.palette().color(QPalette::Disabled, QPalette::Text);
    QVERIFY(window.valuesAreStale()); // nothing connected yet
    QVERIFY(valuesGreyed(window, grey));

    window.show();
    QVERIFY(host.waitForConnection());
    QTRY_VERIFY(window.module()->isActive());
    QVERIFY(!window.valuesAreStale());
    // This pointer is used again after the drop, so the window must update its rows in place;
    // rebuilding the tree would leave it dangling.
    QTreeWidgetItem *item = objectItem(window.objectTree(), QStringLiteral("inControlA"));
    QCOMPARE(item->foreground(kValueColumn).style(), Qt::NoBrush); // the view's own colour
    QVERIFY(item->toolTip(kValueColumn).isEmpty());
    // A value other than the initial 0 is needed: after the drop, "0.5" can only be the kept
    // value, whereas "0" could also be a reset one.
    QCOMPARE(host.write(kMotorId, QStringLiteral("inControlA"), floatBytes(0.5f)).status,
             quint8(0));
    QTRY_COMPARE(item->text(kValueColumn), QStringLiteral("0.5"));

    host.dropConnection();
    QTRY_VERIFY(window.valuesAreStale());
    QVERIFY(valuesGreyed(window, grey));
    QCOMPARE(item->text(kValueColumn), QStringLiteral("0.5")); // the last known value stays
}

void TestZuWindow::hostSaysWhyItCloses_data()
{
    QTest::addColumn<QString>("reason"); // as the host sends it
    QTest::addColumn<QString>("shown");  // after "closed by the host: "
    QTest::newRow("plain") << "zuhost is quitting"
                           << "zuhost is quitting";
    // Line breaks and the indentation after them become a single space, and the break at the end
    // disappears.
    QTest::newRow("several lines, one line shown") << "quitting\n  now\r\n"
                                                   << "quitting now";
    // One character that needs escaping puts the whole reason in quotes; the printable "[2J" after
    // it stays as it is. Reasons without such a character are shown unquoted, as in the rows
    // above.
    QTest::newRow("terminal control, escaped")
        << QStringLiteral("bye\x1b[2J") << QStringLiteral("\"bye\\x1b[2J\"");
    QTest::newRow("bidi override, escaped")
        << QStringLiteral("bye\u202Eevil") << QStringLiteral("\"bye\\u202eevil\"");
    QTest::newRow("bidi isolate, escaped")
        << QStringLiteral("\u2066bye\u2069") << QStringLiteral("\"\\u2066bye\\u2069\"");
    QTest::newRow("none given") << ""
                                << "no reason given";
    // A long reason is cut, so that one Goodbye cannot widen the window
    // without bound; the cut comes before the escaping.
    const int bound = zu::kMaxGoodbyeReasonChars;
    // Added on top of the bound, not counted within it: a reason of bound + 1 characters is shown
    // as bound characters and this one.
    const QString ellipsis = QStringLiteral("…");
    // Together with the next row this fixes the edge: exactly the bound is left whole, one more is
    // cut.
    QTest::newRow("as long as the bound, whole")
        << QString(bound, QLatin1Char('x')) << QString(bound, QLatin1Char('x'));
    QTest::newRow("longer than the bound, cut")
        << QString(bound + 1, QLatin1Char('x')) << QString(bound, QLatin1Char('x')) + ellipsis;
    QTest::newRow("a whole str, cut") << QString(zu::wire::kMaxStrBytes, QLatin1Char('x'))
                                      << QString(bound, QLatin1Char('x')) + ellipsis;
    // Each "ab\n" becomes "ab ", still three characters, so the cut leaves bound / 3 whole groups
    // and the first bound % 3 characters of another. With a bound of 200, for example, that would
    // be 66 groups (198 characters) and then "ab".
    QTest::newRow("many lines, cut after joining")
        << QStringLiteral("ab\n").repeated(bound)
        << QStringLiteral("ab ").repeated(bound / 3) + QStringLiteral("ab ").left(bound % 3) +
               ellipsis;
    // The control character is cut off before anything looks for characters to escape, so the
    // result has no quotes either.
    QTest::newRow("control character past the bound, dropped")
        << QString(bound, QLatin1Char('x')) + QStringLiteral("\x1b[2J")
        << QString(bound, QLatin1Char('x')) + ellipsis;
    // The control character counts as one towards the bound, leaving room for bound - 1 letters.
    // Its four-character escape is written after the cut, so the text shown may be longer than the
    // bound, and the closing quote follows the ellipsis.
    QTest::newRow("control character within the bound, escaped")
        << QStringLiteral("\x1b") + QString(bound, QLatin1Char('x'))
        << QStringLiteral("\"\\x1b") + QString(bound - 1, QLatin1Char('x')) + ellipsis +
               QLatin1Char('"');
    // U+1F600 takes two UTF-16 units, and here the bound falls between them. The cut therefore
    // moves back by one unit and leaves bound - 1 letters rather than half a surrogate pair.
    QTest::newRow("character outside the BMP at the bound, not halved")
        << QString(bound - 1, QLatin1Char('x')) + QStringLiteral("\U0001F600 more")
        << QString(bound - 1, QLatin1Char('x')) + ellipsis;
}

void TestZuWindow::hostSaysWhyItCloses()
{
    QFETCH(QString, reason);
    QFETCH(QString, shown);
    LoopbackHost host;
    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), host.portText()));
    QSignalSpy lost(window.module(), &ModuleBaseAppKMR::connectionLost);
    window.show();
    QVERIFY(host.waitForConnection());
    // Everything the module sent is read first, so that the close is no reset.
    QCOMPARE(host.takeMessage().type, quint8(zu::wire::Hello));
    QTRY_VERIFY(window.module()->isActive());

    // The Goodbye gets no Reply; its reason replaces "the host closed the connection".
    host.send(zu::wire::encodeGoodbye({zu::wire::Closing, reason}));
    host.closeConnection();
    QTRY_COMPARE(lost.size(), 1);
    const QString why = QStringLiteral("closed by the host: ") + shown;
    // The signal's first argument carries the finished text, already joined, cut and escaped, and
    // the window shows the same words after its time.
    QCOMPARE(lost.first().at(0).toString(), why);
    QVERIFY(window.module()->lastLossWasOrderly()); // a host that ended in order
    QVERIFY2(matchesWithTimes(window.errorText(), QStringLiteral("Last error at TIME: ") + why),
             qPrintable(window.errorText()));
    for (const KMRPacket &message : qAsConst(host.messages()))
        QVERIFY(message.type != zu::wire::Reply); // the description's event at most

    // The reason belonged to that connection: the next one ends plainly.
    QVERIFY(host.waitForConnection(2));
    QTRY_VERIFY(window.module()->isActive());
    host.dropConnection();
    QTRY_COMPARE(lost.size(), 2);
    QVERIFY(!lost.last().at(0).toString().startsWith(QLatin1String("closed by the host")));
}

void TestZuWindow::refusedModuleShowsWhy()
{
    // The host library holds one module and refuses the window's.
    session::ModuleListener server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(server.serverPort());
    // Connects without a window and takes the only place. It is declared after the server, so it
    // is destroyed before it.
    GorvyModule first(QStringLiteral("127.0.0.1"), port);
    first.tryConnect();
    // Without this wait the window's module could be served first, and the wrong one would be
    // refused.
    QVERIFY(linkwait::waitForModule(server, LoopbackHost::kWaitMs));

    zuWindow window(new GorvyModule(QStringLiteral("127.0.0.1"), port));
    QSignalSpy lost(window.module(), &ModuleBaseAppKMR::connectionLost);
    window.show();
    // The refusal arrives over a connection that was established, so it is reported as a lost
    // connection and not as a failed attempt.
    QTRY_COMPARE(lost.size(), 1);
    const QString why =
        QStringLiteral("closed by the host: this host already serves the module at %1 "
                       "(one module at a time)")
            .arg(server.modulePeer());
    QCOMPARE(window.module()->lastError(), why);
    QVERIFY2(matchesWithTimes(window.errorText(), QStringLiteral("Last error at TIME: ") + why),
             qPrintable(window.errorText()));
    QVERIFY(window.retryScheduled());
    QVERIFY(linkwait::ping(server).ok()); // the first module was not disturbed

    // Closed in order, yet not a host that expects the module straight back:
    // the delays keep growing while it is refused.
    QVERIFY(!window.module()->lastLossWasOrderly());
    // The first refusal still gets the shortest delay; growth can be seen only from the second
    // one, which the window's own retry brings about.
    QVERIFY(window.retryDelayMs() <= zu::kBackoffInitialMs);
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 2, kRetryWaitMs);
    QTRY_VERIFY(window.retryScheduled());
    // With doubling and at most 20 % jitter the second delay is at least 1.6 times the initial
    // one, so the strict comparison cannot fail by chance.
    QVERIFY2(window.retryDelayMs() > zu::kBackoffInitialMs,
             qPrintable(QString::number(window.retryDelayMs())));
}

void TestZuWindow::valueText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    // Widened to double, 0.1f is 0.10000000149..., so this row fails if the value is printed with
    // the digits of a double instead of those a float needs.
    QTest::newRow("float") << "float" << QVariant(0.1f) << "0.1";
    // Negative zero compares equal to zero, so a shortcut for zero values would lose the sign.
    QTest::newRow("negative zero") << "float" << QVariant(-0.0f) << "-0";
    QTest::newRow("large float") << "float" << QVariant(3.0e38f) << "3e+38";
    // Cyrillic letters stay readable inside the quotes; they are not turned into escapes.
    QTest::newRow("text") << "text" << QVariant(QStringLiteral("Привет, COM19"))
                          << "\"Привет, COM19\"";
    // The length is given because the second byte is zero: without it the array would end after
    // 7B. The motor annotator is installed here as well, yet these four bytes get no note.
    QTest::newRow("bytes") << "bytes" << QVariant(QByteArray("\x7b\x00\x5c\x7d", 4))
                           << "7B 00 5C 7D";
    QTest::newRow("no bytes") << "bytes" << QVariant(QByteArray()) << "(empty)";
}

void TestZuWindow::valueText()
{
    QFETCH(QString, kind);
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    // valueText() takes the base type, so the concrete object is chosen here from the row's kind;
    // a kind other than "float" or "text" is treated as bytes.
    std::unique_ptr<ObjectBase> object;
    if (kind == QLatin1String("float"))
        object = std::make_unique<zuObject<float>>(value.toFloat());
    else if (kind == QLatin1String("text"))
        object = std::make_unique<zuObject<QString>>(value.toString());
    else
        object = std::make_unique<zuObject<QByteArray>>(value.toByteArray());
    object->flags = 0; // the value shows whatever the host may do with it
    // Called on the class, so no window or connection is needed to check the formatting.
    QCOMPARE(zuWindow::valueText(*object), text);
}

// Provides main() with an application object, which has to exist before the first widget is built.
QTEST_MAIN(TestZuWindow)
#include "tst_zuwindow.moc"
