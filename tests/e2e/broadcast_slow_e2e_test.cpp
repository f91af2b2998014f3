// velmor-broadcaster end to end, the scenarios that wait many real seconds: the back-off
// without a JACK server, and a run of short sessions that must leave nothing behind.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "e2e_support.hpp"
#include "proc_info.hpp"

namespace velmor::e2e {
namespace {

using net::tag::AUDIO;
using net::tag::BYE;
using net::tag::REGISTER_TX;

TEST(BroadcastSlow, WithoutAJackServerEverySessionFailsAndTheWaitsDouble) {
    auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    // jackd2's libjack, pointed at a server that does not exist; the sink is still loaded on
    // the private stack.
    (*env)["LD_LIBRARY_PATH"] = test::ld_library_path_without_pipewire_jack();
    (*env)["JACK_DEFAULT_SERVER"] = "velmor-e2e-none-" + std::to_string(::getpid());
    test::clear_stale_jack_metadata();
    auto mixer = start_mixer();
    ASSERT_TRUE(mixer);
    const std::string sink = "velmor-e2e-nojack";

    Broadcaster bc({"connect", mixer->server(), "--channels", "1", "--name", sink}, *env);
    ASSERT_TRUE(bc.wait_for_log("reconnect attempt 5 in 16s", 40s)) << bc.log_so_far();
    // Ctrl-C during the 16-s wait: the wait ends within its 100-ms slice, then the unload.
    const auto pressed = std::chrono::steady_clock::now();
    bc.ctrl_c();
    const auto result = bc.finish(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1500ms);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = messages(result.err);
    const std::string error =
        "session error: opening JACK client (is the JACK server running?): client error, status is "
        "ClientStatus(FAILURE | SERVER_FAILED)";
    EXPECT_EQ(count_containing(log, error), 4) << result.err;
    std::vector<std::string> waits;
    for (const auto& line : log)
        if (line.starts_with("reconnect attempt")) waits.push_back(line);
    EXPECT_THAT(waits, ::testing::ElementsAre("reconnect attempt 2 in 2s", "reconnect attempt 3 in 4s",
                                              "reconnect attempt 4 in 8s", "reconnect attempt 5 in 16s"));
    const long bye = find_line(log, "bye", find_line(log, "Ctrl-C received, shutting down"));
    ASSERT_GE(bye, 0) << result.err;
    EXPECT_EQ(find_line(log, "unloaded null-sink '" + sink + "'", bye), static_cast<long>(log.size()) - 1);

    // The mixer saw a registration per session, 2, 4 and 8 s apart, and nothing else.
    const auto registers = mixer->received(REGISTER_TX);
    ASSERT_EQ(registers.size(), 4u);
    const double expected[] = {2, 4, 8};
    for (std::size_t i = 1; i < registers.size(); ++i) {
        const double gap = std::chrono::duration<double>(registers[i].arrival - registers[i - 1].arrival).count();
        EXPECT_NEAR(gap, expected[i - 1], 0.6) << "between registrations " << i << " and " << i + 1;
    }
    EXPECT_EQ(mixer->count(BYE), 0u);
    EXPECT_EQ(mixer->count(AUDIO), 0u);
    EXPECT_FALSE(module_loaded(*env, sink));
}

TEST(BroadcastSlow, ManyShortSessionsLeaveNoThreadOrDescriptorBehind) {
    const auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    mixer::AcceptSpec offer;
    offer.session = 0x900;
    offer.frames_per_packet = 240;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::string sink = "velmor-e2e-many";

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink}, *env);
    constexpr int kSessions = 5;
    std::vector<std::vector<std::string>> threads;
    std::vector<std::vector<std::string>> descriptors;
    for (int round = 0; round < kSessions; ++round) {
        SCOPED_TRACE(round);
        const net::SessionId session = offer.session + static_cast<net::SessionId>(round);
        // The session streams, its ports are wired and the wiring thread has ended.
        ASSERT_TRUE(mixer->wait_for([session](const std::vector<mixer::Received>& all) {
            int n = 0;
            for (const auto& r : all)
                if (const auto* a = r.as<mixer::AudioPacket>(); a != nullptr && a->session == session) ++n;
            return n >= 100;
        }, 15s)) << bc.log_so_far();
        const auto wired = [&] {
            return count_containing(messages(bc.log_so_far()), "autoconnect: " + sink + ":monitor_AUX1 ") > round;
        };
        for (int i = 0; i < 200 && !wired(); ++i) std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(wired()) << bc.log_so_far();
        for (int i = 0; i < 200 && test::count_threads_named("bcast-autoconne", bc.pid()) > 0; ++i)
            std::this_thread::sleep_for(25ms);
        // PipeWire's client opens and closes descriptors and threads of its own now and then:
        // the smallest of a few looks leaves those out, while anything a session leaks stays.
        std::vector<std::string> fewest_threads, fewest_descriptors;
        for (int look = 0; look < 6; ++look) {
            auto names = test::thread_names(bc.pid());
            std::sort(names.begin(), names.end());
            auto kinds = test::descriptor_kinds(bc.pid());
            if (look == 0 || names.size() < fewest_threads.size()) fewest_threads = names;
            if (look == 0 || kinds.size() < fewest_descriptors.size()) fewest_descriptors = kinds;
            std::this_thread::sleep_for(50ms);
        }
        threads.push_back(fewest_threads);
        descriptors.push_back(fewest_descriptors);

        // A mixer restart ends this session; the next registers after 1 s.
        mixer->close_port();
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(mixer->reopen());
    }
    ASSERT_TRUE(mixer->wait_for_count(REGISTER_TX, kSessions + 1, 10s));
    bc.ctrl_c();
    const auto result = bc.finish(10s);
    EXPECT_EQ(result.exit_code, 0) << result.err;

    // The first session may start threads a library keeps for the process; from the second
    // on, every session looks the same. PipeWire's client may hold one event descriptor a
    // while longer under load; a leak would grow by one or more with every session.
    const auto beyond = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        std::vector<std::string> out;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
        return out;
    };
    for (int round = 2; round < kSessions; ++round) {
        const auto& now = descriptors[static_cast<std::size_t>(round)];
        EXPECT_EQ(threads[static_cast<std::size_t>(round)], threads[1]) << "session " << round + 1;
        EXPECT_THAT(beyond(now, descriptors[1]),
                    ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("anon_inode:[eventfd]")))
            << "session " << round + 1;
        EXPECT_THAT(beyond(descriptors[1], now),
                    ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("anon_inode:[eventfd]")))
            << "session " << round + 1;
    }
    EXPECT_LE(threads[1].size(), threads[0].size() + 1);
    // The main thread (the control loop), the sender, and what PipeWire's libjack starts
    // (its data thread "pw-{client}", and helpers under the process's own name).
    EXPECT_THAT(threads[1], ::testing::Contains("sender"));
    for (const std::string& name : threads[1]) {
        EXPECT_TRUE(name == "velmor-broadcas" || name == "sender" || name.starts_with("pw-")) << name;
    }
    EXPECT_EQ(count_containing(messages(result.err), "re-registering with restarted mixer"), kSessions);
    // One JACK client for the whole run, activated anew by every later session.
    EXPECT_EQ(count_containing(messages(result.err), "jack client '" + sink + "-send' opened"), 1);
    // (The session after the last restart may meet Ctrl-C before its capture opens.)
    const long reused = count_containing(messages(result.err), "jack client '" + sink + "-send' reused");
    EXPECT_GE(reused, kSessions - 1) << result.err;
    EXPECT_LE(reused, kSessions) << result.err;
}

}  // namespace
}  // namespace velmor::e2e
