#include "stream/interleave.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "net/protocol.hpp"
#include "util/byte_order.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif
// The AVX2 path is compiled for its functions alone (a target attribute) and taken only on a
// processor that has AVX2, so the program still runs on any x86-64.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__)
#define VELMOR_INTERLEAVE_AVX2 1
#define VELMOR_AVX2 __attribute__((target("avx2")))
#endif

namespace velmor::stream {

namespace {

// The scalar rule, for whatever the vector blocks leave over.
template <bool kMeasure>
void interleave_scalar(std::uint8_t* out, std::size_t stride, std::size_t channel_begin, std::size_t channel_end,
                       std::size_t frame_begin, std::size_t frame_end, const float* const* channel,
                       LevelSums* levels) noexcept {
    for (std::size_t f = frame_begin; f < frame_end; ++f) {
        std::uint8_t* at = out + f * stride + 2 * channel_begin;
        for (std::size_t c = channel_begin; c < channel_end; ++c, at += 2) {
            const std::int16_t sample = net::sample_to_s16(channel[c][f]);
            util::put_le16(at, static_cast<std::uint16_t>(sample));
            if constexpr (kMeasure) {
                const auto magnitude = static_cast<std::uint16_t>(sample < 0 ? -sample : sample);
                levels->peak[c] = std::max(levels->peak[c], magnitude);
                const std::int32_t wide = sample;
                levels->sum_squares[c] += static_cast<std::uint64_t>(wide * wide);
            }
        }
    }
}

#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor: the path every x86-64 build can take.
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

// convert8 in two instructions fewer, for the blocks of eight channels, whose many independent
// conversions keep the processor's units busy (the narrow blocks are quicker with convert8's
// shorter chain). A NaN passes the clamp (min and max give their second operand when either
// is NaN), converts to the integer 0x80000000 and packs to -32768, which no number gives: the
// lanes holding -32768 are the NaNs, made 0 after the pack.
inline __m128i convert8_lean(const float* from) noexcept {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 minus_one = _mm_set1_ps(-1.0f);
    const __m128 scale = _mm_set1_ps(32767.0f);
    const auto lanes = [&](__m128 x) {
        x = _mm_min_ps(one, _mm_max_ps(minus_one, x));
        return _mm_cvttps_epi32(_mm_mul_ps(x, scale));
    };
    const __m128i v = _mm_packs_epi32(lanes(_mm_loadu_ps(from)), lanes(_mm_loadu_ps(from + 4)));
    return _mm_andnot_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16(INT16_MIN)), v);
}

inline void store_bytes(std::uint8_t* at, const void* from, std::size_t n) noexcept { std::memcpy(at, from, n); }

// The levels: per channel the largest and the smallest sample and the sum of squares, gathered
// from the converted lanes while a group of channels goes through its blocks of frames, and
// added to the LevelSums once per group. The sample magnitudes stay within 32767, so a lane of
// _mm_madd_epi16 (two squares) fits 31 bits and the sum of two such lanes 32 bits unsigned;
// only then are the sums widened to 64 bits.

// Two channels' sums of squares as 64-bit lanes [a, b], plus the squares of a's and b's eight
// samples.
inline __m128i add_pair_squares(__m128i sums, __m128i a, __m128i b) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i sa = _mm_madd_epi16(a, a);
    const __m128i sb = _mm_madd_epi16(b, b);
    // [a, b, a, b], each the sum of four squares.
    const __m128i four = _mm_add_epi32(_mm_unpacklo_epi32(sa, sb), _mm_unpackhi_epi32(sa, sb));
    return _mm_add_epi64(sums, _mm_add_epi64(_mm_unpacklo_epi32(four, zero), _mm_unpackhi_epi32(four, zero)));
}

// What eight channels gather over their blocks: lane c of `high` and `low` is channel c's
// largest and smallest sample, `squares[p]` the sums of channels 2p and 2p + 1.
struct Group8Levels {
    __m128i high = _mm_setzero_si128();
    __m128i low = _mm_setzero_si128();
    __m128i squares[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};

