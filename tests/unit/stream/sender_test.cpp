// The audio sender and the stats line, against real sockets: a loopback UDP peer, or a Unix
// datagram pair where a full queue stands in for a mixer that cannot be reached.

#include "stream/sender.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "manual_wait.hpp"
#include "queue_pair.hpp"
#include "stream/stats.hpp"
#include "filled_rings.hpp"
#include "udp_peer.hpp"

namespace velmor::stream {
namespace {

using namespace std::chrono_literals;
using test::Datagram;
using ::testing::ElementsAre;
namespace tag = net::tag;

constexpr net::SessionId kSession = 0x01020304;
const Datagram kSessionBytes = {0x04, 0x03, 0x02, 0x01};

using test::empty_rings;
using test::rings_with;

Datagram session_field(const Datagram& d) { return Datagram(d.begin() + 1, d.begin() + 5); }

std::vector<std::int16_t> samples_of(const Datagram& audio) {
    std::vector<std::int16_t> out;
    for (std::size_t at = net::kAudioHeaderBytes; at + 1 < audio.size(); at += 2) out.push_back(test::le16s(audio, at));
    return out;
}

class SendLoopTest : public ::testing::Test {
protected:
    void SetUp() override { test::log_lines().clear(); }
};

TEST_F(SendLoopTest, WaitsForEveryChannelThenPadsTheSameFramesInEveryChannel) {
    // C = 2, F = 4: ring 1 holds 6 samples, ring 2 holds 2 and gets no more.
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    auto consumers = rings_with({{0.5f, 0.25f, -0.25f, 1.0f, 0.75f, 0.125f}, {-1.0f, 0.5f}});

    test::ManualWait clock;
    util::SessionFlag flag;
    clock.on_step([&](std::chrono::nanoseconds t) {
        if (t >= 110ms) flag.clear();
    });
    SendTiming timing;
    timing.wait = &clock;
    SendCounters counters;

    ASSERT_EQ(send_loop(tx.get(), kSession, 2, 4, std::move(consumers), flag, counters, timing), StreamEnd::flag_cleared);

    const auto packets = peer.drain(50ms);
    ASSERT_EQ(packets.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].size(), 10u + 2 * 2 * 4);
        EXPECT_EQ(packets[i][0], tag::AUDIO);
        EXPECT_EQ(session_field(packets[i]), kSessionBytes);
        EXPECT_EQ(test::le32(packets[i], 5), i);  // the sequence starts at 0
        EXPECT_EQ(packets[i][9], 2);
    }
    // After the 50-ms wait for channel 2: the two frames both channels have, then two frames
    // of silence in both.
    EXPECT_THAT(samples_of(packets[0]), ElementsAre(16383, -32767, 8191, 16383, 0, 0, 0, 0));
    // After another wait: silence. Channel 1's other samples wait for channel 2's.
    EXPECT_THAT(samples_of(packets[1]), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(counters.packets_sent.load(), 2u);
    EXPECT_EQ(counters.underruns.load(), 2u);
    EXPECT_TRUE(test::log_messages().empty());
}

// Three channels carry the same signal, each frame's number, through JACK cycles of 100
// frames and packets of 64, with a late cycle (a packet padded half-way), a burst of cycles
// that overflows the rings, and a cycle whose last channel comes late. Whatever was dropped or padded, every packet must hold the
// same frames in every channel, and the frames that arrive come in order.
TEST_F(SendLoopTest, OverflowAndUnderrunLeaveNoChannelShiftedAgainstAnother) {
    constexpr std::size_t kChannels = 3;
    constexpr std::uint32_t kCycle = 100;
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    std::vector<capture::SampleProducer> producers;
    std::vector<capture::SampleConsumer> consumers;
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        auto [p, c] = capture::make_sample_ring(256);
        producers.push_back(std::move(p));
        consumers.push_back(std::move(c));
    }
    std::uint32_t frame = 2;  // frames 0 and 1 would convert to 0, the padding
    std::uint64_t dropped = 0, pushed = 0;
    std::vector<float> cycle(kCycle);
    const auto push_cycle = [&] {
        for (float& s : cycle) s = static_cast<float>(frame++) / 32768.0f;
        dropped += capture::push_frames(std::span(producers), kCycle, [&](std::size_t) { return cycle.data(); });
        pushed += kCycle * kChannels;
    };

