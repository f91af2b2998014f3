#pragma once
// Port autoconnect: a short-lived thread with a JACK client of its own (the wiring client)
// that connects the null sink's monitor ports to the capture client's input ports, retrying
// until the ports exist, and then ends once the links have stayed in place for a short while.
// It never disconnects anything and never touches the capture client's handle.

#include <chrono>
#include <cstdint>
#include <string>

#include "util/error.hpp"
#include "util/thread.hpp"

namespace velmor::capture {

struct AutoconnectArgs {
    /// The name the capture client asked for ("{sender}-send"), not one JACK may have given it.
    std::string client_name;
    std::string sink_name;
    std::uint8_t channels = 0;
};

/// How often the passes come and how many there are at most. Tests shorten them.
struct AutoconnectTiming {
    std::chrono::milliseconds interval{500};
    unsigned max_passes = 60;
    /// How long every link must stay in place before the wiring ends. A link the server still
    /// lists while it removes it (one of a client deactivated a moment ago, which the same
    /// ports had) looks made and then goes: the passes in this time find it gone and make it.
    std::chrono::milliseconds settle{1000};
};

/// The thread body: wires "{sink}:monitor_AUX{i}" to "{client}:in_{i+1}" for every channel.
/// Reports only through log lines (log::kCapture).
void run_autoconnect(AutoconnectArgs args, AutoconnectTiming timing = {});

/// Starts run_autoconnect on a thread named "bcast-autoconnect" (as far as the system allows:
/// 15 characters). The error is the system's when the thread cannot be created.
[[nodiscard]] util::Result<util::Thread> start_autoconnect(AutoconnectArgs args, AutoconnectTiming timing = {});

}  // namespace velmor::capture
