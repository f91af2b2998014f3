#include "main/session.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "net/socket.hpp"
#include "util/log.hpp"

namespace velmor::app {

namespace {

class MixerSession final : public SessionHandle {
public:
    MixerSession(const BroadcastOptions& options, const net::SocketAddress& address, SessionWorld& world,
                 std::function<void(SessionOutcome)> ended)
        : options_(options), address_(address), world_(world), ended_(std::move(ended)) {}

    // Members go in reverse: the stream, the capture, the registration, the socket last.
    ~MixerSession() override = default;

    util::Result<void> begin() {
        auto first = world_.loop().add_defer([this] { open_and_register(); });
        if (!first) return util::fail(std::move(first.error()));
        first_step_ = std::move(*first);
        return {};
    }

    void stop() override {
        if (std::exchange(stopping_, true)) return;
        if (registration_) {
            registration_->shut_down();  // ends it with "shutdown requested during register"
        } else if (stream_) {
            stream_->stop();
        }
        // Before the first step: that step sees the stop and ends the session there.
    }

private:
    // 1. A fresh socket and the registration.
    void open_and_register() {
        first_step_.reset();
        if (stopping_) {
            end(SessionOutcome::failed(util::Error("shutdown requested during register")));
            return;
        }
        auto socket = world_.open_socket(address_);
        if (!socket) {
            end(SessionOutcome::failed(std::move(socket.error())));
            return;
        }
        link_ = std::move(*socket);
        world_.registering();
        auto registration = net::Registration::start(
            world_.loop(), link_.get(), options_.sender, options_.channels, world_.register_timing(),
            [this](util::Result<net::AcceptInfo> r) { accepted(std::move(r)); },
            [this](std::uint8_t code) { world_.rejected(code); });
        if (!registration) {
            end(SessionOutcome::failed(std::move(registration.error())));
            return;
        }
        registration_ = std::move(*registration);
    }

    void accepted(util::Result<net::AcceptInfo> result) {
        registration_.reset();
        if (!result) {
            end(SessionOutcome::failed(std::move(result.error())));
            return;
        }
        const net::AcceptInfo accept = *result;
        world_.accepted(accept);

        // 2. Ctrl-C together with the acceptance: no capture, no BYE.
        if (stopping_) {
            end(SessionOutcome::stop());
            return;
        }

        // A frames-per-packet value this session cannot stream with ends it before the capture
        // opens, so that the cause is in the log and the run backs off.
        if (auto shape = net::check_stream_shape(net::socket_family(link_.get()), options_.channels,
                                                 accept.frames_per_packet);
            !shape) {
            end(SessionOutcome::failed(std::move(shape.error())));
            return;
        }

        // A rate nothing here can make (0 among them) ends the session before the capture
        // opens, naming it; the run backs off as for any session error.
        if (accept.sample_rate < kLowestRate || accept.sample_rate > kHighestRate) {
            end(SessionOutcome::failed(util::Error(fmt::format(
                "mixer announced a sample rate of {} Hz; {} to {} Hz can be streamed", accept.sample_rate,
                kLowestRate, kHighestRate))));
            return;
        }

        // 3. The capture; released before the socket on every way out.
        world_.capturing();
        auto opened = world_.open_capture(options_.sender, options_.channels, accept.frames_per_packet,
                                          accept.sample_rate, options_.sink);
        if (!opened) {
            end(SessionOutcome::failed(std::move(opened.error())));
            return;
        }
        capture_ = std::move(*opened);

        // 4. A different rate is converted to the mixer's in the sender: same pitch, same pace.
        std::optional<stream::Resampler> converter;
        if (capture_->sample_rate() != accept.sample_rate) {
            auto made = stream::Resampler::create(options_.channels, capture_->sample_rate(), accept.sample_rate,
                                                  accept.frames_per_packet);
            if (!made) {
                end(SessionOutcome::failed(std::move(made.error())));
                return;
            }
            converter.emplace(std::move(*made));
            log::warn(log::kRun, "sample rate mismatch: local JACK = {} Hz, server = {} Hz — resampling to {} Hz",
                      capture_->sample_rate(), accept.sample_rate, accept.sample_rate);
        }

        // 5. The streaming session, until Ctrl-C or the sender's own end.
        stream::StreamParams params;
        params.session = accept.session;
        params.channels = options_.channels;
        params.frames = accept.frames_per_packet;
        params.verbose = options_.verbose;
        params.ring_full = capture_->ring_full();
        params.capture = capture_->watch();
        params.on_sender_start = [capture = capture_.get()] { return capture->on_sender_thread(); };
        params.mixer_rate = accept.sample_rate;
        params.resampler = std::move(converter);
        params.meter = world_.meter();
        auto streamed = stream::StreamSession::start(world_.loop(), link_, std::move(params), capture_->take_consumers(),
                                                     world_.session_settings(),
                                                     [this](stream::StreamEnd how) { streamed_until(how); });
        if (!streamed) {
            end(SessionOutcome::failed(std::move(streamed.error())));
            return;
        }
        stream_ = std::move(*streamed);
        world_.streaming(*stream_);
    }

    void streamed_until(stream::StreamEnd how) {
        world_.stream_ended(how);
        switch (how) {
            case stream::StreamEnd::flag_cleared: end(SessionOutcome::ended()); return;
            case stream::StreamEnd::mixer_restarted: end(SessionOutcome::mixer_restarted()); return;
            case stream::StreamEnd::capture_outgrown: end(SessionOutcome::capture_outgrown()); return;
        }
    }

    // The capture, then the socket (in reverse order of creation); then the report.
    void end(SessionOutcome outcome) {
        // The stream has ended (it reported, or never started), and may be released from its
        // own report.
        stream_.reset();
        capture_.reset();
        link_.reset();
        if (auto call = std::exchange(ended_, nullptr)) call(std::move(outcome));
    }

    const BroadcastOptions& options_;
    net::SocketAddress address_;
    SessionWorld& world_;
    std::function<void(SessionOutcome)> ended_;
    util::EventSource first_step_;
    util::Fd link_;
    std::unique_ptr<net::Registration> registration_;
    std::unique_ptr<SessionCapture> capture_;
    std::unique_ptr<stream::StreamSession> stream_;
    bool stopping_ = false;
};

// A session that could not even be set up on the loop: it reports from the loop's next
// iteration, like any other.
class FailedSession final : public SessionHandle {
public:
    void stop() override {}
};

}  // namespace

std::unique_ptr<SessionHandle> start_mixer_session(const BroadcastOptions& options, const net::SocketAddress& address,
                                                   SessionWorld& world, std::function<void(SessionOutcome)> ended) {
    auto session = std::make_unique<MixerSession>(options, address, world, ended);
    if (auto begun = session->begin(); !begun) {
        ended(SessionOutcome::failed(std::move(begun.error())));
        return std::make_unique<FailedSession>();
    }
    return session;
}

}  // namespace velmor::app
