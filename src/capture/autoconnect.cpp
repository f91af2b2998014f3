#include "capture/autoconnect.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "capture/client_status.hpp"
#include "capture/jack_api.hpp"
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
    close_client();
}

bool Wiring::running() const noexcept { return running_; }

void Wiring::stop() noexcept {
    running_ = false;
    timer_.set_enabled(false);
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
    asked_.assign(channels, false);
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
    const auto made = [&] {
        asked_[channel] = false;
        log::info(log::kCapture, "autoconnect: {} → {}", source, destination);
        return true;
    };
    // The server may show a new link only a cycle later (jackd2): a link asked for at the last
    // pass counts as made once it is seen, and as refused only when it is still missing.
    if (api.port_connected_to(from, destination.c_str()) != 0) return asked_[channel] ? made() : true;
    if (asked_[channel]) {
        asked_[channel] = false;
        log::warn(log::kCapture, "autoconnect {} → {}: {}", source, destination,
                  diagnostic(PortConnectionError{
                      source, destination,
                      std::string("the server reported the link made, but the ports are not connected")}));
    }
    const int code = api.connect(client, source.c_str(), destination.c_str());
    if (code == 0) {
        if (api.port_connected_to(from, destination.c_str()) != 0) return made();
        asked_[channel] = true;
        return false;
    }
    log::warn(log::kCapture, "autoconnect {} → {}: {}", source, destination,
              diagnostic(word_failure(api, client, code, source, destination)));
    return false;
}

void Wiring::pass() {
    if (!running_) return;
    // The pass before was the last one allowed.
    if (passes_ != 0 && passes_ >= timing_.max_passes && !last_complete_) {
        log::warn(log::kCapture, "autoconnect: gave up after 30 s, some channels may be silent");
        stop();
        return;
    }
    if (client_->handle->gone()) {
        // Its server went away; the next start() opens a new one.
        stop();
        return;
    }
    ++passes_;
    ++blind_passes_;  // reset by the first of the capture client's ports found
    bool complete = true;
    for (std::size_t ch = 0; ch < asked_.size(); ++ch) complete = wire(ch) && complete;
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
            stop();
            return;
        }
        ++settled_;
    } else {
        settled_ = 0;
    }
    timer_.rearm(timing_.interval);
}

}  // namespace velmor::capture
