#pragma once
// Port autoconnect: the null sink's monitor ports wired to the capture client's input ports,
// in passes driven by a timer on the run's event loop, retrying until the ports exist, and
// ending once the links have stayed in place for a short while. The links are made through a
// wiring client of their own ("{client}-wire"): under JACK's and PipeWire's self-connect-mode
// settings a client that connects its own ports is refused without a word (jack_connect gives
// 0 and no link is made), so every link is confirmed with jack_port_connected_to. It never
// disconnects anything and never touches the capture client's handle.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/event_loop.hpp"

namespace velmor::capture {

/// How often the passes come and how many there are at most. Tests shorten them.
struct AutoconnectTiming {
    std::chrono::milliseconds interval{500};
    unsigned max_passes = 60;
    /// How long every link must stay in place before the wiring ends. A link the server still
    /// lists while it removes it (one of a client deactivated a moment ago, which the same
    /// ports had) looks made and then goes: the passes in this time find it gone and make it.
    std::chrono::milliseconds settle{1000};
};

struct WireClient;

/// Wires "{sink}:monitor_AUX{i}" -> "{client}:in_{i+1}" for every channel, one session at a
/// time. The wiring client is opened at the first start() and kept for the run; it is never
/// activated, so it needs no thread of its own. Main thread only (the loop's); it must be
/// released before the loop.
class Wiring {
public:
    explicit Wiring(util::EventLoop& loop, AutoconnectTiming timing = {});
    Wiring(const Wiring&) = delete;
    Wiring& operator=(const Wiring&) = delete;
    /// Ends the passes and closes the wiring client (under the process-wide client lock).
    ~Wiring();

    /// Starts the passes for one session, the first one at once; a session's passes that still
    /// run end first. Every pass looks up each pair of ports and connects the pairs not yet
    /// linked; the passes end once every link has stayed in place for `settle`, or give up
    /// after `max_passes` passes ("autoconnect: gave up after 30 s, some channels may be
    /// silent"). Reports only through log lines (log::kCapture): "autoconnect: {source} →
    /// {destination}" for each link made, a warning for each refused one, every pass.
    ///
    /// When the wiring client cannot be opened: the warning "autoconnect helper client failed:
    /// {}", no passes, and the next start() tries again. A wiring client its server said is
    /// gone is opened anew at the next start(); one that sees none of the capture client's
    /// ports for `settle` is taken as having lost its server unnoticed (PipeWire's libjack
    /// tells no inactive client) and is opened anew once.
    void start(const std::string& client_name, const std::string& sink_name, std::uint8_t channels);
    /// Ends the passes (at the session's end). Idempotent.
    void stop() noexcept;
    /// Whether the passes of a session still run.
    [[nodiscard]] bool running() const noexcept;
    /// Whether the last pass found every link of the session in place: false from start() until
    /// a pass has, and after passes that gave up. Kept after the passes end.
    [[nodiscard]] bool wired() const noexcept { return last_complete_; }

private:
    bool open_client();
    void close_client() noexcept;
    void pass();
    // One pair: true when the link is in place.
    bool wire(std::size_t channel);

    util::EventLoop& loop_;
    AutoconnectTiming timing_;
    unsigned settle_passes_ = 0;
    std::unique_ptr<WireClient> client_;
    util::EventSource timer_;

    // The running session's wiring.
    bool running_ = false;
    std::string client_name_;
    std::string sink_name_;
    std::vector<bool> asked_;  // per channel: connected at the last pass, not yet confirmed
    unsigned passes_ = 0;
    unsigned settled_ = 0;
    unsigned blind_passes_ = 0;  // in a row that found none of the capture client's ports
    bool reopened_ = false;
    bool last_complete_ = false;
};

}  // namespace velmor::capture
