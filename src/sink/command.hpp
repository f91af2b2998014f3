#pragma once
// Runs an external tool (here only `pactl`) with a fixed argument vector and waits for it.
// No shell is ever involved: every argument reaches the child as one argument, unchanged.
// The program is looked up on PATH as execvp does. The child gets /dev/null as standard
// input, this process's environment and working directory, SIGPIPE at its default action and
// an empty signal mask. Main thread only; every call blocks until the child has exited, and
// no child is left running on any return path. There is no time limit.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velmor::sink {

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

/// Runs `program` with `args`, its standard output and error each on a pipe, both drained
/// together until end-of-file (a child filling one while writing nothing to the other cannot
/// stall), then reaps it. Errors: the program cannot be started (not found, not executable,
/// no resources), or reading or waiting fails; the child is then killed and reaped.
[[nodiscard]] util::Result<CommandOutput> run_captured(std::string_view program,
                                                       const std::vector<std::string>& args);

/// Runs `program` with `args` on this process's own standard output and error and waits for
/// it. Errors as for run_captured.
[[nodiscard]] util::Result<ExitStatus> run_inherited(std::string_view program,
                                                     const std::vector<std::string>& args);

}  // namespace velmor::sink
