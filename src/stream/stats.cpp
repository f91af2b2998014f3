/*
 * Formats each tick's stat line: next subtracts last_sent_ from the running sent total, so totals
 * 5000 then 5480 print 480 pps, while underruns and ring_full print as totals.
 */
#include "stream/stats.hpp"

#include <fmt/format.h>

namespace velmor::stream {

std::string StatsLine::next(const SendCounters& counters, std::uint64_t ring_full) {
    const std::uint64_t sent = counters.packets_sent.load(std::memory_order_relaxed);
    const std::uint64_t underruns = counters.underruns.load(std::memory_order_relaxed);
    std::string line = fmt::format("[stat] {} pps  underruns={}  ring_full={}\n", sent - last_sent_, underruns, ring_full);
    last_sent_ = sent;
    return line;
}

}  // namespace velmor::stream
