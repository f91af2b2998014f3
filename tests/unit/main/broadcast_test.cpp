// The broadcast run's loop (attempts, back-off, Ctrl-C at each stage, the orderly end) with a
// clock that moves only when the run waits, and the order of one session's steps against a
// loopback UDP peer standing in for the mixer.

#include "main/broadcast.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "manual_clock.hpp"
#include "proc_info.hpp"
#include "udp_peer.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---------------------------------------------------------------------------------------
// The loop of sessions

TEST(BackoffTest, DoublesAfterShortSessionsUpTo30sAndResetsAfterLongOnes) {
    struct Case {
        int current;
        util::Duration length;
        int next;
    };
    const Case cases[] = {
        {1, 0s, 2}, {2, 1s, 4}, {4, 3s, 8}, {8, 9s, 16}, {16, 9999ms, 30}, {30, 2s, 30},
        {30, 10s, 1}, {4, 10s, 1}, {1, 10s, 1}, {16, 1h, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}s after {}ms", c.current, std::chrono::duration_cast<std::chrono::milliseconds>(c.length).count()));
        EXPECT_EQ(next_backoff(std::chrono::seconds(c.current), c.length), std::chrono::seconds(c.next));
    }
}

// One scripted session: how long it takes and how it ends.
struct Script {
    util::Duration length = 1s;
    std::vector<std::string> error;  // empty: ended
    bool ctrl_c = false;             // Ctrl-C arrives during the session
    bool stop = false;               // ...and is seen right after acceptance
    bool restart = false;            // the mixer came back after an outage
    bool outgrown = false;           // the JACK period outgrew the rings
};

Script failed_after(util::Duration length, std::vector<std::string> error) {
    return {length, std::move(error), false, false, false};
}

Script restart_after(util::Duration length) { return {length, {}, false, false, true}; }

Script outgrown_after(util::Duration length) { return {length, {}, false, false, false, true}; }

const std::vector<std::string> kNoJack = {"opening JACK client (is the JACK server running?)",
                                          "client error, status is ClientStatus(FAILURE | SERVER_FAILED)"};

class FakeRun final : public RunWorld {
public:
    std::vector<std::string> events;
    std::deque<Script> sessions;
    std::vector<util::Duration> waits;  // from the end of a session to the start of the next
    bool fail_install = false, fail_load = false, fail_resolve = false, ctrl_c_in_resolve = false;
    test::ManualClock time;
    std::function<void()> ctrl_c;

    util::Result<void> install_ctrl_c(std::function<void()> callback) override {
        events.push_back("install ctrl-c");
        if (fail_install) return util::fail("no signal for you");
        ctrl_c = std::move(callback);
        return {};
    }
    util::Result<void> load_null_sink(std::string_view name, std::uint8_t channels) override {
        events.push_back(fmt::format("load {} {}", name, channels));
        if (fail_load) return util::fail(util::Error("Connection refused").context("pactl load-module failed: x"));
        return {};
    }
    void release_null_sink() override {
        const auto messages = test::log_messages();
        events.push_back("release after " + (messages.empty() ? std::string("nothing") : messages.back()));
    }
    util::Result<net::SocketAddress> resolve_server(std::string_view server) override {
        events.push_back(fmt::format("resolve {}", server));
        if (ctrl_c_in_resolve) ctrl_c();
        if (fail_resolve) return util::fail(util::Error("Name or service not known").context("resolving nowhere:1"));
        return net::SocketAddress{};
    }
    SessionOutcome run_session(const net::SocketAddress&, const util::ShutdownFlag&) override {
        if (last_end_) waits.push_back(time.now() - *last_end_);
        events.push_back("session");
        Script s;
        if (!sessions.empty()) {
            s = sessions.front();
            sessions.pop_front();
        } else {
            s.ctrl_c = true;  // the script ran out: stop the run
        }
        time.advance(s.length);
        if (s.ctrl_c) ctrl_c();
        last_end_ = time.now();
        if (s.stop) return SessionOutcome::stop();
        if (s.restart) return SessionOutcome::mixer_restarted();
        if (s.outgrown) return SessionOutcome::capture_outgrown();
        if (s.error.empty()) return SessionOutcome::ended();
        util::Error e(s.error.back());
        for (auto it = s.error.rbegin() + 1; it != s.error.rend(); ++it) e = std::move(e).context(*it);
        return SessionOutcome::failed(std::move(e));
    }
    util::Clock& clock() override { return time; }
    void waiting(std::chrono::seconds backoff) override { announced.push_back(backoff); }
    std::vector<std::chrono::seconds> announced;  // what waiting() was told

private:
    std::optional<util::Instant> last_end_;
};

