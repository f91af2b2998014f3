// The silence alarm over runs of seconds: when it warns, when it says the signal is back, and
// the count of silent seconds the service status shows.

#include "stream/silence.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <optional>
#include <vector>

namespace velmor::stream {

// Failures show the news as the log would.
void PrintTo(const SilenceNews& news, std::ostream* os) { *os << news.text(); }

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using Kind = SilenceNews::Kind;

struct Second {
    std::vector<double> peaks;
    std::uint64_t seconds;
    std::optional<SilenceNews> news;
    std::uint64_t silent_after;
};

struct Case {
    const char* what;
    std::uint64_t warn_after;
    std::vector<Second> seconds;
};

const std::vector<double> kQuiet = {-70.0, -kInf};
const std::vector<double> kOneLoud = {-70.0, -12.0};

TEST(SilenceWatch, WarnsOncePerSilenceAndSaysWhenTheSignalIsBack) {
    const Case cases[] = {
        {"warns when the silence reaches the time given, once, and says when it ends",
         3,
         {{kQuiet, 1, std::nullopt, 1},
          {kQuiet, 1, std::nullopt, 2},
          {kQuiet, 1, SilenceNews{Kind::went_silent, 3}, 3},
          {kQuiet, 1, std::nullopt, 4},
          {kOneLoud, 1, SilenceNews{Kind::signal_back, 4}, 0},
          {kOneLoud, 1, std::nullopt, 0}}},
        {"a silence shorter than the time given says nothing, and the count starts again",
         3,
         {{kQuiet, 1, std::nullopt, 1},
          {kQuiet, 1, std::nullopt, 2},
          {kOneLoud, 1, std::nullopt, 0},
          {kQuiet, 1, std::nullopt, 1},
          {kQuiet, 1, std::nullopt, 2},
          {kQuiet, 1, SilenceNews{Kind::went_silent, 3}, 3}}},
        {"off: no news, the count still runs",
         0,
         {{kQuiet, 1, std::nullopt, 1},
          {kQuiet, 1, std::nullopt, 2},
          {kQuiet, 1, std::nullopt, 3},
          {kOneLoud, 1, std::nullopt, 0}}},
        {"seconds the reader missed count too",
         5,
         {{kQuiet, 1, std::nullopt, 1}, {kQuiet, 4, SilenceNews{Kind::went_silent, 5}, 5}, {kQuiet, 2, std::nullopt, 7},
          {kOneLoud, 1, SilenceNews{Kind::signal_back, 7}, 0}}},
        {"-60 dBFS itself is signal, anything below it silence",
         1,
         {{{-60.0}, 1, std::nullopt, 0},
          {{-60.001}, 1, SilenceNews{Kind::went_silent, 1}, 1},
          {{-60.0, -kInf}, 1, SilenceNews{Kind::signal_back, 1}, 0}}},
        {"a second again after the warning starts a new silence",
         2,
         {{kQuiet, 1, std::nullopt, 1},
          {kQuiet, 1, SilenceNews{Kind::went_silent, 2}, 2},
          {kOneLoud, 1, SilenceNews{Kind::signal_back, 2}, 0},
          {kQuiet, 1, std::nullopt, 1},
          {kQuiet, 1, SilenceNews{Kind::went_silent, 2}, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SilenceWatch watch(c.warn_after);
        EXPECT_EQ(watch.silent_seconds(), 0u);
        for (std::size_t i = 0; i < c.seconds.size(); ++i) {
            SCOPED_TRACE(i);
            const Second& s = c.seconds[i];
            EXPECT_EQ(watch.feed(s.peaks, s.seconds), s.news);
            EXPECT_EQ(watch.silent_seconds(), s.silent_after);
        }
    }
}

TEST(SilenceNews, Texts) {
    EXPECT_EQ((SilenceNews{Kind::went_silent, 30}.text()),
              "no signal above \xE2\x88\x92"
              "60 dBFS on any channel for 30 s");
    EXPECT_EQ((SilenceNews{Kind::signal_back, 95}.text()),
              "signal back above \xE2\x88\x92"
              "60 dBFS after 95 s");
}

}  // namespace
}  // namespace velmor::stream
