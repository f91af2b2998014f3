// The broadcast run's loop (attempts, back-off, Ctrl-C at each stage, the orderly end) on a
// real control loop whose back-off seconds are short, and one session's steps against the test
// mixer as the mixer, with rings the test makes.

#include "main/broadcast.hpp"

#include <fcntl.h>
#include <signal.h>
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
#include "loop_driver.hpp"
#include "main/session.hpp"
#include "net/socket.hpp"
#include "proc_info.hpp"
#include "test-mixer/test_mixer.hpp"
#include "udp_peer.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// ---------------------------------------------------------------------------------------
// The loop of sessions

TEST(BackoffTest, DoublesAfterShortSessionsUpTo30sAndResetsAfterLongOnes) {
    // Each row gives the current back-off in seconds, the length of the session that just ended
    // and the back-off expected next. Rows below 10 s double the value and cap it at 30, so 16 s
    // after 9999 ms gives 30 rather than 32. Rows of 10 s or more reset it to 1, whatever the
    // current value.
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
        // Labels any failing row with its inputs, for example "16s after 9999ms", so one loop can
        // report each row separately.
        SCOPED_TRACE(fmt::format("{}s after {}ms", c.current, std::chrono::duration_cast<std::chrono::milliseconds>(c.length).count()));
        EXPECT_EQ(next_backoff(std::chrono::seconds(c.current), c.length), std::chrono::seconds(c.next));
    }
}

// ---------------------------------------------------------------------------------------
// The loop of sessions

// A second of the back-off, in these tests.
constexpr util::Duration kSecond = 20ms;

// One scripted session: how long it takes (in the run's seconds) and how it ends.
struct Script {
    // Counted in the run's seconds, not in real time: ScriptedSession scales it by kSecond, so 1s
    // here lasts 20 ms of test time.
    std::chrono::milliseconds length = 1s;
    std::vector<std::string> error;  // empty: ended
    bool ctrl_c = false;             // Ctrl-C arrives at the end of the session
    bool stop = false;               // ...and is seen right after acceptance
    bool restart = false;            // the mixer came back after an outage
    bool outgrown = false;           // the JACK period outgrew the rings
};

// The remaining flags stay false, so outcome_of reports this script as failed with the nested
// error built from the strings.
Script failed_after(std::chrono::milliseconds length, std::vector<std::string> error) {
    return {length, std::move(error), false, false, false};
}

// outcome_of checks restart before error, so this script ends as mixer_restarted with no session
// error.
Script restart_after(std::chrono::milliseconds length) { return {length, {}, false, false, true}; }

// The sixth initialiser sets outgrown; outcome_of reports it as capture_outgrown.
Script outgrown_after(std::chrono::milliseconds length) { return {length, {}, false, false, false, true}; }

// Outermost context first, innermost message last. outcome_of wraps them in that order, so the
// joined text reads "opening JACK client (...): client error, status is ...".
const std::vector<std::string> kNoJack = {"opening JACK client (is the JACK server running?)",
                                          "client error, status is ClientStatus(FAILURE | SERVER_FAILED)"};

// As the program's main does before any thread starts: SIGINT (and SIGCHLD) blocked in every
// thread, so that they wait for the run's signal source.
const bool kSignalsBlocked = [] {
    // Runs during static initialisation, before any test or thread starts, so every thread created
    // later inherits the blocked mask.
    util::block_signals({SIGINT, SIGCHLD});
    return true;
}();

// Ctrl-C as the terminal sends it.
void press_ctrl_c() { ::kill(::getpid(), SIGINT); }

// The checks run in a fixed order: stop wins over restart, restart over outgrown, and outgrown
// over an error. For kNoJack the last string becomes the base error and the first string becomes
// its context.
SessionOutcome outcome_of(const Script& s) {
    if (s.stop) return SessionOutcome::stop();
    if (s.restart) return SessionOutcome::mixer_restarted();
    if (s.outgrown) return SessionOutcome::capture_outgrown();
    if (s.error.empty()) return SessionOutcome::ended();
    util::Error e(s.error.back());
    // Starts one past the last string, so a single-string error gets no context. The empty case
    // has already returned ended.
    for (auto it = s.error.rbegin() + 1; it != s.error.rend(); ++it) e = std::move(e).context(*it);
    return SessionOutcome::failed(std::move(e));
}

