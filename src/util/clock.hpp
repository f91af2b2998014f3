#pragma once
// The program's time: the monotonic clock (libstdc++'s steady_clock is CLOCK_MONOTONIC, the
// clock of the control loop's timers and of the futex waits).

#include <chrono>

namespace velmor::util {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

}  // namespace velmor::util
