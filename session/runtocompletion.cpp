/*
 * Waits in a local event loop for a callback, with shared state that lets a call made before the
 * loop starts or after the return be handled without touching the ended frame.
 */
#include "session/runtocompletion.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

namespace session {

bool runToCompletion(const std::function<void(const Finish &finish)> &start, int timeoutMs)
{
    // Shared with `finish`, which may be called after the return.
    struct State
    {
        bool finished = false;
        QPointer<QEventLoop> loop;
    };
    auto state = std::make_shared<State>();
    QEventLoop loop;
    state->loop = &loop;
    start([state] {
        if (state->finished)
            return;
        state->finished = true;
        if (state->loop)
            state->loop->quit();
    });
    // Skipped when start() finished the work itself: a quit() before exec() has no effect, and the
    // loop could then wait without end.
    if (!state->finished) {
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        if (timeoutMs >= 0)
            deadline.start(timeoutMs);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    state->loop = nullptr;
    const bool finished = state->finished;
    // A late finish() does nothing.
    state->finished = true;
    return finished;
}

} // namespace session
