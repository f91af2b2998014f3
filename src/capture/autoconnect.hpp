#pragma once
// Port autoconnect: the null sink's monitor ports wired to the capture client's input ports,
// in passes driven by a timer on the run's event loop, retrying until the ports exist, and
// settling once the links have stayed in place for a short while. From then on the wiring
// follows the graph for the rest of the session: it sleeps until the capture client hears of
// a change (capture/graph_changes.hpp), wires monitor ports that appear (the sink loaded again
// after its sound server came back, or made again by whoever manages it) and leaves links
// that someone else cut as they are. There is no periodic timer while it sleeps. The links
// are made through a
// wiring client of their own ("{client}-wire"): under JACK's and PipeWire's self-connect-mode
// settings a client that connects its own ports is refused without a word (jack_connect gives
// 0 and no link is made), so every link is confirmed with jack_port_connected_to. It never
// disconnects anything and never touches the capture client's handle.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"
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
    /// After a change in the graph, the wait before the first pass: the wiring client hears of
    /// the change on a connection of its own, a moment after the capture client.
    std::chrono::milliseconds after_change{100};
};

struct WireClient;
class GraphChanges;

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
    ///
    /// After the passes have ended (settled or given up), with a graph followed (follow()),
    /// each change in the graph brings passes again, the first `after_change` later and then
    /// every `interval` until they have found nothing to do for `settle` (at most `max_passes`
    /// of them): a monitor port that has appeared is wired ("autoconnect: ..."); a link that
    /// went while both its ports stayed in place was cut by someone else and is left as it is,
    /// with one line at Info: "autoconnect: {source} → {destination} was cut elsewhere;
    /// leaving it so" (wired again once another port of the source's name has come). A port
    /// is the same while its uuid is; jackd2 gives a port made anew the uuid of the one before,
    /// so a link is taken as cut only when no port anywhere went since it was seen.
    void start(const std::string& client_name, const std::string& sink_name, std::uint8_t channels);
    /// Ends the passes and the following of the graph (at the session's end). Idempotent.
    void stop() noexcept;
    /// Whether passes are under way (the first wiring of a session, or after a change).
    [[nodiscard]] bool running() const noexcept;
    /// Whether the last pass found every link of the session in place: false from start() until
    /// a pass has, and after passes that gave up. Kept after the passes end.
    [[nodiscard]] bool wired() const noexcept { return last_complete_; }
    /// Follows the changes `graph` hears of, for every session from here on. `graph` must
    /// outlive the Wiring. Error: the loop's, when its source cannot be added.
    [[nodiscard]] util::Result<void> follow(GraphChanges& graph);

private:
    enum class Phase { idle, settling, following };
    // What the following knows of one pair of ports.
    struct Link {
        bool in_place = false;        // seen in place since it was last made or found
        std::uint64_t source = 0;     // the source port's uuid then
        std::uint64_t gone_then = 0;  // the ports gone when it was last seen in place
        bool missing_once = false;    // seen missing, both ports there, at the last pass
        bool cut = false;             // cut elsewhere: left so while the same source port stays
    };

    bool open_client();
    void close_client() noexcept;
    void pass();
    // One pair: true when the link is in place.
    bool wire(std::size_t channel);
    void follow_from_now();
    void graph_changed();
    void follow_pass();
    // One pair while following: true when the pass found something to do.
    bool follow_link(std::size_t channel, std::uint64_t gone);
    [[nodiscard]] std::uint64_t source_uuid(std::size_t channel) const;
    enum class Asked { made, pending, refused };
    // Connects one pair not linked now: made (and logged), pending confirmation at the next
    // pass, or refused (and warned about).
    Asked connect(std::size_t channel, const std::string& source, const std::string& destination);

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
    bool uuids_unique_ = false;  // a port's uuid is never given to another (PipeWire's libjack)
    bool last_complete_ = false;

    // Following the graph.
    Phase phase_ = Phase::idle;
    GraphChanges* graph_ = nullptr;
    util::EventSource graph_source_;
    std::vector<Link> links_;
    unsigned quiet_passes_ = 0;
};

}  // namespace velmor::capture
