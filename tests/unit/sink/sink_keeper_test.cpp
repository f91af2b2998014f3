// The keeper of the run's sink against a server of the test's own: each step the keeper asks
// for waits until the test answers it, so that every order of events can be played.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_lines.hpp"
#include "loop_driver.hpp"
#include "sink/sink_keeper.hpp"

namespace velmor::sink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pause between retries, given to the keeper through KeeperTiming; 150 ms is why the warning says
// "every 0.15 s".
constexpr std::chrono::milliseconds kRetry{150};
// This run's mark. As the cases below show, a mark holds a pid, that process's start tick and a
// string. A marked sink counts as a live run's only when only_200_runs gives that start tick and
// the string matches kOwn's.
const SinkMark kOwn{100, 5000, "aaaa-1111"};
const std::string kName = "Stage A";

// What the test's server was asked, and the answers it owes.
struct Script {
    // Every request in the order made, as text such as "unload 12".
    std::vector<std::string> calls;
    // Each pending callback is stored when the keeper asks and cleared once the test answers or
    // the keeper drops the step.
    std::function<void(util::Result<std::vector<ListedSink>>)> list;
    std::function<void(util::Result<std::uint32_t>)> load;
    std::vector<ModuleArg> load_properties;
    std::function<void()> unload;
    std::function<void(const ServerEvent&)> event;
    std::function<void()> ended;
    // Names of steps whose handle was destroyed while their callback was still pending, that is,
    // requests the keeper gave up.
    std::vector<std::string> abandoned;
};

// Handle returned for each request. Destroying it runs forget_, which clears that request's
// pending callback and tells whether one was still waiting.
class Step final : public ServerStep {
public:
    Step(std::shared_ptr<Script> script, std::string what, std::function<bool()> forget)
        : script_(std::move(script)), what_(std::move(what)), forget_(std::move(forget)) {}
    ~Step() override {
        if (forget_()) script_->abandoned.push_back(what_);
    }

private:
    std::shared_ptr<Script> script_;
    std::string what_;
    std::function<bool()> forget_;
};

// Never answers by itself. It records each request and parks its callback in the shared Script, so
// the test decides when and how each step ends.
class TestServer final : public SinkServer {
public:
    explicit TestServer(std::shared_ptr<Script> script) : s_(std::move(script)) {}

    std::unique_ptr<ServerStep> list_sinks(std::function<void(util::Result<std::vector<ListedSink>>)> done) override {
        s_->calls.push_back("list");
        s_->list = std::move(done);
        // std::exchange hands back the old callback and leaves null behind; the bool is true only
        // if the request was still unanswered.
        return step("list", [s = s_] { return static_cast<bool>(std::exchange(s->list, nullptr)); });
    }
    std::unique_ptr<ServerStep> load(const std::vector<ModuleArg>& properties,
                                     std::function<void(util::Result<std::uint32_t>)> done) override {
        s_->calls.push_back("load");
        s_->load_properties = properties;
        s_->load = std::move(done);
        return step("load", [s = s_] { return static_cast<bool>(std::exchange(s->load, nullptr)); });
    }
    std::unique_ptr<ServerStep> unload(std::uint32_t module, std::function<void()> done) override {
        s_->calls.push_back("unload " + std::to_string(module));
        s_->unload = std::move(done);
        return step("unload", [s = s_] { return static_cast<bool>(std::exchange(s->unload, nullptr)); });
    }
    // The blocking unload path used at destruction; here it is only recorded.
    void unload_now(std::uint32_t module) noexcept override { s_->calls.push_back("unload_now " + std::to_string(module)); }
    std::unique_ptr<ServerStep> watch(std::function<void(const ServerEvent&)> event, std::function<void()> ended) override {
        s_->calls.push_back("watch");
        s_->event = std::move(event);
        s_->ended = std::move(ended);
        // Dropping the watch clears both callbacks, but only a still-pending ended callback counts
        // it as abandoned.
        return step("watch", [s = s_] {
            s->event = nullptr;
            return static_cast<bool>(std::exchange(s->ended, nullptr));
        });
    }

private:
    std::unique_ptr<ServerStep> step(std::string what, std::function<bool()> forget) {
        return std::make_unique<Step>(s_, std::move(what), std::move(forget));
    }
    std::shared_ptr<Script> s_;
};

