#include "sink/sink_keeper.hpp"

#include <utility>

#include <fmt/format.h>

#include "process/command.hpp"
#include "sink/null_sink.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmor::sink {

namespace {

// What the user can do about a sink of the name that this run did not make.
constexpr std::string_view kWaysOut = "use it with --no-sink, or choose another name with --sink-name";

std::string module_text(const ListedSink& sink) {
    return sink.module ? fmt::format("module {}", *sink.module) : fmt::format("sink #{}", sink.index);
}

std::string made_elsewhere(const ListedSink& sink, const std::optional<SinkMark>& mark, Maker maker) {
    if (maker == Maker::running && mark) {
        return fmt::format("a null-sink named '{}' exists already ({}), made by velmor-broadcaster pid {}, which "
                           "still runs: {}",
                           sink.name, module_text(sink), mark->pid, kWaysOut);
    }
    std::string text = fmt::format("a null-sink named '{}' exists already ({}), not made by velmor-broadcaster: {}",
                                   sink.name, module_text(sink), kWaysOut);
    // An unmarked sink may still be one an older version of this program left behind.
    if (sink.module) text += fmt::format("; or, if it is left over, remove it with 'pactl unload-module {}'", *sink.module);
    return text;
}

}  // namespace

SinkKeeper::SinkKeeper(util::EventLoop& loop, std::unique_ptr<SinkServer> server, std::string name, SinkMark mark,
                       KeeperReports reports, KeeperTiming timing, StartTimeOf start_time_of)
    : loop_(loop),
      server_(std::move(server)),
      name_(std::move(name)),
      mark_(std::move(mark)),
      reports_(std::move(reports)),
      timing_(timing),
      start_time_of_(std::move(start_time_of)) {}

SinkKeeper::~SinkKeeper() {
    retry_.reset();
    watch_.reset();
    // A load still under way may yet complete in the server; its sink carries our mark, and the
    // next run unloads it.
    step_.reset();
    if (const auto module = std::exchange(module_, std::nullopt)) server_->unload_now(*module);
}

void SinkKeeper::start(std::function<void(util::Result<void>)> done) {
    started_ = std::move(done);
    auto timer = loop_.add_timer(timing_.retry, [this] { reconcile(); });
    if (!timer) {
        fail_start(std::move(timer.error()));
        return;
    }
    retry_ = std::move(*timer);
    retry_.set_enabled(false);
    reconcile();
}

void SinkKeeper::fail_start(util::Error error) {
    if (auto done = std::exchange(started_, nullptr)) done(util::fail(std::move(error)));
}

// One look at the server: its list, then what the list calls for. One step at a time; a look
// asked for meanwhile comes after the steps under way.
void SinkKeeper::reconcile() {
    if (releasing_) return;
    if (step_) {
        reconcile_again_ = true;
        return;
    }
    reconcile_again_ = false;
    retry_.set_enabled(false);
    auto step = server_->list_sinks([this](util::Result<std::vector<ListedSink>> sinks) {
        step_.reset();
        listed(std::move(sinks));
    });
    if (step) step_ = std::move(step);
}

void SinkKeeper::retry_later() {
    if (std::exchange(reconcile_again_, false)) {
        reconcile();
        return;
    }
    retry_.rearm(timing_.retry);
}

void SinkKeeper::start_watch() {
    if (watch_ || releasing_) return;
    watch_started_ = loop_.now();
    auto watch = server_->watch([this](const ServerEvent& event) { on_event(event); }, [this] { watch_ended(); });
    if (watch) watch_ = std::move(watch);
}

void SinkKeeper::watch_ended() {
    watch_.reset();
    if (releasing_) return;
    // The server went away, or the watch failed: either way the list says what became of the
    // sink. A watch that ends as soon as it starts is not started again more than once a retry.
    if (loop_.now() - watch_started_ < timing_.retry) {
        retry_later();
    } else {
        reconcile();
    }
}

void SinkKeeper::on_event(const ServerEvent& event) {
    if (event.kind != ServerEvent::Kind::removed) return;
    if (event.facility == "module" && module_ && event.index == *module_) {
        lose();
        reconcile();
        return;
    }
    // The sink made elsewhere in place of ours: once it has gone, ours comes back.
    if (foreign_ && ((event.facility == "module" && foreign_->module == event.index) ||
                     (event.facility == "sink" && foreign_->index == event.index))) {
        foreign_.reset();
        reconcile();
    }
}

