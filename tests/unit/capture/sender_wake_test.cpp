// The callback's wake of the sender across two threads, as the JACK real-time thread and the
// sender use it. Also run under ThreadSanitizer (label tsan).

#include "capture/sender_wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"

namespace velmor::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SenderWakeStress, NoWakeIsLostWhenTheCallbackWaitsForTheSender) {
    // Ping-pong: the producer pushes one cycle and then waits until the sender has taken it, so
    // a lost wake would leave both waiting until the sender's deadline. The rounds cover every
    // interleaving of the announcement, the last look at the rings and the push.
    constexpr int kRounds = 50'000;
    constexpr std::uint64_t kCapacity = 1024;
    auto [producer, consumer] = make_sample_ring(kCapacity);
    std::vector<SampleProducer> producers;
    producers.push_back(std::move(producer));
    std::vector<SampleConsumer> consumers;
    consumers.push_back(std::move(consumer));
    SenderWake wake;
    std::atomic<std::uint64_t> taken_total{0};
    std::atomic<bool> stop{false};

    std::thread callback([&] {
        std::mt19937 random(7);
        std::vector<float> cycle(256, 0.5f);
        std::uint64_t pushed = 0;
        for (int round = 0; round < kRounds && !stop.load(); ++round) {
            const auto frames = static_cast<std::uint32_t>(1 + random() % 256);
            pushed += frames - push_frames(std::span<SampleProducer>(producers), frames,
                                           [&](std::size_t) { return cycle.data(); });
            wake.wake_if_due(pushed);
            // Sometimes at once, sometimes after the sender has gone to sleep.
            if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
            while (taken_total.load(std::memory_order_acquire) < pushed && !stop.load()) std::this_thread::yield();
        }
    });

    std::uint64_t taken = 0;
    Clock::duration longest{};
    std::mt19937 random(11);
    for (int round = 0; round < kRounds; ++round) {
        std::uint64_t ready = frames_available(std::span<SampleConsumer>(consumers));
        while (ready == 0) {
            // The sender's own work between its look at the rings and its sleep, during which
            // the cycle may come.
            for (auto until = Clock::now() + std::chrono::microseconds(random() % 20); Clock::now() < until;) {
            }
            const auto start = Clock::now();
            wake.wait(taken + 1, start + 5s, [&] { return frames_available(std::span<SampleConsumer>(consumers)) > 0; });
            longest = std::max(longest, Clock::now() - start);
            ready = frames_available(std::span<SampleConsumer>(consumers));
            if (longest > 2s) break;
        }
        if (longest > 2s) break;
        (void)consumers[0].peek(ready);
        consumers[0].consume(ready);
        taken += ready;
        taken_total.store(taken, std::memory_order_release);
        if (taken_total.load() >= kRounds * 256ull) break;
    }
    stop = true;
    callback.join();
    EXPECT_LT(longest, 2s) << "a wake was lost: the sender slept until its deadline";
}

TEST(SenderWake, ReturnsAtTheDeadlineAtOnceWhenReadyAndForGoodOnceInterrupted) {
    SenderWake wake;
    auto start = Clock::now();
    wake.wait(100, start + 30ms, [] { return false; });
    EXPECT_GE(Clock::now() - start, 30ms);

    start = Clock::now();
    wake.wait(100, start + 5s, [] { return true; });
    EXPECT_LT(Clock::now() - start, 1s) << "no sleep when the rings hold enough already";

    std::thread session_end([&] {
        std::this_thread::sleep_for(50ms);
        wake.interrupt();
    });
    start = Clock::now();
    wake.wait(100, start + 10s, [] { return false; });
    EXPECT_LT(Clock::now() - start, 5s);
    session_end.join();
    start = Clock::now();
    wake.wait(100, start + 10s, [] { return false; });
    EXPECT_LT(Clock::now() - start, 1s) << "after the interrupt the sender never sleeps again";
}

TEST(SenderWake, TheCallbackWakesOnlyOnceTheTargetIsReachedAndOnlyASleeper) {
    SenderWake wake;
    std::atomic<bool> woke{false};
    std::thread sender([&] {
        wake.wait(1000, Clock::now() + 10s, [] { return false; });
        woke = true;
    });
    std::this_thread::sleep_for(50ms);
    wake.wake_if_due(999);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woke.load()) << "woken before its target";
    wake.wake_if_due(1000);
    for (int i = 0; i < 500 && !woke.load(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(woke.load());
    sender.join();
    wake.wake_if_due(5000);  // nobody sleeps: nothing happens
}

}  // namespace
}  // namespace velmor::capture
