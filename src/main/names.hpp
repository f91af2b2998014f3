#pragma once
// The names of a `connect` run: the default sender name (HOSTNAME, else /etc/hostname, else
// "velmor-broadcaster"; no host-name system call is made, and a source that fails is passed
// over without a word), and the check that the sound server and JACK can carry the sender and
// sink names as they are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velmor::app {

inline constexpr std::string_view kFallbackSenderName = "velmor-broadcaster";
inline constexpr const char* kHostnameFile = "/etc/hostname";

/// `hostname_env`: the raw value of HOSTNAME, std::nullopt when unset. Used verbatim (not
/// trimmed) when it is valid UTF-8 and not empty. Otherwise the file at `hostname_file`, when
/// it reads completely, is valid UTF-8 and is not empty after trimming white space at both
/// ends; the trimmed text is used. Otherwise kFallbackSenderName.
[[nodiscard]] std::string default_sender_name(const std::optional<std::string>& hostname_env,
                                              const std::string& hostname_file);

/// The same from this process's HOSTNAME and /etc/hostname.
[[nodiscard]] std::string default_sender_name();

/// Refuses a name that would not arrive intact where it goes, so that the run fails at its
/// start instead of broadcasting silence. The sender name names the JACK clients
/// "{sender}-send" and "{sender}-send-wire". The sink name is the null sink's name and
/// description, written into pactl's module arguments (not with `no_sink`), and the name of
/// the JACK client whose ports "{sink}:monitor_AUX{i}" are wired. `jack_name_limit` is the
/// longest JACK client name in bytes; std::nullopt (no JACK library) skips the length checks.
/// The error names the name and what refuses it, over the reason and the option to change.
[[nodiscard]] util::Result<void> check_names(std::string_view sender, std::string_view sink, bool no_sink,
                                             std::optional<std::size_t> jack_name_limit);

}  // namespace velmor::app
