// The console: every message of the process shown with time, level and
// category, from any thread, the ones logged before it existed included,
// passed on to the handler found before it, in a bounded number of lines;
// the offscreen platform's size-hint warnings dropped.
#include "zutools/globalconsolewidget.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <memory>

// shown() finds lines by this name and ours() filters on it, so the string has to stay the same in
// all three places.
Q_LOGGING_CATEGORY(testCategory, "test.console")

namespace {

// What reached the handler installed before the console, of the messages
// this test logs (Qt's own categories log too when debug output is on).
QMutex g_capturedMutex;
// Guarded by g_capturedMutex, since capturingHandler() runs in whichever thread logs.
QStringList g_captured;

// A null category counts as ours, as does "default", the category of plain qDebug(), qInfo() and
// qWarning().
bool ours(const char *category)
{
    return !category || qstrcmp(category, "default") == 0 || qstrcmp(category, "test.console") == 0;
}

void capturingHandler(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    if (!ours(context.category))
        return;
    QMutexLocker lock(&g_capturedMutex);
    g_captured.append(message);
}

// Logged by main() before the application object and the test's handlers.
const char kBeforeMain[] = "logged before the application object";

// A console and the number of lines it started with: the process's history.
struct Console
{
    // Declared before history, whose initialiser calls it: members are initialised in declaration
    // order.
    GlobalConsoleWidget widget;
    // Used as an index into the text's lines, so it holds only while no old line has been dropped
    // from the front.
    const int history = widget.lineCount();
};

// The console's lines of this test's messages, logged after line `from`.
QStringList shown(const GlobalConsoleWidget &console, int from = 0)
{
    QStringList lines;
    const QStringList all = console.text().split(QLatin1Char('\n')).mid(from);
    for (const QString &line : all) {
        // The spaces and colon tie the match to the category column, as in "info default:
        // message".
        if (line.contains(QLatin1String(" default: ")) || line.contains(QLatin1String(" test.console: ")))
            lines.append(line);
    }
    return lines;
}

QStringList shown(const Console &console)
{
    return shown(console.widget, console.history);
}

// Returns a copy taken under the lock, so callers can compare it while other threads go on
// logging.
QStringList captured()
{
    QMutexLocker lock(&g_capturedMutex);
    return g_captured;
}

} // namespace

class TestGlobalConsoleWidget : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and each data row, so the capturing handler is
    // in place before the test builds its console and becomes the one the console passes messages
    // on to.
    void init();
    void cleanup();

    // First: later cases log enough to push the early lines out.
    void startsWithMessagesLoggedBefore();
    void showsLevelCategoryAndText_data();
    void showsLevelCategoryAndText();
    void passesEveryMessageOnToPreviousHandler();
    void showsMessagesFromOtherThreads();
    void keepsBoundedNumberOfLines();
    void everyConsoleGetsEveryLine();
    void lastConsoleRestoresPreviousHandler();
    void dropsOffscreenSizeHintNoise_data();
    void dropsOffscreenSizeHintNoise();

private:
    QtMessageHandler m_original = nullptr;
};

void TestGlobalConsoleWidget::init()
{
    {
        QMutexLocker lock(&g_capturedMutex);
        g_captured.clear();
    }
    m_original = qInstallMessageHandler(capturingHandler);
}

void TestGlobalConsoleWidget::cleanup()
{
    // The consoles are locals of the test functions and gone by now, so this replaces the test's
    // handler and not a console's.
    qInstallMessageHandler(m_original);
}

void TestGlobalConsoleWidget::showsLevelCategoryAndText_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("expected");
    QTest::newRow("debug") << int(QtDebugMsg) << "debug default: message";
    // The category here must agree with the switch in the test: info and critical log through
    // testCategory, debug and warning through the default one.
    QTest::newRow("info, category") << int(QtInfoMsg) << "info test.console: message";
    QTest::newRow("warning") << int(QtWarningMsg) << "warning default: message";
    QTest::newRow("critical, category") << int(QtCriticalMsg) << "critical test.console: message";
}

void TestGlobalConsoleWidget::showsLevelCategoryAndText()
{
    QFETCH(int, level);
    QFETCH(QString, expected);
    Console console;
    const char *text = "message";
    switch (QtMsgType(level)) {
    case QtDebugMsg:
        qDebug("%s", text);
        break;
    case QtInfoMsg:
        qCInfo(testCategory, "%s", text);
        break;
    case QtWarningMsg:
        qWarning("%s", text);
        break;
    case QtCriticalMsg:
        qCCritical(testCategory, "%s", text);
        break;
    // A level without a case logs nothing, and the wait for one line below would then time out.
    default:
        break;
    }
    QTRY_COMPARE(shown(console).size(), 1);
    // Matches a whole line such as "12:34:56.789 info test.console: message". Escaping keeps the
    // dot in the category literal, and the anchors rule out extra text on either side.
    const QRegularExpression line(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ")
                                  + QRegularExpression::escape(expected) + QLatin1Char('$'));
    QVERIFY2(line.match(shown(console).first()).hasMatch(), qPrintable(shown(console).first()));
}

void TestGlobalConsoleWidget::passesEveryMessageOnToPreviousHandler()
{
    Console console;
    qWarning("to the terminal as well");
    qCDebug(testCategory, "and this one");
    // Compared without waiting: passing on has to happen inside the logging call itself, in order,
    // while the widget's text may follow later.
    QCOMPARE(captured(), (QStringList{"to the terminal as well", "and this one"}));
    QTRY_COMPARE(shown(console).size(), 2);
}

