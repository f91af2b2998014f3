// velmor-broadcaster end to end: the built program against the private sound stack (its
// PulseAudio side for the null sink and paplay, its JACK side for the capture) and the test
// mixer over loopback, one scenario per test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "e2e_support.hpp"

namespace velmor::e2e {
namespace {

using net::tag::AUDIO;
using net::tag::BYE;
using net::tag::HEARTBEAT;
using net::tag::REGISTER_TX;

#define REQUIRE_STACK(env)                                                                  \
    const auto env = stack_env();                                                           \
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?"

TEST(Broadcast, FullSessionStreamsTheToneOfEachChannelAndEndsInOrderOnCtrlC) {
    REQUIRE_STACK(env);
    mixer::AcceptSpec offer;
    offer.session = 0x5e551000;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::string sink = "velmor-e2e-full";
    const ToneFile wav(sink, 2.0, {{440, 0.5}, {1000, 0.25}});

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink, "-v"}, *env);
    ASSERT_TRUE(bc.wait_for_log("autoconnect: " + sink + ":monitor_AUX1", 20s)) << bc.log_so_far();
    ASSERT_TRUE(mixer->wait_for_count(AUDIO, 50, 10s));

    const auto played = play_on_sink(*env, sink, wav.path());
    ASSERT_EQ(played.exit_code, 0) << played.err;
    std::this_thread::sleep_for(1500ms);

    const auto pressed = std::chrono::steady_clock::now();
    bc.ctrl_c();
    ASSERT_TRUE(bc.wait_for_log("] bye", 5s)) << bc.log_so_far();
    // The BYE went out before "bye" was logged, and promptly: Ctrl-C reaches the session as an
    // event of the control loop, with nothing polling for it.
    EXPECT_TRUE(mixer->wait_for_count(BYE, 1, 200ms));
    ASSERT_EQ(mixer->count(BYE), 1u);
    EXPECT_LT(mixer->received(BYE).front().arrival - pressed, 500ms);
    const auto result = bc.finish();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = messages(result.err);
    // The run's lines in order, the unload last.
    long at = 0;
    for (const std::string& line :
         {"loaded null-sink '" + sink + "' (module ", "server: " + mixer->server() + " → " + mixer->server(),
          std::string("accepted: session=0x5e551000 48000 Hz 2 ch 480 frames/pkt slot=0"),
          "jack client '" + sink + "-send' opened (sample_rate=48000", std::string("Ctrl-C received, shutting down"),
          std::string("bye"), "unloaded null-sink '" + sink + "' (module "}) {
        at = find_line(log, line, at);
        ASSERT_GE(at, 0) << "missing or out of order: " << line << "\n" << result.err;
    }
    EXPECT_EQ(at, static_cast<long>(log.size()) - 1) << result.err;
    EXPECT_EQ(count_containing(log, "unreachable"), 0) << result.err;
    EXPECT_FALSE(module_loaded(*env, sink));

