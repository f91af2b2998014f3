#pragma once
// Where samples become packets: one AUDIO packet's worth of frames taken from the channel
// rings and written, converted on the way, behind the header that net encodes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "net/protocol.hpp"
#include "stream/interleave.hpp"
#include "util/panic.hpp"

namespace velmor::stream {

/// Writes one AUDIO packet into `out` (exactly net::audio_packet_size(channels, frames) bytes,
/// sized once per session): the header, then frame-major samples converted on the way. The
/// same frames come from every channel's ring: min(frames, ready), where `ready` is no more
/// than every ring holds (what capture::frames_available said; the rings are not looked at
/// again); the rest of the packet is silence in every channel, and frames beyond stay in the
/// rings. So a packet padded while a JACK cycle is half pushed leaves no channel behind
/// another. Returns the frames taken from the rings.
/// The samples are read in place, converted and interleaved in one pass (interleave_s16),
/// and given back with one release store per ring.
/// With `levels`, the packet's samples as sent are added to it in the same pass, the silent
/// padding included (see LevelSums).
/// Consumer side of the rings: the sender's thread. No allocation, no system call. A buffer of
/// another size or fewer rings than channels is a broken invariant of the caller: it aborts.
inline std::uint64_t packetize(std::span<std::uint8_t> out, net::SessionId id, std::uint32_t sequence,
                               std::uint8_t channels, std::uint16_t frames,
                               std::span<capture::SampleConsumer> rings, std::uint64_t ready,
                               LevelSums* levels = nullptr) noexcept {
    if (out.size() != net::audio_packet_size(channels, frames) || rings.size() < channels) {
        util::panic("packetize: buffer size or ring count does not match the packet");
    }
    net::encode_audio_header(out.first<net::kAudioHeaderBytes>(), id, sequence, channels);
    std::uint8_t* const payload = out.data() + net::kAudioHeaderBytes;
    const std::size_t stride = 2 * std::size_t{channels};
    std::uint64_t taken = std::min<std::uint64_t>(frames, ready);

    // Each ring's frames may wrap its storage's end, not necessarily at the same frame in
    // every ring: the frames go in stretches within which no ring wraps (two when the rings
    // wrap together, as rings moved in step do).
    // Plain arrays, left uninitialised: only the first `channels` entries are written and
    // read, and a packet of two channels should not pay for clearing room for 255.
    const float* first[255];
    const float* second[255];
    std::uint64_t split[255];
    for (std::size_t c = 0; c < channels; ++c) {
        const capture::SampleBlock block = rings[c].peek(taken);
        first[c] = block.first.data();
        second[c] = block.second.data();
        split[c] = block.first.size();
        taken = std::min<std::uint64_t>(taken, block.size());  // only if `ready` said too much
    }
    const float* from[255];
    for (std::uint64_t start = 0; start < taken;) {
        std::uint64_t end = taken;
        for (std::size_t c = 0; c < channels; ++c) {
            if (start < split[c]) {
                from[c] = first[c] + start;
                end = std::min(end, split[c]);
            } else {
                from[c] = second[c] + (start - split[c]);
            }
        }
        if (levels) {
            interleave_s16(payload + start * stride, channels, end - start, from, *levels);
        } else {
            interleave_s16(payload + start * stride, channels, end - start, from);
        }
        start = end;
    }
    for (std::size_t c = 0; c < channels; ++c) rings[c].consume(taken);
    std::memset(payload + taken * stride, 0, (frames - taken) * stride);
    if (levels) levels->frames += frames - taken;  // zeros: no peak, no squares
    return taken;
}

/// packetize with `ready` from a fresh look at every ring (one acquire load each).
inline std::uint64_t packetize(std::span<std::uint8_t> out, net::SessionId id, std::uint32_t sequence,
                               std::uint8_t channels, std::uint16_t frames,
                               std::span<capture::SampleConsumer> rings, LevelSums* levels = nullptr) noexcept {
    const std::uint64_t ready = capture::frames_available(rings.first(std::min<std::size_t>(channels, rings.size())));
    return packetize(out, id, sequence, channels, frames, rings, ready, levels);
}

}  // namespace velmor::stream
