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
    double p95_us = 0;
    double p99_us = 0;
    double max_us = 0;
};

/// The value below which `fraction` of the sorted `values` lie (nearest rank).
[[nodiscard]] inline double percentile(std::span<const double> sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

/// Packets on each side of a packet that are looked at to place it (see added_latency).
inline constexpr std::size_t kPlacementWindow = 256;

/// `cycle_starts`: the start of every JACK cycle in order (microseconds, ascending), as the
/// client that feeds the sender saw them. `arrivals`: the packets of one session, in any order.
///
/// With frames per packet equal to the period, packet n is completed by cycle n + k. k stays
/// the same while the sender's capture client runs in every cycle the source runs and no
/// samples are dropped or padded; an xrun that skips the capture client, a ring-full drop or
/// an underrun moves it by a cycle or so. A packet cannot leave before its cycle started, and
/// a sender that lags sends it a cycle or more later: so every packet bounds k from above by
/// b = (the latest cycle started before its arrival) - (its sequence number), and prompt
/// packets meet the bound. For each packet, the smallest b among it and the `window` packets
/// after it, and the smallest among it and the `window` before it, are each at most its k; the
/// larger of the two is its k on either side of a step of k, as long as a packet on that side
/// left within its own cycle. The first and last `window` packets have only one such side; one
/// with neither (in a run of 2 x `window` packets or fewer) takes the smallest b of all. (A
/// sender a whole cycle late with every packet of a window looks like a prompt one.) Nothing
/// when no packet falls after the first cycle.
[[nodiscard]] inline std::optional<LatencyFigures> added_latency(std::span<const std::uint64_t> cycle_starts,
                                                                 std::span<const PacketArrival> arrivals,
                                                                 std::size_t window = kPlacementWindow) {
    struct Placed {
        std::int64_t sequence;
        double arrival_us;
        std::int64_t bound;
    };
    std::vector<Placed> placed;
    placed.reserve(arrivals.size());
    const auto before = [](double t, std::uint64_t start) { return t < static_cast<double>(start); };
    for (const PacketArrival& a : arrivals) {
        const auto later = std::upper_bound(cycle_starts.begin(), cycle_starts.end(), a.arrival_us, before);
        if (later == cycle_starts.begin()) continue;  // before the first cycle seen
        const auto latest = static_cast<std::int64_t>(later - cycle_starts.begin()) - 1;
        const auto sequence = static_cast<std::int64_t>(a.sequence);
        placed.push_back({sequence, a.arrival_us, latest - sequence});
    }
    if (placed.empty()) return std::nullopt;
    std::sort(placed.begin(), placed.end(), [](const Placed& x, const Placed& y) { return x.sequence < y.sequence; });

    const auto smallest_bound = [&](std::size_t from, std::size_t to) {  // over [from, to]
        std::int64_t b = placed[from].bound;
        for (std::size_t i = from + 1; i <= to; ++i) b = std::min(b, placed[i].bound);
        return b;
    };
    std::vector<double> delays;
    delays.reserve(placed.size());
    const std::size_t last = placed.size() - 1;
    const std::int64_t smallest = smallest_bound(0, last);
    for (std::size_t i = 0; i <= last; ++i) {
        const bool has_ahead = last - i >= window;
        const bool has_behind = i >= window;
        std::int64_t k = smallest;
        if (has_ahead && has_behind) {
            k = std::max(smallest_bound(i, i + window), smallest_bound(i - window, i));
        } else if (has_ahead) {
            k = smallest_bound(i, i + window);
        } else if (has_behind) {
            k = smallest_bound(i - window, i);
        }
        const std::int64_t cycle = placed[i].sequence + k;
        if (cycle < 0) continue;  // its cycle came before the first one seen
        delays.push_back(placed[i].arrival_us - static_cast<double>(cycle_starts[static_cast<std::size_t>(cycle)]));
    }
    if (delays.empty()) return std::nullopt;
    std::sort(delays.begin(), delays.end());
    return LatencyFigures{.packets = delays.size(),
                          .min_us = delays.front(),
                          .p50_us = percentile(delays, 0.50),
                          .p95_us = percentile(delays, 0.95),
                          .p99_us = percentile(delays, 0.99),
                          .max_us = delays.back()};
}

/// A sender that sends each cycle's samples as a burst of `per_cycle` datagrams (zita-j2n
/// splits a cycle by its MTU) seen as packets: the arrival of each burst's last datagram,
/// numbered in order. `arrivals_us`: every datagram's arrival, ascending. A burst begins after
/// a gap of more than `gap_us`, or once `per_cycle` datagrams are counted (a sender a cycle
/// late sends two bursts back to back); a short burst (a datagram lost, the window cutting
/// one) is left out but still numbered, so that the packets after it keep their cycles.
[[nodiscard]] inline std::vector<PacketArrival> burst_ends(std::span<const double> arrivals_us, std::size_t per_cycle,
                                                           double gap_us) {
    std::vector<PacketArrival> out;
    if (per_cycle == 0) return out;
    std::uint32_t burst = 0;
    std::size_t in_burst = 0;
    for (std::size_t i = 0; i < arrivals_us.size(); ++i) {
        if (in_burst > 0 && arrivals_us[i] - arrivals_us[i - 1] > gap_us) {
            ++burst;  // a short one, left out
            in_burst = 0;
        }
        if (++in_burst == per_cycle) {
            out.push_back({burst++, arrivals_us[i]});
            in_burst = 0;
        }
    }
    return out;
}

}  // namespace velmor::bench
