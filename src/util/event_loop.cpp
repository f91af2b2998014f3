/*
 * Wraps sd-event sources in move-only EventSource handles that share a Handler holding the
 * callbacks. Each add_* call builds a Handler, registers one of its static trampolines with the
 * Handler's raw pointer as userdata, and returns a handle owning both the source and the Handler.
 * The trampolines take their own shared_ptr to the Handler before calling out, so a callback that
 * releases its own handle still finishes with its captures alive. Timers count from a fresh clock
 * read, and periodic timers re-arm from their due time. Wakeup wraps a nonblocking eventfd that
 * other threads use to wake the loop.
 */
#include "util/event_loop.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <systemd/sd-event.h>

namespace velmor::util {

namespace {

// Negative durations clamp to zero, so a time already past fires at the next iteration: -5 ms
// gives 0.
std::uint64_t to_usec(Duration d) noexcept {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us <= 0 ? 0 : static_cast<std::uint64_t>(us);
}

// sd-event returns negative errno values: -ENOMEM becomes from_errno(ENOMEM), with `what` put in
// front of the chain.
Error sd_error(int negative_errno, const char* what) { return Error::from_errno(-negative_errno).context(what); }

// `after` from the current time. sd-event's own relative timers count from the time the
// iteration woke up, which a handler that took a while has left behind: a 2-s wait armed at its
// end would be that much shorter.
std::uint64_t from_now(Duration after) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Rounds the current time up to the next microsecond, so a timer never fires before `after`
    // has fully passed: tv_nsec 1500 gives 1 µs plus 1, that is 2 µs.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000 +
           to_usec(after) + (now.tv_nsec % 1000 != 0 ? 1 : 0);
}

}  // namespace

/// What a source calls. Shared, so that a handler that releases its own source runs to its
/// end with its captures intact.
struct EventSource::Handler : std::enable_shared_from_this<EventSource::Handler> {
    // One-shot kinds (timer, defer) go back to firing once when enabled again.
    bool one_shot = false;
    // Only the function that matches the source's kind is set; the others stay empty.
    std::function<void(std::uint32_t)> io;
    std::function<void()> plain;
    std::function<void(int)> child;
    // Zero means the timer is not periodic; add_periodic sets at least 1.
    std::uint64_t period_usec = 0;  // periodic timers

    static int on_io(sd_event_source*, int, std::uint32_t revents, void* self) {
        // shared_from_this works because every add_* creates the Handler with make_shared.
        const auto keep = static_cast<Handler*>(self)->shared_from_this();
        keep->io(revents);
        return 0;
    }
    static int on_time(sd_event_source* s, std::uint64_t usec, void* self) {
        const auto keep = static_cast<Handler*>(self)->shared_from_this();
        // Due at 10.000 s with a 2 s period and run late at 10.300 s, the next due time is still
        // 12.000 s.
        if (keep->period_usec != 0) {
            // From the time it was due, not from now: a late wake-up does not shift the rest.
            (void)sd_event_source_set_time(s, usec + keep->period_usec);
            (void)sd_event_source_set_enabled(s, SD_EVENT_ON);
        }
        // The handler runs after the re-arm, so a rearm() or reset() from inside it overrides the
        // periodic schedule.
        keep->plain();
        return 0;
    }
    static int on_plain(sd_event_source*, void* self) {
        const auto keep = static_cast<Handler*>(self)->shared_from_this();
        keep->plain();
        return 0;
    }
    static int on_signal(sd_event_source*, const signalfd_siginfo*, void* self) {
        const auto keep = static_cast<Handler*>(self)->shared_from_this();
        keep->plain();
        return 0;
    }
    static int on_child(sd_event_source*, const siginfo_t* si, void* self) {
        const auto keep = static_cast<Handler*>(self)->shared_from_this();
        // As waitpid would have put it.
        int status = 0;
        // Builds the waitpid layout from siginfo: exit code 3 gives 0x0300, SIGKILL gives 9, a
        // dump after signal 11 gives 0x8b. Any other si_code leaves 0.
        if (si->si_code == CLD_EXITED) {
            status = (si->si_status & 0xff) << 8;
        } else if (si->si_code == CLD_KILLED) {
            status = si->si_status & 0x7f;
        } else if (si->si_code == CLD_DUMPED) {
            status = (si->si_status & 0x7f) | 0x80;
        }
        keep->child(status);
        return 0;
    }
};

