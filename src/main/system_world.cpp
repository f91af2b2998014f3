#include "main/system_world.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "capture/capture_client.hpp"
#include "main/ctrl_c.hpp"
#include "net/address.hpp"
#include "net/registration.hpp"
#include "net/socket.hpp"
#include "sink/null_sink.hpp"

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
    util::Result<util::Fd> open_socket(const net::SocketAddress& address) override { return net::open_socket(address); }
    util::Result<net::AcceptInfo> register_with_mixer(int fd, std::string_view sender, std::uint8_t channels,
                                                      const util::ShutdownFlag& shutdown) override {
        return net::register_with_mixer(fd, sender, channels, shutdown);
    }
    util::Result<std::unique_ptr<SessionCapture>> open_capture(std::string_view sender, std::uint8_t channels,
                                                               std::uint16_t frames, std::string_view sink) override {
        auto client = capture::open_capture(sender, channels, frames, sink, {.keeper = &keeper_});
        if (!client) return util::fail(std::move(client.error()));
        return std::make_unique<JackCapture>(std::move(*client));
    }

private:
    // One JACK client for the whole run, closed when the run ends: a client per session would
    // grow the process with every mixer restart under PipeWire's libjack.
    capture::CaptureKeeper keeper_;
};

class SystemRunWorld final : public RunWorld {
public:
    explicit SystemRunWorld(const BroadcastOptions& options) : options_(options) {}

    util::Result<void> install_ctrl_c(std::function<void()> callback) override {
        return app::install_ctrl_c(std::move(callback));
    }
    util::Result<void> load_null_sink(std::string_view name, std::uint8_t channels) override {
        auto loaded = sink::load_null_sink(name, channels);
        if (!loaded) return util::fail(std::move(loaded.error()));
        sink_.emplace(std::move(*loaded));
        return {};
    }
    void release_null_sink() override { sink_.reset(); }
    util::Result<net::SocketAddress> resolve_server(std::string_view server) override {
        return net::resolve_server(server);
    }
    SessionOutcome run_session(const net::SocketAddress& address, const util::ShutdownFlag& shutdown) override {
        return app::run_session(options_, address, shutdown, session_world_);
    }
    util::Clock& clock() override { return util::steady_clock(); }

private:
    const BroadcastOptions& options_;
    SystemSessionWorld session_world_;
    std::optional<sink::NullSink> sink_;
};

}  // namespace

std::unique_ptr<RunWorld> system_world(const BroadcastOptions& options) {
    return std::make_unique<SystemRunWorld>(options);
}

}  // namespace velmor::app
