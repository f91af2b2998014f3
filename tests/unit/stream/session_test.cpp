// The streaming session on a loop against a loopback UDP peer standing in for the mixer: the
// one thread it starts, the one BYE at its end however it ends, and a start that fails part-way.

#include "stream/session.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_lines.hpp"
#include "loop_driver.hpp"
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

class StreamSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::log_lines().clear();
        auto created = util::EventLoop::create();
        ASSERT_TRUE(created);
        loop_.emplace(std::move(*created));
        // sd-event makes its timer descriptor with the first timer; made here, it is not
        // counted against the session.
        auto warm = loop_->add_timer(1h, [] {});
        ASSERT_TRUE(warm);
        warm_ = std::move(*warm);
    }
    util::EventLoop& loop() { return *loop_; }
    std::optional<util::EventLoop> loop_;
    util::EventSource warm_;
};

SessionSettings fast_settings(std::FILE* stats = stdout) {
    SessionSettings s;
    s.timing.link.heartbeat_period = 100ms;
    s.timing.link.rx_error_pause = 20ms;
    s.timing.send.wait_limit = 5ms;
    s.timing.tick = 50ms;
    s.stats_out = stats;
    return s;
}

StreamParams params_for(std::uint8_t channels, bool verbose = false) {
    StreamParams params;
    params.session = kSession;
    params.channels = channels;
    params.frames = 16;
    params.verbose = verbose;
    params.ring_full = std::make_shared<std::atomic<std::uint64_t>>(0);
    return params;
}

TEST_F(StreamSessionTest, CtrlCEndsTheSessionWithOneByeAfterTheSendersLastPacket) {
    test::UdpPeer peer;
    const util::Fd link = test::connected_socket(peer.port());
    std::FILE* stats = std::tmpfile();
    ASSERT_NE(stats, nullptr);
    const int descriptors_before = test::descriptor_count();
    int ticks = 0;
    std::vector<StreamEnd> ends;
    SessionSettings settings = fast_settings(stats);
    settings.every_tick = [&] { ++ticks; };

    auto session = StreamSession::start(loop(), link, params_for(2, true), empty_rings(2), settings,
                                        [&](StreamEnd end) { ends.push_back(end); });
    ASSERT_TRUE(session) << session.error().joined();
    test::run_for(loop(), 300ms);
    // The loop's thread does the upkeep; the sender is the one thread of the session.
    const auto threads_streaming = test::thread_names();
    (*session)->stop();
    (*session)->stop();  // a second Ctrl-C changes nothing

    EXPECT_THAT(ends, ElementsAre(StreamEnd::flag_cleared));
    EXPECT_EQ(std::count(threads_streaming.begin(), threads_streaming.end(), "sender"), 1);
    for (const char* gone : {"heartbeat", "rx-drain", "stats", "shutdown-watch"}) {
        EXPECT_THAT(threads_streaming, ::testing::Not(::testing::Contains(gone)));
    }
    EXPECT_EQ(test::count_threads_named("sender"), 0);
    EXPECT_GE(ticks, 3);
    session->reset();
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
    // Nothing of the sender, and no heartbeat, follows the BYE.
    const auto bye_at = std::find_if(got.begin(), got.end(), [](const Datagram& d) { return is_packet(d, tag::BYE); });
    EXPECT_EQ(bye_at + 1, got.end());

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

TEST_F(StreamSessionTest, AMixerThatComesBackEndsTheSessionFromTheSenderWithOneBye) {
    test::UdpPeer peer;
    const util::Fd link = test::connected_socket(peer.port());
    std::vector<StreamEnd> ends;
    auto session = StreamSession::start(loop(), link, params_for(1), empty_rings(1), fast_settings(),
                                        [&](StreamEnd end) { ends.push_back(end); });
    ASSERT_TRUE(session) << session.error().joined();
    test::run_for(loop(), 50ms);
    peer.close();
    ASSERT_TRUE(test::run_until(loop(), [] { return test::count_messages("audio send: mixer unreachable") == 1; }, 5s));
    peer.reopen();
    ASSERT_TRUE(test::run_until(loop(), [&] { return !ends.empty(); }, 5s));
    EXPECT_THAT(ends, ElementsAre(StreamEnd::mixer_restarted));
    EXPECT_EQ(test::count_threads_named("sender"), 0) << "joined before the session reported its end";
    (*session)->stop();  // after its end: nothing more
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(only(peer.drain(100ms), tag::BYE).size(), 1u);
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
};

void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class FailedStartTest : public StreamSessionTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStartTest, StopsWhatStartedAndSendsNoBye) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes open files of their own while they check (UBSan's vptr check
    // reads the memory map): with the descriptor limit lowered they report garbage.
    GTEST_SKIP() << "the sanitizer runtime needs spare descriptors";
#endif
    const FailedStartCase& c = GetParam();
    test::UdpPeer peer;
    const util::Fd link = test::connected_socket(peer.port());
    bool ended = false;
    util::Result<std::unique_ptr<StreamSession>> result = util::fail("not started");
    {
        const DescriptorLimit limit(c.spare_descriptors);
        result = StreamSession::start(loop(), link, params_for(1), empty_rings(1), fast_settings(),
                                      [&](StreamEnd) { ended = true; });
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().joined(), c.error);
    EXPECT_FALSE(ended);
    EXPECT_EQ(test::count_threads_named("sender"), 0);
    test::run_for(loop(), 50ms);
    EXPECT_TRUE(only(peer.drain(100ms), tag::BYE).empty());
}

INSTANTIATE_TEST_SUITE_P(
    EachDescriptor, FailedStartTest,
    ::testing::Values(FailedStartCase{"wakeup", 0, "creating an eventfd: Too many open files (os error 24)"},
                      FailedStartCase{"tx", 1, "clone socket for tx: Too many open files (os error 24)"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmor::stream