// A session that ends as its script says, after its length; with Ctrl-C at its end it waits for
// the run to stop it and then reports.
class ScriptedSession final : public SessionHandle {
public:
    // The timer delay is kSecond times the script's milliseconds over 1000. For example, 15s gives
    // 20 ms × 15000 / 1000 = 300 ms, and 100ms gives 2 ms.
    ScriptedSession(util::EventLoop& loop, Script script, std::function<void(SessionOutcome)> ended,
                    std::vector<std::string>& events)
        : script_(std::move(script)), ended_(std::move(ended)), events_(events) {
        auto timer = loop.add_timer(kSecond * script_.length.count() / 1000, [this] {
                                        // With ctrl_c set, the session does not report on its own.
                                        // It raises SIGINT, waits for the run to call stop(), and
                                        // stop() reports.
                                        if (script_.ctrl_c) {
                                            press_ctrl_c();
                                        } else {
                                            report();
                                        }
                                    });
        EXPECT_TRUE(timer);
        // Held in timer_ for as long as the session object exists.
        timer_ = std::move(*timer);
    }
    // Records "stop" so tests can count how often the run stopped a session. In the shown cases it
    // is exactly once or not at all.
    void stop() override {
        events_.push_back("stop");
        report();
    }

private:
    // std::exchange empties ended_ on the first call. Whichever of the timer or stop() comes first
    // reports, and a later call finds null and does nothing.
    void report() {
        if (auto call = std::exchange(ended_, nullptr)) call(outcome_of(script_));
    }
    Script script_;
    std::function<void(SessionOutcome)> ended_;
    // Refers to the FakeRun's events vector, which must outlive every ScriptedSession it creates.
    std::vector<std::string>& events_;
    util::EventSource timer_;
};

// Records each call the run makes as a string in events, in order. It serves sessions from a queue
// of scripts and answers pactl calls a little later from the loop. It measures each wait between
// sessions on the loop's clock.
class FakeRun final : public RunWorld {
public:
    std::vector<std::string> events;
    std::deque<Script> sessions;
    std::vector<util::Duration> waits;  // from the end of a session to the start of the next
    std::vector<std::chrono::seconds> announced;  // what waiting() was told
    // fail_* make the sink load or the server resolution fail; ctrl_c_in_* raise SIGINT inside
    // that set-up step.
    bool fail_load = false, fail_resolve = false, ctrl_c_in_resolve = false, ctrl_c_in_load = false;
    // Counts calls to stopping(); a run that sees Ctrl-C is expected to call it once.
    int stopping_told = 0;

    FakeRun() : loop_(std::move(*util::EventLoop::create())) {}

    util::EventLoop& loop() override { return loop_; }
    // uint8_t channels is formatted as a number, so two channels are recorded as "load studio-sink
    // 2".
    void load_null_sink(std::string_view name, std::uint8_t channels,
                        std::function<void(util::Result<void>)> done) override {
        events.push_back(fmt::format("load {} {}", name, channels));
        // SIGINT is raised before the answer is scheduled, so Ctrl-C arrives while the load is
        // still pending.
        if (ctrl_c_in_load) press_ctrl_c();
        // pactl answers a little later, from the loop.
        auto later = loop_.add_timer(5ms, [this, done] {
            if (fail_load) {
                done(util::fail(util::Error("Connection refused").context("pactl load-module failed: x")));
            } else {
                done({});
            }
        });
        // A later pactl call replaces this source with its own timer.
        pactl_ = std::move(*later);
    }
    void release_null_sink(std::function<void()> done) override {
        const auto messages = test::log_messages();
        // Captures the last log message at the moment of release. This lets tests check that "bye"
        // is logged before the unload, or that nothing was logged on a set-up failure.
        events.push_back("release after " + (messages.empty() ? std::string("nothing") : messages.back()));
        auto later = loop_.add_timer(5ms, [done] { done(); });
        pactl_ = std::move(*later);
    }
    util::Result<net::SocketAddress> resolve_server(std::string_view server) override {
        events.push_back(fmt::format("resolve {}", server));
        if (ctrl_c_in_resolve) press_ctrl_c();
        // The run passes this error on unchanged: the expected joined text is the same string.
        if (fail_resolve) return util::fail(util::Error("Name or service not known").context("resolving nowhere:1"));
        return net::SocketAddress{};
    }
    std::unique_ptr<SessionHandle> start_session(const net::SocketAddress&,
                                                 std::function<void(SessionOutcome)> ended) override {
        // No entry for the first session, but one for each later session, including the one that
        // runs after the scripts are used up. So waits holds one entry per "reconnect attempt"
        // line.
        if (last_end_) waits.push_back(loop_.now() - *last_end_);
        events.push_back("session");
        Script s;
        if (!sessions.empty()) {
            s = sessions.front();
            sessions.pop_front();
        } else {
            // A default Script lasts 1 s (20 ms here) and then raises SIGINT, which ends every run
            // that is not stopped earlier.
            s.ctrl_c = true;  // the script ran out: stop the run
        }
        // Wraps the run's callback so the end time is stamped before the run learns of the end and
        // starts its wait.
        return std::make_unique<ScriptedSession>(loop_, s, [this, ended](SessionOutcome o) {
            last_end_ = loop_.now();
            ended(std::move(o));
        }, events);
    }
    void waiting(std::chrono::seconds backoff) override { announced.push_back(backoff); }
    void stopping() override { ++stopping_told; }

private:
    util::EventLoop loop_;
    util::EventSource pactl_;
    std::optional<util::Instant> last_end_;
};

