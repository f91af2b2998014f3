#pragma once
// The session's counters and the `stats` thread that prints them once a second (only with
// --verbose), on standard output and never into the log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "capture/sample_ring.hpp"
#include "util/clock.hpp"
#include "util/flags.hpp"

namespace velmor::stream {

/// The sender's per-session counters, shared with the stats thread. The sender adds, stats
/// reads; relaxed atomics, since they publish nothing else.
struct SendCounters {
    /// AUDIO packets whose send succeeded.
    std::atomic<std::uint64_t> packets_sent{0};
    /// Packets sent because the wait limit ran out before the rings held a packet.
    std::atomic<std::uint64_t> underruns{0};
};

struct StatsTiming {
    /// Must outlive the stats thread.
    util::Clock* clock = &util::steady_clock();
    std::chrono::milliseconds period{1000};
};

/// `stats` thread: every period, while `flag` is set, writes one counter line to `out` and
/// flushes it: the packets sent during the period, then the session's underruns and the
/// capture's ring-full count so far. The flag is looked at before each sleep, so one line may
/// follow the clearing. Write errors are ignored.
void stats_loop(util::SessionFlag flag, std::shared_ptr<const SendCounters> counters,
                capture::RingFullCounter ring_full, std::FILE* out, StatsTiming timing);

}  // namespace velmor::stream
