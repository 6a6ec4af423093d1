#include "globalconsolewidget.h"

#include <QDateTime>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QVector>

#include <atomic>
#include <cstdio>

namespace {

// The process's log as the consoles show it: the newest lines since the
// library was loaded (at most a console's worth), every live console, and
// the handlers that were installed before ours. `hub` is a plain object on
// the GUI thread that the queued drain calls run on; it exists while any
// console does. Lines are numbered from 0 in the order they were logged.
//
// Two handlers, each with the handler it passes messages on to: the early
// one, installed when the library is loaded, so that the messages of the
// application object's construction (and anything before) are kept too; and
// the console's, installed on top when the first console is created, for a
// process that installed handlers of its own meanwhile (which need not pass
// anything on). Each message is kept once, by the first of ours it reaches.
struct ConsoleRegistry
{
    QMutex mutex;
    QVector<GlobalConsoleWidget *> consoles;
    QObject *hub = nullptr;
    QStringList history;      // the newest lines, oldest first
    quint64 historyFirst = 0; // number of history.first()
    quint64 nextLine = 0;     // number the next line logged gets
    quint64 delivered = 0;    // lines before this number have gone to the consoles
    bool drainScheduled = false;
    bool installed = false; // the console's handler is installed
    std::atomic<QtMessageHandler> earlyPrevious{nullptr};
    std::atomic<QtMessageHandler> previous{nullptr};
};

// Never destroyed: messages may be logged while the program's statics go.
ConsoleRegistry &registry()
{
    static ConsoleRegistry *instance = new ConsoleRegistry;
    return *instance;
}

// Set while this thread is inside one of our handlers: a message logged from
// within (by Qt itself, say, or by a handler further down that reaches our
// other handler) is passed on without being kept again, so a handler never
// locks its own mutex twice.
thread_local bool t_inHandler = false;

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "?";
}

// Messages that Qt's offscreen platform logs on every change of a window's
// size hints (a label's text changing is enough): they say nothing about the
// program and, on a robot, would fill its journal.
bool isOffscreenNoise(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    static const QString propagateSizeHints =
        QStringLiteral("This plugin does not support propagateSizeHints()");
    return type == QtWarningMsg && message == propagateSizeHints &&
           (!context.category || qstrcmp(context.category, "default") == 0) &&
           QGuiApplication::platformName() == QLatin1String("offscreen");
}

} // namespace

// The consoles' message handlers and the queued delivery of what they took.
class GlobalConsoleWidget::Delivery
{
public:
    // Runs on the GUI thread: hands the lines not yet delivered to every console.
    static void drainPending();
    // Keeps a message for the consoles. Called with t_inHandler set.
    static void keep(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    // Keeps the message (unless it is noise or one of ours keeps it already)
    // and passes it on to `next`.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &msg,
                       QtMessageHandler next);
    // Installed when the library is loaded, on any thread.
    static void earlyMessageHandler(QtMsgType type, const QMessageLogContext &context,
                                    const QString &msg);
    // Installed on top while any console exists, on any thread.
    static void consoleMessageHandler(QtMsgType type, const QMessageLogContext &context,
                                      const QString &msg);
    // From the library's loading on, before any application object exists.
    static const bool earlyHandlerInstalled;
};

void GlobalConsoleWidget::Delivery::drainPending()
{
    ConsoleRegistry &reg = registry();
    QStringList lines;
    quint64 first = 0;
    QVector<GlobalConsoleWidget *> consoles;
    {
        QMutexLocker lock(&reg.mutex);
        // Lines dropped from the history before they were delivered are lost.
        first = qMax(reg.delivered, reg.historyFirst);
        lines = reg.history.mid(int(first - reg.historyFirst));
        reg.delivered = reg.nextLine;
        reg.drainScheduled = false;
        consoles = reg.consoles;
    }
    // Consoles are destroyed on this thread only, so none goes away meanwhile.
    // A console was given the history when it was created: it takes only the
    // lines logged after that.
    for (GlobalConsoleWidget *console : qAsConst(consoles)) {
        const quint64 firstShown = console->m_firstLine;
        const quint64 skip = firstShown > first ? firstShown - first : 0;
        if (skip == 0)
            console->appendLines(lines);
        else if (skip < quint64(lines.size()))
            console->appendLines(lines.mid(int(skip)));
    }
}

void GlobalConsoleWidget::Delivery::keep(QtMsgType type, const QMessageLogContext &context,
                                         const QString &msg)
{
    ConsoleRegistry &reg = registry();
    const QString line = GlobalConsoleWidget::formatLine(type, context.category, msg);
    QMutexLocker lock(&reg.mutex);
    reg.history.append(line);
    ++reg.nextLine;
    // A GUI thread that does not get to drain must not make the history grow
    // without bound: keep what a console would show.
    const int excess = reg.history.size() - GlobalConsoleWidget::MaxLines;
    if (excess > 0) {
        reg.history.erase(reg.history.begin(), reg.history.begin() + excess);
        reg.historyFirst += quint64(excess);
    }
    if (reg.hub && !reg.drainScheduled) {
        reg.drainScheduled = true;
        QMetaObject::invokeMethod(reg.hub, &drainPending, Qt::QueuedConnection);
    }
}

