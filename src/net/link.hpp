#pragma once
// The link upkeep of a streaming session, on the control loop: a timer sends a HEARTBEAT every
// second, and an I/O source drains what the mixer sends. They report reachability of the mixer
// in the log only (one warning per outage and source, one line for its end): deciding that the
// mixer restarted is the audio sender's job.

#include <chrono>
#include <memory>

#include "net/protocol.hpp"
#include "util/error.hpp"
#include "util/event_loop.hpp"

namespace velmor::net {

/// The periods of the upkeep. The defaults are the program's; tests shorten them.
struct LinkTiming {
    /// One HEARTBEAT per period, the first at once.
    std::chrono::milliseconds heartbeat_period{1000};
    /// After a receive error the drain looks again only after this pause, so that the sender's
    /// own sends can see the errors that tell it the mixer went away.
    std::chrono::milliseconds rx_error_pause{500};
};

/// Heartbeat and receive drain for one session on the connected socket `fd`, which stays the
/// caller's and must outlive the LinkUpkeep. The drain reads with MSG_DONTWAIT (the socket's
/// file status, shared with the sender's duplicate, is never changed), at most kMaxRead bytes a
/// datagram, and discards what it reads. Releasing it stops both. Main thread (the loop's).
class LinkUpkeep {
public:
    /// Sends the first HEARTBEAT at once. Errors: the loop's, when a source cannot be added.
    [[nodiscard]] static util::Result<std::unique_ptr<LinkUpkeep>> start(util::EventLoop& loop, int fd, SessionId id,
                                                                         const LinkTiming& timing = {});
    LinkUpkeep(const LinkUpkeep&) = delete;
    LinkUpkeep& operator=(const LinkUpkeep&) = delete;
    ~LinkUpkeep();

    struct State;

private:
    explicit LinkUpkeep(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace velmor::net
