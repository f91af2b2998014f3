/*
 * Runs one registration against a test mixer that never replies, using the default timing and a
 * real clock, to check the full retry schedule. The exchange runs on the test's own event loop.
 * The result callback stops the loop with 0, and a 60-s guard timer stops it with 1 if no result
 * arrives. The test then checks the failure message, the total time, the five REGISTER_TX arrivals
 * and their spacing, and how many lines were logged.
 */
#include <gtest/gtest.h>

#include <optional>

#include "log_capture.hpp"
#include "util/event_loop.hpp"
#include "net/address.hpp"
#include "net/registration.hpp"
#include "net/socket.hpp"
#include "test-mixer/test_mixer.hpp"

namespace velmor::net {
namespace {

using mixer::Silent;
using mixer::TestMixer;

using namespace std::chrono_literals;
using test::LogCapture;

TEST(RegistrationSlow, RealScheduleOfAMixerThatNeverAnswers) {
    LogCapture logs;
    auto m = TestMixer::start();
    ASSERT_TRUE(m);
    TestMixer& mixer = **m;
    mixer.respond(Silent{});
    auto address = resolve_server(mixer.server());
    ASSERT_TRUE(address);
    auto fd = open_socket(*address);
    ASSERT_TRUE(fd);
    auto loop = util::EventLoop::create();
    ASSERT_TRUE(loop);
    std::optional<util::Result<AcceptInfo>> done;
    const auto start = std::chrono::steady_clock::now();
    auto registration = Registration::start(*loop, fd->get(), "studio", 2, {}, [&](util::Result<AcceptInfo> r) {
        done = std::move(r);
        loop->exit(0);
    });
    ASSERT_TRUE(registration);
    auto guard = loop->add_timer(60s, [&] { loop->exit(1); });
    ASSERT_EQ(loop->run(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(done);
    const auto& result = *done;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().joined(), "register failed after 5 attempts");
    // The four gaps add up to 3 + 4 + 6 + 7 = 20 s, and the fifth attempt's 2-s receive timeout
    // follows with no pause, so the failure arrives after about 22 s.
    EXPECT_GE(took, 22s);
    EXPECT_LT(took, 25s);
    const auto sends = mixer.received(tag::REGISTER_TX);
    ASSERT_EQ(sends.size(), 5u);
    // Each gap is a 2-s receive timeout plus the wait: 1, 2, 4, 5 s.
    const std::chrono::milliseconds expected_gaps[] = {3000ms, 4000ms, 6000ms, 7000ms};
    for (std::size_t i = 1; i < sends.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sends[i].arrival - sends[i - 1].arrival);
        EXPECT_GE(gap, expected_gaps[i - 1]) << "gap " << i;
        // Each gap may run up to 400 ms over its expected length.
        EXPECT_LT(gap, expected_gaps[i - 1] + 400ms) << "gap " << i;
    }
    // One server line plus one warning for each of the five failed attempts.
    EXPECT_EQ(logs.lines().size(), 6u);
}

}  // namespace
}  // namespace velmor::net
