#pragma once
// The `connect` subcommand after its command line has been checked: the broadcast run.

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace velmor::app {

struct BroadcastOptions {
    std::string server;  // "host:port"
    std::string sender;
    std::string sink;
    std::uint8_t channels = 0;  // 1 to 255
    bool no_sink = false;
    bool verbose = false;
    std::optional<std::uint8_t> dscp;  // unmarked when absent
};

/// Loads the null sink, resolves the mixer and runs mixer sessions with back-off until
/// Ctrl-C; then says goodbye and unloads the sink. Main thread.
[[nodiscard]] util::Result<void> run_broadcast(const BroadcastOptions& options);

}  // namespace velmor::app
