// The whole audio sender per packet. First: send_loop waiting for a packet's worth, taking it from
// every channel's ring, converting and interleaving it, and sending it on a loopback UDP
// socket. A feeder thread keeps the rings topped up as the JACK callback would, only faster
// than real time, so the sender has no cycle to wait for. On a loaded machine the feeder is
// not always scheduled in time, and the sender then polls and sleeps as it does for JACK:
// "sleeps" counts those sleeps per packet, each of which adds its system calls to the CPU time. The CPU time is the sender's
// thread alone (Google Benchmark's default timer); "packet" is its CPU time per packet.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "stream/sender.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"

namespace {

using namespace velmor;

constexpr std::uint64_t kPacketsPerRound = 1000;
// Packets the feeder keeps in the rings (which hold 8): the sender has taken the samples of a
// packet before it counts it as sent, so there is always room for these.
constexpr std::uint64_t kLead = 7;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::abort();
}

// A connected sender socket and the bound receiver it sends to, which nobody reads: once its
// buffer is full the kernel drops the datagrams, after the sender has paid for the send.
struct LoopbackPair {
    util::Fd rx;
    util::Fd tx;
};

LoopbackPair loopback_pair() {
    LoopbackPair pair{util::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
                      util::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
    if (!pair.rx || !pair.tx) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(pair.rx.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(pair.rx.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(pair.tx.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fail("loopback socket pair");
    }
    return pair;
}

// The program's wait (woken by the feeder, as by the process callback), counting the sleeps.
class CountingWait final : public stream::CycleWait {
public:
    explicit CountingWait(capture::SenderWake& wake) : wake_(wake) {}
    [[nodiscard]] util::Instant now() override { return std::chrono::steady_clock::now(); }
    void wait(capture::SampleConsumer& ring, std::uint64_t frames, std::uint64_t target, util::Instant deadline) override {
        ++sleeps;
        wake_.wait(target, deadline, [&] { return ring.available() >= frames; });
    }
    std::uint64_t sleeps = 0;

private:
    capture::SenderWake& wake_;
};

void BM_SenderPerPacket(benchmark::State& state) {
    const auto channels = static_cast<std::uint8_t>(state.range(0));
    const auto frames = static_cast<std::uint16_t>(state.range(1));
    const LoopbackPair sockets = loopback_pair();
    std::uint64_t packets = 0;
    std::uint64_t sleeps = 0;
    for (auto _ : state) {
        capture::CaptureWatch watch;
        watch.wake = std::make_shared<capture::SenderWake>();
        CountingWait wait(*watch.wake);
        stream::SendTiming timing;
        timing.wait = &wait;
        // send_loop owns the consumers until it returns: new rings every round, sized as a
        // session sizes them.
        std::vector<capture::SampleProducer> producers;
        std::vector<capture::SampleConsumer> consumers;
        for (unsigned c = 0; c < channels; ++c) {
            auto [producer, consumer] = capture::make_sample_ring(8ULL * frames);
            producers.push_back(std::move(producer));
            consumers.push_back(std::move(consumer));
        }
        util::SessionFlag flag;
        stream::SendCounters counters;
        // Like the JACK callback, the feeder touches the rings once per packet, a whole
        // packet's worth at a time, and keeps them kLead packets ahead of the sender.
        std::thread feeder([&] {
            float sample = 0;
            std::uint64_t fed = 0;
            while (flag.is_set()) {
                const std::uint64_t sent = counters.packets_sent.load(std::memory_order_relaxed);
                if (sent >= kPacketsPerRound) flag.clear();
                if (fed >= sent + kLead) {
                    std::this_thread::yield();
                    continue;
                }
                for (capture::SampleProducer& p : producers) {
                    for (unsigned i = 0; i < frames; ++i) (void)p.push(sample);
                    sample = sample > 0.9F ? -0.9F : sample + 0.001F;
                }
                ++fed;
                watch.wake->wake_if_due(fed * frames);
            }
            watch.wake->interrupt();
        });
        const auto end = stream::send_loop(sockets.tx.get(), 0x62656e63, channels, frames, std::move(consumers), flag,
                                           counters, timing, watch);
        feeder.join();
        sleeps += wait.sleeps;
        if (end != stream::StreamEnd::flag_cleared) state.SkipWithError("the sender saw the loopback peer restart");
        packets += counters.packets_sent.load(std::memory_order_relaxed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["sleeps"] = static_cast<double>(sleeps) / static_cast<double>(packets);
    state.counters["packet"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The sender's own cost per packet on one thread, with no waiting in it: the rings hold a
// round of packets before send_loop starts, and the first time it would wait (the rings
// drained) the wait ends the round. Each packet is taken from the rings, converted,
// interleaved and sent on the loopback socket. With one packet per JACK cycle each goes out
// on its own; with sixteen per cycle (a period of 16 x frames) they go out sixteen to a call.
class EndOfRoundWait final : public stream::CycleWait {
public:
    explicit EndOfRoundWait(util::SessionFlag flag) : flag_(std::move(flag)) {}
    [[nodiscard]] util::Instant now() override { return std::chrono::steady_clock::now(); }
    void wait(capture::SampleConsumer&, std::uint64_t, std::uint64_t, util::Instant) override { flag_.clear(); }

private:
    util::SessionFlag flag_;
};

constexpr std::uint64_t kRoundPackets = 256;

void BM_SenderFromFullRings(benchmark::State& state) {
    const auto channels = static_cast<std::uint8_t>(state.range(0));
    const auto frames = static_cast<std::uint16_t>(state.range(1));
    const auto per_cycle = static_cast<std::uint32_t>(state.range(2));
    const LoopbackPair sockets = loopback_pair();
    const std::uint64_t capacity = kRoundPackets * frames;
    std::vector<float> samples(capacity);
    float x = 0;
    for (float& s : samples) {
        s = x;
        x = x > 0.9F ? -0.9F : x + 0.001F;
    }
    std::uint64_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<capture::SampleConsumer> consumers;
        for (unsigned c = 0; c < channels; ++c) {
            auto [producer, consumer] = capture::make_sample_ring(capacity);
            (void)producer.push(std::span<const float>(samples));
            consumers.push_back(std::move(consumer));
        }
        util::SessionFlag flag;
        EndOfRoundWait wait(flag);
        stream::SendTiming timing;
        timing.wait = &wait;
        stream::SendCounters counters;
        const capture::CaptureWatch watch{.ring_capacity = capacity,
                                          .period = std::make_shared<std::atomic<std::uint32_t>>(per_cycle * frames),
                                          .sample_rate = 48000,
                                          .wake = {}, .rates = {}};
        state.ResumeTiming();
        const auto end = stream::send_loop(sockets.tx.get(), 0x62656e63, channels, frames, std::move(consumers), flag,
                                           counters, timing, watch);
        state.PauseTiming();
        if (end != stream::StreamEnd::flag_cleared) state.SkipWithError("the sender saw the loopback peer restart");
        packets += counters.packets_sent.load(std::memory_order_relaxed);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.counters["packet"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["samples"] = benchmark::Counter(static_cast<double>(packets) * channels * frames,
                                                   benchmark::Counter::kIsRate);
}
// channels, frames per packet, packets per JACK cycle
BENCHMARK(BM_SenderFromFullRings)
    ->ArgsProduct({{2, 32}, {64, 256}, {1, 16}})
    ->Args({255, 64, 1})
    ->Args({255, 64, 16})
    ->Unit(benchmark::kMicrosecond);

// channels, frames per packet
BENCHMARK(BM_SenderPerPacket)
    ->Args({2, 64})
    ->Args({2, 256})
    ->Args({32, 64})
    ->Args({32, 256})
    ->Args({255, 64})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
