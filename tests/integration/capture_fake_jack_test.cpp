// The capture's failures that no real JACK server shows on demand, against a stand-in
// libjack.so.0 (tests/support/fake_libjack.cpp) that records the calls it gets: an activation
// or a deactivation that fails, a library that lacks a function, xruns, a server that accepts
// a connection and makes no link, a wiring client that lost its server unnoticed. libjack.so.0
// is chosen by LD_LIBRARY_PATH when it is first loaded, so each test runs in a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capture/autoconnect.hpp"
#include "capture/capture_client.hpp"
#include "capture/jack_api.hpp"
#include "in_child.hpp"
#include "log_lines.hpp"
#include "loop_steps.hpp"

namespace velmor::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kOpenContext = "opening JACK client (is the JACK server running?)";
constexpr AutoconnectTiming kQuickWiring{.interval = 10ms, .max_passes = 3, .settle = 30ms};
const std::string kGaveUp = "autoconnect: gave up after 30 s, some channels may be silent";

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

util::EventLoop make_loop() {
    auto loop = util::EventLoop::create();
    if (!loop) std::abort();
    return std::move(*loop);
}

// A client of the stand-in with output ports "{name}:monitor_AUX{i}", as a null sink shows.
std::unique_ptr<JackClientHandle> open_sink(const std::string& name, int channels) {
    auto opened = JackClientHandle::open(name);
    if (!opened || !opened->handle) {
        ADD_FAILURE() << "cannot open " << name;
        return nullptr;
    }
    for (int i = 0; i < channels; ++i) {
        const std::string port = "monitor_AUX" + std::to_string(i);
        EXPECT_NE(opened->api->port_register(opened->handle->get(), port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                             JackPortIsOutput, 0),
                  nullptr);
    }
    return std::move(opened->handle);
}

struct ActivationCase {
    const char* results;  // of jack_activate, in turn
    bool started;
    long opens;
};

void PrintTo(const ActivationCase& c, std::ostream* os) { *os << "jack_activate gives " << c.results; }

class CaptureActivationWithFakeJack : public ::testing::TestWithParam<ActivationCase> {};

// Sessions are retried for ever: a client left open after a failed activation would pile up in
// the graph. It is closed at once, and a new one gets one more try.
TEST_P(CaptureActivationWithFakeJack, AClientThatFailsToActivateIsClosedAndANewOneTriedOnce) {
    const ActivationCase c = GetParam();
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR, {{"VELMOR_FAKE_JACK_ACTIVATE", c.results}})) return;
    (void)test::log_lines();

    Capture capture("vact", 2);
    {
        auto session = capture.start_session(64);
        ASSERT_EQ(session.has_value(), c.started);
        if (!c.started) {
            EXPECT_THAT(session.error().messages(), ElementsAre("jack activate: ClientActivationError"));
        }
        EXPECT_EQ(test::count_messages("jack client 'vact-send' opened"), c.opens);
    }
    const auto calls = calls_of("vact-send");
    EXPECT_EQ(count_of(calls, "jack_client_open vact-send"), c.opens) << ::testing::PrintToString(calls);
    EXPECT_EQ(count_of(calls, "jack_client_close vact-send"), c.started ? c.opens - 1 : c.opens);
    // Every failed activation is followed by the close of its client, and that client is never
    // used again; only the client that ran is deactivated, at the session's end.
    std::vector<std::size_t> activations;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == "jack_activate vact-send") activations.push_back(i);
    }
    ASSERT_EQ(static_cast<long>(activations.size()), c.opens) << ::testing::PrintToString(calls);
    if (c.started) activations.pop_back();
    for (const std::size_t i : activations) {
        ASSERT_LT(i + 1, calls.size());
        EXPECT_EQ(calls[i + 1], "jack_client_close vact-send") << ::testing::PrintToString(calls);
    }
    EXPECT_EQ(count_of(calls, "jack_deactivate vact-send"), c.started ? 1 : 0);
    EXPECT_THAT(fake_calls(), ::testing::Not(::testing::Contains(HasSubstr("AFTER CLOSE"))));
    // The lock is free again: the next session's open is not blocked.
    std::unique_lock lock(jack_client_lock(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
}

INSTANTIATE_TEST_SUITE_P(Activation, CaptureActivationWithFakeJack,
                         ::testing::Values(ActivationCase{"-1", false, 2}, ActivationCase{"-1,0", true, 2}),
                         [](const auto& p) { return std::string(p.param.started ? "SecondClientStarts" : "BothFail"); });

struct ReleaseCase {
    const char* deactivate_result;
    std::vector<std::string> end;  // the calls on the client at the session's end
    const char* next_session;      // what the next session's log line says of the client
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << "jack_deactivate gives " << c.deactivate_result; }

class CaptureReleaseWithFakeJack : public ::testing::TestWithParam<ReleaseCase> {};

// The session's end deactivates the client and only then takes the process callback away; a
// client that cannot be deactivated is closed at once (closing stops its callbacks), and the
// next session opens a new one.
TEST_P(CaptureReleaseWithFakeJack, TheSessionEndDeactivatesOrElseCloses) {
    const ReleaseCase c = GetParam();
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR, {{"VELMOR_FAKE_JACK_DEACTIVATE", c.deactivate_result}})) return;
    (void)test::log_lines();

    Capture capture("vrel", 1);
    {
        auto session = capture.start_session(64);
        ASSERT_TRUE(session) << session.error().joined();
    }
    auto calls = calls_of("vrel-send");
    const auto activated = std::find(calls.begin(), calls.end(), "jack_activate vrel-send");
    ASSERT_NE(activated, calls.end()) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::vector<std::string>(activated + 1, calls.end()), c.end);

    test::log_lines().clear();
    auto next = capture.start_session(64);
    ASSERT_TRUE(next) << next.error().joined();
    EXPECT_EQ(test::count_messages(c.next_session), 1) << ::testing::PrintToString(test::log_messages());
    EXPECT_THAT(fake_calls(), ::testing::Not(::testing::Contains(HasSubstr("AFTER CLOSE"))));
}

