/*
 * Turns the program's argument list either into a Cli value to run or into a ParseExit carrying an
 * exit status, after printing help, version or an error. One table, kConnectOptions, drives
 * everything `connect` knows: its CLI11 registration, its help page and usage line, the rewriting
 * of "--x=" arguments, and the final filling of Connect. Before CLI11 runs, hand-written checks
 * deal with an empty line, invalid UTF-8 and an unknown first word. After CLI11 has parsed, the
 * deferred whole-message checks run, and only then is each accepted text stored, so no Connect is
 * returned half-filled.
 */
#include "main/cli.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <ostream>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "main/metrics_address.hpp"
#include "metrics/metrics.hpp"
#include "net/dscp.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velmor::app {

namespace {

// Every text of the help pages; the parser is configured from the same constants.
constexpr std::string_view kAbout = "Sends local audio to velmor-mixer via a PipeWire null-sink + JACK";
constexpr std::string_view kConnectAbout = "Create a PipeWire null-sink, capture it via JACK, and stream to the mixer";
constexpr std::string_view kListSinksAbout = "List PipeWire sinks on this host (diagnostic)";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

constexpr std::string_view kServerHelp = "Mixer host:port (e.g. `studio-mixer.local:5005`)";
constexpr std::string_view kChannelsHelp =
    "Number of mono channels to broadcast. Must match the server-side allow-list entry for `--name`";
constexpr std::string_view kNameHelp =
    "Sender name. Must match a `[[ingest.sender]]` entry on the server. Defaults to hostname";
constexpr std::string_view kSinkNameHelp =
    "Override the null-sink name (what shows up in PulseAudio / PipeWire). Defaults to the sender name";
constexpr std::string_view kNoSinkHelp =
    "Skip creating the PipeWire null-sink. Useful when the sink is already managed externally";
constexpr std::string_view kVerboseHelp = "Log per-second packet/drop counters";
constexpr std::string_view kDscpHelp =
    "Mark every datagram for QoS with this DSCP: 0 to 63 or a class name such as EF, CS4 or AF41. Default: unmarked";
constexpr std::string_view kMetricsHelp =
    "Serve Prometheus metrics at http://HOST:PORT/metrics; a bare PORT listens on 127.0.0.1 only. Default: off";
constexpr std::string_view kSilenceWarnHelp =
    "Warn when every channel has stayed below -60 dBFS for this many seconds; 0 never warns. Default: 0";
constexpr std::string_view kHelpFlagHelp = "Print help";
constexpr std::string_view kVersionFlagHelp = "Print version";
constexpr std::string_view kHelpCommandHelp = "Print help for the subcommand";

constexpr std::string_view kConnect = "connect";
constexpr std::string_view kListSinks = "list-sinks";
constexpr std::string_view kHelp = "help";

// "--channels": a decimal number 0 to 255 with an optional "+".
std::expected<std::uint8_t, util::DecimalFault> parse_channels(std::string_view text) {
    return util::parse_decimal<std::uint8_t>(text, util::PlusSign::allowed);
}

// Follows CLI11's validator convention: an empty string accepts the text, and any other string is
// the error shown after the option's name.
std::string channels_check(const std::string& value) {
    if (parse_channels(value)) return {};
    return fmt::format("invalid value '{}': expected a whole number from 0 to 255", value);
}

std::string dscp_check(const std::string& value) {
    if (net::parse_dscp(value)) return {};
    return fmt::format("invalid value '{}': expected {}", value, net::kDscpForms);
}

// "--metrics": refused at once when it is an IPv6 address the HTTP server here cannot listen on.
util::Result<net::HostPort> parse_metrics(std::string_view text) {
    // IPv6 support is asked of the metrics server at run time, so the same text can be accepted on
    // one host and refused on another.
    return parse_metrics_address(text, metrics::Metrics::ipv6_available() ? MetricsIpv6::available
                                                                          : MetricsIpv6::unavailable);
}

std::string metrics_check(const std::string& value) {
    auto parsed = parse_metrics(value);
    // The joined error becomes the whole message, which is why this row sets whole_message.
    return parsed ? std::string{} : parsed.error().joined();
}

// "--silence-warn": whole seconds, 0 to a day.
std::optional<std::uint32_t> parse_silence_warn(std::string_view text) {
    const auto seconds = util::parse_decimal<std::uint32_t>(text);
    // Both a text that does not parse and a number above kMaxSilenceWarnSeconds become nullopt, so
    // the check and the store agree on what is valid.
    if (!seconds || *seconds > kMaxSilenceWarnSeconds) return std::nullopt;
    return *seconds;
}

std::string silence_warn_check(const std::string& value) {
    if (parse_silence_warn(value)) return {};
    return fmt::format("invalid value '{}': expected a whole number of seconds from 0 to {}", value,
                       kMaxSilenceWarnSeconds);
}

// One option of `connect`, all that the parser, the help page and the "--x=" handling know of
// it. A value option is parsed as text; `check` refuses a text with the message CLI11 shows
// after the option's name (empty: accepted), or, with `whole_message`, with a message that names
// the option itself, shown as it is once CLI11 has parsed the line; `store` puts an accepted text
// into Connect. A flag sets a bool of Connect directly.
struct ConnectOption {
    std::string_view names{};  // CLI11's form: "--name", or "-v,--verbose" with a short name first
    std::string_view value{};  // the value's name in help and usage, e.g. "CHANNELS"; empty for a flag
    std::string_view help{};
    bool required = false;
    std::string (*check)(const std::string& text) = nullptr;
    bool whole_message = false;
    void (*store)(Connect& connect, std::string&& text) = nullptr;
    bool Connect::*flag = nullptr;

