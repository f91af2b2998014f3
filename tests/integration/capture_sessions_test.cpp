// Many sessions in one process against the private stack, as a broadcaster meets them over
// weeks of mixer restarts: each activates the run's capture client with 8 channels, is wired
// to a sink of 8 channels by the run's wiring client on an event loop, takes samples, and
// ends. Memory, descriptors and threads must stay as they are after the first few sessions.
//
// PipeWire's libjack keeps the memory of every client's ports after the client is closed
// (some 32 KB a port; unregistering the ports first does not help), so the run keeps one
// capture client for all its sessions (Capture), as the broadcast run does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/autoconnect.hpp"
#include "capture/capture_client.hpp"
#include "in_child.hpp"
#include "log_lines.hpp"
#include "loop_steps.hpp"
#include "proc_info.hpp"
#include "process.hpp"
#include "soundstack.hpp"

namespace velmor::capture {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own bookkeeping grows the heap; the sessions themselves are still checked.
constexpr bool kMeasureMemory = false;
constexpr int kSessions = 10;
#else
constexpr bool kMeasureMemory = true;
constexpr int kSessions = 100;
#endif
constexpr int kWarmUp = 5;
constexpr int kChannels = 8;

long anonymous_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
    }
    return -1;
}

// jack_lsp -c: every port with the ports connected to it.
std::map<std::string, std::vector<std::string>> jack_connections() {
    test::ProcessOptions options;
    options.timeout = 10s;
    const auto r = test::run_process({"jack_lsp", "-c"}, options);
    std::map<std::string, std::vector<std::string>> graph;
    std::istringstream in(r.out);
    std::string port;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') {
            graph[port].push_back(line.substr(line.find_first_not_of(" \t")));
        } else {
            port = line;
            graph[port];
        }
    }
    return graph;
}

struct Look {
    std::vector<std::string> threads;
    std::vector<std::string> descriptors;
};

// PipeWire's client opens and closes descriptors and threads of its own now and then: the
// smallest of a few looks leaves those out, while anything a session leaks stays.
Look look() {
    Look fewest;
    for (int i = 0; i < 6; ++i) {
        auto names = test::thread_names();
        std::sort(names.begin(), names.end());
        auto kinds = test::descriptor_kinds();
        if (i == 0 || names.size() < fewest.threads.size()) fewest.threads = names;
        if (i == 0 || kinds.size() < fewest.descriptors.size()) fewest.descriptors = kinds;
        std::this_thread::sleep_for(30ms);
    }
    return fewest;
}

