#pragma once

#include "frameworkconstants.h"

#include <QString>
#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

// Shows every Qt log message of the process as a line "time level category:
// text", as it arrives, from any thread. The first console installs a message
// handler that passes each message on to the handler installed before it, so
// the terminal keeps getting them; the last console destroyed puts that
// handler back. Lines reach the consoles on the GUI thread's event loop, in
// batches, never inside the code that logged. Each console keeps at most
// maximumLines() lines, dropping the oldest.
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
