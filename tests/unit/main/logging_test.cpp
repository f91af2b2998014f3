/*
 * Checks how init_logging treats the filter variable: an unset one becomes "info", an empty one
 * stays empty, and a given one is kept and applied per logger. SetUp pins the style variable to
 * "never" and clears the filter, and TearDown clears both, so each test starts from the same
 * environment and leaves none behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "main/logging.hpp"
#include "util/log.hpp"

namespace velmor::app {
namespace {

class InitLoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv(log::kStyleVar, "never", 1);
        ::unsetenv(log::kFilterVar);
    }
    void TearDown() override {
        ::unsetenv(log::kFilterVar);
        ::unsetenv(log::kStyleVar);
    }
};

TEST_F(InitLoggingTest, AbsentFilterBecomesInfo) {
    init_logging();
    ASSERT_NE(std::getenv(log::kFilterVar), nullptr);
    EXPECT_STREQ(std::getenv(log::kFilterVar), "info");
    EXPECT_TRUE(log::logger(log::kSink).should_log(spdlog::level::info));
    EXPECT_FALSE(log::logger(log::kSink).should_log(spdlog::level::debug));
}

TEST_F(InitLoggingTest, EmptyFilterIsLeftAlone) {
    ::setenv(log::kFilterVar, "", 1);
    init_logging();
    ASSERT_NE(std::getenv(log::kFilterVar), nullptr);
    EXPECT_STREQ(std::getenv(log::kFilterVar), "");
    // An empty filter is not the "info" default: kRun is expected to pass errors but drop
    // warnings.
    EXPECT_FALSE(log::logger(log::kRun).should_log(spdlog::level::warn));
    EXPECT_TRUE(log::logger(log::kRun).should_log(spdlog::level::err));
}

TEST_F(InitLoggingTest, GivenFilterIsUsed) {
    ::setenv(log::kFilterVar, "warn,velmor_broadcaster::net=debug", 1);
    init_logging();
    EXPECT_STREQ(std::getenv(log::kFilterVar), "warn,velmor_broadcaster::net=debug");
    // The "=debug" part raises kNet to debug, while the leading "warn" still keeps kCapture from
    // logging info.
    EXPECT_TRUE(log::logger(log::kNet).should_log(spdlog::level::debug));
    EXPECT_FALSE(log::logger(log::kCapture).should_log(spdlog::level::info));
}

}  // namespace
}  // namespace velmor::app
