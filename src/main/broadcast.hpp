#pragma once
// The broadcast run: the `connect` subcommand after its command line has been checked. The
// loop of mixer sessions with its attempt counter and back-off, the order of one session, and
// the orderly end. The run sees the outside world (Ctrl-C, the sound server, the resolver,
// the mixer, JACK, the clock) only through two small interfaces, RunWorld and SessionWorld,
// so that tests can drive it with a world and a clock of their own; system_world.hpp gives the
// real one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "net/address.hpp"
#include "net/protocol.hpp"
#include "stream/session.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/flags.hpp"

namespace velmor::app {

struct BroadcastOptions {
    std::string server;  // "host:port"
    std::string sender;
    std::string sink;
    std::uint8_t channels = 0;  // 1 to 255
    bool no_sink = false;
    bool verbose = false;
    std::optional<std::uint8_t> dscp;  // unmarked when absent
};

/// How one session (run_session) ended.
struct SessionOutcome {
    enum class Kind {
        ended,            // the sender stopped because the session flag was cleared
        stop,             // Ctrl-C was seen right after the mixer accepted: end the run at once
        mixer_restarted,  // the mixer came back after an outage: register anew at once
        capture_outgrown, // the JACK period outgrew the rings: open a session anew at once
        failed,           // `error` says why
    };
    Kind kind = Kind::ended;
    std::optional<util::Error> error;

    [[nodiscard]] static SessionOutcome ended() { return {}; }
    [[nodiscard]] static SessionOutcome stop() { return {Kind::stop, std::nullopt}; }
    [[nodiscard]] static SessionOutcome mixer_restarted() { return {Kind::mixer_restarted, std::nullopt}; }
    [[nodiscard]] static SessionOutcome capture_outgrown() { return {Kind::capture_outgrown, std::nullopt}; }
    [[nodiscard]] static SessionOutcome failed(util::Error e) { return {Kind::failed, std::move(e)}; }
};

/// A session's capture side as the run uses it; in the program, the JACK CaptureClient.
/// Releasing it closes the capture.
class SessionCapture {
public:
    virtual ~SessionCapture() = default;
    [[nodiscard]] virtual std::uint32_t sample_rate() const = 0;
    [[nodiscard]] virtual capture::RingFullCounter ring_full() const = 0;
    /// What the sender watches of the capture; by default nothing (a fixed wait limit).
    [[nodiscard]] virtual capture::CaptureWatch watch() const { return {}; }
    /// Once per session.
    [[nodiscard]] virtual std::vector<capture::SampleConsumer> take_consumers() = 0;
};

/// The world as one session sees it: the mixer's socket and registration, and the capture.
/// Members in the order a session uses them.
class SessionWorld {
public:
    virtual ~SessionWorld() = default;
    [[nodiscard]] virtual util::Result<util::Fd> open_socket(const net::SocketAddress& address) = 0;
    [[nodiscard]] virtual util::Result<net::AcceptInfo> register_with_mixer(int fd, std::string_view sender,
                                                                           std::uint8_t channels,
                                                                           const util::ShutdownFlag& shutdown) = 0;
    [[nodiscard]] virtual util::Result<std::unique_ptr<SessionCapture>> open_capture(std::string_view sender,
                                                                                    std::uint8_t channels,
                                                                                    std::uint16_t frames,
                                                                                    std::string_view sink) = 0;
    /// The timing and outputs of the streaming part.
    [[nodiscard]] virtual stream::SessionSettings session_settings() { return {}; }
};

/// One session: a new socket and the registration; the Ctrl-C check after acceptance; the
/// frames-per-packet check; the capture client; the sample-rate warning; the streaming
/// session (threads, sender, end with BYE); then the capture released and the socket closed.
/// Main thread.
[[nodiscard]] SessionOutcome run_session(const BroadcastOptions& options, const net::SocketAddress& address,
                                         const util::ShutdownFlag& shutdown, SessionWorld& world);

/// The world as the whole run sees it: Ctrl-C, the null sink, the resolver, the sessions and
/// the clock.
class RunWorld {
public:
    virtual ~RunWorld() = default;
    /// Arranges for `on_ctrl_c` to run on an ordinary thread at every SIGINT.
    [[nodiscard]] virtual util::Result<void> install_ctrl_c(std::function<void()> on_ctrl_c) = 0;
    /// Loads the null sink, kept until release_null_sink().
    [[nodiscard]] virtual util::Result<void> load_null_sink(std::string_view name, std::uint8_t channels) = 0;
    /// Unloads the sink loaded by load_null_sink(); reports only through the log.
    virtual void release_null_sink() = 0;
    [[nodiscard]] virtual util::Result<net::SocketAddress> resolve_server(std::string_view server) = 0;
    [[nodiscard]] virtual SessionOutcome run_session(const net::SocketAddress& address,
                                                     const util::ShutdownFlag& shutdown) = 0;
    [[nodiscard]] virtual util::Clock& clock() = 0;
    /// Told before each back-off wait between sessions, with its length.
    virtual void waiting(std::chrono::seconds backoff) { (void)backoff; }
};

/// The back-off waits between sessions: 1 s at first, doubled after every session shorter
/// than 10 s up to 30 s, back to 1 s after a session of 10 s or more.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::seconds kLongSession{10};
inline constexpr std::chrono::milliseconds kWaitSlice{100};

/// The back-off after a session that lasted `session_length` and did not end in a mixer
/// restart. Pure.
[[nodiscard]] std::chrono::seconds next_backoff(std::chrono::seconds current, util::Duration session_length);

/// Says in the log that Ctrl-C arrived and sets `shutdown`. The ctrl-c thread.
void on_ctrl_c(util::ShutdownFlag shutdown);

/// The whole run in `world`: Ctrl-C handling, the null sink (unless no_sink), one
/// resolution, then sessions with back-off until the shutdown flag is set; then the goodbye
/// line and the sink released. Fails only in its set-up. Main thread.
[[nodiscard]] util::Result<void> run_broadcast(const BroadcastOptions& options, RunWorld& world);

}  // namespace velmor::app
