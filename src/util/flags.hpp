#pragma once
// Shared stop flags. They publish no other data, so relaxed polling is enough; copies share
// the same atomic (reference counted), and the last holder frees it.

#include <atomic>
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
/// never set again. Every session thread polls it.
class SessionFlag {
public:
    SessionFlag() : v_(std::make_shared<std::atomic<bool>>(true)) {}
    [[nodiscard]] bool is_set() const noexcept { return v_->load(std::memory_order_relaxed); }
    void clear() noexcept { v_->store(false, std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> v_;
};

}  // namespace velmor::util
