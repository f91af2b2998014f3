// The capture client's failures that no real JACK server shows on demand, against a stand-in
// libjack.so.0 (tests/support/fake_libjack.cpp) that records the calls it gets: an activation
// that fails, a deactivation that fails, and a library that lacks a function. libjack.so.0 is
// chosen by LD_LIBRARY_PATH when it is first loaded, so each test runs in a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "capture/capture_client.hpp"
#include "capture/jack_api.hpp"
#include "in_child.hpp"
#include "log_lines.hpp"

namespace velmor::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOpenContext = "opening JACK client (is the JACK server running?)";
const CaptureOptions kQuickWiring{.autoconnect = {.interval = 10ms, .max_passes = 1}};

// In the parent: reruns the current test in a child that loads the stand-in from `dir` and
// records its calls in a file of its own, removed afterwards; false. In the child: true.
bool in_child_with_fake_jack(const std::string& dir, test::EnvOverrides env = {}) {
    if (test::in_test_child()) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(stem.begin(), stem.end(), '/', '_');
    const auto calls = std::filesystem::temp_directory_path() /
                       ("velmor-fake-jack-" + std::to_string(::getpid()) + "-" + stem + ".calls");
    std::filesystem::remove(calls);
    env["LD_LIBRARY_PATH"] = dir;
    env["VELMOR_FAKE_JACK_CALLS"] = calls.string();
    (void)test::run_test_in_child(env, 30s);
    std::filesystem::remove(calls);
    return false;
}

// The stand-in's calls so far, one "<function> <client>[ <detail>]" each, in order.
std::vector<std::string> fake_calls() {
    std::vector<std::string> out;
    const char* path = std::getenv("VELMOR_FAKE_JACK_CALLS");
    if (path == nullptr) return out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The calls on the client of this name only (the wiring client has one of its own).
std::vector<std::string> calls_of(const std::string& client) {
    std::vector<std::string> out;
    for (const auto& line : fake_calls()) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const auto rest = line.substr(space + 1);
        if (rest == client || rest.starts_with(client + " ")) out.push_back(line);
    }
    return out;
}

long count_of(const std::vector<std::string>& calls, const std::string& line) {
    return std::count(calls.begin(), calls.end(), line);
}

TEST(CaptureWithFakeJack, FailedActivationClosesTheClientOnceAndReturnsTheError) {
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR, {{"VELMOR_FAKE_JACK_ACTIVATE", "-1"}})) return;
    (void)test::log_lines();

    auto capture = open_capture("vact", 2, 64, "no-sink", kQuickWiring);
    ASSERT_FALSE(capture);
    EXPECT_THAT(capture.error().messages(), ElementsAre("jack activate: ClientActivationError"));
    // The client was closed at once, after the failed activation and never used again; it
    // was never deactivated (it never ran), and no wiring client was started for it.
    const auto calls = calls_of("vact-send");
    EXPECT_EQ(count_of(calls, "jack_client_open vact-send"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(count_of(calls, "jack_client_close vact-send"), 1) << ::testing::PrintToString(calls);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "jack_activate vact-send");
    EXPECT_EQ(calls.back(), "jack_client_close vact-send");
    EXPECT_EQ(count_of(calls, "jack_deactivate vact-send"), 0);
    EXPECT_TRUE(calls_of("vact-wire").empty()) << ::testing::PrintToString(fake_calls());
    // The lock is free again: the next session's open is not blocked, and its client too is
    // closed when its activation fails, so failed sessions leave nothing behind in the graph.
    {
        std::unique_lock lock(jack_client_lock(), std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
    }
    auto again = open_capture("vact", 1, 64, "no-sink", kQuickWiring);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().joined(), "jack activate: ClientActivationError");
    const auto all = calls_of("vact-send");
    EXPECT_EQ(count_of(all, "jack_client_open vact-send"), 2);
    EXPECT_EQ(count_of(all, "jack_client_close vact-send"), 2);
    EXPECT_THAT(fake_calls(), ::testing::Not(::testing::Contains(HasSubstr("AFTER CLOSE"))));
}

