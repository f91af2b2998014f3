#pragma once
// The monotonic clock and sleeps behind an interface, so that waits and back-offs can be
// tested without waiting real seconds.

#include <chrono>

namespace velmor::util {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual Instant now() const = 0;
    /// Sleeps at least `d`; a sleep cut short by a signal goes on for the time that remains.
    virtual void sleep_for(Duration d) = 0;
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
