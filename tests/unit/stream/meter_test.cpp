// The sender's per-second figures: what a second holds when it is published, and the slots
// between the sender and the control loop read while they are written (also run under
// ThreadSanitizer, label tsan).

#include "stream/meter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace velmor::stream {
namespace {

using std::chrono::milliseconds;

const util::Instant kStart = util::Instant{} + std::chrono::hours(1);

TEST(SendDelayBuckets, ADelayFallsInTheFirstBucketWhoseBoundItDoesNotExceed) {
    const struct {
        std::int64_t ns;
        std::size_t bucket;
    } cases[] = {
        {-5'000, 0}, {0, 0}, {50'000, 0}, {50'001, 1}, {100'000, 1}, {300'000, 3}, {1'000'000, 4},
        {49'999'999, 9}, {100'000'000, 10}, {100'000'001, 11}, {3'600'000'000'000, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(send_delay_bucket(c.ns), c.bucket);
    }
    EXPECT_EQ(kSendDelayBuckets, 12u);
}

TEST(SendMeter, EachSecondIsPublishedWithItsOwnLevelsAndTheTotalsSoFar) {
    auto slots = std::make_shared<SecondSlots>();
    SendMeter meter(slots, kStart);
    EXPECT_FALSE(slots->latest()) << "nothing before the first second ends";

    // Second 0: two packets, one underrun, two delays.
    meter.levels().peak[0] = 100;
    meter.levels().sum_squares[0] = 5000;
    meter.levels().frames = 128;
    meter.count_sent(2);
    meter.count_underrun();
    meter.add_send_delay(200'000);
    meter.add_send_delay(-10);
    EXPECT_FALSE(meter.advance(kStart + milliseconds(999)));
    EXPECT_FALSE(slots->latest());

    EXPECT_TRUE(meter.advance(kStart + milliseconds(1000)));
    const auto first = slots->latest();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, 0u);
    EXPECT_EQ(first->levels.peak[0], 100);
    EXPECT_EQ(first->levels.sum_squares[0], 5000u);
    EXPECT_EQ(first->levels.frames, 128u);
    SendTotals want;
    want.packets_sent = 2;
    want.underruns = 1;
    want.send_delays[0] = 1;
    want.send_delays[2] = 1;
    want.send_delay_sum_ns = 200'000;
    EXPECT_EQ(first->totals, want);
    EXPECT_EQ(meter.levels().frames, 0u) << "the next second starts from nothing";
    EXPECT_EQ(meter.levels().peak[0], 0);

    // Second 1: quieter; then nothing is sent for two seconds (between sessions), and the next
    // call publishes second 1 and starts second 4.
    meter.levels().peak[0] = 7;
    meter.levels().frames = 64;
    meter.count_sent(1);
    EXPECT_FALSE(meter.advance(kStart + milliseconds(1500)));
    EXPECT_TRUE(meter.advance(kStart + milliseconds(4200)));
    const auto second = slots->latest();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->second, 1u);
    EXPECT_EQ(second->levels.peak[0], 7);
    EXPECT_EQ(second->levels.sum_squares[0], 0u);
    EXPECT_EQ(second->totals.packets_sent, 3u) << "totals run on across seconds";
    EXPECT_EQ(second->totals.since(first->totals).packets_sent, 1u);
    EXPECT_EQ(second->totals.since(first->totals).underruns, 0u);

    EXPECT_FALSE(meter.advance(kStart + milliseconds(4999)));
    EXPECT_TRUE(meter.advance(kStart + milliseconds(5000)));
    EXPECT_EQ(slots->latest()->second, 4u);
}

// Every field of the figures of second s derives from s, so a copy mixed from two seconds
// shows.
SecondFigures figures_of(std::uint64_t s) {
    SecondFigures f;
    f.second = s;
    f.levels.frames = s;
    for (std::size_t c = 0; c < f.levels.peak.size(); ++c) {
        f.levels.peak[c] = static_cast<std::uint16_t>((s * 7 + c) % 32768);
        f.levels.sum_squares[c] = s * 1'000'003 + c;
    }
    f.totals.packets_sent = 3 * s;
    f.totals.underruns = s / 2;
    for (std::size_t i = 0; i < kSendDelayBuckets; ++i) f.totals.send_delays[i] = s + i;
    f.totals.send_delay_sum_ns = s * 250'000;
    return f;
}

TEST(SecondSlots, AReaderGetsWholeSecondsInOrderWhileTheWriterPublishes) {
    // The writer publishes as fast as it can, so the reader is overtaken now and then: what
    // it gets must still be one second whole, never older than the one before.
    constexpr std::uint64_t kSeconds = 20'000;
    SecondSlots slots;
    std::thread writer([&slots] {
        for (std::uint64_t s = 1; s <= kSeconds; ++s) slots.publish(figures_of(s));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uint64_t last = 0;
    std::uint64_t copies = 0;
    std::uint64_t torn = 0;
    while (last < kSeconds && std::chrono::steady_clock::now() < deadline) {
        const std::optional<SecondFigures> got = slots.latest();
        if (!got) continue;
        ++copies;
        const SecondFigures want = figures_of(got->second);
        if (got->levels.peak != want.levels.peak || got->levels.sum_squares != want.levels.sum_squares ||
            got->levels.frames != want.levels.frames || got->totals != want.totals) {
            ++torn;
        }
        EXPECT_GE(got->second, last);
        last = got->second;
    }
    writer.join();
    EXPECT_EQ(torn, 0u) << "of " << copies << " copies";
    EXPECT_EQ(last, kSeconds) << "the reader did not see the last second within the time limit";
    ASSERT_TRUE(slots.latest());
    EXPECT_EQ(slots.latest()->second, kSeconds);
}

}  // namespace
}  // namespace velmor::stream
