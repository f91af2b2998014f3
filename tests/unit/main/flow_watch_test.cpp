// The run's once-a-second look: seconds a sender finished, taken from the meter as the loop's
// tick would, to the silence alarm's log lines, the status's levels and a real endpoint scraped
// over loopback HTTP.

#include "main/flow_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "scrape.hpp"
#include "stream/levels.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr double kInf = std::numeric_limits<double>::infinity();
// A full-scale square wave's half: -6.02 dBFS, peak and RMS alike.
constexpr std::uint16_t kHalf = 16384;
const double kHalfDbfs = stream::peak_dbfs(kHalf);

// The sender's side: one second of packets at a time, every channel a square wave of the given
// peak, published as the sender publishes it when its next second begins.
class FakeSender {
public:
    FakeSender(stream::SendMeter& meter, util::Instant start) : meter_(meter), start_(start) {}

    void second(std::uint64_t second, const std::vector<std::uint16_t>& peaks, std::uint64_t packets = 100) {
        (void)meter_.advance(start_ + std::chrono::seconds(second));  // this second begins
        stream::LevelSums& levels = meter_.levels();
        for (std::size_t c = 0; c < peaks.size(); ++c) {
            levels.peak[c] = peaks[c];
            levels.sum_squares[c] = std::uint64_t{peaks[c]} * peaks[c] * 48000;
        }
        levels.frames = 48000;
        meter_.count_sent(packets);
        for (std::uint64_t i = 0; i < packets; ++i) meter_.add_send_delay(200'000);
        (void)meter_.advance(start_ + std::chrono::seconds(second + 1));  // and is published
    }
    void underrun() { meter_.count_underrun(); }

private:
    stream::SendMeter& meter_;
    util::Instant start_;
};

struct Shown {
    std::vector<double> peaks;
    std::uint64_t silent;
};

// The value of the series `series` (name and labels as the text has them) in a scrape; NaN when
// it is missing.
double value_of(const std::string& text, const std::string& series) {
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
    return std::strtod(text.c_str() + at + 1 + series.size() + 1, nullptr);
}

class FlowWatchTest : public ::testing::Test {
protected:
    void start(std::chrono::seconds silence_warn, bool with_metrics, bool sink_there = true) {
        if (with_metrics) {
            metrics::Config config{{"127.0.0.1", 0}, "0.1.0", "studio", "m:5005", 2, send_delay_bounds()};
            auto started = metrics::Metrics::start(config);
            ASSERT_TRUE(started) << started.error().joined();
            metrics.emplace(std::move(*started));
        }
        watch.emplace(2, silence_warn, sink_there, metrics ? &*metrics : nullptr,
                      [this](std::span<const double> peaks, std::uint64_t silent) {
                          shown.push_back({{peaks.begin(), peaks.end()}, silent});
                      },
                      t0);
        sender.emplace(watch->meter(), t0);
    }
    std::string scrape() {
        const test::HttpResponse response = test::http_get("127.0.0.1", metrics->port(), "/metrics");
        EXPECT_EQ(response.error, "");
        return "\n" + response.body;
    }
    // The log lines, without their time stamps.
    std::vector<std::string> said() const { return logs.lines(); }

    test::LogCapture logs;
    const util::Instant t0 = std::chrono::steady_clock::now();
    std::optional<metrics::Metrics> metrics;
    std::optional<FlowWatch> watch;
    std::optional<FakeSender> sender;
    std::vector<Shown> shown;
};

TEST_F(FlowWatchTest, SilenceIsWarnedOnceAtItsLimitAndItsEndSaidOnce) {
    start(3s, false);
    sender->second(0, {kHalf, kHalf});  // before the session: not this session's sound
    watch->streaming(t0 + 1500ms, {}, 48000);
    watch->tick({});
    // -60.7 dBFS is below the line, -59.9 above it.
    const std::vector<std::vector<std::uint16_t>> seconds = {
        {30, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 33}, {0, 0},
    };
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        sender->second(2 + i, seconds[i]);
        watch->tick({});
    }
    EXPECT_THAT(said(), ElementsAre("WARN  velmor_broadcaster] no signal above \u221260 dBFS on any channel for 3 s",
                                    "INFO  velmor_broadcaster] signal back above \u221260 dBFS after 4 s"));
    ASSERT_EQ(shown.size(), seconds.size() + 1);
    EXPECT_TRUE(shown[0].peaks.empty());  // no second of the session finished yet
    EXPECT_EQ(shown[0].silent, 0u);
    const std::uint64_t silent[] = {1, 2, 3, 4, 0, 1};
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown[i + 1].silent, silent[i]);
        EXPECT_EQ(shown[i + 1].peaks[1], stream::peak_dbfs(seconds[i][1]));
    }
    EXPECT_EQ(shown[1].peaks[0], stream::peak_dbfs(30));
    EXPECT_EQ(shown[2].peaks[0], -kInf);
}