    void add_to(LevelSums& levels, std::size_t c) const noexcept {
        // |low| <= 32767: the negation cannot wrap.
        const __m128i magnitude = _mm_max_epi16(high, _mm_sub_epi16(_mm_setzero_si128(), low));
        auto* peak = reinterpret_cast<__m128i*>(levels.peak.data() + c);
        _mm_storeu_si128(peak, _mm_max_epi16(_mm_loadu_si128(peak), magnitude));
        for (std::size_t p = 0; p < 4; ++p) {
            auto* sums = reinterpret_cast<__m128i*>(levels.sum_squares.data() + c + 2 * p);
            _mm_storeu_si128(sums, _mm_add_epi64(_mm_loadu_si128(sums), squares[p]));
        }
    }
};

// What one channel gathers over its blocks, for the groups of fewer than eight: lanes are
// frames, reduced once per group.
struct ChannelLevels {
    __m128i high = _mm_setzero_si128();
    __m128i low = _mm_setzero_si128();
    __m128i squares = _mm_setzero_si128();  // two 64-bit partial sums

    void add(__m128i r) noexcept {
        high = _mm_max_epi16(high, r);
        low = _mm_min_epi16(low, r);
        const __m128i pairs = _mm_madd_epi16(r, r);
        const __m128i even = _mm_and_si128(pairs, _mm_set_epi32(0, -1, 0, -1));
        squares = _mm_add_epi64(squares, _mm_add_epi64(even, _mm_srli_epi64(pairs, 32)));
    }

    void add_to(LevelSums& levels, std::size_t c) const noexcept {
        alignas(16) std::int16_t highs[8];
        alignas(16) std::int16_t lows[8];
        alignas(16) std::uint64_t sums[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
        _mm_store_si128(reinterpret_cast<__m128i*>(lows), low);
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), squares);
        int largest = 0;
        for (std::size_t k = 0; k < 8; ++k) largest = std::max({largest, int{highs[k]}, -int{lows[k]}});
        levels.peak[c] = std::max(levels.peak[c], static_cast<std::uint16_t>(largest));
        levels.sum_squares[c] += sums[0] + sums[1];
    }
};

// Channels [c, c + 8) of frames [f, f + 8): eight channel rows transposed into eight frame
// rows of 16 bytes each.
template <bool kMeasure>
inline void block8(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t f, const float* const* channel,
                   Group8Levels& levels) noexcept {
    const __m128i r0 = convert8_lean(channel[c + 0] + f);
    const __m128i r1 = convert8_lean(channel[c + 1] + f);
    const __m128i r2 = convert8_lean(channel[c + 2] + f);
    const __m128i r3 = convert8_lean(channel[c + 3] + f);
    const __m128i r4 = convert8_lean(channel[c + 4] + f);
    const __m128i r5 = convert8_lean(channel[c + 5] + f);
    const __m128i r6 = convert8_lean(channel[c + 6] + f);
    const __m128i r7 = convert8_lean(channel[c + 7] + f);
    if constexpr (kMeasure) {
        levels.squares[0] = add_pair_squares(levels.squares[0], r0, r1);
        levels.squares[1] = add_pair_squares(levels.squares[1], r2, r3);
        levels.squares[2] = add_pair_squares(levels.squares[2], r4, r5);
        levels.squares[3] = add_pair_squares(levels.squares[3], r6, r7);
    }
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
    const __m128i frame0 = _mm_unpacklo_epi64(u0, u4);
    const __m128i frame1 = _mm_unpackhi_epi64(u0, u4);
    const __m128i frame2 = _mm_unpacklo_epi64(u1, u5);
    const __m128i frame3 = _mm_unpackhi_epi64(u1, u5);
    const __m128i frame4 = _mm_unpacklo_epi64(u2, u6);
    const __m128i frame5 = _mm_unpackhi_epi64(u2, u6);
    const __m128i frame6 = _mm_unpacklo_epi64(u3, u7);
    const __m128i frame7 = _mm_unpackhi_epi64(u3, u7);
    std::uint8_t* at = out + f * stride + 2 * c;
    const auto row = [&](std::size_t k, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k * stride), v);
    };
    row(0, frame0);
    row(1, frame1);
    row(2, frame2);
    row(3, frame3);
    row(4, frame4);
    row(5, frame5);
    row(6, frame6);
    row(7, frame7);
    if constexpr (kMeasure) {
        // A frame row holds the eight channels in lane order: the extremes of eight rows are
        // each channel's over the block.
        const __m128i high = _mm_max_epi16(_mm_max_epi16(_mm_max_epi16(frame0, frame1), _mm_max_epi16(frame2, frame3)),
                                           _mm_max_epi16(_mm_max_epi16(frame4, frame5), _mm_max_epi16(frame6, frame7)));
        const __m128i low = _mm_min_epi16(_mm_min_epi16(_mm_min_epi16(frame0, frame1), _mm_min_epi16(frame2, frame3)),
                                          _mm_min_epi16(_mm_min_epi16(frame4, frame5), _mm_min_epi16(frame6, frame7)));
        levels.high = _mm_max_epi16(levels.high, high);
        levels.low = _mm_min_epi16(levels.low, low);
    }
}

