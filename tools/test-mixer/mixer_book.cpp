/*
 * Keeps the test mixer's record of its peers. handle takes each decoded packet and acts on its
 * type. A registration is checked against the allowed senders and answered with accept or reject
 * bytes. Audio is checked for sequence gaps and fed into per-session interval figures and per-name
 * totals. Heartbeats and byes update their session, and anything unmatched counts as stray. tick
 * reports and resets the interval figures and drops idle sessions, while summary reports the
 * totals kept across all sessions. ChannelStats accumulates peak, sum of squares and sign changes
 * for the dBFS and frequency figures. Nothing here locks, so callers must serialise their calls.
 */
#include "test-mixer/mixer_book.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velmor::mixer {

namespace {

// This is the int16 maximum, so a peak of -32768 gives a ratio just above 1, which still prints as
// 0.0 dBFS.
constexpr double kFullScale = 32767.0;

// Names are raw bytes from the network, so they are decoded lossily before quoting.
std::string show_name(const std::string& raw) { return util::quoted(util::decode_lossy(raw)); }

// Below this peak (about -60 dBFS) a channel's packet counts as silence in the summary.
constexpr int kSilencePeak = 33;

double to_dbfs(double ratio) {
    return ratio <= 0.0 ? -std::numeric_limits<double>::infinity() : 20.0 * std::log10(ratio);
}

// Builds the tail of a stat line, with two spaces before each channel and channels numbered from
// 1.
std::string levels_text(const std::vector<ChannelStats>& levels) {
    std::string out;
    for (std::size_t c = 0; c < levels.size(); ++c) {
        out += fmt::format("  ch{} peak={:.1f} rms={:.1f} dBFS", c + 1, levels[c].peak_dbfs(), levels[c].rms_dbfs());
    }
    return out;
}

}  // namespace

// std::abs on the int copy avoids overflow for -32768. Zero samples leave last_sign_ alone, so 5,
// 0, -3 counts one crossing and 5, 0, 7 counts none.
void ChannelStats::add(std::int16_t sample) noexcept {
    const int v = sample;
    peak_ = std::max(peak_, std::abs(v));
    sum_squares_ += static_cast<double>(v) * v;
    ++n_;
    const int sign = v > 0 ? 1 : v < 0 ? -1 : 0;
    if (sign != 0) {
        if (last_sign_ != 0 && sign != last_sign_) ++crossings_;
        last_sign_ = sign;
    }
}

double ChannelStats::peak_dbfs() const noexcept { return to_dbfs(peak_ / kFullScale); }

double ChannelStats::rms_dbfs() const noexcept {
    if (n_ == 0) return to_dbfs(0.0);
    return to_dbfs(std::sqrt(sum_squares_ / static_cast<double>(n_)) / kFullScale);
}

// A tone changes sign twice per period. For example, 880 crossings in 48000 samples at 48000 Hz
// span one second, which gives 440 Hz.
double ChannelStats::frequency_hz(std::uint32_t sample_rate) const noexcept {
    if (n_ == 0 || sample_rate == 0) return 0.0;
    const double seconds = static_cast<double>(n_) / sample_rate;
    return static_cast<double>(crossings_) / 2.0 / seconds;
}

// Session ids are handed out consecutively, starting from config's first_session.
MixerBook::MixerBook(MixerConfig config) : config_(std::move(config)), next_session_(config_.first_session) {}

