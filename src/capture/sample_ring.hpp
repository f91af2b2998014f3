#pragma once
// Lock-free single-producer single-consumer ring of float samples, one per captured channel.
// The producer half lives in the JACK process callback, the consumer half in the audio sender.
// It never blocks and never overwrites: a push into a full ring fails, a pop from an empty
// ring yields nothing.
//
// Positions run from 0 to 2 x capacity - 1, so all `capacity` slots can hold samples and
// equal positions still mean empty. head and tail each sit alone on a 128-byte block; each
// side keeps a cached copy of the other's position and re-reads it (acquire) only when the
// cache shows too little room or too few samples, and publishes its own with a release store.
//
// Both sides move whole blocks: a JACK cycle goes in with at most one acquire load, at most two
// copies (the block may wrap the storage's end) and one release store; a packet's worth comes
// out the same way, read in place through `peek` and given back with `consume`. The
// one-sample `push` and `pop` remain for callers that work sample by sample.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace velmor::capture {

/// Samples dropped because their ring was full, summed over a session's channels. Written by
/// the JACK process callback (one add per cycle at most), read by the statistics thread.
using RingFullCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class SampleRing {
public:
    /// Allocates the storage and writes every slot once, on the calling thread: the real-time
    /// thread that fills the ring later never takes a first-touch page fault.
    explicit SampleRing(std::uint64_t capacity)
        : capacity_(capacity), storage_(capacity == 0 ? nullptr : std::make_unique<float[]>(capacity)) {}

    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }

private:
    friend class SampleProducer;
    friend class SampleConsumer;
    static constexpr std::size_t kBlock = 128;

    [[nodiscard]] std::uint64_t distance(std::uint64_t from, std::uint64_t to) const noexcept {
        return to >= from ? to - from : to + 2 * capacity_ - from;
    }
    [[nodiscard]] std::uint64_t next(std::uint64_t p) const noexcept {
        return p + 1 >= 2 * capacity_ ? 0 : p + 1;
    }
    /// p moved on by n (n <= capacity).
    [[nodiscard]] std::uint64_t advance(std::uint64_t p, std::uint64_t n) const noexcept {
        const std::uint64_t q = p + n;
        return q >= 2 * capacity_ ? q - 2 * capacity_ : q;
    }
    [[nodiscard]] std::uint64_t index(std::uint64_t p) const noexcept { return p < capacity_ ? p : p - capacity_; }
    [[nodiscard]] float& slot(std::uint64_t p) const noexcept { return storage_[index(p)]; }

    alignas(kBlock) std::atomic<std::uint64_t> head_{0};
    alignas(kBlock) std::atomic<std::uint64_t> tail_{0};
    alignas(kBlock) const std::uint64_t capacity_;
    const std::unique_ptr<float[]> storage_;
};

/// A block of samples read in place: `first`, then `second` when the block wraps the end of
/// the ring's storage. Valid until the consumer's next `consume`, `pop` or release.
struct SampleBlock {
    std::span<const float> first;
    std::span<const float> second;

    [[nodiscard]] std::size_t size() const noexcept { return first.size() + second.size(); }
    /// Copies the block into `out` (at least size() floats).
    void copy_to(float* out) const noexcept {
        if (!first.empty()) std::memcpy(out, first.data(), first.size_bytes());
        if (!second.empty()) std::memcpy(out + first.size(), second.data(), second.size_bytes());
    }
};

/// The writing half. Producer: every member is for the one thread that fills the ring (the
/// JACK real-time thread); none allocates, locks or calls into the system.
class SampleProducer {
public:
    explicit SampleProducer(std::shared_ptr<SampleRing> ring) noexcept : ring_(std::move(ring)) {}

    /// Producer: stores `sample` and returns true, or returns false (changing nothing) when
    /// the ring is full. Constant time.
    [[nodiscard]] bool push(float sample) noexcept {
        SampleRing& r = *ring_;
        if (r.distance(cached_head_, tail_) == r.capacity_) {
            cached_head_ = r.head_.load(std::memory_order_acquire);
            if (r.distance(cached_head_, tail_) == r.capacity_) return false;
        }
        r.slot(tail_) = sample;
        tail_ = r.next(tail_);
        r.tail_.store(tail_, std::memory_order_release);
        return true;
    }

    /// Producer: how many samples fit as far as the last look at the consumer's position shows
    /// (no load, so it may say less than room() would, never more).
    [[nodiscard]] std::uint64_t known_room() const noexcept {
        const SampleRing& r = *ring_;
        return r.capacity_ - r.distance(cached_head_, tail_);
    }
    /// Producer: how many samples fit now (0 to capacity). Takes a fresh look at the
    /// consumer's position (one acquire load), so a `push` of at most that many right after
    /// needs none.
    [[nodiscard]] std::uint64_t room() noexcept {
        SampleRing& r = *ring_;
        cached_head_ = r.head_.load(std::memory_order_acquire);
        return r.capacity_ - r.distance(cached_head_, tail_);
    }