// Channels [c, c + 4) of frames [f, f + 8): eight frame rows of 8 bytes.
template <bool kMeasure>
inline void block4(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t f, const float* const* channel,
                   ChannelLevels* levels) noexcept {
    const __m128i r0 = convert8(channel[c + 0] + f);
    const __m128i r1 = convert8(channel[c + 1] + f);
    const __m128i r2 = convert8(channel[c + 2] + f);
    const __m128i r3 = convert8(channel[c + 3] + f);
    if constexpr (kMeasure) {
        levels[0].add(r0);
        levels[1].add(r1);
        levels[2].add(r2);
        levels[3].add(r3);
    }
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
template <bool kMeasure>
inline void block2(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t f, const float* const* channel,
                   ChannelLevels* levels) noexcept {
    const __m128i r0 = convert8(channel[c + 0] + f);
    const __m128i r1 = convert8(channel[c + 1] + f);
    if constexpr (kMeasure) {
        levels[0].add(r0);
        levels[1].add(r1);
    }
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
template <bool kMeasure>
inline void block1(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t f, const float* const* channel,
                   ChannelLevels* levels) noexcept {
    const __m128i r = convert8(channel[c] + f);
    if constexpr (kMeasure) levels[0].add(r);
    alignas(16) std::uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), r);
    std::uint8_t* at = out + f * stride + 2 * c;
    for (std::size_t k = 0; k < 8; ++k) store_bytes(at + k * stride, lanes + 2 * k, 2);
}

// A group of `width` (1, 2 or 4) channels from c through all whole blocks of frames.
template <bool kMeasure, std::size_t width>
inline void narrow_group(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t whole,
                         const float* const* channel, LevelSums* levels) noexcept {
    ChannelLevels gathered[width];
    for (std::size_t f = 0; f < whole; f += 8) {
        if constexpr (width == 4) {
            block4<kMeasure>(out, stride, c, f, channel, gathered);
        } else if constexpr (width == 2) {
            block2<kMeasure>(out, stride, c, f, channel, gathered);
        } else {
            block1<kMeasure>(out, stride, c, f, channel, gathered);
        }
    }
    if constexpr (kMeasure) {
        for (std::size_t k = 0; k < width; ++k) gathered[k].add_to(*levels, c + k);
    }
}

// The groups of 4, 2 and 1 channels from c on that the groups of eight leave over, through the
// whole blocks of frames.
template <bool kMeasure>
inline void narrow_groups(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t channels,
                          std::size_t whole, const float* const* channel, LevelSums* levels) noexcept {
    if (c + 4 <= channels) {
        narrow_group<kMeasure, 4>(out, stride, c, whole, channel, levels);
        c += 4;
    }
    if (c + 2 <= channels) {
        narrow_group<kMeasure, 2>(out, stride, c, whole, channel, levels);
        c += 2;
    }
    if (c < channels) narrow_group<kMeasure, 1>(out, stride, c, whole, channel, levels);
}

