// The link upkeep loops (heartbeat, rx-drain) and the shape check of a session's packets,
// against real sockets: a loopback UDP peer, or a Unix datagram pair where a full queue
// stands in for a mixer that cannot be reached.

#include "net/link.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "manual_clock.hpp"
#include "net/socket.hpp"
#include "queue_pair.hpp"
#include "udp_peer.hpp"

namespace velmor::net {
namespace {

using namespace std::chrono_literals;
using test::Datagram;
using ::testing::ElementsAre;

constexpr SessionId kSession = 0x01020304;

class LinkLoopTest : public ::testing::Test {
protected:
    void SetUp() override { test::log_lines().clear(); }
};

TEST_F(LinkLoopTest, HeartbeatGoesOutAtOnceAndThenEverySecond) {
    test::UdpPeer peer;
    test::ManualClock clock;
    util::SessionFlag flag;
    clock.on_sleep([&](std::chrono::nanoseconds t) {
        if (t >= 3500ms) flag.clear();
    });
    LinkTiming timing;
    timing.clock = &clock;

    heartbeat_loop(test::connected_socket(peer.port()), kSession, flag, timing);

    const auto got = peer.drain(50ms);
    const Datagram heartbeat = {tag::HEARTBEAT, 0x04, 0x03, 0x02, 0x01};
    EXPECT_THAT(got, ElementsAre(heartbeat, heartbeat, heartbeat, heartbeat));  // at 0, 1, 2 and 3 s
    EXPECT_EQ(clock.sleeps(), 35);  // the flag is looked at every 100 ms
    EXPECT_TRUE(test::log_messages().empty());
}

TEST_F(LinkLoopTest, HeartbeatWarnsOncePerOutageAndReportsEachRecoveryOnce) {
    test::QueuePair link;
    link.fill();
    test::ManualClock clock;
    util::SessionFlag flag;
    bool drained = false, refilled = false;
    clock.on_sleep([&](std::chrono::nanoseconds t) {
        if (t >= 4500ms && !drained) {  // the sends at 5 and 6 s get through
            (void)link.drain();
            drained = true;
        }
        if (t >= 6500ms && !refilled) {  // from 7 s they fail again
            link.fill();
            refilled = true;
        }
        if (t >= 9500ms) flag.clear();
    });
    LinkTiming timing;
    timing.clock = &clock;

    heartbeat_loop(util::Fd(::fcntl(link.sender.get(), F_DUPFD_CLOEXEC, 3)), kSession, flag, timing);

    const std::string down = "heartbeat: mixer unreachable (Resource temporarily unavailable (os error 11))";
    EXPECT_THAT(test::log_messages(), ElementsAre(down, "heartbeat: mixer reachable", down));
}

TEST_F(LinkLoopTest, RxDrainIsSilentOnTimeoutsAndWarnsOncePerOutage) {
    test::UdpPeer peer;
    const std::uint16_t mixer_port = peer.port();
    const util::Fd link = test::connected_socket(mixer_port);
    util::SessionFlag flag;
    LinkTiming timing;
    timing.rx_timeout = 50ms;
    timing.rx_error_pause = 20ms;
    auto rx_fd = link.duplicate();
    ASSERT_TRUE(rx_fd);
    std::thread drain([fd = std::move(*rx_fd), flag, timing]() mutable { rx_drain_loop(std::move(fd), flag, timing); });

    // Quiet link: several timeouts, no line.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(test::log_messages().empty());

    // The mixer's port closes: sends on the link draw ICMP port-unreachable, which the
    // blocked receive reports as a refused connection.
    peer.close();
    const std::uint8_t byte = 0;
    for (int i = 0; i < 20; ++i) {
        (void)::send(link.get(), &byte, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(test::wait_for_message("rx drain: mixer unreachable (Connection refused (os error 111))", 2000ms));
    EXPECT_EQ(test::count_messages("rx drain: mixer unreachable (Connection refused (os error 111))"), 1);

    // The mixer is back and says something: one info line, and no more for later datagrams.
    peer.reopen();
    const std::uint16_t link_port = test::local_port(link.get());
    peer.send_to(link_port, {tag::MIXER_ALIVE});
    EXPECT_TRUE(test::wait_for_message("rx drain: mixer reachable", 2000ms));
    peer.send_to(link_port, {0x42, 1, 2, 3});
    std::this_thread::sleep_for(100ms);

    flag.clear();
    drain.join();
    EXPECT_THAT(test::log_messages(), ElementsAre("rx drain: mixer unreachable (Connection refused (os error 111))",
                                                  "rx drain: mixer reachable"));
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
