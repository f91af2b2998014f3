#include "capture/autoconnect.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "capture/client_status.hpp"
#include "capture/graph_changes.hpp"
#include "capture/jack_api.hpp"
#include "capture/jack_hint.hpp"
#include "util/log.hpp"

namespace velmor::capture {

/// The wiring client: open, never activated. Its address is the argument of its shutdown
/// callback for as long as it is open.
struct WireClient {
    std::unique_ptr<JackClientHandle> handle;  // releasing it closes the client
    std::string name;
};

namespace {

constexpr int kAlreadyConnected = 17;  // EEXIST, as jack_connect returns it

// A JACK thread, when the server says the client is gone (jackd2's libjack tells inactive
// clients too). The capture client's own shutdown callback says what happened; this one only
// marks, and the next start() opens a new client.
void on_wire_client_gone(jack_status_t, const char*, void* arg) noexcept {
    static_cast<JackClientHandle*>(arg)->mark_gone();
}

ConnectFailure word_failure(const JackApi& api, jack_client_t* client, int code, const std::string& source,
                            const std::string& destination) {
    if (code == kAlreadyConnected) return PortAlreadyConnected{source, destination};
    if (auto* port = api.port_by_name(client, source.c_str());
        port != nullptr && (api.port_flags(port) & JackPortIsInput) != 0) {
        return PortConnectionError{source, destination,
                                   std::string("source port does not produce a signal, it is not an input port")};
    }
    if (auto* port = api.port_by_name(client, destination.c_str());
        port != nullptr && (api.port_flags(port) & JackPortIsOutput) != 0) {
        return PortConnectionError{source, destination,
                                   std::string("destination port cannot be written to, it is not an output port")};
    }
    return PortConnectionError{source, destination, code};
}

}  // namespace

Wiring::Wiring(util::EventLoop& loop, AutoconnectTiming timing) : loop_(loop), timing_(timing) {
    // Passes in a row that must find every link in place before the wiring ends.
    const auto interval = std::max(timing_.interval, std::chrono::milliseconds(1));
    settle_passes_ = static_cast<unsigned>((timing_.settle + interval - std::chrono::milliseconds(1)) / interval);
}

Wiring::~Wiring() {
    stop();
    timer_.reset();
    graph_source_.reset();
    close_client();
}

bool Wiring::running() const noexcept { return running_; }

void Wiring::stop() noexcept {
    phase_ = Phase::idle;
    running_ = false;
    timer_.set_enabled(false);
}

util::Result<void> Wiring::follow(GraphChanges& graph) {
    auto source = loop_.add_io(graph.fd(), EPOLLIN, [this](std::uint32_t) { graph_changed(); });
    if (!source) return util::fail(std::move(source.error()).context("following the JACK graph"));
    graph_ = &graph;
    graph_source_ = std::move(*source);
    return {};
}

void Wiring::close_client() noexcept { client_.reset(); }

bool Wiring::open_client() {
    const std::string name = client_name_ + "-wire";
    auto opened = JackClientHandle::open(name);
    if (!opened) {
        log::warn(log::kCapture, "autoconnect helper client failed: {}", opened.error().message());
        return false;
    }
    if (!opened->handle) {
        log::warn(log::kCapture, "autoconnect helper client failed: {}", client_error_diagnostic(opened->status));
        return false;
    }
    client_ = std::make_unique<WireClient>(WireClient{.handle = std::move(opened->handle), .name = name});
    // PipeWire numbers its objects once and never again: a port's uuid alone tells it from one
    // made anew under the same name. jackd2 gives a new port the uuid of the one before, so
    // there a port gone anywhere in the graph meanwhile leaves the question open.
    const auto library = library_path_of(reinterpret_cast<const void*>(client_->handle->api().client_open));
    uuids_unique_ = library && is_pipewire_jack_path(*library);
    std::lock_guard lock(jack_client_lock());
    JackClientHandle& handle = *client_->handle;
    handle.api().on_info_shutdown(handle.get(), &on_wire_client_gone, &handle);
    return true;
}

void Wiring::start(const std::string& client_name, const std::string& sink_name, std::uint8_t channels) {
    stop();
    if (channels == 0) return;
    client_name_ = client_name;
    sink_name_ = sink_name;
    if (client_ && (client_->handle->gone() || client_->name != client_name_ + "-wire")) {
        close_client();
    }
    if (!client_ && !open_client()) return;
    if (!timer_) {
        auto timer = loop_.add_timer(timing_.interval, [this] { pass(); });
        if (!timer) {
            log::warn(log::kCapture, "autoconnect: {}", timer.error().joined());
            return;
        }
        timer_ = std::move(*timer);
    }
    running_ = true;
    phase_ = Phase::settling;
    asked_.assign(channels, false);
    links_.assign(channels, Link{});
    passes_ = 0;
    settled_ = 0;
    blind_passes_ = 0;
    reopened_ = false;
    last_complete_ = false;
    pass();
}

bool Wiring::wire(std::size_t channel) {
    const JackApi& api = client_->handle->api();
    jack_client_t* client = client_->handle->get();
    const std::string source = fmt::format("{}:monitor_AUX{}", sink_name_, channel);
    const std::string destination = fmt::format("{}:in_{}", client_name_, channel + 1);
    jack_port_t* from = api.port_by_name(client, source.c_str());
    jack_port_t* to = api.port_by_name(client, destination.c_str());
    if (to != nullptr) blind_passes_ = 0;
    if (from == nullptr || to == nullptr) {
        asked_[channel] = false;
        return false;
    }
    // The server may show a new link only a cycle later (jackd2): a link asked for at the last
    // pass counts as made once it is seen, and as refused only when it is still missing.
    if (api.port_connected_to(from, destination.c_str()) != 0) {
        if (asked_[channel]) {
            asked_[channel] = false;
            log::info(log::kCapture, "autoconnect: {} → {}", source, destination);
        }
        return true;
    }
    return connect(channel, source, destination) == Asked::made;
}

Wiring::Asked Wiring::connect(std::size_t channel, const std::string& source, const std::string& destination) {
    const JackApi& api = client_->handle->api();
    jack_client_t* client = client_->handle->get();
    if (asked_[channel]) {
        asked_[channel] = false;
        log::warn(log::kCapture, "autoconnect {} → {}: {}", source, destination,
                  diagnostic(PortConnectionError{
                      source, destination,
                      std::string("the server reported the link made, but the ports are not connected")}));
    }
    const int code = api.connect(client, source.c_str(), destination.c_str());
    if (code == 0) {
        jack_port_t* from = api.port_by_name(client, source.c_str());
        if (from != nullptr && api.port_connected_to(from, destination.c_str()) != 0) {
            log::info(log::kCapture, "autoconnect: {} → {}", source, destination);
            return Asked::made;
        }
        asked_[channel] = true;
        return Asked::pending;
    }
    log::warn(log::kCapture, "autoconnect {} → {}: {}", source, destination,
              diagnostic(word_failure(api, client, code, source, destination)));
    return Asked::refused;
}

void Wiring::pass() {
    if (!running_) return;
    if (phase_ == Phase::following) {
        follow_pass();
        return;
    }
    // The pass before was the last one allowed.
    if (passes_ != 0 && passes_ >= timing_.max_passes && !last_complete_) {
        log::warn(log::kCapture, "autoconnect: gave up after 30 s, some channels may be silent");
        follow_from_now();
        return;
    }
    if (client_->handle->gone()) {
        // Its server went away; the next start() opens a new one.
        stop();
        return;
    }
    ++passes_;
    ++blind_passes_;  // reset by the first of the capture client's ports found
    const std::uint64_t gone = graph_ != nullptr ? graph_->ports_gone() : 0;
    bool complete = true;
    for (std::size_t ch = 0; ch < asked_.size(); ++ch) {
        const bool in_place = wire(ch);
        links_[ch] = Link{.in_place = in_place, .source = in_place ? source_uuid(ch) : 0, .gone_then = gone};
        complete = in_place && complete;
    }
    last_complete_ = complete;

    if (blind_passes_ >= std::max(settle_passes_, 1U) && !reopened_) {
        // The capture client's ports exist while its session runs. A wiring client that has not
        // seen one of them for this long has lost its server without being told.
        log::info(log::kCapture, "autoconnect: the wiring client sees no port of '{}', opening it again", client_name_);
        reopened_ = true;
        blind_passes_ = 0;
        close_client();
        if (!open_client()) {
            stop();
            return;
        }
    }

    if (complete) {
        if (settled_ >= settle_passes_) {
            follow_from_now();
            return;
        }
        ++settled_;
    } else {
        settled_ = 0;
    }
    timer_.rearm(timing_.interval);
}

std::uint64_t Wiring::source_uuid(std::size_t channel) const {
    const JackApi& api = client_->handle->api();
    const std::string source = fmt::format("{}:monitor_AUX{}", sink_name_, channel);
    jack_port_t* from = api.port_by_name(client_->handle->get(), source.c_str());
    return from != nullptr ? api.port_uuid(from) : 0;
}

// The first wiring is over: from here on passes come only after a change in the graph.
void Wiring::follow_from_now() {
    phase_ = Phase::following;
    running_ = false;
    timer_.set_enabled(false);
    for (Link& link : links_) {
        link.missing_once = false;
        link.cut = false;
    }
}

void Wiring::graph_changed() {
    if (graph_ != nullptr) graph_->drain();
    if (phase_ != Phase::following) return;
    quiet_passes_ = 0;
    passes_ = 0;
    if (running_) return;  // the passes under way go on
    running_ = true;
    timer_.rearm(timing_.after_change);
}

void Wiring::follow_pass() {
    if (!client_ || client_->handle->gone()) {
        stop();
        return;
    }
    ++passes_;
    // Read before the lookups: a port that goes during the pass counts as gone after it.
    const std::uint64_t gone = graph_ != nullptr ? graph_->ports_gone() : 0;
    bool busy = false;
    for (std::size_t ch = 0; ch < links_.size(); ++ch) busy = follow_link(ch, gone) || busy;
    quiet_passes_ = busy ? 0 : quiet_passes_ + 1;
    if (quiet_passes_ > settle_passes_ || passes_ >= timing_.max_passes) {
        running_ = false;  // asleep until the next change
        return;
    }
    timer_.rearm(timing_.interval);
}

bool Wiring::follow_link(std::size_t channel, std::uint64_t gone) {
    const JackApi& api = client_->handle->api();
    jack_client_t* client = client_->handle->get();
    const std::string source = fmt::format("{}:monitor_AUX{}", sink_name_, channel);
    const std::string destination = fmt::format("{}:in_{}", client_name_, channel + 1);
    jack_port_t* from = api.port_by_name(client, source.c_str());
    jack_port_t* to = api.port_by_name(client, destination.c_str());
    Link& link = links_[channel];
    if (from == nullptr || to == nullptr) {
        // Gone with its sink: a port of that name that comes is wired.
        link = Link{};
        asked_[channel] = false;
        return false;
    }
    const std::uint64_t uuid = api.port_uuid(from);
    if (api.port_connected_to(from, destination.c_str()) != 0) {
        if (asked_[channel]) {
            asked_[channel] = false;
            log::info(log::kCapture, "autoconnect: {} → {}", source, destination);
        }
        link = Link{.in_place = true, .source = uuid, .gone_then = gone};
        return false;
    }
    if (link.cut) {
        if (uuid == link.source) return false;
        link = Link{};  // another port of the name
    }
    if (!asked_[channel] && link.in_place && uuid == link.source && (uuids_unique_ || gone == link.gone_then)) {
        // The same ports, and no port went since the link was seen: someone cut it, or its
        // source port is going and the wiring client has not heard yet. The next pass tells.
        if (!std::exchange(link.missing_once, true)) return true;
        log::info(log::kCapture, "autoconnect: {} → {} was cut elsewhere; leaving it so", source, destination);
        link = Link{.source = uuid, .cut = true};
        return false;
    }
    // A new port of the name (or one that may be: ports went meanwhile).
    switch (connect(channel, source, destination)) {
        case Asked::made: link = Link{.in_place = true, .source = uuid, .gone_then = gone}; return true;
        case Asked::pending: return true;
        case Asked::refused: return false;
    }
    return false;
}

}  // namespace velmor::capture