template <bool kMeasure>
void interleave_sse2(std::uint8_t* out, std::size_t channels, std::size_t frames, const float* const* channel,
                     LevelSums* levels) noexcept {
    const std::size_t stride = 2 * channels;
    // Channel groups outside, frames inside: each group reads its channels' samples front to
    // back, which the hardware prefetcher follows.
    const std::size_t whole = frames - frames % 8;
    if constexpr (!kMeasure) {
        // A single channel, samples already in the packet's order: rows of 16 bytes.
        if (channels == 1) {
            for (std::size_t f = 0; f < whole; f += 8) row1(out, f, channel[0]);
            interleave_scalar<false>(out, stride, 0, 1, whole, frames, channel, nullptr);
            return;
        }
    }
    std::size_t c = 0;
    for (; c + 8 <= channels; c += 8) {
        Group8Levels gathered;
        for (std::size_t f = 0; f < whole; f += 8) block8<kMeasure>(out, stride, c, f, channel, gathered);
        if constexpr (kMeasure) gathered.add_to(*levels, c);
    }
    narrow_groups<kMeasure>(out, stride, c, channels, whole, channel, levels);
    interleave_scalar<kMeasure>(out, stride, 0, channels, whole, frames, channel, levels);
}
#endif

#if defined(VELMOR_INTERLEAVE_AVX2)
// The AVX2 path: groups of eight channels as four pairs, each pair converted eight frames at a
// time in 256-bit lanes, then transposed in two halves (frames 0-3 and 4-7) at once. What
// the groups leave over takes the SSE2 blocks.

// Eight samples of one channel as eight 32-bit lanes, by convert8_lean's rule before its pack.
VELMOR_AVX2 inline __m256i convert8_wide(const float* from) noexcept {
    const __m256 x = _mm256_min_ps(_mm256_set1_ps(1.0f), _mm256_max_ps(_mm256_set1_ps(-1.0f), _mm256_loadu_ps(from)));
    return _mm256_cvttps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(32767.0f)));
}

// Eight frames of channels a and b as s16 lanes, [a0-a3 b0-b3 | a4-a7 b4-b7] (the pack works
// within each 128-bit half), NaNs made 0 as in convert8_lean.
VELMOR_AVX2 inline __m256i convert_pair(const float* a, const float* b) noexcept {
    const __m256i v = _mm256_packs_epi32(convert8_wide(a), convert8_wide(b));
    return _mm256_andnot_si256(_mm256_cmpeq_epi16(v, _mm256_set1_epi16(INT16_MIN)), v);
}

// Frame rows k and k + 4 (the two halves of `rows`), 16 bytes each.
VELMOR_AVX2 inline void store_rows(std::uint8_t* at, std::size_t stride, std::size_t k, __m256i rows) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k * stride), _mm256_castsi256_si128(rows));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + (k + 4) * stride), _mm256_extracti128_si256(rows, 1));
}

// The squares of a pair's samples added to its sums (see group8_avx2).
VELMOR_AVX2 inline void add_squares(__m256i& sums, __m256i& highs, __m256i pair) noexcept {
    const __m256i squares = _mm256_madd_epi16(pair, pair);
    sums = _mm256_add_epi64(sums, squares);
    highs = _mm256_add_epi64(highs, _mm256_srli_epi64(squares, 32));
}

// The pair's exact sums of squares added to channels c and c + 1 of `levels`.
VELMOR_AVX2 inline void add_pair_sums(LevelSums& levels, std::size_t c, __m256i sums, __m256i highs) noexcept {
    // 64-bit lanes 0 and 2 are channel c's, 1 and 3 channel c + 1's.
    const __m256i totals = _mm256_add_epi64(_mm256_sub_epi64(sums, _mm256_slli_epi64(highs, 32)), highs);
    const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(totals), _mm256_extracti128_si256(totals, 1));
    auto* at = reinterpret_cast<__m128i*>(levels.sum_squares.data() + c);
    _mm_storeu_si128(at, _mm_add_epi64(_mm_loadu_si128(at), pair));
}

