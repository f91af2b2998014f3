#include "capture/capture_client.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/client_status.hpp"
#include "capture/graph_changes.hpp"
#include "capture/jack_api.hpp"
#include "capture/jack_hint.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"

namespace velmor::capture {

/// One open JACK client with its capture ports, over every session it serves. Its address is
/// the argument of the notification callbacks for as long as it is open.
struct JackClient {
    std::unique_ptr<JackClientHandle> handle;  // releasing it closes the client; null once closed
    // The same handle, for the shutdown callback: `handle` turns null while jack_client_close
    // runs, and the callback may run until that has returned.
    JackClientHandle* const notified;
    const JackApi* api = nullptr;
    std::string name;                 // as requested: "{sender}-send"
    std::vector<jack_port_t*> ports;  // channel order
    // The server gave the client another name, so the wiring never finds its ports: the next
    // session tries for the name again with a new client.
    bool renamed = false;
    // Set from a successful activation to the end of the deactivation. The shutdown callback,
    // on a JACK thread, ends the process only when it is set; otherwise it marks the handle
    // gone, and the next session opens a new client. Both sides store their own flag before
    // they load the other's (sequentially consistent), so at least one of them sees the other.
    std::atomic<bool> in_session{false};
    // The sample rate and where it changed, for the session that runs; kept with the client.
    std::shared_ptr<RateWatch> rates = std::make_shared<RateWatch>();
    // Counted by the xrun callback (on the real-time thread under PipeWire's libjack), taken by
    // the main thread.
    std::atomic<std::uint64_t> xruns{0};
    // The period the process callback last ran with, over all sessions: an inactive client may
    // not hear of a new period, and the next session's rings must fit the period that ended
    // the last one.
    JackPeriod period = std::make_shared<std::atomic<std::uint32_t>>(0);
    // Told of the graph's changes from JACK's notification thread; may be null.
    GraphChanges* graph = nullptr;

