// The packetizer's throughput: one packet's frames converted to 16 bits and interleaved, per
// channel count and frames per packet. Items are samples; the target is at least 1 G samples/s
// at 32 channels. "scalar" is the sample-by-sample rule over the same data, for comparison.
// "Measuring" is the same conversion summing each channel's levels (peak and squares) on the
// way, as the sender does it: at 255 channels it may cost at most 10 % more than the
// conversion alone cost before the levels came (the SSE2 kernel, "Sse2" here).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "net/protocol.hpp"
#include "stream/interleave.hpp"
#include "util/byte_order.hpp"

namespace {

using namespace velmor;

struct Packet {
    std::vector<std::vector<float>> samples;
    std::vector<const float*> channel;
    std::vector<std::uint8_t> out;

    Packet(std::size_t channels, std::size_t frames)
        : samples(channels, std::vector<float>(frames)), channel(channels), out(2 * channels * frames) {
        float x = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            for (float& s : samples[c]) {
                s = x;
                x = x > 1.1F ? -1.1F : x + 0.0137F;  // some beyond the clamp
            }
            channel[c] = samples[c].data();
        }
    }
};

// The conversion as the sender makes it: the fastest kernel the processor runs, with or without
// the levels. Sse2 pins the kernel a processor without AVX2 takes.
template <bool kMeasure, bool kSse2>
void BM_Conversion(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    const stream::InterleaveKernel kernel = kSse2 ? stream::InterleaveKernel::sse2 : stream::best_interleave_kernel();
    if (!stream::interleave_kernel_available(kernel)) {
        state.SkipWithError("this processor cannot run the kernel");
        return;
    }
    Packet packet(channels, frames);
    stream::LevelSums levels;
    for (auto _ : state) {
        if constexpr (kMeasure) {
            stream::interleave_s16(kernel, packet.out.data(), channels, frames, packet.channel.data(), levels);
        } else {
            stream::interleave_s16(kernel, packet.out.data(), channels, frames, packet.channel.data());
        }
        benchmark::DoNotOptimize(packet.out.data());
        benchmark::DoNotOptimize(&levels);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(channels * frames));
}

void BM_Interleave(benchmark::State& state) { BM_Conversion<false, false>(state); }
void BM_InterleaveMeasuring(benchmark::State& state) { BM_Conversion<true, false>(state); }
void BM_InterleaveSse2(benchmark::State& state) { BM_Conversion<false, true>(state); }
void BM_InterleaveSse2Measuring(benchmark::State& state) { BM_Conversion<true, true>(state); }

void BM_ScalarRule(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    Packet packet(channels, frames);
    for (auto _ : state) {
        std::uint8_t* at = packet.out.data();
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < channels; ++c, at += 2) {
                util::put_le16(at, static_cast<std::uint16_t>(net::sample_to_s16(packet.channel[c][f])));
            }
        }
        benchmark::DoNotOptimize(packet.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(channels * frames));
}

// channels, frames per packet
BENCHMARK(BM_Interleave)->ArgsProduct({{2, 32, 255}, {64, 256}});
BENCHMARK(BM_InterleaveMeasuring)->ArgsProduct({{2, 32, 255}, {64, 256}});
BENCHMARK(BM_InterleaveSse2)->ArgsProduct({{2, 32, 255}, {64, 256}});
BENCHMARK(BM_InterleaveSse2Measuring)->ArgsProduct({{2, 32, 255}, {64, 256}});
BENCHMARK(BM_ScalarRule)->ArgsProduct({{2, 32, 255}, {64, 256}});

}  // namespace

BENCHMARK_MAIN();
