#pragma once
// The sender's per-session counters. The sender adds; the loop reads them for the `[stat]`
// line (only with --verbose, on standard output and never into the log) and the service
// status.

#include <atomic>
#include <cstdint>
#include <string>

namespace velmor::stream {

/// Relaxed atomics: they publish nothing else.
struct SendCounters {
    /// AUDIO packets whose send succeeded.
    std::atomic<std::uint64_t> packets_sent{0};
    /// Packets sent because the wait limit ran out before the rings held a packet.
    std::atomic<std::uint64_t> underruns{0};
};

/// The `[stat]` line of each tick: "[stat] {} pps  underruns={}  ring_full={}" and a line feed,
/// with the packets sent since the last line (since the session's start for the first), then
/// the session's underruns and the capture's ring-full count so far. Scripts read it: the
/// format is fixed. The loop's thread.
class StatsLine {
public:
    [[nodiscard]] std::string next(const SendCounters& counters, std::uint64_t ring_full);

private:
    std::uint64_t last_sent_ = 0;
};

}  // namespace velmor::stream