    test::ManualWait clock;
    util::SessionFlag flag;
    clock.on_step([&](std::chrono::nanoseconds t) {
        const auto at = [&](std::chrono::microseconds when) { return t == std::chrono::nanoseconds(when); };
        if (at(500us) || at(10ms)) push_cycle();  // 200 frames: three packets and 8 frames
        // The next cycle is late: the 8 frames go out padded (an underrun) at about 60 ms.
        if (at(100ms)) {
            for (int i = 0; i < 4; ++i) push_cycle();  // 400 frames into rings of 256: overflow
        }
        if (at(150ms) || at(160ms)) push_cycle();
        // A cycle whose last channel comes late: the packet padded meanwhile must not take the
        // earlier channels' frames without the last one's.
        if (at(250ms)) {
            for (float& s : cycle) s = static_cast<float>(frame++) / 32768.0f;
            for (std::size_t ch = 0; ch + 1 < kChannels; ++ch) ASSERT_EQ(producers[ch].push(std::span<const float>(cycle)), kCycle);
        }
        if (at(320ms)) {
            ASSERT_EQ(producers[kChannels - 1].push(std::span<const float>(cycle)), kCycle);
            pushed += kCycle * kChannels;
        }
        if (t >= 400ms) flag.clear();
    });
    SendTiming timing;
    timing.wait = &clock;
    SendCounters counters;
    ASSERT_EQ(send_loop(tx.get(), kSession, kChannels, 64, std::move(consumers), flag, counters, timing),
              StreamEnd::flag_cleared);

    EXPECT_EQ(dropped, (400u - 256u) * kChannels) << "whole frames, the same in every channel";
    EXPECT_GE(counters.underruns.load(), 1u);
    std::int16_t last = 0;
    std::uint64_t real = 0;
    for (const auto& packet : peer.drain(50ms)) {
        const auto samples = samples_of(packet);
        ASSERT_EQ(samples.size(), 64u * kChannels);
        for (std::size_t f = 0; f < 64; ++f) {
            const std::int16_t s = samples[f * kChannels];
            for (std::size_t ch = 1; ch < kChannels; ++ch) {
                ASSERT_EQ(samples[f * kChannels + ch], s) << "frame " << f << " of packet " << test::le32(packet, 5);
            }
            if (s == 0) continue;
            ASSERT_GT(s, last);
            last = s;
            ++real;
        }
    }
    EXPECT_EQ(real * kChannels, pushed - dropped) << "every frame kept in the rings was sent";
}

TEST_F(SendLoopTest, APeriodLongerThanTheWaitLimitStretchesIt) {
    // No samples for a second: a packet of silence each time the wait limit runs out. The
    // limit is one and a half periods, and never less than 50 ms, so that the wait for the next
    // cycle pads nothing even when the cycle comes a little late on a busy machine.
    const struct {
        std::uint32_t period;  // 0: not watched
        std::size_t packets;
    } cases[] = {{0, 20}, {1024, 20}, {1600, 20}, {2048, 15}, {2400, 13}, {4096, 7}, {8192, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        test::UdpPeer peer;
        const util::Fd tx = test::connected_socket(peer.port());
        test::ManualWait clock;
        util::SessionFlag flag;
        clock.on_step([&](std::chrono::nanoseconds t) {
            if (t > 1000ms) flag.clear();
        });
        SendTiming timing;
        timing.wait = &clock;
        SendCounters counters;
        capture::CaptureWatch watch;
        if (c.period != 0) {
            watch = {.ring_capacity = 1 << 20,
                     .period = std::make_shared<std::atomic<std::uint32_t>>(c.period),
                     .sample_rate = 48000, .wake = {}, .rates = {}};
        }
        ASSERT_EQ(send_loop(tx.get(), kSession, 1, 8, empty_rings(1), flag, counters, timing, watch),
                  StreamEnd::flag_cleared);
        EXPECT_EQ(peer.drain(50ms).size(), c.packets);
        EXPECT_EQ(counters.underruns.load(), c.packets);
    }
}

TEST(WaitLimit, OneAndAHalfPeriodsButNeverLessThanFiftyMilliseconds) {
    using std::chrono::microseconds;
    const struct {
        std::uint32_t period, rate;
        microseconds limit;
    } cases[] = {
        {256, 48000, 50000us},   {1024, 48000, 50000us},  {1600, 48000, 50000us},  {1601, 48000, 50031us},
        {2048, 48000, 63999us},  {2400, 48000, 75000us},  {4096, 48000, 127999us}, {8192, 48000, 255999us},
        {8192, 96000, 127999us}, {4096, 0, 50000us},  // no rate known: no stretching
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.period << " frames at " << c.rate << " Hz");
        EXPECT_EQ(wait_limit_for(50000us, c.period, c.rate), c.limit);
    }
}