TEST(CaptureSessionsOnStack, ManySessionsKeepMemoryDescriptorsAndThreadsFlat) {
    const auto stack = test::read_stack_env();
    ASSERT_TRUE(stack) << "the private sound stack is not running (VELMOR_STACK_DIR)";
    if (!test::run_test_in_child(test::stack_child_env(*stack), 170s)) return;
    (void)test::log_lines();

    const std::string sink = "vsessions" + std::to_string(::getpid());
    std::string map;
    for (int i = 0; i < kChannels; ++i) map += (i ? ",aux" : "aux") + std::to_string(i);
    test::ProcessOptions quick;
    quick.timeout = 10s;
    const auto loaded = test::run_process({"pactl", "load-module", "module-null-sink", "sink_name=" + sink,
                                           "channels=" + std::to_string(kChannels), "channel_map=" + map,
                                           "sink_properties=device.description=" + sink},
                                          quick);
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    const std::string module = loaded.out.substr(0, loaded.out.find_first_of("\r\n"));
    struct Unload {
        std::string module;
        test::ProcessOptions options;
        ~Unload() { (void)test::run_process({"pactl", "unload-module", module}, options); }
    } unload{module, quick};

    const std::string sender = "vsess" + std::to_string(::getpid());
    auto loop = util::EventLoop::create();
    ASSERT_TRUE(loop) << loop.error().joined();
    Capture capture(sender, kChannels);
    Wiring wiring(*loop, {.interval = 20ms, .max_passes = 250, .settle = 200ms});
    std::optional<CaptureSession> session;
    std::vector<SampleConsumer> consumers;
    long anon_after_warm_up = 0;
    Look after_warm_up;
    // Wired anew (the wiring has ended, and every monitor port feeds its capture port), and
    // JACK's cycles reach every ring again.
    const auto wired = [&](const std::map<std::string, std::vector<std::string>>& graph) {
        for (int i = 0; i < kChannels; ++i) {
            const auto at = graph.find(sink + ":monitor_AUX" + std::to_string(i));
            const std::vector<std::string> expected{sender + "-send:in_" + std::to_string(i + 1)};
            if (at == graph.end() || at->second != expected) return false;
        }
        return true;
    };
    std::vector<test::LoopStep> steps;
    for (int n = 1; n <= kWarmUp + kSessions; ++n) {
        const std::string which = "session " + std::to_string(n);
        steps.push_back({which + " starts", [] { return true; }, [&] {
                             auto started = capture.start_session(256);
                             ASSERT_TRUE(started) << started.error().joined();
                             session.emplace(std::move(*started));
                             wiring.start(capture.client_name(), sink, kChannels);
                         }});
        steps.push_back({which + " wired", [&] { return !wiring.running(); }, [&, n] {
                             SCOPED_TRACE(n);
                             ASSERT_EQ(test::count_messages("autoconnect: gave up"), 0)
                                 << ::testing::PrintToString(test::log_messages());
                             // Other clients see new links a moment after they were made.
                             auto graph = jack_connections();
                             for (int tries = 0; tries < 50 && !wired(graph); ++tries) {
                                 std::this_thread::sleep_for(100ms);
                                 graph = jack_connections();
                             }
                             ASSERT_TRUE(wired(graph)) << ::testing::PrintToString(graph);
                             consumers = session->take_consumers();
                         }});
        steps.push_back({which + " takes samples",
                         [&] {
                             return std::all_of(consumers.begin(), consumers.end(),
                                                [](auto& c) { return c.available() >= 256; });
                         },
                         [&, n] {
                             SCOPED_TRACE(n);
                             consumers.clear();
                             session.reset();
                             // The first session opens the client, every later one activates it again.
                             EXPECT_EQ(test::count_messages("jack client '" + sender + "-send' opened"), n == 1 ? 1 : 0);
                             EXPECT_EQ(test::count_messages("jack client '" + sender + "-send' reused"), n == 1 ? 0 : 1);
                             // The lines kept would count against the memory.
                             test::log_lines().clear();
                             if (n == kWarmUp) {
                                 after_warm_up = look();
                                 anon_after_warm_up = anonymous_kib();
                             }
                         }});
    }
    ASSERT_TRUE(test::run_steps(*loop, std::move(steps), 160s));
    const Look now = look();
    const long anon_now = anonymous_kib();
    std::cout << "anonymous memory after " << kWarmUp << " sessions: " << anon_after_warm_up << " KiB, after "
              << kWarmUp + kSessions << ": " << anon_now << " KiB\n";

    EXPECT_EQ(now.threads, after_warm_up.threads);
    // PipeWire's client may hold one event descriptor a while longer under load.
    std::vector<std::string> gained, lost;
    std::set_difference(now.descriptors.begin(), now.descriptors.end(), after_warm_up.descriptors.begin(),
                        after_warm_up.descriptors.end(), std::back_inserter(gained));
    std::set_difference(after_warm_up.descriptors.begin(), after_warm_up.descriptors.end(), now.descriptors.begin(),
                        now.descriptors.end(), std::back_inserter(lost));
    EXPECT_THAT(gained, ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("anon_inode:[eventfd]")));
    EXPECT_THAT(lost, ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("anon_inode:[eventfd]")));
    if (kMeasureMemory) {
        EXPECT_LT(anon_now - anon_after_warm_up, 1024) << "KiB over " << kSessions << " sessions";
    }
}

}  // namespace
}  // namespace velmor::capture
