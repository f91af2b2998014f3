#pragma once
// The UDP protocol spoken with velmor-mixer: pure encoders and decoders over byte spans.
// One packet is one datagram; byte 0 is the tag; integers are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::net {

/// Chosen by the mixer in ACCEPT_TX and copied into every later packet of the session.
using SessionId = std::uint32_t;

inline constexpr std::uint8_t PROTOCOL_VERSION = 2;
inline constexpr std::size_t MAX_NAME_BYTES = 32;
/// Nothing beyond the first 64 bytes of a received datagram is ever read.
inline constexpr std::size_t kMaxRead = 64;
inline constexpr std::size_t kAudioHeaderBytes = 10;

namespace tag {
inline constexpr std::uint8_t HEARTBEAT = 0x05;
inline constexpr std::uint8_t MIXER_ALIVE = 0x06;
inline constexpr std::uint8_t BYE = 0x07;
inline constexpr std::uint8_t REGISTER_TX = 0x10;
inline constexpr std::uint8_t ACCEPT_TX = 0x11;
inline constexpr std::uint8_t REJECT_TX = 0x12;
inline constexpr std::uint8_t AUDIO = 0x13;
}  // namespace tag

/// The decoded ACCEPT_TX.
struct AcceptInfo {
    SessionId session = 0;
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    std::uint16_t frames_per_packet = 0;
    std::uint16_t slot = 0;
    friend bool operator==(const AcceptInfo&, const AcceptInfo&) = default;
};

enum class DecodeError { Short, BadTag, BadVersion, BadSession };
/// The variant's name: "Short", "BadTag", "BadVersion", "BadSession".
[[nodiscard]] std::string_view to_string(DecodeError e);

/// "0x" and eight lower-case hex digits.
[[nodiscard]] std::string format_session(SessionId id);

/// REGISTER_TX in a 64-byte buffer (the longest request is 36 bytes).
struct RegisterTx {
    std::array<std::uint8_t, 64> bytes{};
    std::size_t size = 0;
    [[nodiscard]] std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};
/// The name is cut to MAX_NAME_BYTES bytes, even inside a multi-byte character.
[[nodiscard]] RegisterTx encode_register_tx(std::string_view name, std::uint8_t channels);

[[nodiscard]] std::expected<AcceptInfo, DecodeError> decode_accept_tx(std::span<const std::uint8_t> datagram);
/// The reason code.
[[nodiscard]] std::expected<std::uint8_t, DecodeError> decode_reject_tx(std::span<const std::uint8_t> datagram);
/// The text for a rejection code; "unknown" for codes without an entry.
[[nodiscard]] std::string_view reject_reason(std::uint8_t code);

[[nodiscard]] std::array<std::uint8_t, 5> encode_heartbeat(SessionId id);
[[nodiscard]] std::array<std::uint8_t, 5> encode_bye(SessionId id);

/// Clamp to [-1, 1], multiply by 32767 in float, truncate toward zero; NaN gives 0.
[[nodiscard]] std::int16_t sample_to_s16(float x) noexcept;

/// 10 + 2 x channels x frames.
[[nodiscard]] constexpr std::size_t audio_packet_size(std::uint8_t channels, std::uint16_t frames) noexcept {
    return kAudioHeaderBytes + 2u * std::size_t{channels} * std::size_t{frames};
}

/// Writes one AUDIO packet into `out` (exactly audio_packet_size(channels, frames) bytes,
/// sized once per session): the header, then frame-major samples, each popped from its
/// channel's source and converted while copied. A source that runs dry gives 0. `Source` has
/// `std::optional<float> pop()` (a SampleConsumer). No allocation. A buffer of another size or
/// fewer sources than channels is a broken invariant of the caller: it aborts.
template <typename Source>
void encode_audio(std::span<std::uint8_t> out, SessionId id, std::uint32_t sequence, std::uint8_t channels,
                  std::uint16_t frames, std::span<Source> sources) noexcept {
    if (out.size() != audio_packet_size(channels, frames) || sources.size() < channels) {
        std::fputs("encode_audio: buffer size or source count does not match the packet\n", stderr);
        std::abort();
    }
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        out[at] = static_cast<std::uint8_t>(v);
        out[at + 1] = static_cast<std::uint8_t>(v >> 8);
        out[at + 2] = static_cast<std::uint8_t>(v >> 16);
        out[at + 3] = static_cast<std::uint8_t>(v >> 24);
    };
    out[0] = tag::AUDIO;
    put32(1, id);
    put32(5, sequence);
    out[9] = channels;
    std::size_t at = kAudioHeaderBytes;
    for (std::uint16_t f = 0; f < frames; ++f) {
        for (std::uint8_t c = 0; c < channels; ++c) {
            const std::optional<float> s = sources[c].pop();
            const auto v = static_cast<std::uint16_t>(s ? sample_to_s16(*s) : std::int16_t{0});
            out[at] = static_cast<std::uint8_t>(v);
            out[at + 1] = static_cast<std::uint8_t>(v >> 8);
            at += 2;
        }
    }
}

}  // namespace velmor::net
