// The ring across two threads, as the JACK real-time thread and the sender use it. Also run
// under ThreadSanitizer (label tsan), which checks the acquire/release pairs.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <thread>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"

namespace velmor::capture {
namespace {

// Sample values carry their sequence number bit for bit, so every sample is unique.
float encode(std::uint32_t n) { return std::bit_cast<float>(n); }
std::uint32_t decode(float f) { return std::bit_cast<std::uint32_t>(f); }

constexpr std::uint32_t kSamples = 20'000'000;

TEST(SampleRingStress, EverySampleArrivesOnceInOrder) {
    // The producer retries a refused sample, so nothing is lost: the consumer must see
    // 0, 1, 2, ... exactly.
    auto [producer, consumer] = make_sample_ring(256);
    std::uint64_t refused = 0;
    std::thread writer([&producer, &refused] {
        for (std::uint32_t n = 0; n < kSamples; ++n) {
            while (!producer.push(encode(n))) {
                ++refused;
                std::this_thread::yield();
            }
        }
    });
    std::uint32_t expected = 0;
    bool in_order = true;
    while (expected < kSamples && in_order) {
        if (const auto s = consumer.pop()) {
            in_order = decode(*s) == expected;
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_TRUE(in_order) << "sample " << expected - 1 << " out of order";
    EXPECT_EQ(expected, kSamples);
    EXPECT_FALSE(consumer.pop());
    EXPECT_EQ(consumer.available(), 0u);
}

TEST(SampleRingStress, DroppedSamplesAreCountedAndTheRestKeepOrder) {
    // The producer works like the process callback: periods of 256 samples, a sample that
    // finds the ring full is dropped and counted, one atomic add per period. What arrives plus
    // what was counted is everything, and what arrives is in order.
    auto [producer, consumer] = make_sample_ring(512);
    RingFullCounter ring_full = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<bool> done{false};
    std::thread writer([&producer, &done, counter = ring_full] {
        std::uint32_t n = 0;
        while (n < kSamples) {
            std::uint64_t dropped = 0;
            for (int f = 0; f < 256 && n < kSamples; ++f, ++n) {
                if (!producer.push(encode(n))) ++dropped;
            }
            if (dropped != 0) counter->fetch_add(dropped, std::memory_order_relaxed);
        }
        done.store(true, std::memory_order_release);
    });
    std::uint64_t received = 0;
    std::int64_t last = -1;
    bool in_order = true;
    std::uint64_t spins = 0;
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        // Drain in bursts with pauses, so the ring overflows now and then.
        if (++spins % 64 == 0) std::this_thread::yield();
        std::uint64_t n = consumer.available();
        while (n-- > 0) {
            const auto s = consumer.pop();
            if (!s) {
                in_order = false;  // available() promised it
                break;
            }
            const auto v = static_cast<std::int64_t>(decode(*s));
            in_order = in_order && v > last;
            last = v;
            ++received;
        }
        if (finished && consumer.available() == 0) break;
    }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received + ring_full->load(), kSamples);
}

TEST(SampleRingStress, WholeCyclesAndPacketsKeepTheChannelsInStep) {
    // The callback's and the sender's block operations on three rings: cycles of 256 frames
    // in, packets of up to 64 frames out (fewer when the consumer finds fewer, as when it
    // pads), with the consumer falling behind now and then so that whole cycles are dropped.
    // Every channel must give the same frames, in order, and what arrives plus what was
    // dropped is everything.
    constexpr std::size_t kChannels = 3;
    constexpr std::uint32_t kFrames = 4'000'000;
    std::vector<SampleProducer> producers;
    std::vector<SampleConsumer> consumers;
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        auto [p, c] = make_sample_ring(1024);
        producers.push_back(std::move(p));
        consumers.push_back(std::move(c));
    }
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> cycle(256);
        for (std::uint32_t n = 0; n < kFrames; n += 256) {
            for (std::uint32_t f = 0; f < 256; ++f) cycle[f] = encode(n + f);
            const std::uint64_t lost = push_frames(std::span<SampleProducer>(producers), 256,
                                                   [&](std::size_t) { return cycle.data(); });
            if (lost != 0) dropped.fetch_add(lost, std::memory_order_relaxed);
            if (n % 8192 == 0) std::this_thread::yield();
        }
        done.store(true, std::memory_order_release);
    });
    std::uint64_t received = 0;
    std::int64_t last = -1;
    bool in_order = true, aligned = true;
    std::uint64_t packets = 0;
    float first[64];
    for (;;) {
        const bool finished = done.load(std::memory_order_acquire);
        if (++packets % 16 == 0) std::this_thread::yield();
        const std::uint64_t n = std::min<std::uint64_t>(64, frames_available(std::span<SampleConsumer>(consumers)));
        for (std::size_t ch = 0; ch < kChannels; ++ch) {
            const SampleBlock block = consumers[ch].peek(n);
            aligned = aligned && block.size() == n;
            std::size_t i = 0;
            for (const auto part : {block.first, block.second}) {
                for (const float s : part) {
                    if (ch == 0) {
                        first[i] = s;
                        const auto v = static_cast<std::int64_t>(decode(s));
                        in_order = in_order && v > last;
                        last = v;
                    } else {
                        aligned = aligned && decode(s) == decode(first[i]);
                    }
                    ++i;
                }
            }
            consumers[ch].consume(block.size());
        }
        received += n;
        if (finished && n == 0 && frames_available(std::span<SampleConsumer>(consumers)) == 0) break;
    }
    writer.join();
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(aligned);
    EXPECT_EQ(dropped.load() % kChannels, 0u);
    EXPECT_EQ(received + dropped.load() / kChannels, kFrames);
}

}  // namespace
}  // namespace velmor::capture
