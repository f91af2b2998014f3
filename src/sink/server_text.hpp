#pragma once
// What the sound server's PulseAudio side says through pactl, read into values: its list of
// sinks (`pactl -f json list sinks`, pulseaudio-utils 16 or later) and the lines of
// `pactl subscribe`. Both are read with LC_ALL=C: the event lines are localised otherwise.
// Pure functions.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velmor::sink {

/// One sink of the server's list.
struct ListedSink {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::uint32_t> module;  // the module that made it; none for a sink made otherwise
    std::map<std::string, std::string, std::less<>> properties;  // those with text values
};

/// The sinks of `pactl -f json list sinks`. Errors: "not JSON: ..." (with the parser's
/// words), "not a list of sinks", "a sink without a name or an index".
[[nodiscard]] util::Result<std::vector<ListedSink>> parse_sink_list(std::string_view json);

/// One line of `pactl subscribe`: "Event 'remove' on module #536870913".
struct ServerEvent {
    enum class Kind { added, changed, removed };
    Kind kind = Kind::changed;
    std::string facility;  // "sink", "source", "module", "client", "server", ...
    std::uint32_t index = 0;

    friend bool operator==(const ServerEvent&, const ServerEvent&) = default;
};

/// The event a line tells of; std::nullopt for any other line.
[[nodiscard]] std::optional<ServerEvent> parse_server_event(std::string_view line);

}  // namespace velmor::sink