void TestGlobalConsoleWidget::showsMessagesFromOtherThreads()
{
    Console console;
    constexpr int kThreads = 4;
    constexpr int kMessages = 50;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < kMessages; ++i)
                qCWarning(testCategory, "thread %d message %d", t, i);
        }));
        threads.back()->start();
    }
    // The main thread blocks here without handling events, so a logging call that needed it to
    // make progress would run into the 5000 ms limit.
    for (auto &thread : threads)
        QVERIFY(thread->wait(5000));
    // 4 threads with 50 messages each make 200 lines; their order across threads is left open.
    QTRY_COMPARE(shown(console).size(), kThreads * kMessages);
    QVERIFY(
        console.widget.text().contains(QLatin1String("warning test.console: thread 3 message 49")));
    QCOMPARE(captured().size(), kThreads * kMessages);
}

void TestGlobalConsoleWidget::keepsBoundedNumberOfLines()
{
    // A bare widget instead of Console: trimming to ten lines would make a remembered history
    // index point past the lines wanted.
    GlobalConsoleWidget console;
    console.setMaximumLines(10);
    for (int i = 0; i < 25; ++i)
        qInfo("line %d", i);
    QTRY_VERIFY(console.text().contains(QLatin1String("line 24")));
    QCOMPARE(console.lineCount(), 10);
    // The newest ten lines are kept (other categories may have logged meanwhile).
    QVERIFY(!console.text().contains(QLatin1String("line 14")));
    QVERIFY(shown(console).last().endsWith(QLatin1String("info default: line 24")));
}

void TestGlobalConsoleWidget::everyConsoleGetsEveryLine()
{
    Console first;
    qInfo("before the second");
    auto second = std::make_unique<Console>();
    qInfo("to both");
    QTRY_COMPARE(shown(first).size(), 2);
    // Only "to both" counts here; "before the second" falls within the second console's history.
    QTRY_COMPARE(shown(*second).size(), 1);
    // The second started with what the first had shown by then.
    QVERIFY(second->widget.text().contains(QLatin1String("info default: before the second")));
    // Destroying one console must leave the handler working for the other.
    second.reset();
    qInfo("after the second");
    QTRY_COMPARE(shown(first).size(), 3);
    QCOMPARE(captured().size(), 3); // passed on once each, however many consoles
}

void TestGlobalConsoleWidget::lastConsoleRestoresPreviousHandler()
{
    {
        GlobalConsoleWidget console;
        qInfo("while shown");
    }
    // qInstallMessageHandler() returns the handler it replaces, which shows what the console left
    // installed; installing the same one again changes nothing.
    QVERIFY(qInstallMessageHandler(capturingHandler) == &capturingHandler);
    qInfo("afterwards");
    QCOMPARE(captured(), (QStringList{"while shown", "afterwards"}));
}

// Qt Test runs the slots in the order they are declared in the class, so this goes first despite
// its place here.
void TestGlobalConsoleWidget::startsWithMessagesLoggedBefore()
{
    // Logged before any console, application object or test handler existed.
    GlobalConsoleWidget console;
    // Read at once, with no wait: the history has to be there when the constructor returns.
    const QString text = console.text();
    QVERIFY2(text.contains(QStringLiteral("info default: %1").arg(QLatin1String(kBeforeMain))),
             qPrintable(text.left(2000)));
}

void TestGlobalConsoleWidget::dropsOffscreenSizeHintNoise_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("dropped");
    const QString noise = QStringLiteral("This plugin does not support propagateSizeHints()");
    // Only this row matches in both level and whole text; each of the others differs in one of
    // them and must get through.
    QTest::newRow("the size-hint warning") << int(QtWarningMsg) << noise << true;
    QTest::newRow("same text, another level") << int(QtInfoMsg) << noise << false;
    QTest::newRow("another plugin warning")
        << int(QtWarningMsg) << QStringLiteral("This plugin does not support setParent!") << false;
    QTest::newRow("the text inside a longer one")
        << int(QtWarningMsg) << noise + QStringLiteral(" here") << false;
}

void TestGlobalConsoleWidget::dropsOffscreenSizeHintNoise()
{
    QFETCH(int, level);
    QFETCH(QString, message);
    QFETCH(bool, dropped);
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    Console console;
    if (level == QtWarningMsg)
        qWarning("%s", qUtf8Printable(message));
    else
        qInfo("%s", qUtf8Printable(message));
    // A missing line cannot be waited for. Once this later marker is shown, the message before it
    // would be too, so the count is final: 1 if dropped, 2 if not.
    qInfo("marker");
    // The list starts out empty and last() needs an element, hence the isEmpty() test first.
    QTRY_VERIFY(!shown(console).isEmpty() &&
                shown(console).last().endsWith(QLatin1String("marker")));
    QCOMPARE(shown(console).size(), dropped ? 1 : 2);
    // Dropped messages must not reach the previous handler either.
    QCOMPARE(captured(), dropped ? QStringList{"marker"} : (QStringList{message, "marker"}));
}

// Written out because QTEST_MAIN would create the application first, leaving no place to log ahead
// of it.
int main(int argc, char **argv)
{
    qInfo("%s", kBeforeMain);
    QApplication app(argc, argv);
    TestGlobalConsoleWidget test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_globalconsolewidget.moc"
