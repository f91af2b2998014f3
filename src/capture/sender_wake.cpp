#include "capture/sender_wake.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace velmor::capture {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

void SenderWake::sleep(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) noexcept {
    // libstdc++'s steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (ns <= 0) return;
    timespec at{};
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Returns on a wake, at the deadline, at once when the word changed since `seen`, or when a
    // signal cuts it short: every case is an early return the caller copes with.
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr,
                    FUTEX_BITSET_MATCH_ANY);
}

void SenderWake::wake() noexcept {
    word_.fetch_add(1, std::memory_order_relaxed);
    // FUTEX_WAKE never blocks: it takes the sleeper off the futex's wait queue, if there is one.
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace velmor::capture
