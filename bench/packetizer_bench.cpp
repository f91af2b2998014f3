// The packetizer's throughput: one packet's frames converted to 16 bits and interleaved, per
// channel count and frames per packet. Items are samples; the target is at least 1 G samples/s
// at 32 channels. "scalar" is the sample-by-sample rule over the same data, for comparison.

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

void BM_Interleave(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    Packet packet(channels, frames);
    for (auto _ : state) {
        stream::interleave_s16(packet.out.data(), channels, frames, packet.channel.data());
        benchmark::DoNotOptimize(packet.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(channels * frames));
}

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
BENCHMARK(BM_ScalarRule)->ArgsProduct({{2, 32, 255}, {64, 256}});

}  // namespace

BENCHMARK_MAIN();
