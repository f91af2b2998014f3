/*
 * Runs a session's heartbeat and receive drain as event-loop sources over one connected UDP
 * socket. start builds a State and registers a periodic heartbeat timer, an EPOLLIN source for the
 * drain and a one-shot pause timer, then sends the first heartbeat at once. Each handler captures
 * a raw pointer to the State, which LinkUpkeep owns and which holds the sources as members. A
 * receive error disables the drain and arms the pause timer, whose handler enables the drain
 * again. The two failing flags turn repeated errors into one warning and one recovery line.
 */
#include "net/link.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

#include "net/socket.hpp"
#include "util/log.hpp"

namespace velmor::net {

struct LinkUpkeep::State {
    int fd;
    LinkTiming timing;
    // Encoded once from the session id, so every heartbeat sends these same bytes.
    std::array<std::uint8_t, 5> heartbeat;
    util::EventSource heartbeat_timer;
    util::EventSource drain;
    util::EventSource drain_pause;
    // Each flag says whether its source's last try failed, so only changes of state get logged.
    bool heartbeat_failing = false;
    bool drain_failing = false;

    State(int f, SessionId id, const LinkTiming& t) : fd(f), timing(t), heartbeat(encode_heartbeat(id)) {}

    void send_heartbeat() {
        // Never waits: a send buffer the sender has filled is an outage like any other here.
        int err = 0;
        // Only EINTR retries. Any other error, including EAGAIN from a full send buffer, counts as
        // this period's failure.
        while (::send(fd, heartbeat.data(), heartbeat.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (err != 0) {
            if (!heartbeat_failing) log::warn(log::kNet, "heartbeat: mixer unreachable ({})", util::sys_error_text(err));
        } else if (heartbeat_failing) {
            log::info(log::kNet, "heartbeat: mixer reachable");
        }
        heartbeat_failing = err != 0;
    }

    void drain_readable() {
        std::array<std::uint8_t, kMaxRead> buffer{};
        // Reads until EAGAIN, so one readiness event empties the queue. Any datagram, even an
        // empty one, marks the mixer reachable.
        while (true) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n >= 0) {
                // MIXER_ALIVE or anything else: it only shows that the mixer can be reached.
                if (drain_failing) log::info(log::kNet, "rx drain: mixer reachable");
                drain_failing = false;
                continue;
            }
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (!drain_failing) log::warn(log::kNet, "rx drain: mixer unreachable ({})", util::sys_error_text(err));
            drain_failing = true;
            // With the drain disabled, further errors the socket reports are left for the sender's
            // own sends to see, until the pause timer turns the drain back on.
            drain.set_enabled(false);
            drain_pause.rearm(timing.rx_error_pause);
            return;
        }
    }
};

LinkUpkeep::LinkUpkeep(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
LinkUpkeep::~LinkUpkeep() = default;

util::Result<std::unique_ptr<LinkUpkeep>> LinkUpkeep::start(util::EventLoop& loop, int fd, SessionId id,
                                                             const LinkTiming& timing) {
    auto state = std::make_unique<State>(fd, id, timing);
    State* s = state.get();
    // The raw pointer stays valid while the source exists, because the source is a member of the
    // State it points to.
    auto heartbeat = loop.add_periodic(timing.heartbeat_period, [s] { s->send_heartbeat(); });
    if (!heartbeat) return util::fail(std::move(heartbeat.error()));
    state->heartbeat_timer = std::move(*heartbeat);
    auto drain = loop.add_io(fd, EPOLLIN, [s](std::uint32_t) { s->drain_readable(); });
    if (!drain) return util::fail(std::move(drain.error()));
    state->drain = std::move(*drain);
    // Created armed and then disabled at once below; only a rearm from drain_readable starts it.
    auto pause = loop.add_timer(timing.rx_error_pause, [s] { s->drain.set_enabled(true); });
    if (!pause) return util::fail(std::move(pause.error()));
    state->drain_pause = std::move(*pause);
    state->drain_pause.set_enabled(false);
    s->send_heartbeat();
    return std::unique_ptr<LinkUpkeep>(new LinkUpkeep(std::move(state)));
}

}  // namespace velmor::net
