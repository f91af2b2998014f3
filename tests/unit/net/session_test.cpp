// The streaming session: audio sender, link upkeep loops, and the session's start and end
// order, against real sockets (a loopback UDP peer, or a Unix datagram pair where a full
// queue stands in for a mixer that cannot be reached).

#include "net/session.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "manual_clock.hpp"
#include "proc_info.hpp"
#include "udp_peer.hpp"

namespace velmor::net {
namespace {

using namespace std::chrono_literals;
using test::Datagram;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr SessionId kSession = 0x01020304;
const Datagram kSessionBytes = {0x04, 0x03, 0x02, 0x01};

std::vector<capture::SampleConsumer> rings_with(const std::vector<std::vector<float>>& contents,
                                                std::uint64_t capacity = 64) {
    std::vector<capture::SampleConsumer> consumers;
    for (const auto& samples : contents) {
        auto [producer, consumer] = capture::make_sample_ring(capacity);
        for (float s : samples) EXPECT_TRUE(producer.push(s));
        consumers.push_back(std::move(consumer));
    }
    return consumers;
}

std::vector<capture::SampleConsumer> empty_rings(int channels, std::uint64_t capacity = 64) {
    return rings_with(std::vector<std::vector<float>>(static_cast<std::size_t>(channels)), capacity);
}

bool is_packet(const Datagram& d, std::uint8_t tag) { return !d.empty() && d[0] == tag; }

std::vector<Datagram> only(const std::vector<Datagram>& all, std::uint8_t tag) {
    std::vector<Datagram> out;
    for (const auto& d : all)
        if (is_packet(d, tag)) out.push_back(d);
    return out;
}

Datagram session_field(const Datagram& d) { return Datagram(d.begin() + 1, d.begin() + 5); }

std::vector<std::int16_t> samples_of(const Datagram& audio) {
    std::vector<std::int16_t> out;
    for (std::size_t at = kAudioHeaderBytes; at + 1 < audio.size(); at += 2) out.push_back(test::le16s(audio, at));
    return out;
}

// A Unix datagram pair standing in for the link: once the sender's small buffer is full of
// datagrams the mixer end has not read, every non-blocking send fails with EAGAIN until the
// test drains it.
struct QueuePair {
    util::Fd sender;
    util::Fd mixer;
    QueuePair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        sender.reset(sv[0]);
        mixer.reset(sv[1]);
        ::fcntl(sender.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(mixer.get(), F_SETFL, O_NONBLOCK);
        const int smallest = 1;  // the kernel raises it to its minimum
        ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    }
    void fill() const {
        const std::uint8_t byte = 0;
        while (::send(sender.get(), &byte, 1, 0) >= 0) {
        }
    }
    [[nodiscard]] std::vector<Datagram> drain() const {
        std::vector<Datagram> out;
        Datagram d(65536);
        ssize_t n;
        while ((n = ::recv(mixer.get(), d.data(), d.size(), 0)) >= 0) out.emplace_back(d.begin(), d.begin() + n);
        return out;
    }
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { test::log_lines().clear(); }
};

// ---------------------------------------------------------------------------------------
// send_loop

using SendLoopTest = SessionTest;

TEST_F(SendLoopTest, WaitsForEveryChannelThenPadsShortChannelsWithZeros) {
    // C = 2, F = 4: ring 1 holds 6 samples, ring 2 holds 2 and gets no more.
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    auto consumers = rings_with({{0.5f, 0.25f, -0.25f, 1.0f, 0.75f, 0.125f}, {-1.0f, 0.5f}});

    test::ManualClock clock;
    util::SessionFlag flag;
    clock.on_sleep([&](std::chrono::nanoseconds t) {
        if (t >= 110ms) flag.clear();
    });
    LoopTiming timing;
    timing.clock = &clock;
    SendCounters counters;

    ASSERT_TRUE(send_loop(tx.get(), kSession, 2, 4, std::move(consumers), flag, counters, timing));

    const auto packets = peer.drain(50ms);
    ASSERT_EQ(packets.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].size(), 10u + 2 * 2 * 4);
        EXPECT_EQ(packets[i][0], tag::AUDIO);
        EXPECT_EQ(session_field(packets[i]), kSessionBytes);
        EXPECT_EQ(test::le32(packets[i], 5), i);  // the sequence starts at 0
        EXPECT_EQ(packets[i][9], 2);
    }
    // After the 50-ms wait for channel 2: four frames of channel 1, channel 2's two samples
    // and then zeros.
    EXPECT_THAT(samples_of(packets[0]), ElementsAre(16383, -32767, 8191, 16383, -8191, 0, 32767, 0));
    // After another wait: the two samples channel 1 kept, then silence.
    EXPECT_THAT(samples_of(packets[1]), ElementsAre(24575, 0, 4095, 0, 0, 0, 0, 0));
    EXPECT_EQ(counters.packets_sent.load(), 2u);
    EXPECT_EQ(counters.underruns.load(), 2u);
    EXPECT_TRUE(test::log_messages().empty());
}

