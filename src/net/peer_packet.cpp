/*
 * Works from the mixer's side of the protocol. decode_peer_packet turns a sender's datagram into
 * one PeerPacket alternative, with OtherPacket carrying the tag and a reason for anything that
 * does not decode, and packet_tag recovers the tag from any alternative. reply_to answers a
 * REGISTER_TX with the configured RegisterReply: it encodes ACCEPT_TX or REJECT_TX here, or passes
 * raw bytes through unchanged. Multi-byte integers are read and written little-endian by the local
 * helpers.
 */
#include "net/peer_packet.hpp"

namespace velmor::net {

namespace {

// Little-endian read of four bytes starting at `at`; the caller has already checked the length.
std::uint32_t get32(std::span<const std::uint8_t> d, std::size_t at) noexcept {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
}

// Low byte first, matching get32 and the protocol's little-endian rule.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

// Samples are interleaved frame-major, so channel ch of frame f is samples[f * channels + ch];
// with 2 channels, channel 1 takes indices 1, 3, 5 and so on. A channel out of range gives an
// empty vector.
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
        case tag::REGISTER_TX: {
            // Byte 3 is the name length and must match the rest exactly: the name "ab" needs 6
            // bytes, and 5 or 7 give "bad length".
            if (d.size() < 4) return OtherPacket{tag, "short"};
            const std::size_t n = d[3];
            if (d.size() != 4 + n) return OtherPacket{tag, "bad length"};
            RegisterPacket p;
            p.version = d[1];
            p.channels = d[2];
            p.name.assign(reinterpret_cast<const char*>(d.data() + 4), n);
            return p;
        }
        case tag::HEARTBEAT:
        case tag::BYE: {
            // A tag plus a four-byte session: anything shorter is "short", anything longer is "bad
            // length".
            if (d.size() < 5) return OtherPacket{tag, "short"};
            if (d.size() != 5) return OtherPacket{tag, "bad length"};
            if (tag == tag::HEARTBEAT) return HeartbeatPacket{get32(d, 1)};
            return ByePacket{get32(d, 1)};
        }
        case tag::AUDIO: {
            if (d.size() < kAudioHeaderBytes) return OtherPacket{tag, "short"};
            AudioPacket p;
            p.session = get32(d, 1);
            p.sequence = get32(d, 5);
            p.channels = d[9];
            const std::size_t body = d.size() - kAudioHeaderBytes;
            // Each frame holds one 16-bit sample per channel. With 2 channels an 8-byte body is 4
            // samples in 2 frames and a 6-byte body is refused; with 0 channels only an empty body
            // passes.
            const std::size_t frame_bytes = 2u * p.channels;
            if (body % 2 != 0 || (frame_bytes == 0 ? body != 0 : body % frame_bytes != 0)) {
                return OtherPacket{tag, "bad length"};
            }
            p.samples.resize(body / 2);
            for (std::size_t i = 0; i < p.samples.size(); ++i) {
                const auto lo = d[kAudioHeaderBytes + 2 * i];
                const auto hi = d[kAudioHeaderBytes + 2 * i + 1];
                // Two bytes, low byte first, read as signed: the bytes 0xff 0xff give -1.
                p.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
            }
            return p;
        }
        default: return OtherPacket{tag, "unknown tag"};
    }
}

std::optional<std::uint8_t> packet_tag(const PeerPacket& packet) {
    struct Visitor {
        std::optional<std::uint8_t> operator()(const RegisterPacket&) const { return tag::REGISTER_TX; }
        std::optional<std::uint8_t> operator()(const HeartbeatPacket&) const { return tag::HEARTBEAT; }
        std::optional<std::uint8_t> operator()(const ByePacket&) const { return tag::BYE; }
        std::optional<std::uint8_t> operator()(const AudioPacket&) const { return tag::AUDIO; }
        // nullopt only for an empty datagram, which has no tag.
        std::optional<std::uint8_t> operator()(const OtherPacket& p) const { return p.tag; }
    };
    return std::visit(Visitor{}, packet);
}

std::vector<std::uint8_t> encode_accept_tx(const AcceptSpec& offer) {
    std::vector<std::uint8_t> out;
    // The same 15-byte layout that decode_accept_tx reads: tag, version, session, sample rate,
    // channels, frames per packet, slot.
    out.reserve(15);
    out.push_back(tag::ACCEPT_TX);
    out.push_back(offer.version);
    put32(out, offer.session);
    put32(out, offer.sample_rate);
    out.push_back(offer.channels);
    put16(out, offer.frames_per_packet);
    put16(out, offer.slot);
    return out;
}

std::vector<std::uint8_t> encode_reject_tx(std::uint8_t code) { return {tag::REJECT_TX, code}; }

}  // namespace velmor::net

namespace velmor::net {

std::optional<std::vector<std::uint8_t>> reply_to(const PeerPacket& packet, const RegisterReply& reply,
                                                  std::uint32_t accepted_before) {
    // Only a REGISTER_TX gets a reply; heartbeats, audio and the rest get nothing.
    if (!std::holds_alternative<RegisterPacket>(packet)) return std::nullopt;
    if (const auto* accept = std::get_if<AcceptSpec>(&reply)) {
        AcceptSpec offer = *accept;
        // Each earlier acceptance shifts the id, so successive accepts carry distinct sessions: a
        // base of 0x100 with 2 accepted before gives 0x102.
        offer.session += accepted_before;  // wraps, like any SessionId
        return encode_accept_tx(offer);
    }
    if (const auto* reject = std::get_if<Reject>(&reply)) return encode_reject_tx(reject->code);
    // Raw bytes go out unchanged, whatever they contain.
    if (const auto* raw = std::get_if<RawReply>(&reply)) return raw->bytes;
    // Any other alternative of the reply sends nothing.
    return std::nullopt;
}

}  // namespace velmor::net
