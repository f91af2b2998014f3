/*
 * Loads and unloads the null sink through pactl, either blocking or as a process::Command on an
 * event loop, and runs the plain sink listing. load_args builds the argument vector from
 * null_sink_args and refuses a name no quoting carries before anything runs. loaded_module turns
 * pactl's result into a module index for both load forms, and report_unload turns an unload's
 * result into its one log line for both unload forms. NullSink owns one loaded module: loaded_
 * passes to the new object on a move, so only the last owner unloads it.
 */
#include "sink/null_sink.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "process/command.hpp"
#include "sink/module_args.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmor::sink {

using util::Error;
using util::Result;
using util::fail;
using process::run_captured;
using process::run_inherited;

namespace {

// The one line an unload leaves in the log.
void report_unload(const Result<process::CommandOutput>& output, std::string_view name, std::uint32_t module) {
    // Three outcomes, one line each: pactl never ran or could not be read (the error chain), it
    // exited unsuccessfully (its stderr, decoded and trimmed), or it succeeded.
    if (!output) {
        log::warn(log::kSink, "pactl unload-module: {}", output.error().joined());
    } else if (!output->status.success()) {
        log::warn(log::kSink, "pactl unload-module {} failed: {}", module, util::trim_text(util::decode_lossy(output->err)));
    } else {
        log::info(log::kSink, "unloaded null-sink '{}' (module {})", name, module);
    }
}

}  // namespace

NullSink::NullSink(std::string name, std::uint32_t module_id, std::uint8_t channels)
    : name_(std::move(name)), module_id_(module_id), channels_(channels) {}

// The source is left with loaded_ false, so its destructor runs no pactl even though its name_ has
// been moved out.
NullSink::NullSink(NullSink&& other) noexcept
    : name_(std::move(other.name_)),
      module_id_(other.module_id_),
      channels_(other.channels_),
      loaded_(std::exchange(other.loaded_, false)) {}

// The module this object holds is unloaded before it takes the other's; the self-check keeps `s =
// std::move(s)` from unloading the module it would then keep.
NullSink& NullSink::operator=(NullSink&& other) noexcept {
    if (this != &other) {
        unload();
        name_ = std::move(other.name_);
        module_id_ = other.module_id_;
        channels_ = other.channels_;
        loaded_ = std::exchange(other.loaded_, false);
    }
    return *this;
}

NullSink::~NullSink() { unload(); }

// Clearing the flag before the unload runs means each module is unloaded at most once, even when
// pactl fails.
void NullSink::unload() noexcept {
    if (std::exchange(loaded_, false)) unload_null_sink(name_, module_id_);
}

namespace {

std::vector<std::string> unload_args(std::uint32_t module) { return {"unload-module", fmt::format("{}", module)}; }

}  // namespace

void unload_null_sink(std::string_view name, std::uint32_t module) noexcept {
    // The function is noexcept and runs from the destructor, so anything thrown while building the
    // arguments, running pactl or logging has to stop here rather than terminate the program.
    try {
        report_unload(run_captured(kPactl, unload_args(module), process::kCommandTimeout, kPactlEnv), name, module);
    } catch (...) {
        // Out of memory while unloading: nothing sensible is left to do on this way out.
    }
}

std::unique_ptr<process::Command> unload_null_sink(util::EventLoop& loop, std::string_view name, std::uint32_t module,
                                                   std::function<void()> done) {
    // The name is copied into the closure because the caller's view need not outlive pactl; done
    // runs only after the log line, on the loop.
    auto report = [name = std::string(name), module, done = std::move(done)](const Result<process::CommandOutput>& out) {
        report_unload(out, name, module);
        done();
    };
    process::CommandOptions options;
    options.env = kPactlEnv;
    auto command = process::Command::start(loop, kPactl, unload_args(module), std::move(options), report);
    // A start failure goes through the same closure at once, so the warning is still logged and
    // done is still called once before null is returned.
    if (!command) {
        report(fail(std::move(command.error())));
        return nullptr;
    }
    return std::move(*command);
}

// Example: 3 channels give "aux0,aux1,aux2"; 0 gives an empty string.
std::string channel_map(std::uint8_t channels) {
    std::string map;
    for (unsigned i = 0; i < channels; ++i) {
        if (i != 0) map += ',';
        map += fmt::format("aux{}", i);
    }
    return map;
}

Result<std::uint32_t> parse_u32(std::string_view text) {
    const auto value = util::parse_decimal<std::uint32_t>(text, util::PlusSign::allowed);
    if (!value) return fail(std::string(util::describe(value.error())));
    return *value;
}