    [[nodiscard]] constexpr bool takes_value() const { return !value.empty(); }
    // For "-v,--verbose" this gives "--verbose". well_formed requires a "--" in every row, so find
    // never returns npos here.
    [[nodiscard]] constexpr std::string_view long_name() const { return names.substr(names.find("--")); }
    [[nodiscard]] constexpr std::string_view short_name() const {
        const std::size_t comma = names.find(',');
        // "-v,--verbose" gives "-v", and "--name" gives an empty view, which help_left treats as
        // having no short name.
        return comma == std::string_view::npos ? std::string_view{} : names.substr(0, comma);
    }
    // A value option stores its text, a flag sets its bool; nothing else is asked of either.
    [[nodiscard]] constexpr bool well_formed() const {
        if (names.find("--") == std::string_view::npos || help.empty()) return false;
        if (whole_message && check == nullptr) return false;
        // A value option has a store and no flag. A flag has a bool, no store and no check, and
        // cannot be required, because the parser only binds it to that bool.
        return takes_value() ? store != nullptr && flag == nullptr
                             : flag != nullptr && store == nullptr && check == nullptr && !required;
    }
};

// In the order of the help page. A new option is a row here and its field in Connect.
constexpr ConnectOption kConnectOptions[] = {
    {.names = "--channels", .value = "CHANNELS", .help = kChannelsHelp, .required = true, .check = channels_check,
     .store = [](Connect& c, std::string&& text) { c.channels = *parse_channels(text); }},  // checked already
    {.names = "--name", .value = "NAME", .help = kNameHelp,
     .store = [](Connect& c, std::string&& text) { c.name = std::move(text); }},
    {.names = "--sink-name", .value = "SINK_NAME", .help = kSinkNameHelp,
     .store = [](Connect& c, std::string&& text) { c.sink_name = std::move(text); }},
    {.names = "--no-sink", .help = kNoSinkHelp, .flag = &Connect::no_sink},
    {.names = "--dscp", .value = "DSCP", .help = kDscpHelp, .check = dscp_check,
     .store = [](Connect& c, std::string&& text) { c.dscp = net::parse_dscp(text); }},  // checked already
    {.names = "--metrics", .value = "[HOST:]PORT", .help = kMetricsHelp, .check = metrics_check, .whole_message = true,
     .store = [](Connect& c, std::string&& text) { c.metrics = *parse_metrics(text); }},  // checked already
    {.names = "--silence-warn", .value = "SECONDS", .help = kSilenceWarnHelp, .check = silence_warn_check,
     .store = [](Connect& c, std::string&& text) { c.silence_warn = *parse_silence_warn(text); }},  // checked already
    {.names = "-v,--verbose", .help = kVerboseHelp, .flag = &Connect::verbose},
};
// Runs at compile time, so a row that breaks well_formed stops the build instead of failing at
// parse time.
static_assert(std::ranges::all_of(kConnectOptions, &ConnectOption::well_formed));

struct Entry {
    std::string left;
    std::string_view right;
};

struct HelpPage {
    std::string_view about;
    std::string usage;  // after "Usage: "
    std::vector<Entry> commands;
    std::vector<Entry> arguments;
    std::vector<Entry> options;
};

// A section with no entries prints nothing, not even its title.
void render_section(std::string& out, std::string_view title, const std::vector<Entry>& entries) {
    if (entries.empty()) return;
    std::size_t width = 0;
    // The left column is padded to its longest entry. For the top-level commands, "list-sinks"
    // gives a width of 10, so "help" is padded with six spaces before the two-space gap.
    for (const Entry& e : entries) width = std::max(width, e.left.size());
    out += fmt::format("\n{}:\n", title);
    for (const Entry& e : entries) out += fmt::format("  {:<{}}  {}\n", e.left, width, e.right);
}

std::string render(const HelpPage& page) {
    std::string out = fmt::format("{}\n\nUsage: {}\n", page.about, page.usage);
    render_section(out, "Commands", page.commands);
    render_section(out, "Arguments", page.arguments);
    render_section(out, "Options", page.options);
    return out;
}

std::string connect_usage(std::string_view prog) {
    std::string usage = fmt::format("{} {} [OPTIONS]", prog, kConnect);
    for (const ConnectOption& o : kConnectOptions) {
        // Each required option appears in the usage line. With the table as it is, the line reads
        // "PROG connect [OPTIONS] --channels <CHANNELS> <SERVER>".
        if (o.required) usage += fmt::format(" {} <{}>", o.long_name(), o.value);
    }
    return usage + " <SERVER>";
}

// "-v, --verbose" or "    --name <NAME>": long names line up whether a short one is there or not.
std::string help_left(const ConnectOption& o) {
    const std::string_view short_name = o.short_name();
    // The four spaces match the width of "-v, ", so long names line up in one column.
    std::string left = short_name.empty() ? fmt::format("    {}", o.long_name())
                                          : fmt::format("{}, {}", short_name, o.long_name());
    if (o.takes_value()) left += fmt::format(" <{}>", o.value);
    return left;
}

std::string usage_of(std::string_view prog, std::string_view command) {
    if (command == kConnect) return connect_usage(prog);
    if (command == kListSinks) return fmt::format("{} {}", prog, kListSinks);
    if (command == kHelp) return fmt::format("{} {} [COMMAND]", prog, kHelp);
    // Any other command, including the empty one, gets the top-level usage line.
    return fmt::format("{} <COMMAND>", prog);
}

// `command` empty: the top level.
std::string help_text(std::string_view prog, std::string_view command) {
    HelpPage page;
    page.usage = usage_of(prog, command);
    if (command == kConnect) {
        page.about = kConnectAbout;
        page.arguments = {{"<SERVER>", kServerHelp}};
        for (const ConnectOption& o : kConnectOptions) page.options.push_back({help_left(o), o.help});
        // --help is not a table row, so it is appended after the table's options.
        page.options.push_back({"-h, --help", kHelpFlagHelp});
    } else if (command == kListSinks) {
        page.about = kListSinksAbout;
        page.options = {{"-h, --help", kHelpFlagHelp}};
    } else if (command == kHelp) {
        page.about = kHelpAbout;
        page.arguments = {{"[COMMAND]", kHelpCommandHelp}};
        page.options = {{"-h, --help", kHelpFlagHelp}};
    } else {
        page.about = kAbout;
        page.commands = {
            {std::string(kConnect), kConnectAbout},
            {std::string(kListSinks), kListSinksAbout},
            {std::string(kHelp), kHelpAbout},
        };
        page.options = {{"-h, --help", kHelpFlagHelp}, {"-V, --version", kVersionFlagHelp}};
    }
    return render(page);
}

int usage_error(std::ostream& err, std::string_view prog, std::string_view command, std::string_view message) {
    err << fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                       usage_of(prog, command));
    err.flush();
    // Status 2 marks every usage error, the same status as the empty command line.
    return 2;
}