// The JACK callback pushes channel 1's period before channel 2's: a sender that looks while a
// cycle is half-done must wait for channel 2 instead of padding it with zeros, which would
// leave channel 2 behind channel 1 from then on.
TEST_F(SendLoopTest, ACycleHalfDoneIsWaitedForNotPadded) {
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    auto [p1, c1] = capture::make_sample_ring(64);
    auto [p2, c2] = capture::make_sample_ring(64);
    for (float s : {0.5f, 0.25f, -0.25f, 1.0f}) ASSERT_TRUE(p1.push(s));
    ASSERT_TRUE(p2.push(-1.0f));
    std::vector<capture::SampleConsumer> consumers;
    consumers.push_back(std::move(c1));
    consumers.push_back(std::move(c2));

    test::ManualClock clock;
    util::SessionFlag flag;
    int sleeps = 0;
    clock.on_sleep([&](std::chrono::nanoseconds) {
        // The rest of the cycle's channel 2 arrives a few polls later.
        if (++sleeps == 3) {
            for (float s : {0.5f, 0.125f, 0.75f}) EXPECT_TRUE(p2.push(s));
        }
        if (sleeps == 10) flag.clear();
    });
    LoopTiming timing;
    timing.clock = &clock;
    SendCounters counters;

    ASSERT_TRUE(send_loop(tx.get(), kSession, 2, 4, std::move(consumers), flag, counters, timing));

    const auto packets = peer.drain(50ms);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_THAT(samples_of(packets[0]), ElementsAre(16383, -32767, 8191, 16383, -8191, 4095, 32767, 24575));
    EXPECT_EQ(counters.underruns.load(), 0u);
}

TEST_F(SendLoopTest, WithoutSamplesSendsSilenceEvery50msAndCountsUnderruns) {
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    test::ManualClock clock;
    util::SessionFlag flag;
    clock.on_sleep([&](std::chrono::nanoseconds t) {
        if (t > 1000ms) flag.clear();  // during the wait for the 21st packet
    });
    LoopTiming timing;
    timing.clock = &clock;
    SendCounters counters;

    ASSERT_TRUE(send_loop(tx.get(), kSession, 3, 8, empty_rings(3), flag, counters, timing));

    const auto packets = peer.drain(50ms);
    ASSERT_EQ(packets.size(), 20u);  // one per 50 ms over one second, none after the flag
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(packets[i].size(), 10u + 2 * 3 * 8);
        EXPECT_EQ(test::le32(packets[i], 5), i);
        EXPECT_EQ(samples_of(packets[i]), std::vector<std::int16_t>(24, 0));
    }
    EXPECT_EQ(counters.underruns.load(), 20u);
    EXPECT_EQ(counters.packets_sent.load(), 20u);
    // Polled in 500-us steps: 100 per packet, and the flag is seen at the next one.
    EXPECT_EQ(clock.sleeps(), 20 * 100 + 1);
}

