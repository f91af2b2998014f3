#pragma once
// The program's logger: one line per record on standard error,
//   [2026-12-15T04:00:59Z INFO  velmor_broadcaster::net] message
// filtered by level and target from a directive list such as "info,velmor_broadcaster::net=warn".
// A directive for a target covers that target and the targets below it ("a::b" is below "a");
// the longest matching target wins, a bare level covers all. Lines from several threads never
// interleave. Not for the JACK real-time thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace velmor::log {

inline constexpr std::string_view kRun = "velmor_broadcaster";
inline constexpr std::string_view kNet = "velmor_broadcaster::net";
inline constexpr std::string_view kCapture = "velmor_broadcaster::capture";
inline constexpr std::string_view kSink = "velmor_broadcaster::sink";
/// libjack's own error and info texts.
inline constexpr std::string_view kJack = "velmor_broadcaster::jack";

/// Environment variables: the directive list, and colour ("auto", "always", "never").
inline constexpr const char* kFilterVar = "VELMOR_LOG";
inline constexpr const char* kStyleVar = "VELMOR_LOG_STYLE";

enum class Level { off = 0, error, warn, info, debug, trace };

class Filter {
public:
    /// Parses a comma-separated directive list. Unparsable directives are ignored; an empty
    /// list lets only errors through. A lone word that is not a level names a target and
    /// enables everything for it.
    [[nodiscard]] static Filter parse(std::string_view directives);

    /// The most verbose level let through for `target`.
    [[nodiscard]] Level level_for(std::string_view target) const;
    [[nodiscard]] bool enabled(std::string_view target, Level level) const {
        return level != Level::off && level <= level_for(target);
    }

private:
    struct Directive {
        std::string target;  // empty: all targets
        Level level;
    };
    std::vector<Directive> directives_;
};

enum class Style { automatic, always, never };
/// "always" and "never" force colour; anything else leaves it to whether stderr is a terminal.
[[nodiscard]] Style parse_style(std::string_view value);

/// Initialises logging to standard error. Call once on the main thread before other threads
/// start; until then records go to standard error with the filter "info".
void init(Filter filter, Style style);
/// Logging into `sink` instead (tests), with the program's line layout and no colour.
void init(Filter filter, spdlog::sink_ptr sink);

/// The logger of `target`. Any thread; takes a lock only on a target's first use.
[[nodiscard]] spdlog::logger& logger(std::string_view target);

namespace detail {
template <typename... Args>
void write(std::string_view target, spdlog::level::level_enum level, fmt::format_string<Args...> f, Args&&... args) {
    spdlog::logger& l = logger(target);
    // The level first: a record filtered out costs a lookup and an atomic load, and its
    // arguments are never formatted.
    if (!l.should_log(level)) return;
    l.log(level, f, std::forward<Args>(args)...);
}
}  // namespace detail

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    detail::write(target, spdlog::level::err, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    detail::write(target, spdlog::level::warn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    detail::write(target, spdlog::level::info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    detail::write(target, spdlog::level::debug, f, std::forward<Args>(args)...);
}

}  // namespace velmor::log
