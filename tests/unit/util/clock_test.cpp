/*
 * Checks sliced_wait against a clock whose time moves only when it is asked to sleep, so every
 * wait can be measured exactly. A full wait is cut into equal slices. A stop predicate that is
 * true before a slice ends the wait with false. A zero total returns true without sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "util/clock.hpp"

namespace velmor::util {
namespace {

using namespace std::chrono_literals;

// Time moves only when someone sleeps.
class FakeClock final : public Clock {
public:
    // Time stays where the last sleep left it; a fresh clock starts at the zero Instant.
    Instant now() const override { return now_; }
    // Advances time before it runs on_sleep, so the hook sees the sleep count and the time that
    // already include this slice.
    void sleep_for(Duration d) override {
        now_ += d;
        ++sleeps;
        if (on_sleep) on_sleep();
    }
    int sleeps = 0;
    std::function<void()> on_sleep;

private:
    Instant now_{};
};

TEST(SlicedWaitTest, WaitsTheWholeTimeInSlices) {
    FakeClock clock;
    std::atomic<bool> stop{false};
    const Instant start = clock.now();
    // 1 s in slices of 100 ms gives 10 sleeps, and the wait returns true because stop never turned
    // true.
    EXPECT_TRUE(sliced_wait(clock, 1s, 100ms, [&] { return stop.load(); }));
    EXPECT_EQ(clock.now() - start, 1s);
    EXPECT_EQ(clock.sleeps, 10);
}

TEST(SlicedWaitTest, StopEndsTheWaitAtTheNextSlice) {
    FakeClock clock;
    std::atomic<bool> stop{true};
    // With stop already true, the wait returns false before its first slice, so the clock never
    // sleeps.
    EXPECT_FALSE(sliced_wait(clock, 30s, 100ms, [&] { return stop.load(); }));
    EXPECT_EQ(clock.sleeps, 0);

    stop = false;
    clock.on_sleep = [&] {
        // The hook sets stop during the third sleep. The wait then returns false after 3 sleeps,
        // which shows that the predicate is checked before each slice.
        if (clock.sleeps == 3) stop = true;
    };
    EXPECT_FALSE(sliced_wait(clock, 30s, 100ms, [&] { return stop.load(); }));
    EXPECT_EQ(clock.sleeps, 3);
}

TEST(SlicedWaitTest, ZeroTotalReturnsAtOnce) {
    FakeClock clock;
    std::atomic<bool> stop{false};
    EXPECT_TRUE(sliced_wait(clock, 0s, 100ms, [&] { return stop.load(); }));
    EXPECT_EQ(clock.sleeps, 0);
}

}  // namespace
}  // namespace velmor::util
