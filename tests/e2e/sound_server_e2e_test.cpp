// The sound server's PulseAudio side restarted under a running broadcast (a package upgrade, a
// crash, `systemctl --user restart pipewire-pulse`): every sink loaded through it goes with
// it. On a stack of the test's own, which the restart cannot take from other tests.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "notify_socket.hpp"

namespace velmor::e2e {
namespace {

using net::tag::AUDIO;
using net::tag::REGISTER_TX;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The run notices the sink gone at once and says so, in the log and in its status; its session
// streams on (silence) and keeps the mixer's slot; once the server answers again the sink is
// back, once, wired, and carries a two-tone file at its pitches; Ctrl-C leaves nothing.
TEST(SoundServer, APulseAudioSideRestartedUnderABroadcastGetsTheSinkBack) {
    const auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack_own fixture running?";
    const std::string sink = "velmor-e2e-pulse";
    const SinkCleanup cleanup(*env, sink);
    auto mixer = start_mixer();
    ASSERT_TRUE(mixer);
    NotifySocket manager("@" + sink + "-" + std::to_string(::getpid()));
    test::EnvOverrides bc_env = *env;
    bc_env["NOTIFY_SOCKET"] = manager.address();
    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink}, bc_env);
    const auto wired = [&](long n) {
        const auto log = messages(bc.log_so_far());
        for (int ch = 0; ch < 2; ++ch) {
            const auto line = fmt::format("autoconnect: {}:monitor_AUX{} → {}-send:in_{}", sink, ch, sink, ch + 1);
            if (count_containing(log, line) < n) return false;
        }
        return true;
    };
    ASSERT_TRUE(bc.wait_for_log(fmt::format("autoconnect: {}:monitor_AUX1", sink), 20s)) << bc.log_so_far();
    ASSERT_TRUE(manager.wait_for_count("STATUS=streaming", 1, 20s)) << bc.log_so_far();
    ASSERT_TRUE(mixer->wait_for_count(AUDIO, 50, 10s));

    ASSERT_TRUE(soundstack("stop-pulse"));
    ASSERT_TRUE(bc.wait_for_log("null-sink '" + sink + "' is gone (module ", 2s)) << bc.log_so_far();
    ASSERT_TRUE(manager.wait_for("STATUS=sink lost: waiting for the sound server", 2s));
    // Meanwhile the session streams on: about 100 packets a second.
    const std::size_t during = mixer->count(AUDIO);
    EXPECT_TRUE(mixer->wait_for_count(AUDIO, during + 100, 3s));

    ASSERT_TRUE(soundstack("start-pulse"));  // back once `pactl info` answers
    const auto answered = std::chrono::steady_clock::now();
    bool back = false;
    while (!back && std::chrono::steady_clock::now() - answered < 10s) {
        back = wired(2) && sinks_named(*env, sink) == 1;
        if (!back) std::this_thread::sleep_for(20ms);
    }
    const auto took = std::chrono::steady_clock::now() - answered;
    ASSERT_TRUE(back) << bc.log_so_far();
    EXPECT_LT(took, 5s);
    std::cout << "sink back and wired " << std::chrono::duration<double>(took).count()
              << " s after pactl info answered\n";
    ASSERT_TRUE(manager.wait_for_count("STATUS=streaming", 2, 5s));

    const ToneFile wav(sink, 1.5, {{440, 0.5}, {1000, 0.5}});
    const auto played = play_on_sink(*env, sink, wav.path());
    ASSERT_EQ(played.exit_code, 0) << played.err;
    std::this_thread::sleep_for(300ms);
    bc.ctrl_c();
    const auto result = bc.finish(10s);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = messages(result.err);
    long at = 0;
    for (const std::string& line :
         {"loaded null-sink '" + sink + "' (module ", "null-sink '" + sink + "' is gone (module ",
          "loaded null-sink '" + sink + "' (module ", "autoconnect: " + sink + ":monitor_AUX0",
          std::string("Ctrl-C received, shutting down"), std::string("bye"), "unloaded null-sink '" + sink + "'"}) {
        at = find_line(log, line, at);
        ASSERT_GE(at, 0) << "missing or out of order: " << line << "\n" << result.err;
        ++at;
    }
    EXPECT_EQ(at, static_cast<long>(log.size())) << result.err;
    // The one warning is that the sink is gone.
    EXPECT_EQ(count_containing(messages(result.err), "is gone"), 1);
    std::size_t warnings = 0;
    for (std::size_t at_warn = 0; (at_warn = result.err.find(" WARN ", at_warn)) != std::string::npos; ++at_warn) ++warnings;
    EXPECT_EQ(warnings, 1u) << result.err;
    EXPECT_EQ(sinks_named(*env, sink), 0);
    EXPECT_THAT(without_level_updates(manager.messages()),
                ElementsAre("READY=1", StartsWith("STATUS=registering"), StartsWith("STATUS=streaming"),
                            "STATUS=sink lost: waiting for the sound server", StartsWith("STATUS=streaming"),
                            "STOPPING=1"));

    // One session throughout: one registration, its packets in sequence with none missing.
    EXPECT_EQ(mixer->count(REGISTER_TX), 1u);
    const auto audio = mixer->packets<mixer::AudioPacket>();
    for (std::uint32_t i = 0; i < audio.size(); ++i) ASSERT_EQ(audio[i].sequence, i);
    const auto channels = channel_samples(audio, audio.back().session, 2);
    const double tones[2] = {440, 1000};
    for (std::size_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const Analysis a = analyse(channels[ch], 48000);
        EXPECT_GT(static_cast<double>(a.sounding) / 48000, 0.8);
        EXPECT_NEAR(a.hz, tones[ch], tones[ch] / 100);
    }
}

}  // namespace
}  // namespace velmor::e2e
