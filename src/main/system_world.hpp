#pragma once
// The broadcast run's world bound to the real subsystems: the Ctrl-C facility, the pactl
// null sink, the resolver and registration, and the JACK capture client.

#include <memory>

#include "main/broadcast.hpp"

namespace velmor::app {

/// The real world for a run with `options`, which must outlive it. It owns the null sink
/// once loaded. Main thread.
[[nodiscard]] std::unique_ptr<RunWorld> system_world(const BroadcastOptions& options);

}  // namespace velmor::app