    // Registration, then AUDIO of 10 + 2 x 2 x 480 bytes numbered from 0, about one
    // HEARTBEAT a second, and one BYE after the last AUDIO.
    const auto all = mixer->received();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.front().tag(), REGISTER_TX);
    EXPECT_EQ(mixer->count(REGISTER_TX), 1u);
    const auto audio = mixer->packets<mixer::AudioPacket>();
    ASSERT_GT(audio.size(), 300u);  // 100 a second for more than 3 s
    for (std::uint32_t i = 0; i < audio.size(); ++i) {
        ASSERT_EQ(audio[i].session, 0x5e551000u);
        ASSERT_EQ(audio[i].sequence, i);
        ASSERT_EQ(audio[i].channels, 2);
        ASSERT_EQ(audio[i].frames(), 480u);
    }
    for (const auto& r : mixer->received(AUDIO)) ASSERT_EQ(r.bytes.size(), 10u + 2 * 2 * 480);
    const auto audio_in = mixer->received(AUDIO);
    const double seconds =
        std::chrono::duration<double>(audio_in.back().arrival - audio_in.front().arrival).count();
    const auto heartbeats = mixer->packets<mixer::HeartbeatPacket>();
    EXPECT_NEAR(static_cast<double>(heartbeats.size()), seconds + 1, 1.5) << seconds << " s of audio";
    for (const auto& h : heartbeats) EXPECT_EQ(h.session, 0x5e551000u);
    const auto byes = mixer->packets<mixer::ByePacket>();
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].session, 0x5e551000u);
    EXPECT_EQ(all.back().tag() == BYE || all.back().tag() == HEARTBEAT, true);
    EXPECT_LT(audio_in.back().arrival, mixer->received(BYE).front().arrival);

    // Each tone arrived in its own channel, at its frequency and level.
    const auto channels = channel_samples(audio, 0x5e551000, 2);
    const Analysis left = analyse(channels[0], 48000);
    const Analysis right = analyse(channels[1], 48000);
    EXPECT_NEAR(static_cast<double>(left.sounding) / 48000, 2.0, 0.2);
    EXPECT_NEAR(left.hz, 440, 5);
    EXPECT_NEAR(left.peak, 0.5, 0.03);
    EXPECT_NEAR(static_cast<double>(right.sounding) / 48000, 2.0, 0.2);
    EXPECT_NEAR(right.hz, 1000, 10);
    EXPECT_NEAR(right.peak, 0.25, 0.02);

    // -v: one counter line a second on standard output, about 100 packets (48000 Hz / 480),
    // and no new underruns while the audio flows (the session's start may have one, before
    // JACK's first cycle).
    const std::regex stat(R"(\[stat\] (\d+) pps  underruns=(\d+)  ring_full=(\d+))");
    std::istringstream out(result.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u) << result.out;
    std::string underruns;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, stat)) << lines[i];
        // The first second includes the set-up; the last may follow the end of the sender.
        if (i == 0 || i + 1 == lines.size()) continue;
        EXPECT_NEAR(std::stod(m[1]), 100, 6) << lines[i];
        if (underruns.empty()) underruns = m[2].str();
        EXPECT_EQ(m[2].str(), underruns) << lines[i];
        EXPECT_LE(std::stoi(underruns), 2) << lines[i];
    }
}

// pactl joins its arguments with blanks: a name with blanks reaches the sound server only
// quoted, and only then do the sink's JACK ports carry the name the wiring looks for.
TEST(Broadcast, ANameWithBlanksCarriesATone) {
    REQUIRE_STACK(env);
    mixer::AcceptSpec offer;
    offer.session = 0xb1a4c;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::string name = "velmor e2e Stage Left";
    const ToneFile wav("velmor-e2e-blanks", 1.0, {{440, 0.5}, {660, 0.5}});

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", name}, *env);
    for (int i = 0; i < 2; ++i) {
        const std::string wired = fmt::format("autoconnect: {}:monitor_AUX{} → {}-send:in_{}", name, i, name, i + 1);
        ASSERT_TRUE(bc.wait_for_log(wired, 20s)) << bc.log_so_far();
    }
    EXPECT_TRUE(module_loaded(*env, name));
    test::ProcessOptions options;
    options.env = *env;
    options.timeout = 20s;
    const auto sinks = test::run_process({"pactl", "list", "sinks", "short"}, options);
    EXPECT_NE(sinks.out.find("\t" + name + "\t"), std::string::npos) << sinks.out;
    const auto played = play_on_sink(*env, name, wav.path());
    ASSERT_EQ(played.exit_code, 0) << played.err;
    std::this_thread::sleep_for(500ms);
    bc.ctrl_c();
    const auto result = bc.finish(10s);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count_containing(messages(result.err), "gave up"), 0) << result.err;
    EXPECT_FALSE(module_loaded(*env, name));
    const auto registers = mixer->packets<mixer::RegisterPacket>();
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(registers[0].name, name);
    const auto channels = channel_samples(mixer->packets<mixer::AudioPacket>(), 0xb1a4c, 2);
    const double tones[2] = {440, 660};
    for (std::size_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const Analysis a = analyse(channels[ch], 48000);
        EXPECT_NEAR(static_cast<double>(a.sounding) / 48000, 1.0, 0.2);
        EXPECT_NEAR(a.hz, tones[ch], tones[ch] / 100);
        EXPECT_NEAR(a.peak, 0.5, 0.03);
    }
}

