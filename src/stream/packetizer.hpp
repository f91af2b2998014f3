#pragma once
// Where samples become packets: one AUDIO packet's worth of frames taken from the channel
// rings and written, converted on the way, behind the header that net encodes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "net/protocol.hpp"
#include "util/byte_order.hpp"

namespace velmor::stream {

/// Writes one AUDIO packet into `out` (exactly net::audio_packet_size(channels, frames) bytes,
/// sized once per session): the header, then frame-major samples converted on the way. The
/// same frames come from every channel's ring: as many as all of them hold, at most `frames`;
/// the rest of the packet is silence in every channel, and frames beyond `frames` stay in the
/// rings. So a packet padded while a JACK cycle is half pushed leaves no channel behind
/// another. Returns the frames taken from the rings.
/// Consumer side of the rings: the sender's thread. Per ring one acquire load at most, the
/// block read in place, one release store. No allocation, no system call. A buffer of another
/// size or fewer rings than channels is a broken invariant of the caller: it aborts.
inline std::uint64_t packetize(std::span<std::uint8_t> out, net::SessionId id, std::uint32_t sequence,
                               std::uint8_t channels, std::uint16_t frames,
                               std::span<capture::SampleConsumer> rings) noexcept {
    if (out.size() != net::audio_packet_size(channels, frames) || rings.size() < channels) {
        std::fputs("packetize: buffer size or ring count does not match the packet\n", stderr);
        std::abort();
    }
    net::encode_audio_header(out.first<net::kAudioHeaderBytes>(), id, sequence, channels);
    std::uint8_t* const payload = out.data() + net::kAudioHeaderBytes;
    const std::size_t stride = 2 * std::size_t{channels};
    const std::uint64_t taken = std::min<std::uint64_t>(frames, capture::frames_available(rings.first(channels)));
    for (std::size_t c = 0; c < channels; ++c) {
        const capture::SampleBlock block = rings[c].peek(taken);
        std::uint8_t* at = payload + 2 * c;
        for (const std::span<const float> part : {block.first, block.second}) {
            for (const float s : part) {
                util::put_le16(at, static_cast<std::uint16_t>(net::sample_to_s16(s)));
                at += stride;
            }
        }
        rings[c].consume(block.size());
    }
    std::memset(payload + taken * stride, 0, (frames - taken) * stride);
    return taken;
}

}  // namespace velmor::stream
