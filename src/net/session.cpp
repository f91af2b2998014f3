#include "net/session.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/thread.hpp"

namespace velmor::net {

namespace {

using util::Instant;

// Sends one datagram on a connected socket without raising SIGPIPE; a send cut short by a
// signal is repeated. Returns 0 or the errno value.
int send_datagram(int fd, std::span<const std::uint8_t> bytes) noexcept {
    while (true) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Sleeps in `poll` steps until `period` has passed since `since`; false as soon as `flag` is
// found cleared (it is looked at before every step).
bool wait_while_set(const util::SessionFlag& flag, util::Clock& clock, Instant since, util::Duration period,
                    util::Duration poll) {
    while (true) {
        if (!flag.is_set()) return false;
        if (clock.now() - since >= period) return true;
        clock.sleep_for(poll);
    }
}

timeval to_timeval(std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

[[noreturn]] void fatal(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

int socket_family(int fd) noexcept {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return AF_UNSPEC;
    return addr.ss_family;
}

util::Result<void> check_stream_shape(int family, std::uint8_t channels, std::uint16_t frames) {
    // The mixer is trusted to ask for at least one frame; 0 would leave the rings without room
    // and make the sender emit bare headers without pause.
    if (frames == 0) return util::fail("mixer announced 0 frames per packet");
    // A packet larger than one datagram could never leave, and every send would fail as if
    // the mixer were unreachable: say what is wrong instead.
    const std::size_t size = audio_packet_size(channels, frames);
    const bool v6 = family == AF_INET6;
    const std::size_t limit = v6 ? kMaxDatagramIpv6 : kMaxDatagramIpv4;
    if (size > limit) {
        return util::fail(fmt::format(
            "AUDIO packet of {} bytes ({} channels x {} frames per packet) exceeds the largest {} UDP datagram of {} bytes",
            size, channels, frames, v6 ? "IPv6" : "IPv4", limit));
    }
    return {};
}

void heartbeat_loop(util::Fd fd, SessionId id, util::SessionFlag flag, LoopTiming timing) {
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
        if (!wait_while_set(flag, clock, clock.now(), timing.heartbeat_period, timing.poll)) break;
    }
}

void rx_drain_loop(util::Fd fd, util::SessionFlag flag, LoopTiming timing) {
    // All duplicates share the socket, so this timeout applies to each of them; only this
    // thread receives during a session. Without it the thread would notice the cleared flag
    // only when a datagram or an error arrives.
    const timeval tv = to_timeval(timing.rx_timeout);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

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

void shutdown_watch_loop(util::SessionFlag flag, util::ShutdownFlag shutdown, LoopTiming timing) {
    while (flag.is_set()) {
        if (shutdown.is_set()) {
            flag.clear();
            return;
        }
        timing.clock->sleep_for(timing.poll);
    }
}

void stats_loop(util::SessionFlag flag, std::shared_ptr<const SendCounters> counters,
                capture::RingFullCounter ring_full, std::FILE* out, LoopTiming timing) {
    std::uint64_t previous = 0;
    fmt::memory_buffer line;
    while (flag.is_set()) {
        timing.clock->sleep_for(timing.stats_period);
        const std::uint64_t sent = counters->packets_sent.load(std::memory_order_relaxed);
        const std::uint64_t underruns = counters->underruns.load(std::memory_order_relaxed);
        const std::uint64_t full = ring_full ? ring_full->load(std::memory_order_relaxed) : 0;
        line.clear();
        fmt::format_to(std::back_inserter(line), "[stat] {} pps  underruns={}  ring_full={}\n", sent - previous,
                       underruns, full);
        previous = sent;
        // A closed standard output is no reason to stop streaming: write errors are ignored.
        (void)std::fwrite(line.data(), 1, line.size(), out);
        (void)std::fflush(out);
    }
}

util::Result<void> send_loop(int fd, SessionId id, std::uint8_t channels, std::uint16_t frames,
                             std::vector<capture::SampleConsumer> consumers, const util::SessionFlag& flag,
                             SendCounters& counters, const LoopTiming& timing) {
    if (consumers.size() != channels) fatal("send_loop: one ring consumer per channel expected");
    if (frames == 0) fatal("send_loop: frames per packet must be at least 1");

    // The packet buffer, sized once; every packet is built in place.
    std::vector<std::uint8_t> buffer(audio_packet_size(channels, frames));
    if (!flag.is_set()) return {};

    util::Clock& clock = *timing.clock;
    const std::span<capture::SampleConsumer> sources(consumers);
    // The JACK callback fills the channels one after the other, so the last channel's ring
    // is the last to hold a packet's worth. Waiting on an earlier one would now and then catch
    // a cycle half-way, pad the later channels with zeros and leave them behind the first
    // for the rest of the session.
    capture::SampleConsumer& last = consumers.back();
    std::uint32_t sequence = 0;
    bool unreachable = false;
    while (true) {
        const Instant deadline = clock.now() + timing.send_wait_limit;
        while (true) {
            if (!flag.is_set()) return {};
            if (last.available() >= frames) break;
            if (clock.now() >= deadline) {
                counters.underruns.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            clock.sleep_for(timing.send_poll);
        }

        encode_audio(std::span<std::uint8_t>(buffer), id, sequence, channels, frames, sources);
        const int err = send_datagram(fd, buffer);
        if (err != 0) {
            // The samples of this packet are gone; the rings keep being drained at the normal
            // pace so that they do not fill up while the mixer is away.
            if (!unreachable) {
                log::warn(log::kNet, "audio send: mixer unreachable ({}), dropping packets silently until it returns",
                          util::sys_error_text(err));
            }
            unreachable = true;
        } else if (unreachable) {
            // A mixer that answers again has lost this session: register anew.
            log::info(log::kNet, "audio send: mixer reachable again — triggering re-register");
            return util::fail("mixer restarted; need re-register");
        } else {
            counters.packets_sent.fetch_add(1, std::memory_order_relaxed);
        }
        ++sequence;  // wraps; counts failed sends too
        if (!flag.is_set()) return {};
    }
}

util::Result<void> stream_session(const util::Fd& link, const StreamParams& params,
                                  const std::function<std::vector<capture::SampleConsumer>()>& take_consumers,
                                  const SessionSettings& settings) {
    const LoopTiming& timing = settings.timing;
    util::SessionFlag flag;
    auto counters = std::make_shared<SendCounters>();
    const auto step = [&](SessionStep s) {
        if (settings.on_step) settings.on_step(s, flag);
    };

    util::Thread heartbeat;
    util::Thread rx_drain;
    util::Thread stats;
    // rx-drain first: it may take up to its receive timeout to notice the flag.
    const auto join_threads = [&] {
        if (rx_drain.joinable()) {
            rx_drain.join();
            step(SessionStep::rx_drain_joined);
        }
        if (heartbeat.joinable()) {
            heartbeat.join();
            step(SessionStep::heartbeat_joined);
        }
        if (stats.joinable()) {
            stats.join();
            step(SessionStep::stats_joined);
        }
    };
    // A start that fails part-way: the cleared flag stops what was started; no BYE.
    const auto abandon = [&](util::Error error) -> util::Result<void> {
        flag.clear();
        step(SessionStep::flag_cleared);
        join_threads();
        return util::fail(std::move(error));
    };

    auto heartbeat_fd = link.duplicate();
    if (!heartbeat_fd) return abandon(std::move(heartbeat_fd.error()).context("clone socket for heartbeat"));
    auto started = util::Thread::start("heartbeat", [fd = std::move(*heartbeat_fd), id = params.session, flag,
                                                     timing]() mutable {
        heartbeat_loop(std::move(fd), id, std::move(flag), timing);
    });
    if (!started) return abandon(std::move(started.error()));
    heartbeat = std::move(*started);
    step(SessionStep::heartbeat_started);

    auto rx_fd = link.duplicate();
    if (!rx_fd) return abandon(std::move(rx_fd.error()).context("clone socket for rx-drain"));
    started = util::Thread::start("rx-drain", [fd = std::move(*rx_fd), flag, timing]() mutable {
        rx_drain_loop(std::move(fd), std::move(flag), timing);
    });
    if (!started) return abandon(std::move(started.error()));
    rx_drain = std::move(*started);
    step(SessionStep::rx_drain_started);

    if (params.verbose) {
        started = util::Thread::start(
            "stats", [flag, counters = std::shared_ptr<const SendCounters>(counters), ring_full = params.ring_full,
                      out = settings.stats_out, timing]() mutable {
                stats_loop(std::move(flag), std::move(counters), std::move(ring_full), out, timing);
            });
        if (!started) return abandon(std::move(started.error()));
        stats = std::move(*started);
        step(SessionStep::stats_started);
    }

    std::vector<capture::SampleConsumer> consumers = take_consumers();
    step(SessionStep::consumers_taken);

    auto tx = link.duplicate();
    if (!tx) return abandon(std::move(tx.error()).context("clone socket for tx"));

    // Detached: it ends within one poll of the flag being cleared. Without it the session
    // still runs; a Ctrl-C is then seen when the session ends for another reason.
    started = util::Thread::start("shutdown-watch", [flag, shutdown = params.shutdown, timing]() mutable {
        shutdown_watch_loop(std::move(flag), std::move(shutdown), timing);
    });
    if (started) {
        started->detach();
        step(SessionStep::shutdown_watch_started);
    }

    auto result = send_loop(tx->get(), params.session, params.channels, params.frames, std::move(consumers), flag,
                            *counters, timing);

    // The session end.
    tx->reset();
    step(SessionStep::sender_closed);
    flag.clear();
    step(SessionStep::flag_cleared);
    (void)send_datagram(link.get(), encode_bye(params.session));  // a failure changes nothing
    step(SessionStep::bye_sent);
    join_threads();
    return result;
}

}  // namespace velmor::net
