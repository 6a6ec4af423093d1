#include "globalconsolewidget.h"

#include <QDateTime>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QVector>

namespace {

// Every live console, and the handler that was installed before ours.
struct ConsoleRegistry
{
    QMutex mutex;
    QVector<GlobalConsoleWidget *> consoles;
    QtMessageHandler previous = nullptr;
    bool installed = false;
};

ConsoleRegistry &registry()
{
    static ConsoleRegistry instance;
    return instance;
}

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

void consoleMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    ConsoleRegistry &reg = registry();
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&reg.mutex);
        previous = reg.previous;
        const QString line = QStringLiteral("%1 %2 %3: %4")
                                 .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")),
                                      QLatin1String(levelName(type)),
                                      QLatin1String(context.category ? context.category : "default"),
                                      msg);
        // Queued, so that a console never grows inside whatever code logged,
        // and so that messages from other threads reach the GUI thread.
        for (GlobalConsoleWidget *console : qAsConst(reg.consoles))
            QMetaObject::invokeMethod(console, "appendLine", Qt::QueuedConnection,
                                      Q_ARG(QString, line));
    }
    if (previous)
        previous(type, context, msg);
    else
        qt_message_output(type, context, msg);
}

} // namespace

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
    reg.consoles.append(this);
    if (!reg.installed) {
        reg.installed = true;
        reg.previous = qInstallMessageHandler(consoleMessageHandler);
    }
}

GlobalConsoleWidget::~GlobalConsoleWidget()
{
    ConsoleRegistry &reg = registry();
    QMutexLocker lock(&reg.mutex);
    reg.consoles.removeAll(this);
    if (reg.consoles.isEmpty() && reg.installed) {
        // Hand the process back to the handler we found, unless somebody
        // installed another one on top of ours meanwhile.
        QtMessageHandler current = qInstallMessageHandler(reg.previous);
        if (current != consoleMessageHandler)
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

void GlobalConsoleWidget::appendLine(const QString &line)
{
    m_view->appendPlainText(line);
}
