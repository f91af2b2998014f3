#pragma once
// The virtual output device of a `connect` run: a null sink loaded into the local sound server
// (PulseAudio or PipeWire's pulse server) with `pactl`, and the `list-sinks` listing.
// Main thread only. The run loads and unloads on its control loop; the blocking forms serve
// the one-shot listing, a release on a way out that has no loop any more, and tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "process/command.hpp"
#include "sink/module_args.hpp"
#include "util/error.hpp"
#include "util/event_loop.hpp"

namespace velmor::sink {

/// The sound server's command-line tool, looked up on PATH.
inline constexpr std::string_view kPactl = "pactl";
/// The environment settings of every pactl whose text the program reads (the messages of a
/// failed load or unload, the list of sinks, the events), which would be localised otherwise.
inline const std::vector<std::string> kPactlEnv{"LC_ALL=C"};

/// One loaded null-sink module. Move-only: each successful load is matched by exactly one
/// unload, done when the handle is released. The release never fails outward: it reports
/// through one log line (log::kSink), at Info when the module went, at Warn when pactl could
/// not be run or exited unsuccessfully (with its trimmed stderr).
class NullSink {
public:
    /// Takes charge of module `module_id`, already loaded with sink `name`: releasing the
    /// handle unloads it. load_null_sink is the usual way to get one.
    NullSink(std::string name, std::uint32_t module_id, std::uint8_t channels);
    NullSink(NullSink&& other) noexcept;
    NullSink& operator=(NullSink&& other) noexcept;
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    ~NullSink();

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    /// The device description given to the sound server; always the name.
    [[nodiscard]] const std::string& description() const noexcept { return name_; }
    [[nodiscard]] std::uint32_t module_id() const noexcept { return module_id_; }
    [[nodiscard]] std::uint8_t channels() const noexcept { return channels_; }

private:
    void unload() noexcept;

    std::string name_;
    std::uint32_t module_id_;
    std::uint8_t channels_;
    bool loaded_ = true;  // false once moved from
};

/// "aux0,aux1,...,aux{N-1}".
[[nodiscard]] std::string channel_map(std::uint8_t channels);

/// Reads `text` (already trimmed) as an unsigned 32-bit decimal: an optional "+", then one
/// or more ASCII digits, leading zeros allowed. Errors: "cannot parse integer from empty
/// string", "invalid digit found in string", "number too large to fit in target type".
[[nodiscard]] util::Result<std::uint32_t> parse_u32(std::string_view text);

/// The module index from the standard output of `pactl load-module`, decoded leniently and
/// trimmed. The error quotes the whole output, over the reason parse_u32 gives.
[[nodiscard]] util::Result<std::uint32_t> read_module_id(std::string_view stdout_bytes);

/// The most channels a null sink of PipeWire's pulse server takes (its SPA_AUDIO_MAX_CHANNELS).
inline constexpr unsigned kMaxNullSinkChannels = 64;

/// Runs `pactl load-module module-null-sink sink_name=... channels={channels}
/// channel_map={map} sink_properties=device.description=...` (each one argument) with the name
/// quoted as null_sink_args quotes it (sink/module_args.hpp), `properties` beside the
/// description, and logs the loaded module ("loaded null-sink '{name}' (module {id}) with {n}
/// channels"). `channels` is 1 to 255. Errors: a name no quoting carries (nothing is run then,
/// the reason below), pactl could not be run (over the system error), pactl failed (with its
/// trimmed stderr; over what limits the count, and the way out, when more than
/// kMaxNullSinkChannels were asked for), or read_module_id's error, in which case a module
/// pactl did load stays loaded.
[[nodiscard]] util::Result<NullSink> load_null_sink(std::string_view name, std::uint8_t channels,
                                                    const std::vector<ModuleArg>& properties = {});

/// The same on `loop`, giving the module's index: `done` is called there with it or the error
/// (at once when pactl cannot be started or the name cannot be given). The returned command is
/// pactl running (null when `done` came already); releasing it abandons the load.
[[nodiscard]] std::unique_ptr<process::Command> load_null_sink(util::EventLoop& loop, std::string_view name,
                                                               std::uint8_t channels,
                                                               const std::vector<ModuleArg>& properties,
                                                               std::function<void(util::Result<std::uint32_t>)> done);

/// Runs `pactl unload-module {module}` on `loop` for the sink `name` and calls `done` there
/// once pactl has ended and its one line is logged: "unloaded null-sink '{name}' (module
/// {module})" at Info, a warning when pactl could not be run or failed (at once when it cannot
/// be started). The returned command is pactl running (null when `done` came already);
/// releasing it abandons the unload.
[[nodiscard]] std::unique_ptr<process::Command> unload_null_sink(util::EventLoop& loop, std::string_view name,
                                                                 std::uint32_t module, std::function<void()> done);

/// The same, blocking.
void unload_null_sink(std::string_view name, std::uint32_t module) noexcept;

/// Runs `pactl list sinks short` on this process's own standard streams. Errors: pactl could
/// not be run (over the system error), or it exited unsuccessfully (with its status text).
[[nodiscard]] util::Result<void> list_sinks();

}  // namespace velmor::sink
