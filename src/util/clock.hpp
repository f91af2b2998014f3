#pragma once
// The monotonic clock and sleeps behind an interface, so that waits and back-offs can be
// tested without waiting real seconds.

#include <atomic>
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

/// Waits until `total` has passed since the call, sleeping in `slice` steps and looking at
/// `stop` before each one. Returns false as soon as `stop` is found set, true once `total`
/// has passed (it may overrun by up to one slice).
[[nodiscard]] bool sliced_wait(Clock& clock, Duration total, const std::atomic<bool>& stop,
                               Duration slice = std::chrono::milliseconds(100));

}  // namespace velmor::util
