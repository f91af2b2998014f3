#pragma once
// Test helper: a clock whose time moves only when someone sleeps on it, so that waits of
// seconds take no real time. A hook runs after every sleep with the new time, where a test
// makes things happen "at" a given instant (clear a flag, change a counter).

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "util/clock.hpp"

namespace velmor::test {

class ManualClock final : public util::Clock {
public:
    using Hook = std::function<void(std::chrono::nanoseconds since_start)>;

    util::Instant now() const override { return util::Instant(std::chrono::nanoseconds(ns_.load())); }
    void sleep_for(util::Duration d) override {
        ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
        ++sleeps_;
        if (hook_) hook_(elapsed());
        // Lets other threads run, as a real sleep would.
        std::this_thread::yield();
    }

    /// Time passed since the clock was made.
    [[nodiscard]] std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(ns_.load() - kStart); }
    void advance(util::Duration d) { ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()); }
    [[nodiscard]] long sleeps() const { return sleeps_.load(); }
    /// Set before the clock is used by another thread.
    void on_sleep(Hook hook) { hook_ = std::move(hook); }

private:
    // Far from zero, so that "now minus a duration" never goes below the epoch.
    static constexpr long long kStart = 1'000'000'000'000LL;
    std::atomic<long long> ns_{kStart};
    std::atomic<long> sleeps_{0};
    Hook hook_;
};

}  // namespace velmor::test
