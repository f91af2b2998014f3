// The broadcast run's world bound to the real subsystems: the control loop (with the service
// manager's watchdog), the pactl null sink kept for the whole run, the resolver, the mixer
// sessions with their sockets (with the DSCP marking) and the JACK capture; the reports to a
// service manager at each change of state, and what the run sees of the sound it sends
// (levels, silence, metrics).

#include "main/system_world.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "capture/autoconnect.hpp"
#include "capture/capture_client.hpp"
#include "capture/graph_changes.hpp"
#include "main/flow_watch.hpp"
#include "main/service_status.hpp"
#include "main/session.hpp"
#include "net/address.hpp"
#include "net/dscp.hpp"
#include "net/socket.hpp"
#include "sink/null_sink.hpp"
#include "sink/sink_keeper.hpp"
#include "sink/sink_mark.hpp"
#include "util/log.hpp"
#include "util/service_notify.hpp"
#include "velmor/version.hpp"

namespace velmor::app {

namespace {

// One session's activation of the run's client, and its wiring for as long as it lasts.
class JackCapture final : public SessionCapture {
public:
    JackCapture(capture::CaptureSession session, capture::Wiring& wiring, JackCapture*& active)
        : session_(std::move(session)), wiring_(wiring), active_(active) {
        active_ = this;
    }
    ~JackCapture() override {
        active_ = nullptr;
        wiring_.stop();
    }
    /// The JACK rate as the capture sees it now.
    [[nodiscard]] capture::RateWatch::Rate rate() const {
        const auto watch = session_.watch();
        return watch.rates ? watch.rates->read() : capture::RateWatch::Rate{session_.sample_rate(), 0, 0};
    }
    /// The session's count of samples dropped on full rings so far.
    [[nodiscard]] std::uint64_t ring_full_count() const {
        return session_.ring_full() ? session_.ring_full()->load(std::memory_order_relaxed) : 0;
    }
    std::uint32_t sample_rate() const override { return session_.sample_rate(); }
    capture::RingFullCounter ring_full() const override { return session_.ring_full(); }
    capture::CaptureWatch watch() const override { return session_.watch(); }
    std::vector<capture::SampleConsumer> take_consumers() override { return session_.take_consumers(); }
    // The sender asks for itself: the JACK library's way (RTKit under PipeWire) raises the thread
    // that asks. Just below JACK's own process thread, so that the cycle comes first.
    bool on_sender_thread() override {
        const auto jack = session_.real_time_priority();
        if (!jack) {
            log::info(log::kNet, "sender without real-time priority: the JACK server does not run in real time");
            return false;
        }
        auto got = capture::raise_to_real_time(std::max(1, *jack - 1));
        if (!got) {
            log::info(log::kNet, "sender without real-time priority: {}", got.error().joined());
            return false;
        }
        log::info(log::kNet, "sender at real-time priority {} (SCHED_FIFO)", *got);
        return true;
    }

private:
    capture::CaptureSession session_;
    capture::Wiring& wiring_;
    JackCapture*& active_;
};

class SystemSessionWorld final : public SessionWorld {
public:
    SystemSessionWorld(const BroadcastOptions& options, util::EventLoop& loop, ServiceStatus& status, FlowWatch& flow,
                       std::unique_ptr<capture::GraphChanges> graph)
        : options_(options),
          loop_(loop),
          status_(status),
          flow_(flow),
          graph_(std::move(graph)),
          capture_(options.sender, options.channels, graph_.get()),
          wiring_(loop) {
        // Without it the first wiring of each session still runs; only later changes go unseen.
        if (auto followed = wiring_.follow(*graph_); !followed) {
            log::warn(log::kCapture, "autoconnect: {}", followed.error().joined());
        }
    }

