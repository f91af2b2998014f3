#pragma once
// The service manager's notification protocol (sd_notify(3)): when a service manager started
// the process with NOTIFY_SOCKET set, state lines such as "READY=1", "STATUS=..." and
// "STOPPING=1" go to that datagram socket, one datagram per notification. Without the
// variable every notification is a no-op.
//
// The protocol is a few lines over a Unix datagram socket, written here rather than linked
// from libsystemd for two reasons: the address is read once and the variable taken out of the
// environment, so that child processes (pactl) do not inherit a socket that is not theirs,
// while the process keeps notifying for its whole life; and the program needs no further
// run-time library.

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace velmor::util {

/// The environment variable that names the socket.
inline constexpr const char* kNotifySocketVar = "NOTIFY_SOCKET";

class ServiceNotifier {
public:
    /// A notifier that sends nothing.
    ServiceNotifier() = default;

    /// From NOTIFY_SOCKET, which is then removed from the environment. An absolute path names
    /// a socket in the file system, a leading "@" an abstract one. Unset or empty: a notifier
    /// that sends nothing. A value of another form, or a socket that cannot be created: an
    /// error (and the variable stays removed). Call on the main thread before any other
    /// thread starts (it changes the environment).
    [[nodiscard]] static Result<ServiceNotifier> from_environment();

    /// For an address given directly, in NOTIFY_SOCKET's form.
    [[nodiscard]] static Result<ServiceNotifier> to_address(std::string_view address);

    /// Whether notifications go anywhere.
    [[nodiscard]] bool enabled() const noexcept { return socket_.valid(); }

    /// Sends `state` (newline-separated assignments, e.g. "READY=1\nSTATUS=...") as one
    /// datagram. Without a socket, nothing. The manager's absence is no reason to stop
    /// streaming: the system's error number is returned (0 on success) and nothing logged.
    /// Any thread; never blocks for long (the datagram is queued or refused).
    int notify(std::string_view state) const noexcept;

private:
    Fd socket_;
    sockaddr_un address_{};
    socklen_t address_length_ = 0;
};

}  // namespace velmor::util
