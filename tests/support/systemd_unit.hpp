#pragma once
// Test helper: a systemd unit file and an EnvironmentFile read the way systemd reads them, and
// a service's command line expanded the way systemd expands it before it starts the program.
// No systemd runs on the test machines; this stands in for the part of it the tests need:
//   - unit files: [Section] headers, Key=Value lines, '#' and ';' comments, specifiers %i %I
//     (the instance), %E (the user's configuration directory), %h (home) and %%;
//   - Environment=: blank-separated assignments, quotes removed;
//   - EnvironmentFile=: VAR=value lines, '#' and ';' comments, values in single quotes taken as
//     they are, in double quotes with backslash escapes, unquoted with trailing blanks dropped;
//     its values override those of Environment=;
//   - ExecStart=: words split at blanks (quotes grouping); a word that is "$NAME" alone becomes
//     the variable's value split at blanks (quotes grouping, nothing when unset); "${NAME}"
//     within a word is replaced by the value as it is (empty when unset).

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::test {

struct UnitFile {
    /// (section, key) -> the values in file order, specifiers not yet expanded.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> entries;

    /// The last value of a key, or nothing.
    [[nodiscard]] std::optional<std::string> last(const std::string& section, const std::string& key) const;
    [[nodiscard]] std::vector<std::string> all(const std::string& section, const std::string& key) const;
};

[[nodiscard]] UnitFile parse_unit(const std::string& text);

/// Where specifiers point.
struct UnitContext {
    std::string instance;
    std::string config_home;  // %E
    std::string home;         // %h
};
[[nodiscard]] std::string expand_specifiers(const std::string& value, const UnitContext& context);

using Environment = std::map<std::string, std::string>;

/// The assignments of one EnvironmentFile.
[[nodiscard]] Environment parse_environment_file(const std::string& text);

/// The service's environment from its Environment= lines and the EnvironmentFile= it names
/// (read from the file system after specifier expansion); nothing when a required file is
/// missing, as systemd then refuses to start.
[[nodiscard]] std::optional<Environment> service_environment(const UnitFile& unit, const UnitContext& context);

/// The program and arguments of ExecStart= with `env`.
[[nodiscard]] std::vector<std::string> expand_exec_start(const UnitFile& unit, const UnitContext& context,
                                                         const Environment& env);

}  // namespace velmor::test
