#pragma once
// The broadcast run: the `connect` subcommand after its command line has been checked. The
// loop of mixer sessions with its attempt counter and back-off, Ctrl-C, and the orderly end,
// all on one control loop. The run sees the outside world (the sound server, the resolver,
// the sessions) only through RunWorld, so that tests can drive it with a world of their own;
// system_world.hpp gives the real one, and session.hpp the real sessions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/address.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/event_loop.hpp"

namespace velmor::app {

struct BroadcastOptions {
    std::string server;  // "host:port"
    std::string sender;
    std::string sink;
    std::uint8_t channels = 0;  // 1 to 255
    bool no_sink = false;
    bool verbose = false;
    std::optional<std::uint8_t> dscp;  // unmarked when absent
    std::optional<net::HostPort> metrics;  // where the Prometheus endpoint listens; none without
    std::chrono::seconds silence_warn{0};  // 0: silence is never warned about
};

/// How one session ended.
struct SessionOutcome {
    enum class Kind {
        ended,            // the sender stopped because the session was stopped (Ctrl-C)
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

/// A session in progress, as the run sees it. Releasing it ends it without a report.
class SessionHandle {
public:
    virtual ~SessionHandle() = default;
    /// Ctrl-C: end the session now (with its BYE when it streams). The end is reported through
    /// `ended` as any other, from inside this call or later.
    virtual void stop() = 0;
};

/// The world as the whole run sees it. Every member is called on the loop's thread; a `done`
/// or `ended` callback may come at once or later, always on the loop's thread.
class RunWorld {
public:
    virtual ~RunWorld() = default;
    [[nodiscard]] virtual util::EventLoop& loop() = 0;
    /// Loads the null sink, kept until release_null_sink().
    virtual void load_null_sink(std::string_view name, std::uint8_t channels,
                                std::function<void(util::Result<void>)> done) = 0;
    /// Unloads the sink loaded by load_null_sink(); reports only through the log.
    virtual void release_null_sink(std::function<void()> done) = 0;
    /// Blocks until the resolver answers: before any session, with Ctrl-C seen afterwards.
    [[nodiscard]] virtual util::Result<net::SocketAddress> resolve_server(std::string_view server) = 0;
    [[nodiscard]] virtual std::unique_ptr<SessionHandle> start_session(const net::SocketAddress& address,
                                                                       std::function<void(SessionOutcome)> ended) = 0;
    /// Told before each back-off wait between sessions, with its length.
    virtual void waiting(std::chrono::seconds backoff) { (void)backoff; }
    /// Told at every Ctrl-C.
    virtual void stopping() {}
};

/// The back-off waits between sessions: 1 s at first, doubled after every session shorter
/// than 10 s up to 30 s, back to 1 s after a session of 10 s or more.
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{30};
inline constexpr std::chrono::seconds kLongSession{10};

/// The back-off after a session that lasted `session_length` and did not end in a mixer
/// restart. Pure.
[[nodiscard]] std::chrono::seconds next_backoff(std::chrono::seconds current, util::Duration session_length);

/// How long a second of the back-off lasts: a second in the program; tests make it shorter.
struct RunTiming {
    util::Duration second = std::chrono::seconds(1);
};

/// The whole run on `world`'s loop: Ctrl-C (SIGINT, which must be blocked in every thread),
/// the null sink (unless no_sink), one resolution, then sessions with back-off until Ctrl-C;
/// then the goodbye line and the sink released. Fails only in its set-up. Runs the loop until
/// the run is over; main thread.
[[nodiscard]] util::Result<void> run_broadcast(const BroadcastOptions& options, RunWorld& world,
                                               const RunTiming& timing = {});

}  // namespace velmor::app
