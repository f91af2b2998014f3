#include "capture/capture_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/client_status.hpp"
#include "capture/jack_api.hpp"
#include "capture/jack_hint.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/text.hpp"

namespace velmor::capture {

/// One open JACK client with its capture ports. Its address is the argument of the
/// notification callbacks for as long as the client is open, over several sessions when it is
/// kept between them. Releasing it closes the client (under the process-wide client lock).
struct JackClient {
    const JackApi* api = nullptr;
    jack_client_t* client = nullptr;
    std::string name;                 // as requested: "{sender}-send"
    std::vector<jack_port_t*> ports;  // channel order
    // The server gave the client another name, so the wiring never finds its ports: not worth
    // keeping for the next session.
    bool renamed = false;
    // Set while a keeper holds the client between sessions. A server that goes away then ends
    // no session, so it only marks the client gone; the next session opens a new one.
    std::atomic<bool> kept{false};
    std::atomic<bool> gone{false};
    // The period its process callback last ran with, over all its sessions: a kept client
    // that is inactive may not hear of a new period, and the next session's rings must fit
    // the period that ended the last one.
    JackPeriod period = std::make_shared<std::atomic<std::uint32_t>>(0);

    JackClient(const JackApi* a, jack_client_t* c, std::string n) : api(a), client(c), name(std::move(n)) {}
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;
    ~JackClient() {
        std::lock_guard lock(jack_client_lock());
        api->client_close(client);
    }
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
    const JackApi* api = nullptr;
};

namespace {

// JACK's real-time thread, once per period: the cycle's frames into the channels' rings,
// the same frames in every ring (see push_frames). No lock, allocation, system call or log;
// one atomic add at most, and only when frames had to be dropped, and one relaxed store when
// the period changed.
int process_cycle(jack_nframes_t frames, void* arg) noexcept {
    auto* ctx = static_cast<CaptureContext*>(arg);
    if (frames != ctx->last_period) {
        ctx->last_period = frames;
        ctx->period->store(frames, std::memory_order_relaxed);
    }
    const std::uint64_t dropped = push_frames(std::span<SampleProducer>(ctx->producers), frames, [ctx, frames](std::size_t ch) {
        return static_cast<const float*>(ctx->api->port_get_buffer(ctx->ports[ch], frames));
    });
    if (dropped != 0) ctx->full->fetch_add(dropped, std::memory_order_relaxed);
    return 0;
}

int on_xrun(void* /*arg*/) noexcept {
    try {
        log::warn(log::kCapture, "JACK xrun");
    } catch (...) {
    }
    return 0;
}

// A JACK thread, when the server goes away or drops the client. Nothing of the session can
// be trusted any more: say so and end the process at once, without any teardown. A client
// kept between sessions belongs to no session: it is only marked, and the next session finds
// out for itself whether a server runs.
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
    if (jack->kept.load(std::memory_order_acquire)) {
        jack->gone.store(true, std::memory_order_release);
        return;
    }
    std::fflush(stderr);
    ::_exit(1);
}

// The notifications the capture takes no interest in; JACK wants them acknowledged.
void ignore_thread_init(void*) noexcept {}
void ignore_freewheel(int, void*) noexcept {}
int ignore_buffer_size(jack_nframes_t, void*) noexcept { return 0; }
int ignore_sample_rate(jack_nframes_t, void*) noexcept { return 0; }
void ignore_client_registration(const char*, int, void*) noexcept {}
void ignore_port_registration(jack_port_id_t, int, void*) noexcept {}
void ignore_port_connect(jack_port_id_t, jack_port_id_t, int, void*) noexcept {}
int ignore_graph_order(void*) noexcept { return 0; }

constexpr const char* kOpenContext = "opening JACK client (is the JACK server running?)";

// A new client `name` with the ports in_1..in_N, inactive.
util::Result<std::unique_ptr<JackClient>> open_client(const std::string& name, std::uint8_t channels) {
    std::unique_ptr<JackClient> jack;
    ClientStatus status;
    {
        std::lock_guard lock(jack_client_lock());
        auto loaded = load_jack();
        if (!loaded) return util::fail(loaded.error().context(kOpenContext));
        jack_status_t raw{};
        jack_client_t* client = (*loaded)->client_open(name.c_str(), JackNoStartServer, &raw);
        status = ClientStatus::from_raw(static_cast<std::uint32_t>(raw));
        if (client == nullptr) {
            // The error text stays as it is; the reason it most often has gets a line of its own.
            if ((status.bits() & JackServerFailed) != 0) {
                if (auto hint = pw_jack_hint(**loaded)) log::warn(log::kCapture, "{}", *hint);
            }
            return util::fail(
                util::Error(fmt::format("client error, status is {}", status.render())).context(kOpenContext));
        }
        jack = std::make_unique<JackClient>(*loaded, client, name);
    }
    const JackApi& api = *jack->api;
    const char* actual = api.get_client_name(jack->client);
    const std::string actual_name = util::decode_lossy(actual != nullptr ? actual : "");
    jack->renamed = actual == nullptr || name != actual;
    log::info(log::kCapture, "jack client '{}' opened (sample_rate={} buffer={} status={})", actual_name,
              api.get_sample_rate(jack->client), api.get_buffer_size(jack->client), status.render());

    jack->ports.reserve(channels);
    for (unsigned n = 1; n <= channels; ++n) {
        const std::string port = fmt::format("in_{}", n);
        jack_port_t* handle = api.port_register(jack->client, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (handle == nullptr) {
            // Ports go with the client, which `jack` closes.
            return util::fail(util::Error(fmt::format("failed to register port {}", port))
                                  .context(fmt::format("registering port {}", port)));
        }
        jack->ports.push_back(handle);
    }
    return jack;
}

}  // namespace

struct CaptureClient::State {
    std::optional<std::vector<SampleConsumer>> consumers;
    RingFullCounter ring_full;
    std::unique_ptr<JackClient> jack;        // open and active while the session runs
    std::unique_ptr<CaptureContext> active;  // the process callback's argument
    CaptureKeeper* keeper = nullptr;
    util::Thread autoconnect;
    JackPeriod period;
    std::uint32_t sample_rate = 0;
    std::uint64_t ring_capacity = 0;
    std::uint8_t channels = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
};

// The one place that reaches into CaptureClient and CaptureKeeper.
struct CaptureClientAccess {
    static std::unique_ptr<JackClient>& kept(CaptureKeeper& keeper) { return keeper.kept_; }
    static util::Result<CaptureClient> start_session(std::unique_ptr<JackClient> jack, std::uint16_t frames_per_packet,
                                                     std::string_view sink_name, const CaptureOptions& options);
};

CaptureClient::State::~State() {
    if (jack) {
        const JackApi& api = *jack->api;
        bool deactivated = false;
        {
            std::lock_guard lock(jack_client_lock());
            // Once jack_deactivate has returned 0 the process callback no longer runs.
            deactivated = api.deactivate(jack->client) == 0;
            if (deactivated) {
                api.set_thread_init_callback(jack->client, nullptr, nullptr);
                api.set_process_callback(jack->client, nullptr, nullptr);
            }
        }
        if (deactivated && keeper != nullptr && !jack->renamed) {
            jack->kept.store(true, std::memory_order_release);
            CaptureClientAccess::kept(*keeper) = std::move(jack);
        } else {
            // Closing also stops the callbacks when the deactivation failed; only then may the
            // producers and the context go. Ports go with the client.
            jack.reset();
        }
        active.reset();
    }
    autoconnect.detach();
    consumers.reset();
    ring_full.reset();
}

CaptureKeeper::CaptureKeeper() = default;
CaptureKeeper::~CaptureKeeper() = default;

CaptureClient::CaptureClient(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
CaptureClient::CaptureClient(CaptureClient&&) noexcept = default;
CaptureClient& CaptureClient::operator=(CaptureClient&&) noexcept = default;
CaptureClient::~CaptureClient() = default;

std::uint32_t CaptureClient::sample_rate() const noexcept { return state_->sample_rate; }
std::uint8_t CaptureClient::channels() const noexcept { return state_->channels; }
const RingFullCounter& CaptureClient::ring_full() const noexcept { return state_->ring_full; }
std::uint64_t CaptureClient::ring_capacity() const noexcept { return state_->ring_capacity; }
const JackPeriod& CaptureClient::period() const noexcept { return state_->period; }
CaptureWatch CaptureClient::watch() const {
    return {.ring_capacity = state_->ring_capacity, .period = state_->period, .sample_rate = state_->sample_rate};
}

std::vector<SampleConsumer> CaptureClient::take_consumers() {
    if (!state_->consumers) {
        // A broken invariant of the run: nothing here can be trusted to release cleanly.
        util::panic("take_consumers called twice");
    }
    auto taken = std::move(*state_->consumers);
    state_->consumers.reset();
    return taken;
}

// One session on the inactive client `jack`: new rings, the callbacks, the activation, the
// wiring thread. When the activation fails the client is closed.
util::Result<CaptureClient> CaptureClientAccess::start_session(std::unique_ptr<JackClient> jack,
                                                               std::uint16_t frames_per_packet,
                                                               std::string_view sink_name,
                                                               const CaptureOptions& options) {
    const JackApi& api = *jack->api;
    const auto channels = static_cast<std::uint8_t>(jack->ports.size());
    auto state = std::make_unique<CaptureClient::State>();
    state->sample_rate = api.get_sample_rate(jack->client);
    state->channels = channels;
    // The period JACK reports now, or the longer one the last session of a kept client ended
    // with.
    const std::uint32_t period = std::max(api.get_buffer_size(jack->client), jack->period->load());
    jack->period->store(period);
    state->period = jack->period;
    const std::uint64_t capacity = ring_capacity(frames_per_packet, period);
    state->ring_capacity = capacity;

    auto ctx = std::make_unique<CaptureContext>();
    ctx->api = &api;
    ctx->ports = jack->ports;
    std::vector<SampleConsumer> consumers;
    ctx->producers.reserve(channels);
    consumers.reserve(channels);
    for (unsigned ch = 0; ch < channels; ++ch) {
        auto [producer, consumer] = make_sample_ring(capacity);
        ctx->producers.push_back(std::move(producer));
        consumers.push_back(std::move(consumer));
    }
    state->ring_full = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx->ring_full = state->ring_full;
    ctx->full = ctx->ring_full.get();
    ctx->period = jack->period.get();
    ctx->last_period = period;

    int activated = 0;
    {
        std::lock_guard lock(jack_client_lock());
        jack_client_t* client = jack->client;
        void* arg = jack.get();
        jack->kept.store(false, std::memory_order_release);
        api.set_thread_init_callback(client, &ignore_thread_init, arg);
        api.on_info_shutdown(client, &on_server_shutdown, arg);
        api.set_process_callback(client, &process_cycle, ctx.get());
        api.set_freewheel_callback(client, &ignore_freewheel, arg);
        api.set_buffer_size_callback(client, &ignore_buffer_size, arg);
        api.set_sample_rate_callback(client, &ignore_sample_rate, arg);
        api.set_client_registration_callback(client, &ignore_client_registration, arg);
        api.set_port_registration_callback(client, &ignore_port_registration, arg);
        api.set_port_connect_callback(client, &ignore_port_connect, arg);
        api.set_graph_order_callback(client, &ignore_graph_order, arg);
        api.set_xrun_callback(client, &on_xrun, arg);
        activated = api.activate(client);
    }
    if (activated != 0) {
        // Sessions are retried for ever: a client left open here would pile up in the graph,
        // one per failed session. Closing it stops the callbacks, so the context may go after it.
        jack.reset();
        return util::fail("jack activate: ClientActivationError");
    }

    const std::string name = jack->name;
    state->consumers = std::move(consumers);
    state->jack = std::move(jack);
    state->active = std::move(ctx);
    state->keeper = options.keeper;
    // Without the wiring thread the capture still runs; the ports can be connected by hand.
    if (auto wiring = start_autoconnect(
            AutoconnectArgs{.client_name = name, .sink_name = std::string(sink_name), .channels = channels},
            options.autoconnect)) {
        state->autoconnect = std::move(*wiring);
    }
    return CaptureClient(std::move(state));
}

util::Result<CaptureClient> open_capture(std::string_view sender, std::uint8_t channels,
                                         std::uint16_t frames_per_packet, std::string_view sink_name,
                                         const CaptureOptions& options) {
    const std::string name = fmt::format("{}-send", sender);

    if (options.keeper != nullptr) {
        if (std::unique_ptr<JackClient> kept = std::move(CaptureClientAccess::kept(*options.keeper))) {
            if (kept->name == name && kept->ports.size() == channels && !kept->gone.load(std::memory_order_acquire)) {
                log::info(log::kCapture, "jack client '{}' reused (sample_rate={} buffer={})", name,
                          kept->api->get_sample_rate(kept->client), kept->api->get_buffer_size(kept->client));
                auto session = CaptureClientAccess::start_session(std::move(kept), frames_per_packet, sink_name, options);
                // A client that cannot be activated again has lost its server: a new one
                // finds out whether another runs now.
                if (session) return session;
            }
            // Anything else kept is closed here, before a new client opens.
        }
    }

    auto opened = open_client(name, channels);
    if (!opened) return util::fail(std::move(opened.error()));
    return CaptureClientAccess::start_session(std::move(*opened), frames_per_packet, sink_name, options);
}

}  // namespace velmor::capture
