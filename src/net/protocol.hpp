#pragma once
// The UDP protocol spoken with velmor-mixer: pure encoders and decoders over byte spans.
// One packet is one datagram; byte 0 is the tag; integers are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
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

/// Writes the AUDIO header (tag, session, sequence, channel count) into the first
/// kAudioHeaderBytes of a packet; the samples follow it, frame-major, each sample_to_s16 of
/// the float in little-endian order. No allocation.
void encode_audio_header(std::span<std::uint8_t, kAudioHeaderBytes> out, SessionId id, std::uint32_t sequence,
                         std::uint8_t channels) noexcept;

}  // namespace velmor::net
