// Seeing that sound flows, end to end: the built program on the private sound stack with a tone
// played into one channel of its sink, its Prometheus endpoint scraped over loopback as a
// Prometheus server would and the text checked by promtool, a --metrics the run cannot use, and
// the silence warning and its all-clear in the log.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "scrape.hpp"
#include "util/fd.hpp"

namespace velmor::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

#define REQUIRE_STACK(env)                                                                  \
    const auto env = stack_env();                                                           \
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?"

// A TCP socket listening on 127.0.0.1 at a port the system chose.
struct Listener {
    util::Fd fd;
    std::uint16_t port = 0;
};

Listener listen_on_loopback() {
    Listener l{util::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.fd.get(), 4), 0);
    EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &length), 0);
    l.port = ntohs(a.sin_port);
    return l;
}

// A port free right now, for the program to listen on.
std::uint16_t free_port() { return listen_on_loopback().port; }

// The value of `series` (its name and labels as the text has them) in a scrape; NaN when the
// series is missing.
double value_of(const std::string& text, const std::string& series) {
    const std::string line_start = "\n" + series + " ";
    const std::string padded = "\n" + text;
    const std::size_t at = padded.find(line_start);
    if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
    return std::strtod(padded.c_str() + at + line_start.size(), nullptr);
}

const std::string kPeak1 = R"(velmor_broadcaster_channel_peak_dbfs{channel="1"})";
const std::string kPeak2 = R"(velmor_broadcaster_channel_peak_dbfs{channel="2"})";
const std::string kRms1 = R"(velmor_broadcaster_channel_rms_dbfs{channel="1"})";
const std::string kRms2 = R"(velmor_broadcaster_channel_rms_dbfs{channel="2"})";

// A -6 dBFS tone: half of full scale; its RMS is 3 dB lower.
bool shows_the_tone(const std::string& text) {
    const double peak2 = value_of(text, kPeak2);
    return std::abs(value_of(text, kPeak1) + 6.02) <= 0.5 && std::abs(value_of(text, kRms1) + 9.03) <= 0.5 &&
           (peak2 < -90 || (std::isinf(peak2) && peak2 < 0));
}

TEST(Metrics, ShowATonesLevelsInItsChannelAndSilenceInTheOtherAsPromtoolReadsThem) {
    REQUIRE_STACK(env);
    mixer::AcceptSpec offer;
    offer.session = 0x3e7e0001;
    auto mixer = start_mixer(offer);
    ASSERT_TRUE(mixer);
    const std::string sink = "velmor-e2e-metrics";
    const std::uint16_t port = free_port();
    // Channel 1: 1 kHz at -6 dBFS; channel 2: nothing at all.
    const ToneFile wav(sink, 6.0, {{1000, 0.5}, {1000, 0.0}});

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink, "--metrics", std::to_string(port)},
                   *env);
    ASSERT_TRUE(bc.wait_for_log("autoconnect: " + sink + ":monitor_AUX1", 20s)) << bc.log_so_far();
    test::ProcessResult played;
    std::thread player([&] { played = play_on_sink(*env, sink, wav.path()); });

    // The levels are those of the last whole second: a scrape a few times a second finds one
    // that lies within the tone.
    std::string during;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const test::HttpResponse r = test::http_get("127.0.0.1", port, "/metrics");
        ASSERT_EQ(r.error, "") << bc.log_so_far();
        ASSERT_EQ(r.status, "HTTP/1.1 200 OK");
        during = r.body;
        if (shows_the_tone(during)) break;
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(1200ms);
    const test::HttpResponse later = test::http_get("127.0.0.1", port, "/metrics");
    player.join();
    bc.ctrl_c();
    const auto result = bc.finish();

    ASSERT_EQ(played.exit_code, 0) << played.err;
    EXPECT_TRUE(shows_the_tone(during)) << during;
    EXPECT_NEAR(value_of(during, kPeak1), -6.02, 0.5) << during;
    EXPECT_NEAR(value_of(during, kRms1), -9.03, 0.5) << during;
    EXPECT_LT(value_of(during, kRms2), -90) << during;
    EXPECT_EQ(value_of(during, "velmor_broadcaster_streaming"), 1);
    EXPECT_EQ(value_of(during, "velmor_broadcaster_sink_present"), 1);
    EXPECT_EQ(value_of(during, "velmor_broadcaster_sessions_total"), 1);
    EXPECT_EQ(value_of(during, "velmor_broadcaster_silent_seconds"), 0);
    EXPECT_EQ(value_of(during, R"(velmor_broadcaster_sample_rate_hz{side="jack"})"), 48000);
    EXPECT_EQ(value_of(during, R"(velmor_broadcaster_sample_rate_hz{side="mixer"})"), 48000);
    EXPECT_THAT(during, HasSubstr(fmt::format(R"(velmor_broadcaster_info{{sender="{}",server="{}",version=")", sink,
                                              mixer->server())));
    ASSERT_EQ(later.error, "");
    // 100 packets a second (48000 Hz / 480 frames): more than a second later, more of them.
    EXPECT_GT(value_of(later.body, "velmor_broadcaster_packets_sent_total"),
              value_of(during, "velmor_broadcaster_packets_sent_total") + 50);
    EXPECT_GT(value_of(later.body, "velmor_broadcaster_send_delay_seconds_count"), 0);

    // Prometheus's own parser (and linter) takes the text as it is.
    const auto file = std::filesystem::path(VELMOR_BINARY_DIR) / "metrics-e2e.txt";
    std::ofstream(file) << during;
    test::ProcessOptions check;
    check.timeout = 30s;
    const auto checked =
        test::run_process({"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", file.string()}, check);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    std::filesystem::remove(file);

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(messages(result.err), ::testing::Contains(fmt::format("serving metrics on http://127.0.0.1:{}/metrics", port)));
    EXPECT_FALSE(module_loaded(*env, sink));
}