struct ReleaseCase {
    const char* deactivate_result;
    bool handlers_cleared;  // only once jack_deactivate has returned 0
    bool keeper;            // a client that failed to deactivate is closed all the same
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << "jack_deactivate gives " << c.deactivate_result << (c.keeper ? ", with a keeper" : "");
}

class CaptureReleaseWithFakeJack : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(CaptureReleaseWithFakeJack, DeactivatesThenClosesOnceWhateverTheDeactivationGave) {
    const ReleaseCase c = GetParam();
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR, {{"VELMOR_FAKE_JACK_DEACTIVATE", c.deactivate_result}})) return;
    (void)test::log_lines();

    {
        CaptureKeeper keeper;
        auto capture = open_capture("vrel", 1, 64, "no-sink",
                                    {.autoconnect = kQuickWiring.autoconnect, .keeper = c.keeper ? &keeper : nullptr});
        ASSERT_TRUE(capture) << capture.error().joined();
        // The wiring client finds no ports in the stand-in and gives up after its one pass;
        // waiting for that keeps its thread out of the calls recorded below.
        ASSERT_TRUE(test::wait_for_message("autoconnect: gave up after 30 s", 10s));
    }
    auto calls = calls_of("vrel-send");
    const auto activated = std::find(calls.begin(), calls.end(), "jack_activate vrel-send");
    ASSERT_NE(activated, calls.end()) << ::testing::PrintToString(calls);
    const std::vector<std::string> release(activated + 1, calls.end());
    if (c.handlers_cleared) {
        EXPECT_THAT(release, ElementsAre("jack_deactivate vrel-send", "jack_set_thread_init_callback vrel-send cleared",
                                         "jack_set_process_callback vrel-send cleared", "jack_client_close vrel-send"));
    } else {
        EXPECT_THAT(release, ElementsAre("jack_deactivate vrel-send", "jack_client_close vrel-send"));
    }
    EXPECT_THAT(fake_calls(), ::testing::Not(::testing::Contains(HasSubstr("AFTER CLOSE"))));
}

INSTANTIATE_TEST_SUITE_P(Deactivation, CaptureReleaseWithFakeJack,
                         ::testing::Values(ReleaseCase{"0", true, false}, ReleaseCase{"-1", false, false},
                                           ReleaseCase{"-1", false, true}),
                         [](const auto& p) {
                             return std::string(p.param.handlers_cleared ? "Succeeds" : "Fails") +
                                    (p.param.keeper ? "WithAKeeper" : "");
                         });

// With a keeper the client outlives its session: deactivated and its handlers cleared, then
// activated again with the next session's callbacks, and closed once, by the keeper.
TEST(CaptureWithFakeJack, AKeptClientIsDeactivatedBetweenSessionsAndClosedByItsKeeper) {
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR)) return;
    (void)test::log_lines();

    const std::vector<std::string> session_start{
        "jack_set_thread_init_callback vkeep-send set", "jack_on_info_shutdown vkeep-send",
        "jack_set_process_callback vkeep-send set", "jack_set_xrun_callback vkeep-send", "jack_activate vkeep-send"};
    const std::vector<std::string> session_end{"jack_deactivate vkeep-send",
                                               "jack_set_thread_init_callback vkeep-send cleared",
                                               "jack_set_process_callback vkeep-send cleared"};
    {
        CaptureKeeper keeper;
        for (int session = 0; session < 2; ++session) {
            auto capture = open_capture("vkeep", 2, 64, "no-sink", {.autoconnect = kQuickWiring.autoconnect, .keeper = &keeper});
            ASSERT_TRUE(capture) << capture.error().joined();
            ASSERT_TRUE(test::wait_for_message("autoconnect: gave up after 30 s", 10s));
            test::log_lines().clear();
        }
        std::vector<std::string> expected{"jack_client_open vkeep-send", "jack_port_register vkeep-send in_1",
                                          "jack_port_register vkeep-send in_2"};
        for (int session = 0; session < 2; ++session) {
            expected.insert(expected.end(), session_start.begin(), session_start.end());
            expected.insert(expected.end(), session_end.begin(), session_end.end());
        }
        EXPECT_EQ(calls_of("vkeep-send"), expected);
    }
    const auto calls = calls_of("vkeep-send");
    EXPECT_EQ(calls.back(), "jack_client_close vkeep-send");
    EXPECT_EQ(count_of(calls, "jack_client_close vkeep-send"), 1);
    EXPECT_THAT(fake_calls(), ::testing::Not(::testing::Contains(HasSubstr("AFTER CLOSE"))));
}

