#pragma once
// The Prometheus endpoint: what the program is doing, as metrics at http://HOST:PORT/metrics
// in Prometheus's text format (prometheus-cpp, whose civetweb server runs one worker thread
// besides its listening thread). The control loop publishes a snapshot once a second and
// reports events as they happen; a scrape reads only what was published, so it never
// touches the sender, and the sender never touches the metrics.
//
// The metric names are what dashboards and alert rules rely on:
//   velmor_broadcaster_info{version,sender,server}          gauge, always 1
//   velmor_broadcaster_streaming                            gauge 0/1
//   velmor_broadcaster_sink_present                         gauge 0/1
//   velmor_broadcaster_sessions_total                       counter
//   velmor_broadcaster_registration_rejects_total{reason}   counter
//   velmor_broadcaster_mixer_restarts_total                 counter
//   velmor_broadcaster_packets_sent_total                   counter
//   velmor_broadcaster_underruns_total                      counter
//   velmor_broadcaster_ring_full_samples_total              counter
//   velmor_broadcaster_jack_xruns_total                     counter
//   velmor_broadcaster_channel_peak_dbfs{channel}           gauge, channel from 1
//   velmor_broadcaster_channel_rms_dbfs{channel}            gauge
//   velmor_broadcaster_silent_seconds                       gauge
//   velmor_broadcaster_sample_rate_hz{side="jack"|"mixer"}  gauge
//   velmor_broadcaster_send_delay_seconds                   histogram

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velmor::metrics {

/// Where the endpoint listens.
struct ListenAddress {
    /// A numeric IPv4 or IPv6 address, IPv6 without brackets.
    std::string host;
    /// 0: a free port the system chooses (Metrics::port tells which).
    std::uint16_t port = 0;
};

struct Config {
    ListenAddress listen;
    /// The labels of velmor_broadcaster_info.
    std::string version;
    std::string sender;
    std::string server;
    /// Channels 1 to `channels` get level gauges.
    std::uint8_t channels = 0;
    /// The send-delay histogram's bucket bounds in seconds, ascending: the layout the sender
    /// counts in (a delay of at most a bound falls in its bucket; one more bucket takes the rest).
    std::vector<double> send_delay_bounds;
};

/// One second's state, as the control loop publishes it. Counts are what happened since the
/// previous publish; the spans point into the caller's storage, read during publish only.
struct Snapshot {
    bool streaming = false;
    /// Our sink (or the --no-sink sink) is there and wired.
    bool sink_present = false;
    std::uint64_t packets_sent = 0;
    std::uint64_t underruns = 0;
    std::uint64_t ring_full_samples = 0;
    std::uint64_t jack_xruns = 0;
    /// Send delays counted per bucket of Config::send_delay_bounds, then beyond the last bound;
    /// empty when none were counted. Their sum in seconds.
    std::span<const std::uint64_t> send_delays;
    double send_delay_sum_seconds = 0;
    /// The last finished second's levels in dBFS, channel 1 first, -inf for digital silence.
    /// Channels without a value (all of them while no second was measured, as between
    /// sessions) show NaN.
    std::span<const double> peak_dbfs;
    std::span<const double> rms_dbfs;
    /// Seconds in a row with every channel below -60 dBFS; 0 while there is signal.
    std::uint64_t silent_seconds = 0;
    /// Frames a second; 0 while not known.
    std::uint32_t jack_sample_rate = 0;
    std::uint32_t mixer_sample_rate = 0;
};

/// The running endpoint. Every member is for one thread, the control loop's; the HTTP server's
/// threads only read what the registry holds. Move-only; the destructor stops the server and
/// joins its threads.
class Metrics {
public:
    /// Builds every metric and starts the HTTP server on `config.listen`. An error when the
    /// address cannot be listened on (in use, not an address of this machine, not allowed, IPv6
    /// without ipv6_available), saying why. A config whose send_delay_bounds are not ascending is a broken invariant of
    /// the caller: it aborts.
    [[nodiscard]] static util::Result<Metrics> start(const Config& config);

    Metrics(Metrics&&) noexcept;
    Metrics& operator=(Metrics&&) noexcept;
    ~Metrics();

    /// Whether the HTTP server can listen on an IPv6 address: civetweb may be built without
    /// (Debian 12's is); start then refuses an IPv6 address with an error saying so. Any thread.
    [[nodiscard]] static bool ipv6_available() noexcept;

    /// The port the endpoint listens on (the one chosen when the config said 0).
    [[nodiscard]] std::uint16_t port() const;

    /// The second's state: gauges set, counters and the histogram increased by the counts.
    /// Send delays in another number of buckets than the config's are a broken invariant of
    /// the caller: it aborts. Makes no new series (all are made at start); takes the
    /// registry's locks briefly, as a scrape does.
    void publish(const Snapshot& snapshot);
    /// A session reached streaming.
    void session_streaming();
    /// The mixer refused the registration (REJECT_TX) for `reason` (net::reject_reason's text:
    /// a few fixed words, so the series stay few).
    void registration_rejected(std::string_view reason);
    /// A mixer restart was detected.
    void mixer_restarted();

private:
    struct Impl;
    explicit Metrics(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::metrics
