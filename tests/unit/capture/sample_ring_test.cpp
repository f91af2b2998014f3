// The sample ring against a plain queue model: every capacity, every wrap, both release orders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>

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

INSTANTIATE_TEST_SUITE_P(Capacities, SampleRingTest, ::testing::Values(1u, 2u, 3u, 7u, 64u, 512u, 524280u),
                         [](const auto& p) { return "C" + std::to_string(p.param); });

TEST(SampleRing, CapacityZeroRefusesEverything) {
    auto [producer, consumer] = make_sample_ring(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(producer.push(1.0f));
        EXPECT_FALSE(consumer.pop());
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