    /// Producer: stores the oldest samples of `samples`, as many as fit, and returns how many
    /// (0 when the ring is full; the rest are not kept). One acquire load only when the cached
    /// consumer position shows too little room, at most two copies, one release store.
    std::uint64_t push(std::span<const float> samples) noexcept {
        SampleRing& r = *ring_;
        std::uint64_t free = known_room();
        if (free < samples.size()) free = room();
        const std::uint64_t n = std::min<std::uint64_t>(free, samples.size());
        if (n == 0) return 0;
        const std::uint64_t at = r.index(tail_);
        const std::uint64_t to_end = std::min(n, r.capacity_ - at);
        std::memcpy(&r.storage_[at], samples.data(), to_end * sizeof(float));
        if (n > to_end) std::memcpy(&r.storage_[0], samples.data() + to_end, (n - to_end) * sizeof(float));
        tail_ = r.advance(tail_, n);
        r.tail_.store(tail_, std::memory_order_release);
        return n;
    }

private:
    std::shared_ptr<SampleRing> ring_;
    std::uint64_t cached_head_ = 0;
    std::uint64_t tail_ = 0;
};

/// The reading half. Consumer: every member is for the one thread that drains the ring (the
/// audio sender); none allocates, locks or calls into the system.
class SampleConsumer {
public:
    explicit SampleConsumer(std::shared_ptr<SampleRing> ring) noexcept : ring_(std::move(ring)) {}

    /// Consumer: removes and returns the oldest sample, or nothing when the ring is empty.
    [[nodiscard]] std::optional<float> pop() noexcept {
        SampleRing& r = *ring_;
        if (head_ == cached_tail_) {
            cached_tail_ = r.tail_.load(std::memory_order_acquire);
            if (head_ == cached_tail_) return std::nullopt;
        }
        const float sample = r.slot(head_);
        head_ = r.next(head_);
        r.head_.store(head_, std::memory_order_release);
        return sample;
    }

    /// Consumer: how many samples can be taken now (0 to capacity). Always takes a fresh look
    /// at the producer's position (one acquire load), so a `peek` of at most that many right
    /// after needs none.
    [[nodiscard]] std::uint64_t available() noexcept {
        cached_tail_ = ring_->tail_.load(std::memory_order_acquire);
        return ring_->distance(head_, cached_tail_);
    }

    /// Consumer: the oldest min(max, available) samples, in place and still in the ring. One
    /// acquire load only when the cached producer position shows fewer than `max`. Give them
    /// back with `consume`.
    [[nodiscard]] SampleBlock peek(std::uint64_t max) noexcept {
        SampleRing& r = *ring_;
        std::uint64_t ready = r.distance(head_, cached_tail_);
        if (ready < max) ready = available();
        const std::uint64_t n = std::min(ready, max);
        if (n == 0) return {};
        const std::uint64_t at = r.index(head_);
        const std::uint64_t to_end = std::min(n, r.capacity_ - at);
        return {std::span<const float>(&r.storage_[at], to_end), std::span<const float>(&r.storage_[0], n - to_end)};
    }

    /// Consumer: removes the oldest `n` samples, which the last `peek` showed (n no more than
    /// its size). One release store.
    void consume(std::uint64_t n) noexcept {
        head_ = ring_->advance(head_, n);
        ring_->head_.store(head_, std::memory_order_release);
    }

    /// Consumer: moves the oldest samples into `out`, as many as are there and fit, and
    /// returns how many. One acquire load at most, at most two copies, one release store.
    std::uint64_t pop(std::span<float> out) noexcept {
        const SampleBlock block = peek(out.size());
        if (block.size() == 0) return 0;
        block.copy_to(out.data());
        consume(block.size());
        return block.size();
    }

private:
    std::shared_ptr<SampleRing> ring_;
    std::uint64_t head_ = 0;
    std::uint64_t cached_tail_ = 0;
};

/// A new ring of `capacity` samples split into its two halves. Out of memory is fatal
/// (std::bad_alloc, uncaught).
[[nodiscard]] inline std::pair<SampleProducer, SampleConsumer> make_sample_ring(std::uint64_t capacity) {
    // std::allocator honours the over-alignment, so make_shared places head and tail on
    // their own 128-byte blocks.
    auto ring = std::make_shared<SampleRing>(capacity);
    return {SampleProducer(ring), SampleConsumer(ring)};
}

}  // namespace velmor::capture
