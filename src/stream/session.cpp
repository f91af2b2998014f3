#include "stream/session.hpp"

#include <memory>
#include <utility>

#include "net/socket.hpp"
#include "util/thread.hpp"

namespace velmor::stream {

util::Result<StreamEnd> stream_session(const util::Fd& link, const StreamParams& params,
                                       const std::function<std::vector<capture::SampleConsumer>()>& take_consumers,
                                       const SessionSettings& settings) {
    const SessionTiming& timing = settings.timing;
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
    const auto abandon = [&](util::Error error) -> util::Result<StreamEnd> {
        flag.clear();
        step(SessionStep::flag_cleared);
        join_threads();
        return util::fail(std::move(error));
    };

    auto heartbeat_fd = link.duplicate();
    if (!heartbeat_fd) return abandon(std::move(heartbeat_fd.error()).context("clone socket for heartbeat"));
    auto started = util::Thread::start("heartbeat", [fd = std::move(*heartbeat_fd), id = params.session, flag,
                                                     timing = timing.link]() mutable {
        net::heartbeat_loop(std::move(fd), id, std::move(flag), timing);
    });
    if (!started) return abandon(std::move(started.error()));
    heartbeat = std::move(*started);
    step(SessionStep::heartbeat_started);

    auto rx_fd = link.duplicate();
    if (!rx_fd) return abandon(std::move(rx_fd.error()).context("clone socket for rx-drain"));
    started = util::Thread::start("rx-drain", [fd = std::move(*rx_fd), flag, timing = timing.link]() mutable {
        net::rx_drain_loop(std::move(fd), std::move(flag), timing);
    });
    if (!started) return abandon(std::move(started.error()));
    rx_drain = std::move(*started);
    step(SessionStep::rx_drain_started);

    if (params.verbose) {
        started = util::Thread::start(
            "stats", [flag, counters = std::shared_ptr<const SendCounters>(counters), ring_full = params.ring_full,
                      out = settings.stats_out, timing = timing.stats]() mutable {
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
    started = util::Thread::start("shutdown-watch", [flag, shutdown = params.shutdown, timing = timing.link]() mutable {
        net::shutdown_watch_loop(std::move(flag), std::move(shutdown), timing);
    });
    if (started) {
        started->detach();
        step(SessionStep::shutdown_watch_started);
    }

    const StreamEnd end = send_loop(tx->get(), params.session, params.channels, params.frames, std::move(consumers),
                                    flag, *counters, timing.send, params.capture);

    // The session end.
    tx->reset();
    step(SessionStep::sender_closed);
    flag.clear();
    step(SessionStep::flag_cleared);
    (void)net::send_datagram(link.get(), net::encode_bye(params.session));  // a failure changes nothing
    step(SessionStep::bye_sent);
    join_threads();
    return end;
}

}  // namespace velmor::stream
