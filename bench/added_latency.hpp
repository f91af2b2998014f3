#pragma once
// The added latency of a sender that sends one packet per JACK cycle: for every packet, the time
// from the start of the cycle that delivered its last frame to the packet's send (its arrival on
// loopback). The cycle start is when JACK runs the clients of that cycle (the source that feeds
// the sender runs first), so this is the delay beyond the packet's own duration: the time since
// its first frame minus the frames it carries.
//
// Pure; used by velmor-bench-peer after a run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace velmor::bench {

/// One AUDIO packet as the receiver saw it.
struct PacketArrival {
    std::uint32_t sequence = 0;
    /// On the clock of the cycle starts, in microseconds.
    double arrival_us = 0;
};

struct LatencyFigures {
    std::size_t packets = 0;
    double min_us = 0;
    double p50_us = 0;
    double p99_us = 0;
    double max_us = 0;
};

/// The value below which `fraction` of the sorted `values` lie (nearest rank).
[[nodiscard]] inline double percentile(std::span<const double> sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

/// `cycle_starts`: the start of every JACK cycle in order (microseconds, ascending), as the
/// client that feeds the sender saw them. `arrivals`: the packets of one session, in any order.
///
/// With frames per packet equal to the period, packet n is completed by cycle n + k for one
/// fixed k while no samples are dropped or padded. A packet cannot leave before its cycle
/// started, and a sender that lags sends it a cycle or more later; so k is the smallest
/// "latest cycle started before the arrival, minus the sequence number" over all packets.
/// (A sender a whole cycle late with every packet looks like a prompt one; the rings drain
/// back to back, so one that caught up at least once is placed right.) Nothing when no packet
/// falls after the first cycle.
[[nodiscard]] inline std::optional<LatencyFigures> added_latency(std::span<const std::uint64_t> cycle_starts,
                                                                 std::span<const PacketArrival> arrivals) {
    std::int64_t offset = std::numeric_limits<std::int64_t>::max();
    const auto before = [](double t, std::uint64_t start) { return t < static_cast<double>(start); };
    for (const PacketArrival& a : arrivals) {
        const auto later = std::upper_bound(cycle_starts.begin(), cycle_starts.end(), a.arrival_us, before);
        if (later == cycle_starts.begin()) continue;  // before the first cycle seen
        const auto latest = static_cast<std::int64_t>(later - cycle_starts.begin()) - 1;
        offset = std::min(offset, latest - static_cast<std::int64_t>(a.sequence));
    }
    if (offset == std::numeric_limits<std::int64_t>::max()) return std::nullopt;

    std::vector<double> delays;
    delays.reserve(arrivals.size());
    for (const PacketArrival& a : arrivals) {
        const std::int64_t cycle = static_cast<std::int64_t>(a.sequence) + offset;
        if (cycle < 0 || cycle >= static_cast<std::int64_t>(cycle_starts.size())) continue;
        const double start = static_cast<double>(cycle_starts[static_cast<std::size_t>(cycle)]);
        if (a.arrival_us < start) continue;  // before the first cycle seen (skipped above)
        delays.push_back(a.arrival_us - start);
    }
    if (delays.empty()) return std::nullopt;
    std::sort(delays.begin(), delays.end());
    return LatencyFigures{delays.size(), delays.front(), percentile(delays, 0.50), percentile(delays, 0.99),
                          delays.back()};
}

}  // namespace velmor::bench
