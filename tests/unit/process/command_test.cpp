/*
 * Tests the process runner: how ExitStatus turns a raw wait status into success and text, the
 * blocking run_captured and run_inherited helpers, and Command driven by util::EventLoop.
 * RunnerTest's TearDown fails any test that leaves a child running or unreaped. LoopCommandTest
 * adds a loop with a 10 s guard timer that ends run() with -1, so a hung command fails the test
 * instead of stalling it. Tests that change process-wide state (PATH, variables, signal
 * disposition and mask, stdout) do so around a single run and restore it before their first
 * assertion, so a failed ASSERT cannot leave it changed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_pactl.hpp"
#include "process/command.hpp"
#include "util/event_loop.hpp"

namespace velmor::process {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row: a raw status, and the success flag and text that ExitStatus must derive from it.
struct StatusCase {
    const char* label;
    int raw;  // as waitpid reports it on Linux
    bool success;
    const char* text;
};

TEST(ExitStatusTest, Texts) {
    // Linux encoding: exit code in bits 8 to 15, signal in the low 7 bits, 0x80 the core flag;
    // e.g. SIGABRT | 0x80 = 6 + 128 = 134 reads as signal 6 with a core. Signals 34 and 40 are
    // real-time and get a number but no name.
    const StatusCase cases[] = {
        {"exit 0", 0 << 8, true, "exit status: 0"},
        {"exit 1", 1 << 8, false, "exit status: 1"},
        {"exit 255", 255 << 8, false, "exit status: 255"},
        {"killed", SIGKILL, false, "signal: 9 (SIGKILL)"},
        {"terminated", SIGTERM, false, "signal: 15 (SIGTERM)"},
        {"abort with core", SIGABRT | 0x80, false, "signal: 6 (SIGABRT) (core dumped)"},
        {"segv with core", SIGSEGV | 0x80, false, "signal: 11 (SIGSEGV) (core dumped)"},
        {"real-time signal has no name", 34, false, "signal: 34"},
        {"real-time signal with core", 40 | 0x80, false, "signal: 40 (core dumped)"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ExitStatus status(c.raw);
        EXPECT_EQ(status.success(), c.success);
        EXPECT_EQ(status.text(), c.text);
    }
    // signal_name must give a SIG-prefixed name for every classic signal from 1 to 31.
    for (int sig = 1; sig < 32; ++sig) {
        SCOPED_TRACE(sig);
        EXPECT_THAT(std::string(signal_name(sig)), StartsWith("SIG"));
    }
}

// Every test must end with no child of ours left, running or unreaped.
class RunnerTest : public ::testing::Test {
protected:
    // waitpid(-1, ..., WNOHANG) returns 0 for a running child and a pid for an unreaped one; only
    // -1 with ECHILD means no child at all.
    void TearDown() override {
        // Cleared so that an ECHILD left from earlier cannot make the check pass.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "a child was left behind";
    }
};

// Each stream is captured on its own, and the code 3 comes back beside the text.
TEST_F(RunnerTest, CapturesBothStreamsAndTheStatus) {
    auto r = run_captured("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(r.has_value()) << r.error().joined();
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->status.code(), 3);
    EXPECT_EQ(r->status.text(), "exit status: 3");
}

// With sh -c the word after the script becomes $0, so "sh" is used up and the five words after it
// are printed; the closing /bin/cat copies stdin, so the exact output also shows stdin gave
// nothing.
TEST_F(RunnerTest, ArgumentsReachTheChildUnchangedAndStdinIsEmpty) {
    // $0 is the script name; the rest are printed one per line, between brackets.
    const std::vector<std::string> args{"-c", R"(for a in "$@"; do printf '[%s]\n' "$a"; done; /bin/cat)", "sh",
                                        "two words", "quote\"and'apostrophe", "", "$HOME;*", "\xFF"};
    auto r = run_captured("/bin/sh", args);
    ASSERT_TRUE(r.has_value()) << r.error().joined();
    EXPECT_EQ(r->out, "[two words]\n[quote\"and'apostrophe]\n[]\n[$HOME;*]\n[\xFF]\n");
    EXPECT_TRUE(r->status.success());
}

// 3,000,000 bytes fill the stderr pipe long before the child reaches stdout; a runner that read
// one stream to its end before the other would block with the child.
TEST_F(RunnerTest, LargeOutputOnOneStreamDoesNotStall) {
    // Far more than a pipe holds, on stderr only, then a little on stdout.
    auto r = run_captured("/bin/sh", {"-c", "/usr/bin/head -c 3000000 /dev/zero >&2; printf done"});
    ASSERT_TRUE(r.has_value()) << r.error().joined();
    EXPECT_EQ(r->err.size(), 3000000u);
    EXPECT_EQ(r->out, "done");
    EXPECT_TRUE(r->status.success());
}

TEST_F(RunnerTest, DeathBySignalIsNotSuccess) {
    // $$ is the shell's own pid, so the shell kills itself and its status carries signal 9.
    auto r = run_captured("/bin/sh", {"-c", "kill -KILL $$"});
    ASSERT_TRUE(r.has_value()) << r.error().joined();
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->status.signal(), SIGKILL);
    EXPECT_THAT(r->status.text(), StartsWith("signal: 9 (SIGKILL)"));
}

// The parent ignores SIGPIPE and blocks SIGUSR1; the child must start with neither.
TEST_F(RunnerTest, ChildGetsDefaultSigpipeAndNoBlockedSignals) {
    struct sigaction old_action {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    // cat reads its own /proc/self/status, so the masks seen are the child's after exec.
    auto r = run_captured("/bin/cat", {"/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_action, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().joined();
    std::istringstream lines(r->out);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) {
            ++seen;
            // Both tags are seven characters long; stoull skips the tab after them and reads the
            // hex mask, where signal n is bit n - 1.
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
            if (line.starts_with("SigBlk:")) {
                EXPECT_EQ(mask, 0u) << line;
            }
        }
    }
    // Both lines must be found, or the checks above proved nothing.
    EXPECT_EQ(seen, 2);
}

// PATH holds only an empty directory, so a bare name is found nowhere, and both modes must report
// the same ENOENT text.
TEST_F(RunnerTest, MissingProgramIsAnIoErrorInBothModes) {
    const test::TempDir empty;
    const char* old = std::getenv("PATH");
    // An unset PATH is put back as an empty one.
    const std::string saved = old == nullptr ? "" : old;
    ::setenv("PATH", empty.path().c_str(), 1);
    auto captured = run_captured("pactl", {"list"});
    auto inherited = run_inherited("pactl", {"list"});
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(captured.has_value());
    EXPECT_EQ(captured.error().joined(), "No such file or directory (os error 2)");
    ASSERT_FALSE(inherited.has_value());
    EXPECT_EQ(inherited.error().joined(), "No such file or directory (os error 2)");
}

// The first directory's tool is only readable, so the search passes over it and runs the second,
// never reaching the third; with the first alone on PATH, the match that cannot run gives EACCES.
TEST_F(RunnerTest, PathIsSearchedInOrderSkippingNonExecutables) {
    const test::TempDir first;
    const test::TempDir second;
    const test::TempDir third;
    auto write_tool = [](const std::filesystem::path& dir, const std::string& says, bool executable) {
        // The script's newline ends its line only; printf prints the word without one, hence
        // "second" exactly.
        std::ofstream(dir / "tool") << "#!/bin/sh\nprintf " << says << "\n";
        std::filesystem::permissions(dir / "tool", executable ? std::filesystem::perms::owner_all
                                                              : std::filesystem::perms::owner_read);
    };
    write_tool(first.path(), "first", false);
    write_tool(second.path(), "second", true);
    write_tool(third.path(), "third", true);
    const char* old = std::getenv("PATH");
    const std::string saved = old == nullptr ? "" : old;
    ::setenv("PATH", (first.path().string() + ":" + second.path().string() + ":" + third.path().string()).c_str(), 1);
    auto found = run_captured("tool", {});
    ::setenv("PATH", first.path().c_str(), 1);
    auto denied = run_captured("tool", {});
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(found.has_value()) << found.error().joined();
    EXPECT_EQ(found->out, "second");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().joined(), "Permission denied (os error 13)");
}

TEST_F(RunnerTest, InheritedModeWritesToOurOwnStreams) {
    const test::TempDir dir;
    const std::string out_path = (dir.path() / "out").string();
    // stdout is saved and pointed at a file so the inherited child writes there; it is restored
    // before any assertion.
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout, 0);
    const int file = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    // The C++ "\\n" reaches the shell as \n, which printf turns into a line feed.
    auto status = run_inherited("/bin/sh", {"-c", "printf 'sink table\\n'; exit 4"});
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ASSERT_TRUE(status.has_value()) << status.error().joined();
    EXPECT_EQ(status->text(), "exit status: 4");
    std::ifstream in(out_path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "sink table\n");
}

// ---------------------------------------------------------------------------------------
// On the control loop

class LoopCommandTest : public RunnerTest {
protected:
    void SetUp() override {
        util::block_signals({SIGCHLD});
        auto created = util::EventLoop::create();
        ASSERT_TRUE(created);
        loop_.emplace(std::move(*created));
        // If the command never reports, this timer ends run() with -1 and the EXPECT on run()
        // fails.
        auto guard = loop_->add_timer(std::chrono::seconds(10), [this] { loop_->exit(-1); });
        ASSERT_TRUE(guard);
        guard_ = std::move(*guard);
    }
    void TearDown() override {
        // The timer source goes before the loop it was added to, and only then are children
        // checked.
        guard_.reset();
        loop_.reset();
        RunnerTest::TearDown();
    }
    util::EventLoop& loop() { return *loop_; }

    // Optional because EventLoop::create can fail and the loop is built in SetUp.
    std::optional<util::EventLoop> loop_;
    util::EventSource guard_;
};

// exec makes sleep the child pid itself, so the 200 ms timeout must kill that process; kill(pid,
// 0) giving -1 shows it is gone and reaped.
TEST_F(LoopCommandTest, AChildThatOutlivesItsTimeIsKilledAndReportedAsTimedOut) {
    std::optional<util::Result<CommandOutput>> result;
    CommandOptions options;
    options.timeout = std::chrono::milliseconds(200);
    auto command = Command::start(loop(), "/bin/sh", {"-c", "printf started; exec sleep 30"}, options,
                                  [&](util::Result<CommandOutput> r) {
                                      result = std::move(r);
                                      loop().exit(0);
                                  });
    ASSERT_TRUE(command) << command.error().joined();
    const pid_t pid = (*command)->pid();
    EXPECT_EQ(loop().run(), 0);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().joined(), "timed out after 0.2 s");
    EXPECT_EQ(::kill(pid, 0), -1);  // gone, and reaped (TearDown)
}

TEST_F(LoopCommandTest, LinesComeAsTheyAreWrittenAndTheLastOneWithoutALineFeedToo) {
    std::vector<std::string> lines;
    std::optional<util::Result<CommandOutput>> result;
    CommandOptions options;
    options.on_line = [&](std::string_view line) { lines.emplace_back(line); };
    // Output comes in three chunks: "thr" and "ee" join into one line across chunks, the empty
    // line is kept, and "last" without a line feed comes when the stream ends.
    auto command = Command::start(loop(), "/bin/sh", {"-c", "printf 'one\ntwo\n'; sleep 0.1; printf 'thr'; sleep 0.1; printf 'ee\n\nlast'"},
                                  options, [&](util::Result<CommandOutput> r) {
                                      result = std::move(r);
                                      loop().exit(0);
                                  });
    ASSERT_TRUE(command);
    EXPECT_EQ(loop().run(), 0);
    ASSERT_TRUE(result && result->has_value());
    EXPECT_TRUE((*result)->status.success());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "", "last"}));
}

// The handler destroys the reading Command while "b" and "c" are still unread; one line counted
// shows no call after the release, and the completion callback must never run. TearDown then shows
// the sleeping child was ended and reaped.
TEST_F(LoopCommandTest, AWatcherReleasedFromItsOwnLineHandlerIsEndedAndReaped) {
    std::unique_ptr<Command> watcher;
    int lines = 0;
    CommandOptions options;
    // No timeout, so only the release can end the child.
    options.timeout = {};
    options.on_line = [&](std::string_view) {
        ++lines;
        watcher.reset();  // mid-read, with more lines in the same chunk
        loop().exit(0);
    };
    auto command = Command::start(loop(), "/bin/sh", {"-c", "printf 'a\nb\nc\n'; exec sleep 30"}, options,
                                  [](util::Result<CommandOutput>) { ADD_FAILURE() << "a released command reported"; });
    ASSERT_TRUE(command);
    watcher = std::move(*command);
    EXPECT_EQ(loop().run(), 0);
    EXPECT_EQ(lines, 1);
}

TEST_F(LoopCommandTest, ChildrenGetAGroupOfTheirOwnAndNoneOfTheServiceManagersVariables) {
    ::setenv("NOTIFY_SOCKET", "/run/ours", 1);
    ::setenv("WATCHDOG_USEC", "10000000", 1);
    ::setenv("VELMOR_KEPT", "yes", 1);
    // ps prints the shell's group id; equal to its pid means the child leads a group of its own,
    // which must differ from ours.
    auto r = run_captured("/bin/sh", {"-c", "env; printf 'pgid=%s pid=%s\n' $(ps -o pgid= $$) $$"});
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("VELMOR_KEPT");
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_THAT(r->out, ::testing::Not(HasSubstr("NOTIFY_SOCKET")));
    EXPECT_THAT(r->out, ::testing::Not(HasSubstr("WATCHDOG_USEC")));
    EXPECT_THAT(r->out, HasSubstr("VELMOR_KEPT=yes"));
    const std::size_t at = r->out.find("pgid=");
    ASSERT_NE(at, std::string::npos);
    std::istringstream ids(r->out.substr(at));
    std::string pgid, pid;
    ids >> pgid >> pid;
    // substr(5) drops "pgid=" and substr(4) drops "pid=".
    EXPECT_EQ(pgid.substr(5), pid.substr(4));
    EXPECT_NE(pgid.substr(5), std::to_string(::getpgrp()));
}

// A tool whose text is read runs in the C locale whatever ours is: the setting replaces our
// value, it is not added beside it.
TEST_F(LoopCommandTest, EnvironmentSettingsReplaceOurValues) {
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("LC_ALLX", "kept", 1);
    auto r = run_captured("/usr/bin/env", {}, kCommandTimeout, {"LC_ALL=C", "VELMOR_ADDED=1"});
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_ALLX");
    ASSERT_TRUE(r) << r.error().joined();
    std::istringstream in(r->out);
    std::vector<std::string> lc_all;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("LC_ALL")) lc_all.push_back(line);
    }
    // Exactly one LC_ALL line, and LC_ALLX untouched: a setting replaces a variable of the same
    // full name, not any with that prefix.
    EXPECT_THAT(lc_all, ::testing::UnorderedElementsAre("LC_ALL=C", "LC_ALLX=kept"));
    EXPECT_THAT(r->out, HasSubstr("VELMOR_ADDED=1\n"));
}

}  // namespace
}  // namespace velmor::process
