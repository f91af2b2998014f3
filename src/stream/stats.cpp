#include "stream/stats.hpp"

#include <iterator>

#include <fmt/format.h>

namespace velmor::stream {

void stats_loop(util::SessionFlag flag, std::shared_ptr<const SendCounters> counters,
                capture::RingFullCounter ring_full, std::FILE* out, StatsTiming timing) {
    std::uint64_t previous = 0;
    fmt::memory_buffer line;
    while (flag.is_set()) {
        timing.clock->sleep_for(timing.period);
        const std::uint64_t sent = counters->packets_sent.load(std::memory_order_relaxed);
        const std::uint64_t underruns = counters->underruns.load(std::memory_order_relaxed);
        const std::uint64_t full = ring_full ? ring_full->load(std::memory_order_relaxed) : 0;
        line.clear();
        fmt::format_to(std::back_inserter(line), "[stat] {} pps  underruns={}  ring_full={}\n", sent - previous,
                       underruns, full);
        previous = sent;
        // A closed standard output is no reason to stop streaming: write errors are ignored.
        (void)std::fwrite(line.data(), 1, line.size(), out);
        (void)std::fflush(out);
    }
}

}  // namespace velmor::stream