// The server string reappears in the "resolve" event; sink and channels reappear in the "load"
// event.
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
    // Clears captured log lines so that messages_with and log_messages see only this test's
    // output.
    void SetUp() override { test::log_lines().clear(); }
    static std::vector<std::string> messages_with(std::string_view text) {
        std::vector<std::string> out;
        for (const auto& m : test::log_messages())
            if (m.find(text) != std::string::npos) out.push_back(m);
        return out;
    }
    // A back-off second lasts kSecond here, so the 30-s cap waits 600 ms.
    static util::Result<void> run(FakeRun& world, bool no_sink = false) {
        return run_broadcast(options(no_sink), world, RunTiming{.second = kSecond});
    }
};

struct BackoffCase {
    const char* name;
    std::vector<Script> sessions;
    std::vector<int> waits;  // seconds, one per "reconnect attempt" line
};

TEST_F(RunLoopTest, WaitsBetweenSessionsFollowTheBackoffRule) {
    const Script restart = restart_after(20s);
    // The first wait is 2 s after a short session, so the run starts from a 1-s back-off. In "long
    // sessions", both 15-s sessions reset to 1, whether they ended or failed; the 5-s failure then
    // doubles 1 to 2. A restart or an outgrown period resets to 1 even after 100 ms.
    const BackoffCase cases[] = {
        {"no JACK server", std::vector<Script>(7, failed_after(1s, kNoJack)), {2, 4, 8, 16, 30, 30, 30}},
        {"long sessions",
         {failed_after(2s, kNoJack), failed_after(1s, kNoJack), Script{15s, {}, false, false, false},
          failed_after(15s, {"register failed after 5 attempts"}), failed_after(5s, kNoJack)},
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
        FakeRun world;
        world.sessions.assign(c.sessions.begin(), c.sessions.end());
        // Each script list runs out into the default Ctrl-C session, so each run returns success.
        ASSERT_TRUE(run(world));

        std::vector<std::string> expected_lines;
        std::vector<std::chrono::seconds> expected_waits;
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            // The first session is attempt 1, so the i-th wait announces attempt i + 2.
            expected_lines.push_back(fmt::format("reconnect attempt {} in {}s", i + 2, c.waits[i]));
            expected_waits.push_back(std::chrono::seconds(c.waits[i]));
        }
        EXPECT_THAT(messages_with("reconnect attempt"), ElementsAreArray(expected_lines));
        // Each wait is announced (to the service manager) before it starts, with its length,
        // and lasts that long (on a busy machine perhaps a little longer).
        EXPECT_THAT(world.announced, ElementsAreArray(expected_waits));
        ASSERT_EQ(world.waits.size(), expected_waits.size());
        for (std::size_t i = 0; i < world.waits.size(); ++i) {
            // For example, a 16-s back-off must last at least 320 ms of the loop's time and less
            // than 820 ms.
            const util::Duration expected = expected_waits[i].count() * kSecond;
            EXPECT_GE(world.waits[i], expected) << "wait " << i + 1;
            EXPECT_LT(world.waits[i], expected + 500ms) << "wait " << i + 1;
        }
    }
}

