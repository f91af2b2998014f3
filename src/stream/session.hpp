#pragma once
// One streaming session on a link the mixer has accepted: where capture meets net. It starts
// the link upkeep threads (net/link.hpp), the `stats` thread when verbose, takes the ring
// consumers from the capture, runs the audio sender on the caller's thread, and ends the
// session in a fixed order: the sender's descriptor closed, the flag cleared, one BYE on the
// link's own descriptor, then rx-drain, heartbeat and stats joined.
//
// Every thread owns its own duplicate of the link socket; they share nothing but the
// SessionFlag and atomic counters, and take no locks.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "net/link.hpp"
#include "net/protocol.hpp"
#include "stream/sender.hpp"
#include "stream/stats.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/flags.hpp"

namespace velmor::stream {

/// The periods of all of a session's loops; the defaults are the program's.
struct SessionTiming {
    net::LinkTiming link;
    SendTiming send;
    StatsTiming stats;
};

/// What one streaming session needs besides the link.
struct StreamParams {
    net::SessionId session = 0;
    std::uint8_t channels = 1;
    /// From ACCEPT_TX; net::check_stream_shape must have accepted it.
    std::uint16_t frames = 1;
    bool verbose = false;
    util::ShutdownFlag shutdown;
    /// The capture side's count of samples lost on full rings, for the stats line.
    capture::RingFullCounter ring_full;
    /// The capture's rings and period, for the sender's wait limit and its check that the
    /// period still fits the rings.
    capture::CaptureWatch capture;
};

/// The steps of a session's start and end, in the order they happen, for observers.
enum class SessionStep {
    heartbeat_started,
    rx_drain_started,
    stats_started,
    consumers_taken,
    shutdown_watch_started,
    sender_closed,
    flag_cleared,
    bye_sent,
    rx_drain_joined,
    heartbeat_joined,
    stats_joined,
};

struct SessionSettings {
    SessionTiming timing;
    /// Where the stats lines go.
    std::FILE* stats_out = stdout;
    /// Called on the session's thread after each step, with the session's flag. Optional.
    std::function<void(SessionStep, const util::SessionFlag&)> on_step;
};

/// Runs a whole streaming session on the accepted, connected `link`: the session start
/// (flag and counters; heartbeat; rx-drain; stats when verbose; `take_consumers`; the tx
/// duplicate; shutdown-watch, detached), send_loop on this thread, and the session end (tx
/// descriptor closed, flag cleared, one BYE on `link`, rx-drain, heartbeat and stats joined).
/// Returns how the sender ended, or the error of a failed start: that clears the flag, lets
/// the threads started so far end and joins them, and sends no BYE. Blocks; the run's thread.
[[nodiscard]] util::Result<StreamEnd> stream_session(
    const util::Fd& link, const StreamParams& params,
    const std::function<std::vector<capture::SampleConsumer>()>& take_consumers, const SessionSettings& settings = {});

}  // namespace velmor::stream
