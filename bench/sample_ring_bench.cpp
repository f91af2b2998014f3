// Sample ring throughput: one thread pushing and popping periods, and a producer thread
// against a consumer thread as the JACK callback and the sender use it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "capture/sample_ring.hpp"

namespace {

using velmor::capture::make_sample_ring;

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