std::string file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // An empty base name, such as from an empty argument list or a path ending in '/', falls back
    // to kProgramName.
    if (name.empty()) name = kProgramName;
    return util::decode_lossy(name);
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& argv, std::ostream& out,
                                                std::ostream& err) {
    const std::string prog = file_name(argv.empty() ? std::string_view{} : std::string_view(argv.front()));

    // Only the program name, or nothing at all: the top-level help goes to the error stream with
    // status 2.
    if (argv.size() <= 1) {
        // A subcommand is required; an empty command line shows what there is.
        err << help_text(prog, {});
        err.flush();
        return ParseExit{2};
    }
    std::string_view context;  // the subcommand the arguments belong to, for the usage line
    // context names the subcommand only when the first argument is exactly one of the three.
    // Otherwise it stays empty and errors show the top-level usage.
    if (argv[1] == kConnect || argv[1] == kListSinks || argv[1] == kHelp) context = argv[1];
    for (std::size_t i = 1; i < argv.size(); ++i) {
        // Every argument after the program name is checked before CLI11 sees any of them. The
        // reported index counts from the program name as 0.
        if (!util::is_valid_utf8(argv[i])) {
            return ParseExit{usage_error(err, prog, context,
                                         fmt::format("invalid UTF-8 was detected in argument {}: {}", i,
                                                     util::quoted(util::decode_lossy(argv[i]))))};
        }
    }

    if (context.empty()) {
        const std::string_view first = argv[1];
        // Without a known subcommand, only the help and version flags may come first. "-x" is
        // reported as an unexpected argument and "foo" as an unrecognized subcommand.
        if (first != "-h" && first != "--help" && first != "-V" && first != "--version") {
            return ParseExit{usage_error(err, prog, context,
                                         first.starts_with('-')
                                             ? fmt::format("unexpected argument '{}' found", first)
                                             : fmt::format("unrecognized subcommand '{}'", first))};
        }
    }

    CLI::App app{std::string(kAbout), prog};
    app.set_help_flag("-h,--help", std::string(kHelpFlagHelp));
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion), std::string(kVersionFlagHelp));
    app.require_subcommand(1);

    Connect connect;
    CLI::App* connect_cmd = app.add_subcommand(std::string(kConnect), std::string(kConnectAbout));
    connect_cmd->add_option("SERVER", connect.server, std::string(kServerHelp))->required();
    // The value options' texts as given, and their CLI11 options, by their place in the table.
    constexpr std::size_t kOptionCount = std::size(kConnectOptions);
    std::array<std::string, kOptionCount> texts;
    std::array<CLI::Option*, kOptionCount> value_opts{};
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const ConnectOption& o = kConnectOptions[i];
        if (!o.takes_value()) {
            // A flag writes straight into Connect through the member pointer. Only value options
            // go through texts.
            connect_cmd->add_flag(std::string(o.names), connect.*o.flag, std::string(o.help));
            continue;
        }
        // Every value option is bound to a plain string. Conversion into Connect waits for store,
        // after every check has passed.
        CLI::Option* opt = connect_cmd->add_option(std::string(o.names), texts[i], std::string(o.help))
                               ->type_name(std::string(o.value));
        if (o.required) opt->required();
        // Checks marked whole_message are not given to CLI11, because their messages name the
        // option themselves. They run after parsing.
        if (o.check != nullptr && !o.whole_message) opt->check(CLI::Validator(o.check, std::string(o.value)));
        // Entries stay null for flags, which the loops after parsing use to skip them.
        value_opts[i] = opt;
    }

    CLI::App* list_cmd = app.add_subcommand(std::string(kListSinks), std::string(kListSinksAbout));

    std::string help_target;
    CLI::App* help_cmd = app.add_subcommand(std::string(kHelp), std::string(kHelpAbout));
    help_cmd->add_option("COMMAND", help_target, std::string(kHelpCommandHelp));

    // The subcommand that was reached, for help pages and usage lines.
    const auto reached = [&]() -> std::string_view {
        const std::vector<CLI::App*> parsed = app.get_subcommands();
        // Falls back to context when CLI11 stopped before recording any subcommand.
        return parsed.empty() ? context : std::string_view(parsed.front()->get_name());
    };

    // CLI11 takes the arguments reversed. It would read "--name=" as a missing value; an empty
    // value is a value, so such an argument is handed over as "--name" and "".
    std::vector<std::string> args;
    // argv holds at least two entries here, so i starts at a valid index and the loop stops before
    // index 0.
    for (std::size_t i = argv.size() - 1; i >= 1; --i) {
        const std::string& a = argv[i];
        const std::size_t eq = a.find('=');
        // Only an argument with '=' whose part before it is exactly a table long name is treated
        // specially. "--name=box" matches, while "-v=x" or "--nam=x" pass through untouched.
        const auto option = eq == std::string::npos ? std::end(kConnectOptions)
                                                    : std::ranges::find(kConnectOptions, std::string_view(a).substr(0, eq),
                                                                        &ConnectOption::long_name);
        if (option == std::end(kConnectOptions)) {
            args.push_back(a);
        } else if (!option->takes_value()) {
            // CLI11 would read "--verbose=false" as a flag set to false; flags take no value.
            return ParseExit{usage_error(err, prog, context,
                                         fmt::format("unexpected value '{}' for '{}' found", a.substr(eq + 1),
                                                     option->long_name()))};
        } else if (eq + 1 == a.size()) {
            // Because the list is reversed, the empty value goes in first so that CLI11 reads
            // "--name" and then "".
            args.emplace_back();
            args.emplace_back(option->long_name());
        } else {
            // A non-empty "--name=box" is left whole for CLI11 to split itself.
            args.push_back(a);
        }
    }
    try {
        app.parse(std::move(args));
    } catch (const CLI::CallForHelp&) {
        out << help_text(prog, reached());
        out.flush();
        return ParseExit{0};
    } catch (const CLI::CallForAllHelp&) {
        out << help_text(prog, reached());
        out.flush();
        return ParseExit{0};
    } catch (const CLI::CallForVersion&) {
        out << kProgramName << ' ' << kVersion << '\n';
        out.flush();
        return ParseExit{0};
    } catch (const CLI::ParseError& e) {
        // Validator refusals land here too, so a check's message gets the usage line of the
        // subcommand that was reached.
        return ParseExit{usage_error(err, prog, reached(), e.what())};
    }

    if (help_cmd->parsed()) {
        // A bare "help" gives the top-level page, since help_text treats an empty command as the
        // top level. An unknown target is a usage error under help's usage line.
        if (help_target.empty() || help_target == kConnect || help_target == kListSinks || help_target == kHelp) {
            out << help_text(prog, help_target);
            out.flush();
            return ParseExit{0};
        }
        return ParseExit{usage_error(err, prog, kHelp, fmt::format("unrecognized subcommand '{}'", help_target))};
    }
    // list-sinks takes no options, so no table work is needed.
    if (list_cmd->parsed()) return Cli{ListSinks{}};

    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const ConnectOption& o = kConnectOptions[i];
        // Only options that actually appeared on the line are checked. The message a check returns
        // is shown unchanged.
        if (!o.whole_message || value_opts[i] == nullptr || value_opts[i]->count() == 0) continue;
        if (std::string message = o.check(texts[i]); !message.empty()) {
            return ParseExit{usage_error(err, prog, kConnect, message)};
        }
    }
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        // Runs only after every check has passed, so each store's dereference of a parse result
        // rests on a text already accepted, and options left out keep Connect's defaults.
        if (value_opts[i] != nullptr && value_opts[i]->count() > 0) kConnectOptions[i].store(connect, std::move(texts[i]));
    }
    return Cli{std::move(connect)};
}

}  // namespace velmor::app
