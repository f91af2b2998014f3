// The channels' rings in step: their sizing for a JACK period, and whole-frame drops that
// keep every channel aligned whatever the sender does between two channels' pushes.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "capture/channel_rings.hpp"

namespace velmor::capture {
namespace {

TEST(RingCapacity, EightPacketsAndAtLeastFourPeriods) {
    const struct {
        std::uint16_t frames_per_packet;
        std::uint32_t period;
        std::uint64_t capacity;
    } cases[] = {
        {480, 1024, 4096},     // the default stack and the mixer's usual packet
        {480, 256, 3840},      // packets rule
        {64, 1024, 4096},      // small packets at the default quantum: periods rule
        {128, 2048, 8192},     //
        {64, 8192, 32768},     // a power-saving desktop
        {1, 1024, 4096},       // one frame per packet
        {65535, 8192, 524280}, // the largest packet
        {0, 1024, 0},          // no packet can be sent: no room
        {64, 0, 512},          // a period JACK did not tell
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frames_per_packet << " frames per packet, period " << c.period);
        EXPECT_EQ(ring_capacity(c.frames_per_packet, c.period), c.capacity);
    }
}

TEST(RingCapacity, APeriodFitsWhileTwoOfItDo) {
    const struct {
        std::uint64_t capacity;
        std::uint32_t period;
        bool fits;
    } cases[] = {
        {4096, 1024, true}, {4096, 2048, true}, {4096, 2049, false}, {4096, 4096, false},
        {1024, 256, true},  {1024, 2048, false}, {0, 1, false},     {512, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", period " << c.period);
        EXPECT_EQ(period_fits(c.capacity, c.period), c.fits);
    }
}

// A session's rings driven deterministically: every channel carries the same signal (the
// frame's number), the sender takes whole frames as the packetizer does, and what comes out
// must be the same in every channel, frame by frame.
class Session {
public:
    Session(std::size_t channels, std::uint64_t capacity) {
        for (std::size_t ch = 0; ch < channels; ++ch) {
            auto [p, c] = make_sample_ring(capacity);
            producers_.push_back(std::move(p));
            consumers_.push_back(std::move(c));
        }
    }

    // One JACK cycle of `frames`; `between(ch)` runs right before channel ch is pushed.
    std::uint64_t cycle(std::uint32_t frames, const std::function<void(std::size_t)>& between = {}) {
        buffer_.resize(frames);
        for (std::uint32_t f = 0; f < frames; ++f) buffer_[f] = static_cast<float>(next_++);
        return push_frames(std::span<SampleProducer>(producers_), frames, [&](std::size_t ch) {
            if (between) between(ch);
            return buffer_.data();
        });
    }

    // One packet's worth taken as the sender takes it: the frames every ring holds, at most
    // `frames`, the same count from each; returns how many (the rest would be padding).
    std::uint64_t take(std::uint64_t frames) {
        const std::uint64_t n = std::min(frames, frames_available(std::span<SampleConsumer>(consumers_)));
        for (std::size_t ch = 0; ch < consumers_.size(); ++ch) {
            const SampleBlock block = consumers_[ch].peek(n);
            EXPECT_EQ(block.size(), n) << "channel " << ch;
            std::vector<float> got(block.size());
            block.copy_to(got.data());
            if (ch == 0) {
                first_.assign(got.begin(), got.end());
                taken_.insert(taken_.end(), got.begin(), got.end());
            } else {
                EXPECT_EQ(got, first_) << "channel " << ch << " is shifted against channel 0";
                aligned_ = aligned_ && got == first_;
            }
            consumers_[ch].consume(block.size());
        }
        return n;
    }
    void drain() {
        while (take(64) != 0) {
        }
    }