// Channels [c, c + 8) through all whole blocks of frames. The levels: the magnitudes from the
// frame rows (one lane per channel), the squares from the pairs, where each channel's samples
// sit side by side for _mm256_madd_epi16. Its 32-bit lanes (two squares each, below 2^31)
// add up as 64-bit lanes `sums` (low lane + 2^32 x high lane) beside the high lanes alone in
// `highs`; sums - 2^32 x highs + highs is then the exact total.
template <bool kMeasure>
VELMOR_AVX2 void group8_avx2(std::uint8_t* out, std::size_t stride, std::size_t c, std::size_t whole,
                             const float* const* channel, LevelSums* levels) noexcept {
    // Within each half: a0 b0 a1 b1 a2 b2 a3 b3 from a0-a3 b0-a3.
    const __m256i interleave_pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                                      0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const float* const c0 = channel[c + 0];
    const float* const c1 = channel[c + 1];
    const float* const c2 = channel[c + 2];
    const float* const c3 = channel[c + 3];
    const float* const c4 = channel[c + 4];
    const float* const c5 = channel[c + 5];
    const float* const c6 = channel[c + 6];
    const float* const c7 = channel[c + 7];
    __m256i magnitude = _mm256_setzero_si256();
    __m256i sums01 = magnitude, sums23 = magnitude, sums45 = magnitude, sums67 = magnitude;
    __m256i highs01 = magnitude, highs23 = magnitude, highs45 = magnitude, highs67 = magnitude;
    for (std::size_t f = 0; f < whole; f += 8) {
        const __m256i p01 = convert_pair(c0 + f, c1 + f);
        const __m256i p23 = convert_pair(c2 + f, c3 + f);
        const __m256i p45 = convert_pair(c4 + f, c5 + f);
        const __m256i p67 = convert_pair(c6 + f, c7 + f);
        if constexpr (kMeasure) {
            add_squares(sums01, highs01, p01);
            add_squares(sums23, highs23, p23);
            add_squares(sums45, highs45, p45);
            add_squares(sums67, highs67, p67);
        }
        // Pairs of channels per frame, frames 0-3 | 4-7; then quads; then all eight.
        const __m256i t01 = _mm256_shuffle_epi8(p01, interleave_pairs);
        const __m256i t23 = _mm256_shuffle_epi8(p23, interleave_pairs);
        const __m256i t45 = _mm256_shuffle_epi8(p45, interleave_pairs);
        const __m256i t67 = _mm256_shuffle_epi8(p67, interleave_pairs);
        const __m256i low_quads_a = _mm256_unpacklo_epi32(t01, t23);   // channels 0-3: frames 0, 1 | 4, 5
        const __m256i low_quads_b = _mm256_unpackhi_epi32(t01, t23);   // frames 2, 3 | 6, 7
        const __m256i high_quads_a = _mm256_unpacklo_epi32(t45, t67);  // channels 4-7
        const __m256i high_quads_b = _mm256_unpackhi_epi32(t45, t67);
        const __m256i rows04 = _mm256_unpacklo_epi64(low_quads_a, high_quads_a);
        const __m256i rows15 = _mm256_unpackhi_epi64(low_quads_a, high_quads_a);
        const __m256i rows26 = _mm256_unpacklo_epi64(low_quads_b, high_quads_b);
        const __m256i rows37 = _mm256_unpackhi_epi64(low_quads_b, high_quads_b);
        std::uint8_t* at = out + f * stride + 2 * c;
        store_rows(at, stride, 0, rows04);
        store_rows(at, stride, 1, rows15);
        store_rows(at, stride, 2, rows26);
        store_rows(at, stride, 3, rows37);
        if constexpr (kMeasure) {
            // |sample| cannot wrap: no sample is -32768.
            const __m256i block = _mm256_max_epi16(_mm256_max_epi16(_mm256_abs_epi16(rows04), _mm256_abs_epi16(rows15)),
                                                   _mm256_max_epi16(_mm256_abs_epi16(rows26), _mm256_abs_epi16(rows37)));
            magnitude = _mm256_max_epi16(magnitude, block);
        }
    }
    if constexpr (kMeasure) {
        const __m128i peak = _mm_max_epi16(_mm256_castsi256_si128(magnitude), _mm256_extracti128_si256(magnitude, 1));
        auto* peaks = reinterpret_cast<__m128i*>(levels->peak.data() + c);
        _mm_storeu_si128(peaks, _mm_max_epi16(_mm_loadu_si128(peaks), peak));
        add_pair_sums(*levels, c + 0, sums01, highs01);
        add_pair_sums(*levels, c + 2, sums23, highs23);
        add_pair_sums(*levels, c + 4, sums45, highs45);
        add_pair_sums(*levels, c + 6, sums67, highs67);
    }
}

