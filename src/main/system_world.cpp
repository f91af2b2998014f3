// The broadcast run's world bound to the real subsystems: the Ctrl-C facility, the pactl null
// sink, the resolver and registration (with the DSCP marking), and the JACK capture client; and
// the reports to a service manager at each change of state.

#include "main/system_world.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "capture/capture_client.hpp"
#include "main/ctrl_c.hpp"
#include "main/service_status.hpp"
#include "net/address.hpp"
#include "net/dscp.hpp"
#include "net/registration.hpp"
#include "net/socket.hpp"
#include "sink/null_sink.hpp"
#include "util/log.hpp"
#include "util/service_notify.hpp"

namespace velmor::app {

namespace {

class JackCapture final : public SessionCapture {
public:
    explicit JackCapture(capture::CaptureClient client) : client_(std::move(client)) {}
    std::uint32_t sample_rate() const override { return client_.sample_rate(); }
    capture::RingFullCounter ring_full() const override { return client_.ring_full(); }
    capture::CaptureWatch watch() const override { return client_.watch(); }
    std::vector<capture::SampleConsumer> take_consumers() override { return client_.take_consumers(); }

private:
    capture::CaptureClient client_;
};

class SystemSessionWorld final : public SessionWorld {
public:
    SystemSessionWorld(const BroadcastOptions& options, ServiceStatus& status) : options_(options), status_(status) {}

    util::Result<util::Fd> open_socket(const net::SocketAddress& address) override {
        auto socket = net::open_socket(address);
        // Set before the registration, so that every datagram of the session is marked; the
        // session's duplicates share it. Unmarked packets still reach the mixer.
        if (socket && options_.dscp) {
            if (auto marked = net::set_dscp(socket->get(), *options_.dscp); !marked) {
                log::warn(log::kNet, "DSCP {} not set, sending unmarked: {}", *options_.dscp, marked.error().joined());
            }
        }
        return socket;
    }
    util::Result<net::AcceptInfo> register_with_mixer(int fd, std::string_view sender, std::uint8_t channels,
                                                      const util::ShutdownFlag& shutdown) override {
        status_.registering();
        auto accepted = net::register_with_mixer(fd, sender, channels, shutdown);
        if (accepted) status_.accepted(*accepted);
        return accepted;
    }
    util::Result<std::unique_ptr<SessionCapture>> open_capture(std::string_view sender, std::uint8_t channels,
                                                               std::uint16_t frames, std::string_view sink) override {
        status_.capturing();
        auto client = capture::open_capture(sender, channels, frames, sink, {.keeper = &keeper_});
        if (!client) return util::fail(std::move(client.error()));
        return std::make_unique<JackCapture>(std::move(*client));
    }
    stream::SessionSettings session_settings() override {
        stream::SessionSettings settings;
        // The sender starts right after the consumers are taken.
        settings.on_step = [this](stream::SessionStep step, const util::SessionFlag&) {
            if (step == stream::SessionStep::consumers_taken) status_.streaming();
        };
        return settings;
    }

private:
    const BroadcastOptions& options_;
    ServiceStatus& status_;
    // One JACK client for the whole run, closed when the run ends: a client per session would
    // grow the process with every mixer restart under PipeWire's libjack.
    capture::CaptureKeeper keeper_;
};

class SystemRunWorld final : public RunWorld {
public:
    SystemRunWorld(const BroadcastOptions& options, util::ServiceNotifier notifier)
        : options_(options), status_(std::move(notifier), options.server, options.channels),
          session_world_(options, status_) {}

    util::Result<void> install_ctrl_c(std::function<void()> callback) override {
        return app::install_ctrl_c([callback = std::move(callback), stopping = status_.stopping()] {
            callback();
            stopping();
        });
    }
    util::Result<void> load_null_sink(std::string_view name, std::uint8_t channels) override {
        auto loaded = sink::load_null_sink(name, channels);
        if (!loaded) return util::fail(std::move(loaded.error()));
        sink_.emplace(std::move(*loaded));
        return {};
    }
    void release_null_sink() override { sink_.reset(); }
    util::Result<net::SocketAddress> resolve_server(std::string_view server) override {
        auto resolved = net::resolve_server(server);
        // The set-up is done: a mixer that is down is the run's own business from here on, not
        // a start-up that never finishes.
        if (resolved) status_.ready();
        return resolved;
    }
    SessionOutcome run_session(const net::SocketAddress& address, const util::ShutdownFlag& shutdown) override {
        return app::run_session(options_, address, shutdown, session_world_);
    }
    util::Clock& clock() override { return util::steady_clock(); }
    void waiting(std::chrono::seconds backoff) override { status_.waiting(backoff); }

private:
    const BroadcastOptions& options_;
    ServiceStatus status_;
    SystemSessionWorld session_world_;
    std::optional<sink::NullSink> sink_;
};

}  // namespace

std::unique_ptr<RunWorld> system_world(const BroadcastOptions& options) {
    // Read before the run starts its first thread (the Ctrl-C facility's): NOTIFY_SOCKET is taken
    // out of the environment.
    auto notifier = util::ServiceNotifier::from_environment();
    if (!notifier) log::warn(log::kRun, "not notifying the service manager: {}", notifier.error().joined());
    return std::make_unique<SystemRunWorld>(options, notifier ? std::move(*notifier) : util::ServiceNotifier{});
}

}  // namespace velmor::app
