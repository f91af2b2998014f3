/*
 * Tests the log module. It covers the directive filter that chooses a level per target, the
 * parsing of colour styles, the layout of a log line, and that a record the filter drops never
 * formats its arguments. It also checks that threads meeting new targets at the same time share
 * one logger per target, that lines written from several threads stay whole, and where colour
 * appears on standard error. Most tests send lines to a string stream and set the stderr logger
 * back afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <sstream>
#include <string_view>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

namespace {

// An argument that counts how often it is formatted.
struct Counted {
    // Points at a counter owned by the test, so each formatting of this argument can be counted
    // from outside the log call.
    std::atomic<int>* formatted;
};

}  // namespace

// Inherits the string formatter so format specs parse as they do for strings. Each formatting
// bumps the counter and prints "counted". Relaxed order is enough because the count is read only
// after the writers have finished.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        c.formatted->fetch_add(1, std::memory_order_relaxed);
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace velmor::log {
namespace {

struct FilterCase {
    const char* directives;
    std::string_view target;
    Level expected;
};

// The cases show that a directive names a target and sets the level for that target and every
// target below it. The longest matching target wins, and among equal targets the later directive
// wins. A bare level covers every target. For
// "velmor_broadcaster::net=debug,velmor_broadcaster=warn,info", the net target matches the first
// two directives and the first is longer, so it gets debug.
TEST(LogFilterTest, MostSpecificDirectiveWins) {
    const FilterCase cases[] = {
        {"info", kRun, Level::info},
        {"info", kNet, Level::info},
        {"", kRun, Level::error},  // an empty list lets errors through only
        {"off", kSink, Level::off},
        {"warn", kCapture, Level::warn},
        {"TRACE", kNet, Level::trace},
        // A target directive covers that target and the targets below it.
        {"velmor_broadcaster=warn", kNet, Level::warn},
        {"velmor_broadcaster=warn", kRun, Level::warn},
        {"velmor_broadcaster=warn", kSink, Level::warn},
        {"velmor_broadcaster=warn", "other_crate", Level::off},
        {"velmor_broadcaster::net=warn", kNet, Level::warn},
        {"velmor_broadcaster::net=warn", kRun, Level::off},
        {"velmor_broadcaster::net=warn", kSink, Level::off},
        // A prefix of a name is not a parent target.
        {"velmor_broadcaster::ne=debug", kNet, Level::off},
        {"velmor=debug", kRun, Level::off},
        // The longest matching target beats a shorter one and a bare level, in any order.
        {"velmor_broadcaster::net=debug,velmor_broadcaster=warn,info", kNet, Level::debug},
        {"info,velmor_broadcaster=warn,velmor_broadcaster::net=debug", kSink, Level::warn},
        {"velmor_broadcaster=off,trace", kCapture, Level::off},
        {"velmor_broadcaster=off,trace", "libjack", Level::trace},
        // Among equal targets the later directive wins.
        {"warn,info", kRun, Level::info},
        {"velmor_broadcaster=info,velmor_broadcaster=error", kRun, Level::error},
        // A bare target enables everything for it; junk directives are ignored.
        {"velmor_broadcaster::sink", kSink, Level::trace},
        {"velmor_broadcaster::sink", kNet, Level::off},
        {"warn, velmor_broadcaster::net = debug ,", kNet, Level::debug},
        {"velmor_broadcaster=loud,warn", kRun, Level::warn},
        {"a=b=c,info", kRun, Level::info},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "directives \"" << c.directives << "\", target " << c.target);
        EXPECT_EQ(Filter::parse(c.directives).level_for(c.target), c.expected);
    }
    EXPECT_TRUE(Filter::parse("info").enabled(kRun, Level::warn));
    EXPECT_FALSE(Filter::parse("info").enabled(kRun, Level::debug));
    EXPECT_FALSE(Filter::parse("trace").enabled(kRun, Level::off));
}

TEST(LogStyleTest, ParsesTheThreeStyles) {
    EXPECT_EQ(parse_style("always"), Style::always);
    EXPECT_EQ(parse_style("never"), Style::never);
    EXPECT_EQ(parse_style("auto"), Style::automatic);
    // An empty style is read as automatic.
    EXPECT_EQ(parse_style(""), Style::automatic);
}

// TearDown sets logging back to standard error, because the sinks the tests install write into
// lines_, which is destroyed with the fixture.
class LogLineTest : public ::testing::Test {
protected:
    void TearDown() override { init(Filter::parse("info"), Style::never); }
    std::ostringstream lines_;
};

TEST_F(LogLineTest, LayoutLevelsAndFiltering) {
    init(Filter::parse("info,velmor_broadcaster::net=warn"), std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    info(kSink, "loaded null-sink '{}' (module {}) with {} channels", "studio", 7, 2);
    warn(kRun, "jack sample rate {} differs", 44100);
    error(kCapture, "boom");
    info(kNet, "filtered out");
    debug(kRun, "filtered out");
    using ::testing::MatchesRegex;
    // The timestamp is UTC in the form 2000-01-01T00:00:00Z. The level name is padded to five
    // characters before the target.
    const std::string time = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z )";
    EXPECT_THAT(lines_.str(),
                MatchesRegex(time + R"(INFO  velmor_broadcaster::sink\] loaded null-sink 'studio' \(module 7\) with 2 channels)" "\n" +
                             time + R"(WARN  velmor_broadcaster\] jack sample rate 44100 differs)" "\n" +
                             time + R"(ERROR velmor_broadcaster::capture\] boom)" "\n"));
}

// Each case installs a filter and a fresh sink, writes one record with a Counted argument, and
// checks that the argument was formatted once and printed if the record passed, and never
// otherwise. The last two cases reuse kRun and kNet with different filters, so they fail if a
// target's earlier decision is kept.
TEST_F(LogLineTest, AFilteredOutRecordIsNeverFormatted) {
    struct Case {
        const char* directives;
        void (*write)(std::string_view target, Counted arg);
        std::string_view target;
        int formatted;
    };
    using Arg = Counted;
    const Case cases[] = {
        {"info", [](std::string_view t, Arg a) { debug(t, "{}", a); }, kRun, 0},
        {"info", [](std::string_view t, Arg a) { info(t, "{}", a); }, kRun, 1},
        {"info,velmor_broadcaster::net=warn", [](std::string_view t, Arg a) { info(t, "{}", a); }, kNet, 0},
        {"info,velmor_broadcaster::net=warn", [](std::string_view t, Arg a) { warn(t, "{}", a); }, kNet, 1},
        {"off", [](std::string_view t, Arg a) { error(t, "{}", a); }, kSink, 0},
        {"velmor_broadcaster::capture=debug", [](std::string_view t, Arg a) { debug(t, "{}", a); }, kCapture, 1},
        {"warn", [](std::string_view t, Arg a) { info(t, "{}", a); }, "a_target_of_the_callers", 0},
        {"a_target_of_the_callers", [](std::string_view t, Arg a) { debug(t, "{}", a); }, "a_target_of_the_callers", 1},
        // A target already used follows a new filter: the same ones again, swapped.
        {"warn", [](std::string_view t, Arg a) { info(t, "{}", a); }, kRun, 0},
        {"info,velmor_broadcaster::net=debug", [](std::string_view t, Arg a) { debug(t, "{}", a); }, kNet, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "directives \"" << c.directives << "\", target " << c.target);
        std::ostringstream lines;
        init(Filter::parse(c.directives), std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
        std::atomic<int> formatted = 0;
        c.write(c.target, Counted{&formatted});
        EXPECT_EQ(formatted.load(), c.formatted);
        EXPECT_EQ(lines.str().find("counted") != std::string::npos, c.formatted == 1) << lines.str();
        init(Filter::parse("info"), Style::never);  // before `lines` goes
    }
}

// Four threads log to three targets that no one has used before, all at the same time. loud and
// loud::below fall under info, while quiet is set to warn. That gives 2 × 4 × 100 = 800 formatted
// records and 800 lines, none of them from quiet.
TEST_F(LogLineTest, ThreadsMeetingNewTargetsShareOneLoggerEach) {
    init(Filter::parse("info,log_test::quiet=warn"), std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    constexpr std::string_view kTargets[] = {"log_test::loud", "log_test::quiet", "log_test::loud::below"};
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::atomic<int> formatted = 0;
    std::vector<const spdlog::logger*> found[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                for (const std::string_view target : kTargets) info(target, "{} {}", t, Counted{&formatted});
            }
            // After the writes, each thread records the logger it gets for each target, in the
            // same order of targets.
            for (const std::string_view target : kTargets) found[t].push_back(&logger(target));
        });
    }
    for (auto& th : threads) th.join();
    // The same pointers in the same order mean that every thread got one logger object per target.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(found[t], found[0]);
    // Two targets let info through, one does not.
    EXPECT_EQ(formatted.load(), 2 * kThreads * kRounds);
    std::istringstream in(lines_.str());
    int quiet = 0;
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) quiet += line.find("log_test::quiet]") != std::string::npos;
    EXPECT_EQ(lines, 2 * kThreads * kRounds);
    EXPECT_EQ(quiet, 0);
}

// Four threads each write 200 lines of 200 characters. Each of the 800 lines must match the whole
// layout, so any interleaving breaks the match or the count. The 20 characters after the bracket
// are the timestamp.
TEST_F(LogLineTest, LinesFromSeveralThreadsStayWhole) {
    init(Filter::parse("info"), std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    const std::string payload(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) info(kNet, "thread {} {}", t, payload);
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(lines_.str());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_THAT(line, ::testing::MatchesRegex(R"(\[.{20} INFO  velmor_broadcaster::net\] thread [0-3] x{200})"));
    }
    EXPECT_EQ(count, 800);
}

// What the program's own stderr logger writes, with the style given.
std::string stderr_line(Style style) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file), STDERR_FILENO);
    init(Filter::parse("info"), style);
    warn(kRun, "styled");
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Set back to uncoloured stderr logging before returning, so later lines do not carry the
    // style under test.
    init(Filter::parse("info"), Style::never);
    std::rewind(file);
    std::string out;
    char buf[256];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, file)) out.append(buf, n);
    std::fclose(file);
    return out;
}

TEST(LogStyleTest, ColourOnlyOnTheLevelAndOnlyWhenAsked) {
    // Standard error is a file here, so "auto" means no colour.
    EXPECT_THAT(stderr_line(Style::never), ::testing::EndsWith(" WARN  velmor_broadcaster] styled\n"));
    EXPECT_THAT(stderr_line(Style::automatic), ::testing::EndsWith(" WARN  velmor_broadcaster] styled\n"));
    // Only "always" adds escape sequences; the regex allows one or more of them before the level
    // name and a reset right after it.
    const std::string coloured = stderr_line(Style::always);
    // The escape sequences surround the level name alone: "ESC[33mESC[1mWARN ESC[m".
    EXPECT_THAT(coloured, ::testing::MatchesRegex("\\[.{20} (\x1b\\[[0-9;]+m)+WARN \x1b\\[m velmor_broadcaster\\] styled\n"));
}

}  // namespace
}  // namespace velmor::log