// A value that cannot be one is a mistake of the command line; an address that cannot be listened
// on ends the run at its start. Either way nothing is loaded and nothing is sent.
TEST(Metrics, AValueTheRunCannotUseEndsItBeforeAnythingIsLoadedOrSent) {
    REQUIRE_STACK(env);
    const Listener taken = listen_on_loopback();
    struct Case {
        const char* label;
        std::string value;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"not an address", "garbage", 2, "error: invalid value 'garbage' for '--metrics': "},
        {"a port in use", fmt::format("127.0.0.1:{}", taken.port), 1,
         fmt::format("Error: cannot serve metrics on http://127.0.0.1:{}/metrics\n", taken.port)},
        {"not this machine's address", "192.0.2.1:9100", 1, "Error: cannot serve metrics on http://192.0.2.1:9100/metrics\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto mixer = start_mixer();
        ASSERT_TRUE(mixer);
        const std::string sink = "velmor-e2e-metrics-refused";
        Broadcaster bc({"connect", mixer->server(), "--channels", "1", "--name", sink, "--metrics", c.value}, *env);
        const auto result = bc.finish(30s);

        EXPECT_EQ(result.exit_code, c.status) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.error));
        EXPECT_EQ(count_containing(messages(result.err), "null-sink"), 0) << result.err;
        EXPECT_FALSE(module_loaded(*env, sink));
        EXPECT_EQ(mixer->count(net::tag::REGISTER_TX), 0u);
    }
}

TEST(SilenceWarning, SaysOnceWhenEveryChannelStaysSilentAndOnceWhenSoundComesBack) {
    REQUIRE_STACK(env);
    auto mixer = start_mixer();
    ASSERT_TRUE(mixer);
    const std::string sink = "velmor-e2e-silence";
    const ToneFile wav(sink, 2.0, {{440, 0.0}, {440, 0.25}});
    const std::string warning = "no signal above \u221260 dBFS on any channel for 2 s";
    const std::string back = "signal back above \u221260 dBFS after ";

    Broadcaster bc({"connect", mixer->server(), "--channels", "2", "--name", sink, "--silence-warn", "2"}, *env);
    ASSERT_TRUE(bc.wait_for_log("] " + warning, 20s)) << bc.log_so_far();
    const auto played = play_on_sink(*env, sink, wav.path());
    ASSERT_TRUE(bc.wait_for_log("] " + back, 10s)) << bc.log_so_far();
    bc.ctrl_c();
    const auto result = bc.finish();

    ASSERT_EQ(played.exit_code, 0) << played.err;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto log = messages(result.err);
    const long warned = find_line(log, warning);
    const long came_back = find_line(log, back);
    ASSERT_GE(warned, 0) << result.err;
    ASSERT_GT(came_back, warned) << result.err;
    // One warning per silence, however long it lasted.
    EXPECT_EQ(find_line(log, warning, warned + 1) == -1 || find_line(log, warning, warned + 1) > came_back, true)
        << result.err;
    const std::string& line = log[static_cast<std::size_t>(came_back)];
    EXPECT_GE(std::stoi(line.substr(back.size())), 2) << line;
    EXPECT_THAT(line, ::testing::EndsWith(" s"));
    EXPECT_THAT(result.err, HasSubstr("WARN  velmor_broadcaster] " + warning));
    EXPECT_THAT(result.err, HasSubstr("INFO  velmor_broadcaster] " + back));
}

}  // namespace
}  // namespace velmor::e2e
