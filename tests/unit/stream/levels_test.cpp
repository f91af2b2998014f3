// dBFS figures of summed levels: full scale 32767 is 0 dBFS, digital silence -inf, and a sine's
// peak and RMS come out where a level meter shows them.

#include "stream/levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "net/protocol.hpp"
#include "stream/interleave.hpp"

namespace velmor::stream {
namespace {

TEST(Levels, PeakAndRmsInDbfs) {
    struct Case {
        const char* what;
        std::uint16_t peak;
        std::uint64_t sum_squares;
        std::uint64_t frames;
        double peak_db;
        double rms_db;
    };
    const double inf = std::numeric_limits<double>::infinity();
    constexpr std::uint64_t kFull = 32767ULL * 32767ULL;
    const Case cases[] = {
        {"full scale, square wave", 32767, 48000 * kFull, 48000, 0.0, 0.0},
        {"half scale", 16383, 100 * 16383ULL * 16383ULL, 100, -6.0206, -6.0206},
        {"digital silence", 0, 0, 48000, -inf, -inf},
        {"no frames measured", 0, 0, 0, -inf, -inf},
        {"one LSB", 1, 48000, 48000, -90.309, -90.309},
        // -60 dBFS is 32.767: 32 lies below it, 33 above.
        {"just below -60 dBFS", 32, 48000 * 32ULL * 32ULL, 48000, -60.2060, -60.2060},
        {"just above -60 dBFS", 33, 48000 * 33ULL * 33ULL, 48000, -59.9385, -59.9385},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::isinf(c.peak_db)) {
            EXPECT_EQ(peak_dbfs(c.peak), c.peak_db);
        } else {
            EXPECT_NEAR(peak_dbfs(c.peak), c.peak_db, 1e-3);
        }
        if (std::isinf(c.rms_db)) {
            EXPECT_EQ(rms_dbfs(c.sum_squares, c.frames), c.rms_db);
        } else {
            EXPECT_NEAR(rms_dbfs(c.sum_squares, c.frames), c.rms_db, 1e-3);
        }
    }
}

TEST(Levels, ASineOfHalfAmplitudeMeasuresMinusSixPeakAndMinusNineRms) {
    // A second of a 1 kHz sine at 48 kHz, amplitude 0.5, on two channels (the second inverted),
    // measured as the packetizer does it, 64 frames at a time.
    constexpr std::size_t kFrames = 48000;
    std::vector<float> left(kFrames);
    std::vector<float> right(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        left[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
        right[i] = -left[i];
    }
    LevelSums levels;
    std::vector<std::uint8_t> out(2 * 2 * 64);
    for (std::size_t start = 0; start < kFrames; start += 64) {
        const float* channel[2] = {left.data() + start, right.data() + start};
        interleave_s16(out.data(), 2, 64, channel, levels);
    }
    ASSERT_EQ(levels.frames, kFrames);
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(levels.peak[c], 16383);
        EXPECT_NEAR(peak_dbfs(levels.peak[c]), -6.02, 0.005);
        EXPECT_NEAR(rms_dbfs(levels.sum_squares[c], levels.frames), -9.03, 0.005);
    }
}

}  // namespace
}  // namespace velmor::stream
