// CPU cost of sample-rate conversion in the sender, per packet of F output frames, at 2, 32
// and 255 channels, from 44.1 to 48, 48 to 44.1, 96 to 48 and 48 to 96 kHz:
//
// - BM_ZitaV: zita-resampler's VResampler (the one in use) at our filter length,
//   frame-interleaved in and out, as the library takes it;
// - BM_ZitaFixed: its fixed-ratio Resampler, same filter, for comparison (it cannot set its
//   phase, which an exact change of the input rate needs);
// - BM_SoxrHQ, BM_SoxrLQ: libsoxr at its 20-bit and 16-bit qualities, one array per channel
//   in and frame-interleaved out, fed the input of a packet at a time;
// - BM_Converter: stream::Resampler, from blocks laid out as ring blocks (wrapping the end
//   now and then) to the packet's 16-bit samples: what the sender will pay per packet. Compare
//   with packetizer_bench's BM_Interleave, the cost without conversion.
//
// "rt" is seconds of audio converted per CPU second (the inverse of the CPU share the
// conversion takes while streaming); items are output samples.

#include <benchmark/benchmark.h>
#include <soxr.h>
#include <zita-resampler/resampler.h>
#include <zita-resampler/vresampler.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "capture/sample_ring.hpp"
#include "stream/interleave.hpp"
#include "stream/resampler.hpp"

namespace {

using namespace velmor;

struct Rates {
    std::uint32_t in;
    std::uint32_t out;
};
constexpr Rates kRates[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}, {48000, 96000}};

// Input frames cycled through: more than a packet takes, about what a ring holds.
constexpr std::size_t kInputFrames = 4096;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Some sound per channel: a tone of its own in each, so no two channels are alike.
float sample(std::size_t channel, std::size_t frame) {
    return 0.5f * std::sin(0.001f * static_cast<float>((channel + 1) * frame));
}

struct Shape {
    Rates rates;
    std::size_t channels;
    std::size_t frames;
    explicit Shape(const benchmark::State& state)
        : rates(kRates[state.range(0)]),
          channels(static_cast<std::size_t>(state.range(1))),
          frames(static_cast<std::size_t>(state.range(2))) {}
    void report(benchmark::State& state) const {
        const auto packets = static_cast<double>(state.iterations());
        state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames * channels));
        state.counters["rt"] = benchmark::Counter(packets * static_cast<double>(frames) / rates.out,
                                                  benchmark::Counter::kIsRate);
        state.SetLabel(std::to_string(rates.in / 100 / 10.0).substr(0, 4) + "->" +
                       std::to_string(rates.out / 100 / 10.0).substr(0, 4));
    }
};

std::vector<float> interleaved_input(std::size_t channels) {
    std::vector<float> x(kInputFrames * channels);
    for (std::size_t f = 0; f < kInputFrames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) x[f * channels + c] = sample(c, f);
    }
    return x;
}

