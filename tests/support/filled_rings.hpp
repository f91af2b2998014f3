#pragma once
// Sample rings already holding given samples, for tests that feed a sender or a session
// without a JACK client.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/sample_ring.hpp"

namespace velmor::test {

/// One ring of `capacity` per entry of `contents`, holding its samples; the consumers in order.
inline std::vector<capture::SampleConsumer> rings_with(const std::vector<std::vector<float>>& contents,
                                                       std::uint64_t capacity = 64) {
    std::vector<capture::SampleConsumer> consumers;
    for (const auto& samples : contents) {
        auto [producer, consumer] = capture::make_sample_ring(capacity);
        for (float s : samples) EXPECT_TRUE(producer.push(s));
        consumers.push_back(std::move(consumer));
    }
    return consumers;
}

/// `channels` empty rings of `capacity`.
inline std::vector<capture::SampleConsumer> empty_rings(int channels, std::uint64_t capacity = 64) {
    return rings_with(std::vector<std::vector<float>>(static_cast<std::size_t>(channels)), capacity);
}

}  // namespace velmor::test
