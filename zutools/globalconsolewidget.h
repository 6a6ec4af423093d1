#pragma once

#include <QString>
#include <QWidget>

class QPlainTextEdit;

// Shows every Qt log message of the process (time, level, category, text) as
// it arrives, from any thread. The first console installs a message handler
// that passes each message on to the handler installed before it, so the
// terminal keeps getting them. Keeps at most MaxLines lines.
class GlobalConsoleWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr int MaxLines = 5000;

    explicit GlobalConsoleWidget(QWidget *parent = nullptr);
    ~GlobalConsoleWidget() override;

    // The lines shown, oldest first.
    QString text() const;
    int lineCount() const;

public slots:
    void appendLine(const QString &line);

private:
    QPlainTextEdit *m_view;
};
