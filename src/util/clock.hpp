#pragma once
// The monotonic clock and sleeps behind an interface, so that waits and back-offs can be
// tested without waiting real seconds.

#include <chrono>

#include "util/flags.hpp"

namespace velmor::util {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual Instant now() const = 0;
    /// Sleeps at least `d`; a sleep cut short by a signal goes on for the time that remains.
    virtual void sleep_for(Duration d) = 0;
    /// Sleeps until `until`, or less once `flag` is cleared: a long sleep that the end of a
    /// session must not have to wait out. Returns at once when `until` has passed or the flag
    /// is clear. The real clock wakes at the clearing itself; this default, for clocks of
    /// tests, sleeps the time that remains with sleep_for.
    virtual void sleep_until(Instant until, const SessionFlag& flag) {
        if (!flag.is_set()) return;
        const Instant at = now();
        if (at < until) sleep_for(until - at);
    }
};

/// The real monotonic clock. Any thread.
[[nodiscard]] Clock& steady_clock();

/// Waits until `total` has passed since the call, sleeping in `slice` steps and asking
/// `stop()` before each one: the one way the program waits for something that a flag may cut
/// short. Returns false as soon as `stop()` is true, true once `total` has passed (it may
/// overrun by up to one slice).
template <typename Stop>
[[nodiscard]] bool sliced_wait(Clock& clock, Duration total, Duration slice, Stop&& stop) {
    const Instant start = clock.now();
    while (true) {
        if (stop()) return false;
        if (clock.now() - start >= total) return true;
        clock.sleep_for(slice);
    }
}

}  // namespace velmor::util