void SinkKeeper::listed(util::Result<std::vector<ListedSink>> sinks) {
    if (releasing_) {
        finish_release();
        return;
    }
    if (!sinks) {
        if (started_) {
            fail_start(std::move(sinks.error()));
            return;
        }
        // The server does not answer: whatever it held has gone with it.
        lose();
        retry_later();
        return;
    }
    start_watch();

    std::optional<ListedSink> ours;
    std::optional<ListedSink> other;
    std::optional<SinkMark> other_mark;
    Maker other_maker = Maker::unmarked;
    left_behind_.clear();
    for (ListedSink& sink : *sinks) {
        if (sink.name != name_) continue;
        const auto mark = read_mark(sink.properties);
        const Maker maker = maker_of(mark, mark_, start_time_of_);
        if (maker == Maker::this_run && sink.module) {
            ours = std::move(sink);
        } else if (maker == Maker::ended && sink.module) {
            left_behind_.push_back(std::move(sink));
        } else if (!other) {
            other = std::move(sink);
            other_mark = mark;
            other_maker = maker;
        }
    }

    if (ours) {
        // The watch ended, but the server kept our sink.
        module_ = ours->module;
        foreign_.reset();
        back();
        if (std::exchange(reconcile_again_, false)) reconcile();
        return;
    }
    if (module_) lose();  // the server no longer lists it
    if (other) {
        if (started_) {
            fail_start(util::Error(made_elsewhere(*other, other_mark, other_maker)));
            return;
        }
        if (!foreign_ || foreign_->index != other->index) {
            log::warn(log::kSink,
                      "a null-sink named '{}' was made elsewhere ({}) while ours was gone: not loading another; its "
                      "sound is broadcast while it stays",
                      name_, module_text(*other));
        }
        foreign_ = std::move(other);
        back();
        if (std::exchange(reconcile_again_, false)) reconcile();
        return;
    }
    foreign_.reset();
    unload_left_behind();
}

void SinkKeeper::unload_left_behind() {
    if (left_behind_.empty()) {
        load();
        return;
    }
    const ListedSink sink = std::move(left_behind_.back());
    left_behind_.pop_back();
    const auto mark = read_mark(sink.properties);
    log::info(log::kSink,
              "null-sink '{}' (module {}) was left behind by an earlier run (pid {}), which no longer runs: unloading it",
              name_, *sink.module, mark ? mark->pid : 0);
    auto step = server_->unload(*sink.module, [this] {
        step_.reset();
        if (releasing_) {
            finish_release();
            return;
        }
        unload_left_behind();
    });
    if (step) step_ = std::move(step);
}

void SinkKeeper::load() {
    auto step = server_->load(mark_properties(mark_), [this](util::Result<std::uint32_t> module) {
        step_.reset();
        loaded(std::move(module));
    });
    if (step) step_ = std::move(step);
}

void SinkKeeper::loaded(util::Result<std::uint32_t> module) {
    if (module) module_ = *module;
    if (releasing_) {
        finish_release();
        return;
    }
    if (!module) {
        if (started_) {
            fail_start(std::move(module.error()));
            return;
        }
        // The server answers but refuses the sink: ask again every retry, no slower, so that
        // the sink is back within seconds once the server takes it.
        if (!load_refusal_told_) {
            load_refusal_told_ = true;
            log::warn(log::kSink, "null-sink '{}' not loaded again yet: {}; trying again every {} s", name_,
                      module.error().joined(), std::chrono::duration<double>(timing_.retry).count());
        }
        retry_later();
        return;
    }
    if (auto done = std::exchange(started_, nullptr)) {
        // The last thing here: the run may go on to its end from inside.
        done({});
        return;
    }
    back();
    if (std::exchange(reconcile_again_, false)) reconcile();
}

void SinkKeeper::lose() {
    if (module_) {
        log::warn(log::kSink, "null-sink '{}' is gone (module {}); loading it again when the sound server answers", name_,
                  *module_);
        module_.reset();
    } else if (!foreign_) {
        return;  // told already
    }
    foreign_.reset();
    if (!std::exchange(lost_, true) && reports_.lost) reports_.lost();
}

