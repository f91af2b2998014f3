#pragma once
// Runs an external tool (here only `pactl`) with a fixed argument vector. No shell is ever
// involved: every argument reaches the child as one argument, unchanged. The program is looked
// up on PATH as execvp does. The child gets /dev/null as standard input (or this process's own
// standard streams in the inherited mode), this process's working directory, SIGPIPE at its
// default action, an empty signal mask, a process group of its own (a terminal's Ctrl-C then
// reaches only this program, which ends its children in order), and this process's environment
// without the service manager's variables (NOTIFY_SOCKET and the watchdog's), which are ours.
//
// On the control loop a child is a set of sources: its output pipes and its exit. The blocking
// forms are for the one-shot `list-sinks` and for tests.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/event_loop.hpp"

namespace velmor::process {

/// How a child ended: the raw wait status.
class ExitStatus {
public:
    constexpr explicit ExitStatus(int wait_status) noexcept : raw_(wait_status) {}

    /// True only for a normal exit with code 0; death by a signal is never success.
    [[nodiscard]] bool success() const noexcept;
    /// The exit code after a normal exit.
    [[nodiscard]] std::optional<int> code() const noexcept;
    /// The signal number after death by a signal.
    [[nodiscard]] std::optional<int> signal() const noexcept;
    [[nodiscard]] bool core_dumped() const noexcept;
    [[nodiscard]] int raw() const noexcept { return raw_; }

    /// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)",
    /// "signal: 34" for a signal without a conventional name.
    [[nodiscard]] std::string text() const;

private:
    int raw_;
};

/// The conventional name of signal `sig` ("SIGKILL"), or an empty view when it has none
/// (the real-time signals, numbers out of range).
[[nodiscard]] std::string_view signal_name(int sig) noexcept;

/// Everything a child wrote and how it ended. Both outputs are raw bytes.
struct CommandOutput {
    ExitStatus status{0};
    std::string out;
    std::string err;
};

/// How long a captured child may run before it is killed: a sound server that hangs must not
/// hang the program with it.
inline constexpr std::chrono::seconds kCommandTimeout{10};

struct CommandOptions {
    /// Killed (SIGKILL) after this long, and the run fails with "timed out after N s"; zero:
    /// no limit (a child that runs for good, such as a watcher).
    util::Duration timeout = kCommandTimeout;
    /// When set, standard output is handed over line by line as it comes (without the line
    /// feed; a last line without one comes at the end) instead of being collected.
    std::function<void(std::string_view)> on_line;
    /// "KEY=VALUE" entries put into the child's environment, each replacing this process's own
    /// value of KEY (LC_ALL=C for a tool whose text is read).
    std::vector<std::string> env;
};

/// A child running on the loop, its standard output and error each on a pipe read by an I/O
/// source (a child filling one while writing nothing to the other cannot stall). `done` is
/// called once, on the loop, when the child has exited and both pipes have reached end-of-file
/// (or with an error: reading failed, or the time limit ran out and the child was killed).
/// Releasing the Command earlier kills the child (SIGKILL) and reaps it; `done` is then never
/// called. Main thread (the loop's); SIGCHLD must be blocked (util::block_signals).
class Command {
public:
    using Done = std::function<void(util::Result<CommandOutput>)>;

    /// Errors: the program cannot be started (not found, not executable, no resources); no
    /// child is left then.
    [[nodiscard]] static util::Result<std::unique_ptr<Command>> start(util::EventLoop& loop, std::string_view program,
                                                                      const std::vector<std::string>& args,
                                                                      CommandOptions options, Done done);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    ~Command();

    [[nodiscard]] pid_t pid() const noexcept;

    struct State;

private:
    explicit Command(std::shared_ptr<State> state) noexcept;
    std::shared_ptr<State> state_;
};

/// Runs `program` with `args` to its end on a loop of its own and returns what it wrote and
/// how it ended. Blocks the calling thread (SIGCHLD is blocked in it meanwhile). Errors as for
/// Command, and "timed out after N s" when it ran longer than `timeout`. `env` as in
/// CommandOptions.
[[nodiscard]] util::Result<CommandOutput> run_captured(std::string_view program, const std::vector<std::string>& args,
                                                       util::Duration timeout = kCommandTimeout,
                                                       const std::vector<std::string>& env = {});

/// Runs `program` with `args` on this process's own standard streams and waits for it, with no
/// time limit (the user watches it). Errors: the program cannot be started, or waiting failed.
[[nodiscard]] util::Result<ExitStatus> run_inherited(std::string_view program, const std::vector<std::string>& args);

}  // namespace velmor::process
