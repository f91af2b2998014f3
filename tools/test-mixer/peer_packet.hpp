#pragma once
// The mixer's side of the wire protocol, for the test mixer and the velmor-test-mixer tool:
// decoding what a broadcaster sends (whole datagrams, not cut to 64 bytes) and encoding the
// mixer's replies. Pure functions; no logging, no sockets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "net/protocol.hpp"

namespace velmor::mixer {

/// REGISTER_TX as received.
struct RegisterPacket {
    std::uint8_t version = 0;
    std::uint8_t channels = 0;
    std::string name;  // the raw name bytes (not necessarily valid UTF-8)
    friend bool operator==(const RegisterPacket&, const RegisterPacket&) = default;
};

/// HEARTBEAT.
struct HeartbeatPacket {
    net::SessionId session = 0;
    friend bool operator==(const HeartbeatPacket&, const HeartbeatPacket&) = default;
};

/// BYE.
struct ByePacket {
    net::SessionId session = 0;
    friend bool operator==(const ByePacket&, const ByePacket&) = default;
};

/// AUDIO: samples frame-major, channels x frames of them.
struct AudioPacket {
    net::SessionId session = 0;
    std::uint32_t sequence = 0;
    std::uint8_t channels = 0;
    std::vector<std::int16_t> samples;

    [[nodiscard]] std::size_t frames() const noexcept { return channels == 0 ? 0 : samples.size() / channels; }
    /// Sample of `frame` in `channel` (both from 0); no bounds check beyond the vector's.
    [[nodiscard]] std::int16_t sample(std::size_t frame, std::size_t channel) const {
        return samples.at(frame * channels + channel);
    }
    /// The samples of one channel in frame order.
    [[nodiscard]] std::vector<std::int16_t> channel(std::size_t channel) const;
    friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

/// Any other datagram: empty, an unknown tag, or a known tag whose length is wrong. `reason`
/// says which ("empty", "unknown tag", "short", "bad length").
struct OtherPacket {
    std::optional<std::uint8_t> tag;
    std::string reason;
    friend bool operator==(const OtherPacket&, const OtherPacket&) = default;
};

using PeerPacket = std::variant<RegisterPacket, HeartbeatPacket, ByePacket, AudioPacket, OtherPacket>;

/// Decodes one datagram a broadcaster sent. Never fails: what is not a well-formed packet of
/// the broadcaster's kinds becomes an OtherPacket. A REGISTER_TX whose name length byte
/// exceeds the bytes present, or an AUDIO whose length is not 10 + 2 x C x F, is "bad length".
[[nodiscard]] PeerPacket decode_peer_packet(std::span<const std::uint8_t> datagram);

/// The tag byte of a decoded packet (nothing for an empty datagram).
[[nodiscard]] std::optional<std::uint8_t> packet_tag(const PeerPacket& packet);

/// What the mixer announces in ACCEPT_TX.
struct AcceptSpec {
    net::SessionId session = 1;
    std::uint32_t sample_rate = 48000;
    std::uint8_t channels = 2;
    std::uint16_t frames_per_packet = 480;
    std::uint16_t slot = 0;
    std::uint8_t version = net::PROTOCOL_VERSION;
};

/// The 15-byte ACCEPT_TX.
[[nodiscard]] std::vector<std::uint8_t> encode_accept_tx(const AcceptSpec& offer);
/// The 2-byte REJECT_TX.
[[nodiscard]] std::vector<std::uint8_t> encode_reject_tx(std::uint8_t code);

}  // namespace velmor::mixer

namespace velmor::mixer {

/// How the test mixer answers a REGISTER_TX.
struct Reject {
    std::uint8_t code = 4;
};
struct Silent {};
/// Any bytes at all: a malformed or short reply, an unexpected tag.
struct RawReply {
    std::vector<std::uint8_t> bytes;
};
using RegisterReply = std::variant<AcceptSpec, Reject, Silent, RawReply>;

/// The test mixer's answer to one datagram: only a REGISTER_TX gets one, as `reply` says.
/// An accept announces `offer.session + accepted_before`, so that every registration gets a
/// session of its own. Pure.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> reply_to(const PeerPacket& packet, const RegisterReply& reply,
                                                                std::uint32_t accepted_before);

}  // namespace velmor::mixer
