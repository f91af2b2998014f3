#pragma once
// Shared stop flags. They publish no other data, so relaxed polling is enough; copies share
// the same atomic (reference counted), and the last holder frees it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace velmor::util {

/// Set once by the Ctrl-C callback and never reset. Any thread may poll it.
class ShutdownFlag {
public:
    ShutdownFlag() : v_(std::make_shared<std::atomic<bool>>(false)) {}
    [[nodiscard]] bool is_set() const noexcept { return v_->load(std::memory_order_relaxed); }
    void set() noexcept { v_->store(true, std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> v_;
};

/// True while a mixer session runs; cleared once (by shutdown-watch or the session end) and
/// never set again. Every session thread polls it; a thread that sleeps longer than its poll
/// (the audio sender between JACK cycles) sleeps in `wait_until`, which the clearing cuts short.
class SessionFlag {
public:
    SessionFlag() : v_(std::make_shared<std::atomic<std::uint32_t>>(1)) {}
    [[nodiscard]] bool is_set() const noexcept { return v_->load(std::memory_order_relaxed) != 0; }
    /// Clears the flag and wakes the threads in `wait_until`: one system call, so never from
    /// the JACK real-time thread. Any other thread.
    void clear() noexcept;
    /// Sleeps until `until` on the steady clock or until the flag is cleared, whichever comes
    /// first; returns at once when either has happened already. Any thread.
    void wait_until(std::chrono::steady_clock::time_point until) const noexcept;

private:
    // 32 bits: the word the kernel's wait queue (futex) sleeps on.
    std::shared_ptr<std::atomic<std::uint32_t>> v_;
};

}  // namespace velmor::util
