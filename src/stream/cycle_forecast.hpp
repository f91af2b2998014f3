#pragma once
// When the next JACK cycle's samples will be in the rings. The JACK callback pushes a whole
// period into the rings once per cycle and nothing in between, so the sender has nothing to
// look for during most of a cycle. The forecast places the cycles the sender has seen arrive
// on its own clock and adds whole cycle lengths (period / sample rate) from there; the sender
// sleeps until the forecast and only then polls. It learns from the sender's looks alone:
// the real-time thread publishes nothing but the samples and the period.
//
// A look that finds the samples there confirms the forecast but cannot tell how early they
// came, so the forecast creeps earlier, by twice as much with every confirmation in a row,
// until a look comes too early; the poll that then finds them places the cycle anew within
// one poll, and never more than a quarter poll later than forecast, so that one late cycle
// does not make the sender late for the punctual ones after it. The doubling finds cycles that
// moved earlier within a few of them. A look that contradicts the forecast from far away (a
// sender held up for long) drops it, and the sender polls until it has placed a cycle again.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "util/clock.hpp"

namespace velmor::stream {

class CycleForecast {
public:
    /// `poll`: the sender's polling sleep. Two looks no more than two polls apart place a
    /// cycle that arrived between them; the first creep is an eighth of it, the largest four
    /// polls.
    explicit CycleForecast(util::Duration poll) noexcept : poll_(poll), creep_(poll / 8) {}

    /// Tells the forecast that at `now` the rings had been given `pushed` frames in all (the
    /// frames taken so far plus the frames ready), with `period` frames per cycle lasting
    /// `cycle` each (either 0: unknown). Looks need not all be told; every one told must be
    /// real. Pure; the sender's thread.
    void saw(util::Instant now, std::uint64_t pushed, std::uint32_t period, util::Duration cycle) noexcept {
        period_ = period;
        cycle_ = cycle;
        if (looked_ && pushed > last_pushed_ && period > 0 && cycle > util::Duration::zero()) place(now, pushed);
        looked_ = true;
        last_look_ = now;
        last_pushed_ = pushed;
    }

    /// The sender slept until `forecast`, an instant `when` gave, and found the rings given
    /// `pushed` frames in all, enough for what it asked: the cycle came by then. It needs no
    /// clock read (the sleep ended at `forecast` or later) and confirms the forecast exactly as
    /// a look at the true wake-up time would. The sender's thread.
    void found_as_forecast(util::Instant forecast, std::uint64_t pushed) noexcept {
        if (looked_ && pushed > last_pushed_ && placed_ && period_ > 0) place(forecast, pushed);
        // The last look keeps its time, earlier than these frames: still a bound for the next.
        last_pushed_ = pushed;
    }

    /// The instant at which the rings should have been given `target` frames in all, or nothing
    /// while no cycle is placed or the period is unknown. It may lie in the past.
    [[nodiscard]] std::optional<util::Instant> when(std::uint64_t target) const noexcept {
        if (!placed_ || period_ == 0 || cycle_ <= util::Duration::zero()) return std::nullopt;
        if (target <= anchor_pushed_) return anchor_;
        return anchor_ + static_cast<util::Duration::rep>(cycles(target - anchor_pushed_)) * cycle_;
    }

private:
    // Cycles of period_ frames that bring `frames` or more.
    [[nodiscard]] std::uint64_t cycles(std::uint64_t frames) const noexcept { return (frames + period_ - 1) / period_; }

    // When the cycle that brought the rings to `pushed` frames was due.
    [[nodiscard]] util::Instant forecast_of(std::uint64_t pushed) const noexcept {
        return anchor_ + static_cast<util::Duration::rep>(std::max<std::uint64_t>(1, cycles(pushed - anchor_pushed_))) *
                             cycle_;
    }

    // New frames came between the last look and `now`: the latest cycle arrived in that span.
    void place(util::Instant now, std::uint64_t pushed) noexcept {
        const util::Instant lower = last_look_;
        const util::Instant upper = now;
        const bool close = upper - lower <= 2 * poll_;
        if (placed_) {
            const util::Instant forecast = forecast_of(pushed);
            if (forecast > lower && forecast <= upper) {
                // Confirmed: earlier next time, never before what was seen.
                set(std::max(forecast - creep_, lower), pushed);
                creep_ = std::min(2 * creep_, 4 * poll_);
                return;
            }
        }
        creep_ = poll_ / 8;
        if (close) {
            const util::Instant middle = lower + (upper - lower) / 2;
            // Later than forecast. JACK's cycles keep their pace after one that came late, so
            // the forecast moves later by a quarter poll at most: the punctual cycle after a
            // late one is not waited for long. Cycles that all come later are found by the
            // polls, which move the forecast on a quarter poll each time.
            set(placed_ ? std::min(middle, forecast_of(pushed) + poll_ / 4) : middle, pushed);
        } else {
            placed_ = false;  // a wide span that says nothing of the forecast: poll to place anew
        }
    }

    void set(util::Instant at, std::uint64_t pushed) noexcept {
        placed_ = true;
        anchor_ = at;
        anchor_pushed_ = pushed;
    }

    util::Duration poll_;
    util::Duration creep_;
    std::uint32_t period_ = 0;
    util::Duration cycle_{};
    bool looked_ = false;
    util::Instant last_look_{};
    std::uint64_t last_pushed_ = 0;
    bool placed_ = false;
    util::Instant anchor_{};           // when the cycle that brought anchor_pushed_ arrived
    std::uint64_t anchor_pushed_ = 0;  // frames given in all once that cycle was in
};

}  // namespace velmor::stream