TEST_F(SendLoopTest, APeriodTheRingsNoLongerFitEndsTheSessionWithAWarning) {
    // Rings of 4096 samples carry periods up to 2048 frames: the quantum doubling from 1024 is
    // ridden out, a period of 4096 ends the session so that the next one has rings that fit.
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    auto period = std::make_shared<std::atomic<std::uint32_t>>(1024);
    test::ManualWait clock;
    util::SessionFlag flag;
    clock.on_step([&](std::chrono::nanoseconds t) {
        if (t >= 100ms && t < 300ms) period->store(2048);
        if (t >= 300ms) period->store(4096);
        if (t >= 1000ms) flag.clear();
    });
    SendTiming timing;
    timing.wait = &clock;
    SendCounters counters;
    const capture::CaptureWatch watch{.ring_capacity = 4096, .period = period, .sample_rate = 48000, .wake = {}, .rates = {}};
    EXPECT_EQ(send_loop(tx.get(), kSession, 2, 64, empty_rings(2, 4096), flag, counters, timing, watch),
              StreamEnd::capture_outgrown);
    // Ended at the first look after the change, within one wait limit of 2048 frames (64 ms),
    // after a packet each limit until then.
    EXPECT_GE(clock.elapsed(), 300ms);
    EXPECT_LT(clock.elapsed(), 364ms);
    EXPECT_GE(peer.drain(50ms).size(), 5u);
    EXPECT_THAT(test::log_messages(),
                ElementsAre("JACK period of 4096 frames no longer fits the rings of 4096 samples: reopening the capture"));
}

// The JACK callback pushes channel 1's period before channel 2's: a sender that looks while a
// cycle is half-done must wait for channel 2 instead of padding it with zeros, which would
// leave channel 2 behind channel 1 from then on.
TEST_F(SendLoopTest, ACycleHalfDoneIsWaitedForNotPadded) {
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    auto [p1, c1] = capture::make_sample_ring(64);
    auto [p2, c2] = capture::make_sample_ring(64);
    for (float s : {0.5f, 0.25f, -0.25f, 1.0f}) ASSERT_TRUE(p1.push(s));
    ASSERT_TRUE(p2.push(-1.0f));
    std::vector<capture::SampleConsumer> consumers;
    consumers.push_back(std::move(c1));
    consumers.push_back(std::move(c2));

    test::ManualWait clock;
    util::SessionFlag flag;
    bool pushed = false;
    clock.on_step([&](std::chrono::nanoseconds t) {
        // The rest of the cycle's channel 2 arrives a little later, well within the wait limit.
        if (t >= 300us && !pushed) {
            for (float s : {0.5f, 0.125f, 0.75f}) EXPECT_TRUE(p2.push(s));
            pushed = true;
        }
        if (t >= 1ms) flag.clear();
    });
    SendTiming timing;
    timing.wait = &clock;
    SendCounters counters;

    ASSERT_EQ(send_loop(tx.get(), kSession, 2, 4, std::move(consumers), flag, counters, timing), StreamEnd::flag_cleared);

    const auto packets = peer.drain(50ms);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_THAT(samples_of(packets[0]), ElementsAre(16383, -32767, 8191, 16383, -8191, 4095, 32767, 24575));
    EXPECT_EQ(counters.underruns.load(), 0u);
}

TEST_F(SendLoopTest, WithoutSamplesSendsSilenceEvery50msAndCountsUnderruns) {
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    test::ManualWait clock;
    util::SessionFlag flag;
    clock.on_step([&](std::chrono::nanoseconds t) {
        if (t > 1000ms) flag.clear();  // during the wait for the 21st packet
    });
    SendTiming timing;
    timing.wait = &clock;
    SendCounters counters;

    ASSERT_EQ(send_loop(tx.get(), kSession, 3, 8, empty_rings(3), flag, counters, timing), StreamEnd::flag_cleared);

    const auto packets = peer.drain(50ms);
    ASSERT_EQ(packets.size(), 20u);  // one per 50 ms over one second, none after the flag
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(packets[i].size(), 10u + 2 * 3 * 8);
        EXPECT_EQ(test::le32(packets[i], 5), i);
        EXPECT_EQ(samples_of(packets[i]), std::vector<std::int16_t>(24, 0));
    }
    EXPECT_EQ(counters.underruns.load(), 20u);
    EXPECT_EQ(counters.packets_sent.load(), 20u);
}

