#include "stream/interleave.hpp"

#include <cstring>

#include "net/protocol.hpp"
#include "util/byte_order.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::stream {

namespace {

// The scalar rule, for whatever the vector blocks leave over.
void interleave_scalar(std::uint8_t* out, std::size_t stride, std::size_t channel_begin, std::size_t channel_end,
                       std::size_t frame_begin, std::size_t frame_end, const float* const* channel) noexcept {
    for (std::size_t f = frame_begin; f < frame_end; ++f) {
        std::uint8_t* at = out + f * stride + 2 * channel_begin;
        for (std::size_t c = channel_begin; c < channel_end; ++c, at += 2) {
            util::put_le16(at, static_cast<std::uint16_t>(net::sample_to_s16(channel[c][f])));
        }
    }
}

#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor, so this path needs no run-time choice.
// x86 is little-endian: the 16-bit lanes stored as they are are the packet's byte order.

// Eight samples of one channel from `from` as eight s16 lanes, by sample_to_s16's rule: NaN
// to 0 (its bits masked away), clamped to +-1, times 32767 in float, truncated. The clamped
// products lie within +-32767, so the saturating pack never saturates and -32768 cannot occur.
inline __m128i convert8(const float* from) noexcept {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 minus_one = _mm_set1_ps(-1.0f);
    const __m128 scale = _mm_set1_ps(32767.0f);
    const auto lanes = [&](__m128 x) {
        x = _mm_and_ps(x, _mm_cmpord_ps(x, x));
        x = _mm_min_ps(_mm_max_ps(x, minus_one), one);
        return _mm_cvttps_epi32(_mm_mul_ps(x, scale));
    };
    return _mm_packs_epi32(lanes(_mm_loadu_ps(from)), lanes(_mm_loadu_ps(from + 4)));
}

inline void store_bytes(std::uint8_t* at, const void* from, std::size_t n) noexcept { std::memcpy(at, from, n); }

// Channels [c, c + 8) of frames [f, f + 8): eight channel rows transposed into eight frame
// rows of 16 bytes each.
inline void block8(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t f,
                   const float* const* channel) noexcept {
    const __m128i r0 = convert8(channel[c + 0] + f);
    const __m128i r1 = convert8(channel[c + 1] + f);
    const __m128i r2 = convert8(channel[c + 2] + f);
    const __m128i r3 = convert8(channel[c + 3] + f);
    const __m128i r4 = convert8(channel[c + 4] + f);
    const __m128i r5 = convert8(channel[c + 5] + f);
    const __m128i r6 = convert8(channel[c + 6] + f);
    const __m128i r7 = convert8(channel[c + 7] + f);
    // Pairs of channels per frame, then quads, then all eight.
    const __m128i t0 = _mm_unpacklo_epi16(r0, r1);
    const __m128i t1 = _mm_unpackhi_epi16(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi16(r2, r3);
    const __m128i t3 = _mm_unpackhi_epi16(r2, r3);
    const __m128i t4 = _mm_unpacklo_epi16(r4, r5);
    const __m128i t5 = _mm_unpackhi_epi16(r4, r5);
    const __m128i t6 = _mm_unpacklo_epi16(r6, r7);
    const __m128i t7 = _mm_unpackhi_epi16(r6, r7);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
    const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
    const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
    const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
    const __m128i u7 = _mm_unpackhi_epi32(t5, t7);
    std::uint8_t* at = out + f * stride + 2 * c;
    const auto row = [&](std::size_t k, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k * stride), v);
    };
    row(0, _mm_unpacklo_epi64(u0, u4));
    row(1, _mm_unpackhi_epi64(u0, u4));
    row(2, _mm_unpacklo_epi64(u1, u5));
    row(3, _mm_unpackhi_epi64(u1, u5));
    row(4, _mm_unpacklo_epi64(u2, u6));
    row(5, _mm_unpackhi_epi64(u2, u6));
    row(6, _mm_unpacklo_epi64(u3, u7));
    row(7, _mm_unpackhi_epi64(u3, u7));
}