BroadcastOptions options(bool no_sink = false) {
    BroadcastOptions o;
    o.server = "mixer.example:5005";
    o.sender = "studio";
    o.sink = "studio-sink";
    o.channels = 2;
    o.no_sink = no_sink;
    return o;
}

class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override { test::log_lines().clear(); }
    static std::vector<std::string> messages_with(std::string_view text) {
        std::vector<std::string> out;
        for (const auto& m : test::log_messages())
            if (m.find(text) != std::string::npos) out.push_back(m);
        return out;
    }
};

struct BackoffCase {
    const char* name;
    std::vector<Script> sessions;
    std::vector<int> waits;  // seconds, one per "reconnect attempt" line
};

TEST_F(RunLoopTest, WaitsBetweenSessionsFollowTheBackoffRule) {
    const Script restart = restart_after(20s);
    const BackoffCase cases[] = {
        {"no JACK server", std::vector<Script>(7, failed_after(1s, kNoJack)), {2, 4, 8, 16, 30, 30, 30}},
        {"long sessions",
         {failed_after(2s, kNoJack), failed_after(1s, kNoJack), Script{12s, {}, false, false, false},
          failed_after(10s, {"register failed after 5 attempts"}), failed_after(9999ms, kNoJack)},
         {2, 4, 1, 1, 2}},
        {"mixer restart", {failed_after(1s, kNoJack), failed_after(1s, kNoJack), restart, failed_after(1s, kNoJack)},
         {2, 4, 1, 2}},
        {"a short restart resets too", {failed_after(1s, kNoJack), failed_after(1s, kNoJack),
                                        restart_after(100ms)}, {2, 4, 1}},
        // The sender has warned; the run only opens the next session after the first wait.
        {"period outgrew the rings", {failed_after(1s, kNoJack), failed_after(1s, kNoJack),
                                      outgrown_after(100ms), failed_after(1s, kNoJack)}, {2, 4, 1, 2}},
    };
    for (const BackoffCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::log_lines().clear();
        FakeRun run;
        run.sessions.assign(c.sessions.begin(), c.sessions.end());
        ASSERT_TRUE(run_broadcast(options(), run));

        std::vector<std::string> expected_lines;
        std::vector<util::Duration> expected_waits;
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            expected_lines.push_back(fmt::format("reconnect attempt {} in {}s", i + 2, c.waits[i]));
            expected_waits.push_back(std::chrono::seconds(c.waits[i]));
        }
        EXPECT_THAT(messages_with("reconnect attempt"), ElementsAreArray(expected_lines));
        // The 100-ms slices land exactly on whole seconds with this clock.
        EXPECT_THAT(run.waits, ElementsAreArray(expected_waits));
        // Each wait is announced (to the service manager) before it starts, with its length.
        EXPECT_THAT(run.announced, ElementsAreArray(expected_waits));
    }
}

TEST_F(RunLoopTest, LogsSessionErrorsAndRestartsAndEndsWithByeThenTheUnload) {
    FakeRun run;
    run.sessions = {failed_after(1s, kNoJack), restart_after(30s)};
    ASSERT_TRUE(run_broadcast(options(), run));

    EXPECT_THAT(test::log_messages(),
                ElementsAre("session error: opening JACK client (is the JACK server running?): client error, status "
                            "is ClientStatus(FAILURE | SERVER_FAILED)",
                            "reconnect attempt 2 in 2s", "re-registering with restarted mixer",
                            "reconnect attempt 3 in 1s", "Ctrl-C received, shutting down", "bye"));
    EXPECT_THAT(run.events, ElementsAre("install ctrl-c", "load studio-sink 2", "resolve mixer.example:5005",
                                        "session", "session", "session", "release after bye"));
    // The restart is no session error.
    EXPECT_EQ(test::log_lines().lines()[0].substr(22, 5), "WARN ");
    EXPECT_EQ(test::log_lines().lines()[2].substr(22, 5), "INFO ");
}

