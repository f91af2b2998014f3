// The Prometheus endpoint as a Prometheus server sees it: scraped over loopback HTTP, every
// metric under its exact name with what was published, output that promtool's parser
// accepts, and an address that cannot be listened on as an error saying why.

#include "metrics/metrics.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "process.hpp"
#include "scrape.hpp"
#include "util/fd.hpp"

namespace velmor::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using namespace std::chrono_literals;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Port 0 lets the system choose a free port, which the tests read back through port(). The 3 gives
// three channel series, which is why channel="3" appears. The last three numbers are the delay
// histogram's bucket bounds.
Config config_on(const std::string& host, std::uint16_t port = 0) {
    // A sender name with the characters a label value must escape.
    return Config{{host, port}, "0.1.0", "stage \"left\"\\", "[fd00::5]:5005", 3, {0.0005, 0.001, 0.01}};
}

// Splits on '\n' without keeping it, and a final newline adds no empty line: "a\nb" gives {"a",
// "b"} and "a\n" gives {"a"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A transport error or a non-200 status is recorded as a failure, but the body is still returned,
// so the caller's expectations still run.
std::string scrape(const Metrics& metrics, const std::string& host) {
    const test::HttpResponse response = test::http_get(host, metrics.port(), "/metrics");
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, "HTTP/1.1 200 OK");
    return response.body;
}

// Two seconds' worth of publishing and the events between them.
void publish_two_seconds(Metrics& metrics) {
    const std::uint64_t delays1[] = {5, 3, 1, 0};
    const double peak1[] = {-6.02, -kInf};
    const double rms1[] = {-9.03, -kInf};
    Snapshot first;
    first.streaming = true;
    first.sink_present = true;
    first.packets_sent = 100;
    first.underruns = 1;
    first.ring_full_samples = 64;
    first.jack_xruns = 2;
    first.send_delays = delays1;
    first.send_delay_sum_seconds = 0.25;
    first.peak_dbfs = peak1;
    first.rms_dbfs = rms1;
    first.jack_sample_rate = 48000;
    first.mixer_sample_rate = 44100;
    metrics.publish(first);
    // sessions_total counts session_streaming calls. Rejections are counted per reason label, so
    // the two identical reasons make a count of 2 under one series.
    metrics.session_streaming();
    metrics.registration_rejected("unknown sender");
    metrics.registration_rejected("unknown sender");
    metrics.mixer_restarted();

    // The delay counts add bucket by bucket: {5,3,1,0} plus {1,0,0,1} gives {6,3,1,1}. The
    // endpoint shows these cumulatively as 6, 9, 10 and 11.
    const std::uint64_t delays2[] = {1, 0, 0, 1};
    Snapshot second;
    second.sink_present = true;
    second.packets_sent = 50;
    second.jack_xruns = 1;
    second.send_delays = delays2;
    second.send_delay_sum_seconds = 0.5;
    second.silent_seconds = 12;
    second.jack_sample_rate = 44100;
    second.mixer_sample_rate = 44100;
    metrics.publish(second);
}

TEST(MetricsEndpoint, ServesEveryMetricUnderItsNameWithWhatWasPublished) {
    std::vector<std::string> hosts = {"127.0.0.1"};
    // IPv4 loopback is always tested, and IPv6 loopback only when the HTTP server was built with
    // it.
    if (Metrics::ipv6_available()) hosts.push_back("::1");
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        auto metrics = Metrics::start(config_on(host));
        ASSERT_TRUE(metrics) << metrics.error().joined();
        ASSERT_NE(metrics->port(), 0);

        // Before anything is published: levels not known, counters at 0.
        EXPECT_THAT(lines_of(scrape(*metrics, host)),
                    IsSupersetOf({
                        R"(velmor_broadcaster_info{sender="stage \"left\"\\",server="[fd00::5]:5005",version="0.1.0"} 1)",
                        "velmor_broadcaster_streaming 0",
                        "velmor_broadcaster_packets_sent_total 0",
                        R"(velmor_broadcaster_channel_peak_dbfs{channel="1"} Nan)",
                        R"(velmor_broadcaster_channel_rms_dbfs{channel="3"} Nan)",
                        R"(velmor_broadcaster_sample_rate_hz{side="jack"} 0)",
                        "velmor_broadcaster_send_delay_seconds_count 0",
                    }));

        const std::uint64_t delays[] = {5, 3, 1, 0};
        const double peak[] = {-6.5, -kInf};
        const double rms[] = {-9.25, -kInf};
        Snapshot first;
        first.peak_dbfs = peak;
        first.rms_dbfs = rms;
        first.send_delays = delays;
        metrics->publish(first);
        // Only two channels are published against the three configured, so channel 3 stays Nan. A
        // level of minus infinity is written as -Inf.
        EXPECT_THAT(lines_of(scrape(*metrics, host)),
                    IsSupersetOf({
                        R"(velmor_broadcaster_channel_peak_dbfs{channel="1"} -6.5)",
                        R"(velmor_broadcaster_channel_peak_dbfs{channel="2"} -Inf)",
                        R"(velmor_broadcaster_channel_peak_dbfs{channel="3"} Nan)",
                        R"(velmor_broadcaster_channel_rms_dbfs{channel="1"} -9.25)",
                        R"(velmor_broadcaster_channel_rms_dbfs{channel="2"} -Inf)",
                        R"(velmor_broadcaster_channel_rms_dbfs{channel="3"} Nan)",
                    }));
    }
}

