/*
 * Covers the registration exchange against a test mixer, with the retry schedule shortened a
 * hundredfold. Each fixture SetUp starts a fresh mixer, and `run` drives one registration on a
 * private event loop until the result callback stops it, or until a 10-s guard timer ends it as a
 * failure. The cases cover failed attempts and their spacing, acceptance, a rejection followed by
 * acceptance, malformed and overlong replies, shutdown in the middle of the exchange, an IPv6
 * mixer, and an address whose family cannot be bound.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <variant>

#include "net/address.hpp"
#include "net/registration.hpp"
#include "net/socket.hpp"
#include "test-mixer/test_mixer.hpp"
#include "log_capture.hpp"
#include "util/event_loop.hpp"

namespace velmor::net {
namespace {

using mixer::AcceptSpec;
using mixer::RawReply;
using mixer::RegisterPacket;
using mixer::Reject;
using mixer::RegisterReply;
using mixer::Silent;
using mixer::TestMixer;
using mixer::encode_accept_tx;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

// Reads the bound port with getsockname, choosing the IPv6 or IPv4 layout by family and converting
// from network order. If getsockname fails, the zeroed storage falls through to the IPv4 branch
// and yields port 0.
std::uint16_t local_port(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len), 0);
    if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

using test::LogCapture;

// The registration on a loop of the test's own, against the test mixer, with its schedule
// shortened a hundredfold: replies awaited 20 ms, pauses of 10, 20, 40 and 50 ms.
class Registration : public ::testing::Test {
protected:
    // Looping tests call this again for each case. That replaces the mixer and resets the three
    // timing fields a case may have changed, as the Ctrl-C cases do, but it does not clear `logs`.
    void SetUp() override {
        auto m = TestMixer::start();
        ASSERT_TRUE(m) << m.error().joined();
        mixer = std::move(*m);
        timing.receive_timeout = 20ms;
        timing.first_wait = 10ms;
        timing.max_wait = 50ms;
    }

    // Runs the exchange on `fd` to its end (10 s at most); `during` may act on it meanwhile.
    util::Result<AcceptInfo> run(int fd, std::string_view name = "studio", std::uint8_t channels = 2,
                                 const std::function<void(net::Registration&, util::EventLoop&)>& during = {}) {
        // A fresh loop per run, so no timer or source from an earlier run can fire.
        auto loop = util::EventLoop::create();
        if (!loop) return util::fail(loop.error());
        std::optional<util::Result<AcceptInfo>> result;
        auto registration = net::Registration::start(
            *loop, fd, std::string(name), channels, timing,
            [&](util::Result<AcceptInfo> r) {
                result = std::move(r);
                loop->exit(0);
            },
            [this](std::uint8_t code) { rejections.push_back(code); });
        if (!registration) return util::fail(registration.error());
        // If no result arrives, the loop exits with 1, so the check below fails and the function
        // returns "no result".
        auto guard = loop->add_timer(10s, [&] { loop->exit(1); });
        // `during` runs after the registration has started but before the loop runs, so anything
        // it schedules fires inside the exchange.
        if (during) during(**registration, *loop);
        EXPECT_EQ(loop->run(), 0) << "the registration did not end within 10 s";
        if (!result) return util::fail("no result");
        return std::move(*result);
    }

    // Turns a resolve or socket error into a failed result, so callers read every failure the same
    // way through error().joined().
    util::Result<AcceptInfo> register_now(std::string_view name = "studio", std::uint8_t channels = 2) {
        auto address = resolve_server(mixer->server());
        if (!address) return util::fail(address.error());
        auto fd = open_socket(*address);
        if (!fd) return util::fail(fd.error());
        return run(fd->get(), name, channels);
    }

    // The gaps between the REGISTER_TXs the mixer got.
    std::vector<util::Duration> gaps() const {
        // With n sends this gives n - 1 gaps, and none when there are fewer than two sends.
        const auto sends = mixer->received(tag::REGISTER_TX);
        std::vector<util::Duration> out;
        for (std::size_t i = 1; i < sends.size(); ++i) out.push_back(sends[i].arrival - sends[i - 1].arrival);
        return out;
    }

    // Collects every log line from fixture construction onward, across all SetUp calls of a
    // looping test.
    LogCapture logs;
    std::unique_ptr<TestMixer> mixer;
    // The defaults, with the receive timeout, first wait and longest wait shortened in SetUp.
    RegisterTiming timing;
    std::vector<std::uint8_t> rejections;  // the codes the registration was told of
};

TEST_F(Registration, FailedAttemptsAreWarnedAndRetriedWithGrowingWaits) {
    struct Case {
        const char* what;
        RegisterReply reply;
        bool close_port;
        std::string warning;
    };
    const Case cases[] = {
        {"rejection", Reject{4}, false, "WARN  velmor_broadcaster::net] REJECT_TX: sender name not in allow-list (code 0x04)"},
        {"unknown code", Reject{0xC8}, false, "WARN  velmor_broadcaster::net] REJECT_TX: unknown (code 0xc8)"},
        {"silence", Silent{}, false,
         "WARN  velmor_broadcaster::net] register recv: Resource temporarily unavailable (os error 11)"},
        {"zero bytes", RawReply{}, false, "WARN  velmor_broadcaster::net] short packet"},
        {"unexpected tag", RawReply{{0x06, 0x11, 0x12}}, false,
         "WARN  velmor_broadcaster::net] unexpected packet tag 0x06"},
        {"port closed", Silent{}, true,
         "WARN  velmor_broadcaster::net] register recv: Connection refused (os error 111)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh mixer, but log lines keep piling up from case to case.
        SetUp();
        rejections.clear();
        mixer->respond(c.reply);
        auto address = resolve_server(mixer->server());
        ASSERT_TRUE(address);
        auto fd = open_socket(*address);
        ASSERT_TRUE(fd);
        if (c.close_port) mixer->close_port();

        const auto result = run(fd->get());
        // Each rejection is told with its code, and nothing else is one.
        const auto* reject = std::get_if<Reject>(&c.reply);
        // A mixer that rejects every attempt reports the code five times; for example, Reject{4}
        // gives {4, 4, 4, 4, 4}.
        EXPECT_EQ(rejections, reject != nullptr ? std::vector<std::uint8_t>(5, reject->code) : std::vector<std::uint8_t>{});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().joined(), "register failed after 5 attempts");
        std::vector<std::string> lines = logs.lines();
        // The lines add up across cases: the third case, silence, expects 18 lines in total.
        ASSERT_EQ(lines.size(), 6u * (&c - cases + 1)) << "the server line and five warnings per case";
        // Keeps only the last five lines, which are this case's warnings.
        lines.erase(lines.begin(), lines.end() - 5);
        EXPECT_THAT(lines, Each(c.warning));
        // Pauses of 1, 2, 4 and 5 (here 10, 20, 40 and 50 ms) after attempts 1 to 4, after
        // the reply's wait when none came; none after the fifth.
        if (!c.close_port) {
            EXPECT_EQ(mixer->count(tag::REGISTER_TX), 5u);
            const bool waited_for_reply = std::holds_alternative<Silent>(c.reply);
            const std::vector<util::Duration> pauses{10ms, 20ms, 40ms, 50ms};
            const auto got = gaps();
            ASSERT_EQ(got.size(), 4u);
            for (std::size_t i = 0; i < got.size(); ++i) {
                // For example, silence's first gap must be at least 20 ms of receive timeout plus
                // a 10-ms pause, which is 30 ms.
                EXPECT_GE(got[i], pauses[i] + (waited_for_reply ? timing.receive_timeout : 0ms)) << "gap " << i + 1;
            }
        }
    }
}

TEST_F(Registration, AcceptanceIsLoggedAndReturned) {
    // The acceptance is reported with five fields; the last value given here does not appear in
    // AcceptInfo or in the log line. Session 258 is logged as 0x00000102.
    mixer->respond(AcceptSpec{258, 44100, 2, 480, 3, 1});
    const auto result = register_now("studio", 2);
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_EQ(*result, (AcceptInfo{258, 44100, 2, 480, 3}));
    const std::string server = mixer->server();
    EXPECT_THAT(logs.lines(),
                ElementsAre("INFO  velmor_broadcaster] server: " + server + " → " + server,
                            "INFO  velmor_broadcaster::net] accepted: session=0x00000102 44100 Hz 2 ch 480 frames/pkt slot=3"));
    const auto registers = mixer->packets<RegisterPacket>();
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(registers[0], (RegisterPacket{2, 2, "studio"}));
}

TEST_F(Registration, RejectionThenAcceptanceTakesTwoAttempts) {
    // Only the first attempt is rejected; the second gets the mixer's default acceptance, logged
    // as session 0x00000001 at 48000 Hz.
    mixer->respond_next({Reject{5}});
    const auto result = register_now("studio", 3);
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_THAT(logs.lines(),
                ElementsAre(StartsWith("INFO  velmor_broadcaster] server: "),
                            "WARN  velmor_broadcaster::net] REJECT_TX: channel count does not match server config (code 0x05)",
                            "INFO  velmor_broadcaster::net] accepted: session=0x00000001 48000 Hz 2 ch 480 frames/pkt slot=0"));
    ASSERT_EQ(gaps().size(), 1u);
    // The one gap is at least the 10-ms first wait.
    EXPECT_GE(gaps()[0], 10ms);
    EXPECT_EQ(rejections, std::vector<std::uint8_t>{5});
}

TEST_F(Registration, MalformedRepliesEndTheRegistrationAtOnce) {
    // Sent as raw bytes, so the mixer passes the encoded reply along unchanged.
    Bytes accept_v3 = encode_accept_tx(AcceptSpec{.version = 3});
    Bytes accept_14 = encode_accept_tx(AcceptSpec{});
    // Dropping the last byte makes the 14-byte reply named in the case below.
    accept_14.pop_back();
    struct Case {
        const char* what;
        RegisterReply reply;
        std::string error;
    };
    const Case cases[] = {
        {"one-byte REJECT_TX", RawReply{{0x12}}, "bad REJECT_TX: Short"},
        {"ACCEPT_TX version 3", RawReply{accept_v3}, "bad ACCEPT_TX: BadVersion"},
        {"ACCEPT_TX version 0", AcceptSpec{.version = 0}, "bad ACCEPT_TX: BadVersion"},
        {"14-byte ACCEPT_TX", RawReply{accept_14}, "bad ACCEPT_TX: Short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        mixer->respond(c.reply);
        const auto result = register_now();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().joined(), c.error);
        // A malformed reply ends the exchange with no retry, so exactly one REGISTER_TX goes out.
        EXPECT_EQ(mixer->count(tag::REGISTER_TX), 1u);
    }
}

TEST_F(Registration, OverlongRepliesAreReadUpToSixtyFourBytes) {
    Bytes accept = encode_accept_tx(AcceptSpec{.session = 9});
    // Pads the reply to 1000 bytes. Only the first 64 are read, and the ACCEPT_TX at the front
    // still parses, giving session 9.
    accept.resize(1000, 0xEE);
    mixer->respond(RawReply{accept});
    const auto result = register_now();
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_EQ(result->session, 9u);
}

TEST_F(Registration, CtrlCEndsTheRegistrationAtOnceWhereverItIs) {
    struct Case {
        const char* what;
        RegisterReply reply;
    };
    // Ctrl-C comes 50 ms after the start, well inside the 30-s wait either way.
    const Case cases[] = {
        {"waiting for a reply", Silent{}},
        {"in the pause after a rejection", Reject{1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        mixer->respond(c.reply);
        // Both are 30 s, so the shutdown 50 ms in falls inside the reply wait for Silent, or
        // inside the pause after the rejection for Reject.
        timing.receive_timeout = 30s;
        timing.first_wait = 30s;
        auto address = resolve_server(mixer->server());
        ASSERT_TRUE(address);
        auto fd = open_socket(*address);
        ASSERT_TRUE(fd);
        util::EventSource ctrl_c;
        const auto result = run(fd->get(), "studio", 2, [&](net::Registration& registration, util::EventLoop& loop) {
            // The timer is moved into `ctrl_c`, outside the lambda, so it stays held after
            // `during` returns.
            auto t = loop.add_timer(50ms, [&] { registration.shut_down(); });
            ASSERT_TRUE(t);
            ctrl_c = std::move(*t);
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().joined(), "shutdown requested during register");
        // The shutdown stops the schedule before any second attempt.
        EXPECT_EQ(mixer->count(tag::REGISTER_TX), 1u);
    }
}

class RegistrationIpv6 : public Registration {
protected:
    // The same shortened timing as the base fixture, but the mixer is on the IPv6 loopback. If it
    // cannot start there, the test is skipped rather than failed.
    void SetUp() override {
        TestMixer::Options o;
        o.host = "::1";
        auto m = TestMixer::start(o);
        if (!m) GTEST_SKIP() << "no IPv6 loopback here: " << m.error().joined();
        mixer = std::move(*m);
        timing.receive_timeout = 20ms;
        timing.first_wait = 10ms;
        timing.max_wait = 50ms;
    }
};

TEST_F(RegistrationIpv6, SessionSocketTakesTheMixersFamily) {
    mixer->respond(AcceptSpec{.session = 0xABCDEF01, .slot = 2});
    const std::string server = mixer->server();
    ASSERT_THAT(server, StartsWith("[::1]:"));
    auto address = resolve_server(server);
    ASSERT_TRUE(address);
    auto fd = open_socket(*address);
    ASSERT_TRUE(fd) << fd.error().joined();
    const auto result = run(fd->get());
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_THAT(logs.lines(),
                ElementsAre("INFO  velmor_broadcaster] server: " + server + " → " + server,
                            "INFO  velmor_broadcaster::net] accepted: session=0xabcdef01 48000 Hz 2 ch 480 frames/pkt slot=2"));
    const auto got = mixer->received(tag::REGISTER_TX);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from.family(), AF_INET6);
    // The sender's address matches [::1] and the local port of the socket opened from the resolved
    // address, so the session socket took the mixer's family.
    EXPECT_EQ(got[0].from.to_string(), "[::1]:" + std::to_string(local_port(fd->get())));
}

TEST(OpenSocket, AnAddressOfAnotherFamilyCannotBeBound) {
    // Only the family field is set, with a length of just sa_family_t. Binding a UDP socket to it
    // fails with error 97.
    SocketAddress unix_address;
    unix_address.storage.ss_family = AF_UNIX;
    unix_address.length = sizeof(sa_family_t);
    const auto fd = open_socket(unix_address);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().joined(), "binding UDP socket: Address family not supported by protocol (os error 97)");
}

}  // namespace
}  // namespace velmor::net