TEST_F(SendLoopTest, RidesOutAnOutageWithOneWarningAndEndsWhenTheMixerAnswersAgain) {
    QueuePair link;
    test::ManualClock clock;
    util::SessionFlag flag;
    bool drained = false;
    std::vector<Datagram> before_return;
    clock.on_sleep([&](std::chrono::nanoseconds t) {
        // The queue fills after a few packets; from then on every send fails. At 2 s the
        // "mixer" is back: its queue is emptied.
        if (t >= 2000ms && !drained) {
            before_return = link.drain();
            drained = true;
        }
        if (t >= 10s) flag.clear();  // only if the restart were never noticed
    });
    LoopTiming timing;
    timing.clock = &clock;
    SendCounters counters;

    const auto result = send_loop(link.sender.get(), kSession, 1, 4, empty_rings(1), flag, counters, timing);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().joined(), "mixer restarted; need re-register");
    EXPECT_THAT(test::log_messages(),
                ElementsAre("audio send: mixer unreachable (Resource temporarily unavailable (os error 11)), dropping "
                            "packets silently until it returns",
                            "audio send: mixer reachable again — triggering re-register"));
    // The packets that got through before the outage count from 0; the sequence went on
    // counting the dropped ones, so the packet that ended the session comes after a gap.
    ASSERT_FALSE(before_return.empty());
    for (std::uint32_t i = 0; i < before_return.size(); ++i) EXPECT_EQ(test::le32(before_return[i], 5), i);
    const auto last = link.drain();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(test::le32(last[0], 5), counters.underruns.load() - 1);
    EXPECT_GT(test::le32(last[0], 5), before_return.size());
    // The send that showed the mixer back is not counted.
    EXPECT_EQ(counters.packets_sent.load(), before_return.size());
}

TEST_F(SendLoopTest, ClosedMixerPortEndsTheSessionForReRegistration) {
    // A real loopback link: the closed port answers with ICMP port-unreachable, reported as
    // a refused send; the send after it succeeds again.
    test::UdpPeer peer;
    const util::Fd tx = test::connected_socket(peer.port());
    util::SessionFlag flag;
    LoopTiming timing;
    timing.send_wait_limit = 2ms;
    timing.send_poll = 200us;
    SendCounters counters;
    std::atomic<bool> done{false};
    util::Result<void> result;
    std::thread sender([&] {
        result = send_loop(tx.get(), kSession, 1, 16, empty_rings(1), flag, counters, timing);
        done = true;
    });
    const auto first = peer.receive(2000ms);
    peer.close();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    flag.clear();
    sender.join();

    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(test::le32(*first, 5), 0u);
    ASSERT_TRUE(done.load());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().joined(), "mixer restarted; need re-register");
    EXPECT_EQ(test::count_messages("audio send: mixer unreachable (Connection refused (os error 111))"), 1);
    EXPECT_EQ(test::count_messages("audio send: mixer reachable again — triggering re-register"), 1);
}

// ---------------------------------------------------------------------------------------
// heartbeat, rx-drain, stats

using LinkLoopTest = SessionTest;

TEST_F(LinkLoopTest, HeartbeatGoesOutAtOnceAndThenEverySecond) {
    test::UdpPeer peer;
    test::ManualClock clock;
    util::SessionFlag flag;
    clock.on_sleep([&](std::chrono::nanoseconds t) {
        if (t >= 3500ms) flag.clear();
    });
    LoopTiming timing;
    timing.clock = &clock;

    heartbeat_loop(test::connected_socket(peer.port()), kSession, flag, timing);

    const auto got = peer.drain(50ms);
    const Datagram heartbeat = {tag::HEARTBEAT, 0x04, 0x03, 0x02, 0x01};
    EXPECT_THAT(got, ElementsAre(heartbeat, heartbeat, heartbeat, heartbeat));  // at 0, 1, 2 and 3 s
    EXPECT_EQ(clock.sleeps(), 35);  // the flag is looked at every 100 ms
    EXPECT_TRUE(test::log_messages().empty());
}

