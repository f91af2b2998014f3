#pragma once
// The module-argument syntax of the sound server's PulseAudio side. `pactl load-module` joins
// its arguments with blanks into one string, which the server splits again into key=value
// pairs: a value runs to the next blank, or is enclosed in "..." or '...'. A backslash keeps
// the character after it from ending the value but stays in the value itself (PipeWire's pulse
// server does not unescape). `sink_properties` is such a string too, split a second time.
//
// So a name with blanks must be quoted, and the quoting must be chosen so that the server
// reads back exactly the name, for the sink name and for the device description alike: the
// sound server's JACK side names the sink's ports after the description.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::sink {

struct ModuleArg {
    std::string key;
    std::string value;

    friend bool operator==(const ModuleArg&, const ModuleArg&) = default;
};

/// The key=value pairs the server reads from a module-argument string, split as PipeWire's
/// pulse server splits it. std::nullopt where the server would read past the end of the text
/// (a backslash as its last character).
[[nodiscard]] std::optional<std::vector<ModuleArg>> split_module_args(std::string_view text);

/// The module arguments of a null sink named `name` with `channels` channels (1 to 255):
/// "sink_name=...", "channels=N", "channel_map=aux0,...", "sink_properties=device.description=...",
/// quoted so that the server reads `name` back as the sink name and as the description. The
/// usual form is sink_name="NAME" sink_properties='device.description="NAME"'; a name holding
/// quotes gets another quoting that still reads back. std::nullopt when none does: a name with
/// a blank and a quote (' or "), one that starts with a quote and holds the other kind too, or
/// one ending in an odd number of backslashes.
///
/// `properties` go into sink_properties beside the description; their keys and values hold no
/// blank, quote or backslash. Usually after it:
/// sink_properties='device.description="NAME" key=value ...'; where the name leaves no room for
/// outer quotes, before it, each value in quotes and separated by tabs (the server skips any
/// white space between properties, but a value without quotes runs to the next blank).
[[nodiscard]] std::optional<std::vector<std::string>> null_sink_args(std::string_view name, std::uint8_t channels,
                                                                     const std::vector<ModuleArg>& properties = {});

/// Whether null_sink_args can write `name`, for any channel count and with properties.
[[nodiscard]] bool writable_sink_name(std::string_view name);

/// Why `name`, refused by null_sink_args, cannot be written, in words for the user: one of the
/// three kinds of name listed there.
[[nodiscard]] std::string unwritable_reason(std::string_view name);

}  // namespace velmor::sink