// Builds a listed sink whose description is always kName. A mark adds the same properties the
// keeper's own load would carry. emplace keeps any key already present.
ListedSink sink_of(std::uint32_t index, std::optional<std::uint32_t> module, std::optional<SinkMark> mark,
                   std::string name = kName) {
    ListedSink sink{index, std::move(name), module, {{"device.description", kName}}};
    if (mark) {
        for (const auto& p : mark_properties(*mark)) sink.properties.emplace(p.key, p.value);
    }
    return sink;
}

// Process 200 runs, started at tick 7000; no other process runs.
std::optional<std::uint64_t> only_200_runs(pid_t pid) {
    if (pid == 200) return 7000;
    return std::nullopt;
}

class SinkKeeperTest : public ::testing::Test {
protected:
    // Resets every member, because table tests call TearDown and SetUp between rows. The keeper's
    // server shares script_, so a fresh Script is made before the keeper.
    void SetUp() override {
        test::log_lines().clear();
        script_ = std::make_shared<Script>();
        reports_.clear();
        started_.reset();
        released_ = false;
        auto loop = util::EventLoop::create();
        ASSERT_TRUE(loop);
        loop_.emplace(std::move(*loop));
        // The reports only append "lost" or "back", so tests can check the order in which the sink
        // was lost and regained.
        keeper_.emplace(*loop_, std::make_unique<TestServer>(script_), kName, kOwn,
                        KeeperReports{[this] { reports_.push_back("lost"); }, [this] { reports_.push_back("back"); }},
                        KeeperTiming{kRetry}, only_200_runs);
    }
    void TearDown() override {
        // The keeper goes first because it was built on the loop and must not outlive it.
        keeper_.reset();
        loop_.reset();
    }

    // Answers what is asked now and lets the loop take it up.
    void answer_list(std::vector<ListedSink> sinks) { answer(script_->list, util::Result<std::vector<ListedSink>>(sinks)); }
    void fail_list() {
        answer(script_->list, util::Result<std::vector<ListedSink>>(util::fail("pactl list sinks failed: Connection refused")));
    }
    void answer_load(std::uint32_t module) { answer(script_->load, util::Result<std::uint32_t>(module)); }
    void fail_load() { answer(script_->load, util::Result<std::uint32_t>(util::fail("pactl load-module failed: Busy"))); }
    // The callback is taken out before it runs, so a new request made from inside it can park its
    // own callback in the same slot.
    void answer_unload() {
        ASSERT_TRUE(script_->unload) << "no unload asked for";
        std::exchange(script_->unload, nullptr)();
    }
    void end_watch() {
        ASSERT_TRUE(script_->ended) << "no watch running";
        script_->event = nullptr;
        std::exchange(script_->ended, nullptr)();
    }
    // Delivers a removal event for the given facility and index through the running watch.
    void removed(const char* facility, std::uint32_t index) {
        ASSERT_TRUE(script_->event) << "no watch running";
        script_->event(ServerEvent{ServerEvent::Kind::removed, facility, index});
    }
    // Same take-then-call order as answer_unload, for replies that carry a result.
    template <typename F, typename R>
    void answer(F& pending, R result) {
        ASSERT_TRUE(pending) << "not asked for";
        std::exchange(pending, nullptr)(std::move(result));
    }

    // Runs the loop until the server is asked `call` (as the calls' n-th entry), 2 s at most.
    [[nodiscard]] bool asked(const std::string& call, std::size_t n) {
        return test::run_until(*loop_, [&] { return script_->calls.size() > n && script_->calls[n] == call; }, 2s);
    }

    // The start as far as a kept sink, module 7.
    void start_and_keep() {
        keeper_->start([this](util::Result<void> r) { started_ = std::move(r); });
        ASSERT_NO_FATAL_FAILURE(answer_list({}));
        ASSERT_NO_FATAL_FAILURE(answer_load(7));
        ASSERT_TRUE(started_ && *started_);
        script_->calls.clear();
        test::log_lines().clear();
    }

