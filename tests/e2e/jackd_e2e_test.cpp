// velmor-broadcaster end to end with a plain jackd (dummy driver) as the JACK server, which
// the test can kill (the process must end at once with status 1, leaving the sink loaded), and
// which runs its clients in real time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_support.hpp"
#include "proc_info.hpp"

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

// Under a real-time JACK server the sender runs at SCHED_FIFO one below JACK's process thread,
// and keeps to the CPU that thread runs on, so the cycle's wake reaches it without another CPU.
TEST(BroadcastJackd, UnderARealTimeServerTheSenderRunsJustBelowTheCycleOnItsCpu) {
    auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    const std::string sink = "velmor-e2e-jackd-rt";
    const SinkCleanup cleanup(*env, sink);
    std::string why;
    auto jackd = test::JackdServer::start(test::private_jackd_name(), 15s, &why);
    ASSERT_TRUE(jackd) << why;
    for (const auto& [key, value] : jackd->client_env()) (*env)[key] = value;
    auto mixer = start_mixer();
    ASSERT_TRUE(mixer);
    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink}, *env);
    ASSERT_TRUE(bc.wait_for_log("real-time priority", 15s)) << bc.log_so_far();
    if (bc.log_so_far().find("sender without real-time priority") != std::string::npos) {
        bc.ctrl_c();
        (void)bc.finish(10s);
        GTEST_SKIP() << "this machine gives no real-time priority: " << bc.log_so_far();
    }
    ASSERT_TRUE(mixer->wait_for_count(net::tag::AUDIO, 50, 10s)) << bc.log_so_far();

    // Per thread: (name, processor, rt_priority, policy), from /proc/PID/task/*/stat.
    struct Task {
        std::string name;
        int cpu = -1, priority = 0, policy = 0;
        std::string allowed;
    };
    const auto tasks = [&] {
        std::vector<Task> out;
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(bc.pid()) + "/task", ec)) {
            const std::string stat = test::read_proc_text(t.path() / "stat");
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
            if (f.size() < 39) continue;
            Task task{test::read_proc_text(t.path() / "comm"), std::stoi(f[36]), std::stoi(f[37]), std::stoi(f[38]), ""};
            std::istringstream status(test::read_proc_text(t.path() / "status"));
            for (std::string line; std::getline(status, line);) {
                if (line.starts_with("Cpus_allowed_list:")) task.allowed = line.substr(line.find_first_not_of(" \t", 18));
            }
            out.push_back(task);
        }
        return out;
    };
    // The process thread can move now and then (and the sender after it): the two agree within
    // a few cycles.
    Task sender, cycle;
    const auto until = std::chrono::steady_clock::now() + 10s;
    do {
        sender = cycle = {};
        for (const Task& t : tasks()) {
            if (t.name == "sender") sender = t;
            else if (t.policy == SCHED_FIFO && t.priority > cycle.priority) cycle = t;
        }
        if (sender.allowed == std::to_string(cycle.cpu)) break;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(sender.policy, SCHED_FIFO);
    ASSERT_GT(cycle.priority, 1) << "no real-time JACK thread in the process";
    EXPECT_EQ(sender.priority, cycle.priority - 1);
    EXPECT_EQ(sender.allowed, std::to_string(cycle.cpu));
    EXPECT_TRUE(bc.wait_for_log("sender at real-time priority " + std::to_string(cycle.priority - 1) + " (SCHED_FIFO)", 0s));

    const std::size_t before = mixer->count(net::tag::AUDIO);
    ASSERT_TRUE(mixer->wait_for_count(net::tag::AUDIO, before + 100, 10s)) << "still streaming";
    bc.ctrl_c();
    EXPECT_EQ(bc.finish(10s).exit_code, 0);
}

}  // namespace
}  // namespace velmor::e2e
