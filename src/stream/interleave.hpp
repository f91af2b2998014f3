#pragma once
// The packet's inner loop: channel-major float samples into frame-major 16-bit PCM, converted
// and interleaved in one pass. On x86-64 it works on blocks of 8 channels x 8 frames with SSE2
// (part of every x86-64 processor), a single channel in rows of 8 frames; what the blocks leave
// over, and other processors, take the sample-by-sample rule. Either way every sample gets
// exactly net::sample_to_s16's value.

#include <cstddef>
#include <cstdint>

namespace velmor::stream {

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

}  // namespace velmor::stream
