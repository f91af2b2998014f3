// The streaming session's start and end order against a loopback UDP peer standing in for
// the mixer: the threads it starts, the one BYE, the joins, and a start that fails part-way.

#include "stream/session.hpp"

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
#include "filled_rings.hpp"
#include "udp_peer.hpp"

namespace velmor::stream {
namespace {

using namespace std::chrono_literals;
using test::Datagram;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace tag = net::tag;

constexpr net::SessionId kSession = 0x01020304;
const Datagram kSessionBytes = {0x04, 0x03, 0x02, 0x01};

using test::empty_rings;
using test::rings_with;

bool is_packet(const Datagram& d, std::uint8_t tag) { return !d.empty() && d[0] == tag; }

std::vector<Datagram> only(const std::vector<Datagram>& all, std::uint8_t tag) {
    std::vector<Datagram> out;
    for (const auto& d : all)
        if (is_packet(d, tag)) out.push_back(d);
    return out;
}

Datagram session_field(const Datagram& d) { return Datagram(d.begin() + 1, d.begin() + 5); }

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { test::log_lines().clear(); }
};

SessionTiming fast_timing() {
    SessionTiming t;
    t.link.heartbeat_period = 100ms;
    t.link.poll = 10ms;
    // Far from the 300 ms at which the tests press Ctrl-C: a receive timing out just after
    // the flag is cleared would let rx-drain leave before BYE goes out.
    t.link.rx_timeout = 1s;
    t.link.rx_error_pause = 20ms;
    t.send.wait_limit = 5ms;
    t.send.poll = 200us;
    t.stats.period = 50ms;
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
    EXPECT_EQ(*result, StreamEnd::flag_cleared);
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

    util::Result<StreamEnd> result;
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
}  // namespace velmor::stream
