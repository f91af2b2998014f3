#pragma once
// The rings of a session's channels moved in step. A frame is one sample of every channel;
// the rings only ever take in and give out whole frames, so every ring has seen the same
// frames in and the same frames out, and no channel can drift against another: a full ring
// drops a frame from every channel, and a late cycle pads a frame in every channel.
//
// The ring sizing that keeps drops away in the first place is here too.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "capture/rate_watch.hpp"
#include "capture/sample_ring.hpp"
#include "capture/sender_wake.hpp"

namespace velmor::capture {

/// Samples per channel ring for packets that take `packet_frames` frames of the rings each (the
/// frames per packet, or what a packet takes at the JACK rate when the sender converts the
/// rate) and a JACK period of `period` frames: eight packets, and at least four periods, so
/// that one whole cycle always finds room while the sender still holds back part of the one
/// before. 0 when packet_frames is 0 (no packet can ever be sent).
[[nodiscard]] constexpr std::uint64_t ring_capacity(std::uint64_t packet_frames, std::uint32_t period) noexcept {
    if (packet_frames == 0) return 0;
    return std::max<std::uint64_t>(8 * packet_frames, 4 * std::uint64_t{period});
}

/// Whether rings of `capacity` samples still carry a JACK period of `period` frames without
/// lasting loss: two whole periods must fit, one being filled while the sender drains the
/// other. A period beyond that needs rings made anew.
[[nodiscard]] constexpr bool period_fits(std::uint64_t capacity, std::uint32_t period) noexcept {
    return 2 * std::uint64_t{period} <= capacity;
}

/// The JACK period in frames as the process callback last ran with it (at first the buffer
/// size JACK reported when the client opened). Written by the real-time thread with a relaxed
/// store when it changes, read by the sender.
using JackPeriod = std::shared_ptr<std::atomic<std::uint32_t>>;

/// What the sender watches of a session's capture besides the rings themselves: whether the
/// period still fits them, how long a period lasts, and what wakes it.
struct CaptureWatch {
    /// Samples each channel's ring holds.
    std::uint64_t ring_capacity = 0;
    /// Null when nothing is watched: the sender then keeps its fixed wait limit.
    JackPeriod period;
    /// JACK's frames per second, which turn the period into time.
    std::uint32_t sample_rate = 0;
    /// What the sender sleeps on: the process callback wakes it once the rings hold the frames
    /// it waits for. Null: nothing wakes the sender but its wait limit.
    std::shared_ptr<SenderWake> wake;
    /// The JACK rate and where it changed. Null: the rate stays sample_rate.
    std::shared_ptr<const RateWatch> rates;
};

/// Producer (the JACK process callback): one cycle of `frames` samples per channel into the
/// channels' rings, in channel order. `buffer_of(ch)` gives channel ch's `frames` samples; it
/// is called once per channel right before that channel is pushed (a null buffer counts as
/// silence). All channels take the same oldest frames: as many as the fullest ring has room
/// for when the cycle starts; the newer rest of the cycle is dropped from every channel.
/// Returns the samples dropped (frames dropped x channels). Per ring: at most one acquire
/// load (only when the last look at the consumer's position showed too little room), at most
/// two copies, one release store. No allocation, lock or system call.
template <typename BufferOf>
std::uint64_t push_frames(std::span<SampleProducer> producers, std::uint32_t frames, BufferOf&& buffer_of) noexcept {
    std::uint64_t fit = frames;
    for (SampleProducer& p : producers) {
        const std::uint64_t known = p.known_room();
        fit = std::min(fit, known >= frames ? known : p.room());
    }
    for (std::size_t ch = 0; ch < producers.size(); ++ch) {
        const float* samples = buffer_of(ch);
        if (samples != nullptr) {
            (void)producers[ch].push(std::span<const float>(samples, fit));
            continue;
        }
        static constexpr float kSilence[256] = {};
        for (std::uint64_t left = fit; left > 0;) {
            left -= producers[ch].push(std::span<const float>(kSilence, std::min<std::uint64_t>(left, 256)));
        }
    }
    return (frames - fit) * producers.size();
}

/// Consumer (the sender): how many whole frames every channel's ring holds now, the least of
/// their fills (one acquire load per ring). Taking that many from every ring, with `peek` and
/// `consume`, needs no further look at the producer.
[[nodiscard]] inline std::uint64_t frames_available(std::span<SampleConsumer> consumers) noexcept {
    std::uint64_t least = consumers.empty() ? 0 : std::numeric_limits<std::uint64_t>::max();
    for (SampleConsumer& c : consumers) least = std::min(least, c.available());
    return least;
}

}  // namespace velmor::capture
