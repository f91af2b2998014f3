// The link upkeep (heartbeat, receive drain) on a loop, and the shape check of a session's packets,
// against real sockets: a loopback UDP peer, or a Unix datagram pair where a full queue
// stands in for a mixer that cannot be reached.

#include "net/link.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "loop_driver.hpp"
#include "net/socket.hpp"
#include "queue_pair.hpp"
#include "udp_peer.hpp"

namespace velmor::net {
namespace {

using namespace std::chrono_literals;
using test::Datagram;
using ::testing::ElementsAre;

constexpr SessionId kSession = 0x01020304;

class LinkUpkeepTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::log_lines().clear();
        auto created = util::EventLoop::create();
        ASSERT_TRUE(created);
        loop_.emplace(std::move(*created));
    }
    util::EventLoop& loop() { return *loop_; }
    std::optional<util::EventLoop> loop_;
};

TEST_F(LinkUpkeepTest, HeartbeatGoesOutAtOnceAndThenEveryPeriod) {
    test::UdpPeer peer;
    const util::Fd link = test::connected_socket(peer.port());
    LinkTiming timing;
    timing.heartbeat_period = 100ms;
    auto upkeep = LinkUpkeep::start(loop(), link.get(), kSession, timing);
    ASSERT_TRUE(upkeep);
    const Datagram heartbeat = {tag::HEARTBEAT, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(peer.receive(0ms), heartbeat) << "the first one goes out at once";

    std::vector<std::chrono::steady_clock::time_point> arrivals;
    ASSERT_TRUE(test::run_until(
        loop(),
        [&] {
            if (auto d = peer.receive(0ms)) {
                EXPECT_EQ(*d, heartbeat);
                arrivals.push_back(std::chrono::steady_clock::now());
            }
            return arrivals.size() == 4;
        },
        5s));
    // About one a period: the loop's timers do not drift, so four periods take about 300 ms
    // from the second to the fifth (a busy machine may delay one, not all).
    EXPECT_GE(arrivals.back() - arrivals.front(), 250ms);
    EXPECT_LT(arrivals.back() - arrivals.front(), 1000ms);
    upkeep->reset();
    EXPECT_FALSE(peer.receive(250ms)) << "none after the upkeep is released";
    EXPECT_TRUE(test::log_messages().empty());
}

TEST_F(LinkUpkeepTest, HeartbeatWarnsOncePerOutageAndReportsEachRecoveryOnce) {
    test::QueuePair link;
    link.fill();
    LinkTiming timing;
    timing.heartbeat_period = 10ms;
    auto upkeep = LinkUpkeep::start(loop(), link.sender.get(), kSession, timing);
    ASSERT_TRUE(upkeep);
    const std::string down = "heartbeat: mixer unreachable (Resource temporarily unavailable (os error 11))";
    test::run_for(loop(), 100ms);  // some ten sends fail
    EXPECT_THAT(test::log_messages(), ElementsAre(down));
    (void)link.drain();
    ASSERT_TRUE(test::run_until(loop(), [] { return test::count_messages("heartbeat: mixer reachable") == 1; }, 5s));
    test::run_for(loop(), 50ms);  // the sends that get through say nothing more
    link.fill();
    ASSERT_TRUE(test::run_until(loop(), [&] { return test::count_messages(down) == 2; }, 5s));
    test::run_for(loop(), 50ms);
    EXPECT_THAT(test::log_messages(), ElementsAre(down, "heartbeat: mixer reachable", down));
}

TEST_F(LinkUpkeepTest, RxDrainIsSilentWhileQuietAndWarnsOncePerOutage) {
    test::UdpPeer peer;
    const util::Fd link = test::connected_socket(peer.port());
    LinkTiming timing;
    timing.heartbeat_period = 1h;  // one heartbeat, at the start
    timing.rx_error_pause = 20ms;
    auto upkeep = LinkUpkeep::start(loop(), link.get(), kSession, timing);
    ASSERT_TRUE(upkeep);

    test::run_for(loop(), 100ms);
    EXPECT_TRUE(test::log_messages().empty());

    // The mixer's port closes: sends on the link draw ICMP port-unreachable, which the drain
    // reads as a refused connection.
    peer.close();
    const std::string down = "rx drain: mixer unreachable (Connection refused (os error 111))";
    const std::uint8_t byte = 0;
    for (int i = 0; i < 20; ++i) {
        (void)::send(link.get(), &byte, 1, MSG_NOSIGNAL);
        test::run_for(loop(), 10ms);
    }
    ASSERT_TRUE(test::run_until(loop(), [&] { return test::count_messages(down) >= 1; }, 2s));
    EXPECT_EQ(test::count_messages(down), 1);

    // The mixer is back and says something: one info line, and no more for later datagrams.
    peer.reopen();
    const std::uint16_t link_port = test::local_port(link.get());
    peer.send_to(link_port, {tag::MIXER_ALIVE});
    ASSERT_TRUE(test::run_until(loop(), [] { return test::count_messages("rx drain: mixer reachable") == 1; }, 2s));
    peer.send_to(link_port, {0x42, 1, 2, 3});
    test::run_for(loop(), 50ms);
    EXPECT_THAT(test::log_messages(), ElementsAre(down, "rx drain: mixer reachable"));
}

TEST_F(LinkUpkeepTest, TheDrainLeavesTheSocketsFileStatusAsItWas) {
    // The sender's duplicate shares the status: O_NONBLOCK there would make its sends fail
    // with EAGAIN, which it would take for an outage.
    test::UdpPeer peer;
    const util::Fd link = test::connected_socket(peer.port());
    const int before = ::fcntl(link.get(), F_GETFL);
    auto upkeep = LinkUpkeep::start(loop(), link.get(), kSession);
    ASSERT_TRUE(upkeep);
    peer.send_to(test::local_port(link.get()), {tag::MIXER_ALIVE});
    test::run_for(loop(), 50ms);
    EXPECT_EQ(::fcntl(link.get(), F_GETFL), before);
}

// ---------------------------------------------------------------------------------------
// The shape of a session's packets

struct ShapeCase {
    int family;
    std::uint8_t channels;
    std::uint16_t frames;
    const char* error;  // nullptr: accepted
};

TEST(StreamShapeTest, RejectsZeroFramesAndPacketsLargerThanADatagram) {
    const ShapeCase cases[] = {
        {AF_INET, 2, 0, "mixer announced 0 frames per packet"},
        {AF_INET, 1, 1, nullptr},
        {AF_INET, 255, 128, nullptr},  // 65290 bytes
        {AF_INET, 1, 32748, nullptr},  // 65506 bytes
        {AF_INET, 1, 32749,
         "AUDIO packet of 65508 bytes (1 channels x 32749 frames per packet) exceeds the largest IPv4 UDP datagram "
         "of 65507 bytes"},
        {AF_INET, 255, 65535,
         "AUDIO packet of 33422860 bytes (255 channels x 65535 frames per packet) exceeds the largest IPv4 UDP "
         "datagram of 65507 bytes"},
        {AF_INET6, 1, 32758, nullptr},  // 65526 bytes
        {AF_INET6, 1, 32759,
         "AUDIO packet of 65528 bytes (1 channels x 32759 frames per packet) exceeds the largest IPv6 UDP datagram "
         "of 65527 bytes"},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.channels} << " x " << c.frames << " family " << c.family);
        const auto result = check_stream_shape(c.family, c.channels, c.frames);
        if (c.error == nullptr) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().joined(), c.error);
        }
    }
}

TEST(StreamShapeTest, TheLargestAcceptedPacketReallyLeavesTheSocket) {
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    ASSERT_TRUE(check_stream_shape(socket_family(tx.get()), 1, 32748));
    const std::vector<std::uint8_t> packet(audio_packet_size(1, 32748));
    EXPECT_EQ(::send(tx.get(), packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
    const std::vector<std::uint8_t> too_big(audio_packet_size(1, 32749));
    EXPECT_LT(::send(tx.get(), too_big.data(), too_big.size(), MSG_NOSIGNAL), 0);
}

}  // namespace
}  // namespace velmor::net
