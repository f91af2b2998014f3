// The packetizer: frames from the rings into AUDIO packets, as the mixer decodes them.

#include "stream/packetizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <span>
#include <vector>

#include "capture/sample_ring.hpp"
#include "test-mixer/peer_packet.hpp"

namespace velmor::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One ring per channel holding the given samples, and the rings' consumers.
struct Rings {
    std::vector<capture::SampleProducer> producers;
    std::vector<capture::SampleConsumer> consumers;
    Rings(std::initializer_list<std::vector<float>> channels, std::uint64_t capacity = 16) {
        for (const auto& samples : channels) {
            auto [p, c] = capture::make_sample_ring(capacity);
            EXPECT_EQ(p.push(std::span<const float>(samples)), samples.size());
            producers.push_back(std::move(p));
            consumers.push_back(std::move(c));
        }
    }
    std::span<capture::SampleConsumer> span() { return consumers; }
};

TEST(Packetizer, FrameMajorSamplesAfterTheHeader) {
    // C = 2, F = 3: 22 bytes.
    Rings rings({{0.5f, -0.25f, 1.0f, 0.125f}, {-1.0f, 0.5f, 0.75f}});
    Bytes out(net::audio_packet_size(2, 3), 0xAA);
    ASSERT_EQ(out.size(), 22u);
    EXPECT_EQ(packetize(std::span(out), 258, 0xFFFFFFFFu, 2, 3, rings.span()), 3u);
    const Bytes expected = {
        0x13, 0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x02,
        0xFF, 0x3F, 0x01, 0x80,  // frame 0: 16383, -32767
        0x01, 0xE0, 0xFF, 0x3F,  // frame 1: -8191, 16383
        0xFF, 0x7F, 0xFF, 0x5F,  // frame 2: 32767, 24575
    };
    EXPECT_EQ(out, expected);
    EXPECT_EQ(rings.consumers[0].available(), 1u) << "samples beyond F stay in the ring";

    // The sequence after 4294967295 is 0. Channel 2 has run dry: no frame is complete, so the
    // packet is silence and channel 1's sample waits for channel 2's.
    std::uint32_t sequence = 0xFFFFFFFFu;
    ++sequence;
    EXPECT_EQ(packetize(std::span(out), 258, sequence, 2, 3, rings.span()), 0u);
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 9), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(out.begin() + 10, out.end()), Bytes(12, 0));
    EXPECT_EQ(rings.consumers[0].available(), 1u);
}

TEST(Packetizer, AShortChannelPadsTheSameFramesInEveryChannel) {
    // C = 2, F = 4: ring 1 holds 6 samples, ring 2 only 2 (a JACK cycle caught half-way). The
    // packet carries two whole frames and two frames of silence; ring 1 keeps its other four
    // samples for the frames ring 2 has yet to get, so neither channel moves against the other.
    Rings rings({{0.5f, 0.25f, -0.25f, 1.0f, 0.75f, 0.125f}, {-1.0f, 0.5f}});
    Bytes out(net::audio_packet_size(2, 4));
    EXPECT_EQ(packetize(std::span(out), 1, 0, 2, 4, rings.span()), 2u);
    const mixer::PeerPacket decoded = mixer::decode_peer_packet(out);
    const auto* audio = std::get_if<mixer::AudioPacket>(&decoded);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->channel(0), (std::vector<std::int16_t>{16383, 8191, 0, 0}));
    EXPECT_EQ(audio->channel(1), (std::vector<std::int16_t>{-32767, 16383, 0, 0}));
    EXPECT_EQ(rings.consumers[0].available(), 4u);
    EXPECT_EQ(rings.consumers[1].available(), 0u);
}

TEST(Packetizer, ABlockAcrossTheEndOfTheRingComesOutInOrder) {
    // Capacity 8: after 6 in and 6 out, the next 7 samples sit in slots 6, 7 and 0 to 4.
    Rings rings({{0, 0, 0, 0, 0, 0}}, 8);
    Bytes out(net::audio_packet_size(1, 6));
    ASSERT_EQ(packetize(std::span(out), 1, 0, 1, 6, rings.span()), 6u);
    const std::vector<float> next = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    ASSERT_EQ(rings.producers[0].push(std::span<const float>(next)), 7u);
    Bytes seven(net::audio_packet_size(1, 7));
    ASSERT_EQ(packetize(std::span(seven), 1, 1, 1, 7, rings.span()), 7u);
    const mixer::PeerPacket decoded = mixer::decode_peer_packet(seven);
    const auto* audio = std::get_if<mixer::AudioPacket>(&decoded);
    ASSERT_NE(audio, nullptr);
    std::vector<std::int16_t> expected;
    for (const float s : next) expected.push_back(net::sample_to_s16(s));
    EXPECT_EQ(audio->channel(0), expected);
}

// Rings that wrap their storage's end at a different frame each, with enough channels for
// the vector blocks of 8, 4, 2 and 1 channels, each holding 100 samples of value(c, f).
struct WrappingRings {
    static constexpr std::size_t kChannels = 37;
    static constexpr std::uint16_t kFrames = 64;
    static constexpr std::uint64_t kCapacity = 100;
    static float value(std::size_t c, std::size_t f) {
        return static_cast<float>(static_cast<int>((c * 131 + f * 17) % 2001) - 1000) / 900.0f;
    }
    std::vector<capture::SampleProducer> producers;
    std::vector<capture::SampleConsumer> consumers;