TEST_F(FlowWatchTest, SecondsTheTickMissedCountAndTheSilenceHoldsBetweenSessions) {
    start(5s, false);
    watch->streaming(t0 + 100ms, {}, 48000);
    sender->second(1, {0, 0});
    sender->second(2, {0, 0});
    watch->tick({});  // two seconds at once
    watch->tick({});  // none new: the same shown again, nothing counted
    sender->second(3, {0, 0});
    watch->stream_ended(stream::StreamEnd::flag_cleared, {});
    // Nothing is sent between sessions: the count neither grows nor ends.
    watch->streaming(t0 + 20500ms, {}, 48000);
    watch->tick({});
    sender->second(21, {0, 0});
    sender->second(22, {0, 0});
    watch->tick({});
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].silent, 2u);
    EXPECT_EQ(shown[1].silent, 2u);
    EXPECT_EQ(shown[2].silent, 3u);
    EXPECT_TRUE(shown[2].peaks.empty());
    EXPECT_EQ(shown[3].silent, 5u);
    EXPECT_THAT(said(), ElementsAre("WARN  velmor_broadcaster] no signal above \u221260 dBFS on any channel for 5 s"));
}

TEST_F(FlowWatchTest, WithoutSilenceWarnTheCountRunsAndNothingIsLogged) {
    start(0s, false);
    watch->streaming(t0, {}, 48000);
    for (std::uint64_t s = 1; s <= 30; ++s) {
        sender->second(s, {0, 0});
        watch->tick({});
    }
    EXPECT_EQ(shown.back().silent, 30u);
    EXPECT_THAT(said(), ElementsAre());
}

