// The session flag's sleep: the real steady clock's sleep_until ends at its time, or at once
// when another thread clears the flag, never before either.

#include "util/flags.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "util/clock.hpp"

namespace velmor::util {
namespace {

using namespace std::chrono_literals;

TEST(SessionFlagWait, ClearingFromAnotherThreadEndsALongSleep) {
    SessionFlag flag;
    Clock& clock = steady_clock();
    const Instant start = clock.now();
    std::thread clearer([flag]() mutable {
        std::this_thread::sleep_for(50ms);
        flag.clear();
    });
    // Bounded: were the clearing missed, the sleep would still end after 20 s.
    clock.sleep_until(start + 20s, flag);
    const Duration slept = clock.now() - start;
    clearer.join();
    EXPECT_FALSE(flag.is_set());
    EXPECT_GE(slept, 50ms) << "it ended before the flag was cleared";
    EXPECT_LT(slept, 10s) << "the clearing did not wake it";
}

TEST(SessionFlagWait, EndsAtItsTimeWhileTheFlagStaysSet) {
    SessionFlag flag;
    Clock& clock = steady_clock();
    for (const Duration d : {Duration(1ms), Duration(20ms)}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        const Instant until = clock.now() + d;
        clock.sleep_until(until, flag);
        EXPECT_GE(clock.now(), until);
        EXPECT_TRUE(flag.is_set());
    }
}

TEST(SessionFlagWait, ReturnsAtOnceWhenTheTimeHasPassedOrTheFlagIsClear) {
    Clock& clock = steady_clock();
    SessionFlag set;
    // A past time, and the epoch itself.
    clock.sleep_until(clock.now() - 1s, set);
    set.wait_until(Instant{});

    SessionFlag cleared;
    cleared.clear();
    const Instant start = clock.now();
    clock.sleep_until(start + 20s, cleared);
    EXPECT_LT(clock.now() - start, 10s);
}

}  // namespace
}  // namespace velmor::util