INSTANTIATE_TEST_SUITE_P(
    Deactivation, CaptureReleaseWithFakeJack,
    ::testing::Values(ReleaseCase{"0", {"jack_deactivate vrel-send", "jack_set_process_callback vrel-send cleared"},
                                  "jack client 'vrel-send' reused (sample_rate=44100 buffer=256)"},
                      ReleaseCase{"-1", {"jack_deactivate vrel-send", "jack_client_close vrel-send"},
                                  "jack client 'vrel-send' opened (sample_rate=44100 buffer=256"}),
    [](const auto& p) { return std::string(p.param.deactivate_result[0] == '0' ? "Succeeds" : "Fails"); });

// One capture client and one wiring client serve every session of the run: the capture client
// gets its notification callbacks once, each session activates it with a process callback of
// its own and deactivates it, and each is closed once, by its owner.
TEST(CaptureWithFakeJack, OneClientAndOneWiringClientServeEverySession) {
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR)) return;
    (void)test::log_lines();

    std::vector<std::string> expected{"jack_client_open vkeep-send",
                                      "jack_port_register vkeep-send in_1",
                                      "jack_port_register vkeep-send in_2",
                                      "jack_set_thread_init_callback vkeep-send set",
                                      "jack_on_info_shutdown vkeep-send",
                                      "jack_set_xrun_callback vkeep-send"};
    {
        auto loop = make_loop();
        Capture capture("vkeep", 2);
        Wiring wiring(loop, kQuickWiring);
        std::optional<CaptureSession> session;
        std::vector<test::LoopStep> steps;
        for (int n = 0; n < 2; ++n) {
            steps.push_back({"session " + std::to_string(n), [] { return true; }, [&] {
                                 session.reset();
                                 auto started = capture.start_session(64);
                                 ASSERT_TRUE(started) << started.error().joined();
                                 session.emplace(std::move(*started));
                                 wiring.start(capture.client_name(), "no-sink", 2);
                             }});
            steps.push_back({"the wiring gives up", [&] { return !wiring.running(); }});
            expected.insert(expected.end(), {"jack_set_process_callback vkeep-send set", "jack_activate vkeep-send",
                                             "jack_deactivate vkeep-send",
                                             "jack_set_process_callback vkeep-send cleared"});
        }
        steps.push_back({"end", [] { return true; }, [&] { session.reset(); }});
        ASSERT_TRUE(test::run_steps(loop, std::move(steps), 10s));
        EXPECT_EQ(calls_of("vkeep-send"), expected);
        EXPECT_EQ(test::count_messages(kGaveUp), 2);
        EXPECT_EQ(count_of(calls_of("vkeep-send-wire"), "jack_client_open vkeep-send-wire"), 1);
    }
    EXPECT_EQ(calls_of("vkeep-send").back(), "jack_client_close vkeep-send");
    EXPECT_EQ(count_of(calls_of("vkeep-send"), "jack_client_close vkeep-send"), 1);
    EXPECT_EQ(count_of(calls_of("vkeep-send-wire"), "jack_client_close vkeep-send-wire"), 1);
    EXPECT_THAT(fake_calls(), ::testing::Not(::testing::Contains(HasSubstr("AFTER CLOSE"))));
}