TEST(MetricsEndpoint, CountersAddUpAcrossSecondsAndGaugesShowTheLast) {
    auto metrics = Metrics::start(config_on("127.0.0.1"));
    ASSERT_TRUE(metrics) << metrics.error().joined();
    publish_two_seconds(*metrics);
    // Counters are summed over both snapshots: 100 + 50 = 150 packets, 2 + 1 = 3 xruns, and a
    // delay sum of 0.25 + 0.5 = 0.75. Gauges such as streaming and the sample rates come from the
    // second snapshot only.
    EXPECT_THAT(lines_of(scrape(*metrics, "127.0.0.1")),
                IsSupersetOf({
                    "velmor_broadcaster_streaming 0",
                    "velmor_broadcaster_sink_present 1",
                    "velmor_broadcaster_sessions_total 1",
                    R"(velmor_broadcaster_registration_rejects_total{reason="unknown sender"} 2)",
                    "velmor_broadcaster_mixer_restarts_total 1",
                    "velmor_broadcaster_packets_sent_total 150",
                    "velmor_broadcaster_underruns_total 1",
                    "velmor_broadcaster_ring_full_samples_total 64",
                    "velmor_broadcaster_jack_xruns_total 3",
                    // A second without levels (not streaming): not known, not the last ones.
                    R"(velmor_broadcaster_channel_peak_dbfs{channel="1"} Nan)",
                    R"(velmor_broadcaster_channel_rms_dbfs{channel="2"} Nan)",
                    "velmor_broadcaster_silent_seconds 12",
                    R"(velmor_broadcaster_sample_rate_hz{side="jack"} 44100)",
                    R"(velmor_broadcaster_sample_rate_hz{side="mixer"} 44100)",
                    R"(velmor_broadcaster_send_delay_seconds_bucket{le="0.0005"} 6)",
                    R"(velmor_broadcaster_send_delay_seconds_bucket{le="0.001"} 9)",
                    R"(velmor_broadcaster_send_delay_seconds_bucket{le="0.01"} 10)",
                    R"(velmor_broadcaster_send_delay_seconds_bucket{le="+Inf"} 11)",
                    "velmor_broadcaster_send_delay_seconds_count 11",
                    "velmor_broadcaster_send_delay_seconds_sum 0.75",
                }));
}

TEST(MetricsEndpoint, PromtoolAcceptsTheOutput) {
    auto metrics = Metrics::start(config_on("127.0.0.1"));
    ASSERT_TRUE(metrics) << metrics.error().joined();
    publish_two_seconds(*metrics);
    const std::string body = scrape(*metrics, "127.0.0.1");
    const std::filesystem::path file =
        std::filesystem::path(VELMOR_BINARY_DIR) / ("metrics-scrape-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << body;
    // promtool reads the metrics from standard input and lints them as well as parsing them.
    test::ProcessOptions options;
    options.timeout = 30s;
    const test::ProcessResult checked =
        test::run_process({"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", file.string()}, options);
    std::filesystem::remove(file);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err << "\n" << body;
}

TEST(MetricsEndpoint, AnAddressThatCannotBeListenedOnIsAnErrorSayingWhy) {
    // A port another socket listens on already.
    const util::Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // len is an in/out length for getsockname, so it must hold the buffer size before the call.
    socklen_t len = sizeof addr;
    // Port 0 in the zeroed address lets the system pick a free loopback port. listen keeps it
    // taken, and getsockname reads back which port it is.
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t port = ntohs(addr.sin_port);

    const struct {
        std::string host;
        std::uint16_t port;
        std::string where;
        std::string cause;
    } cases[] = {
        {"127.0.0.1", port, "127.0.0.1:" + std::to_string(port), "Address already in use"},
        // TEST-NET-1: no address of this machine.
        {"192.0.2.1", 9100, "192.0.2.1:9100", "Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const auto metrics = Metrics::start(config_on(c.host, c.port));
        ASSERT_FALSE(metrics);
        // The headline names the full URL. The system's cause is only matched as a substring of
        // the joined text, since the rest of that text is not fixed here.
        EXPECT_EQ(metrics.error().message(), "cannot serve metrics on http://" + c.where + "/metrics");
        EXPECT_THAT(metrics.error().joined(), HasSubstr(c.cause));
    }
}

TEST(MetricsEndpoint, AnIpv6AddressWithoutIpv6InTheServerIsRefusedSayingSo) {
    // On a system with IPv6 in the server, the same address must be served instead of refused.
    if (Metrics::ipv6_available()) {
        // Served instead: ServesEveryMetricUnderItsNameWithWhatWasPublished scrapes it.
        EXPECT_TRUE(Metrics::start(config_on("::1")));
        return;
    }
    const auto metrics = Metrics::start(config_on("::1", 9100));
    ASSERT_FALSE(metrics);
    // The refusal must explain the missing IPv6 support and suggest an IPv4 address, rather than
    // giving a bare bind error.
    EXPECT_EQ(metrics.error().joined(),
              "cannot serve metrics on http://[::1]:9100/metrics: the HTTP server (civetweb) on this system was built "
              "without IPv6: listen on an IPv4 address, such as 0.0.0.0 for every interface");
}

}  // namespace
}  // namespace velmor::metrics
