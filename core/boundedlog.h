#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

namespace core {

// A bound on log lines that others can provoke (refused commands from any
// broker user): at most `maxLines` lines in a window of `windowMs` that
// starts with the first line; the lines past them are counted, and when the
// window ends one line says how many there were. A QObject, owned by its
// parent; emits on the owner's thread.
class BoundedLog : public QObject
{
    Q_OBJECT

public:
    BoundedLog(int maxLines, int windowMs, QObject *parent = nullptr);

    // Emits `line` through lineLogged() within the bound; counts it otherwise.
    void add(const QString &line);
    // Put before the line that says how many were held back ("LABEL: N
    // more like these"), when one log bounds the lines of one peer among many.
    void setLabel(const QString &label) { m_label = label; }
    // Lines held back in the current window.
    int held() const { return m_held; }
    // Whether a window runs (from its first line until it ends).
    bool isWindowOpen() const { return m_window.isActive(); }

signals:
    void lineLogged(const QString &line);

private:
    void endWindow();

    int m_maxLines;
    QString m_label;
    int m_inWindow = 0;
    int m_held = 0;
    QTimer m_window; // runs while a window is open
};

} // namespace core
