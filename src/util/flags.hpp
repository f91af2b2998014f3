#pragma once
// The session's stop flag. It publishes no other data, so relaxed loads and stores are enough;
// copies share the same atomic (reference counted), and the last holder frees it. Whoever
// clears it also wakes the thread that may sleep on it (the sender: SenderWake::interrupt).

#include <atomic>
#include <memory>

namespace velmor::util {

/// True while a mixer session runs; cleared once (at the session's end) and never set again.
class SessionFlag {
public:
    SessionFlag() : v_(std::make_shared<std::atomic<bool>>(true)) {}
    [[nodiscard]] bool is_set() const noexcept { return v_->load(std::memory_order_relaxed); }
    /// Any thread.
    void clear() noexcept { v_->store(false, std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> v_;
};

}  // namespace velmor::util
