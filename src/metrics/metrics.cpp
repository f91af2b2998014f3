/*
 * Builds a Prometheus registry holding every broadcaster metric, serves it through
 * prometheus-cpp's civetweb-based Exposer, and turns the control loop's per-second snapshots and
 * events into gauge sets and counter increments. Metrics::start checks the histogram layout,
 * creates each series up front, and only then starts the server, so publish never adds a series.
 * Impl owns the registry, raw pointers into it, and the Exposer. Impl's destructor stops the
 * server while a helper thread keeps connecting to it, so civetweb's listening thread sees the
 * stop quickly. civetweb's start-up errors come back through a thread-local string that its log
 * callback fills.
 */
#include "metrics/metrics.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include <CivetServer.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "util/fd.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace velmor::metrics {

namespace {

// Shown for a channel that has no level: every level gauge holds it from start until a snapshot
// gives that channel a value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The server's one worker serves one scrape at a time: a client that stalls holds it no
// longer than Prometheus's own default scrape timeout.
constexpr const char* kRequestTimeoutMs = "10000";

// civetweb says why it could not start only through its log callback, on the thread that
// starts it: the texts go to whichever start is running on this thread.
thread_local std::string* start_log = nullptr;

int log_message(const mg_connection*, const char* message) {
    // Returning 1 tells civetweb the message was handled; each message of a failed start is
    // appended to the text that start returns.
    if (start_log == nullptr) return 0;  // later messages: civetweb's default (nothing without a log file)
    if (!start_log->empty()) *start_log += "; ";
    *start_log += message;
    return 1;
}

// "127.0.0.1:9100", "[::1]:9100": civetweb's listening_ports form.
std::string listening_port(const ListenAddress& listen) {
    // A colon can only mean an IPv6 host, since hosts are numeric; start and knock use the same
    // test.
    if (listen.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", listen.host, listen.port);
    return fmt::format("{}:{}", listen.host, listen.port);
}

// Each helper registers a family with no labels and returns its single series; the reference stays
// valid as long as the registry does.
prometheus::Gauge& gauge(prometheus::Registry& registry, const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Counter& counter(prometheus::Registry& registry, const std::string& name, const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

void set_levels(const std::vector<prometheus::Gauge*>& gauges, std::span<const double> values) {
    // Extra gauges get NaN, so a short span clears stale channels: with 2 gauges and values
    // {-3.0}, channel 1 shows -3.0 and channel 2 shows NaN.
    for (std::size_t c = 0; c < gauges.size(); ++c) gauges[c]->Set(c < values.size() ? values[c] : kNaN);
}

// Opens a connection to the endpoint at `host` (a wildcard address means this machine) and
// `port`, and closes it at once. Whether it got through does not matter.
void knock(const std::string& host, std::uint16_t port) {
    // The address is built in a sockaddr_storage so that either family can be passed to socket and
    // connect without a branch.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (host.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        // A host that is not a numeric address gets no knock, and the stop then waits for
        // civetweb's own timeout.
        if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return;
        if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return;
        if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    }
    // The connect result is not checked; the Fd closes the socket when the function returns, and
    // the connection attempt alone is enough to wake the listener.
    const util::Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd) (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length);
}

std::uint16_t listening_port_number(const prometheus::Exposer& exposer) {
    const std::vector<int> ports = exposer.GetListeningPorts();
    // Only one listening_ports entry is passed, so the first port is the one in use; 0 when the
    // Exposer reports none.
    return ports.empty() ? 0 : static_cast<std::uint16_t>(ports.front());
}

}  // namespace

// Holds the registry and the series pointers that publish writes through; members are destroyed in
// reverse order, so the exposer goes before the series it serves.
struct Metrics::Impl {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    prometheus::Gauge* streaming = nullptr;
    prometheus::Gauge* sink_present = nullptr;
    prometheus::Counter* sessions = nullptr;
    prometheus::Family<prometheus::Counter>* rejects = nullptr;
    prometheus::Counter* mixer_restarts = nullptr;
    prometheus::Counter* packets_sent = nullptr;
    prometheus::Counter* underruns = nullptr;
    prometheus::Counter* ring_full = nullptr;
    prometheus::Counter* xruns = nullptr;
    std::vector<prometheus::Gauge*> peak;
    std::vector<prometheus::Gauge*> rms;
    prometheus::Gauge* silent_seconds = nullptr;
    prometheus::Gauge* jack_rate = nullptr;
    prometheus::Gauge* mixer_rate = nullptr;
    prometheus::Histogram* send_delay = nullptr;
    // Holds doubles because ObserveMultiple takes doubles; assigning into it each second avoids a
    // new allocation.
    std::vector<double> delay_increments;  // one per bucket, reused
    std::string host;
    // Last: it goes first, and with it the server's threads, before what they read.
    std::unique_ptr<prometheus::Exposer> exposer;

