#pragma once
// The link upkeep of a streaming session, one thread each: `heartbeat` keeps the mixer's
// session alive, `rx-drain` empties the receive queue, `shutdown-watch` turns the run's
// ShutdownFlag into the end of the session. They poll one SessionFlag and stop when it is
// cleared; each owns its own duplicate of the link socket. They report reachability of the
// mixer in the log only (one warning per outage, one line for its end): deciding that the
// mixer restarted is the audio sender's job.

#include <chrono>

#include "net/protocol.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/flags.hpp"

namespace velmor::net {

/// The periods of the upkeep loops. The defaults are the program's; tests shorten them or
/// pass a clock of their own. Copied into every thread, so `clock` must outlive the session's
/// threads, including the detached shutdown-watch (up to one `poll` longer).
struct LinkTiming {
    util::Clock* clock = &util::steady_clock();
    /// heartbeat: one HEARTBEAT per period.
    std::chrono::milliseconds heartbeat_period{1000};
    /// heartbeat and shutdown-watch: how often they look at the flags.
    std::chrono::milliseconds poll{100};
    /// rx-drain: receive timeout, and the pause after a receive error.
    std::chrono::milliseconds rx_timeout{500};
    std::chrono::milliseconds rx_error_pause{500};
};

/// `heartbeat` thread: a HEARTBEAT with `id` at once and then every period until `flag` is
/// cleared (noticed within one poll). Closes `fd` when done.
void heartbeat_loop(util::Fd fd, SessionId id, util::SessionFlag flag, LinkTiming timing);

/// `rx-drain` thread: reads and discards what the mixer sends, kMaxRead bytes at most per
/// datagram, with a receive timeout (set on the shared socket) so that it notices the cleared
/// flag. A timeout is no outage. Closes `fd` when done.
void rx_drain_loop(util::Fd fd, util::SessionFlag flag, LinkTiming timing);

/// `shutdown-watch` thread: clears `flag` once `shutdown` is set; ends when `flag` is clear.
void shutdown_watch_loop(util::SessionFlag flag, util::ShutdownFlag shutdown, LinkTiming timing);

}  // namespace velmor::net
