#pragma once
// One streaming session on a link the mixer has accepted: the link upkeep threads
// (`heartbeat`, `rx-drain`, `shutdown-watch`, and `stats` when verbose) beside the audio
// sender, which runs on the caller's thread. All of them poll one SessionFlag and stop when
// it is cleared. stream_session fixes the order in which they start and in which the session
// ends: the sender's descriptor closed, the flag cleared, one BYE on the link's own
// descriptor, then rx-drain, heartbeat and stats joined.
//
// Every thread owns its own duplicate of the link socket; they share nothing but the flags
// and atomic counters, and take no locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "capture/sample_ring.hpp"
#include "net/protocol.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/flags.hpp"

namespace velmor::net {

/// The sender's per-session counters, shared with the stats thread. The sender adds, stats
/// reads; relaxed atomics, since they publish nothing else.
struct SendCounters {
    /// AUDIO packets whose send succeeded.
    std::atomic<std::uint64_t> packets_sent{0};
    /// Packets sent because the 50-ms wait ran out before the rings held a packet.
    std::atomic<std::uint64_t> underruns{0};
};

/// The periods of the session's loops. The defaults are the program's; tests shorten them
/// or pass a clock of their own. Copied into every thread, so `clock` must outlive the
/// session's threads, including the detached shutdown-watch (up to one `poll` longer).
struct LoopTiming {
    util::Clock* clock = &util::steady_clock();
    /// heartbeat: one HEARTBEAT per period.
    std::chrono::milliseconds heartbeat_period{1000};
    /// heartbeat and shutdown-watch: how often they look at the flags.
    std::chrono::milliseconds poll{100};
    /// rx-drain: receive timeout, and the pause after a receive error.
    std::chrono::milliseconds rx_timeout{500};
    std::chrono::milliseconds rx_error_pause{500};
    /// sender: the longest wait for a packet's worth of samples, and the polling sleep.
    std::chrono::microseconds send_wait_limit{50000};
    std::chrono::microseconds send_poll{500};
    /// stats: one line per period.
    std::chrono::milliseconds stats_period{1000};
};

/// The payload limits of one UDP datagram: 65535 less the IP and UDP headers.
inline constexpr std::size_t kMaxDatagramIpv4 = 65507;
inline constexpr std::size_t kMaxDatagramIpv6 = 65527;

/// Whether a session with `channels` and the accepted `frames` per packet can stream on a
/// socket of address family `family` (AF_INET or AF_INET6): an error for 0 frames per packet
/// ("mixer announced 0 frames per packet") and for an AUDIO packet larger than one datagram
/// (naming the packet size and the limit). Pure.
[[nodiscard]] util::Result<void> check_stream_shape(int family, std::uint8_t channels, std::uint16_t frames);

/// The address family of the socket `fd` is bound in (AF_INET, AF_INET6), or AF_UNSPEC.
[[nodiscard]] int socket_family(int fd) noexcept;

/// `heartbeat` thread: a HEARTBEAT with `id` at once and then every period until `flag` is
/// cleared (noticed within one poll). Warns once per outage, reports the recovery once.
/// Closes `fd` when done.
void heartbeat_loop(util::Fd fd, SessionId id, util::SessionFlag flag, LoopTiming timing);

/// `rx-drain` thread: reads and discards what the mixer sends, 64 bytes at most per
/// datagram, with a receive timeout so that it notices the cleared flag. Warns once per
/// outage (a receive error other than a timeout), reports the recovery once (a datagram).
/// Closes `fd` when done.
void rx_drain_loop(util::Fd fd, util::SessionFlag flag, LoopTiming timing);

/// `shutdown-watch` thread: clears `flag` once `shutdown` is set; ends when `flag` is clear.
void shutdown_watch_loop(util::SessionFlag flag, util::ShutdownFlag shutdown, LoopTiming timing);

/// `stats` thread: every period, while `flag` is set, writes
/// "[stat] {} pps  underruns={}  ring_full={}" and a newline to `out`, flushed.
void stats_loop(util::SessionFlag flag, std::shared_ptr<const SendCounters> counters,
                capture::RingFullCounter ring_full, std::FILE* out, LoopTiming timing);

/// The audio sender, on the session's own thread: packs `frames` frames of the `consumers`
/// (one per channel, in channel order) into AUDIO packets with `id` and a sequence from 0, and
/// sends them on the connected socket `fd` as soon as every channel's ring holds a packet's
/// worth (the last channel's, which the JACK callback fills last), or padded with zeros when
/// that takes longer than the wait limit.
/// Returns normally once `flag` is found cleared; returns "mixer restarted; need re-register"
/// when a send succeeds after failed ones. Allocates its packet buffer once; nothing per
/// packet. Releases the consumers on return; `fd` stays open. Requires frames >= 1.
[[nodiscard]] util::Result<void> send_loop(int fd, SessionId id, std::uint8_t channels, std::uint16_t frames,
                                           std::vector<capture::SampleConsumer> consumers,
                                           const util::SessionFlag& flag, SendCounters& counters,
                                           const LoopTiming& timing);

/// What one streaming session needs besides the link.
struct StreamParams {
    SessionId session = 0;
    std::uint8_t channels = 1;
    /// From ACCEPT_TX; check_stream_shape must have accepted it.
    std::uint16_t frames = 1;
    bool verbose = false;
    util::ShutdownFlag shutdown;
    /// The capture side's count of samples lost on full rings, for the stats line.
    capture::RingFullCounter ring_full;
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
    LoopTiming timing;
    /// Where the stats lines go.
    std::FILE* stats_out = stdout;
    /// Called on the session's thread after each step, with the session's flag. Optional.
    std::function<void(SessionStep, const util::SessionFlag&)> on_step;
};

/// Runs a whole streaming session on the accepted, connected `link`: the session start
/// (flag and counters; heartbeat; rx-drain; stats when verbose; `take_consumers`; the tx
/// duplicate; shutdown-watch, detached), send_loop on this thread, and the session end (tx
/// descriptor closed, flag cleared, one BYE on `link`, rx-drain, heartbeat and stats joined).
/// A failed start clears the flag, lets the threads started so far end and joins them, and
/// sends no BYE. Returns the error of the start or of send_loop. Blocks; the run's thread.
[[nodiscard]] util::Result<void> stream_session(const util::Fd& link, const StreamParams& params,
                                                const std::function<std::vector<capture::SampleConsumer>()>& take_consumers,
                                                const SessionSettings& settings = {});

}  // namespace velmor::net