    WrappingRings() {
        for (std::size_t c = 0; c < kChannels; ++c) {
            auto [p, q] = capture::make_sample_ring(kCapacity);
            // Moves this ring's position on, so that it wraps at frame 100 - skip of what follows.
            std::vector<float> skip((c * 7) % kCapacity, 0.0f);
            EXPECT_EQ(p.push(std::span<const float>(skip)), skip.size());
            EXPECT_EQ(q.pop(std::span<float>(skip)), skip.size());
            std::vector<float> samples;
            for (std::size_t f = 0; f < 2 * kFrames; ++f) samples.push_back(value(c, f));
            EXPECT_EQ(p.push(std::span<const float>(samples).first(kCapacity)), kCapacity);
            producers.push_back(std::move(p));
            consumers.push_back(std::move(q));
        }
    }
};

// Every sample lands in its frame and channel. Given fewer ready frames than a packet,
// packetize takes only those and pads the rest.
TEST(Packetizer, RingsWrappingAtDifferentFramesComeOutWhole) {
    constexpr std::size_t kChannels = WrappingRings::kChannels;
    constexpr std::uint16_t kFrames = WrappingRings::kFrames;
    WrappingRings rings;
    std::vector<capture::SampleConsumer>& consumers = rings.consumers;

    Bytes out(net::audio_packet_size(kChannels, kFrames));
    std::size_t first_frame = 0;
    for (const std::uint64_t ready : {std::uint64_t{100}, std::uint64_t{29}}) {
        SCOPED_TRACE(ready);
        const std::uint64_t taken = packetize(std::span(out), 9, 0, kChannels, kFrames, std::span(consumers), ready);
        ASSERT_EQ(taken, std::min<std::uint64_t>(ready, kFrames));
        const mixer::PeerPacket decoded = mixer::decode_peer_packet(out);
        const auto* audio = std::get_if<mixer::AudioPacket>(&decoded);
        ASSERT_NE(audio, nullptr);
        for (std::size_t c = 0; c < kChannels; ++c) {
            for (std::size_t f = 0; f < kFrames; ++f) {
                const std::int16_t want = f < taken ? net::sample_to_s16(WrappingRings::value(c, first_frame + f)) : 0;
                ASSERT_EQ(audio->sample(f, c), want) << "channel " << c << " frame " << f;
            }
            EXPECT_EQ(consumers[c].available(), WrappingRings::kCapacity - first_frame - taken) << "channel " << c;
        }
        first_frame += taken;
    }
}

// The levels are those of the packets as the mixer decodes them, across the rings' wrap, and
// a padded packet counts its silent frames too.
TEST(Packetizer, LevelsAreThoseOfThePacketsAsSent) {
    constexpr std::size_t kChannels = WrappingRings::kChannels;
    constexpr std::uint16_t kFrames = WrappingRings::kFrames;
    WrappingRings rings;
    LevelSums levels;
    LevelSums want;
    Bytes out(net::audio_packet_size(kChannels, kFrames));
    for (const std::uint64_t ready : {std::uint64_t{100}, std::uint64_t{29}}) {
        SCOPED_TRACE(ready);
        packetize(std::span(out), 9, 0, kChannels, kFrames, std::span(rings.consumers), ready, &levels);
        const mixer::PeerPacket decoded = mixer::decode_peer_packet(out);
        const auto* audio = std::get_if<mixer::AudioPacket>(&decoded);
        ASSERT_NE(audio, nullptr);
        for (std::size_t c = 0; c < kChannels; ++c) {
            for (std::size_t f = 0; f < kFrames; ++f) {
                const std::int32_t s = audio->sample(f, c);
                want.peak[c] = std::max(want.peak[c], static_cast<std::uint16_t>(s < 0 ? -s : s));
                want.sum_squares[c] += static_cast<std::uint64_t>(s * s);
            }
        }
        want.frames += kFrames;
        EXPECT_EQ(levels.frames, want.frames);
        EXPECT_EQ(levels.peak, want.peak);
        EXPECT_EQ(levels.sum_squares, want.sum_squares);
    }
}

TEST(Packetizer, ReadsSampleRingsAndDecodesOnTheMixerSide) {
    std::vector<capture::SampleConsumer> consumers;
    std::vector<capture::SampleProducer> producers;
    for (int c = 0; c < 3; ++c) {
        auto [p, q] = capture::make_sample_ring(16);
        producers.push_back(std::move(p));
        consumers.push_back(std::move(q));
    }
    for (int f = 0; f < 4; ++f) {
        for (int c = 0; c < 3; ++c) ASSERT_TRUE(producers[static_cast<std::size_t>(c)].push(0.001f * float(10 * c + f)));
    }
    Bytes out(net::audio_packet_size(3, 4));
    packetize(std::span(out), 7, 42, 3, 4, std::span(consumers));
    const mixer::PeerPacket decoded = mixer::decode_peer_packet(out);
    const auto* audio = std::get_if<mixer::AudioPacket>(&decoded);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->session, 7u);
    EXPECT_EQ(audio->sequence, 42u);
    EXPECT_EQ(audio->frames(), 4u);
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t f = 0; f < 4; ++f) {
            EXPECT_EQ(audio->sample(f, c), net::sample_to_s16(0.001f * float(10 * c + f))) << c << "," << f;
        }
    }
    EXPECT_EQ(audio->channel(1), (std::vector<std::int16_t>{327, 360, 393, 425}));
}

}  // namespace
}  // namespace velmor::stream
