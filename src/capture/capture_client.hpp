#pragma once
// The run's JACK capture client, "{sender}-send" with one input port per channel, and its
// sessions: each session is one activation of that client, with rings of its own that the
// real-time process callback fills.
//
// One client serves the whole run. PipeWire's libjack never gives back the memory of a
// client's ports when the client is closed (about 32 KB a port, whether or not the ports were
// unregistered first), so a client per session would grow the process by that much with every
// mixer restart. Between sessions the client is inactive: it runs no callback and its ports
// are disconnected, but they stay in the JACK graph.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "util/error.hpp"

namespace velmor::capture {

struct JackClient;
struct CaptureContext;
class GraphChanges;

/// Ends the activation a CaptureSession holds: deactivates the client (or closes it when that
/// fails); the process callback no longer runs once it has returned.
struct SessionEnd {
    void operator()(JackClient* client) const noexcept;
};

/// One session's activation of the run's client. Move-only. Main thread.
class CaptureSession {
public:
    CaptureSession(CaptureSession&&) noexcept;
    /// Ends this session first, as its destructor does.
    CaptureSession& operator=(CaptureSession&&) noexcept;
    /// Deactivates the client (the process callback no longer runs once that has returned) and
    /// only then frees the rings' producer side. A client that cannot be deactivated is closed
    /// instead; the next session opens a new one. Never fails.
    ~CaptureSession();

    /// JACK's sample rate at the session's start.
    [[nodiscard]] std::uint32_t sample_rate() const noexcept { return sample_rate_; }
    /// The session's count of samples dropped on full rings.
    [[nodiscard]] const RingFullCounter& ring_full() const noexcept { return ring_full_; }
    /// The rings' capacity (ring_capacity(frames per packet, the period at the session's
    /// start)), the period the capture runs with now, and the sample rate, for the sender.
    [[nodiscard]] CaptureWatch watch() const;
    /// Hands the consumers (one per channel, in channel order) to the sender. Once per
    /// session: a second call is a broken invariant of the run and aborts.
    [[nodiscard]] std::vector<SampleConsumer> take_consumers();
    /// The real-time priority of JACK's process thread, when the server runs in real time.
    [[nodiscard]] std::optional<int> real_time_priority() const noexcept { return real_time_priority_; }

private:
    friend class Capture;
    CaptureSession() = default;

    std::optional<std::vector<SampleConsumer>> consumers_;
    RingFullCounter ring_full_;
    JackPeriod period_;
    std::shared_ptr<SenderWake> wake_;
    std::shared_ptr<const RateWatch> rates_;
    std::optional<int> real_time_priority_;
    std::uint32_t sample_rate_ = 0;
    std::uint64_t ring_capacity_ = 0;
    // The process callback's argument with the producers. Declared before the activation, so
    // that it goes only after the client has been deactivated.
    std::unique_ptr<CaptureContext> context_;
    std::unique_ptr<JackClient, SessionEnd> activation_;
};

/// Raises the calling thread (the sender's: the JACK library's way, through RTKit under
/// PipeWire, knows only the thread that asks) to SCHED_FIFO at `priority`, and says what it got:
/// the priority it runs at, or why it runs without. Call only while a session's client is open.
[[nodiscard]] util::Result<int> raise_to_real_time(int priority);

/// The run's capture, owned by the run's world. Main thread only. It must outlive every
/// CaptureSession it started.
class Capture {
public:
    /// Opens nothing yet: the first session that needs the client opens it. While a session
    /// is active the client tells `graph` (when given; it must outlive the Capture) of ports
    /// registered and unregistered and of links made and cut anywhere in the graph.
    Capture(std::string sender, std::uint8_t channels, GraphChanges* graph = nullptr);
    Capture(Capture&&) noexcept;
    Capture& operator=(Capture&&) noexcept;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    /// Closes the client, if one is open (under the process-wide client lock).
    ~Capture();

    /// One session: the client opened if none is kept (the "jack client '{}' opened (...)"
    /// line), or the kept one ("jack client '{}' reused (...)"); new rings of
    /// ring_capacity(frames_per_packet, JACK period) samples; the process callback;
    /// jack_activate. A client whose activation fails is closed and opened again, once; a
    /// client the server said is gone, or that the server had to give another name, is closed
    /// and a new one opened. Errors: "opening JACK client (is the JACK server running?)" over
    /// "client error, status is ..." or "library error ...", "registering port in_N" over
    /// "failed to register port in_N", "jack activate: ClientActivationError"; a failed start
    /// leaves no client open. Calling it while a session is active is a broken invariant and
    /// aborts.
    ///
    /// A JACK server that goes away while a session is active ends the process with status 1
    /// after the warning "JACK shutdown: status=... reason=...": nothing of the session can be
    /// trusted any more, so nothing is torn down. Between sessions the same warning ends
    /// nothing.
    [[nodiscard]] util::Result<CaptureSession> start_session(std::uint16_t frames_per_packet);

    /// What one packet takes of the rings, in frames at the JACK rate `rate`: the frames per
    /// packet, or more when the sender converts the rate.
    using PacketFrames = std::function<std::uint64_t(std::uint32_t rate)>;
    /// start_session for a sender that converts the rate: the rings are sized for what a
    /// packet takes at the rate JACK runs at.
    [[nodiscard]] util::Result<CaptureSession> start_session(const PacketFrames& packet_frames);

    /// The JACK xruns the server reported since the last call, over every client of the run.
    [[nodiscard]] std::uint64_t take_xruns() noexcept;

    /// The client name asked for, "{sender}-send" (the one the wiring looks for).
    [[nodiscard]] const std::string& client_name() const noexcept { return name_; }

private:
    // Closes the client, keeping the xruns it counted.
    void close_client() noexcept;
    [[nodiscard]] util::Result<CaptureSession> activate(const PacketFrames& packet_frames);

    std::string name_;
    std::uint8_t channels_ = 0;
    GraphChanges* graph_ = nullptr;
    std::uint64_t xruns_of_closed_ = 0;
    std::unique_ptr<JackClient> client_;  // open and inactive between sessions
};

}  // namespace velmor::capture
