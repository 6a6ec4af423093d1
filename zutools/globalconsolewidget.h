#pragma once

#include "frameworkconstants.h"

#include <QString>
#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

// Shows every Qt log message of the process as a line "time level category:
// text", from any thread, the messages logged before the console existed
// included: from the library's loading on, the framework keeps the newest
// MaxLines lines, and a new console starts with them. Messages go on to the
// handler installed before, so the terminal keeps getting them. The first
// console installs a message handler on top of any the process installed
// meanwhile; the last console destroyed puts that handler back. Lines reach
// the consoles on the GUI thread's event loop, in batches, never inside the
// code that logged. Each console keeps at most maximumLines() lines, dropping
// the oldest.
//
// The warnings that Qt's offscreen platform logs whenever a window's size
// hints change ("This plugin does not support propagateSizeHints()") are
// dropped: neither the consoles nor the handlers beneath get them.
class GlobalConsoleWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int MaxLines = zu::kConsoleMaxLines;

    explicit GlobalConsoleWidget(QWidget *parent = nullptr);
    ~GlobalConsoleWidget() override;

    // The lines shown, oldest first, separated by line breaks.
    QString text() const;
    int lineCount() const;

    int maximumLines() const;
    // Room for a line of zu::kConsoleHintColumns characters.
    QSize sizeHint() const override;
    // Bounds the lines kept (at least 1); older lines are dropped.
    void setMaximumLines(int lines);

    // The line a message is shown as.
    static QString formatLine(QtMsgType type, const char *category, const QString &message);

public slots:
    void appendLine(const QString &line);
    void appendLines(const QStringList &lines);

private:
    // Hands the lines logged meanwhile to every console (in the .cpp).
    class Delivery;

    QPlainTextEdit *m_view;
    quint64 m_firstLine = 0; // number of the first line logged after construction
};
