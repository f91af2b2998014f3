#include "main/broadcast.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "net/socket.hpp"
#include "util/log.hpp"

namespace velmor::app {

using std::chrono::seconds;

std::chrono::seconds next_backoff(seconds current, util::Duration session_length) {
    // Whole seconds: a session of 9.9 s still counts as short.
    if (std::chrono::duration_cast<seconds>(session_length) >= kLongSession) return kFirstBackoff;
    return std::min(current * 2, kMaxBackoff);
}

void on_ctrl_c(util::ShutdownFlag shutdown) {
    log::info(log::kRun, "Ctrl-C received, shutting down");
    shutdown.set();
}

SessionOutcome run_session(const BroadcastOptions& options, const net::SocketAddress& address,
                           const util::ShutdownFlag& shutdown, SessionWorld& world) {
    // 1. A fresh socket and the registration; the socket closes on every way out.
    auto socket = world.open_socket(address);
    if (!socket) return SessionOutcome::failed(std::move(socket.error()));
    const util::Fd link = std::move(*socket);
    auto accepted = world.register_with_mixer(link.get(), options.sender, options.channels, shutdown);
    if (!accepted) return SessionOutcome::failed(std::move(accepted.error()));
    const net::AcceptInfo accept = *accepted;

    // 2. Ctrl-C during the exchange, after the mixer accepted: no capture, no BYE.
    if (shutdown.is_set()) return SessionOutcome::stop();

    // A frames-per-packet value this session cannot stream with ends it before the capture
    // opens, so that the cause is in the log and the run backs off.
    if (auto shape = net::check_stream_shape(net::socket_family(link.get()), options.channels,
                                             accept.frames_per_packet);
        !shape) {
        return SessionOutcome::failed(std::move(shape.error()));
    }

    // 3. The capture client; released before the socket on every way out.
    auto opened = world.open_capture(options.sender, options.channels, accept.frames_per_packet, options.sink);
    if (!opened) return SessionOutcome::failed(std::move(opened.error()));
    std::unique_ptr<SessionCapture> capture = std::move(*opened);

    // 4. A different rate is only worth a warning: the session streams at the local rate.
    if (capture->sample_rate() != accept.sample_rate) {
        log::warn(log::kRun, "sample rate mismatch: local JACK = {} Hz, server = {} Hz — audio will be pitched",
                  capture->sample_rate(), accept.sample_rate);
    }

    // 5 to 7. Threads, sender, session end.
    stream::StreamParams params;
    params.session = accept.session;
    params.channels = options.channels;
    params.frames = accept.frames_per_packet;
    params.verbose = options.verbose;
    params.shutdown = shutdown;
    params.ring_full = capture->ring_full();
    params.capture = capture->watch();
    auto streamed = stream::stream_session(
        link, params, [&capture] { return capture->take_consumers(); }, world.session_settings());

    // 8. The capture client, then the socket (in reverse order of creation).
    capture.reset();
    if (!streamed) return SessionOutcome::failed(std::move(streamed.error()));
    switch (*streamed) {
        case stream::StreamEnd::flag_cleared: return SessionOutcome::ended();
        case stream::StreamEnd::mixer_restarted: return SessionOutcome::mixer_restarted();
        case stream::StreamEnd::capture_outgrown: return SessionOutcome::capture_outgrown();
    }
    return SessionOutcome::ended();
}

util::Result<void> run_broadcast(const BroadcastOptions& options, RunWorld& world) {
    // 1. The flag that only Ctrl-C sets.
    const util::ShutdownFlag shutdown;
    if (auto installed = world.install_ctrl_c([shutdown] { on_ctrl_c(shutdown); }); !installed) {
        return util::fail(std::move(installed.error()).context("installing ctrl-c handler"));
    }

    // 2. The null sink, released on every way out from here on.
    if (!options.no_sink) {
        if (auto loaded = world.load_null_sink(options.sink, options.channels); !loaded) {
            return util::fail(std::move(loaded.error()).context("loading PipeWire null-sink"));
        }
    }
    const auto release_sink = [&] {
        if (!options.no_sink) world.release_null_sink();
    };

    // 3. One resolution for the whole run.
    auto resolved = world.resolve_server(options.server);
    if (!resolved) {
        release_sink();
        return util::fail(std::move(resolved.error()));
    }
    const net::SocketAddress address = *resolved;

    // 4 to 8. Sessions until Ctrl-C.
    util::Clock& clock = world.clock();
    std::uint32_t attempt = 0;
    seconds backoff = kFirstBackoff;
    while (!shutdown.is_set()) {
        ++attempt;
        if (attempt >= 2) {
            log::info(log::kRun, "reconnect attempt {} in {}s", attempt, backoff.count());
            world.waiting(backoff);
            if (!util::sliced_wait(clock, backoff, kWaitSlice, [&] { return shutdown.is_set(); })) break;
        }

        const util::Instant started = clock.now();
        const SessionOutcome outcome = world.run_session(address, shutdown);
        if (outcome.kind == SessionOutcome::Kind::stop) break;
        if (outcome.kind == SessionOutcome::Kind::mixer_restarted) {
            log::info(log::kRun, "re-registering with restarted mixer");
            backoff = kFirstBackoff;
            continue;
        }
        if (outcome.kind == SessionOutcome::Kind::capture_outgrown) {
            // The sender has said why; rings that fit the new period come with the next session.
            backoff = kFirstBackoff;
            continue;
        }
        if (outcome.kind == SessionOutcome::Kind::failed) {
            log::warn(log::kRun, "session error: {}",
                      outcome.error ? outcome.error->joined() : std::string("unknown error"));
        } else if (shutdown.is_set()) {
            break;
        }
        backoff = next_backoff(backoff, clock.now() - started);
    }

    // 9. The orderly end: the sink's unload line comes last.
    log::info(log::kRun, "bye");
    release_sink();
    return {};
}

}  // namespace velmor::app
