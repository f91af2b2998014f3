#pragma once
// What the run sees of the sound it sends, once a second on the control loop: each channel's
// peak and RMS level of the last second, the silence alarm, the service status's levels and the
// Prometheus endpoint. The sessions' senders sum into the run's SendMeter on their own thread
// and publish each finished second into the SecondSlots; the loop reads the latest second at the
// session's tick and moves it on. The sender never touches the metrics, and a scrape never
// touches the sender.
//
// Between sessions nothing is sent, so nothing is measured: the endpoint says 0 for streaming
// and NaN for the levels, the counters stand still, and the sample rates keep the last ones
// known. The silence count holds (neither grows nor ends) and goes on with the next session's
// seconds: silence is a property of what is sent, and a muted player behind a mixer that keeps
// restarting is still warned about. The sink counts as present while it is there (the sink's
// keeper says so, or --no-sink) and the last session's wiring found every link in place.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "metrics/metrics.hpp"
#include "stream/meter.hpp"
#include "stream/sender.hpp"
#include "stream/silence.hpp"
#include "util/clock.hpp"

namespace velmor::app {

/// The send-delay histogram's bucket bounds in seconds, for metrics::Config: the ones the
/// sender counts in (stream::kSendDelayBounds). Pure.
[[nodiscard]] std::vector<double> send_delay_bounds();

/// What the loop reads of the capture at each look.
struct CaptureReadings {
    /// JACK xruns since the last look.
    std::uint64_t xruns = 0;
    /// The session's count of samples dropped on full rings, so far.
    std::uint64_t ring_full = 0;
    /// The JACK rate now.
    std::uint32_t jack_rate = 0;
    /// The wiring's last pass found every link in place.
    bool wired = false;
};

/// The run's once-a-second look. Main thread (the loop's), except meter(), which the sessions
/// hand to their senders.
class FlowWatch {
public:
    /// Told each second while streaming: the channels' peaks in dBFS (-inf for digital silence;
    /// empty while the session has no finished second yet) and the seconds of silence so far.
    using ShowLevels = std::function<void(std::span<const double> peaks_dbfs, std::uint64_t silent_seconds)>;

    /// `channels` channels; a warning after `silence_warn` of silence (0: never). `metrics`
    /// (optional) must outlive the watch. The meter's seconds count from `start`. `sink_there`:
    /// whether the sink is there from the start (the --no-sink sink is taken to be).
    FlowWatch(std::uint8_t channels, std::chrono::seconds silence_warn, bool sink_there, metrics::Metrics* metrics,
              ShowLevels show_levels, util::Instant start);
    FlowWatch(const FlowWatch&) = delete;
    FlowWatch& operator=(const FlowWatch&) = delete;

    /// The meter every session's sender sums into, one sender at a time (a session's end
    /// orders one sender's last touch before the next one's first). Lives as long as the watch.
    [[nodiscard]] stream::SendMeter& meter() noexcept { return meter_; }

    /// A session reached streaming at `now`, towards a mixer at `mixer_rate`, with the capture
    /// as read then: the endpoint says so at once.
    void streaming(util::Instant now, const CaptureReadings& capture, std::uint32_t mixer_rate);
    /// Once a second while streaming (the session's tick): the latest finished second to the
    /// silence alarm (its warning and the all-clear as log lines), the status and the endpoint.
    void tick(const CaptureReadings& capture);
    /// The stream ended, `how`, with the capture read a last time before its release.
    void stream_ended(stream::StreamEnd how, const CaptureReadings& capture);
    /// The mixer refused a registration (REJECT_TX `code`).
    void rejected(std::uint8_t code);
    /// The sink is there, or gone (the sink's keeper reports it; a lost sink shows at once).
    void set_sink_present(bool present);

    /// The seconds every channel has been silent, as the status and the endpoint show them.
    [[nodiscard]] std::uint64_t silent_seconds() const noexcept { return silence_.silent_seconds(); }

private:
    // Takes up the latest second the sender finished, if it is new; the capture's counts.
    void take(const CaptureReadings& capture);
    void publish();

    std::uint8_t channels_;
    metrics::Metrics* metrics_;
    ShowLevels show_levels_;
    util::Instant start_;
    std::shared_ptr<stream::SecondSlots> slots_;
    stream::SendMeter meter_;
    stream::SilenceWatch silence_;

    // The last finished second taken, and the first second that belongs to the session.
    std::optional<std::uint64_t> seen_second_;
    std::uint64_t session_first_second_ = 0;
    stream::SendTotals seen_totals_;
    std::uint64_t seen_ring_full_ = 0;
    // The levels of the session's last second taken; empty before its first.
    std::vector<double> peaks_;
    std::vector<double> rms_;

    // What the next publish adds to the counters.
    stream::SendTotals new_totals_;
    std::uint64_t new_ring_full_ = 0;
    std::uint64_t new_xruns_ = 0;

    bool streaming_ = false;
    bool sink_there_;
    bool wired_ = false;
    std::uint32_t jack_rate_ = 0;
    std::uint32_t mixer_rate_ = 0;
};

}  // namespace velmor::app