TEST(Broadcast, CtrlCWhileTheMixerIsSilentEndsTheRegistrationAndTheRun) {
    REQUIRE_STACK(env);
    auto mixer = start_mixer();
    ASSERT_TRUE(mixer);
    mixer->respond(mixer::Silent{});
    const std::string sink = "velmor-e2e-silent";

    Broadcaster bc({"connect", mixer->server(), "--channels", "1", "--name", sink}, *env);
    ASSERT_TRUE(mixer->wait_for_count(REGISTER_TX, 1, 10s)) << bc.log_so_far();
    bc.ctrl_c();
    ASSERT_TRUE(bc.wait_for_log("Ctrl-C received, shutting down", 2s));
    bc.ctrl_c();  // a second one changes nothing but the log
    const auto result = bc.finish(10s);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = messages(result.err);
    EXPECT_EQ(count_containing(log, "Ctrl-C received, shutting down"), 2) << result.err;
    const long error = find_line(log, "session error: shutdown requested during register");
    ASSERT_GE(error, 0) << result.err;
    const long bye = find_line(log, "bye", error);
    ASSERT_GE(bye, 0) << result.err;
    EXPECT_EQ(find_line(log, "unloaded null-sink '" + sink + "'", bye), static_cast<long>(log.size()) - 1);
    EXPECT_EQ(count_containing(log, "reconnect attempt"), 0);
    EXPECT_EQ(mixer->count(BYE), 0u);
    EXPECT_EQ(mixer->count(AUDIO), 0u);
    EXPECT_FALSE(module_loaded(*env, sink));
}

TEST(Broadcast, AMixerRestartIsFollowedByANewRegistrationAfterOneSecond) {
    REQUIRE_STACK(env);
    mixer::AcceptSpec offer;
    offer.session = 0x7000;
    offer.frames_per_packet = 240;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::string sink = "velmor-e2e-restart";

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink}, *env);
    ASSERT_TRUE(mixer->wait_for_count(AUDIO, 20, 15s)) << bc.log_so_far();
    // A loaded sound server may turn down the first JACK open; the program then ends that
    // session and registers anew. What follows counts from the session that streams.
    const std::uint32_t streaming = mixer->packets<mixer::AudioPacket>().back().session;
    const std::uint32_t next = streaming + 1;
    const std::size_t registered = mixer->count(REGISTER_TX);
    const auto early = messages(bc.log_so_far());
    const long early_errors = count_containing(early, "session error");
    const long sessions = count_containing(early, "reconnect attempt") + 1;
    mixer->close_port();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(mixer->reopen());
    ASSERT_TRUE(bc.wait_for_log("re-registering with restarted mixer", 5s)) << bc.log_so_far();
    const auto seen = std::chrono::steady_clock::now();
    ASSERT_TRUE(mixer->wait_for_count(REGISTER_TX, registered + 1, 5s)) << bc.log_so_far();
    ASSERT_TRUE(mixer->wait_for([next](const std::vector<mixer::Received>& all) {
        for (const auto& r : all)
            if (const auto* a = r.as<mixer::AudioPacket>(); a != nullptr && a->session == next) return true;
        return false;
    }, 10s)) << bc.log_so_far();
    bc.ctrl_c();
    const auto result = bc.finish(10s);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");  // no counter lines without -v
    const auto log = messages(result.err);
    EXPECT_EQ(count_containing(log, "audio send: mixer unreachable ("), 1) << result.err;
    const long back = find_line(log, "audio send: mixer reachable again — triggering re-register");
    ASSERT_GE(back, 0) << result.err;
    const long again = find_line(log, "re-registering with restarted mixer", back);
    ASSERT_GE(again, 0) << result.err;
    EXPECT_EQ(find_line(log, fmt::format("reconnect attempt {} in 1s", sessions + 1), again), again + 1)
        << result.err;
    EXPECT_EQ(count_containing(log, "session error"), early_errors) << result.err;
    EXPECT_EQ(count_containing(log, fmt::format("accepted: session=0x{:08x}", next)), 1) << result.err;

    // The new registration came about a second after the old session ended, from a new
    // socket, and its audio counts from 0 again.
    const auto registers = mixer->received(REGISTER_TX);
    ASSERT_EQ(registers.size(), registered + 1);
    const auto& renewed = registers.back();
    const double waited = std::chrono::duration<double>(renewed.arrival - seen).count();
    EXPECT_GT(waited, 0.6);
    EXPECT_LT(waited, 1.6);
    EXPECT_NE(renewed.from.to_string(), registers[registered - 1].from.to_string());
    const auto audio = mixer->packets<mixer::AudioPacket>();
    std::vector<std::uint32_t> new_sequence;
    for (const auto& a : audio)
        if (a.session == next) new_sequence.push_back(a.sequence);
    ASSERT_FALSE(new_sequence.empty());
    for (std::uint32_t i = 0; i < new_sequence.size(); ++i) ASSERT_EQ(new_sequence[i], i);
    const auto new_port = renewed.from.to_string();
    for (const auto& r : mixer->received(AUDIO)) {
        const auto* a = r.as<mixer::AudioPacket>();
        if (a != nullptr && a->session == next) {
            EXPECT_EQ(r.from.to_string(), new_port);
        }
    }
    // The old session's BYE went to the closed port; the new session ends with its own.
    std::vector<mixer::ByePacket> byes;
    for (const auto& b : mixer->packets<mixer::ByePacket>())
        if (b.session >= streaming) byes.push_back(b);
    EXPECT_EQ(byes, std::vector<mixer::ByePacket>{mixer::ByePacket{next}});
    EXPECT_FALSE(module_loaded(*env, sink));
}

