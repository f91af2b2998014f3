#pragma once
// The silence alarm: fed each finished second's per-channel peaks, it counts the seconds in a
// row in which every channel stayed below -60 dBFS, says once when that silence has lasted the
// time the user gave (--silence-warn), and once when a channel comes back after it. Pure: the
// caller logs the texts and shows the count.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmor::stream {

/// A channel whose peak lies below this is silent.
inline constexpr double kSilenceBelowDbfs = -60.0;

/// What changed with a second fed to the watch.
struct SilenceNews {
    enum class Kind {
        /// Every channel has now been silent for the time given: a warning.
        went_silent,
        /// A channel came back after a silence that was warned about.
        signal_back,
    };
    Kind kind;
    /// went_silent: the time given; signal_back: how long the silence lasted.
    std::uint64_t seconds;

    /// "no signal above −60 dBFS on any channel for N s" or "signal back above −60 dBFS after
    /// N s" (with a real minus sign, U+2212). Pure.
    [[nodiscard]] std::string text() const;
    friend bool operator==(const SilenceNews&, const SilenceNews&) = default;
};

class SilenceWatch {
public:
    /// `warn_after` seconds of silence before went_silent; 0 never warns (the count still runs).
    explicit SilenceWatch(std::uint64_t warn_after) noexcept : warn_after_(warn_after) {}

    /// One finished second's per-channel peaks in dBFS (-inf for digital silence), standing for
    /// `seconds` seconds (more than one when the reader missed some). The second is silent
    /// when every channel lies below kSilenceBelowDbfs (a second without channels is).
    /// Returns the news it brings, if any: went_silent once per silence, when the silence
    /// reaches the time given; signal_back at its end, only after a went_silent.
    [[nodiscard]] std::optional<SilenceNews> feed(std::span<const double> peaks_dbfs, std::uint64_t seconds = 1);

    /// Seconds in a row in which every channel was silent, up to the last one fed; 0 while
    /// there is signal.
    [[nodiscard]] std::uint64_t silent_seconds() const noexcept { return silent_; }

private:
    std::uint64_t warn_after_;
    std::uint64_t silent_ = 0;
    bool warned_ = false;
};

}  // namespace velmor::stream
