/*
 * Death tests for panic: the message, then a line naming the caller's file and line, must reach
 * standard error before the process dies of SIGABRT, and a string_view argument prints only its
 * own characters.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/panic.hpp"

namespace velmor::util {
namespace {

TEST(PanicDeathTest, MessageAndCallersLocationReachStandardErrorThenAbort) {
    const auto twice = [] { panic("take_consumers called twice"); };
    // The panic call sits on the line above, so that is the location the pattern expects.
    const int line = __LINE__ - 1;
    EXPECT_EXIT(twice(), ::testing::KilledBySignal(SIGABRT),
                fmt::format("^take_consumers called twice\n    at [^\n]*tests/unit/util/panic_test\\.cpp:{}\n$", line));

    // Only the view's own characters, not what follows it in memory.
    constexpr std::string_view kLonger = "capacity must be 1 to 1024, and more";
    EXPECT_EXIT(panic(kLonger.substr(0, 26)), ::testing::KilledBySignal(SIGABRT),
                "^capacity must be 1 to 1024\n    at ");
}

}  // namespace
}  // namespace velmor::util