// Linear search; the pointer stays valid only until sessions_ next changes.
MixerBook::Session* MixerBook::find(net::SessionId id) {
    for (Session& s : sessions_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// Keyed by name only: channels sizes levels when an entry is first made and is ignored for
// existing entries. Entries outlive sessions, so a name's totals cover all its registrations.
MixerBook::Totals& MixerBook::totals(const std::string& name, std::uint8_t channels) {
    for (Totals& t : totals_) {
        if (t.name == name) return t;
    }
    Totals t;
    t.name = name;
    t.levels.resize(channels);
    totals_.push_back(std::move(t));
    return totals_.back();
}

// Only a registration gets a reply; every other packet returns nullopt. Heartbeats and byes for an
// unknown session, and packets of any other kind, count as stray.
std::optional<std::vector<std::uint8_t>> MixerBook::handle(const PeerPacket& packet, const std::string& from,
                                                           std::vector<std::string>& lines) {
    if (const auto* reg = std::get_if<RegisterPacket>(&packet)) return on_register(*reg, from, lines);
    if (const auto* audio = std::get_if<AudioPacket>(&packet)) {
        on_audio(*audio);
        return std::nullopt;
    }
    if (const auto* hb = std::get_if<HeartbeatPacket>(&packet)) {
        // A heartbeat marks the session heard, which keeps tick from timing it out.
        if (Session* s = find(hb->session)) {
            s->heard = true;
            ++s->interval.heartbeats;
            ++totals(s->name, s->channels).flow.heartbeats;
        } else {
            ++stray_;
        }
        return std::nullopt;
    }
    if (const auto* bye = std::get_if<ByePacket>(&packet)) {
        Session* s = find(bye->session);
        if (s == nullptr) {
            ++stray_;
            return std::nullopt;
        }
        ++totals(s->name, s->channels).byes;
        lines.push_back(fmt::format("bye from {} name={} session={}", from, show_name(s->name), net::format_session(s->id)));
        // Erases by the index derived from the pointer; s dangles afterwards, so nothing uses it
        // below.
        sessions_.erase(sessions_.begin() + (s - sessions_.data()));
        return std::nullopt;
    }
    ++stray_;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> MixerBook::on_register(const RegisterPacket& p, const std::string& from,
                                                                std::vector<std::string>& lines) {
    // Logs the rejection and returns the encoded reject. The codes used below are 2 for a protocol
    // version mismatch, 4 for a name not allowed and 5 for a different channel count.
    auto reject = [&](std::uint8_t code) {
        lines.push_back(fmt::format("register from {} name={} channels={}: rejected, {} (code {})", from,
                                    show_name(p.name), p.channels, net::reject_reason(code), code));
        return encode_reject_tx(code);
    };
    if (p.version != net::PROTOCOL_VERSION) return reject(2);
    const auto allowed = config_.senders.find(p.name);
    if (allowed == config_.senders.end()) return reject(4);
    if (allowed->second != p.channels) return reject(5);

    // A sender registering again from the same address replaces its old session.
    std::erase_if(sessions_, [&](const Session& s) { return s.from == from; });
    Session s;
    s.id = next_session_++;
    s.from = from;
    s.name = p.name;
    s.channels = p.channels;
    s.levels.resize(p.channels);
    // Stores a copy; the fields read below come from the local s.
    sessions_.push_back(s);
    ++totals(p.name, p.channels).sessions;
    // Set by the first accepted registration and kept for the whole run, so the audio sink follows
    // that name across re-registrations.
    if (!first_name_) {
        first_name_ = p.name;
        first_channels_ = p.channels;
    }

    AcceptSpec offer;
    offer.session = s.id;
    offer.sample_rate = config_.sample_rate;
    offer.channels = p.channels;
    offer.frames_per_packet = config_.frames_per_packet;
    // The slot is the name's position in config_.senders' iteration order.
    offer.slot = static_cast<std::uint16_t>(std::distance(config_.senders.begin(), allowed));
    lines.push_back(fmt::format("register from {} name={} channels={}: accepted, session={} {} Hz {} frames/pkt slot={}",
                                from, show_name(p.name), p.channels, net::format_session(offer.session), offer.sample_rate,
                                offer.frames_per_packet, offer.slot));
    return encode_accept_tx(offer);
}

void MixerBook::on_audio(const AudioPacket& p) {
    Session* s = find(p.session);
    // Audio for an unknown session, or with a channel count other than the registered one, is
    // stray and is counted nowhere else.
    if (s == nullptr || p.channels != s->channels) {
        ++stray_;
        return;
    }
    s->heard = true;
    Totals& t = totals(s->name, s->channels);
    FlowCounters delta;
    delta.packets = 1;
    // A session's first packet only sets the expected sequence; nothing can be lost yet.
    if (!s->next_sequence) {
        s->next_sequence = p.sequence + 1;
    } else {
        // Unsigned distance: a small step ahead is a gap, anything "behind" came late or twice.
        const std::uint32_t ahead = p.sequence - *s->next_sequence;
        if (ahead < 0x80000000u) {
            delta.lost = ahead;
            s->next_sequence = p.sequence + 1;
        } else {
            delta.reordered = 1;
        }
    }
    // The same delta goes to the session's interval counters and to the name's totals.
    for (FlowCounters* c : {&s->interval, &t.flow}) {
        c->packets += delta.packets;
        c->lost += delta.lost;
        c->reordered += delta.reordered;
    }
    // Samples are interleaved, so sample i belongs to channel i modulo the channel count; the
    // interval levels take every sample, silent or not.
    for (std::size_t i = 0; i < p.samples.size(); ++i) s->levels[i % p.channels].add(p.samples[i]);
    // The summary describes the sound while there was sound: a channel's silent packets (before
    // a tone starts, after it stops) would only dilute its level and frequency figures.
    const std::size_t stride = p.channels;
    // Also bounded by the totals' channel count, which was fixed when the name's entry was first
    // made.
    for (std::size_t ch = 0; ch < stride && ch < t.levels.size(); ++ch) {
        int peak = 0;
        for (std::size_t i = ch; i < p.samples.size(); i += stride) peak = std::max(peak, std::abs(int{p.samples[i]}));
        // A packet whose peak on this channel is under kSilencePeak adds nothing to that channel's
        // totals.
        if (peak < kSilencePeak) continue;
        for (std::size_t i = ch; i < p.samples.size(); i += stride) t.levels[ch].add(p.samples[i]);
    }
    // Only audio whose session name and channel count match the first accepted registration
    // reaches the sink.
    if (audio_sink_ && first_name_ && s->name == *first_name_ && p.channels == first_channels_) audio_sink_(p);
}

// Meant to be called once per interval. Each session gets a stat line, then its interval counters
// and levels reset. A session counts the ticks in which no audio or heartbeat arrived, and at
// kIdleTicks it gets a timeout line and is removed.
std::vector<std::string> MixerBook::tick() {
    std::vector<std::string> lines;
    for (Session& s : sessions_) {
        lines.push_back(fmt::format("stat name={} session={} packets={} lost={} reordered={} heartbeats={}{}",
                                    show_name(s.name), net::format_session(s.id), s.interval.packets, s.interval.lost,
                                    s.interval.reordered, s.interval.heartbeats, levels_text(s.levels)));
        s.interval = FlowCounters{};
        for (ChannelStats& c : s.levels) c.reset();
        s.idle_ticks = s.heard ? 0 : s.idle_ticks + 1;
        s.heard = false;
        if (s.idle_ticks >= kIdleTicks) {
            lines.push_back(fmt::format("timeout name={} session={}: nothing received for {} s", show_name(s.name),
                                        net::format_session(s.id), kIdleTicks));
        }
    }
    // Removal happens after the loop, since erasing inside the range-for would invalidate it.
    std::erase_if(sessions_, [](const Session& s) { return s.idle_ticks >= kIdleTicks; });
    return lines;
}

// For each name, writes one totals line, then one line per channel whose figures cover only
// non-silent packets; the stray count comes last.
std::vector<std::string> MixerBook::summary() const {
    std::vector<std::string> lines;
    for (const Totals& t : totals_) {
        const std::string name = show_name(t.name);
        lines.push_back(fmt::format("summary name={} sessions={} packets={} lost={} reordered={} heartbeats={} byes={}",
                                    name, t.sessions, t.flow.packets, t.flow.lost, t.flow.reordered,
                                    t.flow.heartbeats, t.byes));
        for (std::size_t c = 0; c < t.levels.size(); ++c) {
            lines.push_back(fmt::format("summary name={} channel={} peak_dbfs={:.1f} rms_dbfs={:.1f} freq_hz={:.1f}",
                                        name, c + 1, t.levels[c].peak_dbfs(), t.levels[c].rms_dbfs(),
                                        t.levels[c].frequency_hz(config_.sample_rate)));
        }
    }
    lines.push_back(fmt::format("summary stray={}", stray_));
    return lines;
}

// Splits at the last colon, so "a:b:2" gives name "a:b" with 2 channels. A missing colon, an empty
// name, unparsable digits or 0 channels give nullopt.
std::optional<std::pair<std::string, std::uint8_t>> parse_sender_entry(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string_view digits = std::string_view(text).substr(colon + 1);
    const auto channels = util::parse_decimal<std::uint8_t>(digits);
    if (!channels || *channels < 1) return std::nullopt;
    return std::pair{text.substr(0, colon), *channels};
}

}  // namespace velmor::mixer
