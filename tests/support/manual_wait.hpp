#pragma once
// Test helper: the sender's wait on a clock whose time moves only while the sender waits, so
// that waits of seconds take no real time. Time moves in steps; after each a hook runs with the
// new time, where a test makes things happen "at" a given instant (push a cycle, clear the
// flag, empty a queue). The wait ends as the process callback's wake would end it: as soon as
// the ring holds the frames waited for, or at the deadline.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "capture/sample_ring.hpp"
#include "stream/sender.hpp"

namespace velmor::test {

class ManualWait final : public stream::CycleWait {
public:
    using Hook = std::function<void(std::chrono::nanoseconds since_start)>;

    explicit ManualWait(std::chrono::nanoseconds step = std::chrono::microseconds(100)) : step_(step) {}

    util::Instant now() override { return util::Instant(std::chrono::nanoseconds(ns_.load())); }
    void wait(capture::SampleConsumer& ring, std::uint64_t frames, std::uint64_t, util::Instant deadline) override {
        ++waits_;
        while (now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now());
            ns_.fetch_add(std::min(step_, left).count());
            if (hook_) hook_(elapsed());
            // Lets other threads run, as a real sleep would.
            std::this_thread::yield();
            if (ring.available() >= frames || stop_) return;
        }
    }

    /// Time passed since the wait was made.
    [[nodiscard]] std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(ns_.load() - kStart); }
    /// How many times the sender went to sleep.
    [[nodiscard]] long waits() const { return waits_.load(); }
    /// Set before the sender runs.
    void on_step(Hook hook) { hook_ = std::move(hook); }
    /// Ends the current and every later wait at once (the session's end).
    void stop() { stop_ = true; }

private:
    // Far from zero, so that "now minus a duration" never goes below the epoch.
    static constexpr long long kStart = 1'000'000'000'000LL;
    std::chrono::nanoseconds step_;
    std::atomic<long long> ns_{kStart};
    std::atomic<long> waits_{0};
    std::atomic<bool> stop_{false};
    Hook hook_;
};

}  // namespace velmor::test