// A kept client that cannot be activated again (its server went away in between) is closed,
// and the session goes on with a new one.
TEST(CaptureWithFakeJack, AKeptClientThatFailsToActivateIsReplacedByANewOne) {
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR, {{"VELMOR_FAKE_JACK_ACTIVATE", "0,-1,0"}})) return;
    (void)test::log_lines();

    CaptureKeeper keeper;
    const CaptureOptions options{.autoconnect = kQuickWiring.autoconnect, .keeper = &keeper};
    {
        auto first = open_capture("vgone", 1, 64, "no-sink", options);
        ASSERT_TRUE(first) << first.error().joined();
        ASSERT_TRUE(test::wait_for_message("autoconnect: gave up after 30 s", 10s));
    }
    test::log_lines().clear();
    auto second = open_capture("vgone", 1, 64, "no-sink", options);
    ASSERT_TRUE(second) << second.error().joined();
    ASSERT_TRUE(test::wait_for_message("autoconnect: gave up after 30 s", 10s));
    const auto messages = test::log_messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_THAT(messages[0], StartsWith("jack client 'vgone-send' reused (sample_rate=44100 buffer=256)"));
    EXPECT_THAT(messages[1], StartsWith("jack client 'vgone-send' opened (sample_rate=44100 buffer=256"));
    const auto calls = calls_of("vgone-send");
    EXPECT_EQ(count_of(calls, "jack_client_open vgone-send"), 2);
    EXPECT_EQ(count_of(calls, "jack_activate vgone-send"), 3);
    const auto failed = std::find(calls.begin(), calls.end(), "jack_client_close vgone-send");
    ASSERT_NE(failed, calls.end());
    EXPECT_EQ(*(failed - 1), "jack_activate vgone-send");
    EXPECT_EQ(*(failed + 1), "jack_client_open vgone-send");
}

TEST(CaptureWithFakeJack, ALibraryLackingAFunctionFailsEveryOpenWithTheLibraryError) {
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_INCOMPLETE_DIR)) return;
    (void)test::log_lines();

    auto capture = open_capture("vlack", 1, 64, "no-sink", kQuickWiring);
    ASSERT_FALSE(capture);
    const auto messages = capture.error().messages();
    ASSERT_EQ(messages.size(), 2u) << capture.error().joined();
    EXPECT_EQ(messages[0], kOpenContext);
    // The loader's words for the first function it could not find.
    EXPECT_THAT(messages[1], StartsWith("library error "));
    EXPECT_THAT(messages[1], HasSubstr("libjack.so.0: undefined symbol: jack_set_xrun_callback"));
    // Nothing was opened, and the library stays unusable: the next open fails the same way
    // without loading it again.
    auto again = open_capture("vlack", 1, 64, "no-sink", kQuickWiring);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().joined(), capture.error().joined());
    EXPECT_TRUE(fake_calls().empty()) << ::testing::PrintToString(fake_calls());
    EXPECT_EQ(test::count_messages("Loading jack from libjack.so.0."), 1);
}

}  // namespace
}  // namespace velmor::capture
