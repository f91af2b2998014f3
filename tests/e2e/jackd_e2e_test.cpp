// velmor-broadcaster end to end with a plain jackd (dummy driver) as the JACK server, which
// the test can kill: the process must end at once with status 1, leaving the sink loaded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "e2e_support.hpp"

namespace velmor::e2e {
namespace {

TEST(BroadcastJackd, AJackServerKilledWhileStreamingEndsTheProcessWithStatus1) {
    auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    std::string why;
    auto jackd = test::JackdServer::start(test::private_jackd_name(), 15s, &why);
    ASSERT_TRUE(jackd) << why;
    for (const auto& [key, value] : jackd->client_env()) (*env)[key] = value;
    mixer::AcceptSpec offer;
    offer.session = 0xdead;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::string sink = "velmor-e2e-jackd";

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink}, *env);
    ASSERT_TRUE(bc.wait_for_log("jack client '" + sink + "-send' opened", 15s)) << bc.log_so_far();
    ASSERT_TRUE(mixer->wait_for_count(net::tag::AUDIO, 20, 10s)) << bc.log_so_far();
    jackd->kill();
    const auto result = bc.finish(10s);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    const auto log = messages(result.err);
    EXPECT_EQ(count_containing(log, "JACK shutdown: status="), 1) << result.err;
    EXPECT_EQ(count_containing(log, "bye"), 0) << result.err;
    EXPECT_EQ(mixer->count(net::tag::BYE), 0u);

    // The sink stays loaded: the test unloads it.
    EXPECT_TRUE(module_loaded(*env, sink));
    std::smatch m;
    const std::regex loaded("loaded null-sink '" + sink + R"(' \(module (\d+)\))");
    if (std::regex_search(result.err, m, loaded)) {
        test::ProcessOptions options;
        options.env = *env;
        options.timeout = 10s;
        EXPECT_EQ(test::run_process({"pactl", "unload-module", m[1]}, options).exit_code, 0);
    }
    EXPECT_FALSE(module_loaded(*env, sink));
}

// The service's way back: the JACK server's end ends the run with status 1, leaving its sink;
// the unit starts the program again (Restart=on-failure), and that run finds the sink it left,
// unloads it, and loads its own: one sink of the name, which it unloads at its own end.
TEST(BroadcastJackd, TheRunAfterAJackServerShutdownReplacesTheSinkItLeft) {
    auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    const std::string sink = "velmor-e2e-jackd-again";
    const SinkCleanup cleanup(*env, sink);  // should the test fail halfway
    std::string why;
    auto jackd = test::JackdServer::start(test::private_jackd_name(), 15s, &why);
    ASSERT_TRUE(jackd) << why;
    for (const auto& [key, value] : jackd->client_env()) (*env)[key] = value;
    auto mixer = start_mixer();
    ASSERT_TRUE(mixer);
    const std::vector<std::string> args{"connect", mixer->server(), "--channels", "2", "--name", sink};

    {
        Broadcaster first(args, *env);
        ASSERT_TRUE(mixer->wait_for_count(net::tag::AUDIO, 20, 15s)) << first.log_so_far();
        jackd->kill();
        EXPECT_EQ(first.finish(10s).exit_code, 1);
    }
    EXPECT_EQ(sinks_named(*env, sink), 1);

    jackd = test::JackdServer::start(test::private_jackd_name(), 15s, &why);
    ASSERT_TRUE(jackd) << why;
    Broadcaster again(args, *env);
    ASSERT_TRUE(again.wait_for_log("jack client '" + sink + "-send' opened", 15s)) << again.log_so_far();
    EXPECT_EQ(sinks_named(*env, sink), 1);
    again.ctrl_c();
    const auto result = again.finish(10s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = messages(result.err);
    const long replaced = find_line(log, "null-sink '" + sink + "' (module ");
    ASSERT_GE(replaced, 0) << result.err;
    EXPECT_THAT(log[static_cast<std::size_t>(replaced)], ::testing::HasSubstr("was left behind by an earlier run"));
    EXPECT_EQ(sinks_named(*env, sink), 0);
}

}  // namespace
}  // namespace velmor::e2e