    JackClient(std::unique_ptr<JackClientHandle> h, std::string n)
        : handle(std::move(h)), notified(handle.get()), api(&handle->api()), name(std::move(n)) {}
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    [[nodiscard]] jack_client_t* client() const noexcept { return handle ? handle->get() : nullptr; }
    // Closing also stops every callback, whether or not the client was active.
    void close() noexcept { handle.reset(); }
};

/// What the process callback sees, for one session: from its registration, while the client
/// is inactive, until the client has been deactivated or closed.
struct CaptureContext {
    std::vector<jack_port_t*> ports;          // channel order
    std::vector<SampleProducer> producers;    // same order
    RingFullCounter ring_full;                // keeps the counter alive
    std::atomic<std::uint64_t>* full = nullptr;  // the same counter, one load less per cycle
    std::atomic<std::uint32_t>* period = nullptr;  // the client's, published when it changes
    std::uint32_t last_period = 0;                 // the real-time thread's own copy
    std::shared_ptr<SenderWake> wake;              // the session's sender sleeps on it
    RateWatch* rates = nullptr;                    // the client's
    std::uint64_t pushed = 0;                      // frames kept in every ring so far
    const JackApi* api = nullptr;
};

namespace {

// JACK's real-time thread, once per period: the cycle's frames into the channels' rings,
// the same frames in every ring (see push_frames), then the sender woken if it sleeps and the
// rings now hold what it waits for. No lock, allocation or log; one atomic add at most, and
// only when frames had to be dropped, one relaxed store when the period changed, and one
// system call at most: the sender's wake, a FUTEX_WAKE, which never blocks.
int process_cycle(jack_nframes_t frames, void* arg) noexcept {
    auto* ctx = static_cast<CaptureContext*>(arg);
    if (frames != ctx->last_period) {
        ctx->last_period = frames;
        ctx->period->store(frames, std::memory_order_relaxed);
    }
    const std::uint64_t dropped = push_frames(std::span<SampleProducer>(ctx->producers), frames, [ctx, frames](std::size_t ch) {
        return static_cast<const float*>(ctx->api->port_get_buffer(ctx->ports[ch], frames));
    });
    // Frames that find the rings full after the sender has stopped at the session's end are no
    // loss: nobody reads them any more.
    if (dropped != 0 && !ctx->wake->interrupted()) ctx->full->fetch_add(dropped, std::memory_order_relaxed);
    ctx->pushed += frames - (ctx->producers.empty() ? 0 : dropped / ctx->producers.size());
    ctx->rates->pushed(ctx->pushed);
    // The monotonic clock and the CPU are read in user space (the vDSO, and the rseq area
    // glibc registers for every thread), no system call.
    ctx->wake->cycle_done(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count(),
                          ::sched_getcpu());
    ctx->wake->wake_if_due(ctx->pushed);
    return 0;
}

// PipeWire's libjack calls it on the real-time thread: it only counts, and the main thread
// writes the lines (Capture::take_xruns).
int on_xrun(void* arg) noexcept {
    static_cast<JackClient*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A JACK thread, when the server goes away or drops the client, at any time while the client
// is open. During a session nothing of it can be trusted any more: say so and end the process
// at once, without any teardown. Between sessions the client only gets marked; jackd2's
// libjack tells an inactive client, PipeWire's does not (the next activation then fails).
void on_server_shutdown(jack_status_t code, const char* reason, void* arg) noexcept {
    try {
        const std::string_view why = reason != nullptr ? reason : "";
        const auto status = ClientStatus::from_raw(static_cast<std::uint32_t>(code));
        log::warn(log::kCapture, "JACK shutdown: status={} reason={}", status.render(),
                  util::is_valid_utf8(why) ? why : std::string_view("Failed to interpret error."));
        log::logger(log::kCapture).flush();
    } catch (...) {
    }
    auto* jack = static_cast<JackClient*>(arg);
    jack->notified->mark_gone();
    if (!jack->in_session.load()) return;
    std::fflush(stderr);
    ::_exit(1);
}

// The notifications the capture takes no interest in; JACK wants them acknowledged.
void ignore_thread_init(void*) noexcept {}
void ignore_freewheel(int, void*) noexcept {}
int ignore_buffer_size(jack_nframes_t, void*) noexcept { return 0; }
// A JACK thread, between cycles (processing waits for it under PipeWire's libjack): short, no
// lock, no log. The frames pushed so far are the last at the old rate.
int on_sample_rate(jack_nframes_t rate, void* arg) noexcept {
    auto* jack = static_cast<JackClient*>(arg);
    if (jack->in_session.load()) jack->rates->changed(rate);
    return 0;
}
void ignore_client_registration(const char*, int, void*) noexcept {}

// JACK's notification thread, while the client is active: the wiring on the loop hears of it.
void on_port_registration(jack_port_id_t, int registered, void* arg) noexcept {
    if (auto* graph = static_cast<JackClient*>(arg)->graph) graph->port_registration(registered != 0);
}
void on_port_connect(jack_port_id_t, jack_port_id_t, int, void* arg) noexcept {
    if (auto* graph = static_cast<JackClient*>(arg)->graph) graph->link_changed();
}
int ignore_graph_order(void*) noexcept { return 0; }

constexpr const char* kOpenContext = "opening JACK client (is the JACK server running?)";

// A new client `name` with the ports in_1..in_N and its notification callbacks, inactive.
util::Result<std::unique_ptr<JackClient>> open_client(const std::string& name, std::uint8_t channels,
                                                      GraphChanges* graph) {
    auto opened = JackClientHandle::open(name);
    if (!opened) return util::fail(std::move(opened.error()).context(kOpenContext));
    const ClientStatus status = opened->status;
    if (!opened->handle) {
        // The error text stays as it is; the reason it most often has gets a line of its own.
        if ((status.bits() & JackServerFailed) != 0) {
            if (auto hint = pw_jack_hint(*opened->api)) log::warn(log::kCapture, "{}", *hint);
        }
        return util::fail(util::Error(fmt::format("client error, status is {}", status.render())).context(kOpenContext));
    }
    auto jack = std::make_unique<JackClient>(std::move(opened->handle), name);
    jack->graph = graph;
    const JackApi& api = *jack->api;
    jack_client_t* const client = jack->client();
    const char* actual = api.get_client_name(client);
    const std::string actual_name = util::decode_lossy(actual != nullptr ? actual : "");
    jack->renamed = actual == nullptr || name != actual;
    log::info(log::kCapture, "jack client '{}' opened (sample_rate={} buffer={} status={})", actual_name,
              api.get_sample_rate(client), api.get_buffer_size(client), status.render());

    jack->ports.reserve(channels);
    for (unsigned n = 1; n <= channels; ++n) {
        const std::string port = fmt::format("in_{}", n);
        jack_port_t* handle = api.port_register(client, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (handle == nullptr) {
            // Ports go with the client, which `jack` closes.
            return util::fail(util::Error(fmt::format("failed to register port {}", port))
                                  .context(fmt::format("registering port {}", port)));
        }
        jack->ports.push_back(handle);
    }

    // Set once for the client's life (JACK takes callbacks only while a client is inactive);
    // only the process callback changes with each session.
    std::lock_guard lock(jack_client_lock());
    void* arg = jack.get();
    api.set_thread_init_callback(client, &ignore_thread_init, arg);
    api.on_info_shutdown(client, &on_server_shutdown, arg);
    api.set_freewheel_callback(client, &ignore_freewheel, arg);
    api.set_buffer_size_callback(client, &ignore_buffer_size, arg);
    api.set_sample_rate_callback(client, &on_sample_rate, arg);
    api.set_client_registration_callback(client, &ignore_client_registration, arg);
    api.set_port_registration_callback(client, &on_port_registration, arg);
    api.set_port_connect_callback(client, &on_port_connect, arg);
    api.set_graph_order_callback(client, &ignore_graph_order, arg);
    api.set_xrun_callback(client, &on_xrun, arg);
    return jack;
}

}  // namespace

void SessionEnd::operator()(JackClient* jack) const noexcept {
    const JackApi& api = *jack->api;
    bool deactivated = false;
    if (jack->client() == nullptr) {
        // Closed already, with every other client of a server that went away.
        jack->in_session.store(false);
        return;
    }
    {
        std::lock_guard lock(jack_client_lock());
        // Once jack_deactivate has returned 0 the process callback no longer runs.
        deactivated = api.deactivate(jack->client()) == 0;
        if (deactivated) api.set_process_callback(jack->client(), nullptr, nullptr);
    }
    jack->in_session.store(false);
    // Closing stops the callbacks when the deactivation could not; the next session opens a
    // new client.
    if (!deactivated) jack->close();
}

CaptureSession::CaptureSession(CaptureSession&&) noexcept = default;

CaptureSession& CaptureSession::operator=(CaptureSession&& other) noexcept {
    if (this != &other) {
        // This session ends first: deactivated before its producers go.
        activation_.reset();
        context_ = std::move(other.context_);
        activation_ = std::move(other.activation_);
        consumers_ = std::move(other.consumers_);
        ring_full_ = std::move(other.ring_full_);
        period_ = std::move(other.period_);
        sample_rate_ = other.sample_rate_;
        ring_capacity_ = other.ring_capacity_;
    }
    return *this;
}

CaptureSession::~CaptureSession() = default;

util::Result<int> raise_to_real_time(int priority) {
    const JackApi* api = nullptr;
    {
        std::lock_guard lock(jack_client_lock());
        auto loaded = load_jack();
        if (!loaded) return util::fail(std::move(loaded.error()));
        api = *loaded;
    }
    if (api->acquire_real_time_scheduling == nullptr) return util::fail("the JACK library cannot raise a thread");
    // Its own result is not trusted alone: the thread's policy says what it got.
    (void)api->acquire_real_time_scheduling(::pthread_self(), priority);
    int policy = 0;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR)) {
        return param.sched_priority;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_RTPRIO, &limit);
    return util::fail(fmt::format("the system refused SCHED_FIFO {} (RLIMIT_RTPRIO {}, and no RTKit grant)", priority,
                                  limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur)));
}

