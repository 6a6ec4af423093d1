#pragma once

#include "frameworkconstants.h"

namespace zu {

// The delays between reconnection attempts: the base delay starts at
// initialMs and doubles with every delay handed out, up to maxMs; each delay
// is the base shortened by a random part of up to jitterPercent, so that
// modules restarted together do not retry in step. A plain value class.
class ReconnectBackoff
{
public:
    explicit ReconnectBackoff(int initialMs = zu::kBackoffInitialMs, int maxMs = zu::kBackoffMaxMs,
                              int jitterPercent = zu::kBackoffJitterPercent);

    // The next delay in milliseconds, jittered by the process's random generator.
    int nextDelayMs();
    // The next delay with a given jitter: `jitter` in [0, 1] is the fraction of
    // the jitter range taken off the base (0: the base itself).
    int nextDelayMs(double jitter);

    // Back to the initial delay (after a connection that held).
    void reset();

    // The framework's rule for an established connection that ended: the
    // sequence starts over after one that held zu::kBackoffResetAfterMs, or
    // that the host ended in order (a host that ran one command and quit
    // expects the module back at once for the next). A connection that broke
    // early keeps the growing delay.
    void connectionEnded(qint64 heldMs, bool orderlyHostClose);

    // The base of the next delay, before jitter.
    int baseMs() const { return m_baseMs; }

private:
    int m_initialMs;
    int m_maxMs;
    int m_jitterPercent;
    int m_baseMs;
};

} // namespace zu
