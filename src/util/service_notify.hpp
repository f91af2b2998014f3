#pragma once
// The service manager's notification protocol (sd_notify(3), from libsystemd): when a service
// manager started the process with NOTIFY_SOCKET set, state lines such as "READY=1",
// "STATUS=..." and "STOPPING=1" go to that socket, one datagram per notification. Without the
// variable every notification is a no-op.
//
// The variable stays in our environment: the control loop's watchdog pings go the same way.
// Child processes (pactl) get an environment without it (process/command.hpp), so that they
// cannot speak for us.

#include <string_view>

#include "util/error.hpp"

namespace velmor::util {

/// The environment variable that names the socket.
inline constexpr const char* kNotifySocketVar = "NOTIFY_SOCKET";

class ServiceNotifier {
public:
    /// A notifier that sends nothing.
    ServiceNotifier() = default;

    /// From NOTIFY_SOCKET: an absolute path names a socket in the file system, a leading "@"
    /// an abstract one. Unset or empty: a notifier that sends nothing. A value of another form:
    /// an error (and no notifications).
    [[nodiscard]] static Result<ServiceNotifier> from_environment();

    /// Whether notifications go anywhere.
    [[nodiscard]] bool enabled() const noexcept { return enabled_; }

    /// Sends `state` (newline-separated assignments, e.g. "READY=1\nSTATUS=...") as one
    /// datagram. Without a socket, nothing. The manager's absence is no reason to stop
    /// streaming: the system's error number is returned (0 on success) and nothing logged.
    /// Any thread; never blocks for long.
    int notify(std::string_view state) const noexcept;

private:
    bool enabled_ = false;
};

}  // namespace velmor::util
