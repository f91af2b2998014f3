/*
 * Turns a parsed command line into a run: connect_options converts the `connect` fields into
 * BroadcastOptions, and run_command dispatches on the Cli variant, either listing sinks or
 * checking the names, building the system world and running the broadcast. Each step returns its
 * error at once, so no later step runs after a failure.
 */
#include "main/commands.hpp"

#include <type_traits>
#include <variant>

#include "capture/jack_api.hpp"
#include "main/names.hpp"
#include "main/system_world.hpp"
#include "sink/null_sink.hpp"

namespace velmor::app {

util::Result<BroadcastOptions> connect_options(const Connect& connect, const std::function<std::string()>& default_name) {
    if (connect.channels == 0) return util::fail("--channels must be ≥ 1");
    BroadcastOptions options;
    options.server = connect.server;
    options.sender = connect.name ? *connect.name : default_name();
    // Must follow the sender line, since the sink name falls back to the sender name already
    // resolved, whether that came from --name or the default.
    options.sink = connect.sink_name ? *connect.sink_name : options.sender;
    options.channels = connect.channels;
    options.no_sink = connect.no_sink;
    options.verbose = connect.verbose;
    options.dscp = connect.dscp;
    options.metrics = connect.metrics;
    // The value is taken as whole seconds; 0 keeps the silence warning off.
    options.silence_warn = std::chrono::seconds(connect.silence_warn);
    return options;
}

util::Result<void> run_command(const Cli& cli) {
    return std::visit(
        [](const auto& command) -> util::Result<void> {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, ListSinks>) {
                return sink::list_sinks();
            } else {
                // The default-name lambda runs only when --name is absent and --channels is not 0.
                auto options = connect_options(command, [] { return default_sender_name(); });
                if (!options) return util::fail(std::move(options.error()));
                // Before anything is loaded or sent: a name that cannot be carried would only
                // give a silent broadcast.
                if (auto names = check_names(options->sender, options->sink, options->no_sink,
                                             capture::client_name_limit());
                    !names) {
                    return util::fail(std::move(names.error()));
                }
                auto world = system_world(*options);
                if (!world) return util::fail(std::move(world.error()));
                // The first `*` unwraps the Result and the second dereferences what it holds.
                return run_broadcast(*options, **world);
            }
        },
        cli.command);
}

}  // namespace velmor::app
