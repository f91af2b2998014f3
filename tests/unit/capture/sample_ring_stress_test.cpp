// The ring across two threads, as the JACK real-time thread and the sender use it. Also run
// under ThreadSanitizer (label tsan), which checks the acquire/release pairs.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <thread>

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

}  // namespace
}  // namespace velmor::capture