TEST_F(RunLoopTest, LogsSessionErrorsAndRestartsAndEndsWithByeThenTheUnload) {
    FakeRun world;
    // A third, default session follows and ends the run with Ctrl-C. That is why three "session"
    // events appear but only two reconnect lines.
    world.sessions = {failed_after(1s, kNoJack), restart_after(30s)};
    ASSERT_TRUE(run(world));

    EXPECT_THAT(test::log_messages(),
                ElementsAre("session error: opening JACK client (is the JACK server running?): client error, status "
                            "is ClientStatus(FAILURE | SERVER_FAILED)",
                            "reconnect attempt 2 in 2s", "re-registering with restarted mixer",
                            "reconnect attempt 3 in 1s", "Ctrl-C received, shutting down", "bye"));
    // "stop" comes from the third session, which was running when SIGINT arrived. The release
    // follows the last log line, "bye".
    EXPECT_THAT(world.events, ElementsAre("load studio-sink 2", "resolve mixer.example:5005", "session", "session",
                                          "session", "stop", "release after bye"));
    // The restart is no session error.
    EXPECT_EQ(test::log_lines().lines()[0].substr(22, 5), "WARN ");
    EXPECT_EQ(test::log_lines().lines()[2].substr(22, 5), "INFO ");
    EXPECT_EQ(world.stopping_told, 1);
}

TEST_F(RunLoopTest, CtrlCDuringTheWaitEndsTheRunAtOnce) {
    FakeRun world;
    world.sessions = {failed_after(1s, kNoJack), failed_after(1s, kNoJack)};
    // Ctrl-C a quarter into the 4-s wait after the second session.
    util::EventSource ctrl_c;
    std::optional<util::Instant> pressed_at;
    world.sessions.back().length = 1s;
    // Polls each millisecond. Once the second wait (4 s, 80 ms here) has been announced, it arms
    // one SIGINT kSecond later, a quarter into that wait.
    auto watch = world.loop().add_periodic(1ms, [&] {
        if (!pressed_at && world.announced.size() == 2) {
            auto t = world.loop().add_timer(kSecond, [&] {
                pressed_at = world.loop().now();
                press_ctrl_c();
            });
            ctrl_c = std::move(*t);
            // Marks the timer as armed so later polls do not arm it again. The timer's callback
            // overwrites the mark with the real press time.
            pressed_at = util::Instant::max();
        }
    });
    const auto result = run(world);
    const auto ended_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(result);
    // No "stop": no session runs during a wait, so the run only releases the sink.
    EXPECT_THAT(world.events, ElementsAre("load studio-sink 2", "resolve mixer.example:5005", "session", "session",
                                          "release after bye"));
    // Fails if the run ended before the timer fired.
    ASSERT_TRUE(pressed_at && *pressed_at != util::Instant::max());
    EXPECT_LT(ended_at - *pressed_at, 500ms) << "the rest of the wait is not waited out";
    EXPECT_THAT(messages_with("reconnect attempt"), ElementsAre("reconnect attempt 2 in 2s", "reconnect attempt 3 in 4s"));
}

TEST_F(RunLoopTest, EachWayOfSeeingCtrlCEndsTheRunWithByeAndTheUnload) {
    struct Case {
        const char* name;
        Script session;
        std::vector<std::string> expected;
    };
    // ctrl_c makes each session raise SIGINT at its end, so the run logs "Ctrl-C received" before
    // it calls stop(). stop() then reports: a failure adds a session error line, while stop and
    // ended add nothing before "bye".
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
        FakeRun world;
        world.sessions = {c.session};
        ASSERT_TRUE(run(world));
        EXPECT_THAT(test::log_messages(), ElementsAreArray(c.expected));
        EXPECT_THAT(world.events, ElementsAre("load studio-sink 2", "resolve mixer.example:5005", "session", "stop",
                                              "release after bye"));
    }
}

TEST_F(RunLoopTest, CtrlCDuringTheSetUpEndsWithoutASessionOnceTheSetUpIsDone) {
    // Either way, the set-up step that is running finishes and the other one still runs. Only then
    // does the run notice Ctrl-C, so no session starts.
    for (const bool in_load : {true, false}) {
        SCOPED_TRACE(in_load ? "while the sink loads" : "while the server resolves");
        test::log_lines().clear();
        FakeRun world;
        world.ctrl_c_in_load = in_load;
        world.ctrl_c_in_resolve = !in_load;
        ASSERT_TRUE(run(world));
        EXPECT_THAT(world.events, ElementsAre("load studio-sink 2", "resolve mixer.example:5005", "release after bye"));
        EXPECT_THAT(test::log_messages(), ElementsAre("Ctrl-C received, shutting down", "bye"));
    }
}

