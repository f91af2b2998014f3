#pragma once
// Test helper: runs a program as a child with its own environment, captures its standard
// output and error, and never waits without a limit.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::test {

struct ProcessResult {
    int exit_code = -1;     // when it exited normally
    int term_signal = 0;    // when a signal ended it
    bool timed_out = false; // killed by the limit
    std::string out;
    std::string err;
    /// With ProcessOptions::stacks_on_timeout: where the child's threads (and those of
    /// stacks_also_of) stood when the limit ran out.
    std::string stacks;
};

struct ProcessOptions {
    /// Variables set (or, with std::nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    /// The whole environment is this map alone when true.
    bool clear_env = false;
    std::chrono::milliseconds timeout{30000};
    /// Before a child that ran out of time is killed, record every thread's stack (with gdb
    /// when the machine has it, else each thread's kernel wait) into ProcessResult::stacks, so
    /// that a hang seen once in CI can be told apart afterwards.
    bool stacks_on_timeout = false;
    /// Further processes whose stacks are recorded along with the child's (a server it uses).
    std::vector<pid_t> stacks_also_of;
    /// The child leads a process group of its own, as a shell starts a job: signal_group()
    /// then reaches it (and whatever it started in that group) as a terminal's Ctrl-C does.
    bool own_group = false;
};

/// Every thread of `pid`: its name and stack from gdb, or, without gdb, its name, kernel wait
/// channel and current system call. Bounded in time; never fails (says what it could not do).
[[nodiscard]] std::string thread_stacks(pid_t pid);

/// A running child with piped standard output and error (drained by a reader thread) and
/// standard input from /dev/null. The destructor kills and reaps it if it still runs.
class Child {
public:
    Child(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    void signal(int sig) const;
    /// `sig` to the child's process group (ProcessOptions::own_group).
    void signal_group(int sig) const;
    /// Waits until the child's standard error contains `text`; false after `timeout`.
    [[nodiscard]] bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
    [[nodiscard]] std::string stderr_so_far();
    [[nodiscard]] std::string stdout_so_far();
    /// Waits for the end (killing it after `timeout`) and returns everything it wrote.
    ProcessResult wait(std::chrono::milliseconds timeout);

private:
    struct Impl;
    Impl* impl_;
    pid_t pid_ = -1;
};

/// Runs `argv` to its end (or the timeout) and returns the outcome.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace velmor::test
