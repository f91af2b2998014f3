#include "util/flags.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace velmor::util {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the flag's atomic must be the plain 32-bit word the futex calls see");

std::uint32_t* word(const std::shared_ptr<std::atomic<std::uint32_t>>& v) noexcept {
    return reinterpret_cast<std::uint32_t*>(v.get());
}

}  // namespace

void SessionFlag::clear() noexcept {
    v_->store(0, std::memory_order_relaxed);
    (void)::syscall(SYS_futex, word(v_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void SessionFlag::wait_until(std::chrono::steady_clock::time_point until) const noexcept {
    // libstdc++'s steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute
    // time: no clock read here, and a time already past returns at once.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    if (since_epoch <= 0) return;
    timespec at{};
    at.tv_sec = static_cast<time_t>(since_epoch / 1'000'000'000);
    at.tv_nsec = static_cast<long>(since_epoch % 1'000'000'000);
    while (is_set()) {
        // Sleeps only while the word still reads "set" (1), so a clear() between the check
        // above and the call is not missed.
        if (::syscall(SYS_futex, word(v_), FUTEX_WAIT_BITSET_PRIVATE, 1u, &at, nullptr, FUTEX_BITSET_MATCH_ANY) == 0) {
            continue;  // woken: cleared, or spurious
        }
        if (errno != EINTR) return;  // ETIMEDOUT, or EAGAIN: cleared already
    }
}

}  // namespace velmor::util
