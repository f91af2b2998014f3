// velmor-broadcaster end to end at the JACK periods users meet: the private stack's quantum
// forced the way a user forces it (pw-metadata), small mixer packets, and a quantum that
// changes while the broadcaster streams. Every sample must arrive, in place: the packet rate
// is the sample rate over the packet size, and a played tone keeps its length and its pitch.
//
// The quantum is a setting of the whole stack, so these tests take the stack's lock (no other
// JACK test runs meanwhile) and give the default back after each case.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "e2e_support.hpp"

namespace velmor::e2e {
namespace {

using net::tag::AUDIO;
using net::tag::REGISTER_TX;

struct QuantumCase {
    const char* name;
    std::uint16_t frames_per_packet;
    int quantum;            // forced before the broadcaster starts
    int quantum_streaming;  // forced once it streams (0: left as it is)
    bool reopens;           // the new period outgrows the rings: one new session takes over
    // Whether the test mixer takes in every packet. At 1 frame per packet a JACK cycle sends
    // a burst of a thousand datagrams, more than its receive buffer holds: then only what the
    // broadcaster itself reports is checked.
    bool mixer_keeps_up = true;
};

void PrintTo(const QuantumCase& c, std::ostream* os) { *os << c.name; }

class Quantum : public ::testing::TestWithParam<QuantumCase> {};

TEST_P(Quantum, EveryFrameArrivesAtThePacketRateAndTheToneKeepsLengthAndPitch) {
    const QuantumCase& c = GetParam();
    const auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    ForcedClock forced(*env, "clock.force-quantum");
    ASSERT_TRUE(forced.force(static_cast<std::uint32_t>(c.quantum))) << "pw-metadata failed";

    mixer::AcceptSpec offer;
    offer.session = 0x9a000;
    offer.frames_per_packet = c.frames_per_packet;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::string sink = std::string("velmor-e2e-q-") + c.name;
    constexpr double kToneSeconds = 2.0;
    const ToneFile wav(sink, kToneSeconds, {{440, 0.5}, {1000, 0.25}});

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink, "-v"}, *env);
    const std::string wired = "autoconnect: " + sink + ":monitor_AUX1";
    ASSERT_TRUE(bc.wait_for_log(wired, 20s)) << bc.log_so_far();
    // The capture runs at the forced period.
    EXPECT_NE(bc.log_so_far().find("-send' opened (sample_rate=48000 buffer=" + std::to_string(c.quantum) + " "),
              std::string::npos)
        << bc.log_so_far();

    if (c.quantum_streaming != 0) {
        ASSERT_TRUE(mixer->wait_for_count(AUDIO, 20, 10s)) << bc.log_so_far();
        ASSERT_TRUE(forced.force(static_cast<std::uint32_t>(c.quantum_streaming)));
        if (c.reopens) {
            ASSERT_TRUE(bc.wait_for_log("no longer fits the rings", 10s)) << bc.log_so_far();
            ASSERT_TRUE(mixer->wait_for_count(REGISTER_TX, 2, 10s)) << bc.log_so_far();
            const auto wired_again = [&] { return count_containing(messages(bc.log_so_far()), wired) >= 2; };
            for (int i = 0; i < 400 && !wired_again(); ++i) std::this_thread::sleep_for(25ms);
            ASSERT_TRUE(wired_again()) << bc.log_so_far();
        } else {
            std::this_thread::sleep_for(500ms);
        }
    }
    const net::SessionId session = offer.session + mixer->accepted() - 1;
    ASSERT_TRUE(mixer->wait_for([session](const std::vector<mixer::Received>& all) {
        int n = 0;
        for (const auto& r : all)
            if (const auto* a = r.as<mixer::AudioPacket>(); a != nullptr && a->session == session) ++n;
        return n >= 20;
    }, 10s)) << bc.log_so_far();
    // Let a stats line or two pass, then note what the rings had dropped before the tone.
    std::this_thread::sleep_for(1200ms);
    const std::size_t stats_before = stats(bc.output_so_far()).size();
    const long xruns_before = count_containing(messages(bc.log_so_far()), "JACK xrun");

