/*
 * Runs on the control loop. It takes the sender's latest finished second from the shared
 * SecondSlots, turns it into per-channel dBFS levels and silence news, and adds up counter
 * increases. publish hands these to the metrics and then zeroes them, so each snapshot carries
 * only what accrued since the previous publish. streaming marks where a session's seconds begin.
 * tick and stream_ended each call take before publishing.
 */
#include "main/flow_watch.hpp"

#include <algorithm>
#include <utility>

#include "net/protocol.hpp"
#include "stream/levels.hpp"
#include "util/log.hpp"

namespace velmor::app {

namespace {

// Truncates toward zero and clamps negatives to 0; for example, 2.7 s gives 2.
std::uint64_t whole_seconds(util::Duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

// Converts nanosecond bounds to seconds; for example, 5000000 ns gives 0.005.
std::vector<double> send_delay_bounds() {
    std::vector<double> bounds;
    for (const std::int64_t ns : stream::kSendDelayBounds) bounds.push_back(static_cast<double>(ns) / 1e9);
    return bounds;
}

FlowWatch::FlowWatch(std::uint8_t channels, std::chrono::seconds silence_warn, bool sink_there,
                     metrics::Metrics* metrics, ShowLevels show_levels, util::Instant start)
    : channels_(channels),
      metrics_(metrics),
      show_levels_(std::move(show_levels)),
      start_(start),
      slots_(std::make_shared<stream::SecondSlots>()),
      meter_(slots_, start),
      silence_(static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(silence_warn.count(), 0))),
      sink_there_(sink_there) {}

void FlowWatch::streaming(util::Instant now, const CaptureReadings& capture, std::uint32_t mixer_rate) {
    streaming_ = true;
    mixer_rate_ = mixer_rate;
    // The meter's second under way at the start may still hold the end of the last session: it
    // counts for the totals, not for this session's levels.
    session_first_second_ = whole_seconds(now - start_) + 1;
    seen_ring_full_ = 0;  // a session's capture counts from 0
    peaks_.clear();
    rms_.clear();
    take(capture);
    if (metrics_ != nullptr) metrics_->session_streaming();
    publish();
}

void FlowWatch::take(const CaptureReadings& capture) {
    // xruns already count since the last look, so they are added as they are.
    new_xruns_ += capture.xruns;
    // The session's count is cumulative, so only the rise is added. For example, seen 10 and read
    // 14 adds 4, while a lower reading adds nothing and becomes the new base.
    if (capture.ring_full >= seen_ring_full_) new_ring_full_ += capture.ring_full - seen_ring_full_;
    seen_ring_full_ = capture.ring_full;
    jack_rate_ = capture.jack_rate;
    wired_ = capture.wired;

    const auto figures = slots_->latest();
    // Publications come in rising seconds: one not newer than the last taken is taken already.
    if (!figures || (seen_second_ && figures->second <= *seen_second_)) return;
    // The totals are cumulative; since() yields what accrued after the last second taken,
    // including seconds before the session.
    const stream::SendTotals between = figures->totals.since(seen_totals_);
    new_totals_.packets_sent += between.packets_sent;
    new_totals_.underruns += between.underruns;
    for (std::size_t i = 0; i < stream::kSendDelayBuckets; ++i) new_totals_.send_delays[i] += between.send_delays[i];
    new_totals_.send_delay_sum_ns += between.send_delay_sum_ns;
    seen_totals_ = figures->totals;
    const bool in_session = seen_second_ && *seen_second_ >= session_first_second_;
    // Before the session's first taken second, previous is one before its start. With a start of
    // 4, second 4 counts as 1 second, and a first look at second 6 counts as 3.
    const std::uint64_t previous = in_session ? *seen_second_ : session_first_second_ - 1;
    seen_second_ = figures->second;
    // seen_second_ has already advanced, so a pre-session second is not taken again.
    if (figures->second < session_first_second_) return;
    // The seconds this one stands for: the loop's look and the sender's seconds are not in
    // step, so a look may come after two of them.
    const std::uint64_t seconds = figures->second - previous;

    // Resized each time because streaming and stream_ended empty these vectors.
    peaks_.resize(channels_);
    rms_.resize(channels_);
    for (std::size_t c = 0; c < channels_; ++c) {
        peaks_[c] = stream::peak_dbfs(figures->levels.peak[c]);
        rms_[c] = stream::rms_dbfs(figures->levels.sum_squares[c], figures->levels.frames);
    }
    // Going silent is logged as a warning; any other news is logged as info.
    if (const auto news = silence_.feed(peaks_, seconds)) {
        if (news->kind == stream::SilenceNews::Kind::went_silent) {
            log::warn(log::kRun, "{}", news->text());
        } else {
            log::info(log::kRun, "{}", news->text());
        }
    }
}

void FlowWatch::tick(const CaptureReadings& capture) {
    take(capture);
    if (show_levels_) show_levels_(peaks_, silence_.silent_seconds());
    publish();
}

void FlowWatch::stream_ended(stream::StreamEnd how, const CaptureReadings& capture) {
    take(capture);
    // The final take comes first so the session's last counts reach this publish; the levels are
    // emptied after it.
    streaming_ = false;
    peaks_.clear();
    rms_.clear();
    if (how == stream::StreamEnd::mixer_restarted && metrics_ != nullptr) metrics_->mixer_restarted();
    publish();
}

void FlowWatch::rejected(std::uint8_t code) {
    if (metrics_ != nullptr) metrics_->registration_rejected(net::reject_reason(code));
}

void FlowWatch::set_sink_present(bool present) {
    sink_there_ = present;
    publish();
}

void FlowWatch::publish() {
    if (metrics_ == nullptr) return;
    std::array<std::uint64_t, stream::kSendDelayBuckets> delays = new_totals_.send_delays;
    metrics::Snapshot snapshot;
    snapshot.streaming = streaming_;
    // Present only if the keeper reports the sink and the last wiring pass found every link.
    snapshot.sink_present = sink_there_ && wired_;
    snapshot.packets_sent = new_totals_.packets_sent;
    snapshot.underruns = new_totals_.underruns;
    snapshot.ring_full_samples = new_ring_full_;
    snapshot.jack_xruns = new_xruns_;
    snapshot.send_delays = delays;
    snapshot.send_delay_sum_seconds = static_cast<double>(new_totals_.send_delay_sum_ns) / 1e9;
    snapshot.peak_dbfs = peaks_;
    snapshot.rms_dbfs = rms_;
    snapshot.silent_seconds = silence_.silent_seconds();
    snapshot.jack_sample_rate = jack_rate_;
    snapshot.mixer_sample_rate = mixer_rate_;
    metrics_->publish(snapshot);
    // Zeroed only after a publish; without metrics the early return leaves them accruing.
    new_totals_ = {};
    new_ring_full_ = 0;
    new_xruns_ = 0;
}

}  // namespace velmor::app