// Channels [c, c + 4) of frames [f, f + 8): eight frame rows of 8 bytes.
inline void block4(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t f,
                   const float* const* channel) noexcept {
    const __m128i r0 = convert8(channel[c + 0] + f);
    const __m128i r1 = convert8(channel[c + 1] + f);
    const __m128i r2 = convert8(channel[c + 2] + f);
    const __m128i r3 = convert8(channel[c + 3] + f);
    const __m128i t0 = _mm_unpacklo_epi16(r0, r1);
    const __m128i t1 = _mm_unpackhi_epi16(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi16(r2, r3);
    const __m128i t3 = _mm_unpackhi_epi16(r2, r3);
    const __m128i frames01 = _mm_unpacklo_epi32(t0, t2);
    const __m128i frames23 = _mm_unpackhi_epi32(t0, t2);
    const __m128i frames45 = _mm_unpacklo_epi32(t1, t3);
    const __m128i frames67 = _mm_unpackhi_epi32(t1, t3);
    std::uint8_t* at = out + f * stride + 2 * c;
    const auto two_rows = [&](std::size_t k, __m128i v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at + k * stride), v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at + (k + 1) * stride), _mm_unpackhi_epi64(v, v));
    };
    two_rows(0, frames01);
    two_rows(2, frames23);
    two_rows(4, frames45);
    two_rows(6, frames67);
}

// Channels [c, c + 2) of frames [f, f + 8): eight frame rows of 4 bytes (a stereo pair).
inline void block2(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t f,
                   const float* const* channel) noexcept {
    const __m128i r0 = convert8(channel[c + 0] + f);
    const __m128i r1 = convert8(channel[c + 1] + f);
    alignas(16) std::uint8_t pairs[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs), _mm_unpacklo_epi16(r0, r1));
    _mm_store_si128(reinterpret_cast<__m128i*>(pairs + 16), _mm_unpackhi_epi16(r0, r1));
    std::uint8_t* at = out + f * stride + 2 * c;
    for (std::size_t k = 0; k < 8; ++k) store_bytes(at + k * stride, pairs + 4 * k, 4);
}

// Frames [f, f + 8) of a single channel: one row of 16 bytes.
inline void row1(std::uint8_t* out, std::size_t f, const float* channel) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f), convert8(channel + f));
}

// Channel c of frames [f, f + 8).
inline void block1(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t f,
                   const float* const* channel) noexcept {
    alignas(16) std::uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), convert8(channel[c] + f));
    std::uint8_t* at = out + f * stride + 2 * c;
    for (std::size_t k = 0; k < 8; ++k) store_bytes(at + k * stride, lanes + 2 * k, 2);
}
#endif

}  // namespace

void interleave_s16(std::uint8_t* out, std::size_t channels, std::size_t frames,
                    const float* const* channel) noexcept {
    const std::size_t stride = 2 * channels;
#if defined(__SSE2__)
    // Channel groups outside, frames inside: each group reads its channels' samples front to
    // back, which the hardware prefetcher follows.
    const std::size_t whole = frames - frames % 8;
    if (channels == 1) {
        for (std::size_t f = 0; f < whole; f += 8) row1(out, f, channel[0]);
        interleave_scalar(out, stride, 0, 1, whole, frames, channel);
        return;
    }
    std::size_t c = 0;
    for (; c + 8 <= channels; c += 8) {
        for (std::size_t f = 0; f < whole; f += 8) block8(out, stride, c, f, channel);
    }
    if (c + 4 <= channels) {
        for (std::size_t f = 0; f < whole; f += 8) block4(out, stride, c, f, channel);
        c += 4;
    }
    if (c + 2 <= channels) {
        for (std::size_t f = 0; f < whole; f += 8) block2(out, stride, c, f, channel);
        c += 2;
    }
    if (c < channels) {
        for (std::size_t f = 0; f < whole; f += 8) block1(out, stride, c, f, channel);
    }
    interleave_scalar(out, stride, 0, channels, whole, frames, channel);
#else
    interleave_scalar(out, stride, 0, channels, 0, frames, channel);
#endif
}

void convert_s16(std::uint8_t* out, const float* samples, std::size_t count) noexcept {
    interleave_s16(out, 1, count, &samples);
}

}  // namespace velmor::stream
