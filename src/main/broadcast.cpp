#include "main/broadcast.hpp"

#include <signal.h>

#include <algorithm>
#include <string>
#include <utility>

#include "util/log.hpp"

namespace velmor::app {

using std::chrono::seconds;

std::chrono::seconds next_backoff(seconds current, util::Duration session_length) {
    // Whole seconds: a session of 9.9 s still counts as short.
    if (std::chrono::duration_cast<seconds>(session_length) >= kLongSession) return kFirstBackoff;
    return std::min(current * 2, kMaxBackoff);
}

namespace {

// The run as a small state machine on the loop. Each step either waits for a source (the
// sink's pactl, the back-off timer, a session) or goes on to the next.
class Run {
public:
    Run(const BroadcastOptions& options, RunWorld& world, const RunTiming& timing)
        : options_(options), world_(world), loop_(world.loop()), timing_(timing) {}

    util::Result<void> execute() {
        auto ctrl_c = loop_.add_signal(SIGINT, [this] { on_ctrl_c(); });
        if (!ctrl_c) return util::fail(std::move(ctrl_c.error()).context("installing ctrl-c handler"));
        ctrl_c_ = std::move(*ctrl_c);
        // Before anything else that is due: a Ctrl-C that came during a blocking step (the
        // resolution) is seen before the step after it starts.
        ctrl_c_.set_priority(util::EventSource::kUrgent);
        // Every session outcome is taken up from the loop, never inside the call that reported it.
        auto after = loop_.add_defer([this] { after_session(); });
        if (!after) return util::fail(std::move(after.error()));
        after_session_ = std::move(*after);
        after_session_.set_enabled(false);
        auto backoff = loop_.add_timer(timing_.second, [this] { start_session(); });
        if (!backoff) return util::fail(std::move(backoff.error()));
        backoff_timer_ = std::move(*backoff);
        backoff_timer_.set_enabled(false);

        if (options_.no_sink) {
            after_sink();
        } else {
            world_.load_null_sink(options_.sink, options_.channels, [this](util::Result<void> loaded) {
                if (!loaded) {
                    fail_run(std::move(loaded.error()).context("loading PipeWire null-sink"));
                    return;
                }
                sink_loaded_ = true;
                after_sink();
            });
        }
        if (!over_) {
            if (const int r = loop_.run(); r < 0 && !error_) error_ = util::Error::from_errno(-r).context("running the event loop");
        }
        // Nothing of the run may outlive it on the loop.
        session_.reset();
        after_session_.reset();
        backoff_timer_.reset();
        ctrl_c_.reset();
        if (error_) return util::fail(std::move(*error_));
        return {};
    }

private:
    void after_sink() {
        // One resolution for the whole run; a Ctrl-C meanwhile waits on the loop.
        auto resolved = world_.resolve_server(options_.server);
        if (!resolved) {
            error_ = std::move(resolved.error());
            release_sink_then_exit();
            return;
        }
        address_ = *resolved;
        address_set_ = true;
        if (shutdown_) {
            finish();
            return;
        }
        next_session();
    }

    void next_session() {
        ++attempt_;
        if (attempt_ >= 2) {
            log::info(log::kRun, "reconnect attempt {} in {}s", attempt_, backoff_.count());
            world_.waiting(backoff_);
            backoff_timer_.rearm(backoff_.count() * timing_.second);
            return;
        }
        backoff_timer_.rearm(util::Duration::zero());  // from the loop, after a pending Ctrl-C
    }

    void start_session() {
        if (shutdown_) {
            finish();
            return;
        }
        started_ = loop_.now();
        session_ = world_.start_session(address_, [this](SessionOutcome outcome) {
            outcome_ = std::move(outcome);
            after_session_.set_enabled(true);
        });
    }

    void after_session() {
        session_.reset();
        if (!outcome_) return;
        const SessionOutcome outcome = std::move(*outcome_);
        outcome_.reset();
        switch (outcome.kind) {
            case SessionOutcome::Kind::stop:
                finish();
                return;
            case SessionOutcome::Kind::mixer_restarted:
                log::info(log::kRun, "re-registering with restarted mixer");
                backoff_ = kFirstBackoff;
                break;
            case SessionOutcome::Kind::capture_outgrown:
                // The sender has said why; rings that fit the new period come with the next session.
                backoff_ = kFirstBackoff;
                break;
            case SessionOutcome::Kind::failed:
                log::warn(log::kRun, "session error: {}",
                          outcome.error ? outcome.error->joined() : std::string("unknown error"));
                backoff_ = next_backoff(backoff_, session_length());
                break;
            case SessionOutcome::Kind::ended:
                if (!shutdown_) backoff_ = next_backoff(backoff_, session_length());
                break;
        }
        if (shutdown_) {
            finish();
            return;
        }
        next_session();
    }

    // In the back-off's seconds, which are shorter in tests.
    util::Duration session_length() const {
        const auto real = loop_.now() - started_;
        return std::chrono::duration_cast<util::Duration>(std::chrono::duration<double>(real) /
                                                          std::chrono::duration<double>(timing_.second) *
                                                          std::chrono::seconds(1));
    }

    void on_ctrl_c() {
        log::info(log::kRun, "Ctrl-C received, shutting down");
        world_.stopping();
        if (std::exchange(shutdown_, true)) return;  // a second one changes nothing else
        if (session_) {
            session_->stop();  // its end comes as an outcome, then the run ends
        } else if (address_set_ && !outcome_) {
            backoff_timer_.set_enabled(false);  // waiting between sessions
            finish();
        }
        // Otherwise the set-up is under way (the sink's pactl): it ends the run when it is done.
    }

    void fail_run(util::Error error) {
        error_ = std::move(error);
        exit();
    }

    // The orderly end: the sink's unload line comes last.
    void finish() {
        if (finishing_) return;
        finishing_ = true;
        log::info(log::kRun, "bye");
        release_sink_then_exit();
    }

    void release_sink_then_exit() {
        if (!sink_loaded_) {
            exit();
            return;
        }
        sink_loaded_ = false;
        world_.release_null_sink([this] { exit(); });
    }

    void exit() {
        over_ = true;
        loop_.exit(0);
    }

    const BroadcastOptions& options_;
    RunWorld& world_;
    util::EventLoop& loop_;
    RunTiming timing_;
    util::EventSource ctrl_c_;
    util::EventSource after_session_;
    util::EventSource backoff_timer_;
    std::unique_ptr<SessionHandle> session_;
    std::optional<SessionOutcome> outcome_;
    std::optional<util::Error> error_;
    net::SocketAddress address_{};
    bool address_set_ = false;
    std::uint32_t attempt_ = 0;
    seconds backoff_ = kFirstBackoff;
    util::Instant started_{};
    bool sink_loaded_ = false;
    bool shutdown_ = false;
    bool finishing_ = false;
    bool over_ = false;
};

}  // namespace

util::Result<void> run_broadcast(const BroadcastOptions& options, RunWorld& world, const RunTiming& timing) {
    Run run(options, world, timing);
    return run.execute();
}

}  // namespace velmor::app
