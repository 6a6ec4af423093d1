// The console: every message of the process shown with time, level and
// category, from any thread, passed on to the handler found before it, in a
// bounded number of lines.
#include "zutools/globalconsolewidget.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <memory>

// Logs through Qt's macros and looks at both ends: the text a GlobalConsoleWidget shows and what
// reaches the handler beneath it. init() installs capturingHandler before a test makes its
// console, so that is the handler the console finds and has to pass messages on to. shown() and
// captured() give the two sides, both narrowed to the default category and test.console. The
// console's text is polled with the QTRY macros, while the captured messages are compared at once.
// cleanup() runs after each test and puts back the handler init() replaced.
Q_LOGGING_CATEGORY(testCategory, "test.console")

namespace {

// What reached the handler installed before the console, of the messages
// this test logs (Qt's own categories log too when debug output is on).
QMutex g_capturedMutex;
// Guarded by g_capturedMutex, as the handler runs in whichever thread logs.
QStringList g_captured;

// A message without a category counts as this test's own.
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

// The console's lines of this test's messages.
QStringList shown(const GlobalConsoleWidget &console)
{
    QStringList lines;
    const QStringList all = console.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : all) {
        // The space before and the colon after match the whole category name: "debug default:
        // message" passes, a line of "qt.default" does not.
        if (line.contains(QLatin1String(" default: ")) || line.contains(QLatin1String(" test.console: ")))
            lines.append(line);
    }
    return lines;
}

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
    void init();
    void cleanup();

    void showsLevelCategoryAndText_data();
    void showsLevelCategoryAndText();
    void passesEveryMessageOnToPreviousHandler();
    void showsMessagesFromOtherThreads();
    void keepsBoundedNumberOfLines();
    void everyConsoleGetsEveryLine();
    void lastConsoleRestoresPreviousHandler();

private:
    // The handler in place before init(), kept for cleanup() to reinstall.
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
    qInstallMessageHandler(m_original);
}

void TestGlobalConsoleWidget::showsLevelCategoryAndText_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("expected");
    QTest::newRow("debug") << int(QtDebugMsg) << "debug default: message";
    QTest::newRow("info, category") << int(QtInfoMsg) << "info test.console: message";
    QTest::newRow("warning") << int(QtWarningMsg) << "warning default: message";
    QTest::newRow("critical, category") << int(QtCriticalMsg) << "critical test.console: message";
}

void TestGlobalConsoleWidget::showsLevelCategoryAndText()
{
    QFETCH(int, level);
    QFETCH(QString, expected);
    GlobalConsoleWidget console;
    const char *text = "message";
    // One message is logged per row, so exactly one line is expected below; the plain macros log
    // under "default", the qC ones under test.console.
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
    default:
        break;
    }
    QTRY_COMPARE(shown(console).size(), 1);
    // Matches a whole line such as "09:05:07.042 info test.console: message"; escaping makes the
    // dot in the category literal.
    const QRegularExpression line(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ")
                                  + QRegularExpression::escape(expected) + QLatin1Char('$'));
    QVERIFY2(line.match(shown(console).first()).hasMatch(), qPrintable(shown(console).first()));
}

void TestGlobalConsoleWidget::passesEveryMessageOnToPreviousHandler()
{
    GlobalConsoleWidget console;
    qWarning("to the terminal as well");
    qCDebug(testCategory, "and this one");
    // Compared without waiting, so a message must have been passed on by the time the logging call
    // returns.
    QCOMPARE(captured(), (QStringList{"to the terminal as well", "and this one"}));
    QTRY_COMPARE(shown(console).size(), 2);
}

void TestGlobalConsoleWidget::showsMessagesFromOtherThreads()
{
    GlobalConsoleWidget console;
    constexpr int kThreads = 4;
    constexpr int kMessages = 50;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < kMessages; ++i)
                qCWarning(testCategory, "thread %d message %d", t, i);
        }));
        threads.back()->start();
    }
    // With every thread finished, no message can still be on its way to the capturing handler when
    // its count is compared.
    for (auto &thread : threads)
        QVERIFY(thread->wait(5000));
    // 4 threads of 50 messages make 200 lines, so the console's limit must hold at least that many
    // unless setMaximumLines() lowers it.
    QTRY_COMPARE(shown(console).size(), kThreads * kMessages);
    QVERIFY(console.text().contains(QLatin1String("warning test.console: thread 3 message 49")));
    QCOMPARE(captured().size(), kThreads * kMessages);
}

void TestGlobalConsoleWidget::keepsBoundedNumberOfLines()
{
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
    GlobalConsoleWidget first;
    qInfo("before the second");
    auto second = std::make_unique<GlobalConsoleWidget>();
    qInfo("to both");
    // The first console has both messages, the second only the one logged after it was made.
    QTRY_COMPARE(shown(first).size(), 2);
    QTRY_COMPARE(shown(*second).size(), 1);
    // Destroying one console must leave the other one receiving messages.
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
    // qInstallMessageHandler returns the handler it replaces, so this checks what the console left
    // installed and keeps the same handler in place for the next message.
    QVERIFY(qInstallMessageHandler(capturingHandler) == &capturingHandler);
    qInfo("afterwards");
    QCOMPARE(captured(), (QStringList{"while shown", "afterwards"}));
}

QTEST_MAIN(TestGlobalConsoleWidget)
#include "tst_globalconsolewidget.moc"
