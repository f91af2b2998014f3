#include "net/link.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "net/socket.hpp"
#include "util/log.hpp"

namespace velmor::net {

void heartbeat_loop(util::Fd fd, SessionId id, util::SessionFlag flag, LinkTiming timing) {
    util::Clock& clock = *timing.clock;
    const auto packet = encode_heartbeat(id);
    bool failing = false;
    while (flag.is_set()) {
        const int err = send_datagram(fd.get(), packet);
        if (err != 0) {
            if (!failing) log::warn(log::kNet, "heartbeat: mixer unreachable ({})", util::sys_error_text(err));
        } else if (failing) {
            log::info(log::kNet, "heartbeat: mixer reachable");
        }
        failing = err != 0;
        if (!util::sliced_wait(clock, timing.heartbeat_period, timing.poll, [&] { return !flag.is_set(); })) break;
    }
}

void rx_drain_loop(util::Fd fd, util::SessionFlag flag, LinkTiming timing) {
    // All duplicates share the socket, so this timeout applies to each of them; only this
    // thread receives during a session. Without it the thread would notice the cleared flag
    // only when a datagram or an error arrives.
    (void)set_receive_timeout(fd.get(), timing.rx_timeout);

    std::array<std::uint8_t, kMaxRead> buffer{};
    bool failing = false;
    while (flag.is_set()) {
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0) {
            // MIXER_ALIVE or anything else: it only shows that the mixer can be reached.
            if (failing) log::info(log::kNet, "rx drain: mixer reachable");
            failing = false;
            continue;
        }
        const int err = errno;
        // A timeout is no error; neither is a signal cutting the wait short (a receive with a
        // timeout is not restarted after a signal handler).
        if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR) continue;
        if (!failing) log::warn(log::kNet, "rx drain: mixer unreachable ({})", util::sys_error_text(err));
        timing.clock->sleep_for(timing.rx_error_pause);
        failing = true;
    }
}

void shutdown_watch_loop(util::SessionFlag flag, util::ShutdownFlag shutdown, LinkTiming timing) {
    while (flag.is_set()) {
        if (shutdown.is_set()) {
            flag.clear();
            return;
        }
        timing.clock->sleep_for(timing.poll);
    }
}

}  // namespace velmor::net
