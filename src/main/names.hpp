#pragma once
// The default sender name: HOSTNAME, else /etc/hostname, else "velmor-broadcaster". No
// host-name system call is made; a source that fails is passed over without a word.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velmor::app
