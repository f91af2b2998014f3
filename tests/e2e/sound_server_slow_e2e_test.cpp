// Ten restarts of the sound server's PulseAudio side in one run, on a stack of the test's own:
// the sink comes back once each time, and the process stays flat (memory, threads,
// descriptors); nothing is left at the end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "proc_info.hpp"

namespace velmor::e2e {
namespace {

using net::tag::AUDIO;

TEST(SoundServerSlow, TenRestartsLeaveOneSinkEachTimeAndTheProcessFlat) {
    const auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack_own fixture running?";
    const std::string sink = "velmor-e2e-restarts";
    const SinkCleanup cleanup(*env, sink);
    auto mixer = start_mixer();
    ASSERT_TRUE(mixer);
    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink}, *env);
    const auto wired = [&](long n) {
        const auto log = messages(bc.log_so_far());
        for (int ch = 0; ch < 2; ++ch) {
            const auto line = fmt::format("autoconnect: {}:monitor_AUX{} → {}-send:in_{}", sink, ch, sink, ch + 1);
            if (count_containing(log, line) < n) return false;
        }
        return true;
    };
    ASSERT_TRUE(bc.wait_for_log(fmt::format("autoconnect: {}:monitor_AUX1", sink), 20s)) << bc.log_so_far();
    ASSERT_TRUE(mixer->wait_for_count(AUDIO, 50, 10s));

    constexpr int kRestarts = 10;
    std::vector<long> anon_kib;
    std::vector<std::vector<std::string>> threads;
    std::vector<std::vector<std::string>> descriptors;
    for (int restart = 1; restart <= kRestarts; ++restart) {
        SCOPED_TRACE(restart);
        ASSERT_TRUE(soundstack("stop-pulse"));
        ASSERT_TRUE(soundstack("start-pulse"));
        const auto answered = std::chrono::steady_clock::now();
        bool back = false;
        while (!back && std::chrono::steady_clock::now() - answered < 10s) {
            back = wired(restart + 1) && sinks_named(*env, sink) == 1;
            if (!back) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(back) << bc.log_so_far();
        EXPECT_LT(std::chrono::steady_clock::now() - answered, 5s);
        // The wiring's passes have ended; PipeWire's client opens and closes descriptors and
        // threads of its own now and then: the smallest of a few looks leaves those out.
        std::this_thread::sleep_for(1500ms);
        std::vector<std::string> fewest_threads, fewest_descriptors;
        for (int look = 0; look < 6; ++look) {
            auto names = test::thread_names(bc.pid());
            std::sort(names.begin(), names.end());
            auto kinds = test::descriptor_kinds(bc.pid());
            if (look == 0 || names.size() < fewest_threads.size()) fewest_threads = names;
            if (look == 0 || kinds.size() < fewest_descriptors.size()) fewest_descriptors = kinds;
            std::this_thread::sleep_for(50ms);
        }
        anon_kib.push_back(test::rss_anon_kib(bc.pid()));
        threads.push_back(fewest_threads);
        descriptors.push_back(fewest_descriptors);
    }
    bc.ctrl_c();
    const auto result = bc.finish(10s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = messages(result.err);
    EXPECT_EQ(count_containing(log, "null-sink '" + sink + "' is gone (module "), kRestarts);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& l) { return l.starts_with("loaded null-sink '" + sink + "' (module "); }),
              kRestarts + 1);
    EXPECT_EQ(find_line(log, "unloaded null-sink '" + sink + "'"), static_cast<long>(log.size()) - 1) << result.err;
    EXPECT_EQ(sinks_named(*env, sink), 0);

    // From the second restart to the last (the first may bring what a library keeps). PipeWire's
    // libjack keeps some memory for every port that came and went (about 20 KiB a restart for
    // a JACK client of its own, with the sink's four ports); the keeper alone stays flat.
    std::cout << "anonymous memory after each restart, KiB:";
    for (const long kib : anon_kib) std::cout << ' ' << kib;
    std::cout << "\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' own bookkeeping grows the heap; threads and descriptors are still checked.
    EXPECT_LT(anon_kib.back() - anon_kib[1], 1024);
#endif
    const auto beyond = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        std::vector<std::string> out;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
        return out;
    };
    for (std::size_t i = 2; i < threads.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(threads[i], threads[1]);
        // PipeWire's client may hold one event descriptor a while longer under load; a leak
        // would grow by one or more with every restart.
        EXPECT_THAT(beyond(descriptors[i], descriptors[1]),
                    ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("anon_inode:[eventfd]")));
        EXPECT_THAT(beyond(descriptors[1], descriptors[i]),
                    ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("anon_inode:[eventfd]")));
    }
}

}  // namespace
}  // namespace velmor::e2e