    util::EventLoop& loop() override { return loop_; }
    util::Result<util::Fd> open_socket(const net::SocketAddress& address) override {
        auto socket = net::open_socket(address);
        // Set before the registration, so that every datagram of the session is marked; the
        // session's duplicates share it. Unmarked packets still reach the mixer.
        if (socket && options_.dscp) {
            if (auto marked = net::set_dscp(socket->get(), *options_.dscp); !marked) {
                log::warn(log::kNet, "DSCP {} not set, sending unmarked: {}", *options_.dscp, marked.error().joined());
            }
        }
        return socket;
    }
    util::Result<std::unique_ptr<SessionCapture>> open_capture(std::string_view, std::uint8_t channels,
                                                               std::uint16_t frames, std::uint32_t rate,
                                                               std::string_view sink) override {
        // What a packet takes of the rings at the JACK rate: more than F when the sender converts.
        auto session = capture_.start_session([frames, rate](std::uint32_t jack) -> std::uint64_t {
            return jack == rate ? frames : stream::Resampler::input_frames_bound(frames, jack, rate);
        });
        if (!session) return util::fail(std::move(session.error()));
        wiring_.start(capture_.client_name(), std::string(sink), channels);
        mixer_rate_ = rate;
        jack_rate_ = session->sample_rate();
        rate_changes_ = 0;
        return std::make_unique<JackCapture>(std::move(*session), wiring_, active_);
    }
    stream::SessionSettings session_settings() override {
        stream::SessionSettings settings;
        // The session's one tick a second is the run's look at what is sent: no other timer
        // wakes the loop while streaming.
        settings.every_tick = [this] {
            follow_rate();
            flow_.tick(readings());
        };
        return settings;
    }
    stream::SendMeter* meter() override { return &flow_.meter(); }
    // The capture as the run's figures see it now; the xruns counted since the last look are
    // taken (and logged).
    CaptureReadings readings() {
        CaptureReadings now;
        // The xrun callback only counts, on JACK's real-time thread: the lines come from here.
        now.xruns = capture_.take_xruns();
        for (auto n = now.xruns; n > 0; --n) log::warn(log::kCapture, "JACK xrun");
        now.ring_full = active_ != nullptr ? active_->ring_full_count() : 0;
        now.jack_rate = jack_rate_;
        now.wired = wiring_.wired();
        return now;
    }
    // The sender has switched at the very frame already; the log and the status say so here.
    void follow_rate() {
        if (active_ == nullptr) return;
        const capture::RateWatch::Rate now = active_->rate();
        if (now.changes == rate_changes_) return;
        rate_changes_ = now.changes;
        if (now.rate == jack_rate_) return;
        if (now.rate == mixer_rate_) {
            log::info(log::kCapture, "JACK sample rate changed from {} Hz to {} Hz — the mixer's rate, sent as it is",
                      jack_rate_, now.rate);
        } else {
            log::info(log::kCapture, "JACK sample rate changed from {} Hz to {} Hz — resampling to {} Hz", jack_rate_,
                      now.rate, mixer_rate_);
        }
        jack_rate_ = now.rate;
        status_.jack_rate(now.rate);
    }

    void registering() override { status_.registering(); }
    void rejected(std::uint8_t code) override { flow_.rejected(code); }
    void accepted(const net::AcceptInfo& accept) override { status_.accepted(accept); }
    void capturing() override { status_.capturing(); }
    void streaming(const stream::StreamSession&) override {
        status_.jack_rate(jack_rate_);
        status_.streaming();
        flow_.streaming(loop_.now(), readings(), mixer_rate_);
    }
    void stream_ended(stream::StreamEnd how) override { flow_.stream_ended(how, readings()); }

private:
    const BroadcastOptions& options_;
    util::EventLoop& loop_;
    ServiceStatus& status_;
    FlowWatch& flow_;
    // What the capture client hears of the graph, for the wiring; it outlives the client.
    std::unique_ptr<capture::GraphChanges> graph_;
    // One JACK client for the whole run, closed when the run ends: a client per session would
    // grow the process with every mixer restart under PipeWire's libjack.
    capture::Capture capture_;
    // The links from the sink's monitor to the capture, made from the loop.
    capture::Wiring wiring_;
    // The session's capture, while one runs, and the rates its log lines and status last said.
    JackCapture* active_ = nullptr;
    std::uint32_t mixer_rate_ = 0;
    std::uint32_t jack_rate_ = 0;
    std::uint32_t rate_changes_ = 0;
};

class SystemRunWorld final : public RunWorld {
public:
    SystemRunWorld(const BroadcastOptions& options, util::EventLoop loop, util::ServiceNotifier notifier,
                   std::optional<metrics::Metrics> metrics, std::unique_ptr<capture::GraphChanges> graph,
                   sink::SinkMark mark)
        : options_(options),
          loop_(std::move(loop)),
          status_(std::move(notifier), options.server, options.channels),
          metrics_(std::move(metrics)),
          flow_(options.channels, options.silence_warn, options.no_sink, metrics_ ? &*metrics_ : nullptr,
                [this](std::span<const double> peaks, std::uint64_t silent) { status_.levels(peaks, silent); },
                loop_.now()),
          session_world_(options, loop_, status_, flow_, std::move(graph)),
          mark_(std::move(mark)) {
        // A run that hangs (in libjack, say) stops pinging, and the service manager restarts it.
        loop_.enable_watchdog();
    }

