// The Ctrl-C facility: SIGINT reaches an ordinary thread, every time, and nothing else is
// interrupted. One installation per process: each test installs it through install_once(),
// so that they hold whether CTest runs them one per process or all in one.

#include "main/ctrl_c.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "process/command.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_calls{0};
std::atomic<bool> g_on_other_thread{true};
std::string g_thread_name;  // written by the first call only, before g_calls is raised

// Ctrl-C as the terminal sends it: to the whole process.
void send_sigint() { ::kill(::getpid(), SIGINT); }

bool wait_for_calls(int n) {
    for (int i = 0; i < 400 && g_calls.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return g_calls.load() >= n;
}

// Installs the facility with a counting callback, the first time only.
bool install_once() {
    static const bool installed = [] {
        const pthread_t installer = ::pthread_self();
        return install_ctrl_c([installer] {
                   if (g_calls.load() == 0) {
                       std::array<char, 16> name{};
                       ::pthread_getname_np(::pthread_self(), name.data(), name.size());
                       g_thread_name = name.data();
                   }
                   if (::pthread_equal(::pthread_self(), installer)) g_on_other_thread = false;
                   ++g_calls;
               })
            .has_value();
    }();
    return installed;
}

TEST(CtrlCTest, RunsTheCallbackOnItsOwnThreadForEverySigint) {
    ASSERT_TRUE(install_once());

    // SIGINT is blocked here (and in the threads started from here), so it goes to the
    // ctrl-c thread and cuts no system call of this one short.
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_TRUE(::sigismember(&mask, SIGINT));
    struct sigaction action {};
    ::sigaction(SIGINT, nullptr, &action);
    EXPECT_TRUE(action.sa_flags & SA_RESTART);

    send_sigint();
    ASSERT_TRUE(wait_for_calls(1));
    EXPECT_EQ(g_thread_name, "ctrl-c");
    EXPECT_TRUE(g_on_other_thread.load());

    // Again: the callback runs each time. (Two signals sent before the first is delivered
    // merge into one, as standard signals do.)
    for (int n = 2; n <= 4; ++n) {
        send_sigint();
        ASSERT_TRUE(wait_for_calls(n));
    }

    // A sleep on this thread is not cut short by Ctrl-C.
    const auto start = std::chrono::steady_clock::now();
    std::thread([] {
        std::this_thread::sleep_for(20ms);
        send_sigint();
    }).detach();
    ::usleep(100'000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    ASSERT_TRUE(wait_for_calls(5));
}

TEST(CtrlCTest, ChildrenStartWithSigintAtItsDefaultAndUnblocked) {
    // After the installation, a child started the way pactl is reports its blocked, ignored
    // and caught signals: SIGINT is in none of them.
    ASSERT_TRUE(install_once());
    const auto result = process::run_captured("/bin/cat", {"/proc/self/status"});
    ASSERT_TRUE(result) << result.error().joined();
    for (const std::string set : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
        const std::size_t at = result->out.find(set);
        ASSERT_NE(at, std::string::npos) << result->out;
        const unsigned long long bits = std::stoull(result->out.substr(at + set.size() + 1, 16), nullptr, 16);
        EXPECT_EQ(bits & (1ull << (SIGINT - 1)), 0u) << set;
    }
}

TEST(CtrlCTest, InstallsOnlyOnce) {
    ASSERT_TRUE(install_once());
    const auto again = install_ctrl_c([] {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().joined(), "the Ctrl-C handler is already installed");
}

}  // namespace
}  // namespace velmor::app
