#pragma once
// The REGISTER_TX exchange that opens a session with the mixer, on the control loop: one
// REGISTER_TX per attempt, an I/O source for the reply and a timer for the 2-s wait, then a
// timer for the pause before the next attempt. Up to REGISTER_ATTEMPTS attempts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/protocol.hpp"
#include "util/error.hpp"
#include "util/event_loop.hpp"

namespace velmor::net {

inline constexpr unsigned REGISTER_ATTEMPTS = 5;

/// The registration's timing; tests shorten it.
struct RegisterTiming {
    /// How long an attempt waits for the reply.
    std::chrono::milliseconds receive_timeout{2000};
    /// The pause after a failed attempt: the first, doubled after each, at most max_wait.
    std::chrono::milliseconds first_wait{1000};
    std::chrono::milliseconds max_wait{5000};
};

/// One registration in progress. The socket `fd` is the caller's, connected to the mixer, and
/// must outlive the Registration; it is read with MSG_DONTWAIT only, so its file status (shared
/// with the session's duplicates) is never changed. Main thread (the loop's).
class Registration {
public:
    using Done = std::function<void(util::Result<AcceptInfo>)>;
    /// Told the code of each REJECT_TX, before the attempt's pause (reject_reason gives its text).
    using Rejected = std::function<void(std::uint8_t code)>;

    /// Sends the first REGISTER_TX from the loop's next iteration. `done` is called once, on the loop, with the
    /// mixer's acceptance or the error that ends the registration: "sending REGISTER_TX" (over
    /// the system error), "bad REJECT_TX: {variant}", "bad ACCEPT_TX: {variant}", "register
    /// failed after 5 attempts", or "shutdown requested during register" after shut_down().
    /// A lost reply, a rejection, a zero-byte or foreign reply each cost an attempt and a
    /// warning ("register recv: {}" with the system error text, EAGAIN's for a reply that did
    /// not come in time, as a receive timeout reports it). Releasing the Registration earlier
    /// ends it without calling `done`. `rejected` (optional) is told of each rejection, on the
    /// loop, and must not release the Registration.
    [[nodiscard]] static util::Result<std::unique_ptr<Registration>> start(util::EventLoop& loop, int fd,
                                                                           std::string sender, std::uint8_t channels,
                                                                           const RegisterTiming& timing, Done done,
                                                                           Rejected rejected = {});
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    /// Ctrl-C: ends the registration now with "shutdown requested during register".
    void shut_down();

    struct State;

private:
    explicit Registration(std::shared_ptr<State> state) noexcept;
    std::shared_ptr<State> state_;
};

}  // namespace velmor::net