EventSource::EventSource(sd_event_source* source, std::shared_ptr<Handler> handler) noexcept
    : source_(source), handler_(std::move(handler)) {}

EventSource::EventSource(EventSource&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)), handler_(std::move(other.handler_)) {}

EventSource& EventSource::operator=(EventSource&& other) noexcept {
    if (this != &other) {
        // Frees this handle's current source before taking the other's, so it is not leaked.
        reset();
        source_ = std::exchange(other.source_, nullptr);
        handler_ = std::move(other.handler_);
    }
    return *this;
}

EventSource::~EventSource() { reset(); }

// sd_event_source_disable_unref stops dispatch before dropping the reference; the Handler survives
// only while a running trampoline still holds its `keep`.
void EventSource::reset() noexcept {
    if (source_ != nullptr) {
        // A handler running now keeps its own share of handler_.
        (void)sd_event_source_disable_unref(std::exchange(source_, nullptr));
    }
    handler_.reset();
}

void EventSource::set_enabled(bool enabled) noexcept {
    if (source_ == nullptr) return;
    // Enabling restores each kind's own mode: ONESHOT for timers and defers, ON for the rest,
    // including periodic timers, whose one_shot is false.
    const int mode = !enabled ? SD_EVENT_OFF : handler_->one_shot ? SD_EVENT_ONESHOT : SD_EVENT_ON;
    (void)sd_event_source_set_enabled(source_, mode);
}

// The new time comes from a fresh clock read, not the loop's wake-up time, and the source is
// enabled again after the time is set.
void EventSource::rearm(Duration after) noexcept {
    if (source_ == nullptr) return;
    (void)sd_event_source_set_time(source_, from_now(after));
    (void)sd_event_source_set_enabled(source_, handler_->one_shot ? SD_EVENT_ONESHOT : SD_EVENT_ON);
}

void EventSource::set_priority(std::int64_t priority) noexcept {
    if (source_ != nullptr) (void)sd_event_source_set_priority(source_, priority);
}

Result<EventLoop> EventLoop::create() {
    sd_event* event = nullptr;
    if (const int r = sd_event_new(&event); r < 0) return fail(sd_error(r, "creating the event loop"));
    return EventLoop(event);
}

EventLoop::EventLoop(EventLoop&& other) noexcept : event_(std::exchange(other.event_, nullptr)) {}

EventLoop& EventLoop::operator=(EventLoop&& other) noexcept {
    if (this != &other) {
        if (event_ != nullptr) sd_event_unref(event_);
        event_ = std::exchange(other.event_, nullptr);
    }
    return *this;
}

EventLoop::~EventLoop() {
    if (event_ != nullptr) sd_event_unref(event_);
}

Result<EventSource> EventLoop::add_io(int fd, std::uint32_t events, std::function<void(std::uint32_t)> handler) {
    auto h = std::make_shared<EventSource::Handler>();
    h->io = std::move(handler);
    sd_event_source* s = nullptr;
    // h.get() stays valid as userdata because the returned EventSource keeps h alive for as long
    // as the source exists. On failure h is freed and no source remains.
    if (const int r = sd_event_add_io(event_, &s, fd, events, &EventSource::Handler::on_io, h.get()); r < 0) {
        return fail(sd_error(r, "adding an I/O source to the event loop"));
    }
    return EventSource(s, std::move(h));
}

Result<EventSource> EventLoop::add_timer(Duration after, std::function<void()> handler) {
    auto h = std::make_shared<EventSource::Handler>();
    h->one_shot = true;
    h->plain = std::move(handler);
    sd_event_source* s = nullptr;
    // The timer is created one-shot; add_periodic switches it to repeating afterwards.
    if (const int r = sd_event_add_time(event_, &s, CLOCK_MONOTONIC, from_now(after), to_usec(kTimerAccuracy),
                                        &EventSource::Handler::on_time, h.get());
        r < 0) {
        return fail(sd_error(r, "adding a timer to the event loop"));
    }
    return EventSource(s, std::move(h));
}