// A kept client that cannot be activated again (its server went away in between, unnoticed)
// is closed, and the session goes on with a new one.
TEST(CaptureWithFakeJack, AKeptClientThatFailsToActivateIsReplacedByANewOne) {
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR, {{"VELMOR_FAKE_JACK_ACTIVATE", "0,-1,0"}})) return;
    (void)test::log_lines();

    Capture capture("vgone", 1);
    ASSERT_TRUE(capture.start_session(64));
    test::log_lines().clear();
    auto second = capture.start_session(64);
    ASSERT_TRUE(second) << second.error().joined();
    const auto messages = test::log_messages();
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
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

// The xrun callback runs on the real-time thread: it only counts, and the loop takes the count
// and writes the lines. Xruns of a client closed meanwhile still count.
TEST(CaptureWithFakeJack, XrunsAreCountedForTheLoopAndNeverLoggedByTheCallback) {
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR,
                                 {{"VELMOR_FAKE_JACK_XRUNS", "3"}, {"VELMOR_FAKE_JACK_DEACTIVATE", "0,-1,0"}})) {
        return;
    }
    (void)test::log_lines();

    Capture capture("vcount", 1);
    EXPECT_EQ(capture.take_xruns(), 0u);
    {
        auto session = capture.start_session(64);
        ASSERT_TRUE(session) << session.error().joined();
        EXPECT_EQ(capture.take_xruns(), 3u);
        EXPECT_EQ(capture.take_xruns(), 0u);
    }
    {
        auto session = capture.start_session(64);
        ASSERT_TRUE(session) << session.error().joined();
    }
    // That session's deactivation failed, so its client was closed with 3 xruns not yet taken.
    EXPECT_EQ(count_of(calls_of("vcount-send"), "jack_client_close vcount-send"), 1);
    EXPECT_EQ(capture.take_xruns(), 3u);
    {
        auto session = capture.start_session(64);
        ASSERT_TRUE(session) << session.error().joined();
        EXPECT_EQ(capture.take_xruns(), 3u);
    }
    EXPECT_EQ(test::count_messages("xrun"), 0) << ::testing::PrintToString(test::log_messages());
}

struct WiringCase {
    const char* name;
    test::EnvOverrides env;
    bool linked;
    long wiring_clients;  // opened for the session
};

void PrintTo(const WiringCase& c, std::ostream* os) { *os << c.name; }

class WiringWithFakeJack : public ::testing::TestWithParam<WiringCase> {};

