#pragma once
// The one error type of the program: a chain of messages, outermost context first, each
// underlying cause below it. Set-up and control paths return Result<T>; only the entry point
// prints a report, and the session loop logs joined() for a failed session.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::util {

class Error {
public:
    explicit Error(std::string message);

    /// The system error text for errno value `err`: the system's description followed by
    /// " (os error N)", for example "No such file or directory (os error 2)".
    [[nodiscard]] static Error from_errno(int err);
    /// from_errno(errno), read at the call.
    [[nodiscard]] static Error last_os_error();

    /// Puts `outer` in front of the chain: it becomes the message and the old chain its causes.
    [[nodiscard]] Error context(std::string outer) &&;
    [[nodiscard]] Error context(std::string outer) const&;

    /// Outermost first; never empty.
    [[nodiscard]] const std::vector<std::string>& messages() const noexcept { return chain_; }
    [[nodiscard]] const std::string& message() const noexcept { return chain_.front(); }

    /// The messages joined by ": ", as the session loop logs a failed session.
    [[nodiscard]] std::string joined() const;

    /// The multi-line report the entry point prints after "Error: ": the message, then with
    /// causes an empty line, "Caused by:" and one line per cause (indented four spaces for a
    /// single cause, numbered in a five-wide right-aligned field for two or more).
    [[nodiscard]] std::string report() const;

private:
    std::vector<std::string> chain_;
};

template <typename T>
using Result = std::expected<T, Error>;

/// The system's description of errno value `err` followed by " (os error N)".
[[nodiscard]] std::string sys_error_text(int err);

/// Shorthand for returning an error: `return fail("...")`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}

}  // namespace velmor::util
