/*
 * Computes retry delays from a growing base: nextDelayMs takes the delay first and raises m_baseMs
 * afterwards, until a reset.
 */
#include "reconnectbackoff.h"

#include <QRandomGenerator>

namespace zu {

ReconnectBackoff::ReconnectBackoff(int initialMs, int maxMs, int jitterPercent)
    : m_initialMs(qMax(1, initialMs))
    , m_maxMs(qMax(m_initialMs, maxMs))
    , m_jitterPercent(qBound(0, jitterPercent, 100))
    , m_baseMs(m_initialMs)
{
}

int ReconnectBackoff::nextDelayMs()
{
    return nextDelayMs(QRandomGenerator::global()->generateDouble());
}

int ReconnectBackoff::nextDelayMs(double jitter)
{
    jitter = qBound(0.0, jitter, 1.0);
    // A base of 1000 with 20 percent and jitter 0.5 is cut by 100, giving 900.
    const double cut = m_baseMs * (m_jitterPercent / 100.0) * jitter;
    const int delay = qMax(1, int(m_baseMs - cut));
    // Multiplied as qint64, so the product cannot overflow int before it is capped.
    m_baseMs = int(qMin<qint64>(qint64(m_baseMs) * zu::kBackoffFactor, m_maxMs));
    return delay;
}

void ReconnectBackoff::reset()
{
    m_baseMs = m_initialMs;
}

void ReconnectBackoff::connectionEnded(qint64 heldMs, bool orderlyHostClose)
{
    if (orderlyHostClose || heldMs >= kBackoffResetAfterMs)
        reset();
}

} // namespace zu