TEST_F(SendLoopTest, RidesOutAnOutageWithOneWarningAndEndsWhenTheMixerAnswersAgain) {
    test::QueuePair link;
    test::ManualWait clock;
    util::SessionFlag flag;
    bool drained = false;
    std::vector<Datagram> before_return;
    clock.on_step([&](std::chrono::nanoseconds t) {
        // The queue fills after a few packets; from then on every send fails. At 2 s the
        // "mixer" is back: its queue is emptied.
        if (t >= 2000ms && !drained) {
            before_return = link.drain();
            drained = true;
        }
        if (t >= 10s) flag.clear();  // only if the restart were never noticed
    });
    SendTiming timing;
    timing.wait = &clock;
    SendCounters counters;

    const auto result = send_loop(link.sender.get(), kSession, 1, 4, empty_rings(1), flag, counters, timing);

    EXPECT_EQ(result, StreamEnd::mixer_restarted);
    EXPECT_THAT(test::log_messages(),
                ElementsAre("audio send: mixer unreachable (Resource temporarily unavailable (os error 11)), dropping "
                            "packets silently until it returns",
                            "audio send: mixer reachable again — triggering re-register"));
    // The packets that got through before the outage count from 0; the sequence went on
    // counting the dropped ones, so the packet that ended the session comes after a gap.
    ASSERT_FALSE(before_return.empty());
    for (std::uint32_t i = 0; i < before_return.size(); ++i) EXPECT_EQ(test::le32(before_return[i], 5), i);
    const auto last = link.drain();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(test::le32(last[0], 5), counters.underruns.load() - 1);
    EXPECT_GT(test::le32(last[0], 5), before_return.size());
    // The send that showed the mixer back is not counted.
    EXPECT_EQ(counters.packets_sent.load(), before_return.size());
}

TEST_F(SendLoopTest, ClosedMixerPortEndsTheSessionForReRegistration) {
    // A real loopback link: the closed port answers with ICMP port-unreachable, reported as
    // a refused send; the send after it succeeds again.
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    util::SessionFlag flag;
    SendTiming timing;
    timing.wait_limit = 2ms;
    SendCounters counters;
    std::atomic<bool> done{false};
    std::optional<StreamEnd> result;
    std::thread sender([&] {
        result = send_loop(tx.get(), kSession, 1, 16, empty_rings(1), flag, counters, timing);
        done = true;
    });
    const auto first = peer.receive(2000ms);
    peer.close();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    flag.clear();
    sender.join();

    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(test::le32(*first, 5), 0u);
    ASSERT_TRUE(done.load());
    EXPECT_EQ(result, StreamEnd::mixer_restarted);
    EXPECT_EQ(test::count_messages("audio send: mixer unreachable (Connection refused (os error 111))"), 1);
    EXPECT_EQ(test::count_messages("audio send: mixer reachable again — triggering re-register"), 1);
}

// ---------------------------------------------------------------------------------------
// Following JACK cycles

// A JACK cycle as the callback delivers it: `period` frames pushed into every channel's ring
// at once. Frame n of channel c carries n % 10000 + 10000 c as its 16-bit value.
float frame_value(std::uint64_t frame, std::size_t channel) {
    return (static_cast<float>(frame % 10000 + 10000 * channel) + 0.5f) / 32767.0f;
}

struct CycleCase {
    std::uint32_t period;
    std::uint16_t frames;
    int cycles;
};

class FollowsCyclesTest : public SendLoopTest, public ::testing::WithParamInterface<CycleCase> {};

// The program's wait, counting how often the sender goes to sleep.
class CountingWait final : public CycleWait {
public:
    explicit CountingWait(capture::SenderWake& wake) : wake_(wake) {}
    util::Instant now() override { return std::chrono::steady_clock::now(); }
    void wait(capture::SampleConsumer& ring, std::uint64_t frames, std::uint64_t target, util::Instant deadline) override {
        ++waits;
        wake_.wait(target, deadline, [&] { return ring.available() >= frames; });
    }
    std::atomic<long> waits{0};

private:
    capture::SenderWake& wake_;
};

