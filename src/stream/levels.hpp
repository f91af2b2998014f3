#pragma once
// Per-channel levels of the samples as sent: the largest magnitude and the sum of squares of
// the 16-bit values, gathered while the packetizer converts them (so no sample is read twice),
// and their dBFS figures, full scale 32767 being 0 dBFS.

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmor::stream {

/// The most channels a packet carries.
inline constexpr std::size_t kMaxChannels = 255;

/// Sums over the samples of some packets, channel by channel. A plain value: the sender's own,
/// never shared between threads. Sums of a second at any sample rate a sound card runs at fit:
/// 32767² x 192000 is far below 2⁶⁴.
struct LevelSums {
    /// Per channel, the largest |sample| (0 to 32767: a sample is never -32768).
    std::array<std::uint16_t, kMaxChannels + 1> peak{};
    /// Per channel, the sum of sample².
    std::array<std::uint64_t, kMaxChannels + 1> sum_squares{};
    /// Frames summed per channel, the packets' silent padding included: it is sent too.
    std::uint64_t frames = 0;

    /// Back to nothing summed. No allocation.
    void clear() noexcept {
        peak.fill(0);
        sum_squares.fill(0);
        frames = 0;
    }
};

/// 20 log10(peak / 32767): 0 dBFS at full scale, -inf for 0 (digital silence). Pure.
[[nodiscard]] double peak_dbfs(std::uint16_t peak) noexcept;

/// 10 log10(sum_squares / (frames x 32767²)), the RMS level in dBFS: a full-scale sine is about
/// -3 dBFS. -inf for a zero sum or no frames. Pure.
[[nodiscard]] double rms_dbfs(std::uint64_t sum_squares, std::uint64_t frames) noexcept;

}  // namespace velmor::stream
