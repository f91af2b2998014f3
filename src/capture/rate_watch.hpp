#pragma once
// The JACK sample rate as a session's capture sees it change. JACK calls the sample-rate
// callback between cycles (under PipeWire's libjack on a thread of its own, while processing
// waits for it): no cycle runs until it returns, so the frames pushed so far are exactly the
// frames at the old rate. The callback publishes the new rate together with that count, and the
// sender switches its conversion at exactly that frame.
//
// Writer: the sample-rate callback, one at a time. Readers: the sender (once per batch) and
// the control loop (once per tick). A sequence count makes the pair (rate, frame) whole for a
// reader that takes it while a change is written.

#include <atomic>
#include <cstdint>
#include <optional>

namespace velmor::capture {

class RateWatch {
public:
    struct Rate {
        std::uint32_t rate = 0;
        /// The frame (counted as the process callback counts the frames it pushed) from which
        /// the rate holds.
        std::uint64_t from = 0;
        /// Changes published so far; a reader compares it with the last it saw.
        std::uint32_t changes = 0;
    };

    /// The process callback (real-time): the frames pushed in all so far, after each cycle.
    void pushed(std::uint64_t frames) noexcept { pushed_.store(frames, std::memory_order_relaxed); }

    /// At a session's start, before its client is activated: `rate` from frame 0 on, no change
    /// yet, no frame pushed.
    void reset(std::uint32_t rate) noexcept {
        pushed_.store(0, std::memory_order_relaxed);
        write(rate, 0, 0);
    }

    /// The sample-rate callback: from the next frame pushed on, the rate is `rate`. A rate equal
    /// to the one in effect is no change. No lock, no allocation.
    void changed(std::uint32_t rate) noexcept {
        const Rate now = read();
        if (rate == now.rate) return;
        write(rate, pushed_.load(std::memory_order_relaxed), now.changes + 1);
    }

    /// Any reader: the rate in effect and where it began. No lock, no allocation.
    [[nodiscard]] Rate read() const noexcept {
        while (true) {
            const std::uint32_t before = sequence_.load(std::memory_order_acquire);
            if (before % 2 != 0) continue;  // a change is being written: a few instructions
            // Acquire loads: a field from a write that began after `before` carries the odd
            // sequence of that write with it, and the check below sees it.
            Rate r{rate_.load(std::memory_order_acquire), from_.load(std::memory_order_acquire),
                   changes_.load(std::memory_order_acquire)};
            if (sequence_.load(std::memory_order_relaxed) == before) return r;
        }
    }

private:
    void write(std::uint32_t rate, std::uint64_t from, std::uint32_t changes) noexcept {
        const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
        sequence_.store(s + 1, std::memory_order_relaxed);
        // Release stores: a reader that sees one of the new fields sees the odd sequence too.
        rate_.store(rate, std::memory_order_release);
        from_.store(from, std::memory_order_release);
        changes_.store(changes, std::memory_order_release);
        sequence_.store(s + 2, std::memory_order_release);
    }

    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<std::uint32_t> rate_{0};
    std::atomic<std::uint64_t> from_{0};
    std::atomic<std::uint32_t> changes_{0};
    std::atomic<std::uint64_t> pushed_{0};
};

}  // namespace velmor::capture
