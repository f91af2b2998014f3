#pragma once
// Lock-free single-producer single-consumer ring of float samples, one per captured channel.
// The producer half lives in the JACK process callback, the consumer half in the audio sender.
// It never blocks and never overwrites: a push into a full ring fails, a pop from an empty
// ring yields nothing.
//
// Positions run from 0 to 2 x capacity - 1, so all `capacity` slots can hold samples and
// equal positions still mean empty. head and tail each sit alone on a 128-byte block; each
// side keeps a cached copy of the other's position and re-reads it (acquire) only when the
// cache says full or empty, and publishes its own with a release store.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace velmor::capture {

/// Samples dropped because their ring was full, summed over a session's channels. Written by
/// the JACK process callback (one add per cycle at most), read by the statistics thread.
using RingFullCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class SampleRing {
public:
    explicit SampleRing(std::uint64_t capacity)
        : capacity_(capacity), storage_(capacity == 0 ? nullptr : std::make_unique_for_overwrite<float[]>(capacity)) {}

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
    [[nodiscard]] float& slot(std::uint64_t p) const noexcept {
        return storage_[p < capacity_ ? p : p - capacity_];
    }

    alignas(kBlock) std::atomic<std::uint64_t> head_{0};
    alignas(kBlock) std::atomic<std::uint64_t> tail_{0};
    alignas(kBlock) const std::uint64_t capacity_;
    const std::unique_ptr<float[]> storage_;
};

class SampleProducer {
public:
    explicit SampleProducer(std::shared_ptr<SampleRing> ring) noexcept : ring_(std::move(ring)) {}

    /// Producer: stores `sample` and returns true, or returns false (changing nothing) when
    /// the ring is full. Constant time; no allocation, lock or system call: safe on JACK's
    /// real-time thread.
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

private:
    std::shared_ptr<SampleRing> ring_;
    std::uint64_t cached_head_ = 0;
    std::uint64_t tail_ = 0;
};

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

    /// Consumer: how many samples pop() can take now (0 to capacity). Always takes a fresh
    /// look at the producer's position.
    [[nodiscard]] std::uint64_t available() noexcept {
        cached_tail_ = ring_->tail_.load(std::memory_order_acquire);
        return ring_->distance(head_, cached_tail_);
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
