#pragma once
// The broadcast run's world bound to the real subsystems: the Ctrl-C facility, the pactl
// null sink, the resolver and registration, and the JACK capture client; and the service
// manager, when one started the program.

#include <memory>

#include "main/broadcast.hpp"

namespace velmor::app {

/// The real world for a run with `options`, which must outlive it. It owns the null sink
/// once loaded. It takes NOTIFY_SOCKET out of the environment (a malformed one is warned
/// about and ignored), so call it on the main thread before the run starts any thread.
[[nodiscard]] std::unique_ptr<RunWorld> system_world(const BroadcastOptions& options);

}  // namespace velmor::app