TEST_F(RunLoopTest, ASecondCtrlCOnlyLogsAgain) {
    FakeRun world;
    world.sessions = {Script{3s, {}, true, false}};
    // The second one while the sink unloads.
    bool pressed_again = false;
    // Raises the second SIGINT once the last event is the release, that is, after "bye" was
    // logged.
    auto watch = world.loop().add_periodic(1ms, [&] {
        if (!pressed_again && world.events.back().starts_with("release")) {
            pressed_again = true;
            press_ctrl_c();
        }
    });
    ASSERT_TRUE(run(world));
    EXPECT_THAT(test::log_messages(),
                ElementsAre("Ctrl-C received, shutting down", "bye", "Ctrl-C received, shutting down"));
    EXPECT_EQ(std::count(world.events.begin(), world.events.end(), "stop"), 1);
}

TEST_F(RunLoopTest, AttemptNumbersKeepGrowingOverSuccessfulSessions) {
    FakeRun world;
    // Sessions of 20 s and 30 s end normally and reset the back-off to 1. The 1-s failure doubles
    // it to 2, and the 15-s session resets it again. The attempt count is never reset.
    world.sessions = {Script{20s, {}, false, false}, Script{30s, {}, false, false}, failed_after(1s, kNoJack),
                      Script{15s, {}, false, false}};
    ASSERT_TRUE(run(world));
    EXPECT_THAT(messages_with("reconnect attempt"),
                ElementsAre("reconnect attempt 2 in 1s", "reconnect attempt 3 in 1s", "reconnect attempt 4 in 2s",
                            "reconnect attempt 5 in 1s"));
}

TEST_F(RunLoopTest, SetUpFailuresEndTheRunAndReleaseWhatWasLoaded) {
    struct Case {
        const char* name;
        bool load, resolve, no_sink;
        const char* error;
        std::vector<std::string> events;
    };
    // A failed load stops before resolution, and nothing is released because nothing was loaded. A
    // failed resolution releases the loaded sink before any log line, hence "release after
    // nothing". no_sink skips both load and release.
    const Case cases[] = {
        {"sink", true, false, false, "loading PipeWire null-sink: pactl load-module failed: x: Connection refused",
         {"load studio-sink 2"}},
        {"resolution", false, true, false, "resolving nowhere:1: Name or service not known",
         {"load studio-sink 2", "resolve mixer.example:5005", "release after nothing"}},
        {"resolution without sink", false, true, true, "resolving nowhere:1: Name or service not known",
         {"resolve mixer.example:5005"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::log_lines().clear();
        FakeRun world;
        world.fail_load = c.load;
        world.fail_resolve = c.resolve;
        const auto result = run(world, c.no_sink);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().joined(), c.error);
        EXPECT_THAT(world.events, ElementsAreArray(c.events));
        // Only a Ctrl-C ending logs "bye".
        EXPECT_EQ(test::count_messages("bye"), 0);
    }
}

TEST_F(RunLoopTest, WithoutSinkNothingIsLoadedOrReleased) {
    FakeRun world;
    world.sessions = {Script{3s, {}, true, false}};
    ASSERT_TRUE(run(world, true));
    // no_sink leaves only resolution and the session; nothing follows "stop".
    EXPECT_THAT(world.events, ElementsAre("resolve mixer.example:5005", "session", "stop"));
}

TEST(RunWithoutCtrlC, SIGINTNotBlockedIsAnErrorOfTheSetUp) {
    sigset_t sigint, previous;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &sigint, &previous);
    FakeRun world;
    // Uses the default RunTiming, since the run fails before any wait.
    const auto result = run_broadcast(options(), world);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().joined(), ::testing::StartsWith("installing ctrl-c handler: "));
    // The check happens before the sink load, so the world sees no call at all.
    EXPECT_TRUE(world.events.empty());
}

// ---------------------------------------------------------------------------------------
// One session's steps, with the test mixer as the mixer and rings the test makes

