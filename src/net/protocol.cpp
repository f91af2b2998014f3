/*
 * Encodes and decodes the sender's side of the mixer protocol over fixed-size byte buffers.
 * Registration uses encode_register_tx together with decode_accept_tx and decode_reject_tx. A
 * session then sends the 5-byte heartbeat and bye packets built by session_packet, and AUDIO
 * packets whose header comes from encode_audio_header and whose samples come from sample_to_s16.
 */
#include "net/protocol.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/byte_order.hpp"

namespace velmor::net {

namespace {

using util::get_le16;
using util::get_le32;

// Tag in byte 0 and the session id little-endian in bytes 1 to 4.
std::array<std::uint8_t, 5> session_packet(std::uint8_t tag, SessionId id) noexcept {
    std::array<std::uint8_t, 5> out{};
    out[0] = tag;
    util::put_le32(out.data() + 1, id);
    return out;
}

// Tag, version, a four-byte session, a four-byte rate, the channel count, two-byte frames per
// packet and a two-byte slot: 1 + 1 + 4 + 4 + 1 + 2 + 2.
constexpr std::size_t kAcceptBytes = 15;
constexpr std::size_t kRejectBytes = 2;

}  // namespace

std::string_view to_string(DecodeError e) {
    switch (e) {
        case DecodeError::Short: return "Short";
        case DecodeError::BadTag: return "BadTag";
        case DecodeError::BadVersion: return "BadVersion";
        case DecodeError::BadSession: return "BadSession";
    }
    // Reached only for a value outside the four enumerators.
    return "Unknown";
}

// For example, 42 gives "0x0000002a".
std::string format_session(SessionId id) { return fmt::format("0x{:08x}", id); }

RegisterTx encode_register_tx(std::string_view name, std::uint8_t channels) {
    RegisterTx tx;
    // Cut by bytes: the mixer compares raw bytes, and a longer name cannot be carried anyway.
    const std::size_t n = std::min(name.size(), MAX_NAME_BYTES);
    tx.bytes[0] = tag::REGISTER_TX;
    tx.bytes[1] = PROTOCOL_VERSION;
    tx.bytes[2] = channels;
    tx.bytes[3] = static_cast<std::uint8_t>(n);
    std::copy_n(name.begin(), n, tx.bytes.begin() + 4);
    // At most 4 + 32 = 36 bytes, well inside the 64-byte buffer.
    tx.size = 4 + n;
    return tx;
}

std::expected<AcceptInfo, DecodeError> decode_accept_tx(std::span<const std::uint8_t> datagram) {
    // Bytes past the 15th are ignored; both version 1 and version 2 are accepted.
    if (datagram.size() < kAcceptBytes) return std::unexpected(DecodeError::Short);
    if (datagram[1] != 1 && datagram[1] != 2) return std::unexpected(DecodeError::BadVersion);
    AcceptInfo info;
    info.session = get_le32(datagram, 2);
    info.sample_rate = get_le32(datagram, 6);
    info.channels = datagram[10];
    info.frames_per_packet = get_le16(datagram, 11);
    info.slot = get_le16(datagram, 13);
    return info;
}

std::expected<std::uint8_t, DecodeError> decode_reject_tx(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kRejectBytes) return std::unexpected(DecodeError::Short);
    // Byte 1 is the reason code. Any value passes, and reject_reason maps codes it does not know
    // to "unknown".
    return datagram[1];
}

std::string_view reject_reason(std::uint8_t code) {
    switch (code) {
        case 1: return "server at capacity";
        case 2: return "protocol version mismatch";
        case 3: return "server internal error";
        case 4: return "sender name not in allow-list";
        case 5: return "channel count does not match server config";
        default: return "unknown";
    }
}

std::array<std::uint8_t, 5> encode_heartbeat(SessionId id) { return session_packet(tag::HEARTBEAT, id); }

std::array<std::uint8_t, 5> encode_bye(SessionId id) { return session_packet(tag::BYE, id); }

void encode_audio_header(std::span<std::uint8_t, kAudioHeaderBytes> out, SessionId id, std::uint32_t sequence,
                         std::uint8_t channels) noexcept {
    out[0] = tag::AUDIO;
    util::put_le32(&out[1], id);
    util::put_le32(&out[5], sequence);
    out[9] = channels;
}

std::int16_t sample_to_s16(float x) noexcept {
    if (std::isnan(x)) return 0;
    // 0.5 scales to 16383.5 and truncates to 16383; -2 clamps to -1 and gives -32767, so -32768
    // never comes out.
    const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    // |scaled| <= 32767, so the truncating conversion cannot overflow.
    return static_cast<std::int16_t>(scaled);
}

}  // namespace velmor::net