TEST_F(LinkLoopTest, HeartbeatWarnsOncePerOutageAndReportsEachRecoveryOnce) {
    QueuePair link;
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
    LoopTiming timing;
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
    LoopTiming timing;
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

TEST_F(LinkLoopTest, StatsPrintsPacketsPerSecondAndRunningCounts) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    test::ManualClock clock;
    util::SessionFlag flag;
    auto counters = std::make_shared<SendCounters>();
    auto ring_full = std::make_shared<std::atomic<std::uint64_t>>(0);
    clock.on_sleep([&](std::chrono::nanoseconds t) {
        const auto second = t / 1s;
        counters->packets_sent += second == 1 ? 100u : 98u;
        if (second == 2) counters->underruns += 2;
        *ring_full += 5;
        if (second == 3) flag.clear();  // the line of this second still follows
    });
    LoopTiming timing;
    timing.clock = &clock;

    stats_loop(flag, counters, ring_full, out, timing);

    std::rewind(out);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    EXPECT_EQ(text,
              "[stat] 100 pps  underruns=0  ring_full=5\n"
              "[stat] 98 pps  underruns=2  ring_full=10\n"
              "[stat] 98 pps  underruns=2  ring_full=15\n");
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

// ---------------------------------------------------------------------------------------
// The session's start and end

LoopTiming fast_timing() {
    LoopTiming t;
    t.heartbeat_period = 100ms;
    t.poll = 10ms;
    // Far from the 300 ms at which the tests press Ctrl-C: a receive timing out just after
    // the flag is cleared would let rx-drain leave before BYE goes out.
    t.rx_timeout = 1s;
    t.rx_error_pause = 20ms;
    t.send_wait_limit = 5ms;
    t.send_poll = 200us;
    t.stats_period = 50ms;
    return t;
}

struct StepLog {
    std::vector<SessionStep> steps;
    std::vector<bool> flag_set;
    std::vector<std::string> threads_at_bye;
    std::vector<std::string> threads_after_rx_join;
    void record(SessionStep s, const util::SessionFlag& f) {
        steps.push_back(s);
        flag_set.push_back(f.is_set());
        if (s == SessionStep::bye_sent) threads_at_bye = test::thread_names();
        if (s == SessionStep::rx_drain_joined) threads_after_rx_join = test::thread_names();
    }
};

using StreamSessionTest = SessionTest;

TEST_F(StreamSessionTest, CtrlCEndsTheSessionWithOneByeAfterTheFlagAndBeforeTheJoins) {
    test::UdpPeer peer;
    const util::Fd link = test::connected_socket(peer.port());
    StreamParams params;
    params.session = kSession;
    params.channels = 2;
    params.frames = 16;
    params.verbose = true;
    params.ring_full = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::FILE* stats = std::tmpfile();
    ASSERT_NE(stats, nullptr);
    const int descriptors_before = test::descriptor_count();
    StepLog log;
    SessionSettings settings;
    settings.timing = fast_timing();
    settings.stats_out = stats;
    settings.on_step = [&](SessionStep s, const util::SessionFlag& f) { log.record(s, f); };
    std::vector<std::string> threads_streaming;
    int take_calls = 0;

    std::thread ctrl_c([&, shutdown = params.shutdown]() mutable {
        std::this_thread::sleep_for(300ms);
        threads_streaming = test::thread_names();
        shutdown.set();
    });
    const auto result = stream_session(link, params, [&] {
        ++take_calls;
        return empty_rings(2);
    }, settings);
    ctrl_c.join();

    ASSERT_TRUE(result) << result.error().joined();
    EXPECT_EQ(take_calls, 1);
    using S = SessionStep;
    ASSERT_THAT(log.steps, ElementsAre(S::heartbeat_started, S::rx_drain_started, S::stats_started,
                                       S::consumers_taken, S::shutdown_watch_started, S::sender_closed,
                                       S::flag_cleared, S::bye_sent, S::rx_drain_joined, S::heartbeat_joined,
                                       S::stats_joined));
    EXPECT_FALSE(log.flag_set[7]) << "BYE before the flag was cleared";
    EXPECT_THAT(threads_streaming, ::testing::IsSupersetOf({"heartbeat", "rx-drain", "stats", "shutdown-watch"}));
    EXPECT_THAT(log.threads_at_bye, ::testing::Contains("rx-drain")) << "BYE after rx-drain was joined";
    EXPECT_THAT(log.threads_after_rx_join, ::testing::Not(::testing::Contains("rx-drain")));
    for (const char* name : {"heartbeat", "rx-drain", "stats"}) EXPECT_EQ(test::count_threads_named(name), 0) << name;
    EXPECT_TRUE(test::wait_thread_gone("shutdown-watch", 500ms));
    EXPECT_EQ(test::descriptor_count(), descriptors_before);

    const auto got = peer.drain(100ms);
    const auto audio = only(got, tag::AUDIO);
    ASSERT_GE(audio.size(), 10u);
    for (std::uint32_t i = 0; i < audio.size(); ++i) {
        ASSERT_EQ(audio[i].size(), 10u + 2 * 2 * 16);
        ASSERT_EQ(session_field(audio[i]), kSessionBytes);
        ASSERT_EQ(test::le32(audio[i], 5), i);
    }
    const auto heartbeats = only(got, tag::HEARTBEAT);
    EXPECT_GE(heartbeats.size(), 2u);
    for (const auto& h : heartbeats) EXPECT_EQ(session_field(h), kSessionBytes);
    const auto byes = only(got, tag::BYE);
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0], (Datagram{tag::BYE, 0x04, 0x03, 0x02, 0x01}));
    // Nothing of the sender follows the BYE.
    const auto bye_at = std::find_if(got.begin(), got.end(), [](const Datagram& d) { return is_packet(d, tag::BYE); });
    EXPECT_TRUE(std::none_of(bye_at, got.end(), [](const Datagram& d) { return is_packet(d, tag::AUDIO); }));

    std::rewind(stats);
    std::string text(1 << 16, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), stats));
    std::fclose(stats);
    const std::regex line(R"(\[stat\] \d+ pps  underruns=\d+  ring_full=0)");
    std::size_t lines = 0;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
    }
    EXPECT_GE(lines, 3u);
    EXPECT_EQ(test::count_messages("unreachable"), 0);
}