    void release() {
        keeper_->release([this] { released_ = true; });
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::optional<util::EventLoop> loop_;
    std::optional<SinkKeeper> keeper_;
    std::vector<std::string> reports_;
    std::optional<util::Result<void>> started_;
    bool released_ = false;
};

// The start lists first, then watches, then unloads left-behind sinks of its name one at a time,
// each after the previous unload is answered. It loads only after that, and reports the start only
// when the load answers. Sinks 3 and 4 carry another name and are not touched, not even 4, whose
// mark is a live run's.
TEST_F(SinkKeeperTest, AStartUnloadsWhatEndedRunsLeftBehindThenLoadsAMarkedSink) {
    keeper_->start([this](util::Result<void> r) { started_ = std::move(r); });
    ASSERT_THAT(script_->calls, ElementsAre("list"));
    answer_list({sink_of(1, 11, SinkMark{300, 9, "aaaa-1111"}),           // its process is gone
                 sink_of(2, 12, SinkMark{200, 7000, "bbbb-2222"}),         // of another boot
                 sink_of(3, 13, std::nullopt, "Stage B"),                  // another name
                 sink_of(4, 14, SinkMark{200, 7000, "aaaa-1111"}, "Stage B")});  // another name, running
    ASSERT_THAT(script_->calls, ElementsAre("list", "watch", "unload 12"));
    answer_unload();
    ASSERT_THAT(script_->calls, ElementsAre("list", "watch", "unload 12", "unload 11"));
    answer_unload();
    ASSERT_THAT(script_->calls, ElementsAre("list", "watch", "unload 12", "unload 11", "load"));
    EXPECT_EQ(script_->load_properties, mark_properties(kOwn));
    // The start is not reported until the load is answered.
    EXPECT_FALSE(started_);
    answer_load(7);
    ASSERT_TRUE(started_);
    EXPECT_TRUE(*started_);
    EXPECT_EQ(keeper_->module(), 7u);
    EXPECT_THAT(test::log_messages(),
                ElementsAre("null-sink 'Stage A' (module 12) was left behind by an earlier run (pid 200), which no "
                            "longer runs: unloading it",
                            "null-sink 'Stage A' (module 11) was left behind by an earlier run (pid 300), which no "
                            "longer runs: unloading it"));

    // Release unloads module 7 and drops the watch step, which is then recorded as abandoned.
    // released_ waits for the unload's answer.
    release();
    ASSERT_EQ(script_->calls.back(), "unload 7");
    EXPECT_THAT(script_->abandoned, ElementsAre("watch"));  // ended by us
    EXPECT_FALSE(released_);
    answer_unload();
    EXPECT_TRUE(released_);
    // An ordinary start and release produce no lost or back reports.
    EXPECT_THAT(reports_, IsEmpty());
}

// Any sink of the name that is not a left-behind one of ours fails the start with a message fitted
// to the case. Nothing is unloaded, not even the left-behind module 11, and release finishes at
// once since nothing was loaded.
TEST_F(SinkKeeperTest, ASinkOfTheNameThatSomeoneElseMadeIsRefusedAndLeftInPlace) {
    const struct {
        const char* label;
        ListedSink sink;
        std::string error;
    } cases[] = {
        {"unmarked", sink_of(5, 536870913, std::nullopt),
         "a null-sink named 'Stage A' exists already (module 536870913), not made by velmor-broadcaster: use it with "
         "--no-sink, or choose another name with --sink-name; or, if it is left over, remove it with 'pactl "
         "unload-module 536870913'"},
        {"not from a module", sink_of(5, std::nullopt, std::nullopt),
         "a null-sink named 'Stage A' exists already (sink #5), not made by velmor-broadcaster: use it with "
         "--no-sink, or choose another name with --sink-name"},
        {"another run that still runs", sink_of(5, 15, SinkMark{200, 7000, "aaaa-1111"}),
         "a null-sink named 'Stage A' exists already (module 15), made by velmor-broadcaster pid 200, which still "
         "runs: use it with --no-sink, or choose another name with --sink-name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh loop, script and keeper for each row.
        TearDown();
        SetUp();
        keeper_->start([this](util::Result<void> r) { started_ = std::move(r); });
        // A sink an ended run left is not unloaded either: nothing is done to the server.
        answer_list({sink_of(1, 11, SinkMark{300, 9, "aaaa-1111"}), c.sink});
        ASSERT_TRUE(started_);
        ASSERT_FALSE(*started_);
        EXPECT_EQ(started_->error().joined(), c.error);
        release();
        EXPECT_TRUE(released_);
        EXPECT_THAT(script_->calls, ElementsAre("list", "watch"));
    }
}

// pipewire-pulse restarted: the watch ends with the server, which then does not answer for a
// while; once it does, the sink is loaded again, and that one is unloaded at the end.
TEST_F(SinkKeeperTest, AServerThatWentAwayGetsTheSinkBackOnceItAnswers) {
    ASSERT_NO_FATAL_FAILURE(start_and_keep());
    test::run_for(*loop_, kRetry);  // the watch has lived for a while
    end_watch();
    ASSERT_THAT(script_->calls, ElementsAre("list"));
    // Timestamps taken before each failed answer let each retry be checked to wait at least
    // kRetry.
    auto failed = std::chrono::steady_clock::now();
    fail_list();
    EXPECT_THAT(test::log_messages(),
                ElementsAre("null-sink 'Stage A' is gone (module 7); loading it again when the sound server answers"));
    EXPECT_THAT(reports_, ElementsAre("lost"));
    // While the sink is lost the keeper holds no module.
    EXPECT_EQ(keeper_->module(), std::nullopt);
    // While the server does not answer: the list alone, again after each retry's pause.
    for (std::size_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(asked("list", n)) << ::testing::PrintToString(script_->calls);
        EXPECT_GE(std::chrono::steady_clock::now() - failed, kRetry);
        failed = std::chrono::steady_clock::now();
        fail_list();
    }
    ASSERT_TRUE(asked("list", 4));
    answer_list({});
    // Once a list succeeds without the sink, the watch is restarted and the load follows without a
    // pause.
    ASSERT_THAT(script_->calls, ElementsAre("list", "list", "list", "list", "list", "watch", "load"));
    answer_load(536870913);
    EXPECT_THAT(reports_, ElementsAre("lost", "back"));
    // Four failed lists give a single "is gone" line.
    EXPECT_EQ(test::count_messages("is gone"), 1);

    release();
    EXPECT_EQ(script_->calls.back(), "unload 536870913");
    answer_unload();
    EXPECT_TRUE(released_);
}

// A server that restarted within moments answers the first look already, without our sink.
TEST_F(SinkKeeperTest, AServerBackBeforeTheFirstLookIsStillTheSinkLost) {
    ASSERT_NO_FATAL_FAILURE(start_and_keep());
    test::run_for(*loop_, kRetry);
    end_watch();
    // A list that succeeds but lacks our sink counts as lost at once: the watch restarts and the
    // load follows without a retry pause.
    answer_list({sink_of(8, 536870912, std::nullopt, "auto_null")});
    ASSERT_THAT(script_->calls, ElementsAre("list", "watch", "load"));
    EXPECT_THAT(test::log_messages(),
                ElementsAre("null-sink 'Stage A' is gone (module 7); loading it again when the sound server answers"));
    answer_load(536870913);
    EXPECT_THAT(reports_, ElementsAre("lost", "back"));
    EXPECT_EQ(keeper_->module(), 536870913u);
}

// Only the removal of module 7 counts; module 8 and sink index 7 are ignored. The loss triggers a
// list but no new watch, since the watch still runs.
TEST_F(SinkKeeperTest, TheModuleRemovedIsLoadedAgainAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_and_keep());
    removed("module", 8);  // another module: no news
    removed("sink", 7);
    EXPECT_THAT(script_->calls, IsEmpty());
    removed("module", 7);
    ASSERT_THAT(script_->calls, ElementsAre("list"));
    EXPECT_THAT(reports_, ElementsAre("lost"));
    answer_list({});
    ASSERT_THAT(script_->calls, ElementsAre("list", "load"));  // the watch runs still
    answer_load(9);
    EXPECT_THAT(reports_, ElementsAre("lost", "back"));
    EXPECT_EQ(keeper_->module(), 9u);
}

// A watch that someone else ended is no news by itself: the server still holds our sink.
TEST_F(SinkKeeperTest, AWatchThatEndsWhileTheServerKeepsTheSinkIsStartedAgain) {
    ASSERT_NO_FATAL_FAILURE(start_and_keep());
    test::run_for(*loop_, kRetry);
    end_watch();
    ASSERT_THAT(script_->calls, ElementsAre("list"));
    // The list shows module 7 with our mark, so the sink is kept: only the watch restarts, with no
    // report and no log line.
    answer_list({sink_of(3, 7, kOwn)});
    EXPECT_THAT(script_->calls, ElementsAre("list", "watch"));
    EXPECT_EQ(keeper_->module(), 7u);
    EXPECT_THAT(reports_, IsEmpty());
    EXPECT_THAT(test::log_messages(), IsEmpty());
    // Ending again at once, it is not started again before a retry's pause.
    const auto ended = std::chrono::steady_clock::now();
    end_watch();
    EXPECT_THAT(script_->calls, ElementsAre("list", "watch"));
    ASSERT_TRUE(asked("list", 2));
    EXPECT_GE(std::chrono::steady_clock::now() - ended, kRetry);
}

// Each refused load starts over with a list after a pause, so list and load alternate at calls 2n
// and 2n+1. Three refusals give only one warning.
TEST_F(SinkKeeperTest, ALoadTheServerRefusesIsTriedAgainAfterEachPauseWithOneWarning) {
    ASSERT_NO_FATAL_FAILURE(start_and_keep());
    removed("module", 7);
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(asked("list", 2 * n));
        answer_list({});
        ASSERT_TRUE(asked("load", 2 * n + 1));
        fail_load();
    }
    ASSERT_TRUE(asked("list", 6));
    answer_list({});
    answer_load(8);
    EXPECT_THAT(test::log_messages(),
                ElementsAre("null-sink 'Stage A' is gone (module 7); loading it again when the sound server answers",
                            "null-sink 'Stage A' not loaded again yet: pactl load-module failed: Busy; trying again "
                            "every 0.15 s"));
    EXPECT_THAT(reports_, ElementsAre("lost", "back"));
}

