// The packetizer: frames from the rings into AUDIO packets, as the mixer decodes them.

#include "stream/packetizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "capture/sample_ring.hpp"
#include "test-mixer/peer_packet.hpp"

namespace velmor::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A channel source that hands out a fixed list and then runs dry.
struct ListSource {
    std::vector<float> samples;
    std::size_t next = 0;
    std::optional<float> pop() {
        if (next == samples.size()) return std::nullopt;
        return samples[next++];
    }
};

TEST(Packetizer, FrameMajorSamplesAfterTheHeader) {
    // C = 2, F = 3: 22 bytes. Channel 1 runs dry after one sample.
    std::vector<ListSource> sources = {{{0.5f, -0.25f, 1.0f, 0.125f}}, {{-1.0f}}};
    Bytes out(net::audio_packet_size(2, 3), 0xAA);
    ASSERT_EQ(out.size(), 22u);
    packetize(std::span(out), 258, 0xFFFFFFFFu, 2, 3, std::span(sources));
    const Bytes expected = {
        0x13, 0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x02,
        0xFF, 0x3F, 0x01, 0x80,  // frame 0: 16383, -32767
        0x01, 0xE0, 0x00, 0x00,  // frame 1: -8191, dry
        0xFF, 0x7F, 0x00, 0x00,  // frame 2: 32767, dry
    };
    EXPECT_EQ(out, expected);
    EXPECT_EQ(sources[0].pop(), 0.125f) << "samples beyond F stay in the source";

    // The sequence after 4294967295 is 0.
    std::uint32_t sequence = 0xFFFFFFFFu;
    ++sequence;
    packetize(std::span(out), 258, sequence, 2, 3, std::span(sources));
    EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 9), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(out.begin() + 10, out.end()), Bytes(12, 0)) << "dry sources give zeros";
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
