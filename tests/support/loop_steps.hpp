#pragma once
// Test helper: runs an event loop through a test's steps in order. sd-event runs a loop only
// once (a loop that has exited stays finished), so a test that waits for several things on the
// same loop (a wiring that outlives a session, say) lists them as steps of one run:
//
//   ASSERT_TRUE(run_steps(loop, {{"wired", [&] { return !wiring.running(); }},
//                                {"samples", [&] { return rings_hold_enough(); }, [&] { ... }}},
//                         20s));

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/event_loop.hpp"

namespace velmor::test {

struct LoopStep {
    /// Named in the failure when the run times out waiting for this step.
    std::string what;
    /// Looked at on the loop's thread right away and then every 10 ms, until it holds.
    std::function<bool()> until;
    /// Runs once `until` holds, before the next step begins.
    std::function<void()> then = {};
};

/// Runs `loop` until every step's condition has held in turn (true), or for at most `timeout`
/// (false, with a test failure naming the step it waited for), or until an action failed an
/// ASSERT (false). Uses the loop's only run.
[[nodiscard]] inline bool run_steps(util::EventLoop& loop, std::vector<LoopStep> steps,
                                    std::chrono::milliseconds timeout) {
    std::size_t at = 0;
    bool failed = false;
    const auto advance = [&] {
        while (!failed && at < steps.size() && steps[at].until()) {
            if (steps[at].then) steps[at].then();
            // An ASSERT that failed in the action ends the run.
            failed = ::testing::Test::HasFatalFailure();
            ++at;
        }
        if (failed || at == steps.size()) loop.exit(0);
    };
    auto check = loop.add_periodic(std::chrono::milliseconds(10), advance);
    auto limit = loop.add_timer(timeout, [&] { loop.exit(1); });
    auto first = loop.add_defer(advance);
    if (!check || !limit || !first) {
        ADD_FAILURE() << "cannot add the test's sources to the loop";
        return false;
    }
    const int code = loop.run();
    if (failed) return false;
    if (at < steps.size()) {
        ADD_FAILURE() << "after " << timeout.count() << " ms still waiting for: " << steps[at].what
                      << " (loop code " << code << ")";
        return false;
    }
    return true;
}

}  // namespace velmor::test
