#pragma once
// The bookkeeping of the velmor-test-mixer tool: which senders may register, their sessions,
// and what arrives from them (packets, sequence gaps, heartbeats, levels). Pure: it is fed
// decoded datagrams and hands back the reply and the lines to print, so that the fuzzer and
// the tests can drive it without sockets. One thread at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test-mixer/peer_packet.hpp"

namespace velmor::mixer {

struct MixerConfig {
    /// Allowed sender names (raw bytes) and their channel counts.
    std::map<std::string, std::uint8_t> senders;
    std::uint32_t sample_rate = 48000;
    std::uint16_t frames_per_packet = 480;
    net::SessionId first_session = 1;
};

/// Level and zero-crossing statistics of one channel.
class ChannelStats {
public:
    void add(std::int16_t sample) noexcept;
    void reset() noexcept { *this = ChannelStats{}; }
    [[nodiscard]] std::uint64_t samples() const noexcept { return n_; }
    /// Relative to 32767; "-inf" for silence.
    [[nodiscard]] double peak_dbfs() const noexcept;
    [[nodiscard]] double rms_dbfs() const noexcept;
    /// The dominant frequency estimated from the zero crossings (two per period).
    [[nodiscard]] double frequency_hz(std::uint32_t sample_rate) const noexcept;

private:
    int peak_ = 0;
    double sum_squares_ = 0;
    std::uint64_t n_ = 0;
    std::uint64_t crossings_ = 0;
    int last_sign_ = 0;
};

struct FlowCounters {
    std::uint64_t packets = 0;
    std::uint64_t lost = 0;       // by forward gaps in the sequence
    std::uint64_t reordered = 0;  // late or duplicate sequence numbers
    std::uint64_t heartbeats = 0;
};

class MixerBook {
public:
    explicit MixerBook(MixerConfig config);

    /// Takes one datagram from `from` (a printable source address). Returns the reply to send
    /// back, if any; appends the lines to print (registrations, rejections, BYE) to `lines`.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> handle(const PeerPacket& packet, const std::string& from,
                                                                  std::vector<std::string>& lines);

    /// One line per registered sender for the interval since the last tick; resets the
    /// interval's counters. Called once a second: a session that has sent nothing for
    /// kIdleTicks ticks (a broadcaster that vanished without BYE) is dropped with a line.
    [[nodiscard]] std::vector<std::string> tick();
    static constexpr unsigned kIdleTicks = 10;

    /// The final per-sender summary in key=value form:
    ///   summary name="NAME" sessions=S packets=P lost=L reordered=R heartbeats=H byes=B
    ///   summary name="NAME" channel=1 peak_dbfs=-6.0 rms_dbfs=-9.0 freq_hz=440.0
    ///     (level and frequency over the packets in which that channel was not silent)
    ///   summary stray=N   (datagrams that fit no session)
    [[nodiscard]] std::vector<std::string> summary() const;

    /// Called with every AUDIO packet of the first sender that registers (the WAV file).
    void on_first_sender_audio(std::function<void(const AudioPacket&)> sink) { audio_sink_ = std::move(sink); }
    /// The channel count of that first sender, once one has registered.
    [[nodiscard]] std::optional<std::uint8_t> first_sender_channels() const { return first_channels_; }

private:
    struct Session {
        net::SessionId id = 0;
        std::string from;
        std::string name;
        std::uint8_t channels = 0;
        std::optional<std::uint32_t> next_sequence;
        unsigned idle_ticks = 0;
        bool heard = false;  // any datagram in this interval
        FlowCounters interval;
        std::vector<ChannelStats> levels;  // this interval
    };
    struct Totals {
        std::string name;
        std::uint64_t sessions = 0;
        std::uint64_t byes = 0;
        FlowCounters flow;
        std::vector<ChannelStats> levels;
    };

    [[nodiscard]] Session* find(net::SessionId id);
    [[nodiscard]] Totals& totals(const std::string& name, std::uint8_t channels);
    std::optional<std::vector<std::uint8_t>> on_register(const RegisterPacket& p, const std::string& from,
                                                        std::vector<std::string>& lines);
    void on_audio(const AudioPacket& p);

    MixerConfig config_;
    net::SessionId next_session_;
    std::vector<Session> sessions_;  // one per source address
    std::vector<Totals> totals_;     // in order of first registration
    std::uint64_t stray_ = 0;
    std::optional<std::string> first_name_;
    std::optional<std::uint8_t> first_channels_;
    std::function<void(const AudioPacket&)> audio_sink_;
};

/// Parses "NAME:CHANNELS" (CHANNELS 1 to 255; the name may itself contain ':').
[[nodiscard]] std::optional<std::pair<std::string, std::uint8_t>> parse_sender_entry(const std::string& text);

}  // namespace velmor::mixer
