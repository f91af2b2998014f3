/*
 * Converts per-channel peak and sum-of-squares figures to dBFS, taking 32767 as 0 dBFS.
 */
#include "stream/levels.hpp"

#include <cmath>
#include <limits>

namespace velmor::stream {

namespace {

constexpr double kFullScale = 32767.0;

}  // namespace

double peak_dbfs(std::uint16_t peak) noexcept {
    if (peak == 0) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(static_cast<double>(peak) / kFullScale);
}

double rms_dbfs(std::uint64_t sum_squares, std::uint64_t frames) noexcept {
    if (sum_squares == 0 || frames == 0) return -std::numeric_limits<double>::infinity();
    const double mean_square = static_cast<double>(sum_squares) / static_cast<double>(frames);
    // Ten times log10 of the mean square equals twenty times log10 of the RMS, so a mean square of
    // 32767² gives 0 dBFS.
    return 10.0 * std::log10(mean_square / (kFullScale * kFullScale));
}

}  // namespace velmor::stream
