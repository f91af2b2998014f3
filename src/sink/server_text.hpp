#pragma once
// What the sound server's PulseAudio side says through pactl, read into values: its list of
// sinks (`pactl list sinks`) and the lines of `pactl subscribe`. Both are read with LC_ALL=C:
// their labels are localised otherwise. The list is read from its text, not from
// `pactl -f json`: pulseaudio-utils 16 writes "(null)" in its JSON for every name and property
// that holds a character beyond ASCII, so a sink named "Bühne" could not be found there.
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

/// The sinks of `pactl list sinks` in the C locale: each from its "Sink #N" line, with its
/// "Name:", "Owner Module:" (none when not a number, or 4294967295) and the key = "value"
/// lines under "Properties:" (a \" in a value is a quote; the value runs to the line's last
/// quote). Errors: "a sink without a name: Sink #N", "unreadable sink line: ...".
[[nodiscard]] util::Result<std::vector<ListedSink>> parse_sink_list(std::string_view text);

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
