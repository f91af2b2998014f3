#pragma once
// The one mistake a PipeWire user makes most when starting the program: running it without
// pw-jack, so that the dynamic loader picks jackd2's libjack, which looks for a jackd that is
// not there. The capture's error says only that no JACK server answered; this tells them why.

#include <optional>
#include <string>
#include <string_view>

#include "capture/jack_api.hpp"

namespace velmor::capture {

/// Where the library holding `symbol` was loaded from (as the loader reports it, symbolic
/// links resolved when possible), or nothing.
[[nodiscard]] std::optional<std::string> library_path_of(const void* symbol);

/// Whether a libjack loaded from `path` is PipeWire's (it lives in a "pipewire-0.3/jack"
/// directory, which is where pw-jack and the ldconfig drop-ins of distributions point). Pure.
[[nodiscard]] bool is_pipewire_jack_path(std::string_view path);

/// Whether a PipeWire daemon answers on the socket its clients would use: the remote name of
/// PIPEWIRE_REMOTE (default "pipewire-0"; an absolute path as it stands) in the directory of
/// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR. A socket file left by a daemon that is gone does
/// not count.
[[nodiscard]] bool pipewire_running();

/// After a client open that reached no JACK server: the line that says to start the program
/// through pw-jack, when PipeWire runs and `api`'s library is not PipeWire's; else nothing.
[[nodiscard]] std::optional<std::string> pw_jack_hint(const JackApi& api);

}  // namespace velmor::capture