// Lowers the descriptor limit so that exactly `spare` more descriptors can be opened.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(e.path().filename().string()));
        // Fill every free number up to the highest, so that the next ones are the last.
        while (true) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd > highest) {
                ::close(fd);
                rlimit lowered = saved_;
                lowered.rlim_cur = static_cast<rlim_t>(fd + spare);
                ::setrlimit(RLIMIT_NOFILE, &lowered);
                return;
            }
            fillers_.emplace_back(fd);
        }
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
    std::vector<util::Fd> fillers_;
};

struct FailedStartCase {
    const char* name;
    int spare_descriptors;
    const char* error;
    std::vector<SessionStep> steps;
};

void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class FailedStartTest : public SessionTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStartTest, ClearsTheFlagJoinsWhatStartedAndSendsNoBye) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes open files of their own while they check (UBSan's vptr check
    // reads the memory map): with the descriptor limit lowered they report garbage.
    GTEST_SKIP() << "the sanitizer runtime needs spare descriptors";
#endif
    const FailedStartCase& c = GetParam();
    test::UdpPeer peer;
    const util::Fd link = test::connected_socket(peer.port());
    StreamParams params;
    params.session = kSession;
    params.channels = 1;
    params.frames = 16;
    StepLog log;
    SessionSettings settings;
    settings.timing = fast_timing();
    settings.on_step = [&](SessionStep s, const util::SessionFlag& f) { log.record(s, f); };

    util::Result<void> result;
    {
        const DescriptorLimit limit(c.spare_descriptors);
        result = stream_session(link, params, [] { return empty_rings(1); }, settings);
    }

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().joined(), c.error);
    ASSERT_THAT(log.steps, ElementsAreArray(c.steps));
    for (const char* name : {"heartbeat", "rx-drain", "stats", "shutdown-watch"})
        EXPECT_EQ(test::count_threads_named(name), 0) << name;
    EXPECT_TRUE(only(peer.drain(100ms), tag::BYE).empty());
}

using S = SessionStep;
INSTANTIATE_TEST_SUITE_P(
    EachDuplicate, FailedStartTest,
    ::testing::Values(
        FailedStartCase{"heartbeat", 0, "clone socket for heartbeat: Too many open files (os error 24)",
                        {S::flag_cleared}},
        FailedStartCase{"rx_drain", 1, "clone socket for rx-drain: Too many open files (os error 24)",
                        {S::heartbeat_started, S::flag_cleared, S::heartbeat_joined}},
        FailedStartCase{"tx", 2, "clone socket for tx: Too many open files (os error 24)",
                        {S::heartbeat_started, S::rx_drain_started, S::consumers_taken, S::flag_cleared,
                         S::rx_drain_joined, S::heartbeat_joined}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmor::net
