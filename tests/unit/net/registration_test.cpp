#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <thread>

#include "net/address.hpp"
#include "net/registration.hpp"
#include "net/socket.hpp"
#include "test-mixer/test_mixer.hpp"
#include "log_capture.hpp"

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

// Time that moves only when slept; each sleep is noted with the number of REGISTER_TXs the
// mixer had by then, so the waits can be told apart by the attempt they follow.
class FakeClock final : public util::Clock {
public:
    explicit FakeClock(const TestMixer& mixer) : mixer_(mixer) {}
    util::Instant now() const override { return util::Instant{} + elapsed_; }
    void sleep_for(util::Duration d) override {
        elapsed_ += d;
        slept_after_[mixer_.count(tag::REGISTER_TX)] += d;
    }
    std::map<std::size_t, util::Duration> slept_after_;

private:
    const TestMixer& mixer_;
    util::Duration elapsed_{};
};

std::uint16_t local_port(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len), 0);
    if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

using test::LogCapture;

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = TestMixer::start();
        ASSERT_TRUE(m) << m.error().joined();
        mixer = std::move(*m);
        clock = std::make_unique<FakeClock>(*mixer);
        timing.clock = clock.get();
        timing.receive_timeout = 20ms;
    }

    util::Result<AcceptInfo> register_now(std::string_view name = "studio", std::uint8_t channels = 2) {
        auto address = resolve_server(mixer->server());
        if (!address) return util::fail(address.error());
        auto fd = open_socket(*address);
        if (!fd) return util::fail(fd.error());
        return register_with_mixer(fd->get(), name, channels, shutdown, timing);
    }

    LogCapture logs;
    std::unique_ptr<TestMixer> mixer;
    std::unique_ptr<FakeClock> clock;
    RegisterTiming timing;
    util::ShutdownFlag shutdown;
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
        SetUp();
        mixer->respond(c.reply);
        auto address = resolve_server(mixer->server());
        ASSERT_TRUE(address);
        auto fd = open_socket(*address);
        ASSERT_TRUE(fd);
        if (c.close_port) mixer->close_port();

        const auto result = register_with_mixer(fd->get(), "studio", 2, shutdown, timing);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().joined(), "register failed after 5 attempts");
        std::vector<std::string> lines = logs.lines();
        ASSERT_EQ(lines.size(), 6u * (&c - cases + 1)) << "the server line and five warnings per case";
        lines.erase(lines.begin(), lines.end() - 5);
        EXPECT_THAT(lines, Each(c.warning));
        // Waits of 1, 2, 4 and 5 s after attempts 1 to 4, in 100-ms slices; none after the fifth.
        if (!c.close_port) {
            EXPECT_EQ(mixer->count(tag::REGISTER_TX), 5u);
            EXPECT_EQ(clock->slept_after_, (std::map<std::size_t, util::Duration>{{1, 1s}, {2, 2s}, {3, 4s}, {4, 5s}}));
        }
    }
}

TEST_F(Registration, AcceptanceIsLoggedAndReturned) {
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
    mixer->respond_next({Reject{5}});
    const auto result = register_now("studio", 3);
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_THAT(logs.lines(),
                ElementsAre(StartsWith("INFO  velmor_broadcaster] server: "),
                            "WARN  velmor_broadcaster::net] REJECT_TX: channel count does not match server config (code 0x05)",
                            "INFO  velmor_broadcaster::net] accepted: session=0x00000001 48000 Hz 2 ch 480 frames/pkt slot=0"));
    EXPECT_EQ(clock->slept_after_, (std::map<std::size_t, util::Duration>{{1, 1s}}));
}

TEST_F(Registration, MalformedRepliesEndTheRegistrationAtOnce) {
    Bytes accept_v3 = encode_accept_tx(AcceptSpec{.version = 3});
    Bytes accept_14 = encode_accept_tx(AcceptSpec{});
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
        EXPECT_EQ(mixer->count(tag::REGISTER_TX), 1u);
        EXPECT_TRUE(clock->slept_after_.empty());
    }
}

TEST_F(Registration, OverlongRepliesAreReadUpToSixtyFourBytes) {
    Bytes accept = encode_accept_tx(AcceptSpec{.session = 9});
    accept.resize(1000, 0xEE);
    mixer->respond(RawReply{accept});
    const auto result = register_now();
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_EQ(result->session, 9u);
}

TEST_F(Registration, ShutdownBeforeAnAttemptSendsNothing) {
    shutdown.set();
    const auto result = register_now();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().joined(), "shutdown requested during register");
    EXPECT_FALSE(mixer->wait_for_count(tag::REGISTER_TX, 1, 50ms));
}

TEST_F(Registration, ShutdownDuringAWaitEndsItWithinASlice) {
    mixer->respond(Reject{1});
    timing.clock = &util::steady_clock();
    timing.first_wait = 30s;
    auto done = std::async(std::launch::async, [&] { return register_now(); });
    ASSERT_TRUE(mixer->wait_for_count(tag::REGISTER_TX, 1, 5s));
    std::this_thread::sleep_for(250ms);  // well inside the 30-s wait
    const auto set_at = std::chrono::steady_clock::now();
    shutdown.set();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - set_at;
    const auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().joined(), "shutdown requested during register");
    // One 100-ms slice, with room for a loaded machine.
    EXPECT_LT(took, 600ms);
    EXPECT_EQ(mixer->count(tag::REGISTER_TX), 1u);
}

class RegistrationIpv6 : public Registration {
protected:
    void SetUp() override {
        TestMixer::Options o;
        o.host = "::1";
        auto m = TestMixer::start(o);
        if (!m) GTEST_SKIP() << "no IPv6 loopback here: " << m.error().joined();
        mixer = std::move(*m);
        clock = std::make_unique<FakeClock>(*mixer);
        timing.clock = clock.get();
        timing.receive_timeout = 20ms;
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
    const auto result = register_with_mixer(fd->get(), "studio", 2, shutdown, timing);
    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_THAT(logs.lines(),
                ElementsAre("INFO  velmor_broadcaster] server: " + server + " → " + server,
                            "INFO  velmor_broadcaster::net] accepted: session=0xabcdef01 48000 Hz 2 ch 480 frames/pkt slot=2"));
    const auto got = mixer->received(tag::REGISTER_TX);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from.family(), AF_INET6);
    EXPECT_EQ(got[0].from.to_string(), "[::1]:" + std::to_string(local_port(fd->get())));
}

TEST(OpenSocket, AnAddressOfAnotherFamilyCannotBeBound) {
    SocketAddress unix_address;
    unix_address.storage.ss_family = AF_UNIX;
    unix_address.length = sizeof(sa_family_t);
    const auto fd = open_socket(unix_address);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().joined(), "binding UDP socket: Address family not supported by protocol (os error 97)");
}

}  // namespace
}  // namespace velmor::net
