// The sample ring against a plain queue model: every capacity, every wrap, both release orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "capture/sample_ring.hpp"

namespace velmor::capture {
namespace {

class SampleRingTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SampleRingTest, HoldsExactlyCapacityAndRefusesTheNextWithoutChange) {
    const std::uint64_t c = GetParam();
    auto [producer, consumer] = make_sample_ring(c);
    EXPECT_EQ(consumer.available(), 0u);
    EXPECT_FALSE(consumer.pop());
    for (std::uint64_t i = 0; i < c; ++i) ASSERT_TRUE(producer.push(static_cast<float>(i))) << i;
    EXPECT_EQ(consumer.available(), c);
    EXPECT_FALSE(producer.push(-1.0f));
    EXPECT_FALSE(producer.push(-2.0f));
    EXPECT_EQ(consumer.available(), c);
    for (std::uint64_t i = 0; i < c; ++i) ASSERT_EQ(consumer.pop(), static_cast<float>(i));
    EXPECT_FALSE(consumer.pop());
    EXPECT_EQ(consumer.available(), 0u);
}

TEST_P(SampleRingTest, FullRoundsWrapThroughZeroInOrder) {
    // C in and C out, three times over: the positions pass 2C and wrap to 0; a ring that
    // mistook a wrapped full ring for an empty one (or the reverse) fails here.
    const std::uint64_t c = GetParam();
    auto [producer, consumer] = make_sample_ring(c);
    float next_in = 0, next_out = 0;
    for (int round = 0; round < 3; ++round) {
        for (std::uint64_t i = 0; i < c; ++i) {
            ASSERT_TRUE(producer.push(next_in++));
            ASSERT_EQ(consumer.available(), i + 1);
        }
        ASSERT_FALSE(producer.push(-1.0f));
        for (std::uint64_t i = 0; i < c; ++i) {
            ASSERT_EQ(consumer.available(), c - i);
            ASSERT_EQ(consumer.pop(), next_out++);
        }
        ASSERT_EQ(consumer.available(), 0u);
        ASSERT_FALSE(consumer.pop());
    }
}

TEST_P(SampleRingTest, RandomInterleavingMatchesAQueue) {
    const std::uint64_t c = GetParam();
    auto [producer, consumer] = make_sample_ring(c);
    std::deque<float> model;
    std::mt19937 rng(static_cast<std::uint32_t>(c));
    float next = 0;
    // Enough operations for many wraps of the small rings and a few of the largest one.
    const std::uint64_t ops = std::max<std::uint64_t>(400000, 8 * c);
    for (std::uint64_t done = 0; done < ops;) {
        // Runs of pushes and pops of random length reach both full and empty often.
        const bool pushing = rng() % 2 == 0;
        const auto run = rng() % (c + 2) + 1;
        done += run;
        for (std::uint64_t k = 0; k < run; ++k) {
            if (pushing) {
                const bool stored = producer.push(next);
                ASSERT_EQ(stored, model.size() < c);
                if (stored) model.push_back(next);
                next += 1;
            } else {
                const auto got = consumer.pop();
                if (model.empty()) {
                    ASSERT_FALSE(got);
                } else {
                    ASSERT_EQ(got, model.front());
                    model.pop_front();
                }
            }
            ASSERT_EQ(consumer.available(), model.size());
        }
    }
}

TEST_P(SampleRingTest, BlocksOfRandomSizeMatchAQueueAcrossWraps) {
    // Whole blocks in and out, of every size from 0 to beyond the capacity, mixed with single
    // samples: what is stored, what is read in place, and the counts all agree with a queue.
    const std::uint64_t c = GetParam();
    auto [producer, consumer] = make_sample_ring(c);
    std::deque<float> model;
    std::mt19937 rng(static_cast<std::uint32_t>(c) + 1);
    std::vector<float> in(c + 3), out(c + 3);
    float next = 0;
    // Many wraps of every ring, without spending minutes on the largest.
    const std::uint64_t ops = std::clamp<std::uint64_t>(4'000'000 / (c + 1), 200, 20000);
    for (std::uint64_t op = 0; op < ops; ++op) {
        const std::uint64_t n = rng() % (c + 3);
        switch (rng() % 5) {
            case 0: {  // a block in
                for (std::uint64_t i = 0; i < n; ++i) in[i] = next++;
                const std::uint64_t room = c - model.size();
                ASSERT_EQ(producer.push(std::span<const float>(in.data(), n)), std::min(n, room));
                for (std::uint64_t i = 0; i < std::min(n, room); ++i) model.push_back(in[i]);
                break;
            }
            case 1: {  // a block out, copied
                const std::uint64_t got = consumer.pop(std::span<float>(out.data(), n));
                ASSERT_EQ(got, std::min<std::uint64_t>(n, model.size()));
                for (std::uint64_t i = 0; i < got; ++i) {
                    ASSERT_EQ(out[i], model.front());
                    model.pop_front();
                }
                break;
            }
            case 2: {  // a block out, read in place, part of it given back
                const SampleBlock block = consumer.peek(n);
                ASSERT_EQ(block.size(), std::min<std::uint64_t>(n, model.size()));
                std::uint64_t i = 0;
                for (float s : block.first) ASSERT_EQ(s, model[i++]);
                for (float s : block.second) ASSERT_EQ(s, model[i++]);
                const std::uint64_t taken = block.size() == 0 ? 0 : rng() % (block.size() + 1);
                consumer.consume(taken);
                model.erase(model.begin(), model.begin() + static_cast<long>(taken));
                break;
            }
            case 3:
                ASSERT_EQ(producer.room(), c - model.size());
                if (producer.push(next)) model.push_back(next);
                next += 1;
                break;
            default:
                if (const auto s = consumer.pop()) {
                    ASSERT_FALSE(model.empty());
                    ASSERT_EQ(*s, model.front());
                    model.pop_front();
                } else {
                    ASSERT_TRUE(model.empty());
                }
        }
        ASSERT_EQ(consumer.available(), model.size());
    }
}

TEST(SampleRing, ABlockThatWrapsTheStorageComesOutInTwoParts) {
    auto [producer, consumer] = make_sample_ring(8);
    const float first[6] = {0, 1, 2, 3, 4, 5};
    ASSERT_EQ(producer.push(first), 6u);
    float out[5];
    ASSERT_EQ(consumer.pop(out), 5u);
    const float second[6] = {6, 7, 8, 9, 10, 11};
    ASSERT_EQ(producer.push(second), 6u);  // slots 6, 7, then 0 to 3
    const SampleBlock block = consumer.peek(100);
    ASSERT_EQ(block.size(), 7u);
    EXPECT_EQ(std::vector<float>(block.first.begin(), block.first.end()), (std::vector<float>{5, 6, 7}));
    EXPECT_EQ(std::vector<float>(block.second.begin(), block.second.end()), (std::vector<float>{8, 9, 10, 11}));
    std::vector<float> copy(7);
    block.copy_to(copy.data());
    EXPECT_EQ(copy, (std::vector<float>{5, 6, 7, 8, 9, 10, 11}));
    consumer.consume(7);
    EXPECT_EQ(consumer.available(), 0u);
    EXPECT_EQ(consumer.peek(4).size(), 0u);
}

TEST(SampleRing, TheFillingThreadTakesNoPageFault) {
    // The storage is written when the ring is made, so the thread that fills it (JACK's
    // real-time thread) never has the kernel map a page in. A ring of 8 MiB would cost it
    // some 2000 faults otherwise.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer maps its own shadow pages in on the thread that touches the ring";
#endif
    constexpr std::uint64_t kCapacity = 2 * 1024 * 1024;
    auto [producer, consumer] = make_sample_ring(kCapacity);
    const std::vector<float> cycle(4096, 0.5f);
    long faults = -1;
    std::thread filler([&] {
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        for (std::uint64_t done = 0; done < kCapacity;) done += producer.push(cycle);
        ::getrusage(RUSAGE_THREAD, &after);
        faults = after.ru_minflt - before.ru_minflt + after.ru_majflt - before.ru_majflt;
    });
    filler.join();
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(consumer.available(), kCapacity);
}

INSTANTIATE_TEST_SUITE_P(Capacities, SampleRingTest, ::testing::Values(1u, 2u, 3u, 7u, 64u, 512u, 524280u),
                         [](const auto& p) { return "C" + std::to_string(p.param); });

TEST(SampleRing, CapacityZeroRefusesEverything) {
    auto [producer, consumer] = make_sample_ring(0);
    const float block[4] = {1, 2, 3, 4};
    float out[4] = {};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(producer.push(1.0f));
        EXPECT_EQ(producer.push(block), 0u);
        EXPECT_EQ(producer.room(), 0u);
        EXPECT_FALSE(consumer.pop());
        EXPECT_EQ(consumer.pop(out), 0u);
        EXPECT_EQ(consumer.peek(4).size(), 0u);
        EXPECT_EQ(consumer.available(), 0u);
    }
}

TEST(SampleRing, EitherHalfMayGoFirstWithSamplesUnread) {
    // Under AddressSanitizer a ring freed with its first half, or never freed, shows up here.
    for (const bool consumer_first : {true, false}) {
        SCOPED_TRACE(consumer_first ? "consumer released first" : "producer released first");
        auto ring = make_sample_ring(8);
        auto producer = std::make_unique<SampleProducer>(std::move(ring.first));
        auto consumer = std::make_unique<SampleConsumer>(std::move(ring.second));
        ASSERT_TRUE(producer->push(1.0f));
        if (consumer_first) {
            consumer.reset();
            for (int i = 0; i < 7; ++i) EXPECT_TRUE(producer->push(2.0f));
            EXPECT_FALSE(producer->push(3.0f));
            producer.reset();
        } else {
            producer.reset();
            EXPECT_EQ(consumer->available(), 1u);
            EXPECT_EQ(consumer->pop(), 1.0f);
            EXPECT_FALSE(consumer->pop());
            consumer.reset();
        }
    }
}

}  // namespace
}  // namespace velmor::capture
