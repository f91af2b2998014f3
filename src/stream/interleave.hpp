#pragma once
// The packet's inner loop: channel-major float samples into frame-major 16-bit PCM, converted
// and interleaved in one pass. On x86-64 it works on blocks of 8 channels x 8 frames, with AVX2
// on a processor that has it (chosen at the first call), else with SSE2 (part of every x86-64
// processor); what the blocks leave over, and other processors, take the sample-by-sample
// rule. Every way gives every sample exactly net::sample_to_s16's value. The measuring form
// also sums each channel's levels from the converted values in the same pass, so that no
// sample is read twice.

#include <cstddef>
#include <cstdint>

#include "stream/levels.hpp"

namespace velmor::stream {

/// The ways through the conversion, slowest first. All give the same bytes and levels.
enum class InterleaveKernel { scalar, sse2, avx2 };

/// Writes `frames` frames of `channels` channels from `out` on: frame after frame, within a
/// frame channel after channel, each sample net::sample_to_s16 of its float as little-endian
/// 16 bits (2 x channels x frames bytes). `channel[c]` points at channel c's `frames`
/// samples, one after the other. Any alignment. No allocation, no system call; any thread.
void interleave_s16(std::uint8_t* out, std::size_t channels, std::size_t frames,
                    const float* const* channel) noexcept;

/// Writes the `count` samples from `samples` on in their order, each net::sample_to_s16 of
/// its float as little-endian 16 bits (2 x count bytes): for samples already in the packet's
/// order, as the sample-rate converter makes them. interleave_s16 of one channel. Any
/// alignment. No allocation, no system call; any thread.
void convert_s16(std::uint8_t* out, const float* samples, std::size_t count) noexcept;

/// convert_s16 of `frames` frames of `channels` interleaved channels, and the samples written
/// added to `levels` (as the measuring interleave_s16 adds them). channels <= kMaxChannels.
void convert_s16(std::uint8_t* out, const float* samples, std::size_t frames, std::size_t channels,
                 LevelSums& levels) noexcept;

/// interleave_s16, and the samples written added to `levels`: channel c's largest |sample| into
/// peak[c], its squares into sum_squares[c], `frames` to frames. channels <= kMaxChannels.
void interleave_s16(std::uint8_t* out, std::size_t channels, std::size_t frames, const float* const* channel,
                    LevelSums& levels) noexcept;

/// The kernel the two functions above take: the fastest this build and processor can run.
/// Any thread.
[[nodiscard]] InterleaveKernel best_interleave_kernel() noexcept;

/// Whether this build and processor can run `kernel`: scalar always, sse2 on x86-64, avx2 on a
/// processor that has it. Any thread.
[[nodiscard]] bool interleave_kernel_available(InterleaveKernel kernel) noexcept;

/// The same with a given kernel, for tests and benchmarks: it must be available.
void interleave_s16(InterleaveKernel kernel, std::uint8_t* out, std::size_t channels, std::size_t frames,
                    const float* const* channel) noexcept;
void interleave_s16(InterleaveKernel kernel, std::uint8_t* out, std::size_t channels, std::size_t frames,
                    const float* const* channel, LevelSums& levels) noexcept;

}  // namespace velmor::stream