class FakeCapture final : public SessionCapture {
public:
    // Makes one 64-sample ring per channel and keeps only its consumer. link_fd lets the
    // destructor see whether the session's socket is still open.
    FakeCapture(std::uint8_t channels, std::uint32_t rate, capture::CaptureWatch watch, int link_fd,
                std::vector<std::string>& events)
        : rate_(rate), watch_(std::move(watch)), link_fd_(link_fd), events_(events),
          ring_full_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
        for (std::uint8_t c = 0; c < channels; ++c) consumers_.push_back(capture::make_sample_ring(64).second);
    }
    ~FakeCapture() override {
        // F_GETFD succeeds only on an open descriptor. The recorded state shows whether the
        // session released the capture before closing the link.
        events_.push_back(::fcntl(link_fd_, F_GETFD) >= 0 ? "capture released, link open" : "capture released, link closed");
    }
    std::uint32_t sample_rate() const override { return rate_; }
    // The counter is shared with the session and starts at 0.
    capture::RingFullCounter ring_full() const override { return ring_full_; }
    capture::CaptureWatch watch() const override { return watch_; }
    std::vector<capture::SampleConsumer> take_consumers() override {
        events_.push_back("take consumers");
        // Moves the consumers out; after this the capture holds none.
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

// Lets a real session run against an in-process test mixer on its own event loop. Each step is
// recorded in events, and the Ctrl-C triggers and the mixer's port closing are scheduled at the
// moments chosen below.
class FakeSession final : public SessionWorld {
public:
    std::unique_ptr<mixer::TestMixer> mixer = std::move(*mixer::TestMixer::start());
    std::vector<std::string> events;
    // Stays -1 until open_socket succeeds.
    int link_fd = -1;
    std::optional<util::Error> capture_error;
    std::uint32_t capture_rate = 48000;
    capture::CaptureWatch watch;
    // Ctrl-C: this long after the start, at acceptance, or this long into streaming.
    std::optional<std::chrono::milliseconds> ctrl_c_after_start;
    bool ctrl_c_at_acceptance = false;
    std::optional<std::chrono::milliseconds> ctrl_c_streaming;
    bool mixer_port_closes = false;
    // Set by run() once start_mixer_session returns; the stop triggers go through it.
    SessionHandle* handle = nullptr;
    util::EventLoop event_loop = std::move(*util::EventLoop::create());

    // The default answer is an acceptance with session 0xabcdef01 and 32 frames per packet. The
    // session logs it as 48000 Hz, 2 ch, slot 0.
    FakeSession() { mixer->respond(mixer::AcceptSpec{.session = 0xabcdef01, .frames_per_packet = 32}); }

    util::EventLoop& loop() override { return event_loop; }
    util::Result<util::Fd> open_socket(const net::SocketAddress& address) override {
        events.push_back("open socket");
        auto fd = net::open_socket(address);
        // Only the number is kept; the returned Fd owns the descriptor and passes it to the
        // session.
        if (fd) link_fd = fd->get();
        return fd;
    }
    // Short timeouts, so a silent mixer ends registration quickly with "register failed after 5
    // attempts".
    net::RegisterTiming register_timing() override { return {.receive_timeout = 20ms, .first_wait = 10ms, .max_wait = 50ms}; }
    void accepted(const net::AcceptInfo&) override {
        events.push_back("accepted");
        // Stops from inside the acceptance callback, before any capture is opened. The session
        // ends as stop with capture_tried false.
        if (ctrl_c_at_acceptance) handle->stop();
    }
    util::Result<std::unique_ptr<SessionCapture>> open_capture(std::string_view sender, std::uint8_t channels,
                                                               std::uint16_t frames, std::uint32_t,
                                                               std::string_view sink) override {
        events.push_back(fmt::format("open capture {} {} {} {}", sender, channels, frames, sink));
        // Fails before a FakeCapture exists, so no "capture released" event follows.
        if (capture_error) return util::fail(*capture_error);
        return std::make_unique<FakeCapture>(channels, capture_rate, watch, link_fd, events);
    }
    void streaming(const stream::StreamSession&) override {
        events.push_back("streaming");
        if (ctrl_c_streaming) {
            // timer_ holds one source at a time; each case sets at most one of these triggers.
            auto t = event_loop.add_timer(*ctrl_c_streaming, [this] { handle->stop(); });
            timer_ = std::move(*t);
        }
        if (mixer_port_closes) {
            // The mixer's port closes while streaming. Its ICMP answers fail every other send,
            // and the send after a failed one succeeds: to the sender, a mixer that restarted.
            auto t = event_loop.add_timer(50ms, [this] { mixer->close_port(); });
            timer_ = std::move(*t);
        }
    }
    stream::SessionSettings session_settings() override {
        stream::SessionSettings s;
        // A short heartbeat and send wait keep the streaming cases within the test's time limits.
        s.timing.link.heartbeat_period = 100ms;
        s.timing.send.wait_limit = 5ms;
            return s;
    }

    // Runs a whole session, 10 s at most.
    std::optional<SessionOutcome> run(const BroadcastOptions& o) {
        auto address = net::resolve_server(mixer->server());
        EXPECT_TRUE(address);
        std::optional<SessionOutcome> outcome;
        // outcome is captured by reference; it stays valid because the session is reset before
        // run() returns.
        auto session = start_mixer_session(o, *address, *this, [&](SessionOutcome r) { outcome = std::move(r); });
        handle = session.get();
        util::EventSource ctrl_c;
        if (ctrl_c_after_start) {
            auto t = event_loop.add_timer(*ctrl_c_after_start, [this] { handle->stop(); });
            ctrl_c = std::move(*t);
        }
        // Drives the loop until the session reports or 10 s pass; a timeout fails the test and
        // returns an empty outcome.
        EXPECT_TRUE(test::run_until(event_loop, [&] { return outcome.has_value(); }, 10s));
        // Destroying the session here releases the capture and the link before the test checks the
        // descriptor and the events.
        session.reset();
        return outcome;
    }

private:
    util::EventSource timer_;
};

struct SessionCase {
    const char* name;
    std::function<void(FakeSession&)> arrange;
    SessionOutcome::Kind kind;
    const char* error;  // joined, for failed
    // Whether open_capture must be called exactly once.
    bool capture_tried;
    // How many BYE packets the mixer must have received in total.
    std::size_t byes;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class RunSessionTest : public ::testing::TestWithParam<SessionCase> {
protected:
    void SetUp() override { test::log_lines().clear(); }
};

TEST_P(RunSessionTest, StepsHappenInOrderAndEachFailureReleasesWhatCameBefore) {
    const SessionCase& c = GetParam();
    FakeSession world;
    c.arrange(world);
    const auto outcome = world.run(options());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.kind);
    if (c.kind == SessionOutcome::Kind::failed) {
        ASSERT_TRUE(outcome->error.has_value());
        EXPECT_EQ(outcome->error->joined(), c.error);
    }
    ASSERT_GE(world.events.size(), 1u);
    EXPECT_EQ(world.events[0], "open socket");
    const auto registers = world.mixer->packets<mixer::RegisterPacket>();
    ASSERT_GE(registers.size(), 1u);
    // Only the first REGISTER is checked; a silent mixer gets several.
    EXPECT_EQ(registers[0], (mixer::RegisterPacket{2, 2, "studio"}));
    const bool opened = std::count(world.events.begin(), world.events.end(), "open capture studio 2 32 studio-sink") == 1;
    EXPECT_EQ(opened, c.capture_tried);
    // The link is closed on every way out, after the capture was released.
    EXPECT_EQ(::fcntl(world.link_fd, F_GETFD), -1);
    if (opened && !world.capture_error) {
        // The capture's destructor ran while the link was still open, so the capture was released
        // first.
        EXPECT_EQ(world.events.back(), "capture released, link open");
    }
    // The mixer's receive thread may take a moment to record the BYE.
    if (c.byes > 0) {
        EXPECT_TRUE(world.mixer->wait_for_count(net::tag::BYE, c.byes, 2s));
    }
    // Gives the mixer time to record any unexpected late BYE, so the exact count below also rules
    // out extras.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(world.mixer->count(net::tag::BYE), c.byes);
    // The session's sender thread must be joined on every way out, not left running.
    EXPECT_EQ(test::count_threads_named("sender"), 0);
}

// Each case changes one thing in the mixer's answer or the world, and the expected outcome follows
// from it. For example, 384001 Hz is just above the 384000-Hz limit, and 65507 bytes is the
// largest IPv4 UDP payload.
INSTANTIATE_TEST_SUITE_P(
    EachEnd, RunSessionTest,
    ::testing::Values(
        SessionCase{"registration_fails", [](FakeSession& s) { s.mixer->respond(mixer::Silent{}); },
                    SessionOutcome::Kind::failed, "register failed after 5 attempts", false, 0},
        SessionCase{"ctrl_c_during_registration",
                    [](FakeSession& s) {
                        s.mixer->respond(mixer::Silent{});
                        // With 10-ms first waits the registration is still retrying at 30 ms, so
                        // stop() ends it with a failure, not with the acceptance.
                        s.ctrl_c_after_start = 30ms;
                    },
                    SessionOutcome::Kind::failed, "shutdown requested during register", false, 0},
        SessionCase{"ctrl_c_with_the_acceptance", [](FakeSession& s) { s.ctrl_c_at_acceptance = true; },
                    SessionOutcome::Kind::stop, "", false, 0},
        SessionCase{"zero_frames",
                    [](FakeSession& s) { s.mixer->respond(mixer::AcceptSpec{.frames_per_packet = 0}); },
                    SessionOutcome::Kind::failed, "mixer announced 0 frames per packet", false, 0},
        SessionCase{"rate_zero", [](FakeSession& s) { s.mixer->respond(mixer::AcceptSpec{.sample_rate = 0, .frames_per_packet = 32}); },
                    SessionOutcome::Kind::failed, "mixer announced a sample rate of 0 Hz; 8000 to 384000 Hz can be streamed",
                    false, 0},
        SessionCase{"rate_too_high",
                    [](FakeSession& s) { s.mixer->respond(mixer::AcceptSpec{.sample_rate = 384001, .frames_per_packet = 32}); },
                    SessionOutcome::Kind::failed,
                    "mixer announced a sample rate of 384001 Hz; 8000 to 384000 Hz can be streamed", false, 0},
        SessionCase{"ratio_the_converter_refuses",
                    [](FakeSession& s) {
                        s.mixer->respond(mixer::AcceptSpec{.sample_rate = 8000, .frames_per_packet = 32});
                        // 8000 / 192000 is 1/24, below the 1/16 the converter accepts. The check
                        // needs the capture's rate, so it fails only after the capture was opened.
                        s.capture_rate = 192000;
                    },
                    SessionOutcome::Kind::failed,
                    "cannot convert 192000 Hz to 8000 Hz: the output rate must be at least 1/16 of the input rate", true, 0},
        SessionCase{"packet_too_large",
                    [](FakeSession& s) { s.mixer->respond(mixer::AcceptSpec{.frames_per_packet = 16384}); },
                    SessionOutcome::Kind::failed,
                    "AUDIO packet of 65546 bytes (2 channels x 16384 frames per packet) exceeds the largest IPv4 UDP "
                    "datagram of 65507 bytes",
                    false, 0},
        SessionCase{"no_jack",
                    [](FakeSession& s) {
                        // Built innermost first, so the joined text puts the JACK client message
                        // in front of the status.
                        s.capture_error = util::Error("client error, status is ClientStatus(FAILURE | SERVER_FAILED)")
                                              .context("opening JACK client (is the JACK server running?)");
                    },
                    SessionOutcome::Kind::failed,
                    "opening JACK client (is the JACK server running?): client error, status is "
                    "ClientStatus(FAILURE | SERVER_FAILED)",
                    true, 0},
        SessionCase{"streams_until_ctrl_c", [](FakeSession& s) { s.ctrl_c_streaming = 150ms; },
                    SessionOutcome::Kind::ended, "", true, 1},
        SessionCase{"mixer_port_closes", [](FakeSession& s) { s.mixer_port_closes = true; },
                    SessionOutcome::Kind::mixer_restarted, "", true, 0},
        SessionCase{"period_outgrows_the_rings",
                    [](FakeSession& s) {
                        // A 256-frame period cannot fit a 64-sample ring, so the session ends as
                        // capture_outgrown after sending one BYE.
                        s.watch = {.ring_capacity = 64,
                                   .period = std::make_shared<std::atomic<std::uint32_t>>(256),
                                   .sample_rate = 48000, .wake = {}, .rates = {}};
                    },
                    SessionOutcome::Kind::capture_outgrown, "", true, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RunSessionOrderTest, ReleasesTheCaptureBeforeTheLinkAndResamplesADifferentRate) {
    test::log_lines().clear();
    FakeSession world;
    // 44100 Hz differs from the mixer's 48000 Hz, so the session resamples and logs the mismatch.
    world.capture_rate = 44100;
    world.ctrl_c_streaming = 100ms;
    const auto outcome = world.run(options());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, SessionOutcome::Kind::ended);
    // The consumers are taken before streaming starts, and the capture's release is the last event
    // while the link is still open.
    EXPECT_THAT(world.events, ElementsAre("open socket", "accepted", "open capture studio 2 32 studio-sink",
                                          "take consumers", "streaming", "capture released, link open"));
    EXPECT_THAT(test::log_messages(),
                ElementsAre(::testing::StartsWith("server: "),
                            "accepted: session=0xabcdef01 48000 Hz 2 ch 32 frames/pkt slot=0",
                            "sample rate mismatch: local JACK = 44100 Hz, server = 48000 Hz — resampling to 48000 Hz"));
}

}  // namespace
}  // namespace velmor::app
