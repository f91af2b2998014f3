// The packet's inner loop against the sample-by-sample rule: every byte it writes must be what
// net::sample_to_s16 gives, whatever the value, the channel count, the frame count, and where
// in a vector block a sample falls; and it writes nothing outside its frames. The measuring form
// writes the same bytes and sums each channel's levels of exactly those values.

#include "stream/interleave.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/protocol.hpp"

namespace velmor::stream {
namespace {

using Limits = std::numeric_limits<float>;

// Values where a vector conversion could part from the scalar rule: NaNs of both signs and a
// signalling one, infinities, the clamp's edges and their neighbours, signed zeros,
// denormals, and products that land on or next to half-way between two steps.
std::vector<float> edge_values() {
    std::vector<float> v = {
        Limits::quiet_NaN(),
        -Limits::quiet_NaN(),
        Limits::signaling_NaN(),
        std::bit_cast<float>(0xFFC00001u),  // a negative NaN with a payload
        Limits::infinity(),
        -Limits::infinity(),
        Limits::max(),
        Limits::lowest(),
        1.0f,
        -1.0f,
        std::nextafter(1.0f, 2.0f),
        std::nextafter(1.0f, 0.0f),
        std::nextafter(-1.0f, -2.0f),
        std::nextafter(-1.0f, 0.0f),
        0.0f,
        -0.0f,
        Limits::denorm_min(),
        -Limits::denorm_min(),
        Limits::min(),
        -Limits::min(),
        std::bit_cast<float>(0x007FFFFFu),  // the largest denormal
        1e-6f,
        -1e-6f,
        2.0f,
        -2.0f,
        1e30f,
        -1e30f,
    };
    for (const int step : {0, 1, 2, 100, 16383, 16384, 32765, 32766}) {
        for (const float half : {0.5f, 1.0f}) {
            const float x = (static_cast<float>(step) + half) / 32767.0f;
            for (const float y : {x, std::nextafter(x, 0.0f), std::nextafter(x, 2.0f)}) {
                v.push_back(y);
                v.push_back(-y);
            }
        }
    }
    return v;
}

enum class Values { edges, random };

struct Shape {
    std::size_t channels;
    std::size_t frames;
    Values input;
    InterleaveKernel kernel;
};

std::string shape_name(const ::testing::TestParamInfo<Shape>& info) {
    const char* kernels[] = {"scalar", "sse2", "avx2"};
    return std::string(kernels[static_cast<int>(info.param.kernel)]) + "_" + std::to_string(info.param.channels) +
           "ch_" + std::to_string(info.param.frames) + "f_" + (info.param.input == Values::edges ? "edges" : "random");
}

// Each channel in a buffer of its own, starting one float past an aligned address, so that no
// load is aligned.
struct Input {
    std::vector<std::vector<float>> storage;
    std::vector<const float*> channel;
};

Input make_input(const Shape& shape) {
    const std::size_t channels = shape.channels;
    const std::size_t frames = shape.frames;
    std::mt19937 random(static_cast<std::uint32_t>(channels * 7919 + frames));
    const std::vector<float> edges = edge_values();
    Input in{std::vector<std::vector<float>>(channels, std::vector<float>(frames + 1)),
             std::vector<const float*>(channels)};
    for (std::size_t c = 0; c < channels; ++c) {
        float* samples = in.storage[c].data() + 1;
        for (std::size_t f = 0; f < frames; ++f) {
            if (shape.input == Values::edges) {
                // Shifted per channel, so that each value meets every lane and block position.
                samples[f] = edges[(f + 3 * c) % edges.size()];
            } else if (random() % 4 == 0) {
                // Any bit pattern: NaNs, denormals and huge values by chance.
                samples[f] = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
            } else {
                samples[f] = std::uniform_real_distribution<float>(-1.25f, 1.25f)(random);
            }
        }
        in.channel[c] = samples;
    }
    return in;
}

class InterleaveTest : public ::testing::TestWithParam<Shape> {};

TEST_P(InterleaveTest, EveryByteIsTheScalarRule) {
    const Shape shape = GetParam();
    const std::size_t channels = shape.channels;
    const std::size_t frames = shape.frames;
    const Input in = make_input(shape);
    const std::vector<const float*>& channel = in.channel;

    // Guard bytes on both sides of the frames, which must stay as they are.
    constexpr std::size_t kGuard = 32;
    constexpr std::uint8_t kFill = 0xA5;
    const std::size_t bytes = 2 * channels * frames;
    std::vector<std::uint8_t> out(kGuard + bytes + kGuard, kFill);

    interleave_s16(shape.kernel, out.data() + kGuard, channels, frames, channel.data());

    for (std::size_t i = 0; i < kGuard; ++i) {
        ASSERT_EQ(out[i], kFill) << "byte " << i << " before the frames";
        ASSERT_EQ(out[kGuard + bytes + i], kFill) << "byte " << i << " after the frames";
    }
    int mismatches = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            const float x = channel[c][f];
            const std::size_t at = kGuard + 2 * (f * channels + c);
            const auto got = static_cast<std::int16_t>(out[at] | out[at + 1] << 8);
            const std::int16_t want = net::sample_to_s16(x);
            if (got != want && ++mismatches <= 10) {
                ADD_FAILURE() << "frame " << f << " channel " << c << ": input " << x << " (bits 0x" << std::hex
                              << std::bit_cast<std::uint32_t>(x) << std::dec << ") gave " << got << ", the rule "
                              << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_P(InterleaveTest, MeasuringWritesTheSameBytesAndAddsEachChannelsLevels) {
    // The levels are those of the values as sent, added to what the sums already hold: a
    // channel's peak only grows, its squares add up, and no channel's figures land in another's.
    const Shape shape = GetParam();
    const Input in = make_input(shape);
    std::vector<std::uint8_t> plain(2 * shape.channels * shape.frames);
    std::vector<std::uint8_t> measured(plain.size());
    interleave_s16(shape.kernel, plain.data(), shape.channels, shape.frames, in.channel.data());

    LevelSums levels;
    LevelSums want;
    for (std::size_t c = 0; c < shape.channels; ++c) {
        // Earlier packets' figures: a peak that some channels' samples exceed and others' do not.
        levels.peak[c] = want.peak[c] = static_cast<std::uint16_t>(c % 3 == 0 ? 20000 : 1);
        levels.sum_squares[c] = want.sum_squares[c] = 1'000'000'000'000ULL + c;
        for (std::size_t f = 0; f < shape.frames; ++f) {
            const std::int32_t s = net::sample_to_s16(in.channel[c][f]);
            want.peak[c] = std::max(want.peak[c], static_cast<std::uint16_t>(s < 0 ? -s : s));
            want.sum_squares[c] += static_cast<std::uint64_t>(s * s);
        }
    }
    levels.frames = 7;
    want.frames = 7 + shape.frames;

    interleave_s16(shape.kernel, measured.data(), shape.channels, shape.frames, in.channel.data(), levels);

    EXPECT_EQ(measured, plain);
    EXPECT_EQ(levels.frames, want.frames);
    EXPECT_EQ(levels.peak, want.peak);
    EXPECT_EQ(levels.sum_squares, want.sum_squares);
}

// Every kernel this processor runs (the one interleave_s16 takes among them).
std::vector<Shape> shapes() {
    std::vector<Shape> all;
    for (const InterleaveKernel kernel : {InterleaveKernel::scalar, InterleaveKernel::sse2, InterleaveKernel::avx2}) {
        if (!interleave_kernel_available(kernel)) continue;
        for (const std::size_t channels : {1u, 2u, 3u, 7u, 8u, 32u, 255u}) {
            for (const std::size_t frames : {1u, 9u, 15u, 64u, 1024u}) {
                for (const Values input : {Values::edges, Values::random}) all.push_back({channels, frames, input, kernel});
            }
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Shapes, InterleaveTest, ::testing::ValuesIn(shapes()), shape_name);

}  // namespace
}  // namespace velmor::stream
