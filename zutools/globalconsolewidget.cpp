#include "globalconsolewidget.h"

#include <QDateTime>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QVector>

#include <atomic>
#include <cstdio>

namespace {

// Every live console, the lines waiting for them, and the handler that was
// installed before ours. `hub` is a plain object on the GUI thread that the
// queued drain calls run on; it exists while any console does.
struct ConsoleRegistry
{
    QMutex mutex;
    QVector<GlobalConsoleWidget *> consoles;
    QObject *hub = nullptr;
    QStringList pending;
    quint64 pendingFirst = 0; // number of the first pending line
    quint64 nextLine = 0;     // number the next line logged gets
    bool drainScheduled = false;
    bool installed = false;
    std::atomic<QtMessageHandler> previous{nullptr};
};

ConsoleRegistry &registry()
{
    static ConsoleRegistry instance;
    return instance;
}

// Set while this thread is inside our handler: a message logged from within
// (by Qt itself, say) goes straight to the previous handler, so the handler
// never locks its own mutex twice.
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

} // namespace

// The consoles' message handler and the queued delivery of what it took.
class GlobalConsoleWidget::Delivery
{
public:
    // Runs on the GUI thread: hands the waiting lines to every console at once.
    static void drainPending();
    // The handler installed while any console exists, on any thread.
    static void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);
};

void GlobalConsoleWidget::Delivery::drainPending()
{
    ConsoleRegistry &reg = registry();
    QStringList lines;
    quint64 first = 0;
    QVector<GlobalConsoleWidget *> consoles;
    {
        QMutexLocker lock(&reg.mutex);
        lines.swap(reg.pending);
        first = reg.pendingFirst;
        reg.pendingFirst = reg.nextLine;
        reg.drainScheduled = false;
        consoles = reg.consoles;
    }
    // Consoles are destroyed on this thread only, so none goes away meanwhile.
    // A console shows only what was logged after it was created.
    for (GlobalConsoleWidget *console : qAsConst(consoles)) {
        const quint64 firstShown = console->m_firstLine;
        const quint64 skip = firstShown > first ? firstShown - first : 0;
        if (skip == 0)
            console->appendLines(lines);
        else if (skip < quint64(lines.size()))
            console->appendLines(lines.mid(int(skip)));
    }
}

void GlobalConsoleWidget::Delivery::handleMessage(QtMsgType type, const QMessageLogContext &context,
                                                  const QString &msg)
{
    ConsoleRegistry &reg = registry();
    if (!t_inHandler) {
        t_inHandler = true;
        const QString line = GlobalConsoleWidget::formatLine(type, context.category, msg);
        {
            QMutexLocker lock(&reg.mutex);
            if (reg.hub) {
                reg.pending.append(line);
                ++reg.nextLine;
                // A GUI thread that does not get to drain must not make the
                // queue grow without bound: keep what a console would show.
                const int excess = reg.pending.size() - GlobalConsoleWidget::MaxLines;
                if (excess > 0) {
                    reg.pending.erase(reg.pending.begin(), reg.pending.begin() + excess);
                    reg.pendingFirst += quint64(excess);
                }
                if (!reg.drainScheduled) {
                    reg.drainScheduled = true;
                    QMetaObject::invokeMethod(reg.hub, &drainPending, Qt::QueuedConnection);
                }
            }
        }
        t_inHandler = false;
    }
    if (QtMessageHandler previous = reg.previous.load())
        previous(type, context, msg);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(msg));
}

GlobalConsoleWidget::GlobalConsoleWidget(QWidget *parent)
    : QWidget(parent)
    , m_view(new QPlainTextEdit(this))
{
    m_view->setReadOnly(true);
    m_view->setMaximumBlockCount(MaxLines);
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);

    ConsoleRegistry &reg = registry();
    QMutexLocker lock(&reg.mutex);
    m_firstLine = reg.nextLine;
    reg.consoles.append(this);
    if (!reg.hub)
        reg.hub = new QObject;
    if (!reg.installed) {
        reg.installed = true;
        reg.previous.store(qInstallMessageHandler(&Delivery::handleMessage));
    }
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
    reg.pending.clear();
    reg.pendingFirst = reg.nextLine;
    reg.drainScheduled = false;
    if (reg.installed) {
        // Hand the process back to the handler we found, unless somebody
        // installed another one on top of ours meanwhile: then ours stays in
        // their chain and goes on forwarding.
        const QtMessageHandler current = qInstallMessageHandler(reg.previous.load());
        if (current != &Delivery::handleMessage)
            qInstallMessageHandler(current);
        else
            reg.installed = false;
    }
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