// Ctrl-C while the sink is being loaded again: the load finishes, and that module is unloaded.
TEST_F(SinkKeeperTest, AReleaseDuringALoadUnloadsWhatTheLoadGave) {
    ASSERT_NO_FATAL_FAILURE(start_and_keep());
    removed("module", 7);
    answer_list({});
    ASSERT_THAT(script_->calls, ElementsAre("list", "load"));
    release();
    EXPECT_FALSE(released_);
    answer_load(8);
    ASSERT_EQ(script_->calls.back(), "unload 8");
    answer_unload();
    EXPECT_TRUE(released_);
    EXPECT_THAT(script_->abandoned, ElementsAre("watch"));
}

// With the module lost there is nothing to unload: release completes at once, and the pending
// retry is cancelled.
TEST_F(SinkKeeperTest, AReleaseWhileTheServerIsAwayUnloadsNothing) {
    ASSERT_NO_FATAL_FAILURE(start_and_keep());
    test::run_for(*loop_, kRetry);
    end_watch();
    fail_list();
    release();
    EXPECT_TRUE(released_);
    EXPECT_THAT(script_->calls, ElementsAre("list"));
    test::run_for(*loop_, 2 * kRetry);
    EXPECT_THAT(script_->calls, ElementsAre("list"));  // no retry after the release
}