TEST_F(RunLoopTest, CtrlCDuringTheWaitEndsTheRunWithinOneSlice) {
    FakeRun run;
    run.sessions = {failed_after(1s, kNoJack), failed_after(1s, kNoJack)};
    util::Duration pressed_at{};
    run.time.on_sleep([&](std::chrono::nanoseconds t) {
        // Sessions at 0-1 s and 3-4 s; Ctrl-C 0.55 s into the 4-s wait after the second.
        if (t >= 4550ms && pressed_at == util::Duration{} && run.events.size() == 5) {
            pressed_at = t;
            run.ctrl_c();
        }
    });
    ASSERT_TRUE(run_broadcast(options(), run));

    EXPECT_THAT(run.events, ElementsAre("install ctrl-c", "load studio-sink 2", "resolve mixer.example:5005",
                                        "session", "session", "release after bye"));
    ASSERT_NE(pressed_at, util::Duration{});
    EXPECT_LE(run.time.elapsed() - pressed_at, 100ms);
    EXPECT_THAT(messages_with("reconnect attempt"), ElementsAre("reconnect attempt 2 in 2s", "reconnect attempt 3 in 4s"));
}

TEST_F(RunLoopTest, EachWayOfSeeingCtrlCEndsTheRunWithByeAndTheUnload) {
    struct Case {
        const char* name;
        Script session;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"during the registration",
         {2s, {"shutdown requested during register"}, true, false},
         {"Ctrl-C received, shutting down", "session error: shutdown requested during register", "bye"}},
        {"right after acceptance", {500ms, {}, true, true}, {"Ctrl-C received, shutting down", "bye"}},
        {"while streaming", {60s, {}, true, false}, {"Ctrl-C received, shutting down", "bye"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::log_lines().clear();
        FakeRun run;
        run.sessions = {c.session};
        ASSERT_TRUE(run_broadcast(options(), run));
        EXPECT_THAT(test::log_messages(), ElementsAreArray(c.expected));
        EXPECT_THAT(run.events, ElementsAre("install ctrl-c", "load studio-sink 2", "resolve mixer.example:5005",
                                            "session", "release after bye"));
    }
}

TEST_F(RunLoopTest, CtrlCDuringTheResolutionEndsWithoutASession) {
    FakeRun run;
    run.ctrl_c_in_resolve = true;
    ASSERT_TRUE(run_broadcast(options(), run));
    EXPECT_THAT(run.events, ElementsAre("install ctrl-c", "load studio-sink 2", "resolve mixer.example:5005",
                                        "release after bye"));
}

TEST_F(RunLoopTest, ASecondCtrlCOnlyLogsAgain) {
    FakeRun run;
    run.sessions = {Script{3s, {}, true, false}};
    ASSERT_TRUE(run_broadcast(options(), run));
    run.ctrl_c();
    EXPECT_THAT(test::log_messages(),
                ElementsAre("Ctrl-C received, shutting down", "bye", "Ctrl-C received, shutting down"));
}

TEST_F(RunLoopTest, AttemptNumbersKeepGrowingOverSuccessfulSessions) {
    FakeRun run;
    run.sessions = {Script{20s, {}, false, false}, Script{30s, {}, false, false}, failed_after(1s, kNoJack),
                    Script{11s, {}, false, false}};
    ASSERT_TRUE(run_broadcast(options(), run));
    EXPECT_THAT(messages_with("reconnect attempt"),
                ElementsAre("reconnect attempt 2 in 1s", "reconnect attempt 3 in 1s", "reconnect attempt 4 in 2s",
                            "reconnect attempt 5 in 1s"));
}

TEST_F(RunLoopTest, SetUpFailuresEndTheRunAndReleaseWhatWasLoaded) {
    struct Case {
        const char* name;
        bool install, load, resolve, no_sink;
        const char* error;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"ctrl-c", true, false, false, false, "installing ctrl-c handler: no signal for you", {"install ctrl-c"}},
        {"sink", false, true, false, false,
         "loading PipeWire null-sink: pactl load-module failed: x: Connection refused",
         {"install ctrl-c", "load studio-sink 2"}},
        {"resolution", false, false, true, false, "resolving nowhere:1: Name or service not known",
         {"install ctrl-c", "load studio-sink 2", "resolve mixer.example:5005", "release after nothing"}},
        {"resolution without sink", false, false, true, true, "resolving nowhere:1: Name or service not known",
         {"install ctrl-c", "resolve mixer.example:5005"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::log_lines().clear();
        FakeRun run;
        run.fail_install = c.install;
        run.fail_load = c.load;
        run.fail_resolve = c.resolve;
        const auto result = run_broadcast(options(c.no_sink), run);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().joined(), c.error);
        EXPECT_THAT(run.events, ElementsAreArray(c.events));
        EXPECT_EQ(test::count_messages("bye"), 0);
    }
}

TEST_F(RunLoopTest, WithoutSinkNothingIsLoadedOrReleased) {
    FakeRun run;
    run.sessions = {Script{3s, {}, true, false}};
    ASSERT_TRUE(run_broadcast(options(true), run));
    EXPECT_THAT(run.events, ElementsAre("install ctrl-c", "resolve mixer.example:5005", "session"));
}

// ---------------------------------------------------------------------------------------
// One session's steps, with a loopback peer as the mixer and rings the test makes

class FakeCapture final : public SessionCapture {
public:
    FakeCapture(std::uint8_t channels, std::uint32_t rate, capture::CaptureWatch watch, int link_fd,
                std::vector<std::string>& events)
        : rate_(rate), watch_(std::move(watch)), link_fd_(link_fd), events_(events),
          ring_full_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
        for (std::uint8_t c = 0; c < channels; ++c) consumers_.push_back(capture::make_sample_ring(64).second);
    }
    ~FakeCapture() override {
        events_.push_back(::fcntl(link_fd_, F_GETFD) >= 0 ? "capture released, link open" : "capture released, link closed");
    }
    std::uint32_t sample_rate() const override { return rate_; }
    capture::RingFullCounter ring_full() const override { return ring_full_; }
    capture::CaptureWatch watch() const override { return watch_; }
    std::vector<capture::SampleConsumer> take_consumers() override {
        events_.push_back("take consumers");
        return std::move(consumers_);
    }

private:
    std::uint32_t rate_;
    capture::CaptureWatch watch_;
    int link_fd_;
    std::vector<std::string>& events_;
    capture::RingFullCounter ring_full_;
    std::vector<capture::SampleConsumer> consumers_;
};