// Frame-interleaved through one of zita's two classes, cycling through the input.
template <typename Engine>
void run_zita(benchmark::State& state, Engine& engine, const Shape& shape) {
    const std::vector<float> in = interleaved_input(shape.channels);
    std::vector<float> out(shape.frames * shape.channels);
    std::size_t at = 0;
    for (auto _ : state) {
        if (kInputFrames - at < 2 * shape.frames * 2 + 128) at = 0;
        engine.inp_data = const_cast<float*>(in.data() + at * shape.channels);
        engine.inp_count = static_cast<unsigned>(kInputFrames - at);
        engine.out_data = out.data();
        engine.out_count = static_cast<unsigned>(shape.frames);
        engine.process();
        at = kInputFrames - engine.inp_count;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    shape.report(state);
}

void BM_ZitaV(benchmark::State& state) {
    const Shape shape(state);
    VResampler engine;
    if (engine.setup(static_cast<double>(shape.rates.out) / shape.rates.in, static_cast<unsigned>(shape.channels),
                     stream::Resampler::kHalfLength) != 0) {
        fail("VResampler::setup");
    }
    run_zita(state, engine, shape);
}

void BM_ZitaFixed(benchmark::State& state) {
    const Shape shape(state);
    Resampler engine;
    if (engine.setup(shape.rates.in, shape.rates.out, static_cast<unsigned>(shape.channels),
                     stream::Resampler::kHalfLength) != 0) {
        fail("Resampler::setup");
    }
    run_zita(state, engine, shape);
}

// soxr with one array per channel in and frame-interleaved out, a packet's input at a time
// (the whole and fractional frames of F x in / out carried from packet to packet).
void run_soxr(benchmark::State& state, unsigned long recipe) {
    const Shape shape(state);
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(shape.rates.in, shape.rates.out, static_cast<unsigned>(shape.channels), &error, &io,
                              &quality, &runtime);
    if (error != nullptr) fail(error);
    std::vector<std::vector<float>> planar(shape.channels, std::vector<float>(kInputFrames));
    for (std::size_t c = 0; c < shape.channels; ++c) {
        for (std::size_t f = 0; f < kInputFrames; ++f) planar[c][f] = sample(c, f);
    }
    std::vector<const float*> from(shape.channels);
    // Room for what soxr has ready beyond the packet: it works in blocks.
    std::vector<float> out(8 * (shape.frames + 1024) * shape.channels);
    std::size_t at = 0;
    std::uint64_t owed = 0;  // input frames x out rate not yet given
    for (auto _ : state) {
        owed += std::uint64_t{shape.frames} * shape.rates.in;
        auto give = static_cast<std::size_t>(owed / shape.rates.out);
        owed -= std::uint64_t{give} * shape.rates.out;
        if (kInputFrames - at < give) at = 0;
        for (std::size_t c = 0; c < shape.channels; ++c) from[c] = planar[c].data() + at;
        std::size_t idone = 0;
        std::size_t odone = 0;
        soxr_process(soxr, from.data(), give, &idone, out.data(), out.size() / shape.channels, &odone);
        at += idone;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    soxr_delete(soxr);
    shape.report(state);
}

void BM_SoxrHQ(benchmark::State& state) { run_soxr(state, SOXR_HQ); }
void BM_SoxrLQ(benchmark::State& state) { run_soxr(state, SOXR_LQ); }

// The sender's per-packet work with a converter: input_frames_for, the blocks as peek gives
// them (here from planar buffers used as rings of kInputFrames), process, and the packet's
// 16-bit conversion of what it made.
void BM_Converter(benchmark::State& state) {
    const Shape shape(state);
    auto made = stream::Resampler::create(static_cast<std::uint8_t>(shape.channels), shape.rates.in, shape.rates.out,
                                          static_cast<std::uint16_t>(shape.frames));
    if (!made) fail(made.error().joined().c_str());
    stream::Resampler converter = std::move(*made);
    std::vector<std::vector<float>> planar(shape.channels, std::vector<float>(kInputFrames));
    for (std::size_t c = 0; c < shape.channels; ++c) {
        for (std::size_t f = 0; f < kInputFrames; ++f) planar[c][f] = sample(c, f);
    }
    std::vector<capture::SampleBlock> blocks(shape.channels);
    std::vector<std::uint8_t> packet(2 * shape.channels * shape.frames);
    std::size_t at = 0;  // the "ring's" read position
    for (auto _ : state) {
        const std::uint64_t want = converter.input_frames_for(shape.frames);
        const std::size_t head = std::min<std::size_t>(static_cast<std::size_t>(want), kInputFrames - at);
        for (std::size_t c = 0; c < shape.channels; ++c) {
            blocks[c] = {std::span<const float>(planar[c].data() + at, head),
                         std::span<const float>(planar[c].data(), static_cast<std::size_t>(want) - head)};
        }
        const stream::Converted out = converter.process(blocks, shape.frames);
        stream::convert_s16(packet.data(), out.samples.data(), out.samples.size());
        at = (at + static_cast<std::size_t>(out.consumed)) % kInputFrames;
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    shape.report(state);
}

// rates (index into kRates), channels, frames per packet
void shapes(benchmark::internal::Benchmark* b) { b->ArgsProduct({{0, 1, 2, 3}, {2, 32, 255}, {64, 256}}); }

BENCHMARK(BM_ZitaV)->Apply(shapes);
BENCHMARK(BM_ZitaFixed)->Apply(shapes);
BENCHMARK(BM_SoxrHQ)->Apply(shapes);
BENCHMARK(BM_SoxrLQ)->Apply(shapes);
BENCHMARK(BM_Converter)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
