// The control loop's sources: each fires when it should, a handler may release its own source,
// and a released child source takes its child with it.

#include "util/event_loop.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Passed to posix_spawnp, so the children run with this process's environment.
extern char** environ;

namespace velmor::util {
namespace {

using namespace std::chrono_literals;

class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Blocked before the loop is made, so these signals are left for the loop's sources.
        // Otherwise the SIGUSR1 the tests raise would take its default action and end the process.
        block_signals({SIGUSR1, SIGCHLD});
        auto created = EventLoop::create();
        ASSERT_TRUE(created);
        loop_.emplace(std::move(*created));
        // Every test ends within 10 s, whatever it waits for.
        auto guard = loop_->add_timer(10s, [this] { loop_->exit(-1); });
        ASSERT_TRUE(guard);
        guard_ = std::move(*guard);
    }
    // Releases the guard timer while the loop it belongs to still exists.
    void TearDown() override { guard_.reset(); }

    EventLoop& loop() { return *loop_; }

    std::optional<EventLoop> loop_;
    EventSource guard_;
};

// The one-shot timer fires at 5 ms and the periodic one every 2 ms. The fifth tick comes no sooner
// than 10 ms, after the one-shot has fired, so both counts hold and the run lasts at least 10 ms.
TEST_F(EventLoopTest, TimersFireOnceAndPeriodicOnesUntilReleased) {
    std::vector<std::string> fired;
    EventSource periodic;
    auto once = loop().add_timer(5ms, [&] { fired.push_back("once"); });
    ASSERT_TRUE(once);
    int ticks = 0;
    auto p = loop().add_periodic(2ms, [&] {
        fired.push_back("tick");
        if (++ticks == 5) {
            periodic.reset();  // released from its own handler
            loop().exit(0);
        }
    });
    ASSERT_TRUE(p);
    periodic = std::move(*p);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop().run(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "tick"), 5);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "once"), 1);
}

TEST_F(EventLoopTest, ARearmedTimerFiresAgain) {
    int fired = 0;
    EventSource timer;
    // The handler rearms its own timer twice and exits the loop on the third firing, which gives
    // exactly 3.
    auto t = loop().add_timer(1ms, [&] {
        if (++fired < 3) {
            timer.rearm(1ms);
        } else {
            loop().exit(0);
        }
    });
    ASSERT_TRUE(t);
    timer = std::move(*t);
    EXPECT_EQ(loop().run(), 0);
    EXPECT_EQ(fired, 3);
}

// A chain across two threads. The other thread signals the wakeup, the IO handler drains it and
// raises SIGUSR1, and the signal handler ends the loop. Each handler must run exactly once.
TEST_F(EventLoopTest, IoWakeupsFromAnotherThreadAndSignalsReachTheLoop) {
    auto wakeup = Wakeup::create();
    ASSERT_TRUE(wakeup);
    int woken = 0;
    int signalled = 0;
    auto io = loop().add_io(wakeup->fd(), EPOLLIN, [&](std::uint32_t) {
        // Drained first, so the descriptor is not reported again and woken stays 1.
        wakeup->drain();
        ++woken;
        ::kill(::getpid(), SIGUSR1);
    });
    ASSERT_TRUE(io);
    auto sig = loop().add_signal(SIGUSR1, [&] {
        ++signalled;
        loop().exit(0);
    });
    ASSERT_TRUE(sig);
    std::thread other([&] { wakeup->signal(); });
    EXPECT_EQ(loop().run(), 0);
    other.join();
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(signalled, 1);
}

// Appends the NULL that ends argv and clears the child's signal mask, because the child would
// otherwise inherit the SIGUSR1 and SIGCHLD this fixture blocked. It returns the pid, or -1 if the
// spawn fails.
pid_t spawn(std::vector<const char*> argv) {
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up in PATH. The cast only satisfies its char* const* parameter.
    const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, const_cast<char* const*>(argv.data()), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

TEST_F(EventLoopTest, AChildsExitIsReportedWithItsWaitStatusAndTheChildIsReaped) {
    const pid_t pid = spawn({"sh", "-c", "exit 3"});
    ASSERT_GT(pid, 0);
    int status = -1;
    auto child = loop().add_child(pid, [&](int s) {
        status = s;
        loop().exit(0);
    });
    ASSERT_TRUE(child);
    EXPECT_EQ(loop().run(), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The loop has already reaped the child, so waitpid finds no child with this pid and fails
    // with ECHILD.
    child->reset();
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped already: not ours any more
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(EventLoopTest, ReleasingAChildSourceEndsAndReapsTheChild) {
    const pid_t pid = spawn({"sleep", "30"});
    ASSERT_GT(pid, 0);
    // The child sleeps for 30 s, so it is still running when its source is released.
    auto child = loop().add_child(pid, [](int) {});
    ASSERT_TRUE(child);
    child->reset();
    // kill with signal 0 still succeeds on an unreaped zombie, so ESRCH shows that the child was
    // both ended and reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace velmor::util