Result<EventSource> EventLoop::add_periodic(Duration period, std::function<void()> handler) {
    auto source = add_timer(period, std::move(handler));
    if (!source) return source;
    source->handler_->one_shot = false;
    // The floor keeps a zero period from reading as "not periodic": period 0 gives 1 µs.
    source->handler_->period_usec = std::max<std::uint64_t>(1, to_usec(period));
    (void)sd_event_source_set_enabled(source->source_, SD_EVENT_ON);
    return source;
}

Result<EventSource> EventLoop::add_signal(int sig, std::function<void()> handler) {
    auto h = std::make_shared<EventSource::Handler>();
    h->plain = std::move(handler);
    sd_event_source* s = nullptr;
    if (const int r = sd_event_add_signal(event_, &s, sig, &EventSource::Handler::on_signal, h.get()); r < 0) {
        return fail(sd_error(r, "adding a signal source to the event loop"));
    }
    return EventSource(s, std::move(h));
}

Result<EventSource> EventLoop::add_child(pid_t pid, std::function<void(int)> handler) {
    auto h = std::make_shared<EventSource::Handler>();
    h->child = std::move(handler);
    sd_event_source* s = nullptr;
    // Only WEXITED is watched, so stops and continues of the child do not call the handler.
    if (const int r = sd_event_add_child(event_, &s, pid, WEXITED, &EventSource::Handler::on_child, h.get()); r < 0) {
        return fail(sd_error(r, "watching a child process"));
    }
    // A source released before the child ended takes the child with it.
    (void)sd_event_source_set_child_process_own(s, 1);
    return EventSource(s, std::move(h));
}

Result<EventSource> EventLoop::add_defer(std::function<void()> handler) {
    auto h = std::make_shared<EventSource::Handler>();
    h->one_shot = true;
    h->plain = std::move(handler);
    sd_event_source* s = nullptr;
    if (const int r = sd_event_add_defer(event_, &s, &EventSource::Handler::on_plain, h.get()); r < 0) {
        return fail(sd_error(r, "adding a deferred call to the event loop"));
    }
    return EventSource(s, std::move(h));
}

int EventLoop::run() { return sd_event_loop(event_); }

// sd_event_run returns positive after dispatching and 0 on timeout, so both count as true. Only a
// failure or a finished loop gives false.
bool EventLoop::run_once(Duration max_wait) { return sd_event_run(event_, to_usec(max_wait)) >= 0 && sd_event_get_state(event_) != SD_EVENT_FINISHED; }

void EventLoop::exit(int code) noexcept { (void)sd_event_exit(event_, code); }

void EventLoop::enable_watchdog() noexcept { (void)sd_event_set_watchdog(event_, 1); }

Instant EventLoop::now() const noexcept {
    std::uint64_t usec = 0;
    // Falls back to reading the clock directly. This matches the loop's time because libstdc++'s
    // steady_clock is CLOCK_MONOTONIC, as flags.cpp also relies on.
    if (sd_event_now(event_, CLOCK_MONOTONIC, &usec) < 0) return std::chrono::steady_clock::now();
    return Instant(std::chrono::duration_cast<Duration>(std::chrono::microseconds(usec)));
}

void block_signals(std::initializer_list<int> signals) noexcept {
    sigset_t set;
    ::sigemptyset(&set);
    // Unknown signal numbers make sigaddset fail; its result is ignored.
    for (const int sig : signals) ::sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<Wakeup> Wakeup::create() {
    // Nonblocking, so neither signal() nor drain() can stall the thread that calls them.
    Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return fail(Error::last_os_error().context("creating an eventfd"));
    return Wakeup(std::move(fd));
}

void Wakeup::signal() const noexcept {
    const std::uint64_t one = 1;
    // A counter at its maximum is a wake-up pending already.
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Wakeup::drain() const noexcept {
    std::uint64_t count = 0;
    // One read returns the counter and resets it to zero. On an empty counter the read fails with
    // EAGAIN, which is ignored.
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace velmor::util