// JACK cycles on the real clock, from a thread of the test's own that pushes each cycle into
// the rings and wakes the sender as the process callback does. Whatever the packet size against
// the period, every frame goes out once, in order and in the right channel, nothing is padded
// (the wait limit is long: only a lost wake would pad), and the sender sleeps through the
// cycles: it goes to sleep about once per cycle that completes a packet, and never polls.
TEST_P(FollowsCyclesTest, EveryFrameOnceInOrderAndOneSleepPerCompletingCycle) {
    const CycleCase k = GetParam();
    constexpr std::size_t kChannels = 3;
    constexpr std::uint32_t kRate = 48000;
    const auto cycle = std::chrono::nanoseconds(std::uint64_t{k.period} * 1'000'000'000 / kRate);
    const std::size_t expected = std::size_t{k.period} * static_cast<std::size_t>(k.cycles) / k.frames;
    // Cycles that complete at least one packet.
    std::size_t completing = 0;
    for (int c = 1; c <= k.cycles; ++c) {
        const std::uint64_t before = std::uint64_t{k.period} * static_cast<std::uint64_t>(c - 1) / k.frames;
        const std::uint64_t after = std::uint64_t{k.period} * static_cast<std::uint64_t>(c) / k.frames;
        completing += after > before ? 1 : 0;
    }

    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    const std::uint64_t capacity = capture::ring_capacity(k.frames, k.period);
    std::vector<capture::SampleProducer> producers;
    std::vector<capture::SampleConsumer> consumers;
    for (std::size_t c = 0; c < kChannels; ++c) {
        auto [p, q] = capture::make_sample_ring(capacity);
        producers.push_back(std::move(p));
        consumers.push_back(std::move(q));
    }
    const capture::CaptureWatch watch{.ring_capacity = capacity,
                                      .period = std::make_shared<std::atomic<std::uint32_t>>(k.period),
                                      .sample_rate = kRate,
                                      .wake = std::make_shared<capture::SenderWake>(), .rates = {}};
    util::SessionFlag flag;
    SendCounters counters;
    CountingWait counting(*watch.wake);
    SendTiming timing;
    timing.wait_limit = 2s;
    timing.wait = &counting;
    std::optional<StreamEnd> end;
    std::thread sender([&] {
        end = send_loop(tx.get(), kSession, kChannels, k.frames, std::move(consumers), flag, counters, timing, watch);
    });

    std::thread callback([&] {
        std::vector<std::vector<float>> buffers(kChannels, std::vector<float>(k.period));
        std::uint64_t pushed = 0;
        const auto start = std::chrono::steady_clock::now() + 5ms;
        for (int c = 0; c < k.cycles; ++c) {
            std::this_thread::sleep_until(start + c * cycle);
            for (std::size_t ch = 0; ch < kChannels; ++ch) {
                for (std::uint32_t f = 0; f < k.period; ++f) buffers[ch][f] = frame_value(pushed + f, ch);
            }
            EXPECT_EQ(capture::push_frames(std::span(producers), k.period,
                                           [&](std::size_t ch) { return buffers[ch].data(); }),
                      0u);
            pushed += k.period;
            watch.wake->wake_if_due(pushed);
        }
    });
    std::vector<Datagram> packets;
    while (packets.size() < expected) {
        auto d = peer.receive(5000ms);
        if (!d) break;
        packets.push_back(std::move(*d));
    }
    callback.join();
    flag.clear();
    watch.wake->interrupt();
    sender.join();

    EXPECT_EQ(end, StreamEnd::flag_cleared);
    ASSERT_EQ(packets.size(), expected);
    EXPECT_EQ(counters.packets_sent.load(), expected);
    EXPECT_EQ(counters.underruns.load(), 0u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "packet " << i);
        ASSERT_EQ(test::le32(packets[i], 5), i);
        const auto samples = samples_of(packets[i]);
        ASSERT_EQ(samples.size(), std::size_t{k.frames} * kChannels);
        for (std::size_t f = 0; f < k.frames; ++f) {
            for (std::size_t c = 0; c < kChannels; ++c) {
                const std::uint64_t frame = i * k.frames + f;
                ASSERT_EQ(samples[f * kChannels + c], static_cast<std::int16_t>(frame % 10000 + 10000 * c))
                    << "frame " << f << " channel " << c;
            }
        }
    }
    // One sleep per completing cycle, and the one at the end; a few more for the wake-ups a
    // loaded machine delays past the next cycle.
    EXPECT_LE(counting.waits.load(), static_cast<long>(completing) + 5);
}

