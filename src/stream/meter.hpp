#pragma once
// What the sender measures, second by second, for the control loop: each channel's levels, the
// packets sent, the underruns and a histogram of send delays. The sender sums on its own
// thread with no lock and no allocation (SendMeter), and once a second hands the finished
// second over through two slots (SecondSlots): it fills one while the loop may still be reading
// the other, and each slot's sequence number tells a reader whether the copy it took is whole.
// Nothing the sender does can wait for the reader.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "stream/levels.hpp"
#include "util/clock.hpp"

namespace velmor::stream {

/// The send-delay histogram's buckets: a delay of at most kSendDelayBounds[i] nanoseconds (and
/// more than the bound before) falls in bucket i, a longer one in the last bucket. The delay
/// runs from the end of the JACK cycle that completed a packet to the packet's send; the
/// sender usually sends within a few hundred microseconds, and a packet held up to the wait
/// limit (50 ms) or beyond shows in the top buckets.
inline constexpr std::array<std::int64_t, 11> kSendDelayBounds = {
    50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, 25'000'000, 50'000'000, 100'000'000,
};
inline constexpr std::size_t kSendDelayBuckets = kSendDelayBounds.size() + 1;

/// The bucket of a delay of `ns` nanoseconds; a negative one (two clocks a hair apart) counts
/// as no delay. Pure.
[[nodiscard]] constexpr std::size_t send_delay_bucket(std::int64_t ns) noexcept {
    std::size_t bucket = 0;
    while (bucket < kSendDelayBounds.size() && ns > kSendDelayBounds[bucket]) ++bucket;
    return bucket;
}

/// Counts that only grow over a meter's life.
struct SendTotals {
    /// AUDIO packets sent.
    std::uint64_t packets_sent = 0;
    /// Packets sent because the wait limit ran out.
    std::uint64_t underruns = 0;
    /// Send delays per bucket (kSendDelayBounds), and their sum (negative ones as 0).
    std::array<std::uint64_t, kSendDelayBuckets> send_delays{};
    std::uint64_t send_delay_sum_ns = 0;

    /// What was counted between an earlier reading `before` and this one. Pure.
    [[nodiscard]] SendTotals since(const SendTotals& before) const noexcept;
    friend bool operator==(const SendTotals&, const SendTotals&) = default;
};

/// One finished second.
struct SecondFigures {
    /// The second these levels were summed in, counted from the meter's start. Seconds in which
    /// the sender sent nothing (between sessions) are never published: the numbers jump.
    std::uint64_t second = 0;
    /// That second's levels (frames 0: nothing was sent in it).
    LevelSums levels;
    /// The totals at that second's end.
    SendTotals totals;
};

/// The two slots through which finished seconds go from the sender to the control loop.
/// Shared (std::shared_ptr) by one writer and one reader.
class SecondSlots {
public:
    SecondSlots() = default;
    SecondSlots(const SecondSlots&) = delete;
    SecondSlots& operator=(const SecondSlots&) = delete;

    /// Writer (the sender's thread; one at a time): makes `figures` the latest. Writes the slot
    /// the reader is not meant to be reading, then publishes it with release stores. Never
    /// waits; no allocation, no system call.
    void publish(const SecondFigures& figures) noexcept;

    /// Reader (one thread, the control loop): a whole copy of the latest published second, or
    /// none while nothing is published. A copy the writer overtook while it was being taken (it
    /// would have to publish twice meanwhile) is taken again from the newer second, a few
    /// times at most; then none. Never waits for the writer; no allocation.
    [[nodiscard]] std::optional<SecondFigures> latest() const noexcept;

private:
    struct Slot {
        // 2n + 1 while publication n is being written into it, 2n + 2 once it is complete.
        std::atomic<std::uint64_t> sequence{0};
        std::atomic<std::uint64_t> second{0};
        std::atomic<std::uint64_t> frames{0};
        std::array<std::atomic<std::uint16_t>, kMaxChannels + 1> peak{};
        std::array<std::atomic<std::uint64_t>, kMaxChannels + 1> sum_squares{};
        std::atomic<std::uint64_t> packets_sent{0};
        std::atomic<std::uint64_t> underruns{0};
        std::array<std::atomic<std::uint64_t>, kSendDelayBuckets> send_delays{};
        std::atomic<std::uint64_t> send_delay_sum_ns{0};
    };

    // Publication n goes into slots_[n % 2].
    std::array<Slot, 2> slots_;
    // Publications so far; the latest is published_ - 1.
    std::atomic<std::uint64_t> published_{0};
};

/// The sender's side: sums levels and counts in plain fields and publishes each second as it
/// ends. Owned by the sender's thread; every member is for that thread alone, never blocks
/// and never allocates. Meant to last the run, handed from one session's sender to the next
/// (a session's end orders the two): the totals then run on across sessions, and the
/// reader's differences (SendTotals::since) never go back.
class SendMeter {
public:
    /// Second 0 begins at `start`.
    SendMeter(std::shared_ptr<SecondSlots> slots, util::Instant start) noexcept;

    /// The sums packetize adds each packet's samples to.
    [[nodiscard]] LevelSums& levels() noexcept { return current_.levels; }
    void count_sent(std::uint64_t packets) noexcept { current_.totals.packets_sent += packets; }
    void count_underrun() noexcept { ++current_.totals.underruns; }
    /// One packet's delay from the end of the JACK cycle that completed it to its send.
    void add_send_delay(std::int64_t ns) noexcept {
        ++current_.totals.send_delays[send_delay_bucket(ns)];
        current_.totals.send_delay_sum_ns += ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    }
    /// Call at least once per batch of packets. When `now` lies past the end of the second being
    /// summed, publishes that second and begins summing the second `now` lies in (seconds
    /// without a call in them are skipped). Returns whether it published: a caller may wake
    /// the reader then. One comparison while the second goes on.
    bool advance(util::Instant now) noexcept;

private:
    std::shared_ptr<SecondSlots> slots_;
    util::Instant start_;
    util::Instant second_end_;
    SecondFigures current_;
};

}  // namespace velmor::stream