TEST(Broadcast, SigtermWhileStreamingEndsTheProcessAtOnceLeavingTheSinkLoaded) {
    REQUIRE_STACK(env);
    mixer::AcceptSpec offer;
    offer.session = 0x7e500;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::string sink = "velmor-e2e-sigterm";
    const SinkCleanup cleanup(*env, sink);  // the program leaves it behind

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink}, *env);
    ASSERT_TRUE(bc.wait_for_log("jack client '" + sink + "-send' opened", 15s)) << bc.log_so_far();
    ASSERT_TRUE(mixer->wait_for_count(AUDIO, 20, 10s)) << bc.log_so_far();
    bc.signal(SIGTERM);
    const auto result = bc.finish(5s);

    // Only SIGINT is caught: SIGTERM's default action ends the process, with none of the
    // orderly end (no BYE, no "bye", no unload).
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.term_signal, SIGTERM) << result.err;
    const auto log = messages(result.err);
    ASSERT_GE(find_line(log, "loaded null-sink '" + sink + "' (module "), 0) << result.err;
    for (const char* absent : {"Ctrl-C received", "bye", "unloaded null-sink", "session error"}) {
        EXPECT_EQ(count_containing(log, absent), 0) << absent << "\n" << result.err;
    }
    // The process is gone: nothing follows within 300 ms, and no BYE came before.
    const std::size_t audio = mixer->count(AUDIO);
    EXPECT_FALSE(mixer->wait_for_count(AUDIO, audio + 1, 300ms));
    EXPECT_EQ(mixer->count(BYE), 0u);
    EXPECT_EQ(mixer->count(REGISTER_TX), 1u);

    EXPECT_TRUE(module_loaded(*env, sink));
    EXPECT_EQ(unload_sink_modules(*env, sink), 1);
    EXPECT_FALSE(module_loaded(*env, sink));
}

TEST(Broadcast, AnUnresolvableServerUnloadsTheSinkAndFails) {
    REQUIRE_STACK(env);
    const std::string sink = "velmor-e2e-unresolvable";
    Broadcaster bc({"connect", "nowhere.invalid:5005", "--channels", "1", "--name", sink}, *env);
    const auto result = bc.finish(30s);

    EXPECT_EQ(result.exit_code, 1);
    const auto log = messages(result.err);
    // The JACK library is loaded first, for the names' check; no client is opened.
    ASSERT_EQ(log.size(), 3u) << result.err;
    EXPECT_EQ(log[0], "Loading jack from libjack.so.0.");
    EXPECT_THAT(log[1], ::testing::StartsWith("loaded null-sink '" + sink + "' (module "));
    EXPECT_THAT(log[2], ::testing::StartsWith("unloaded null-sink '" + sink + "' (module "));
    EXPECT_NE(result.err.find("Error: resolving nowhere.invalid:5005\n"), std::string::npos) << result.err;
    EXPECT_FALSE(module_loaded(*env, sink));
}

}  // namespace
}  // namespace velmor::e2e