    ~Impl() {
        if (!exposer) return;
        // civetweb's listening thread looks at the stop only when its wait on the listening
        // socket ends: after up to two seconds, or at once when a connection comes. While the
        // server stops, a helper knocks every few milliseconds, so the stop takes no longer.
        const std::uint16_t port = listening_port_number(*exposer);
        // The flag is set only after reset has returned, so knocks keep arriving until the
        // server's threads have all finished.
        std::atomic<bool> stopped{false};
        auto knocker = util::Thread::start("metrics-stop", [&] {
            while (!stopped.load(std::memory_order_acquire)) {
                knock(host, port);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        exposer.reset();
        stopped.store(true, std::memory_order_release);
    }
};

util::Result<Metrics> Metrics::start(const Config& config) {
    // is_sorted accepts equal neighbours and adjacent_find rejects them, so the bounds must rise
    // strictly: {0.001, 0.001} aborts, and so does {0.002, 0.001}.
    if (!std::is_sorted(config.send_delay_bounds.begin(), config.send_delay_bounds.end()) ||
        std::adjacent_find(config.send_delay_bounds.begin(), config.send_delay_bounds.end()) !=
            config.send_delay_bounds.end()) {
        util::panic("metrics: the send-delay bucket bounds must ascend");
    }
    // The registry and every series are built before the server exists, so no scrape can see a
    // half-built set of metrics.
    auto impl = std::make_unique<Impl>();
    prometheus::Registry& registry = *impl->registry;

    prometheus::BuildGauge()
        .Name("velmor_broadcaster_info")
        .Help("What runs: the program's version, the sender name and the mixer it streams to (always 1)")
        .Register(registry)
        .Add({{"version", config.version}, {"sender", config.sender}, {"server", config.server}})
        .Set(1);
    impl->streaming = &gauge(registry, "velmor_broadcaster_streaming", "1 while a session is streaming, else 0");
    impl->sink_present = &gauge(registry, "velmor_broadcaster_sink_present",
                                "1 while the sink (ours, or the --no-sink one) is there and wired, else 0");
    impl->sessions = &counter(registry, "velmor_broadcaster_sessions_total", "Sessions that reached streaming");
    impl->rejects = &prometheus::BuildCounter()
                         .Name("velmor_broadcaster_registration_rejects_total")
                         .Help("Registrations the mixer refused (REJECT_TX), by its reason")
                         .Register(registry);
    impl->mixer_restarts = &counter(registry, "velmor_broadcaster_mixer_restarts_total", "Mixer restarts detected");
    impl->packets_sent = &counter(registry, "velmor_broadcaster_packets_sent_total", "AUDIO packets sent");
    impl->underruns = &counter(registry, "velmor_broadcaster_underruns_total",
                               "Packets sent padded with silence because the capture did not deliver in time");
    impl->ring_full = &counter(registry, "velmor_broadcaster_ring_full_samples_total",
                               "Samples the capture dropped because a channel's ring was full");
    impl->xruns = &counter(registry, "velmor_broadcaster_jack_xruns_total", "Xruns the JACK capture was told of");
    auto& peak = prometheus::BuildGauge()
                     .Name("velmor_broadcaster_channel_peak_dbfs")
                     .Help("Each channel's peak over the last second, in dBFS (-Inf: digital silence)")
                     .Register(registry);
    auto& rms = prometheus::BuildGauge()
                    .Name("velmor_broadcaster_channel_rms_dbfs")
                    .Help("Each channel's RMS level over the last second, in dBFS (-Inf: digital silence)")
                    .Register(registry);
    // Channel labels count from 1, while the vectors count from 0: peak[0] is the series labelled
    // channel="1".
    for (unsigned c = 1; c <= config.channels; ++c) {
        const prometheus::Labels channel{{"channel", std::to_string(c)}};
        impl->peak.push_back(&peak.Add(channel));
        impl->rms.push_back(&rms.Add(channel));
    }
    // An empty span sets every channel to NaN, so a scrape before the first publish shows no false
    // levels.
    set_levels(impl->peak, {});
    set_levels(impl->rms, {});
    impl->silent_seconds = &gauge(registry, "velmor_broadcaster_silent_seconds",
                                  "Seconds in a row with every channel below -60 dBFS (0 while there is signal)");
    auto& rate = prometheus::BuildGauge()
                     .Name("velmor_broadcaster_sample_rate_hz")
                     .Help("Sample rate of the JACK graph and of the mixer (0: not known yet)")
                     .Register(registry);
    impl->jack_rate = &rate.Add({{"side", "jack"}});
    impl->mixer_rate = &rate.Add({{"side", "mixer"}});
    impl->send_delay = &prometheus::BuildHistogram()
                            .Name("velmor_broadcaster_send_delay_seconds")
                            .Help("From the end of the JACK cycle that completed a packet to the packet's send")
                            .Register(registry)
                            .Add({}, config.send_delay_bounds);
    // One slot per bound and one for delays above the last bound: three bounds make four slots.
    impl->delay_increments.assign(config.send_delay_bounds.size() + 1, 0.0);

    impl->host = config.listen.host;
    const std::string where = listening_port(config.listen);
    // Checked before starting, because civetweb's own error for an IPv6 address it cannot handle
    // does not explain why.
    if (config.listen.host.find(':') != std::string::npos && !ipv6_available()) {
        return util::fail(util::Error("the HTTP server (civetweb) on this system was built without IPv6: "
                                      "listen on an IPv4 address, such as 0.0.0.0 for every interface")
                              .context(fmt::format("cannot serve metrics on http://{}/metrics", where)));
    }
    std::string why;
    try {
        CivetCallbacks callbacks;
        callbacks.log_message = log_message;
        // Set just before the Exposer is built, because civetweb calls log_message on this thread
        // only while starting.
        start_log = &why;
        // One worker thread: a scrape every few seconds needs no more.
        impl->exposer = std::make_unique<prometheus::Exposer>(
            std::vector<std::string>{"listening_ports", where, "num_threads", "1", "request_timeout_ms", kRequestTimeoutMs},
            &callbacks);
        // Cleared on both paths, so later messages, including those from the server's own threads,
        // go to civetweb's default handling.
        start_log = nullptr;
    } catch (const std::exception& e) {
        start_log = nullptr;
        // civetweb's logged reason is preferred over the exception text, which does not say why
        // the listen failed.
        return util::fail(util::Error(why.empty() ? std::string(e.what()) : why)
                              .context(fmt::format("cannot serve metrics on http://{}/metrics", where)));
    }
    // Connected only after the server has started; the registry is shared, so both Impl and the
    // Exposer hold it.
    impl->exposer->RegisterCollectable(impl->registry);
    return Metrics(std::move(impl));
}

bool Metrics::ipv6_available() noexcept {
    // civetweb's feature bit 8: built with IPv6.
    return mg_check_feature(8) != 0;
}

Metrics::Metrics(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Metrics::Metrics(Metrics&&) noexcept = default;
Metrics& Metrics::operator=(Metrics&&) noexcept = default;
Metrics::~Metrics() = default;

// When the config asked for port 0, this returns the port the system chose.
std::uint16_t Metrics::port() const { return listening_port_number(*impl_->exposer); }

void Metrics::publish(const Snapshot& snapshot) {
    impl_->streaming->Set(snapshot.streaming ? 1 : 0);
    impl_->sink_present->Set(snapshot.sink_present ? 1 : 0);
    // The snapshot's counts are the changes since the last publish, so each counter grows by
    // exactly that amount.
    impl_->packets_sent->Increment(static_cast<double>(snapshot.packets_sent));
    impl_->underruns->Increment(static_cast<double>(snapshot.underruns));
    impl_->ring_full->Increment(static_cast<double>(snapshot.ring_full_samples));
    impl_->xruns->Increment(static_cast<double>(snapshot.jack_xruns));
    // An empty span means no delays were counted, and the histogram's count and sum stay
    // unchanged.
    if (!snapshot.send_delays.empty()) {
        if (snapshot.send_delays.size() != impl_->delay_increments.size()) {
            util::panic("metrics: send delays counted in another bucket layout than the histogram's");
        }
        // Converts each bucket's count into the slot of the same index; the size check above keeps
        // the two layouts matched.
        std::transform(snapshot.send_delays.begin(), snapshot.send_delays.end(), impl_->delay_increments.begin(),
                       [](std::uint64_t n) { return static_cast<double>(n); });
        impl_->send_delay->ObserveMultiple(impl_->delay_increments, snapshot.send_delay_sum_seconds);
    }
    // These spans may be empty between sessions, and set_levels then shows NaN for every channel.
    set_levels(impl_->peak, snapshot.peak_dbfs);
    set_levels(impl_->rms, snapshot.rms_dbfs);
    impl_->silent_seconds->Set(static_cast<double>(snapshot.silent_seconds));
    impl_->jack_rate->Set(snapshot.jack_sample_rate);
    impl_->mixer_rate->Set(snapshot.mixer_sample_rate);
}

void Metrics::session_streaming() { impl_->sessions->Increment(); }

void Metrics::registration_rejected(std::string_view reason) {
    // A reason seen before reuses its series, because the family returns the existing one for
    // equal labels; a new reason adds one series.
    impl_->rejects->Add({{"reason", std::string(reason)}}).Increment();
}

void Metrics::mixer_restarted() { impl_->mixer_restarts->Increment(); }

}  // namespace velmor::metrics