// A sink of the name made elsewhere while ours was gone is not doubled; ours comes back once
// it has gone, and only ours is unloaded at the end.
TEST_F(SinkKeeperTest, ASinkMadeElsewhereInPlaceOfOursIsBroadcastUntilItGoes) {
    ASSERT_NO_FATAL_FAILURE(start_and_keep());
    removed("module", 7);
    answer_list({sink_of(4, 40, std::nullopt)});
    EXPECT_THAT(script_->calls, ElementsAre("list"));
    EXPECT_THAT(reports_, ElementsAre("lost", "back"));
    EXPECT_EQ(test::count_messages("a null-sink named 'Stage A' was made elsewhere (module 40) while ours was gone: "
                                   "not loading another; its sound is broadcast while it stays"),
              1);
    removed("module", 7);
    removed("module", 41);
    EXPECT_THAT(script_->calls, ElementsAre("list"));
    removed("module", 40);
    answer_list({});
    answer_load(9);
    EXPECT_EQ(keeper_->module(), 9u);
    release();
    EXPECT_EQ(script_->calls.back(), "unload 9");
}

// Destroyed without release, the keeper unloads through the blocking unload_now only.
TEST_F(SinkKeeperTest, AKeeperReleasedWithoutARunsReleaseUnloadsBlocking) {
    ASSERT_NO_FATAL_FAILURE(start_and_keep());
    keeper_.reset();
    EXPECT_THAT(script_->calls, ElementsAre("unload_now 7"));
}

// Either failing start step fails the start with that step's error and no report. After the failed
// load, release completes at once with no unload, though the watch had been started.
TEST_F(SinkKeeperTest, AFailedStartSaysWhy) {
    keeper_->start([this](util::Result<void> r) { started_ = std::move(r); });
    fail_list();
    ASSERT_TRUE(started_);
    ASSERT_FALSE(*started_);
    EXPECT_EQ(started_->error().joined(), "pactl list sinks failed: Connection refused");

    TearDown();
    SetUp();
    keeper_->start([this](util::Result<void> r) { started_ = std::move(r); });
    answer_list({});
    fail_load();
    ASSERT_TRUE(started_);
    ASSERT_FALSE(*started_);
    EXPECT_EQ(started_->error().joined(), "pactl load-module failed: Busy");
    EXPECT_THAT(reports_, IsEmpty());
    release();
    EXPECT_TRUE(released_);
    EXPECT_THAT(script_->calls, ElementsAre("list", "watch", "load"));
}

}  // namespace
}  // namespace velmor::sink