// The context quotes the decoded but untrimmed output, so the user sees exactly what pactl
// printed.
Result<std::uint32_t> read_module_id(std::string_view stdout_bytes) {
    const std::string text = util::decode_lossy(stdout_bytes);
    auto id = parse_u32(util::trim_text(text));
    if (!id) return fail(std::move(id.error()).context(fmt::format("parsing pactl module id: {}", util::quoted(text))));
    return *id;
}

namespace {

// A plain name "out" with 2 channels gives load-module module-null-sink sink_name="out" channels=2
// channel_map=aux0,aux1 sink_properties='device.description="out"', each as one argument.
Result<std::vector<std::string>> load_args(std::string_view name, std::uint8_t channels,
                                           const std::vector<ModuleArg>& properties) {
    auto module_args = null_sink_args(name, channels, properties);
    if (!module_args) {
        return fail(Error(unwritable_reason(name))
                        .context(fmt::format("sink name {} cannot be given to the sound server", util::quoted(name))));
    }
    std::vector<std::string> args{"load-module", "module-null-sink"};
    args.insert(args.end(), module_args->begin(), module_args->end());
    return args;
}

// pactl could not be run.
Error not_run(Error error) { return std::move(error).context("running pactl load-module (is PipeWire/Pulse running?)"); }

// Shared by both load forms so they give the same errors and the same log line; only a pactl that
// could not run gets not_run's hint.
Result<std::uint32_t> loaded_module(Result<process::CommandOutput> output, std::string_view name, std::uint8_t channels) {
    if (!output) return fail(not_run(std::move(output.error())));
    if (!output->status.success()) {
        std::string failed = fmt::format("pactl load-module failed: {}", util::trim_text(util::decode_lossy(output->err)));
        // The server only says "Invalid argument"; the count is the likely cause, and the
        // user needs to hear what limits it and how to get more channels anyway.
        if (channels > kMaxNullSinkChannels) {
            // For 100 channels the message names the ports monitor_AUX0 to monitor_AUX99, the last
            // index being channels - 1.
            return fail(Error(fmt::format("PipeWire's null sink carries at most {} channels, not {}; for more, use "
                                          "--no-sink with a sink or JACK source made elsewhere that has the ports "
                                          "{}:monitor_AUX0 to {}:monitor_AUX{}, or a JACK server",
                                          kMaxNullSinkChannels, unsigned{channels}, name, name, channels - 1))
                            .context(std::move(failed)));
        }
        return fail(std::move(failed));
    }
    // A load that succeeded but printed no readable index yields an error and no NullSink, so
    // nothing here unloads that module.
    auto id = read_module_id(output->out);
    if (!id) return fail(std::move(id.error()));
    log::info(log::kSink, "loaded null-sink '{}' (module {}) with {} channels", name, *id, unsigned{channels});
    return *id;
}

}  // namespace

Result<NullSink> load_null_sink(std::string_view name, std::uint8_t channels, const std::vector<ModuleArg>& properties) {
    auto args = load_args(name, channels, properties);
    if (!args) return fail(std::move(args.error()));
    auto id = loaded_module(run_captured(kPactl, *args, process::kCommandTimeout, kPactlEnv), name, channels);
    if (!id) return fail(std::move(id.error()));
    // The handle starts with loaded_ true, so dropping it runs the unload.
    return NullSink(std::string(name), *id, channels);
}

std::unique_ptr<process::Command> load_null_sink(util::EventLoop& loop, std::string_view name, std::uint8_t channels,
                                                 const std::vector<ModuleArg>& properties,
                                                 std::function<void(Result<std::uint32_t>)> done) {
    auto args = load_args(name, channels, properties);
    if (!args) {
        done(fail(std::move(args.error())));
        return nullptr;
    }
    // done is copied into finish, not moved, because it is still needed below when pactl cannot
    // start.
    auto finish = [name = std::string(name), channels, done](Result<process::CommandOutput> output) {
        done(loaded_module(std::move(output), name, channels));
    };
    process::CommandOptions options;
    options.env = kPactlEnv;
    auto command = process::Command::start(loop, kPactl, *args, std::move(options), finish);
    if (!command) {
        // A start failure gets the same not_run context as a run failure reported through
        // loaded_module.
        done(fail(not_run(std::move(command.error()))));
        return nullptr;
    }
    return std::move(*command);
}

// This pactl gets no kPactlEnv: its text goes straight to this process's own streams and is never
// read here.
Result<void> list_sinks() {
    auto status = run_inherited(kPactl, {"list", "sinks", "short"});
    if (!status) return fail(std::move(status.error()).context("running pactl list sinks short"));
    if (!status->success()) return fail(fmt::format("pactl exited {}", status->text()));
    return {};
}

}  // namespace velmor::sink
