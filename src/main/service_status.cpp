/*
 * Builds the text of service-manager notifications and tracks the run's session stage to choose
 * which STATUS line to send. The free functions format the lines. ServiceStatus records the stage,
 * the accepted session's parameters, the JACK rate and the latest levels, and routes every stage
 * line through send_status, so status_ holds the last one. While the sink is lost that line is
 * stored but not sent, and sink_back resends it.
 */
#include "main/service_status.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <fmt/format.h>

namespace velmor::app {

std::string registering_status(std::string_view server) { return fmt::format("registering with {}", server); }

std::string streaming_status(std::string_view server, std::uint8_t channels, const net::AcceptInfo& accept,
                             std::uint32_t jack_rate) {
    // Packets per second stay "0" when frames per packet is zero, so nothing is divided by zero;
    // 48000/480 gives "100", 44100/512 gives "86.1".
    std::string pps = "0";
    if (accept.frames_per_packet > 0) {
        if (accept.sample_rate % accept.frames_per_packet == 0) {
            pps = fmt::format("{}", accept.sample_rate / accept.frames_per_packet);
        } else {
            pps = fmt::format("{:.1f}", static_cast<double>(accept.sample_rate) / accept.frames_per_packet);
        }
    }
    std::string status = fmt::format("streaming {} ch to {} (session 0x{:08x}), {} pps", channels, server, accept.session, pps);
    // Zero, the initial value of jack_rate_, adds no resampling note.
    if (jack_rate != 0 && jack_rate != accept.sample_rate) {
        status += fmt::format(", resampling {} → {} Hz", jack_rate, accept.sample_rate);
    }
    return status;
}

namespace {

// "−6.0", "0.0", "−inf": a level as a meter shows it, with U+2212 MINUS SIGN.
std::string level_text(double dbfs) {
    if (std::isinf(dbfs) && dbfs < 0) return "\u2212inf";
    std::string text = fmt::format("{:.1f}", dbfs);
    // Rounding a small negative such as -0.04 yields "-0.0", which is shown as plain 0.0 without a
    // minus sign.
    if (text == "-0.0") return "0.0";
    if (text.starts_with('-')) text.replace(0, 1, "\u2212");
    return text;
}

}  // namespace

std::string levels_status(std::span<const double> peaks_dbfs, std::uint64_t silent_seconds) {
    std::string text;
    if (!peaks_dbfs.empty()) {
        text = ", peak ";
        // For example ten channels show the first eight levels, then "/…".
        const std::size_t shown = std::min(peaks_dbfs.size(), kStatusChannels);
        for (std::size_t c = 0; c < shown; ++c) {
            if (c > 0) text += '/';
            text += level_text(peaks_dbfs[c]);
        }
        if (shown < peaks_dbfs.size()) text += "/\u2026";
        text += " dBFS";
    }
    if (silent_seconds > 0) text += fmt::format(", silent for {} s", silent_seconds);
    return text;
}

std::string waiting_status(SessionStage reached, std::chrono::seconds backoff) {
    std::string_view why;
    switch (reached) {
        case SessionStage::registering: why = "mixer unreachable"; break;
        case SessionStage::accepted: why = "session failed"; break;
        case SessionStage::capturing: why = "JACK capture failed"; break;
        case SessionStage::streaming: why = "mixer restarted"; break;
    }
    return fmt::format("{}; next attempt in {} s", why, backoff.count());
}

std::string sink_lost_status() { return "sink lost: waiting for the sound server"; }

ServiceStatus::ServiceStatus(util::ServiceNotifier notifier, std::string server, std::uint8_t channels)
    : notifier_(std::move(notifier)),
      server_(std::move(server)),
      channels_(channels) {}

// The notifier's result is discarded, so a failed notification does not interrupt the run.
void ServiceStatus::send(const std::string& state) { (void)notifier_.notify(state); }

void ServiceStatus::send_status(std::string status) {
    status_ = std::move(status);
    // While the sink is lost the new line is still kept in status_ for sink_back, just not sent.
    if (!sink_lost_) send("STATUS=" + status_);
}

void ServiceStatus::ready() { send("READY=1"); }

void ServiceStatus::registering() {
    stage_ = SessionStage::registering;
    send_status(registering_status(server_));
}

void ServiceStatus::accepted(const net::AcceptInfo& accept) {
    stage_ = SessionStage::accepted;
    // No STATUS is sent here; accept_ feeds the later streaming line, and the stage feeds
    // waiting().
    accept_ = accept;
}

void ServiceStatus::capturing() { stage_ = SessionStage::capturing; }

std::string ServiceStatus::streaming_line() const {
    return streaming_status(server_, channels_, accept_, jack_rate_) + levels_;
}

void ServiceStatus::streaming() {
    stage_ = SessionStage::streaming;
    waiting_ = false;
    // Levels from the previous session are cleared so the first streaming line carries none.
    levels_.clear();
    send_status(streaming_line());
}

void ServiceStatus::jack_rate(std::uint32_t jack_rate) {
    jack_rate_ = jack_rate;
    if (stage_ != SessionStage::streaming || waiting_) return;
    send_status(streaming_line());
}

void ServiceStatus::levels(std::span<const double> peaks_dbfs, std::uint64_t silent_seconds) {
    // After the stream's end the stage stays what the session reached, for waiting(); the
    // levels of a stream that is over are no news.
    if (stage_ != SessionStage::streaming || waiting_) return;
    levels_ = levels_status(peaks_dbfs, silent_seconds);
    std::string line = streaming_line();
    // Only changed text is sent, so a steady meter produces no repeated notifications.
    if (line == status_) return;
    send_status(std::move(line));
}

void ServiceStatus::waiting(std::chrono::seconds backoff) {
    waiting_ = true;
    send_status(waiting_status(stage_, backoff));
}

void ServiceStatus::stopping() { send("STOPPING=1"); }

void ServiceStatus::sink_lost() {
    // std::exchange makes repeated calls send only once; sink_back likewise acts only after a
    // loss.
    if (std::exchange(sink_lost_, true)) return;
    send("STATUS=" + sink_lost_status());
}

void ServiceStatus::sink_back() {
    if (!std::exchange(sink_lost_, false)) return;
    // An empty status_ means no stage line has been set yet, so nothing is restored.
    if (!status_.empty()) send("STATUS=" + status_);
}

}  // namespace velmor::app
