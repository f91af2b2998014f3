#pragma once
// Where samples become packets: one AUDIO packet's worth of frames taken from the channel
// rings and written, converted on the way, behind the header that net encodes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "net/protocol.hpp"
#include "util/byte_order.hpp"

namespace velmor::stream {

/// Writes one AUDIO packet into `out` (exactly net::audio_packet_size(channels, frames) bytes,
/// sized once per session): the header, then frame-major samples, each popped from its
/// channel's source and converted while copied. A source that runs dry gives 0; samples beyond
/// `frames` stay in their source. `Source` has `std::optional<float> pop()` (a SampleConsumer).
/// No allocation, no system call. A buffer of another size or fewer sources than channels is a
/// broken invariant of the caller: it aborts.
template <typename Source>
void packetize(std::span<std::uint8_t> out, net::SessionId id, std::uint32_t sequence, std::uint8_t channels,
               std::uint16_t frames, std::span<Source> sources) noexcept {
    if (out.size() != net::audio_packet_size(channels, frames) || sources.size() < channels) {
        std::fputs("packetize: buffer size or source count does not match the packet\n", stderr);
        std::abort();
    }
    net::encode_audio_header(out.template first<net::kAudioHeaderBytes>(), id, sequence, channels);
    std::uint8_t* at = out.data() + net::kAudioHeaderBytes;
    for (std::uint16_t f = 0; f < frames; ++f) {
        for (std::uint8_t c = 0; c < channels; ++c) {
            const std::optional<float> s = sources[c].pop();
            util::put_le16(at, static_cast<std::uint16_t>(s ? net::sample_to_s16(*s) : std::int16_t{0}));
            at += 2;
        }
    }
}

}  // namespace velmor::stream
