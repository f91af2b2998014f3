#pragma once
// A named thread with an owner. The name (at most 15 bytes, the kernel's limit) is what
// `ps -L`, /proc/PID/task/*/comm and debuggers show. Starting reports failure as an error
// value instead of throwing.

#include <pthread.h>

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/error.hpp"

namespace velmor::util {

class Thread {
public:
    Thread() noexcept = default;
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    /// Joins a thread that was neither joined nor detached.
    ~Thread();

    /// Starts `body` (any callable, also a move-only one) on a new thread named `name` (cut
    /// to 15 bytes). The failure of the system call comes back as its system error text;
    /// `body` is then destroyed unrun.
    template <typename F>
    [[nodiscard]] static Result<Thread> start(std::string_view name, F&& body) {
        return start_body(name, std::make_unique<BodyOf<std::decay_t<F>>>(std::forward<F>(body)));
    }

    [[nodiscard]] bool joinable() const noexcept { return joinable_; }
    /// Waits for the end of the thread; does nothing when not joinable.
    void join() noexcept;
    /// Lets the thread end by itself; does nothing when not joinable.
    void detach() noexcept;

    struct Body {
        virtual ~Body() = default;
        virtual void run() = 0;
    };

private:
    template <typename F>
    struct BodyOf final : Body {
        explicit BodyOf(F&& f) : fn(std::move(f)) {}
        explicit BodyOf(const F& f) : fn(f) {}
        void run() override { fn(); }
        F fn;
    };
    [[nodiscard]] static Result<Thread> start_body(std::string_view name, std::unique_ptr<Body> body);

    pthread_t handle_{};
    bool joinable_ = false;
};

}  // namespace velmor::util