    [[nodiscard]] bool aligned() const { return aligned_; }
    [[nodiscard]] const std::vector<float>& taken() const { return taken_; }
    std::vector<SampleConsumer>& consumers() { return consumers_; }

private:
    std::vector<SampleProducer> producers_;
    std::vector<SampleConsumer> consumers_;
    std::vector<float> buffer_, first_, taken_;
    std::uint64_t next_ = 0;
    bool aligned_ = true;
};

TEST(ChannelRings, AFullRingDropsTheSameFramesFromEveryChannel) {
    // Capacity 4096, cycles of 1024: the fifth cycle without a drain finds no room and is
    // dropped whole; what the rings kept is the oldest four cycles in every channel.
    Session s(3, 4096);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.cycle(1024), 0u);
    EXPECT_EQ(s.cycle(1024), 3u * 1024);
    s.take(100);  // room for 100 frames: the next cycle keeps its oldest 100
    EXPECT_EQ(s.cycle(1024), 3u * (1024 - 100));
    s.drain();
    EXPECT_TRUE(s.aligned());
    // Frames 0 to 4095 (the first four cycles), then the oldest 100 of the sixth cycle.
    std::vector<float> expected;
    for (int f = 0; f < 4096; ++f) expected.push_back(static_cast<float>(f));
    for (int f = 5 * 1024; f < 5 * 1024 + 100; ++f) expected.push_back(static_cast<float>(f));
    EXPECT_EQ(s.taken(), expected);
}

TEST(ChannelRings, TheSenderRunningBetweenTwoChannelsPushesShiftsNothing) {
    // The case a ring-by-ring drop gets wrong: the rings are full, and the sender takes a
    // packet after channel 0 was refused its samples but before channel 1 is pushed. Channel 1
    // must not take the frames channel 0 dropped.
    Session s(2, 1024);
    EXPECT_EQ(s.cycle(1024), 0u);
    EXPECT_EQ(s.cycle(1024, [&](std::size_t ch) {
        if (ch == 1) s.take(64);
    }), 2u * 1024);
    // A late cycle: the sender takes what is there, fewer frames than a packet, and pads.
    s.drain();
    EXPECT_EQ(s.cycle(1024, [&](std::size_t ch) {
        if (ch == 1) {
            EXPECT_EQ(s.take(64), 0u);  // channel 0 has the cycle, channel 1 not yet
        }
    }), 0u);
    EXPECT_EQ(s.take(1000), 1000u);
    EXPECT_EQ(s.take(64), 24u);  // padded with 40 frames of silence in every channel
    // Overflow and drains in every order over many cycles.
    for (int i = 0; i < 200; ++i) {
        (void)s.cycle(1024, [&, i](std::size_t ch) {
            if (ch == static_cast<std::size_t>(i % 2)) s.take(static_cast<std::uint64_t>(64 * (i % 7)));
        });
        if (i % 3 == 0) s.take(700);
    }
    s.drain();
    EXPECT_TRUE(s.aligned());
    // Frames leave in the order they came, with gaps only where whole frames were dropped.
    for (std::size_t i = 1; i < s.taken().size(); ++i) ASSERT_LT(s.taken()[i - 1], s.taken()[i]) << i;
}

TEST(ChannelRings, ANullBufferIsSilenceAndKeepsTheChannelInStep) {
    auto [p0, c0] = make_sample_ring(8);
    auto [p1, c1] = make_sample_ring(8);
    std::vector<SampleProducer> producers;
    producers.push_back(std::move(p0));
    producers.push_back(std::move(p1));
    const float cycle[3] = {1, 2, 3};
    EXPECT_EQ(push_frames(std::span<SampleProducer>(producers), 3,
                          [&](std::size_t ch) { return ch == 0 ? cycle : static_cast<const float*>(nullptr); }),
              0u);
    std::vector<SampleConsumer> consumers;
    consumers.push_back(std::move(c0));
    consumers.push_back(std::move(c1));
    EXPECT_EQ(frames_available(std::span<SampleConsumer>(consumers)), 3u);
    float out[3];
    EXPECT_EQ(consumers[1].pop(out), 3u);
    EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{0, 0, 0}));
}

TEST(ChannelRings, NoChannelsNoFrames) {
    EXPECT_EQ(frames_available({}), 0u);
    EXPECT_EQ(push_frames({}, 64, [](std::size_t) { return static_cast<const float*>(nullptr); }), 0u);
}

}  // namespace
}  // namespace velmor::capture