template <bool kMeasure>
VELMOR_AVX2 void interleave_avx2(std::uint8_t* out, std::size_t channels, std::size_t frames,
                                 const float* const* channel, LevelSums* levels) noexcept {
    const std::size_t stride = 2 * channels;
    const std::size_t whole = frames - frames % 8;
    std::size_t c = 0;
    for (; c + 8 <= channels; c += 8) group8_avx2<kMeasure>(out, stride, c, whole, channel, levels);
    narrow_groups<kMeasure>(out, stride, c, channels, whole, channel, levels);
    interleave_scalar<kMeasure>(out, stride, 0, channels, whole, frames, channel, levels);
}
#endif

template <bool kMeasure>
void interleave(InterleaveKernel kernel, std::uint8_t* out, std::size_t channels, std::size_t frames,
                const float* const* channel, LevelSums* levels) noexcept {
    switch (kernel) {
#if defined(VELMOR_INTERLEAVE_AVX2)
    case InterleaveKernel::avx2:
        interleave_avx2<kMeasure>(out, channels, frames, channel, levels);
        break;
#endif
#if defined(__SSE2__)
    case InterleaveKernel::sse2:
        interleave_sse2<kMeasure>(out, channels, frames, channel, levels);
        break;
#endif
    default:
        interleave_scalar<kMeasure>(out, 2 * channels, 0, channels, 0, frames, channel, levels);
        break;
    }
    if constexpr (kMeasure) levels->frames += frames;
}

InterleaveKernel choose_kernel() noexcept {
#if defined(VELMOR_INTERLEAVE_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return InterleaveKernel::avx2;
#endif
#if defined(__SSE2__)
    return InterleaveKernel::sse2;
#else
    return InterleaveKernel::scalar;
#endif
}

}  // namespace

InterleaveKernel best_interleave_kernel() noexcept {
    static const InterleaveKernel best = choose_kernel();
    return best;
}

bool interleave_kernel_available(InterleaveKernel kernel) noexcept {
    switch (kernel) {
    case InterleaveKernel::scalar:
        return true;
    case InterleaveKernel::sse2:
        return best_interleave_kernel() != InterleaveKernel::scalar;
    case InterleaveKernel::avx2:
        return best_interleave_kernel() == InterleaveKernel::avx2;
    }
    return false;
}

void interleave_s16(std::uint8_t* out, std::size_t channels, std::size_t frames,
                    const float* const* channel) noexcept {
    interleave<false>(best_interleave_kernel(), out, channels, frames, channel, nullptr);
}

void interleave_s16(std::uint8_t* out, std::size_t channels, std::size_t frames, const float* const* channel,
                    LevelSums& levels) noexcept {
    interleave<true>(best_interleave_kernel(), out, channels, frames, channel, &levels);
}

void interleave_s16(InterleaveKernel kernel, std::uint8_t* out, std::size_t channels, std::size_t frames,
                    const float* const* channel) noexcept {
    interleave<false>(kernel, out, channels, frames, channel, nullptr);
}

void interleave_s16(InterleaveKernel kernel, std::uint8_t* out, std::size_t channels, std::size_t frames,
                    const float* const* channel, LevelSums& levels) noexcept {
    interleave<true>(kernel, out, channels, frames, channel, &levels);
}

void convert_s16(std::uint8_t* out, const float* samples, std::size_t count) noexcept {
    interleave<false>(best_interleave_kernel(), out, 1, count, &samples, nullptr);
}

void convert_s16(std::uint8_t* out, const float* samples, std::size_t frames, std::size_t channels,
                 LevelSums& levels) noexcept {
    // Converted samples only come from the sample-rate converter, whose own cost is far above
    // this plain pass.
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c, ++samples, out += 2) {
            const std::int16_t v = net::sample_to_s16(*samples);
            util::put_le16(out, static_cast<std::uint16_t>(v));
            const auto magnitude = static_cast<std::uint16_t>(v < 0 ? -v : v);
            levels.peak[c] = std::max(levels.peak[c], magnitude);
            levels.sum_squares[c] += static_cast<std::uint64_t>(std::int64_t{v} * v);
        }
    }
    levels.frames += frames;
}

}  // namespace velmor::stream
