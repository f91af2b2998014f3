// The null sink over the life of runs, end to end on the shared private stack: a killed run's
// sink is replaced by the next run of the name, a sink someone else made is neither doubled
// nor touched, and with --no-sink a sink managed elsewhere that is made anew is wired again.
// Each test has a sink name and a mixer port of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "sink/server_text.hpp"
#include "sink/sink_mark.hpp"

namespace velmor::e2e {
namespace {

using net::tag::AUDIO;
using ::testing::HasSubstr;

#define REQUIRE_STACK(env)                                                                  \
    const auto env = stack_env();                                                           \
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?"

// The sinks named `sink` as the private server lists them, with their properties.
std::vector<sink::ListedSink> listed_sinks(const test::EnvOverrides& env, const std::string& sink) {
    test::ProcessOptions options;
    options.env = env;
    options.env["LC_ALL"] = "C";
    options.timeout = 10s;
    const auto r = test::run_process({"pactl", "list", "sinks"}, options);
    const auto all = sink::parse_sink_list(r.out);
    EXPECT_TRUE(all) << (all ? "" : all.error().joined()) << r.out;
    std::vector<sink::ListedSink> named;
    if (all) {
        for (const auto& s : *all) {
            if (s.name == sink) named.push_back(s);
        }
    }
    return named;
}

std::string load_sink(const test::EnvOverrides& env, const std::string& sink) {
    test::ProcessOptions options;
    options.env = env;
    options.timeout = 10s;
    const auto r = test::run_process({"pactl", "load-module", "module-null-sink", "sink_name=" + sink, "channels=2",
                                      "channel_map=aux0,aux1", "sink_properties=device.description=" + sink},
                                     options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// Each tone at its pitch (within 1 %) in its channel of `session`.
void expect_tones(const mixer::TestMixer& mixer, net::SessionId session, const double (&tones)[2]) {
    const auto channels = channel_samples(mixer.packets<mixer::AudioPacket>(), session, 2);
    for (std::size_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const Analysis a = analyse(channels[ch], 48000);
        EXPECT_GT(static_cast<double>(a.sounding) / 48000, 0.8);
        EXPECT_NEAR(a.hz, tones[ch], tones[ch] / 100);
    }
}

// A run killed (SIGKILL, as a crash or the JACK server's end leaves it) cannot unload its
// sink. The next run of the name finds it by its mark, unloads it, and broadcasts one sink of
// its own, whose ports carry the name the wiring looks for. A terminal's Ctrl-C then reaches
// the run alone: it ends its pactl watch itself, and nothing is left.
TEST(SinkLife, AKilledRunsSinkIsReplacedByTheNextRunOfTheName) {
    REQUIRE_STACK(env);
    const std::string sink = "velmor-e2e-killed";
    const SinkCleanup cleanup(*env, sink);  // should the test fail halfway
    mixer::AcceptSpec offer;
    offer.session = 0x41110000;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::vector<std::string> args{"connect", mixer->server(), "--channels", "2", "--name", sink};
    const std::string wired = "autoconnect: " + sink + ":monitor_AUX1 → " + sink + "-send:in_2";

    pid_t killed = 0;
    {
        Broadcaster first(args, *env);
        ASSERT_TRUE(first.wait_for_log(wired, 20s)) << first.log_so_far();
        killed = first.pid();
        // The sink carries the run's mark.
        const auto before = listed_sinks(*env, sink);
        ASSERT_EQ(before.size(), 1u);
        const auto mark = sink::read_mark(before[0].properties);
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->pid, killed);
        EXPECT_EQ(sink::process_start_time(killed), mark->start_time);
        first.signal(SIGKILL);
        EXPECT_EQ(first.finish(5s).term_signal, SIGKILL);
    }
    const auto left = listed_sinks(*env, sink);
    ASSERT_EQ(left.size(), 1u) << "the killed run's sink stays";
    ASSERT_TRUE(left[0].module);

    Broadcaster second(args, *env, /*own_group=*/true);
    ASSERT_TRUE(second.wait_for_log(wired, 20s)) << second.log_so_far();
    ASSERT_TRUE(mixer->wait_for_count(AUDIO, mixer->count(AUDIO) + 50, 10s));
    const auto now = listed_sinks(*env, sink);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(sink::read_mark(now[0].properties)->pid, second.pid());

    const ToneFile wav(sink, 1.5, {{440, 0.5}, {1000, 0.5}});
    const auto played = play_on_sink(*env, sink, wav.path());
    ASSERT_EQ(played.exit_code, 0) << played.err;
    std::this_thread::sleep_for(300ms);
    second.ctrl_c_from_terminal();
    const auto result = second.finish(10s);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = messages(result.err);
    long at = 0;
    for (const std::string& line :
         {fmt::format("null-sink '{}' (module {}) was left behind by an earlier run (pid {}), which no longer runs: "
                      "unloading it",
                      sink, *left[0].module, killed),
          fmt::format("unloaded null-sink '{}' (module {})", sink, *left[0].module),
          "loaded null-sink '" + sink + "' (module ", "autoconnect: " + sink + ":monitor_AUX0 → " + sink + "-send:in_1",
          std::string("Ctrl-C received, shutting down"), std::string("bye"), "unloaded null-sink '" + sink + "'"}) {
        at = find_line(log, line, at);
        ASSERT_GE(at, 0) << "missing or out of order: " << line << "\n" << result.err;
        ++at;
    }
    EXPECT_EQ(at, static_cast<long>(log.size())) << result.err;
    EXPECT_EQ(count_containing(log, "is gone"), 0) << "the watch the run ended is no news\n" << result.err;
    EXPECT_EQ(sinks_named(*env, sink), 0);
    const net::SessionId session = mixer->packets<mixer::AudioPacket>().back().session;
    const double tones[2] = {440, 1000};
    expect_tones(*mixer, session, tones);
}

// A sink of the name that someone else made: the run refuses to start beside it, says how to
// go on, and leaves it in place.
TEST(SinkLife, ASinkOfTheNameMadeElsewhereIsRefusedAndLeftInPlace) {
    REQUIRE_STACK(env);
    const std::string sink = "velmor-e2e-foreign";
    const SinkCleanup cleanup(*env, sink);
    const std::string module = load_sink(*env, sink);
    ASSERT_FALSE(module.empty());

    Broadcaster bc({"connect", "127.0.0.1:9", "--channels", "2", "--name", sink}, *env);
    const auto result = bc.finish(20s);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err,
                ::testing::EndsWith(fmt::format(
                    "Error: loading PipeWire null-sink\n\nCaused by:\n    a null-sink named '{}' exists already (module "
                    "{}), not made by velmor-broadcaster: use it with --no-sink, or choose another name with "
                    "--sink-name; or, if it is left over, remove it with 'pactl unload-module {}'\n",
                    sink, module, module)));
    EXPECT_EQ(sinks_named(*env, sink), 1);
    EXPECT_TRUE(module_loaded(*env, sink));
}

// With --no-sink the sink is someone else's: made anew (removed and loaded again at once, or
// after a while), its monitor ports are wired within a second of the load, its sound reaches
// the mixer, and the run never unloads it.
TEST(SinkLife, ASinkManagedElsewhereThatIsMadeAnewIsWiredAgain) {
    REQUIRE_STACK(env);
    const std::string sink = "velmor-e2e-external";
    const SinkCleanup cleanup(*env, sink);
    mixer::AcceptSpec offer;
    offer.session = 0xe0000;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    ASSERT_FALSE(load_sink(*env, sink).empty());

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", "velmor-e2e-ext", "--sink-name", sink,
                    "--no-sink"},
                   *env);
    const auto wired_count = [&](int channel) {
        return count_containing(messages(bc.log_so_far()),
                                fmt::format("autoconnect: {}:monitor_AUX{} → velmor-e2e-ext-send:in_{}", sink, channel,
                                            channel + 1));
    };
    const auto wait_wired = [&](long n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (wired_count(0) >= n && wired_count(1) >= n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(wait_wired(1, 20s)) << bc.log_so_far();

    const struct {
        const char* label;
        std::chrono::milliseconds gone;  // how long the sink is away
    } remakes[] = {{"made again at once", 0ms}, {"made again after a while", 1500ms}};
    long n = 1;
    for (const auto& remake : remakes) {
        SCOPED_TRACE(remake.label);
        EXPECT_EQ(unload_sink_modules(*env, sink), 1);
        std::this_thread::sleep_for(remake.gone);
        ASSERT_FALSE(load_sink(*env, sink).empty());
        const auto loaded = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_wired(++n, 5s)) << bc.log_so_far();
        const auto took = std::chrono::steady_clock::now() - loaded;
        EXPECT_LT(took, 1s) << "from the load's return to the last link";
        std::cout << remake.label << ": wired " << std::chrono::duration<double>(took).count()
                  << " s after the load returned\n";
    }

    const ToneFile wav(sink, 1.5, {{330, 0.5}, {880, 0.5}});
    const auto played = play_on_sink(*env, sink, wav.path());
    ASSERT_EQ(played.exit_code, 0) << played.err;
    std::this_thread::sleep_for(300ms);
    bc.ctrl_c();
    const auto result = bc.finish(10s);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("null-sink"))) << "the run leaves the sink to its maker";
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("WARN"))) << result.err;
    EXPECT_EQ(sinks_named(*env, sink), 1);
    const double tones[2] = {330, 880};
    expect_tones(*mixer, mixer->packets<mixer::AudioPacket>().back().session, tones);
}

}  // namespace
}  // namespace velmor::e2e
