/*
 * Decodes broadcaster datagrams into the PeerPacket variant and encodes the mixer's ACCEPT_TX and
 * REJECT_TX replies. decode_peer_packet dispatches on the first byte and turns any datagram whose
 * length does not fit its tag into an OtherPacket with a reason, so malformed input is returned as
 * a value instead of an error. packet_tag maps a decoded packet back to its tag byte. reply_to
 * turns a RegisterReply into the bytes answering a REGISTER_TX and offsets an accepted session by
 * the number of earlier accepts.
 */
#include "test-mixer/peer_packet.hpp"

#include "util/byte_order.hpp"

namespace velmor::mixer {

// An out-of-range channel gives an empty vector rather than an error; otherwise this strides
// through the frame-major samples, e.g. with channels=2 and ch=1 it reads indices 1, 3, 5 and so
// on.
std::vector<std::int16_t> AudioPacket::channel(std::size_t ch) const {
    std::vector<std::int16_t> out;
    if (ch >= channels) return out;
    out.reserve(frames());
    for (std::size_t f = 0; f < frames(); ++f) out.push_back(samples[f * channels + ch]);
    return out;
}

PeerPacket decode_peer_packet(std::span<const std::uint8_t> d) {
    if (d.empty()) return OtherPacket{std::nullopt, "empty"};
    const std::uint8_t tag = d[0];
    switch (tag) {
        case net::tag::REGISTER_TX: {
            // REGISTER_TX is tag, version, channels, name length, then exactly that many name
            // bytes: a 3-byte name needs exactly 7 bytes, and trailing extra bytes are rejected
            // just like missing ones.
            if (d.size() < 4) return OtherPacket{tag, "short"};
            const std::size_t n = d[3];
            if (d.size() != 4 + n) return OtherPacket{tag, "bad length"};
            RegisterPacket p;
            p.version = d[1];
            p.channels = d[2];
            p.name.assign(reinterpret_cast<const char*>(d.data() + 4), n);
            return p;
        }
        case net::tag::HEARTBEAT:
        case net::tag::BYE: {
            // HEARTBEAT and BYE are the tag plus a little-endian 32-bit session, so exactly 5
            // bytes.
            if (d.size() < 5) return OtherPacket{tag, "short"};
            if (d.size() != 5) return OtherPacket{tag, "bad length"};
            if (tag == net::tag::HEARTBEAT) return HeartbeatPacket{util::get_le32(d, 1)};
            return ByePacket{util::get_le32(d, 1)};
        }
        case net::tag::AUDIO: {
            if (d.size() < net::kAudioHeaderBytes) return OtherPacket{tag, "short"};
            AudioPacket p;
            p.session = util::get_le32(d, 1);
            p.sequence = util::get_le32(d, 5);
            p.channels = d[9];
            const std::size_t body = d.size() - net::kAudioHeaderBytes;
            // A frame is one 16-bit sample per channel, e.g. 2 channels x 480 frames needs a
            // 1920-byte body; with 0 channels only an empty body passes, which also avoids a
            // modulo by zero.
            const std::size_t frame_bytes = 2u * p.channels;
            if (body % 2 != 0 || (frame_bytes == 0 ? body != 0 : body % frame_bytes != 0)) {
                return OtherPacket{tag, "bad length"};
            }
            p.samples.resize(body / 2);
            for (std::size_t i = 0; i < p.samples.size(); ++i) {
                p.samples[i] = static_cast<std::int16_t>(util::get_le16(d, net::kAudioHeaderBytes + 2 * i));
            }
            return p;
        }
        default: return OtherPacket{tag, "unknown tag"};
    }
}

std::optional<std::uint8_t> packet_tag(const PeerPacket& packet) {
    struct Visitor {
        std::optional<std::uint8_t> operator()(const RegisterPacket&) const { return net::tag::REGISTER_TX; }
        std::optional<std::uint8_t> operator()(const HeartbeatPacket&) const { return net::tag::HEARTBEAT; }
        std::optional<std::uint8_t> operator()(const ByePacket&) const { return net::tag::BYE; }
        std::optional<std::uint8_t> operator()(const AudioPacket&) const { return net::tag::AUDIO; }
        std::optional<std::uint8_t> operator()(const OtherPacket& p) const { return p.tag; }
    };
    // OtherPacket reports the tag it carries, which is empty only for an empty datagram.
    return std::visit(Visitor{}, packet);
}

std::vector<std::uint8_t> encode_accept_tx(const AcceptSpec& offer) {
    // Layout: tag, version, le32 session, le32 sample rate, channel count, le16 frames per packet,
    // le16 slot, 15 bytes in all.
    std::vector<std::uint8_t> out(15);
    out[0] = net::tag::ACCEPT_TX;
    out[1] = offer.version;
    util::put_le32(&out[2], offer.session);
    util::put_le32(&out[6], offer.sample_rate);
    out[10] = offer.channels;
    util::put_le16(&out[11], offer.frames_per_packet);
    util::put_le16(&out[13], offer.slot);
    return out;
}

std::vector<std::uint8_t> encode_reject_tx(std::uint8_t code) { return {net::tag::REJECT_TX, code}; }

}  // namespace velmor::mixer

namespace velmor::mixer {

std::optional<std::vector<std::uint8_t>> reply_to(const PeerPacket& packet, const RegisterReply& reply,
                                                  std::uint32_t accepted_before) {
    // Only REGISTER_TX is answered; a Silent reply falls through to nullopt at the end.
    if (!std::holds_alternative<RegisterPacket>(packet)) return std::nullopt;
    if (const auto* accept = std::get_if<AcceptSpec>(&reply)) {
        AcceptSpec offer = *accept;
        // E.g. offer.session 1 with 2 earlier accepts announces session 3.
        offer.session += accepted_before;  // wraps, like any net::SessionId
        return encode_accept_tx(offer);
    }
    if (const auto* reject = std::get_if<Reject>(&reply)) return encode_reject_tx(reject->code);
    if (const auto* raw = std::get_if<RawReply>(&reply)) return raw->bytes;
    return std::nullopt;
}

}  // namespace velmor::mixer
