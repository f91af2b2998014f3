#pragma once
// How the JACK process callback wakes the sender: the sender says how many frames in all it
// waits for and goes to sleep on a futex word; the callback, after each cycle's push, wakes it
// once the rings hold that many, and only while it sleeps. An awake sender costs the callback
// one relaxed load; a sleeping one a single non-blocking FUTEX_WAKE, the one system call the
// callback makes.
//
// The order that keeps a wake-up from being lost is the classic store, full barrier, load on
// both sides: the sender announces its sleep, passes the barrier, and looks at the rings once
// more; the callback publishes the cycle (the rings' release stores), passes the barrier, and
// looks at the announcement. One of the two always sees the other. The barrier is a
// sequentially consistent read-modify-write of one word both sides share (on x86-64 the same
// locked instruction a fence would be): the two RMWs are ordered one before the other, and
// the later one sees everything before the earlier. ThreadSanitizer follows this; it does
// not follow a standalone fence.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmor::capture {

class SenderWake {
public:
    SenderWake() = default;
    SenderWake(const SenderWake&) = delete;
    SenderWake& operator=(const SenderWake&) = delete;

    /// Sender: sleeps until the producer has pushed `target` frames in all (wake_if_due), until
    /// interrupt(), or until `deadline` on the monotonic clock, whichever comes first; may also
    /// return early for no reason (the caller looks and waits again). `ready()` is asked once
    /// after the sleep is announced and before it starts: true means there is no need to sleep.
    /// No allocation; one futex wait.
    template <typename Ready>
    void wait(std::uint64_t target, std::chrono::steady_clock::time_point deadline, Ready&& ready) noexcept {
        const std::uint32_t seen = word_.load(std::memory_order_relaxed);
        target_.store(target, std::memory_order_relaxed);
        sleeping_.store(true, std::memory_order_relaxed);
        barrier();
        if (!ready() && !interrupted_.load(std::memory_order_relaxed)) sleep(seen, deadline);
        sleeping_.store(false, std::memory_order_relaxed);
    }

    /// Producer (the JACK process callback): when the cycle's frames were in every ring, in
    /// nanoseconds of the monotonic clock, for the send delay the sender measures; and the CPU
    /// the cycle ran on (-1 when unknown), which a real-time sender keeps to.
    void cycle_done(std::int64_t at_ns, int cpu) noexcept {
        cycle_done_ns_.store(at_ns, std::memory_order_relaxed);
        cycle_cpu_.store(cpu, std::memory_order_relaxed);
    }
    /// Sender: the time cycle_done last gave; 0 before the first cycle.
    [[nodiscard]] std::int64_t last_cycle_ns() const noexcept { return cycle_done_ns_.load(std::memory_order_relaxed); }
    /// Sender: the CPU cycle_done last gave; -1 before the first cycle.
    [[nodiscard]] int last_cycle_cpu() const noexcept { return cycle_cpu_.load(std::memory_order_relaxed); }

    /// Producer (the JACK process callback), after a cycle's frames are in every ring, with
    /// the frames pushed in all so far. Wakes a sleeping sender once its target is reached.
    /// No lock, no allocation; at most one FUTEX_WAKE, which never blocks.
    void wake_if_due(std::uint64_t pushed) noexcept {
        barrier();
        if (!sleeping_.load(std::memory_order_relaxed)) return;
        if (pushed < target_.load(std::memory_order_relaxed)) return;
        // One wake per sleep, however many cycles pass before the sender runs.
        if (!sleeping_.exchange(false, std::memory_order_relaxed)) return;
        wake();
    }

    /// Any thread: whether the session's end has come (the sender stops reading the rings).
    [[nodiscard]] bool interrupted() const noexcept { return interrupted_.load(std::memory_order_relaxed); }

    /// Any thread but the callback's: wakes the sender now and keeps it from sleeping again
    /// (the session's end).
    void interrupt() noexcept {
        interrupted_.store(true, std::memory_order_relaxed);
        wake();
    }

private:
    void barrier() noexcept { (void)barrier_.fetch_add(0, std::memory_order_seq_cst); }
    void sleep(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) noexcept;
    void wake() noexcept;

    // The word the sender sleeps on; every wake changes it, so a wake between the sender's
    // read of it and its sleep makes the sleep return at once.
    alignas(64) std::atomic<std::uint32_t> word_{0};
    alignas(64) std::atomic<bool> sleeping_{false};
    std::atomic<std::uint32_t> barrier_{0};
    std::atomic<std::uint64_t> target_{0};
    std::atomic<bool> interrupted_{false};
    std::atomic<std::int64_t> cycle_done_ns_{0};
    std::atomic<int> cycle_cpu_{-1};
};

}  // namespace velmor::capture