    util::EventLoop& loop() override { return loop_; }
    void load_null_sink(std::string_view name, std::uint8_t channels,
                        std::function<void(util::Result<void>)> done) override {
        // The sink is kept for the whole run: loaded again whenever the sound server loses it.
        // Meanwhile the session streams silence, and the status and the metrics say why.
        keeper_.emplace(loop_, sink::pactl_server(loop_, std::string(name), channels), std::string(name), mark_,
                        sink::KeeperReports{[this] {
                                                status_.sink_lost();
                                                set_sink_present(false);
                                            },
                                            [this] {
                                                status_.sink_back();
                                                set_sink_present(true);
                                            }});
        keeper_->start([this, done = std::move(done)](util::Result<void> loaded) {
            if (loaded) set_sink_present(true);
            done(std::move(loaded));
        });
    }
    void release_null_sink(std::function<void()> done) override {
        if (!keeper_) {
            done();
            return;
        }
        set_sink_present(false);
        keeper_->release(std::move(done));
    }
    util::Result<net::SocketAddress> resolve_server(std::string_view server) override {
        auto resolved = net::resolve_server(server);
        // The set-up is done: a mixer that is down is the run's own business from here on, not
        // a start-up that never finishes.
        if (resolved) status_.ready();
        return resolved;
    }
    std::unique_ptr<SessionHandle> start_session(const net::SocketAddress& address,
                                                 std::function<void(SessionOutcome)> ended) override {
        return start_mixer_session(options_, address, session_world_, std::move(ended));
    }
    void waiting(std::chrono::seconds backoff) override { status_.waiting(backoff); }
    void stopping() override { status_.stopping(); }

private:
    // Whether the run's sink is there, for the metrics: loaded, and (from whoever keeps it) lost
    // or back. The wiring of each session adds whether it is wired.
    void set_sink_present(bool present) { flow_.set_sink_present(present); }

    const BroadcastOptions& options_;
    util::EventLoop loop_;
    ServiceStatus status_;
    // The endpoint, when --metrics asks for one: serving before the sink is loaded, until the
    // run's world goes.
    std::optional<metrics::Metrics> metrics_;
    FlowWatch flow_;
    SystemSessionWorld session_world_;
    sink::SinkMark mark_;
    std::optional<sink::SinkKeeper> keeper_;
};

util::Result<std::optional<metrics::Metrics>> start_metrics(const BroadcastOptions& options) {
    if (!options.metrics) return std::optional<metrics::Metrics>{};
    metrics::Config config;
    config.listen = {options.metrics->host, options.metrics->port};
    config.version = std::string(velmor::kVersion);
    config.sender = options.sender;
    config.server = options.server;
    config.channels = options.channels;
    config.send_delay_bounds = send_delay_bounds();
    auto started = metrics::Metrics::start(config);
    if (!started) return util::fail(std::move(started.error()));
    const std::string& host = options.metrics->host;
    log::info(log::kRun, "serving metrics on http://{}:{}/metrics",
              host.find(':') != std::string::npos ? "[" + host + "]" : host, started->port());
    return std::optional<metrics::Metrics>(std::move(*started));
}

}  // namespace

util::Result<std::unique_ptr<RunWorld>> system_world(const BroadcastOptions& options) {
    auto loop = util::EventLoop::create();
    if (!loop) return util::fail(std::move(loop.error()));
    // Before anything is loaded or sent: an address that cannot be listened on ends the run here.
    auto metrics = start_metrics(options);
    if (!metrics) return util::fail(std::move(metrics.error()));
    auto graph = capture::GraphChanges::create();
    if (!graph) return util::fail(std::move(graph.error()));
    // The mark the sink carries, so that a later run can tell it from one someone else made.
    auto mark = sink::own_mark();
    if (!mark) return util::fail(std::move(mark.error()).context("reading what marks this run's sink"));
    auto notifier = util::ServiceNotifier::from_environment();
    if (!notifier) log::warn(log::kRun, "not notifying the service manager: {}", notifier.error().joined());
    return std::make_unique<SystemRunWorld>(options, std::move(*loop),
                                            notifier ? std::move(*notifier) : util::ServiceNotifier{},
                                            std::move(*metrics), std::move(*graph), std::move(*mark));
}

}  // namespace velmor::app