CaptureWatch CaptureSession::watch() const {
    return {.ring_capacity = ring_capacity_, .period = period_, .sample_rate = sample_rate_, .wake = wake_, .rates = rates_};
}

std::vector<SampleConsumer> CaptureSession::take_consumers() {
    if (!consumers_) util::panic("take_consumers called twice");
    auto taken = std::move(*consumers_);
    consumers_.reset();
    return taken;
}

Capture::Capture(std::string sender, std::uint8_t channels, GraphChanges* graph)
    : name_(fmt::format("{}-send", sender)), channels_(channels), graph_(graph) {}

Capture::Capture(Capture&&) noexcept = default;
Capture& Capture::operator=(Capture&&) noexcept = default;

Capture::~Capture() {
    // A session still active would deactivate a client that is gone.
    if (client_ && client_->in_session.load()) util::panic("Capture released during a session");
}

void Capture::close_client() noexcept {
    if (!client_) return;
    xruns_of_closed_ += client_->xruns.exchange(0, std::memory_order_relaxed);
    client_.reset();
}

std::uint64_t Capture::take_xruns() noexcept {
    const std::uint64_t open = client_ ? client_->xruns.exchange(0, std::memory_order_relaxed) : 0;
    return std::exchange(xruns_of_closed_, 0) + open;
}

