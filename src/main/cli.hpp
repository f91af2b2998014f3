#pragma once
// The command line of velmor-broadcaster: subcommands `connect` and `list-sinks` (and `help`),
// parsed into Cli. Help and version go to standard output with status 0; usage errors go to
// standard error with the usage and status 2; no arguments at all print the help to standard
// error with status 2.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/address.hpp"
#include "velmor/version.hpp"

namespace velmor::app {

inline constexpr std::string_view kProgramName = "velmor-broadcaster";
inline constexpr std::string_view kVersion = velmor::kVersion;

/// The longest --silence-warn, in seconds: a day.
inline constexpr std::uint32_t kMaxSilenceWarnSeconds = 86400;

/// `connect`: values exactly as given, nothing trimmed or checked beyond the parser's rules.
struct Connect {
    std::string server;
    /// 0 to 255; 0 passes the parser and is rejected before the run (connect_options).
    std::uint8_t channels = 0;
    std::optional<std::string> name;
    std::optional<std::string> sink_name;
    bool no_sink = false;
    bool verbose = false;
    /// --dscp: the DSCP that marks every datagram of the sessions; none leaves them unmarked.
    std::optional<std::uint8_t> dscp;
    /// --metrics: where the Prometheus endpoint listens (checked by parse_metrics_address); none:
    /// no endpoint.
    std::optional<net::HostPort> metrics;
    /// --silence-warn: seconds of silence on every channel before a warning, 0 to
    /// kMaxSilenceWarnSeconds; 0 never warns.
    std::uint32_t silence_warn = 0;
};

/// `list-sinks`: no fields.
struct ListSinks {};

struct Cli {
    std::variant<Connect, ListSinks> command;
};

/// The parser has already written help, version or a usage error; the process ends with
/// this status.
struct ParseExit {
    int status;
};

/// Parses `argv` (argv[0] is the name the program was started under; usage lines show its
/// file name). Writes help and version to `out`, usage errors to `err`.
[[nodiscard]] std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& argv,
                                                              std::ostream& out, std::ostream& err);

}  // namespace velmor::app
