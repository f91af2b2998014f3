// The cycle forecast driven as the sender drives it, against simulated JACK cycles on a clock
// of the test's own: steady, jittery, shifted later or earlier by an xrun, with a new period,
// and with packets smaller and larger than a period. What must hold: every packet goes out
// within one poll of the cycle that completed it (after the first cycles, and a few cycles
// after a shift), and the looks stay near one or two per cycle instead of one per poll.

#include "stream/cycle_forecast.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::stream {
namespace {

using namespace std::chrono_literals;
using util::Duration;
using util::Instant;

constexpr Duration kPoll = 500us;
constexpr std::uint32_t kRate = 48000;

Duration cycle_of(std::uint32_t period) {
    return std::chrono::nanoseconds(std::uint64_t{period} * 1'000'000'000 / kRate);
}

struct Arrival {
    Instant at;
    std::uint64_t pushed;  // frames in all once it is in
    std::uint32_t period;
};

struct Scenario {
    std::string name;
    std::uint32_t period = 256;
    std::uint16_t frames = 256;
    int cycles = 400;
    Duration jitter{};       // each cycle late by up to this much, in a fixed pattern
    int change_at = -1;      // from this cycle on:
    Duration shift{};        //   every cycle this much later (negative: earlier)
    std::uint32_t new_period = 0;  //   or this period instead
    int late_every = 0;            // every so many cycles one comes late, the next on time
    Duration late_by{};
    int stall_at = -1;   // the server stalls at this cycle: the cycles due in the stall
    Duration stall{};    //   come back to back at its end, then the pace resumes
};

std::vector<Arrival> arrivals(const Scenario& s) {
    std::vector<Arrival> out;
    Instant grid = Instant{} + 1s;
    std::uint64_t pushed = 0;
    std::uint32_t lcg = 12345;
    for (int k = 0; k < s.cycles; ++k) {
        std::uint32_t period = s.period;
        Duration shift{};
        if (s.change_at >= 0 && k >= s.change_at) {
            if (s.new_period != 0) period = s.new_period;
            shift = s.shift;
        }
        lcg = lcg * 1664525u + 1013904223u;
        Duration late = s.jitter * static_cast<int>(lcg >> 24) / 255;
        if (s.late_every > 0 && k % s.late_every == s.late_every - 1) late += s.late_by;
        pushed += period;
        Instant at = grid + shift + late;
        if (s.stall_at >= 0) {
            const Instant from = Instant{} + 1s + cycle_of(s.period) * s.stall_at;
            if (at >= from && at < from + s.stall) at = std::max(from + s.stall, out.back().at + 50us);
        }
        out.push_back({at, pushed, period});
        grid += cycle_of(period);
    }
    return out;
}

struct Driven {
    std::vector<Duration> latency;  // per packet: its send after the cycle that completed it
    std::vector<int> completing;    // per packet: the index of that cycle
    long wakes = 0;
};

// The sender's wait in miniature, as send_loop does it: a look right after each packet;
// when short of a packet, a sleep until the forecast, else a poll; a look after each wake.
Driven drive(const Scenario& s) {
    const std::vector<Arrival> cycles = arrivals(s);
    const auto pushed_at = [&](Instant t) {
        std::uint64_t p = 0;
        for (const Arrival& a : cycles) {
            if (a.at > t) break;
            p = a.pushed;
        }
        return p;
    };
    const auto period_at = [&](Instant t) {
        std::uint32_t p = s.period;
        for (const Arrival& a : cycles) {
            if (a.at > t) break;
            p = a.period;
        }
        return p;
    };
    const auto sent = [&](Driven& run, std::uint64_t taken, Instant t) {
        const auto it = std::find_if(cycles.begin(), cycles.end(), [&](const Arrival& a) { return a.pushed >= taken; });
        run.completing.push_back(static_cast<int>(it - cycles.begin()));
        run.latency.push_back(t - it->at);
    };

    CycleForecast forecast(kPoll);
    Driven run;
    Instant t = cycles.front().at - 3ms;
    std::uint64_t taken = 0;
    while (taken + s.frames <= cycles.back().pushed) {
        std::uint64_t pushed = pushed_at(t);
        if (pushed - taken >= s.frames) {
            taken += s.frames;
            sent(run, taken, t);
            continue;
        }
        forecast.saw(t, pushed, period_at(t), cycle_of(period_at(t)));
        while (true) {
            const auto planned = forecast.when(taken + s.frames);
            const bool asleep = planned && *planned > t;
            t = asleep ? *planned : t + kPoll;
            ++run.wakes;
            pushed = pushed_at(t);
            if (pushed - taken >= s.frames) {
                if (asleep) {
                    forecast.found_as_forecast(*planned, pushed);
                } else {
                    forecast.saw(t, pushed, period_at(t), cycle_of(period_at(t)));
                }
                break;
            }
            forecast.saw(t, pushed, period_at(t), cycle_of(period_at(t)));
        }
        taken += s.frames;
        sent(run, taken, t);
    }
    return run;
}

std::string scenario_name(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

class CycleForecastTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(CycleForecastTest, EachPacketWithinAPollOfItsCycleAtAboutOneLookPerCycle) {
    const Scenario& s = GetParam();
    const Driven run = drive(s);
    ASSERT_FALSE(run.latency.empty());
    int worst = -1;
    for (std::size_t i = 0; i < run.latency.size(); ++i) {
        const int cycle = run.completing[i];
        if (cycle < 5) continue;  // the first cycles place the forecast
        if (s.change_at >= 0 && cycle >= s.change_at && cycle < s.change_at + 10) continue;
        ASSERT_GE(run.latency[i], Duration::zero());
        if (run.latency[i] > kPoll + s.jitter) {
            worst = static_cast<int>(i);
            ADD_FAILURE() << "packet " << i << " (cycle " << cycle << ") went out "
                          << std::chrono::duration_cast<std::chrono::microseconds>(run.latency[i]).count()
                          << " us after its cycle";
            break;
        }
    }
    EXPECT_EQ(worst, -1);
    // Polling alone would look about cycle / poll times a cycle (10 at a period of 256).
    const double per_cycle = static_cast<double>(run.wakes) / s.cycles;
    EXPECT_LE(per_cycle, 2.0) << run.wakes << " wakes over " << s.cycles << " cycles";
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, CycleForecastTest,
    ::testing::Values(Scenario{.name = "steady"},
                      Scenario{.name = "period64", .period = 64, .frames = 64, .cycles = 1000},
                      Scenario{.name = "jitter", .jitter = 300us},
                      Scenario{.name = "xrunLater", .change_at = 150, .shift = 1700us},
                      Scenario{.name = "oneLateNowAndThen", .late_every = 23, .late_by = 3ms},
                      Scenario{.name = "manyLate", .period = 64, .frames = 64, .cycles = 1000, .late_every = 4,
                               .late_by = 900us},
                      Scenario{.name = "stall", .change_at = 150, .stall_at = 150, .stall = 20ms},
                      Scenario{.name = "stall64", .period = 64, .frames = 64, .cycles = 1000, .change_at = 150,
                               .stall_at = 150, .stall = 20ms},
                      Scenario{.name = "movedEarlier", .change_at = 150, .shift = -2300us},
                      Scenario{.name = "newPeriod", .change_at = 150, .new_period = 128},
                      Scenario{.name = "sixteenPacketsPerCycle", .period = 1024, .frames = 64, .cycles = 200},
                      Scenario{.name = "threeCyclesPerPacket", .period = 64, .frames = 192, .cycles = 900},
                      Scenario{.name = "unevenPackets", .period = 256, .frames = 480, .cycles = 600}),
    scenario_name);

TEST(CycleForecast, NothingToForecastWithoutAPlacedCycleOrAPeriod) {
    CycleForecast forecast(kPoll);
    const Instant t0 = Instant{} + 1s;
    EXPECT_FALSE(forecast.when(256));
    forecast.saw(t0, 0, 256, cycle_of(256));
    EXPECT_FALSE(forecast.when(256)) << "no cycle seen yet";
    // Frames that came during a long sleep: when they arrived is not known.
    forecast.saw(t0 + 20ms, 256, 256, cycle_of(256));
    EXPECT_FALSE(forecast.when(512));
    // Frames found by a poll are placed between the two looks.
    forecast.saw(t0 + 20ms + kPoll, 512, 256, cycle_of(256));
    ASSERT_TRUE(forecast.when(768));
    EXPECT_GT(*forecast.when(768), t0 + 20ms + cycle_of(256));
    EXPECT_LE(*forecast.when(768), t0 + 20ms + kPoll + cycle_of(256));
    // Two cycles further needs one cycle more.
    EXPECT_EQ(*forecast.when(1024) - *forecast.when(768), cycle_of(256));
    // An unknown period: poll.
    forecast.saw(t0 + 21ms, 512, 0, Duration::zero());
    EXPECT_FALSE(forecast.when(768));
}

}  // namespace
}  // namespace velmor::stream
