#pragma once
// Dispatch of a parsed command line to the subcommands.

#include <functional>
#include <string>

#include "main/broadcast.hpp"
#include "main/cli.hpp"
#include "util/error.hpp"

namespace velmor::app {

/// The checked options of a `connect` run. An error for 0 channels, before anything else (`default_name` is not called then). The sender name is `--name`
/// verbatim when given (even empty), else `default_name()`; the sink name is `--sink-name`
/// when given, else the sender name.
[[nodiscard]] util::Result<BroadcastOptions> connect_options(const Connect& connect,
                                                             const std::function<std::string()>& default_name);

/// Runs the subcommand: `list-sinks` lists the sinks, `connect` the broadcast run.
[[nodiscard]] util::Result<void> run_command(const Cli& cli);

}  // namespace velmor::app