util::Result<CaptureSession> Capture::start_session(std::uint16_t frames_per_packet) {
    return start_session([frames_per_packet](std::uint32_t) { return std::uint64_t{frames_per_packet}; });
}

util::Result<CaptureSession> Capture::start_session(const PacketFrames& packet_frames) {
    if (client_) {
        if (client_->in_session.load()) util::panic("start_session called during a session");
        if (!client_->handle || client_->handle->gone() || client_->renamed) close_client();
    }
    for (bool reopened = false;; reopened = true) {
        if (client_) {
            log::info(log::kCapture, "jack client '{}' reused (sample_rate={} buffer={})", name_,
                      client_->api->get_sample_rate(client_->client()), client_->api->get_buffer_size(client_->client()));
        } else {
            auto opened = open_client(name_, channels_, graph_);
            if (!opened) return util::fail(std::move(opened.error()));
            client_ = std::move(*opened);
        }
        auto session = activate(packet_frames);
        // A client that cannot be activated has most likely lost its server (PipeWire's libjack
        // does not tell an inactive client): a new one finds out whether a server runs now.
        if (session || reopened) return session;
    }
}

// One session on the inactive client: new rings, the process callback, the activation. When
// the activation fails the client is closed, so that failed sessions leave nothing behind in
// the graph.
util::Result<CaptureSession> Capture::activate(const PacketFrames& packet_frames) {
    JackClient& jack = *client_;
    const JackApi& api = *jack.api;
    CaptureSession session;
    jack_client_t* const client = jack.client();
    session.sample_rate_ = api.get_sample_rate(client);
    if (api.client_real_time_priority != nullptr) {
        if (const int priority = api.client_real_time_priority(client); priority > 0) session.real_time_priority_ = priority;
    }
    // The period JACK reports now, or the longer one the last session ended with.
    const std::uint32_t period = std::max(api.get_buffer_size(client), jack.period->load());
    jack.period->store(period);
    session.period_ = jack.period;
    const std::uint64_t capacity = ring_capacity(packet_frames(session.sample_rate_), period);
    session.ring_capacity_ = capacity;

    auto ctx = std::make_unique<CaptureContext>();
    ctx->api = &api;
    ctx->ports = jack.ports;
    std::vector<SampleConsumer> consumers;
    ctx->producers.reserve(channels_);
    consumers.reserve(channels_);
    for (unsigned ch = 0; ch < channels_; ++ch) {
        auto [producer, consumer] = make_sample_ring(capacity);
        ctx->producers.push_back(std::move(producer));
        consumers.push_back(std::move(consumer));
    }
    session.ring_full_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx->ring_full = session.ring_full_;
    ctx->full = ctx->ring_full.get();
    ctx->period = jack.period.get();
    ctx->last_period = period;
    ctx->wake = std::make_shared<SenderWake>();
    session.wake_ = ctx->wake;
    jack.rates->reset(session.sample_rate_);
    ctx->rates = jack.rates.get();
    session.rates_ = jack.rates;

    int activated = 0;
    {
        std::lock_guard lock(jack_client_lock());
        api.set_process_callback(client, &process_cycle, ctx.get());
        activated = api.activate(client);
    }
    if (activated == 0) {
        jack.in_session.store(true);
        if (!jack.handle->gone()) {
            session.consumers_ = std::move(consumers);
            session.context_ = std::move(ctx);
            session.activation_.reset(&jack);
            return session;
        }
        // The server went away while the client was activated.
        jack.in_session.store(false);
    }
    // Closing stops the callbacks, so the context may go after it.
    close_client();
    return util::fail("jack activate: ClientActivationError");
}

}  // namespace velmor::capture
