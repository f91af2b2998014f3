#include "main/ctrl_c.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include "util/fd.hpp"
#include "util/thread.hpp"

namespace velmor::app {

namespace {

// The pipe's write end, set once before the handler is installed and never closed.
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_installed{false};

extern "C" void on_sigint(int) {
    // Only async-signal-safe calls here. A full pipe drops the byte: enough are queued
    // already to run the callback.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_wake_fd.load(std::memory_order_relaxed), &byte, 1);
    errno = saved;
}

void set_sigint_blocked(bool blocked, sigset_t* previous = nullptr) {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, previous);
}

}  // namespace

util::Result<void> install_ctrl_c(std::function<void()> callback) {
    if (g_installed.exchange(true)) return util::fail("the Ctrl-C handler is already installed");

    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        g_installed = false;
        return util::fail(util::Error::last_os_error().context("creating the Ctrl-C pipe"));
    }
    util::Fd read_end(fds[0]);
    util::Fd write_end(fds[1]);
    // The handler must never block on a full pipe.
    if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        g_installed = false;
        return util::fail(util::Error::last_os_error().context("creating the Ctrl-C pipe"));
    }

    sigset_t previous;
    set_sigint_blocked(true, &previous);
    auto thread = util::Thread::start("ctrl-c", [fd = std::move(read_end), cb = std::move(callback)] {
        set_sigint_blocked(false);
        std::array<char, 64> bytes{};
        while (true) {
            // Waiting in poll rather than in read: a signal cuts poll short whatever the
            // restart flag says, which also lets ThreadSanitizer's runtime run the handler
            // it holds back until the thread is in a call it knows to block.
            pollfd ready{fd.get(), POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            const ssize_t n = ::read(fd.get(), bytes.data(), bytes.size());
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i) cb();
            } else if (n == 0 || errno != EINTR) {
                return;  // not reached: the write end stays open for the life of the process
            }
        }
    });
    if (!thread) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        g_installed = false;
        return util::fail(std::move(thread.error()).context("starting the Ctrl-C thread"));
    }
    thread->detach();
    g_wake_fd.store(write_end.release(), std::memory_order_relaxed);

    struct sigaction action {};
    action.sa_handler = on_sigint;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0) {
        // The thread stays, idle; without the handler SIGINT keeps its default action.
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return util::fail(util::Error::last_os_error().context("sigaction(SIGINT)"));
    }
    return {};
}

}  // namespace velmor::app