    const auto played = play_on_sink(*env, sink, wav.path());
    ASSERT_EQ(played.exit_code, 0) << played.err;
    std::this_thread::sleep_for(1200ms);
    // Before the end: once the sender stops, the rings fill up until the capture is closed.
    const std::vector<Stat> streamed = stats(bc.output_so_far());
    // Cycles the sound server says it skipped for the capture (a client late on a loaded
    // machine) never reached the rings: each may shorten the tone by a period. Anything
    // shorter than that is a loss of ours.
    const long xruns = count_containing(messages(bc.log_so_far()), "JACK xrun") - xruns_before;
    const double skipped = static_cast<double>(xruns) * (c.quantum_streaming != 0 ? c.quantum_streaming : c.quantum) / 48000.0;
    bc.ctrl_c();
    const auto result = bc.finish();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = messages(result.err);
    EXPECT_EQ(count_containing(log, "no longer fits the rings"), c.reopens ? 1 : 0) << result.err;
    EXPECT_EQ(mixer->count(REGISTER_TX), c.reopens ? 2u : 1u);

    // While the tone played, the broadcaster sent 48000 / F packets a second, padded none and
    // dropped nothing. Over the lines together the count is exact but for the packets of a
    // JACK cycle at each end (they leave together); a single line may also gain or lose the
    // packets a busy machine held up across its second, which the next line makes up for.
    const double per_second = 48000.0 / c.frames_per_packet;
    const double cycle_packets =
        static_cast<double>(c.quantum_streaming != 0 ? c.quantum_streaming : c.quantum) / c.frames_per_packet;
    ASSERT_GE(stats_before, 1u) << result.out;
    ASSERT_GE(streamed.size(), stats_before + 3) << result.out;
    double total = 0;
    for (std::size_t i = stats_before; i < streamed.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "[stat] line " << i + 1);
        total += static_cast<double>(streamed[i].pps);
        EXPECT_NEAR(static_cast<double>(streamed[i].pps), per_second, 0.1 * per_second + cycle_packets);
        EXPECT_EQ(streamed[i].underruns, streamed[stats_before - 1].underruns);
        EXPECT_EQ(streamed[i].ring_full, streamed[stats_before - 1].ring_full);
    }
    const double lines = static_cast<double>(streamed.size() - stats_before);
    EXPECT_NEAR(total / lines, per_second, 0.01 * per_second + 2 * cycle_packets / lines);
    if (!c.mixer_keeps_up) return;

    // The mixer got every packet of the session that carried the tone, in sequence, at that
    // rate, and the tone in it as long and as high as it was played.
    std::vector<mixer::AudioPacket> audio;
    std::vector<util::Instant> arrivals;
    for (const auto& r : mixer->received(AUDIO)) {
        const auto* a = r.as<mixer::AudioPacket>();
        if (a == nullptr || a->session != session) continue;
        audio.push_back(*a);
        arrivals.push_back(r.arrival);
    }
    ASSERT_GT(audio.size(), 100u);
    for (std::uint32_t i = 0; i < audio.size(); ++i) {
        ASSERT_EQ(audio[i].sequence, i);
        ASSERT_EQ(audio[i].frames(), c.frames_per_packet);
    }
    const double seconds = std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    EXPECT_NEAR(static_cast<double>(audio.size() - 1) / seconds, per_second, 0.02 * per_second) << seconds << " s";

    const auto channels = channel_samples(audio, session, 2);
    const double hz[] = {440, 1000};
    for (std::size_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const double length = static_cast<double>(tone_length(channels[ch])) / 48000;
        EXPECT_LE(length, kToneSeconds + 0.03);
        EXPECT_GE(length, kToneSeconds - 0.03 - skipped) << xruns << " JACK xruns during the tone";
        EXPECT_NEAR(analyse(channels[ch], 48000).hz, hz[ch], 0.01 * hz[ch]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quantum,
    ::testing::Values(QuantumCase{"F64_Q1024", 64, 1024, 0, false}, QuantumCase{"F64_Q2048", 64, 2048, 0, false},
                      QuantumCase{"F128_Q1024", 128, 1024, 0, false}, QuantumCase{"F128_Q2048", 128, 2048, 0, false},
                      QuantumCase{"F64_Q1024_then_2048", 64, 1024, 2048, false},
                      QuantumCase{"F64_Q256_then_2048", 64, 256, 2048, true},
                      QuantumCase{"F1_Q1024", 1, 1024, 0, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace velmor::e2e