class FakeSession final : public SessionWorld {
public:
    test::UdpPeer mixer;
    std::vector<std::string> events;
    int link_fd = -1;
    util::Result<net::AcceptInfo> accept = net::AcceptInfo{0xabcdef01, 48000, 2, 32, 1};
    bool ctrl_c_in_register = false;
    bool mixer_port_closes = false;
    std::optional<util::Error> capture_error;
    std::uint32_t capture_rate = 48000;
    capture::CaptureWatch watch;
    util::ShutdownFlag shutdown;

    util::Result<util::Fd> open_socket(const net::SocketAddress&) override {
        events.push_back("open socket");
        util::Fd fd = test::connected_socket(mixer.port());
        link_fd = fd.get();
        return fd;
    }
    util::Result<net::AcceptInfo> register_with_mixer(int fd, std::string_view sender, std::uint8_t channels,
                                                      const util::ShutdownFlag&) override {
        events.push_back(fmt::format("register {} {} on the link: {}", sender, channels, fd == link_fd));
        if (ctrl_c_in_register) shutdown.set();
        return accept;
    }
    util::Result<std::unique_ptr<SessionCapture>> open_capture(std::string_view sender, std::uint8_t channels,
                                                               std::uint16_t frames, std::string_view sink) override {
        events.push_back(fmt::format("open capture {} {} {} {}", sender, channels, frames, sink));
        if (capture_error) return util::fail(*capture_error);
        helper_ = std::thread([this] {
            if (mixer_port_closes) {
                // The mixer's port closes while streaming. Its ICMP answers fail every other
                // send, and the send after a failed one succeeds: to the sender, a mixer that
                // restarted. Ctrl-C only if the session has not ended within 3 s.
                std::this_thread::sleep_for(50ms);
                mixer.close();
                for (int i = 0; i < 300 && !session_over_; ++i) std::this_thread::sleep_for(10ms);
            } else {
                // Ctrl-C a little later, while streaming.
                std::this_thread::sleep_for(150ms);
            }
            shutdown.set();
        });
        return std::make_unique<FakeCapture>(channels, capture_rate, watch, link_fd, events);
    }
    /// Ends the helper thread of open_capture; call before looking at `mixer`.
    void finish() {
        session_over_ = true;
        if (helper_.joinable()) helper_.join();
    }
    stream::SessionSettings session_settings() override {
        stream::SessionSettings s;
        s.timing.link.heartbeat_period = 100ms;
        s.timing.link.poll = 10ms;
        s.timing.link.rx_timeout = 50ms;
        s.timing.send.wait_limit = 5ms;
        s.timing.send.poll = 200us;
        return s;
    }
    ~FakeSession() override { finish(); }

private:
    std::thread helper_;
    std::atomic<bool> session_over_{false};
};

