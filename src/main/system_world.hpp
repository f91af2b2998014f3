#pragma once
// The broadcast run's world bound to the real subsystems: the control loop, the pactl null
// sink, the resolver, the mixer sessions with their sockets (DSCP marked), registration and
// JACK capture; and the service manager, when one started the program.

#include <memory>

#include "main/broadcast.hpp"

namespace velmor::app {

/// The real world for a run with `options`, which must outlive it. It owns the control loop,
/// the null sink once loaded, the run's JACK clients, the meter the sessions' senders sum into,
/// the silence alarm, and the Prometheus endpoint when options.metrics asks for one: started
/// here, so that an address that cannot be listened on is an error before anything is loaded
/// or sent ("cannot serve metrics on http://HOST:PORT/metrics" over why). A malformed
/// NOTIFY_SOCKET is warned about and ignored. Main thread; SIGINT and SIGCHLD must be blocked in
/// every thread (util::block_signals at the top of main).
[[nodiscard]] util::Result<std::unique_ptr<RunWorld>> system_world(const BroadcastOptions& options);

}  // namespace velmor::app