TEST_F(FlowWatchTest, TheEndpointShowsEachSecondAndTheEventsBetween) {
    start(0s, true, true);
    const std::string ch1_peak = R"(velmor_broadcaster_channel_peak_dbfs{channel="1"})";
    const std::string ch2_peak = R"(velmor_broadcaster_channel_peak_dbfs{channel="2"})";
    const std::string ch1_rms = R"(velmor_broadcaster_channel_rms_dbfs{channel="1"})";
    watch->rejected(4);
    watch->rejected(4);
    watch->rejected(0xc8);
    sender->second(0, {1000, 1000}, 7);  // the meter's second under way holds what came before
    watch->streaming(t0 + 500ms, {.xruns = 1, .ring_full = 0, .jack_rate = 44100, .wired = false}, 48000);
    std::string text = scrape();
    EXPECT_EQ(value_of(text, "velmor_broadcaster_streaming"), 1);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_sessions_total"), 1);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_packets_sent_total"), 7);
    EXPECT_TRUE(std::isnan(value_of(text, ch1_peak)));
    EXPECT_EQ(value_of(text, "velmor_broadcaster_sink_present"), 0);  // not wired yet
    EXPECT_EQ(value_of(text, R"(velmor_broadcaster_sample_rate_hz{side="jack"})"), 44100);
    EXPECT_EQ(value_of(text, R"(velmor_broadcaster_sample_rate_hz{side="mixer"})"), 48000);
    EXPECT_EQ(value_of(text, R"(velmor_broadcaster_registration_rejects_total{reason="sender name not in allow-list"})"),
              2);
    EXPECT_EQ(value_of(text, R"(velmor_broadcaster_registration_rejects_total{reason="unknown"})"), 1);

    sender->second(1, {kHalf, 0}, 100);
    sender->underrun();
    watch->tick({.xruns = 2, .ring_full = 64, .jack_rate = 48000, .wired = true});
    text = scrape();
    EXPECT_EQ(value_of(text, ch1_peak), kHalfDbfs);
    EXPECT_EQ(value_of(text, ch1_rms), kHalfDbfs);
    EXPECT_EQ(value_of(text, ch2_peak), -kInf);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_packets_sent_total"), 107);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_underruns_total"), 0);  // in the second under way
    EXPECT_EQ(value_of(text, "velmor_broadcaster_ring_full_samples_total"), 64);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_jack_xruns_total"), 3);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_sink_present"), 1);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_silent_seconds"), 0);
    EXPECT_EQ(value_of(text, R"(velmor_broadcaster_sample_rate_hz{side="jack"})"), 48000);
    // 200 us each, from the end of the JACK cycle to the send.
    EXPECT_EQ(value_of(text, R"(velmor_broadcaster_send_delay_seconds_bucket{le="0.0001"})"), 0);
    EXPECT_EQ(value_of(text, R"(velmor_broadcaster_send_delay_seconds_bucket{le="0.0005"})"), 107);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_send_delay_seconds_count"), 107);

    // The mixer restarted: streaming ends, the levels are not known, the counters keep theirs.
    sender->second(2, {0, 0}, 100);
    watch->stream_ended(stream::StreamEnd::mixer_restarted, {.xruns = 0, .ring_full = 70, .jack_rate = 48000, .wired = true});
    text = scrape();
    EXPECT_EQ(value_of(text, "velmor_broadcaster_streaming"), 0);
    EXPECT_TRUE(std::isnan(value_of(text, ch1_peak)));
    EXPECT_TRUE(std::isnan(value_of(text, ch2_peak)));
    EXPECT_EQ(value_of(text, "velmor_broadcaster_mixer_restarts_total"), 1);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_packets_sent_total"), 207);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_ring_full_samples_total"), 70);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_silent_seconds"), 1);
    EXPECT_EQ(value_of(text, R"(velmor_broadcaster_sample_rate_hz{side="mixer"})"), 48000);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_sink_present"), 1);  // as the last session left it

    // The sink's keeper says the sink is gone, and back.
    watch->set_sink_present(false);
    EXPECT_EQ(value_of(scrape(), "velmor_broadcaster_sink_present"), 0);
    watch->set_sink_present(true);

    // The next session: its capture counts from 0 again.
    watch->streaming(t0 + 10s, {.xruns = 0, .ring_full = 0, .jack_rate = 48000, .wired = false}, 48000);
    sender->second(11, {0, kHalf}, 50);
    watch->tick({.xruns = 0, .ring_full = 5, .jack_rate = 48000, .wired = true});
    text = scrape();
    EXPECT_EQ(value_of(text, "velmor_broadcaster_sessions_total"), 2);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_streaming"), 1);
    EXPECT_EQ(value_of(text, ch1_peak), -kInf);
    EXPECT_EQ(value_of(text, ch2_peak), kHalfDbfs);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_packets_sent_total"), 257);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_underruns_total"), 1);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_ring_full_samples_total"), 75);
    EXPECT_EQ(value_of(text, "velmor_broadcaster_silent_seconds"), 0);
}

TEST_F(FlowWatchTest, OurSinkIsPresentOnlyOnceLoadedAndWired) {
    start(0s, true, false);
    watch->streaming(t0, {.xruns = 0, .ring_full = 0, .jack_rate = 48000, .wired = true}, 48000);
    EXPECT_EQ(value_of(scrape(), "velmor_broadcaster_sink_present"), 0);
    watch->set_sink_present(true);
    EXPECT_EQ(value_of(scrape(), "velmor_broadcaster_sink_present"), 1);
}

}  // namespace
}  // namespace velmor::app
