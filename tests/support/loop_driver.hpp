#pragma once
// Test helper: drives a util::EventLoop from the test's own thread, step by step, always with a
// time limit.

#include <chrono>
#include <functional>

#include "util/event_loop.hpp"

namespace velmor::test {

/// Runs `loop` for about `d`.
inline void run_for(util::EventLoop& loop, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (!loop.run_once(std::chrono::duration_cast<util::Duration>(until - now))) return;
    }
}

/// Runs `loop` until `done()` holds, `timeout` at most; returns done().
inline bool run_until(util::EventLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        const auto step = std::min<util::Duration>(until - now, std::chrono::milliseconds(5));
        if (!loop.run_once(step)) return done();
    }
    return true;
}

}  // namespace velmor::test
