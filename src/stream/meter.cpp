#include "stream/meter.hpp"

#include <utility>

namespace velmor::stream {

SendTotals SendTotals::since(const SendTotals& before) const noexcept {
    SendTotals between;
    between.packets_sent = packets_sent - before.packets_sent;
    between.underruns = underruns - before.underruns;
    for (std::size_t i = 0; i < kSendDelayBuckets; ++i) between.send_delays[i] = send_delays[i] - before.send_delays[i];
    between.send_delay_sum_ns = send_delay_sum_ns - before.send_delay_sum_ns;
    return between;
}

// The slot protocol, a sequence lock per slot: the writer marks the slot odd (being written)
// before its first data store, and every data store is a release store, so a reader whose
// acquire load sees any of the new data also sees the odd mark when it looks at the sequence
// again afterwards. A reader that finds the same complete sequence before and after its copy
// has a whole copy. Every field is an atomic, so nothing is a data race either way.

void SecondSlots::publish(const SecondFigures& figures) noexcept {
    const std::uint64_t n = published_.load(std::memory_order_relaxed);  // only this thread writes it
    Slot& slot = slots_[n % 2];
    constexpr auto kRelease = std::memory_order_release;
    slot.sequence.store(2 * n + 1, std::memory_order_relaxed);
    slot.second.store(figures.second, kRelease);
    slot.frames.store(figures.levels.frames, kRelease);
    for (std::size_t c = 0; c < slot.peak.size(); ++c) {
        slot.peak[c].store(figures.levels.peak[c], kRelease);
        slot.sum_squares[c].store(figures.levels.sum_squares[c], kRelease);
    }
    slot.packets_sent.store(figures.totals.packets_sent, kRelease);
    slot.underruns.store(figures.totals.underruns, kRelease);
    for (std::size_t i = 0; i < kSendDelayBuckets; ++i) slot.send_delays[i].store(figures.totals.send_delays[i], kRelease);
    slot.send_delay_sum_ns.store(figures.totals.send_delay_sum_ns, kRelease);
    slot.sequence.store(2 * n + 2, kRelease);
    published_.store(n + 1, kRelease);
}

std::optional<SecondFigures> SecondSlots::latest() const noexcept {
    constexpr auto kAcquire = std::memory_order_acquire;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::uint64_t published = published_.load(kAcquire);
        if (published == 0) return std::nullopt;
        const std::uint64_t n = published - 1;
        const Slot& slot = slots_[n % 2];
        const std::uint64_t complete = 2 * n + 2;
        // Anything else: the writer has since begun publication n + 2 into this slot.
        if (slot.sequence.load(kAcquire) != complete) continue;
        SecondFigures copy;
        copy.second = slot.second.load(kAcquire);
        copy.levels.frames = slot.frames.load(kAcquire);
        for (std::size_t c = 0; c < slot.peak.size(); ++c) {
            copy.levels.peak[c] = slot.peak[c].load(kAcquire);
            copy.levels.sum_squares[c] = slot.sum_squares[c].load(kAcquire);
        }
        copy.totals.packets_sent = slot.packets_sent.load(kAcquire);
        copy.totals.underruns = slot.underruns.load(kAcquire);
        for (std::size_t i = 0; i < kSendDelayBuckets; ++i) copy.totals.send_delays[i] = slot.send_delays[i].load(kAcquire);
        copy.totals.send_delay_sum_ns = slot.send_delay_sum_ns.load(kAcquire);
        if (slot.sequence.load(std::memory_order_relaxed) == complete) return copy;
    }
    return std::nullopt;
}

SendMeter::SendMeter(std::shared_ptr<SecondSlots> slots, util::Instant start) noexcept
    : slots_(std::move(slots)), start_(start), second_end_(start + std::chrono::seconds(1)) {}

bool SendMeter::advance(util::Instant now) noexcept {
    if (now < second_end_) return false;
    slots_->publish(current_);
    current_.levels.clear();
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    current_.second = static_cast<std::uint64_t>(second);
    second_end_ = start_ + std::chrono::seconds(second + 1);
    return true;
}

}  // namespace velmor::stream
