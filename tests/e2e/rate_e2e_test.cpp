// velmor-broadcaster end to end with the sound server at another sample rate than the mixer's:
// the private stack's graph forced to 44.1 kHz the way a device or a player that runs only at
// that rate forces it (pw-metadata clock.force-rate), before the broadcaster starts or while it
// streams. The mixer must get its own rate: 48000 / F packets a second, and a played tone at its
// pitch and its length.
//
// The rate is a setting of the whole stack, so these tests take the stack's lock (no other JACK
// test runs meanwhile) and give the default back after each case.

#include <gtest/gtest.h>

#include <thread>

#include "e2e_support.hpp"

namespace velmor::e2e {
namespace {

using net::tag::AUDIO;

struct RateCase {
    const char* name;
    std::uint16_t frames_per_packet;
    std::uint32_t start_rate;             // forced before the broadcaster starts (0: the default, 48 kHz)
    std::vector<std::uint32_t> changes;  // forced once it streams, a tone played after each
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class SampleRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(SampleRate, TheMixerGetsItsOwnRateWhateverTheGraphRunsAt) {
    const RateCase& c = GetParam();
    const auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    ForcedClock forced(*env, "clock.force-rate");
    if (c.start_rate != 0) {
        ASSERT_TRUE(forced.force(c.start_rate)) << "pw-metadata failed";
    }

    mixer::AcceptSpec offer;
    offer.session = 0x7a000;
    offer.frames_per_packet = c.frames_per_packet;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::string sink = std::string("velmor-e2e-rate-") + c.name;
    constexpr double kToneSeconds = 2.0;
    const ToneFile wav(sink, kToneSeconds, {{440, 0.5}, {1000, 0.25}});

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink, "-v"}, *env);
    ASSERT_TRUE(bc.wait_for_log("autoconnect: " + sink + ":monitor_AUX1", 20s)) << bc.log_so_far();
    ASSERT_TRUE(mixer->wait_for_count(AUDIO, 20, 10s)) << bc.log_so_far();
    if (c.start_rate != 0) {
        EXPECT_NE(bc.log_so_far().find("sample rate mismatch: local JACK = " + std::to_string(c.start_rate) +
                                       " Hz, server = 48000 Hz — resampling to 48000 Hz"),
                  std::string::npos)
            << bc.log_so_far();
    }

    const double per_second = 48000.0 / c.frames_per_packet;
    std::vector<std::uint32_t> phases{c.start_rate != 0 ? c.start_rate : 48000};
    phases.insert(phases.end(), c.changes.begin(), c.changes.end());
    std::uint32_t rate_now = phases.front();
    for (std::size_t phase = 0; phase < phases.size(); ++phase) {
        SCOPED_TRACE(::testing::Message() << "graph at " << phases[phase] << " Hz");
        if (phase > 0) {
            const std::string line = "JACK sample rate changed from " + std::to_string(rate_now) + " Hz to " +
                                     std::to_string(phases[phase]) + " Hz";
            ASSERT_TRUE(forced.force(phases[phase]));
            ASSERT_TRUE(bc.wait_for_log(line, 10s)) << bc.log_so_far();
            rate_now = phases[phase];
        }
        // Let the change settle and a stats line pass, then play.
        std::this_thread::sleep_for(1200ms);
        const std::size_t stats_before = stats(bc.output_so_far()).size();
        const std::size_t audio_before = mixer->count(AUDIO);
        const long xruns_before = count_containing(messages(bc.log_so_far()), "JACK xrun");
        const auto played = play_on_sink(*env, sink, wav.path());
        ASSERT_EQ(played.exit_code, 0) << played.err;
        std::this_thread::sleep_for(1200ms);
        const std::vector<Stat> streamed = stats(bc.output_so_far());
        // Cycles the sound server says it skipped for the capture never reached the rings.
        const long xruns = count_containing(messages(bc.log_so_far()), "JACK xrun") - xruns_before;
        const double skipped = static_cast<double>(xruns) * 1024.0 / phases[phase];

        // While the tone played the mixer got its own packet rate, nothing padded or dropped.
        ASSERT_GE(stats_before, 1u) << bc.output_so_far();
        ASSERT_GE(streamed.size(), stats_before + 3) << bc.output_so_far();
        double total = 0;
        for (std::size_t i = stats_before; i < streamed.size(); ++i) {
            total += static_cast<double>(streamed[i].pps);
            EXPECT_EQ(streamed[i].underruns, streamed[stats_before - 1].underruns) << "[stat] line " << i + 1;
            EXPECT_EQ(streamed[i].ring_full, streamed[stats_before - 1].ring_full) << "[stat] line " << i + 1;
        }
        // Over the lines together the count is exact but for a JACK cycle's packets at each end.
        const double lines = static_cast<double>(streamed.size() - stats_before);
        const double cycle_packets = 1024.0 / c.frames_per_packet + 1;
        EXPECT_NEAR(total / lines, per_second, 0.01 * per_second + 2 * cycle_packets / lines);

        // The tone at its pitch and its length, in the packets since the phase began.
        std::vector<mixer::AudioPacket> audio = mixer->packets<mixer::AudioPacket>();
        audio.erase(audio.begin(), audio.begin() + static_cast<long>(audio_before));
        const auto channels = channel_samples(audio, offer.session, 2);
        const double hz[] = {440, 1000};
        for (std::size_t ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(::testing::Message() << "channel " << ch + 1);
            EXPECT_NEAR(analyse(channels[ch], 48000).hz, hz[ch], 0.005 * hz[ch]);
            const double length = static_cast<double>(tone_length(channels[ch])) / 48000;
            EXPECT_LE(length, kToneSeconds + 0.03);
            EXPECT_GE(length, kToneSeconds - 0.03 - skipped) << xruns << " JACK xruns during the tone";
        }
    }
    bc.ctrl_c();
    const auto result = bc.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // One session all along: the rate changes are followed, not a reason to register anew.
    EXPECT_EQ(mixer->count(net::tag::REGISTER_TX), 1u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Table, SampleRate,
                         ::testing::Values(RateCase{"Q44100_F64", 64, 44100, {}},
                                           RateCase{"Q44100_F256", 256, 44100, {}},
                                           RateCase{"Q48000_to_44100_and_back_F256", 256, 0, {44100, 48000}}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velmor::e2e
