/*
 * Spends a budget of lines per timer window: add() passes a line on or counts it, and endWindow()
 * clears both counters when the single-shot timer fires.
 */
#include "core/boundedlog.h"

namespace core {

BoundedLog::BoundedLog(int maxLines, int windowMs, QObject *parent)
    : QObject(parent), m_maxLines(maxLines)
{
    m_window.setSingleShot(true);
    m_window.setInterval(windowMs);
    connect(&m_window, &QTimer::timeout, this, &BoundedLog::endWindow);
}

void BoundedLog::add(const QString &line)
{
    // Later lines must not restart the timer, or a steady flood would postpone the summary
    // forever.
    if (!m_window.isActive())
        m_window.start();
    if (m_inWindow < m_maxLines) {
        ++m_inWindow;
        emit lineLogged(line);
        return;
    }
    ++m_held;
}

void BoundedLog::endWindow()
{
    const int held = m_held;
    m_inWindow = 0;
    m_held = 0;
    if (held > 0)
        emit lineLogged((m_label.isEmpty() ? QString() : m_label + QStringLiteral(": ")) +
                        QStringLiteral("%1 more like these in the last %2 s, not logged one by one")
                            .arg(held)
                            .arg(m_window.interval() / 1000.0));
}

} // namespace core
