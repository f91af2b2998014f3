// Sample ring throughput: one thread pushing and popping periods, sample by sample and in
// whole blocks; a session's rings moved in step as the JACK callback and the sender move them;
// and a producer thread against a consumer thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"

namespace {

using velmor::capture::make_sample_ring;
using velmor::capture::SampleBlock;
using velmor::capture::SampleConsumer;
using velmor::capture::SampleProducer;

void BM_PushPopOneThread(benchmark::State& state) {
    const auto period = static_cast<int>(state.range(0));
    auto [producer, consumer] = make_sample_ring(8 * 256);
    float sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < period; ++i) benchmark::DoNotOptimize(producer.push(static_cast<float>(i)));
        for (int i = 0; i < period; ++i) {
            if (auto s = consumer.pop()) sum += *s;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * period);
}
BENCHMARK(BM_PushPopOneThread)->Arg(64)->Arg(256)->Arg(1024);

// One block of `period` samples in (one acquire load at most, two copies, one release store)
// and out again into a buffer. Items are samples pushed and popped.
void BM_BulkPushPopOneThread(benchmark::State& state) {
    const auto period = static_cast<std::size_t>(state.range(0));
    auto [producer, consumer] = make_sample_ring(8 * 1024 + 7);  // blocks wrap the end now and then
    std::vector<float> in(period, 0.25f), out(period);
    for (auto _ : state) {
        benchmark::DoNotOptimize(producer.push(std::span<const float>(in)));
        benchmark::DoNotOptimize(consumer.pop(std::span<float>(out)));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(period));
}
BENCHMARK(BM_BulkPushPopOneThread)->Arg(64)->Arg(256)->Arg(1024);

// The same, but the block is taken in place (peek, then consume) as the packetizer takes it;
// what reading it costs belongs to the packetizer's benchmark.
void BM_BulkPushPeekConsumeOneThread(benchmark::State& state) {
    const auto period = static_cast<std::size_t>(state.range(0));
    auto [producer, consumer] = make_sample_ring(8 * 1024 + 7);
    std::vector<float> in(period, 0.25f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(producer.push(std::span<const float>(in)));
        const SampleBlock block = consumer.peek(period);
        benchmark::DoNotOptimize(block);
        consumer.consume(block.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(period));
}
BENCHMARK(BM_BulkPushPeekConsumeOneThread)->Arg(64)->Arg(256)->Arg(1024);

// A session's rings on one thread: a JACK cycle of 1024 frames into every channel's ring
// (push_frames), then packets of 64 frames out of all of them (frames_available, then peek
// and consume per ring). The samples are not converted: this is the rings' own cost. Items
// are samples, summed over the channels.
void BM_CycleInPacketsOut(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    constexpr std::uint32_t kPeriod = 1024;
    constexpr std::uint64_t kPacket = 64;
    std::vector<SampleProducer> producers;
    std::vector<SampleConsumer> consumers;
    for (std::size_t ch = 0; ch < channels; ++ch) {
        auto [p, c] = make_sample_ring(4 * kPeriod);
        producers.push_back(std::move(p));
        consumers.push_back(std::move(c));
    }
    std::vector<float> cycle(kPeriod, 0.25f);
    float sum = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(velmor::capture::push_frames(std::span<SampleProducer>(producers), kPeriod,
                                                              [&](std::size_t) { return cycle.data(); }));
        for (std::uint32_t done = 0; done < kPeriod; done += kPacket) {
            const std::uint64_t n =
                std::min(kPacket, velmor::capture::frames_available(std::span<SampleConsumer>(consumers)));
            for (SampleConsumer& c : consumers) {
                const SampleBlock block = c.peek(n);
                sum += block.first.empty() ? 0 : block.first.front();
                c.consume(block.size());
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPeriod * channels));
}
BENCHMARK(BM_CycleInPacketsOut)->Arg(2)->Arg(32)->Arg(255);

// Items are samples that crossed from the producer thread to the consumer (this) thread; each
// iteration takes one period of 256 samples, waiting for them as the sender does.
void BM_TwoThreads(benchmark::State& state) {
    auto [producer, consumer] = make_sample_ring(static_cast<std::uint64_t>(state.range(0)));
    std::atomic<bool> stop{false};
    std::thread writer([&producer, &stop] {
        float v = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (producer.push(v)) {
                v += 1;
            } else {
                std::this_thread::yield();  // full: let the consumer run on a busy machine
            }
        }
    });
    float sum = 0;
    for (auto _ : state) {
        for (int got = 0; got < 256;) {
            if (auto s = consumer.pop()) {
                sum += *s;
                ++got;
            } else {
                std::this_thread::yield();
            }
        }
    }
    stop.store(true);
    writer.join();
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_TwoThreads)->Arg(512)->Arg(8192)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
