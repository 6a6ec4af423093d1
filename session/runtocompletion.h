#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace session {

// The one wait of a command line program: turns a single event loop until
// something asynchronous has finished. Only a program's top level uses it
// (zuhost's modes: the one command, each line of -c, a pipe or the prompt,
// the wait for the module before a run); links, sessions and commands never
// wait. `start` begins the work and is handed a `finish` to call once it is
// over, maybe before `start` returns; the loop turns until then, until
// `timeoutMs` (milliseconds, negative: no limit) has passed, or until the
// application is told to exit. Returns whether `finish` was called. A
// `finish` called after the return does nothing (so a callback that may
// outlive the wait must not keep references into the caller's frame).
using Finish = std::function<void()>;
bool runToCompletion(const std::function<void(const Finish &finish)> &start, int timeoutMs = -1);

// The same for work that ends with a value: `start` is handed a `finish`
// taking it. The value, or none when the wait ended first.
template <typename T>
std::optional<T> runToCompletion(const std::function<void(const std::function<void(T)> &)> &start,
                                 int timeoutMs = -1)
{
    auto value = std::make_shared<std::optional<T>>();
    runToCompletion(
        [&start, value](const Finish &finish) {
            start([value, finish](T result) {
                if (!*value)
                    *value = std::move(result);
                finish();
            });
        },
        timeoutMs);
    return *value;
}

} // namespace session
