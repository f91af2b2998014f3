#pragma once
// What the broadcast run tells a service manager (systemd, Type=notify): READY=1 once the set-up
// is done, a STATUS= line at each change of state, STOPPING=1 on Ctrl-C. `systemctl status`
// shows the last STATUS line. Outside a service manager every call is a no-op.
//
// The run goes through the same stages in every session: registering with the mixer,
// accepted, capturing (the JACK client opening), streaming. The stage a session reached when
// it ended says, in a few words, why the run is waiting before the next one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/protocol.hpp"
#include "util/service_notify.hpp"

namespace velmor::app {

enum class SessionStage { registering, accepted, capturing, streaming };

/// "registering with {server}". Pure.
[[nodiscard]] std::string registering_status(std::string_view server);

/// "streaming {N} ch to {server} (session 0x{id:08x}), {pps} pps", the packets per second being
/// the mixer's sample rate over its frames per packet (a whole number when it divides, else
/// with one decimal); with a JACK rate other than the mixer's, ", resampling {jack} → {mixer}
/// Hz" after it. Pure.
[[nodiscard]] std::string streaming_status(std::string_view server, std::uint8_t channels,
                                           const net::AcceptInfo& accept, std::uint32_t jack_rate = 0);

/// How many channels the status line gives a level for; more are left out after "…".
inline constexpr std::size_t kStatusChannels = 8;

/// What the status line adds while streaming, from the last second's peak of each channel in
/// dBFS (-inf for digital silence) and the seconds every channel has been silent:
/// ", peak −6.0/−12.0 dBFS" (one decimal, a real minus sign, "−inf" for digital silence; the
/// first kStatusChannels channels, then "/…"), and ", silent for {n} s" while there is silence.
/// Empty for no peaks and no silence. Pure.
[[nodiscard]] std::string levels_status(std::span<const double> peaks_dbfs, std::uint64_t silent_seconds);

/// "{why}; next attempt in {n} s", why being what the stage a failed or ended session reached
/// says: "mixer unreachable" (no acceptance), "session failed" (accepted, not yet capturing),
/// "JACK capture failed" (the client did not open), "mixer restarted" (it was streaming). Pure.
[[nodiscard]] std::string waiting_status(SessionStage reached, std::chrono::seconds backoff);

/// "sink lost: waiting for the sound server": the sound server lost the null sink (its
/// PulseAudio side restarted, say), and the run keeps its session streaming silence until the
/// sink is back. Pure.
[[nodiscard]] std::string sink_lost_status();

/// The run's reports to the service manager, from the loop's (main) thread.
class ServiceStatus {
public:
    ServiceStatus(util::ServiceNotifier notifier, std::string server, std::uint8_t channels);

    /// READY=1: the sink is loaded and the address resolved; registration comes next.
    void ready();
    void registering();
    void accepted(const net::AcceptInfo& accept);
    void capturing();
    void streaming();
    /// While streaming: the JACK rate is now `jack_rate` (the STATUS line says so when it is
    /// not the mixer's).
    void jack_rate(std::uint32_t jack_rate);
    /// While streaming: the last second's peaks and the silence so far (levels_status); a new
    /// STATUS line only when its text changes. Each session starts without levels.
    void levels(std::span<const double> peaks_dbfs, std::uint64_t silent_seconds);
    /// After a session, before the back-off wait of `backoff`.
    void waiting(std::chrono::seconds backoff);
    /// STOPPING=1, at Ctrl-C.
    void stopping();
    /// The sink is lost: sink_lost_status() until sink_back(), whatever the stages say
    /// meanwhile (they are kept for then).
    void sink_lost();
    /// The sink is back: the status of the stage the run is in now.
    void sink_back();

private:
    void send(const std::string& state);
    [[nodiscard]] std::string streaming_line() const;
    void send_status(std::string status);

    util::ServiceNotifier notifier_;
    std::string server_;
    std::uint8_t channels_;
    SessionStage stage_ = SessionStage::registering;
    net::AcceptInfo accept_{};
    std::uint32_t jack_rate_ = 0;
    bool waiting_ = false;      // between a session's end and the next stream
    std::string levels_;        // levels_status of the session so far
    std::string status_;        // the stage's, shown unless the sink is lost
    bool sink_lost_ = false;
};

}  // namespace velmor::app
