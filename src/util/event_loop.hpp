#pragma once
// The program's one control loop: sd-event (libsystemd) behind move-only owners. Signals,
// timers, sockets, child processes and wake-ups from other threads are its sources; every
// handler runs on the loop's thread, one at a time, and must return quickly: a handler that
// blocks holds up Ctrl-C and the service manager's watchdog.
//
// Sources are owned by `EventSource` handles: releasing the handle disables and frees the
// source and its handler. A handler may release its own source (or any other) while it runs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

struct sd_event;
struct sd_event_source;

namespace velmor::util {

/// Timers fire within this much of their time; sd-event's default slack is 250 ms.
inline constexpr std::chrono::microseconds kTimerAccuracy{1000};

/// One source on an EventLoop. Move-only; an empty handle owns nothing.
class EventSource {
public:
    EventSource() noexcept = default;
    EventSource(EventSource&& other) noexcept;
    EventSource& operator=(EventSource&& other) noexcept;
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    /// Disables and frees the source; its handler is never called again.
    ~EventSource();

    [[nodiscard]] bool valid() const noexcept { return source_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }
    /// Frees the source now (as the destructor does).
    void reset() noexcept;

    /// Stops or resumes dispatching (a one-shot timer that fired is off until re-armed).
    void set_enabled(bool enabled) noexcept;
    /// Timers: fires once, `after` from now, and is enabled again.
    void rearm(Duration after) noexcept;
    /// Of two sources pending at once, the one of lower priority value goes first (0 is the
    /// default; kUrgent goes before all of them).
    void set_priority(std::int64_t priority) noexcept;
    static constexpr std::int64_t kUrgent = -100;

    struct Handler;

private:
    friend class EventLoop;
    EventSource(sd_event_source* source, std::shared_ptr<Handler> handler) noexcept;
    sd_event_source* source_ = nullptr;
    std::shared_ptr<Handler> handler_;
};

/// The loop. Move-only; one per thread that runs one (the main thread in the program).
class EventLoop {
public:
    /// A new loop. Error: the system's, when sd-event cannot allocate its descriptors.
    [[nodiscard]] static Result<EventLoop> create();
    EventLoop(EventLoop&& other) noexcept;
    EventLoop& operator=(EventLoop&& other) noexcept;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    /// Every EventSource of the loop must be released before the loop.
    ~EventLoop();

    /// `handler(revents)` whenever `fd` shows any of `events` (EPOLLIN, ...); EPOLLERR and
    /// EPOLLHUP are always reported. `fd` stays the caller's.
    [[nodiscard]] Result<EventSource> add_io(int fd, std::uint32_t events, std::function<void(std::uint32_t)> handler);
    /// `handler()` once, `after` from now (CLOCK_MONOTONIC, kTimerAccuracy). rearm() for more.
    [[nodiscard]] Result<EventSource> add_timer(Duration after, std::function<void()> handler);
    /// `handler()` every `period` (the first after one period), until released.
    [[nodiscard]] Result<EventSource> add_periodic(Duration period, std::function<void()> handler);
    /// `handler()` for every delivery of signal `sig`, which must be blocked in every thread
    /// of the process (block_signals at the top of main).
    [[nodiscard]] Result<EventSource> add_signal(int sig, std::function<void()> handler);
    /// `handler(wait_status)` once when child `pid` has exited; the loop reaps it. Releasing
    /// the source earlier kills the child (SIGKILL) and reaps it. SIGCHLD must be blocked.
    [[nodiscard]] Result<EventSource> add_child(pid_t pid, std::function<void(int)> handler);
    /// `handler()` at the next iteration of the loop, once.
    [[nodiscard]] Result<EventSource> add_defer(std::function<void()> handler);

    /// Runs until exit(); returns its code, or a negative errno when the loop failed. A loop
    /// that has run to its exit cannot run again.
    int run();
    /// One iteration: waits at most `max_wait` for a source, then dispatches one. For tests that
    /// drive a loop step by step. Returns false once the loop has exited or failed.
    bool run_once(Duration max_wait);
    /// Ends run() after the current handler, with `code`.
    void exit(int code) noexcept;
    /// Pings the service manager's watchdog from the loop when the manager asked for one
    /// (WATCHDOG_USEC), at the interval it needs; nothing otherwise.
    void enable_watchdog() noexcept;

    /// The loop's current time on the monotonic clock (the time of this iteration's wake-up).
    [[nodiscard]] Instant now() const noexcept;

private:
    explicit EventLoop(sd_event* event) noexcept : event_(event) {}
    sd_event* event_ = nullptr;
};

/// Blocks `signals` (SIGINT, SIGCHLD, ...) in the calling thread, and so in every thread it
/// starts later. Call at the top of main, before any thread exists. Children get an empty mask
/// back at spawn.
void block_signals(std::initializer_list<int> signals) noexcept;

/// An eventfd another thread writes to wake the loop. Any thread may signal(); the loop's
/// I/O source reads it with drain().
class Wakeup {
public:
    [[nodiscard]] static Result<Wakeup> create();
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    /// Any thread: one write; never blocks.
    void signal() const noexcept;
    /// The loop: clears the pending wake-ups.
    void drain() const noexcept;

private:
    explicit Wakeup(Fd fd) noexcept : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace velmor::util