void GlobalConsoleWidget::Delivery::handle(QtMsgType type, const QMessageLogContext &context,
                                           const QString &msg, QtMessageHandler next)
{
    const bool outermost = !t_inHandler;
    if (outermost) {
        if (isOffscreenNoise(type, context, msg))
            return;
        t_inHandler = true;
        keep(type, context, msg);
    }
    if (next)
        next(type, context, msg);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(msg));
    if (outermost)
        t_inHandler = false;
}

void GlobalConsoleWidget::Delivery::earlyMessageHandler(QtMsgType type,
                                                        const QMessageLogContext &context,
                                                        const QString &msg)
{
    handle(type, context, msg, registry().earlyPrevious.load());
}

void GlobalConsoleWidget::Delivery::consoleMessageHandler(QtMsgType type,
                                                          const QMessageLogContext &context,
                                                          const QString &msg)
{
    handle(type, context, msg, registry().previous.load());
}

const bool GlobalConsoleWidget::Delivery::earlyHandlerInstalled = [] {
    registry().earlyPrevious.store(qInstallMessageHandler(earlyMessageHandler));
    return true;
}();

GlobalConsoleWidget::GlobalConsoleWidget(QWidget *parent)
    : QWidget(parent)
    , m_view(new QPlainTextEdit(this))
{
    m_view->setReadOnly(true);
    m_view->setMaximumBlockCount(MaxLines);
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Fixed width, so that the columns of time, level and category line up.
    m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);

    ConsoleRegistry &reg = registry();
    QStringList history;
    {
        QMutexLocker lock(&reg.mutex);
        history = reg.history;
        m_firstLine = reg.nextLine;
        reg.consoles.append(this);
        if (!reg.hub)
            reg.hub = new QObject;
        if (!reg.installed) {
            reg.installed = true;
            reg.previous.store(qInstallMessageHandler(Delivery::consoleMessageHandler));
        }
    }
    appendLines(history);
}

GlobalConsoleWidget::~GlobalConsoleWidget()
{
    ConsoleRegistry &reg = registry();
    QMutexLocker lock(&reg.mutex);
    reg.consoles.removeAll(this);
    if (!reg.consoles.isEmpty())
        return;
    delete reg.hub; // drops a drain call still queued
    reg.hub = nullptr;
    reg.delivered = reg.nextLine; // the next console takes them from the history
    reg.drainScheduled = false;
    if (reg.installed) {
        // Hand the process back to the handler we found, unless somebody
        // installed another one on top of ours meanwhile: then ours stays in
        // their chain and goes on forwarding.
        const QtMessageHandler current = qInstallMessageHandler(reg.previous.load());
        if (current != Delivery::consoleMessageHandler)
            qInstallMessageHandler(current);
        else
            reg.installed = false;
    }
}

QSize GlobalConsoleWidget::sizeHint() const
{
    // Room for a line of kConsoleHintColumns characters and the scroll bar.
    const QFontMetrics metrics(m_view->font());
    const int frame = 2 * m_view->frameWidth();
    const int margin = 2 * int(m_view->document()->documentMargin());
    const int scrollBar = m_view->verticalScrollBar()->sizeHint().width();
    return QSize(metrics.horizontalAdvance(QLatin1Char('0')) * zu::kConsoleHintColumns + frame +
                     margin + scrollBar,
                 metrics.lineSpacing() * zu::kConsoleHintLines + frame + margin);
}

QString GlobalConsoleWidget::text() const
{
    return m_view->toPlainText();
}

int GlobalConsoleWidget::lineCount() const
{
    return m_view->document()->isEmpty() ? 0 : m_view->blockCount();
}

int GlobalConsoleWidget::maximumLines() const
{
    return m_view->maximumBlockCount();
}

void GlobalConsoleWidget::setMaximumLines(int lines)
{
    m_view->setMaximumBlockCount(qMax(1, lines));
}

QString GlobalConsoleWidget::formatLine(QtMsgType type, const char *category, const QString &message)
{
    return QStringLiteral("%1 %2 %3: %4")
        .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")),
             QLatin1String(levelName(type)),
             QLatin1String(category ? category : "default"), message);
}

void GlobalConsoleWidget::appendLine(const QString &line)
{
    m_view->appendPlainText(line);
}

void GlobalConsoleWidget::appendLines(const QStringList &lines)
{
    if (!lines.isEmpty())
        m_view->appendPlainText(lines.join(QLatin1Char('\n')));
}
