/*
 * Tests the broadcaster's command-line handling, in two layers. `parse_command_line` turns argv
 * into either a `Cli` holding a `Connect` or `ListSinks` command, or a `ParseExit` with an exit
 * status. `connect_options` then turns a parsed `Connect` into run options, calling a host-name
 * supplier only when it needs one. The `parse` helper feeds each argument list through the parser
 * with a fixed argv[0] and captures standard output and standard error as strings. Table-driven
 * tests then check the exit status and the text on each stream, the exact help layout, the parsed
 * field values, and how often the host name is looked up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "main/cli.hpp"
#include "main/commands.hpp"
#include "metrics/metrics.hpp"

namespace velmor::app {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The outcome of one parse: `result` holds the `Cli` on success or the `ParseExit` whose status
// the caller exits with, and `out`/`err` hold everything the parser wrote to each stream.
struct Parsed {
    std::variant<Cli, ParseExit> result;
    std::string out;
    std::string err;
};

// Prepends an absolute program path as argv[0] so that every case sees the same usage name,
// "velmor-broadcaster", taken from the path's last component. Fresh string streams per call keep
// one case's output from leaking into the next.
Parsed parse(const std::vector<std::string>& given) {
    std::vector<std::string> args{"/usr/local/bin/velmor-broadcaster"};
    args.insert(args.end(), given.begin(), given.end());
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_command_line(args, out, err);
    return {std::move(result), out.str(), err.str()};
}

// One argument list that must end the program instead of running a command, with the status and
// the text each stream must carry.
struct ExitCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    const char* out;  // a part of standard output, or "" for none at all
    const char* err;  // a part of standard error, or "" for none at all
};

// Every case here must yield a `ParseExit`. Help and version requests exit 0 and write only to
// standard output. Usage errors exit 2 and write only to standard error. A help flag wins over
// missing required arguments, as "connect -h" shows. "--version" exists only at the top level.
TEST(CliTest, HelpVersionAndUsageErrors) {
    const ExitCase cases[] = {
        {"no arguments", {}, 2, "", "Usage: velmor-broadcaster <COMMAND>\n"},
        {"help", {"--help"}, 0, "Commands:\n  connect     Create a PipeWire null-sink", ""},
        {"short help", {"-h"}, 0, "  -V, --version  Print version\n", ""},
        {"version", {"--version"}, 0, "velmor-broadcaster 0.1.0\n", ""},
        {"short version", {"-V"}, 0, "velmor-broadcaster 0.1.0\n", ""},
        {"connect help", {"connect", "--help"}, 0, "Usage: velmor-broadcaster connect [OPTIONS] --channels <CHANNELS> <SERVER>", ""},
        {"connect help beats missing arguments", {"connect", "-h"}, 0, "--sink-name <SINK_NAME>", ""},
        {"list-sinks help", {"list-sinks", "--help"}, 0, "List PipeWire sinks on this host (diagnostic)\n", ""},
        {"help subcommand", {"help"}, 0, "Usage: velmor-broadcaster <COMMAND>", ""},
        {"help of connect", {"help", "connect"}, 0, "  <SERVER>  Mixer host:port (e.g. `", ""},
        {"help of an unknown command", {"help", "bogus"}, 2, "", "unrecognized subcommand 'bogus'"},
        {"version is top-level only", {"connect", "-V"}, 2, "", "Usage: velmor-broadcaster connect"},
        {"version not on list-sinks", {"list-sinks", "--version"}, 2, "", "--version"},
        {"unknown subcommand", {"bogus"}, 2, "", "unrecognized subcommand 'bogus'"},
        {"unknown option", {"--bogus"}, 2, "", "unexpected argument '--bogus'"},
        {"missing server", {"connect", "--channels", "2"}, 2, "", "SERVER is required"},
        {"missing channels", {"connect", "mixer:5005"}, 2, "", "--channels is required"},
        {"channels 256", {"connect", "m:5005", "--channels", "256"}, 2, "", "invalid value '256'"},
        {"channels -1", {"connect", "m:5005", "--channels", "-1"}, 2, "", "Usage:"},
        {"channels two", {"connect", "m:5005", "--channels", "two"}, 2, "", "invalid value 'two'"},
        {"channels hex", {"connect", "m:5005", "--channels", "0x2"}, 2, "", "invalid value '0x2'"},
        {"channels blank", {"connect", "m:5005", "--channels", " 2"}, 2, "", "invalid value ' 2'"},
        {"channels lone plus", {"connect", "m:5005", "--channels", "+"}, 2, "", "invalid value '+'"},
        {"channels two signs", {"connect", "m:5005", "--channels", "++2"}, 2, "", "invalid value '++2'"},
        {"channels 1000", {"connect", "m:5005", "--channels", "1000"}, 2, "", "invalid value '1000'"},
        {"channels huge", {"connect", "m:5005", "--channels", "99999999999999999999"}, 2, "", "invalid value"},
        {"option without value", {"connect", "m:5005", "--channels", "2", "--name"}, 2, "", "--name"},
        {"unknown connect option", {"connect", "m:5005", "--channels", "2", "--bogus"}, 2, "", "--bogus"},
        {"flag with a value", {"connect", "m:5005", "--channels", "2", "--verbose=false"}, 2, "", "'false' for '--verbose'"},
        {"other flag with a value", {"connect", "m:5005", "--channels", "2", "--no-sink="}, 2, "", "'' for '--no-sink'"},
        {"channels empty", {"connect", "m:5005", "--channels="}, 2, "", "invalid value ''"},
        {"repeated option", {"connect", "m:5005", "--channels", "2", "--channels", "3"}, 2, "", "--channels"},
        {"dscp 64", {"connect", "m:5005", "--channels", "2", "--dscp", "64"}, 2, "", "invalid value '64'"},
        {"dscp no such class", {"connect", "m:5005", "--channels", "2", "--dscp", "AF44"}, 2, "", "invalid value 'AF44'"},
        {"dscp negative", {"connect", "m:5005", "--channels", "2", "--dscp=-1"}, 2, "", "invalid value '-1'"},
        {"dscp empty", {"connect", "m:5005", "--channels", "2", "--dscp="}, 2, "", "invalid value ''"},
        {"dscp forms named", {"connect", "m:5005", "--channels", "2", "--dscp", "x"}, 2, "",
         "expected a number from 0 to 63 or a class name (CS0-CS7, AF11-AF43, EF, VA, LE)"},
        {"dscp without value", {"connect", "m:5005", "--channels", "2", "--dscp"}, 2, "", "--dscp"},
        // The --metrics value's own message names the option and the value.
        {"metrics garbage", {"connect", "m:5005", "--channels", "2", "--metrics", "garbage"}, 2, "",
         "error: invalid value 'garbage' for '--metrics': missing port"},
        {"metrics port 0", {"connect", "m:5005", "--channels", "2", "--metrics=0"}, 2, "",
         "error: invalid value '0' for '--metrics': invalid port \"0\""},
        {"metrics host name", {"connect", "m:5005", "--channels", "2", "--metrics", "localhost:9100"}, 2, "",
         "error: invalid value 'localhost:9100' for '--metrics': \"localhost\" is not an IPv4 or IPv6 address"},
        {"metrics empty", {"connect", "m:5005", "--channels", "2", "--metrics="}, 2, "",
         "error: invalid value '' for '--metrics': expected PORT or HOST:PORT"},
        {"metrics without value", {"connect", "m:5005", "--channels", "2", "--metrics"}, 2, "", "--metrics"},
        {"metrics after a missing server", {"connect", "--channels", "2", "--metrics", "x"}, 2, "", "SERVER is required"},
        {"silence-warn above a day", {"connect", "m:5005", "--channels", "2", "--silence-warn", "86401"}, 2, "",
         "error: --silence-warn: invalid value '86401': expected a whole number of seconds from 0 to 86400"},
        {"silence-warn negative", {"connect", "m:5005", "--channels", "2", "--silence-warn=-1"}, 2, "",
         "invalid value '-1'"},
        {"silence-warn fraction", {"connect", "m:5005", "--channels", "2", "--silence-warn", "2.5"}, 2, "",
         "invalid value '2.5'"},
        {"silence-warn with a unit", {"connect", "m:5005", "--channels", "2", "--silence-warn", "5s"}, 2, "",
         "invalid value '5s'"},
        {"silence-warn empty", {"connect", "m:5005", "--channels", "2", "--silence-warn="}, 2, "", "invalid value ''"},
        {"two servers", {"connect", "a:1", "b:2", "--channels", "2"}, 2, "", "b:2"},
        {"list-sinks takes no arguments", {"list-sinks", "extra"}, 2, "", "extra"},
        {"two subcommands", {"connect", "m:5005", "--channels", "2", "list-sinks"}, 2, "", "list-sinks"},
        {"invalid UTF-8", {"connect", "m:5005", "--channels", "2", "--name", "bad\xFF"}, 2, "", "invalid UTF-8"},
        {"invalid UTF-8 first", {"\xC3"}, 2, "", "invalid UTF-8"},
    };
    // Each case runs through the same checks; SCOPED_TRACE puts the label in any failure message
    // so the failing row is identifiable.
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Parsed p = parse(c.args);
        // A successful parse here leaves this null, and the ASSERT stops the row before `exit` is
        // dereferenced.
        const auto* exit = std::get_if<ParseExit>(&p.result);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, c.status);
        // An empty expectation means the stream must be entirely empty, not merely contain "",
        // which HasSubstr would accept for any text.
        if (*c.out == '\0') {
            EXPECT_THAT(p.out, IsEmpty());
        } else {
            EXPECT_THAT(p.out, HasSubstr(c.out));
        }
        if (*c.err == '\0') {
            EXPECT_THAT(p.err, IsEmpty());
        } else {
            EXPECT_THAT(p.err, HasSubstr(c.err));
        }
        // Every usage error with arguments must open with "error: " and end with a usage line for
        // the program. The "no arguments" row is left out of this check; its standard error is
        // only required to contain the top-level usage line.
        if (c.status == 2 && !c.args.empty()) {
            EXPECT_THAT(p.err, StartsWith("error: "));
            EXPECT_THAT(p.err, HasSubstr("\nUsage: velmor-broadcaster"));
        }
    }
}

// Fixes the exact top-level help text, and the order of the connect help's description, argument
// and option lines, including their column alignment.
TEST(CliTest, HelpShowsEveryTextInOrder) {
    const Parsed top = parse({"--help"});
    EXPECT_EQ(top.out,
              "Sends local audio to velmor-mixer via a PipeWire null-sink + JACK\n"
              "\n"
              "Usage: velmor-broadcaster <COMMAND>\n"
              "\n"
              "Commands:\n"
              "  connect     Create a PipeWire null-sink, capture it via JACK, and stream to the mixer\n"
              "  list-sinks  List PipeWire sinks on this host (diagnostic)\n"
              "  help        Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "  -h, --help     Print help\n"
              "  -V, --version  Print version\n");
    // The connect help is checked line by line rather than as a whole. Text between the listed
    // lines, such as section headings, is therefore not pinned.
    const Parsed connect = parse({"connect", "--help"});
    const std::string texts[] = {
        "Create a PipeWire null-sink, capture it via JACK, and stream to the mixer\n",
        "  <SERVER>  Mixer host:port (e.g. `studio-mixer.local:5005`)\n",
        "      --channels <CHANNELS>     Number of mono channels to broadcast. Must match the server-side allow-list "
        "entry for `--name`\n",
        "      --name <NAME>             Sender name. Must match a `[[ingest.sender]]` entry on the server. Defaults to "
        "hostname\n",
        "      --sink-name <SINK_NAME>   Override the null-sink name (what shows up in PulseAudio / PipeWire). Defaults "
        "to the sender name\n",
        "      --no-sink                 Skip creating the PipeWire null-sink. Useful when the sink is already managed "
        "externally\n",
        "      --dscp <DSCP>             Mark every datagram for QoS with this DSCP: 0 to 63 or a class name such as EF, "
        "CS4 or AF41. Default: unmarked\n",
        "      --metrics <[HOST:]PORT>   Serve Prometheus metrics at http://HOST:PORT/metrics; a bare PORT listens on "
        "127.0.0.1 only. Default: off\n",
        "      --silence-warn <SECONDS>  Warn when every channel has stayed below -60 dBFS for this many seconds; 0 never "
        "warns. Default: 0\n",
        "  -v, --verbose                 Log per-second packet/drop counters\n",
        "  -h, --help                    Print help\n",
    };
    // Start offset for the next search. Each text must appear after the end of the previous one,
    // so a missing or reordered line fails with that line in the trace.
    std::size_t at = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::size_t found = connect.out.find(text, at);
        ASSERT_NE(found, std::string::npos);
        // For example, if the first text is found at offset 0 and is 75 characters long, the
        // search for the second text starts at offset 75.
        at = found + text.size();
    }
}

// With argv[0] given as "./renamed-tool", the usage shows only "renamed-tool". The directory part
// is stripped, and the name is not fixed to the default program name.
TEST(CliTest, UsageNamesTheProgramByItsFileName) {
    std::ostringstream out;
    std::ostringstream err;
    auto r = parse_command_line({"./renamed-tool", "--help"}, out, err);
    EXPECT_THAT(out.str(), HasSubstr("Usage: renamed-tool <COMMAND>"));
}

// A successful `connect` parse and the `Connect` it must produce. The cases fill the `Connect`
// aggregate in the order server, channels, name, sink_name, no_sink, verbose, dscp, metrics,
// silence_warn.
struct ConnectCase {
    const char* label;
    std::vector<std::string> args;
    Connect expected;
};

// The parser reads values as given: "007" becomes 7, "+12" becomes 12, and 0 channels passes
// (`connect_options` rejects it later). An empty name is a name rather than an absent one, and
// surrounding spaces are kept. DSCP class names match in any case ("ef" gives 46, "CS4" gives 32).
// A bare metrics port binds to 127.0.0.1.
TEST(CliTest, ConnectValues) {
    const ConnectCase cases[] = {
        {"minimal", {"connect", "mixer:5005", "--channels", "2"}, {"mixer:5005", 2, {}, {}, false, false, {}, {}, 0}},
        {"everything, options first",
         {"connect", "--no-sink", "-v", "--name", "studio a", "--sink-name", "Sink \"1\"", "--channels", "255", "m:1"},
         {"m:1", 255, "studio a", "Sink \"1\"", true, true, {}, {}, 0}},
        {"long verbose and equals form", {"connect", "m:1", "--channels=007", "--verbose", "--name=x"},
         {"m:1", 7, "x", {}, false, true, {}, {}, 0}},
        {"channels 0 passes the parser", {"connect", "m:1", "--channels", "0"}, {"m:1", 0, {}, {}, false, false, {}, {}, 0}},
        {"channels with a plus", {"connect", "m:1", "--channels", "+12"}, {"m:1", 12, {}, {}, false, false, {}, {}, 0}},
        {"empty name is a name", {"connect", "m:1", "--channels", "1", "--name", ""}, {"m:1", 1, "", {}, false, false, {}, {}, 0}},
        {"empty name, equals form", {"connect", "m:1", "--channels", "1", "--name="}, {"m:1", 1, "", {}, false, false, {}, {}, 0}},
        {"empty sink name, equals form", {"connect", "m:1", "--channels", "1", "--sink-name="},
         {"m:1", 1, {}, "", false, false, {}, {}, 0}},
        {"values are not trimmed", {"connect", " m:1 ", "--channels", "1", "--sink-name", " s "},
         {" m:1 ", 1, {}, " s ", false, false, {}, {}, 0}},
        {"dscp as a class name, any case", {"connect", "m:1", "--channels", "1", "--dscp", "ef"},
         {"m:1", 1, {}, {}, false, false, 46, {}, 0}},
        {"dscp as a number", {"connect", "m:1", "--channels", "1", "--dscp", "34"}, {"m:1", 1, {}, {}, false, false, 34, {}, 0}},
        {"dscp 0 is a marking too", {"connect", "m:1", "--channels", "1", "--dscp=0"}, {"m:1", 1, {}, {}, false, false, 0, {}, 0}},
        {"dscp equals form", {"connect", "m:1", "--channels", "1", "--dscp=CS4"}, {"m:1", 1, {}, {}, false, false, 32, {}, 0}},
        {"metrics on a bare port: this machine only", {"connect", "m:1", "--channels", "1", "--metrics", "9100"},
         {"m:1", 1, {}, {}, false, false, {}, net::HostPort{"127.0.0.1", 9100}, 0}},
        {"metrics on every interface", {"connect", "m:1", "--channels", "1", "--metrics=0.0.0.0:9200"},
         {"m:1", 1, {}, {}, false, false, {}, net::HostPort{"0.0.0.0", 9200}, 0}},
        {"silence warning", {"connect", "m:1", "--channels", "1", "--silence-warn", "300"},
         {"m:1", 1, {}, {}, false, false, {}, {}, 300}},
        {"silence warning at its bounds", {"connect", "m:1", "--channels", "1", "--silence-warn=86400"},
         {"m:1", 1, {}, {}, false, false, {}, {}, 86400}},
        {"silence warning off", {"connect", "m:1", "--channels", "1", "--silence-warn", "0"},
         {"m:1", 1, {}, {}, false, false, {}, {}, 0}},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Parsed p = parse(c.args);
        const auto* cli = std::get_if<Cli>(&p.result);
        // On an unexpected `ParseExit`, the parser's error text is printed with the failure.
        ASSERT_NE(cli, nullptr) << p.err;
        const auto* connect = std::get_if<Connect>(&cli->command);
        ASSERT_NE(connect, nullptr);
        EXPECT_EQ(connect->server, c.expected.server);
        EXPECT_EQ(connect->channels, c.expected.channels);
        EXPECT_EQ(connect->name, c.expected.name);
        EXPECT_EQ(connect->sink_name, c.expected.sink_name);
        EXPECT_EQ(connect->no_sink, c.expected.no_sink);
        EXPECT_EQ(connect->verbose, c.expected.verbose);
        EXPECT_EQ(connect->dscp, c.expected.dscp);
        // The presence of a metrics address is compared first, so the fields below are read only
        // when both sides have one.
        ASSERT_EQ(connect->metrics.has_value(), c.expected.metrics.has_value());
        if (c.expected.metrics) {
            EXPECT_EQ(connect->metrics->host, c.expected.metrics->host);
            EXPECT_EQ(connect->metrics->port, c.expected.metrics->port);
        }
        EXPECT_EQ(connect->silence_warn, c.expected.silence_warn);
        // A successful parse writes nothing to either stream.
        EXPECT_THAT(p.out, IsEmpty());
        EXPECT_THAT(p.err, IsEmpty());
    }
    // list-sinks with no arguments parses to the `ListSinks` command.
    const Parsed list = parse({"list-sinks"});
    const auto* cli = std::get_if<Cli>(&list.result);
    ASSERT_NE(cli, nullptr);
    EXPECT_TRUE(std::holds_alternative<ListSinks>(cli->command));
}

// Debian's HTTP server (civetweb) is built without IPv6: an address it can never listen on is a
// mistake of the command line, found before anything starts.
TEST(CliTest, MetricsOnIpv6OnlyWhereTheHttpServerHasIt) {
    // The bracketed IPv6 form. Its outcome depends on whether the metrics HTTP server on this
    // build can listen on IPv6.
    const Parsed p = parse({"connect", "m:1", "--channels", "1", "--metrics", "[::1]:9100"});
    // When it can, the host is stored without its brackets as "::1". When it cannot, the address
    // is refused at parse time with status 2 and a message naming the option and the value.
    if (metrics::Metrics::ipv6_available()) {
        const auto* cli = std::get_if<Cli>(&p.result);
        ASSERT_NE(cli, nullptr) << p.err;
        EXPECT_EQ(std::get<Connect>(cli->command).metrics->host, "::1");
    } else {
        const auto* exit = std::get_if<ParseExit>(&p.result);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 2);
        EXPECT_THAT(p.err, StartsWith("error: invalid value '[::1]:9100' for '--metrics': the HTTP server on this "
                                      "system cannot listen on IPv6"));
    }
}

// Checks that `connect_options` rejects 0 channels with its own message before calling the
// host-name supplier. It then checks which values the sender and sink names fall back to, and how
// many lookups each case costs.
TEST(ConnectOptionsTest, ZeroChannelsIsRejectedBeforeTheNameIsLookedUp) {
    // Counts calls to the supplier, so each case can assert how often the host name was looked up.
    int lookups = 0;
    const auto host = [&] {
        ++lookups;
        return std::string("host-a");
    };
    // Channels 0 with no name: an error, and `lookups` must stay 0, so the channel check comes
    // before any name defaulting.
    const auto zero = connect_options(Connect{"m:1", 0, {}, {}, false, false, {}, {}, 0}, host);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().report(), "--channels must be ≥ 1");
    EXPECT_EQ(lookups, 0);

    // A valid `Connect` with the sender and sink names it must resolve to, and the exact number of
    // host-name lookups expected.
    struct Case {
        const char* label;
        Connect connect;
        const char* sender;
        const char* sink;
        int lookups;
    };
    // For example, "--sink-name alone" resolves the sender to "host-a" with one lookup and keeps
    // "my sink" as the sink. "both from the host" also costs one lookup, though the host name
    // fills both names. "empty --name" counts as given: no lookup, and the sink defaults to "".
    const Case cases[] = {
        {"both from the host", {"m:1", 2, {}, {}, false, false, {}, {}, 0}, "host-a", "host-a", 1},
        {"--name", {"m:1", 2, "studio", {}, false, false, {}, {}, 0}, "studio", "studio", 0},
        {"empty --name", {"m:1", 2, "", {}, false, false, {}, {}, 0}, "", "", 0},
        {"--sink-name alone", {"m:1", 2, {}, "my sink", false, false, {}, {}, 0}, "host-a", "my sink", 1},
        {"both given", {"m:1", 2, "studio", "bus", true, true, {}, {}, 0}, "studio", "bus", 0},
        {"with a marking", {"m:1", 2, "studio", {}, false, false, 46, {}, 0}, "studio", "studio", 0},
        {"with metrics and a silence warning",
         {"m:1", 2, "studio", {}, false, false, {}, net::HostPort{"0.0.0.0", 9100}, 120}, "studio", "studio", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Reset per case, because the same counting lambda is shared by every row.
        lookups = 0;
        const auto options = connect_options(c.connect, host);
        ASSERT_TRUE(options.has_value());
        EXPECT_EQ(options->sender, c.sender);
        EXPECT_EQ(options->sink, c.sink);
        // All other fields pass through unchanged from the parsed `Connect`.
        EXPECT_EQ(options->server, c.connect.server);
        EXPECT_EQ(options->channels, c.connect.channels);
        EXPECT_EQ(options->no_sink, c.connect.no_sink);
        EXPECT_EQ(options->verbose, c.connect.verbose);
        EXPECT_EQ(options->dscp, c.connect.dscp);
        EXPECT_EQ(options->metrics.has_value(), c.connect.metrics.has_value());
        // Only the port is compared for metrics; the host is not checked here.
        if (options->metrics) {
            EXPECT_EQ(options->metrics->port, c.connect.metrics->port);
        }
        // The whole seconds from the command line become a `std::chrono::seconds`, with 0 staying
        // 0, which the connect help describes as never warning.
        EXPECT_EQ(options->silence_warn, std::chrono::seconds(c.connect.silence_warn));
        EXPECT_EQ(lookups, c.lookups);
    }
}

}  // namespace
}  // namespace velmor::app
