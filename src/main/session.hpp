#pragma once
// One mixer session on the control loop, in this order: a new socket and the registration; the
// Ctrl-C check after acceptance; the frames-per-packet check; the capture; the sample-rate
// warning; the streaming session (stream/session.hpp). Its end releases the capture and then
// closes the socket, on every way out. The outside world (sockets, the JACK capture, the
// service manager) comes through SessionWorld, so that tests can give their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "main/broadcast.hpp"
#include "net/protocol.hpp"
#include "net/registration.hpp"
#include "stream/session.hpp"
#include "util/error.hpp"
#include "util/event_loop.hpp"
#include "util/fd.hpp"

namespace velmor::app {

/// A session's capture side as the session uses it; in the program, an activation of the
/// run's JACK client. Releasing it ends the capture (the client deactivated, the wiring
/// stopped).
class SessionCapture {
public:
    virtual ~SessionCapture() = default;
    [[nodiscard]] virtual std::uint32_t sample_rate() const = 0;
    [[nodiscard]] virtual capture::RingFullCounter ring_full() const = 0;
    /// What the sender watches of the capture; by default nothing (a fixed wait limit).
    [[nodiscard]] virtual capture::CaptureWatch watch() const { return {}; }
    /// Once per session.
    [[nodiscard]] virtual std::vector<capture::SampleConsumer> take_consumers() = 0;
    /// Called on the sender's thread as it starts: its priority, next to the capture's. True
    /// when it runs at real-time priority.
    virtual bool on_sender_thread() { return false; }
};

/// The world as one session sees it. Members in the order a session uses them; all on the
/// loop's thread.
class SessionWorld {
public:
    virtual ~SessionWorld() = default;
    [[nodiscard]] virtual util::EventLoop& loop() = 0;
    [[nodiscard]] virtual util::Result<util::Fd> open_socket(const net::SocketAddress& address) = 0;
    [[nodiscard]] virtual net::RegisterTiming register_timing() { return {}; }
    /// The JACK capture for a session of `frames` per packet at the mixer's `rate`, wired to
    /// `sink`; its rings are sized for what a packet takes at the JACK rate.
    [[nodiscard]] virtual util::Result<std::unique_ptr<SessionCapture>> open_capture(std::string_view sender,
                                                                                    std::uint8_t channels,
                                                                                    std::uint16_t frames,
                                                                                    std::uint32_t rate,
                                                                                    std::string_view sink) = 0;
    /// The timing and outputs of the streaming part.
    [[nodiscard]] virtual stream::SessionSettings session_settings() { return {}; }
    /// The run's meter, handed from one session's sender to the next; none: nothing measured.
    [[nodiscard]] virtual stream::SendMeter* meter() { return nullptr; }

    /// The stages, for the service manager and the metrics.
    virtual void registering() {}
    /// The mixer refused an attempt of the registration with REJECT_TX `code`.
    virtual void rejected(std::uint8_t code) { (void)code; }
    virtual void accepted(const net::AcceptInfo& accept) { (void)accept; }
    virtual void capturing() {}
    virtual void streaming(const stream::StreamSession& session) { (void)session; }
    /// The stream ended, `how`; the capture is still open.
    virtual void stream_ended(stream::StreamEnd how) { (void)how; }
};

/// The mixer rates a session streams at. Pure.
inline constexpr std::uint32_t kLowestRate = 8000;
inline constexpr std::uint32_t kHighestRate = 384000;

/// Starts one session for `options` towards `address` in `world`; its first step comes from
/// the loop. `ended` is called once, on the loop, with how it ended.
[[nodiscard]] std::unique_ptr<SessionHandle> start_mixer_session(const BroadcastOptions& options,
                                                                 const net::SocketAddress& address,
                                                                 SessionWorld& world,
                                                                 std::function<void(SessionOutcome)> ended);

}  // namespace velmor::app