struct SessionCase {
    const char* name;
    std::function<void(FakeSession&)> arrange;
    SessionOutcome::Kind kind;
    const char* error;  // joined, for failed
    bool capture_tried;
    std::size_t byes;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class RunSessionTest : public ::testing::TestWithParam<SessionCase> {
protected:
    void SetUp() override { test::log_lines().clear(); }
};

TEST_P(RunSessionTest, StepsHappenInOrderAndEachFailureReleasesWhatCameBefore) {
    const SessionCase& c = GetParam();
    FakeSession world;
    c.arrange(world);
    const SessionOutcome outcome = run_session(options(), net::SocketAddress{}, world.shutdown, world);
    world.finish();

    EXPECT_EQ(outcome.kind, c.kind);
    if (c.kind == SessionOutcome::Kind::failed) {
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(outcome.error->joined(), c.error);
    }
    ASSERT_GE(world.events.size(), 2u);
    EXPECT_EQ(world.events[0], "open socket");
    EXPECT_EQ(world.events[1], "register studio 2 on the link: true");
    const bool opened = std::count(world.events.begin(), world.events.end(), "open capture studio 2 32 studio-sink") == 1;
    EXPECT_EQ(opened, c.capture_tried);
    // The link is closed on every way out, after the capture was released.
    EXPECT_EQ(::fcntl(world.link_fd, F_GETFD), -1);
    const auto got = world.mixer.drain(100ms);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const test::Datagram& d) { return d[0] == net::tag::BYE; }),
              static_cast<long>(c.byes));
}

INSTANTIATE_TEST_SUITE_P(
    EachEnd, RunSessionTest,
    ::testing::Values(
        SessionCase{"registration_fails",
                    [](FakeSession& s) { s.accept = util::fail("register failed after 5 attempts"); },
                    SessionOutcome::Kind::failed, "register failed after 5 attempts", false, 0},
        SessionCase{"ctrl_c_during_registration", [](FakeSession& s) { s.ctrl_c_in_register = true; },
                    SessionOutcome::Kind::stop, "", false, 0},
        SessionCase{"zero_frames", [](FakeSession& s) { s.accept->frames_per_packet = 0; },
                    SessionOutcome::Kind::failed, "mixer announced 0 frames per packet", false, 0},
        SessionCase{"packet_too_large", [](FakeSession& s) { s.accept->frames_per_packet = 16384; },
                    SessionOutcome::Kind::failed,
                    "AUDIO packet of 65546 bytes (2 channels x 16384 frames per packet) exceeds the largest IPv4 UDP "
                    "datagram of 65507 bytes",
                    false, 0},
        SessionCase{"no_jack",
                    [](FakeSession& s) {
                        s.capture_error = util::Error("client error, status is ClientStatus(FAILURE | SERVER_FAILED)")
                                              .context("opening JACK client (is the JACK server running?)");
                    },
                    SessionOutcome::Kind::failed,
                    "opening JACK client (is the JACK server running?): client error, status is "
                    "ClientStatus(FAILURE | SERVER_FAILED)",
                    true, 0},
        SessionCase{"streams_until_ctrl_c", [](FakeSession&) {}, SessionOutcome::Kind::ended, "", true, 1},
        SessionCase{"mixer_port_closes", [](FakeSession& s) { s.mixer_port_closes = true; },
                    SessionOutcome::Kind::mixer_restarted, "", true, 0},
        SessionCase{"period_outgrows_the_rings",
                    [](FakeSession& s) {
                        s.watch = {.ring_capacity = 64,
                                   .period = std::make_shared<std::atomic<std::uint32_t>>(256),
                                   .sample_rate = 48000};
                    },
                    SessionOutcome::Kind::capture_outgrown, "", true, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RunSessionOrderTest, ReleasesTheCaptureBeforeTheLinkAndWarnsAboutARateMismatch) {
    test::log_lines().clear();
    FakeSession world;
    world.capture_rate = 44100;
    const SessionOutcome outcome = run_session(options(), net::SocketAddress{}, world.shutdown, world);
    world.finish();
    EXPECT_EQ(outcome.kind, SessionOutcome::Kind::ended);
    EXPECT_THAT(world.events, ElementsAre("open socket", "register studio 2 on the link: true",
                                          "open capture studio 2 32 studio-sink", "take consumers",
                                          "capture released, link open"));
    EXPECT_THAT(test::log_messages(),
                ElementsAre("sample rate mismatch: local JACK = 44100 Hz, server = 48000 Hz — audio will be pitched"));
    for (const char* name : {"heartbeat", "rx-drain", "stats"}) EXPECT_EQ(test::count_threads_named(name), 0) << name;
}

}  // namespace
}  // namespace velmor::app