INSTANTIATE_TEST_SUITE_P(Cycles, FollowsCyclesTest,
                         ::testing::Values(CycleCase{256, 256, 100},   // a packet per cycle
                                           CycleCase{64, 64, 300},     // a short period
                                           CycleCase{1024, 64, 30},    // sixteen packets per cycle, one call
                                           CycleCase{64, 192, 300},    // three cycles per packet
                                           CycleCase{256, 480, 150}),  // packets across cycle ends
                         [](const ::testing::TestParamInfo<CycleCase>& param) {
                             return std::to_string(param.param.period) + "_" + std::to_string(param.param.frames);
                         });

// Sixteen packets due at once go out in one call. An outage that cuts such a call short
// keeps the rules of one packet at a time: the packets that went out count and are in order,
// one warning, and the first send that succeeds after failed ones ends the session alone.
TEST_F(SendLoopTest, ABatchCutShortByAnOutageKeepsOrderAndTheRestartRule) {
    constexpr std::uint32_t kPeriod = 1024;
    constexpr std::uint16_t kFrames = 64;
    test::QueuePair link;  // holds a few packets, fewer than sixteen
    auto [producer, consumer] = capture::make_sample_ring(capture::ring_capacity(kFrames, kPeriod));
    std::vector<capture::SampleConsumer> consumers;
    consumers.push_back(std::move(consumer));
    std::vector<float> samples(kPeriod);
    for (std::uint32_t f = 0; f < kPeriod; ++f) samples[f] = frame_value(f, 0);

    test::ManualWait clock;
    util::SessionFlag flag;
    const auto cycle = std::chrono::nanoseconds(std::uint64_t{kPeriod} * 1'000'000'000 / 48000);
    int cycles = 0;
    bool drained = false;
    std::vector<Datagram> before_return;
    clock.on_step([&](std::chrono::nanoseconds t) {
        while (cycles * cycle <= t) {
            EXPECT_EQ(producer.push(std::span<const float>(samples)), kPeriod);
            ++cycles;
        }
        // The "mixer" is back at 200 ms: its queue is emptied.
        if (t >= 200ms && !drained) {
            before_return = link.drain();
            drained = true;
        }
        if (t >= 10s) flag.clear();  // only if the restart were never noticed
    });
    SendTiming timing;
    timing.wait = &clock;
    SendCounters counters;
    const capture::CaptureWatch watch{.ring_capacity = capture::ring_capacity(kFrames, kPeriod),
                                      .period = std::make_shared<std::atomic<std::uint32_t>>(kPeriod),
                                      .sample_rate = 48000, .wake = {}, .rates = {}};

    EXPECT_EQ(send_loop(link.sender.get(), kSession, 1, kFrames, std::move(consumers), flag, counters, timing, watch),
              StreamEnd::mixer_restarted);

    EXPECT_THAT(test::log_messages(),
                ElementsAre("audio send: mixer unreachable (Resource temporarily unavailable (os error 11)), dropping "
                            "packets silently until it returns",
                            "audio send: mixer reachable again — triggering re-register"));
    ASSERT_FALSE(before_return.empty());
    ASSERT_LT(before_return.size(), 16u) << "the first batch was not cut short";
    for (std::uint32_t i = 0; i < before_return.size(); ++i) {
        EXPECT_EQ(test::le32(before_return[i], 5), i);
        EXPECT_EQ(samples_of(before_return[i]).front(), static_cast<std::int16_t>(i * kFrames % kPeriod));
    }
    EXPECT_EQ(counters.packets_sent.load(), before_return.size());
    const auto last = link.drain();
    ASSERT_EQ(last.size(), 1u) << "nothing after the send that showed the mixer back";
    EXPECT_GT(test::le32(last[0], 5), before_return.size());
}

// Ctrl-C while the sender sleeps toward a cycle a second away: the session's end wakes it, and
// does not wait out the cycle. Real clock and a real thread feeding the rings.
TEST_F(SendLoopTest, ClearingTheFlagEndsASleepTowardTheNextCycle) {
    constexpr std::uint32_t kPeriod = 48000;  // one-second cycles
    constexpr std::uint16_t kFrames = 1000;
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    const std::uint64_t capacity = capture::ring_capacity(kFrames, kPeriod);
    auto [producer, consumer] = capture::make_sample_ring(capacity);
    std::vector<capture::SampleConsumer> consumers;
    consumers.push_back(std::move(consumer));
    const capture::CaptureWatch watch{.ring_capacity = capacity,
                                      .period = std::make_shared<std::atomic<std::uint32_t>>(kPeriod),
                                      .sample_rate = 48000,
                                      .wake = std::make_shared<capture::SenderWake>(), .rates = {}};
    util::SessionFlag flag;
    SendCounters counters;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        (void)send_loop(tx.get(), kSession, 1, kFrames, std::move(consumers), flag, counters, SendTiming{}, watch);
        done = true;
    });
    // One cycle: the sender sends its 48 packets and then sleeps toward the next, a second later.
    std::this_thread::sleep_for(20ms);
    const std::vector<float> cycle(kPeriod, 0.25f);
    EXPECT_EQ(producer.push(std::span<const float>(cycle)), kPeriod);
    watch.wake->wake_if_due(kPeriod);
    std::size_t received = 0;
    while (received < 48 && peer.receive(2000ms)) ++received;
    ASSERT_EQ(received, 48u);
    std::this_thread::sleep_for(100ms);
    const auto cleared = std::chrono::steady_clock::now();
    flag.clear();
    watch.wake->interrupt();  // as the session's end does
    while (!done && std::chrono::steady_clock::now() - cleared < 5s) std::this_thread::sleep_for(1ms);
    const auto took = std::chrono::steady_clock::now() - cleared;
    sender.join();
    EXPECT_TRUE(done.load());
    EXPECT_LT(took, 500ms) << "the sender slept on toward the next cycle";
    EXPECT_EQ(counters.underruns.load(), 0u);
    EXPECT_FALSE(peer.receive(0ms)) << "no packet after the flag";
}