// The wiring connects through a client of its own and counts a link as made only once the
// server shows it: a server that accepts the connection and makes no link gets a warning every
// pass that finds it missing, and the wiring gives up after its passes. A wiring client that
// sees none of the capture client's ports has lost its server unnoticed, and is opened again.
TEST_P(WiringWithFakeJack, LinksAreMadeThroughTheWiringClientAndConfirmed) {
    const WiringCase& c = GetParam();
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_DIR, c.env)) return;
    (void)test::log_lines();

    const auto sink = open_sink("vwsink", 2);
    auto loop = make_loop();
    Capture capture("vw", 2);
    auto session = capture.start_session(64);
    ASSERT_TRUE(session) << session.error().joined();
    Wiring wiring(loop, {.interval = 10ms, .max_passes = 50, .settle = 30ms});
    wiring.start(capture.client_name(), "vwsink", 2);
    ASSERT_TRUE(test::run_steps(loop, {{"the wiring ends", [&] { return !wiring.running(); }}}, 10s));
    EXPECT_EQ(wiring.wired(), c.linked);

    const auto messages = test::log_messages();
    for (int i = 0; i < 2; ++i) {
        const std::string source = "vwsink:monitor_AUX" + std::to_string(i);
        const std::string destination = "vw-send:in_" + std::to_string(i + 1);
        EXPECT_EQ(test::count_messages("autoconnect: " + source + " → " + destination), c.linked ? 1 : 0)
            << ::testing::PrintToString(messages);
        const std::string refused = "autoconnect " + source + " → " + destination +
                                    ": PortConnectionError { source: \"" + source + "\", destination: \"" +
                                    destination +
                                    "\", code_or_message: Message(\"the server reported the link made, but the "
                                    "ports are not connected\") }";
        // Every pass but the first, which cannot know yet.
        EXPECT_EQ(test::count_messages(refused), c.linked ? 0 : 49) << ::testing::PrintToString(messages);
    }
    EXPECT_EQ(test::count_messages(kGaveUp), c.linked ? 0 : 1);
    EXPECT_EQ(count_of(calls_of("vw-send-wire"), "jack_client_open vw-send-wire"), c.wiring_clients);
    EXPECT_EQ(test::count_messages("autoconnect: the wiring client sees no port of 'vw-send', opening it again"),
              c.wiring_clients - 1);
    // The capture client never connects anything itself.
    for (const auto& call : fake_calls()) EXPECT_THAT(call, ::testing::Not(StartsWith("jack_connect vw-send ")));
    EXPECT_THAT(calls_of("vw-send-wire"), ::testing::Contains(StartsWith("jack_connect vw-send-wire ")));
}

INSTANTIATE_TEST_SUITE_P(
    Wiring, WiringWithFakeJack,
    ::testing::Values(WiringCase{"Linked", {}, true, 1},
                      WiringCase{"ServerMakesNoLink", {{"VELMOR_FAKE_JACK_CONNECT", "silent"}}, false, 1},
                      WiringCase{"WiringClientLostItsServer", {{"VELMOR_FAKE_JACK_BLIND", "vw-send-wire"}}, true, 2}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CaptureWithFakeJack, ALibraryLackingAFunctionFailsEveryOpenWithTheLibraryError) {
    if (!in_child_with_fake_jack(VELMOR_FAKE_JACK_INCOMPLETE_DIR)) return;
    (void)test::log_lines();

    Capture capture("vlack", 1);
    auto session = capture.start_session(64);
    ASSERT_FALSE(session);
    const auto messages = session.error().messages();
    ASSERT_EQ(messages.size(), 2u) << session.error().joined();
    EXPECT_EQ(messages[0], kOpenContext);
    // The loader's words for the first function it could not find.
    EXPECT_THAT(messages[1], StartsWith("library error "));
    EXPECT_THAT(messages[1], HasSubstr("libjack.so.0: undefined symbol: jack_set_xrun_callback"));
    // Nothing was opened, and the library stays unusable: the next open fails the same way
    // without loading it again.
    auto again = capture.start_session(64);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().joined(), session.error().joined());
    // The wiring says so too, and tries again at its next start.
    auto loop = make_loop();
    Wiring wiring(loop, kQuickWiring);
    for (int n = 1; n <= 2; ++n) {
        wiring.start(capture.client_name(), "no-sink", 1);
        EXPECT_FALSE(wiring.running());
        EXPECT_EQ(test::count_messages("autoconnect helper client failed: " + messages[1]), n);
    }
    EXPECT_TRUE(fake_calls().empty()) << ::testing::PrintToString(fake_calls());
    EXPECT_EQ(test::count_messages("Loading jack from libjack.so.0."), 1);
}

}  // namespace
}  // namespace velmor::capture