void SinkKeeper::back() {
    load_refusal_told_ = false;
    if (std::exchange(lost_, false) && reports_.back) reports_.back();
}

void SinkKeeper::release(std::function<void()> done) {
    released_ = std::move(done);
    releasing_ = true;
    retry_.reset();
    // Ended by us: no news of the sink.
    watch_.reset();
    // A step under way finishes first; its handler comes here.
    if (!step_) finish_release();
}

void SinkKeeper::finish_release() {
    if (const auto module = std::exchange(module_, std::nullopt)) {
        // Spent from here on, whatever pactl says: never unloaded twice.
        auto step = server_->unload(*module, [this] {
            step_.reset();
            finish_release();
        });
        if (step) step_ = std::move(step);
        return;
    }
    if (auto done = std::exchange(released_, nullptr)) done();
}

// The real server: pactl on the loop.
namespace {

class CommandStep final : public ServerStep {
public:
    explicit CommandStep(std::unique_ptr<process::Command> command) : command_(std::move(command)) {}

private:
    std::unique_ptr<process::Command> command_;
};

std::unique_ptr<ServerStep> step_of(std::unique_ptr<process::Command> command) {
    if (!command) return nullptr;
    return std::make_unique<CommandStep>(std::move(command));
}

constexpr std::string_view kListContext = "running pactl list sinks (is PipeWire/Pulse running?)";

util::Result<std::vector<ListedSink>> read_list(util::Result<process::CommandOutput> output) {
    if (!output) return util::fail(std::move(output.error()).context(std::string(kListContext)));
    if (!output->status.success()) {
        return util::fail(
            fmt::format("pactl list sinks failed: {}", util::trim_text(util::decode_lossy(output->err))));
    }
    auto sinks = parse_sink_list(output->out);
    if (!sinks) return util::fail(std::move(sinks.error()).context("reading pactl's list of sinks"));
    return sinks;
}

class PactlServer final : public SinkServer {
public:
    PactlServer(util::EventLoop& loop, std::string name, std::uint8_t channels)
        : loop_(loop), name_(std::move(name)), channels_(channels) {}

    std::unique_ptr<ServerStep> list_sinks(std::function<void(util::Result<std::vector<ListedSink>>)> done) override {
        process::CommandOptions options;
        options.env = kPactlEnv;
        auto command = process::Command::start(loop_, kPactl, {"list", "sinks"}, std::move(options),
                                               [done](util::Result<process::CommandOutput> output) {
                                                   done(read_list(std::move(output)));
                                               });
        if (!command) {
            done(util::fail(std::move(command.error()).context(std::string(kListContext))));
            return nullptr;
        }
        return step_of(std::move(*command));
    }

    std::unique_ptr<ServerStep> load(const std::vector<ModuleArg>& properties,
                                     std::function<void(util::Result<std::uint32_t>)> done) override {
        return step_of(load_null_sink(loop_, name_, channels_, properties, std::move(done)));
    }

    std::unique_ptr<ServerStep> unload(std::uint32_t module, std::function<void()> done) override {
        return step_of(unload_null_sink(loop_, name_, module, std::move(done)));
    }

    void unload_now(std::uint32_t module) noexcept override { unload_null_sink(name_, module); }

    std::unique_ptr<ServerStep> watch(std::function<void(const ServerEvent&)> event, std::function<void()> ended) override {
        process::CommandOptions options;
        options.env = kPactlEnv;
        options.timeout = {};  // for the whole run
        options.on_line = [event](std::string_view line) {
            if (const auto parsed = parse_server_event(line)) event(*parsed);
        };
        auto command = process::Command::start(loop_, kPactl, {"subscribe"}, std::move(options),
                                               [ended](util::Result<process::CommandOutput>) { ended(); });
        if (!command) {
            ended();
            return nullptr;
        }
        return step_of(std::move(*command));
    }

private:
    util::EventLoop& loop_;
    std::string name_;
    std::uint8_t channels_;
};

}  // namespace

std::unique_ptr<SinkServer> pactl_server(util::EventLoop& loop, std::string name, std::uint8_t channels) {
    return std::make_unique<PactlServer>(loop, std::move(name), channels);
}

}  // namespace velmor::sink