// A sender at real-time priority keeps to the CPU the JACK cycle runs on, and moves when the
// cycle stays on another one (not for a cycle or two there); one left free stays where it was
// put; a CPU it may not use, or batches that keep leaving late (other real-time work holds the
// CPU), leave it as free as it was, streaming. Each case runs the sender on a thread of its
// own, so that no affinity it takes outlives the case.
TEST_F(SendLoopTest, FollowsTheCyclesCpuOnlyWhenAskedAndOnlyWhileItPays) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> usable;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(static_cast<std::size_t>(c), &allowed)) usable.push_back(c);
    }
    ASSERT_FALSE(usable.empty());
    int unusable = 0;
    while (unusable < CPU_SETSIZE && CPU_ISSET(static_cast<std::size_t>(unusable), &allowed)) ++unusable;
    const auto only = [](int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<std::size_t>(cpu), &set);
        return set;
    };
    struct Case {
        const char* name;
        bool follow;
        int first_cpu;   // the cycle's CPU from the start (-1: no cycle yet)
        int later_cpu;   // and from 500 ms on
        int blip_cpu;    // only for the cycles of 700 and 800 ms (-1: none)
        bool late;       // every batch leaves a second after its cycle
        cpu_set_t ends;  // the sender's affinity at the end
        std::string says;  // why it stopped following, if it did
    };
    const std::string stops = "sender no longer keeps to the JACK cycle's CPU: ";
    const std::vector<Case> cases = {
        {"follows", true, usable.front(), usable.front(), -1, false, only(usable.front()), ""},
        {"moves with the cycle", true, usable.front(), usable.back(), -1, false, only(usable.back()), ""},
        {"stays through a step elsewhere", true, usable.front(), usable.front(), usable.back(), false,
         only(usable.front()), ""},
        {"left free", false, usable.back(), usable.back(), -1, false, allowed, ""},
        {"a CPU it may not use", true, unusable, unusable, -1, false, allowed,
         stops + "CPU " + std::to_string(unusable) + ": Invalid argument (os error 22)"},
        {"no cycle yet", true, -1, -1, -1, false, allowed, ""},
        {"late on that CPU, batch after batch", true, usable.front(), usable.front(), -1, true, allowed,
         stops + "other real-time work kept it waiting there"},
    };
    // Cycles of 100 ms, a packet each; a batch is late when it leaves more than 50 ms after
    // its cycle.
    constexpr std::uint32_t kPeriod = 4800;
    const std::vector<float> cycle(kPeriod, 0.25f);
    const auto real_now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::log_lines().clear();
        test::UdpPeer peer;
        const util::Fd tx = test::connected_socket(peer.port());
        const std::uint64_t capacity = capture::ring_capacity(kPeriod, kPeriod);
        auto [producer, consumer] = capture::make_sample_ring(capacity);
        std::vector<capture::SampleConsumer> consumers;
        consumers.push_back(std::move(consumer));
        const capture::CaptureWatch watch{.ring_capacity = capacity,
                                          .period = std::make_shared<std::atomic<std::uint32_t>>(kPeriod),
                                          .sample_rate = 48000,
                                          .wake = std::make_shared<capture::SenderWake>(), .rates = {}};
        test::ManualWait clock;
        util::SessionFlag flag;
        cpu_set_t last;
        CPU_ZERO(&last);
        bool went_to_blip = false;
        auto next_cycle = 100ms;
        // On the sender's thread, in its waits: a cycle every 100 ms, as the callback would
        // bring it, stamped with its CPU.
        clock.on_step([&](std::chrono::nanoseconds t) {
            EXPECT_EQ(::sched_getaffinity(0, sizeof last, &last), 0);
            if (k.blip_cpu >= 0) {
                const cpu_set_t blip = only(k.blip_cpu);
                went_to_blip = went_to_blip || CPU_EQUAL(&last, &blip);
            }
            if (t >= 1600ms) flag.clear();
            if (t < next_cycle) return;
            next_cycle += 100ms;
            EXPECT_EQ(producer.push(std::span<const float>(cycle)), kPeriod);
            int cpu = t >= 500ms ? k.later_cpu : k.first_cpu;
            if (k.blip_cpu >= 0 && t >= 700ms && t < 900ms) cpu = k.blip_cpu;
            if (cpu >= 0) watch.wake->cycle_done(k.late ? real_now_ns() - 1'000'000'000 : real_now_ns(), cpu);
        });
        SendTiming timing;
        timing.wait = &clock;
        SendCounters counters;
        SendOptions options;
        options.follow_cycle_cpu = k.follow;
        std::optional<StreamEnd> end;
        std::thread sender([&] {
            end = send_loop(tx.get(), kSession, 1, kPeriod, std::move(consumers), flag, counters, timing, watch,
                            std::move(options));
        });
        sender.join();
        EXPECT_EQ(end, StreamEnd::flag_cleared);
        // Streaming all along: the cycles of 100 ... 1500 ms (more than the peer's socket holds).
        EXPECT_EQ(counters.packets_sent.load(), 15u);
        EXPECT_EQ(counters.underruns.load(), 0u);
        EXPECT_TRUE(CPU_EQUAL(&last, &k.ends)) << "the sender ends on " << CPU_COUNT(&last) << " CPU(s)";
        if (k.blip_cpu != k.first_cpu) {
            EXPECT_FALSE(went_to_blip) << "followed a step of two cycles";
        }
        if (k.says.empty()) {
            EXPECT_THAT(test::log_messages(), ::testing::IsEmpty());
        } else {
            EXPECT_THAT(test::log_messages(), ElementsAre(k.says));
        }
    }
}

// ---------------------------------------------------------------------------------------
// stats

TEST(StatsLineTest, PacketsSinceTheLastLineAndRunningCounts) {
    SendCounters counters;
    StatsLine stats;
    std::string text;
    std::uint64_t ring_full = 0;
    for (int second = 1; second <= 3; ++second) {
        counters.packets_sent += second == 1 ? 100u : 98u;
        if (second == 2) counters.underruns += 2;
        ring_full += 5;
        text += stats.next(counters, ring_full);
    }
    EXPECT_EQ(text,
              "[stat] 100 pps  underruns=0  ring_full=5\n"
              "[stat] 98 pps  underruns=2  ring_full=10\n"
              "[stat] 98 pps  underruns=2  ring_full=15\n");
}

}  // namespace
}  // namespace velmor::stream
