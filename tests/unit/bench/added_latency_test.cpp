#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "added_latency.hpp"

namespace velmor::bench {
namespace {

constexpr double kPeriodUs = 1333;  // 64 frames at 48 kHz, rounded

std::vector<std::uint64_t> cycle_starts(std::size_t n, std::uint64_t first = 1'000'000) {
    std::vector<std::uint64_t> starts;
    for (std::size_t i = 0; i < n; ++i) {
        starts.push_back(first + static_cast<std::uint64_t>(static_cast<double>(i) * kPeriodUs));
    }
    return starts;
}

// Packet `sequence` completed by cycle `sequence + offset`, sent `delay_us` after that cycle began.
PacketArrival sent(const std::vector<std::uint64_t>& starts, std::uint32_t sequence, std::size_t offset,
                   double delay_us) {
    return {sequence, static_cast<double>(starts[sequence + offset]) + delay_us};
}

TEST(AddedLatency, FindsTheCycleThatCompletedEachPacket) {
    const auto starts = cycle_starts(400);
    struct Case {
        std::string what;
        std::vector<PacketArrival> arrivals;
        std::size_t window;
        LatencyFigures expected;  // packets, min, p50, p95, p99, max
    };
    std::vector<PacketArrival> prompt;
    std::vector<PacketArrival> backlog;
    std::vector<PacketArrival> lagging;
    std::vector<PacketArrival> shuffled;
    std::vector<PacketArrival> skipped;
    std::vector<PacketArrival> padded;
    std::vector<PacketArrival> early;
    for (std::uint32_t s = 0; s < 100; ++s) {
        prompt.push_back(sent(starts, s, 7, 100 + s % 3));
        // The first ten packets wait until cycle 12 + 7 and leave back to back; later ones are
        // prompt again. Taking the late ones for prompt ones would say they left before their
        // cycle began.
        backlog.push_back(s < 10 ? PacketArrival{s, static_cast<double>(starts[19]) + 50 + s} : sent(starts, s, 7, 60));
        shuffled.push_back(sent(starts, 99 - s, 7, 40 + 99 - s));
    }
    for (std::uint32_t s = 0; s < 300; ++s) {
        // Packets 150 to 153 leave together after cycle 153 + 7: up to three cycles late.
        lagging.push_back(s >= 150 && s < 154 ? PacketArrival{s, static_cast<double>(starts[160]) + 80}
                                              : sent(starts, s, 7, 80));
        // From packet 150 on, one cycle later: an xrun skipped the capture client once.
        skipped.push_back(sent(starts, s, s < 150 ? 7 : 8, 100));
        // From packet 150 on, one cycle earlier: an underrun sent a padded packet.
        padded.push_back(sent(starts, s, s < 150 ? 8 : 7, 100));
    }
    // Packets that left before the first cycle the source saw cannot be placed.
    early.push_back({0, static_cast<double>(starts[0]) - 500});
    for (std::uint32_t s = 1; s < 100; ++s) early.push_back(sent(starts, s, 0, 200));
    const Case cases[] = {
        {"every packet shortly after its cycle", prompt, kPlacementWindow, {100, 100, 101, 102, 102, 102}},
        {"a backlog at the start, drained back to back", backlog, kPlacementWindow,
         {100, 60, 60, 7 * kPeriodUs + 55, 11 * kPeriodUs + 51, 12 * kPeriodUs + 50}},
        {"the same, placed by windows", backlog, 20,
         {100, 60, 60, 7 * kPeriodUs + 55, 11 * kPeriodUs + 51, 12 * kPeriodUs + 50}},
        {"a stall half-way, placed by windows", lagging, 20, {300, 80, 80, 80, 80, 3 * kPeriodUs + 80}},
        {"arrivals out of order", shuffled, kPlacementWindow, {100, 40, 90, 134, 138, 139}},
        {"the capture side one cycle behind from half-way", skipped, 20, {300, 100, 100, 100, 100, 100}},
        {"the capture side one cycle ahead from half-way", padded, 20, {300, 100, 100, 100, 100, 100}},
        {"one packet before the first cycle", early, kPlacementWindow, {99, 200, 200, 200, 200, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto figures = added_latency(starts, c.arrivals, c.window);
        ASSERT_TRUE(figures.has_value());
        EXPECT_EQ(figures->packets, c.expected.packets);
        EXPECT_NEAR(figures->min_us, c.expected.min_us, 1);
        EXPECT_NEAR(figures->p50_us, c.expected.p50_us, 1);
        EXPECT_NEAR(figures->p95_us, c.expected.p95_us, 1);
        EXPECT_NEAR(figures->p99_us, c.expected.p99_us, 1);
        EXPECT_NEAR(figures->max_us, c.expected.max_us, 1);
    }
}

TEST(AddedLatency, NothingWithoutPacketsAfterTheFirstCycle) {
    const auto starts = cycle_starts(10);
    struct Case {
        std::string what;
        std::vector<std::uint64_t> starts;
        std::vector<PacketArrival> arrivals;
    };
    const Case cases[] = {
        {"no packets", starts, {}},
        {"no cycles", {}, {{0, 2'000'000}}},
        {"all packets before the first cycle", starts, {{0, 10}, {1, 20}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(added_latency(c.starts, c.arrivals), std::nullopt);
    }
}

// A sender that splits each cycle into a burst of datagrams: every full burst is one packet,
// numbered by its cycle, at its last datagram's arrival.
TEST(AddedLatency, BurstsOfDatagramsCountAsOnePacketEach) {
    struct Case {
        std::string what;
        std::vector<double> arrivals_us;
        std::size_t per_cycle;
        std::vector<PacketArrival> expected;
    };
    const Case cases[] = {
        {"one datagram a cycle", {100, 1400, 2800}, 1, {{0, 100}, {1, 1400}, {2, 2800}}},
        {"three a cycle", {100, 101, 102, 1400, 1401, 1402}, 3, {{0, 102}, {1, 1402}}},
        {"two cycles back to back, a cycle late", {100, 101, 102, 103}, 2, {{0, 101}, {1, 103}}},
        {"the window cuts the first burst", {101, 102, 1400, 1401, 1402}, 3, {{1, 1402}}},
        {"a datagram lost keeps the cycles after it", {100, 101, 1400, 1401, 1402, 2800, 2801, 2802}, 3,
         {{1, 1402}, {2, 2802}}},
        {"none a cycle", {100}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = burst_ends(c.arrivals_us, c.per_cycle, 200);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].sequence, c.expected[i].sequence);
            EXPECT_EQ(got[i].arrival_us, c.expected[i].arrival_us);
        }
    }
}

}  // namespace
}  // namespace velmor::bench
