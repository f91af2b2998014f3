/*
 * Reduces per-second peak levels to silence events: feed adds silent seconds to silent_, and
 * warned_ makes went_silent fire once per silence and gates signal_back; text renders either kind.
 */
#include "stream/silence.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmor::stream {

std::string SilenceNews::text() const {
    // U+2212 MINUS SIGN, as a level meter writes it.
    switch (kind) {
    case Kind::went_silent:
        return fmt::format("no signal above \u221260 dBFS on any channel for {} s", seconds);
    case Kind::signal_back:
        return fmt::format("signal back above \u221260 dBFS after {} s", seconds);
    }
    return {};
}

std::optional<SilenceNews> SilenceWatch::feed(std::span<const double> peaks_dbfs, std::uint64_t seconds) {
    const bool silent =
        std::all_of(peaks_dbfs.begin(), peaks_dbfs.end(), [](double peak) { return peak < kSilenceBelowDbfs; });
    if (!silent) {
        const std::uint64_t lasted = silent_;
        const bool warned = warned_;
        silent_ = 0;
        warned_ = false;
        if (warned) return SilenceNews{SilenceNews::Kind::signal_back, lasted};
        return std::nullopt;
    }
    silent_ += seconds;
    if (warn_after_ != 0 && !warned_ && silent_ >= warn_after_) {
        warned_ = true;
        // Reports the time given, not silent_: with warn_after_ 10, silent_ 8 and a feed of 5
        // seconds, silent_ becomes 13 but the news says 10.
        return SilenceNews{SilenceNews::Kind::went_silent, warn_after_};
    }
    return std::nullopt;
}

}  // namespace velmor::stream
