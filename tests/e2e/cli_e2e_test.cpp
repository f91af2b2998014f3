// The built velmor-broadcaster run as a user would, with a fake pactl (or none) alone on PATH,
// so that no test can reach a real sound server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_pactl.hpp"
#include "process.hpp"
#include "soundstack.hpp"

namespace velmor {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::ProcessResult;

using Env = std::map<std::string, std::optional<std::string>>;

// Each test gets a fresh fake pactl whose directory becomes the child's only PATH, so any pactl
// call lands in `fake_` and nothing reaches a real sound server.
class ProgramTest : public ::testing::Test {
protected:
    // PATH is the fake pactl's directory unless `env` says otherwise; HOSTNAME is fixed, the
    // log filter absent and colour off.
    ProcessResult run(const std::vector<std::string>& args, const Env& env = {}) {
        // The defaults below are applied first; the loop after them replaces any key the caller
        // gives, so a test can swap PATH for an empty directory or for another fake.
        test::ProcessOptions options;
        options.env = {{"PATH", fake_.dir().string()},
                       {"HOSTNAME", "e2e-host"},
                       {"VELMOR_LOG", std::nullopt},
                       {"VELMOR_LOG_STYLE", "never"}};
        for (const auto& [k, v] : env) options.env[k] = v;
        options.timeout = std::chrono::seconds(30);
        std::vector<std::string> argv{VELMOR_BROADCASTER_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = test::run_process(argv, options);
        // EXPECT rather than ASSERT: a timed-out run marks the test failed but its partial result
        // is still returned to the caller.
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // `connect` ends in an error from its run until the streaming run is built; the tests that
    // look past the validation step wait for it.
    static bool run_not_built(const ProcessResult& r) { return r.err.find("is not built yet") != std::string::npos; }

    // Records every invocation as a list of arguments. Tests that point PATH at a second FakePactl
    // leave this one's call list empty, which is why some of them check that it stayed empty.
    test::FakePactl fake_;
};

// One command line and what it must produce: the exit status, whether stdout and stderr are empty
// or not, and a piece of text that must appear in the stream that was used.
struct CliCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    bool stdout_used;
    bool stderr_used;
    const char* text;  // a part of the used stream
};

TEST_F(ProgramTest, ExitStatusesAndStreams) {
    // Status 2 is for whatever argument parsing rejects, including `connect -V`, which has no
    // version flag. Status 0 is for help and version output on stdout. Only "channels 0" gets
    // status 1: it parses, then fails the program's own check and prints "Error:".
    const CliCase cases[] = {
        {"no arguments: help on stderr", {}, 2, false, true, "Usage: velmor-broadcaster <COMMAND>"},
        {"--help", {"--help"}, 0, true, false, "  list-sinks  List PipeWire sinks on this host (diagnostic)\n"},
        {"-h", {"-h"}, 0, true, false, "Commands:"},
        {"--version", {"--version"}, 0, true, false, "velmor-broadcaster 0.1.0\n"},
        {"-V", {"-V"}, 0, true, false, "velmor-broadcaster 0.1.0\n"},
        {"help subcommand", {"help", "list-sinks"}, 0, true, false, "Usage: velmor-broadcaster list-sinks"},
        {"connect --help", {"connect", "--help"}, 0, true, false, "--channels <CHANNELS>"},
        {"list-sinks -h", {"list-sinks", "-h"}, 0, true, false, "Print help"},
        {"connect -V", {"connect", "-V"}, 2, false, true, "Usage: velmor-broadcaster connect"},
        {"missing server", {"connect", "--channels", "2"}, 2, false, true, "SERVER"},
        {"missing channels", {"connect", "m:5005"}, 2, false, true, "--channels"},
        {"channels 256", {"connect", "m:5005", "--channels", "256"}, 2, false, true, "256"},
        {"channels -1", {"connect", "m:5005", "--channels", "-1"}, 2, false, true, "Usage:"},
        {"channels two", {"connect", "m:5005", "--channels", "two"}, 2, false, true, "two"},
        {"dscp out of range", {"connect", "m:5005", "--channels", "2", "--dscp", "64"}, 2, false, true,
         "--dscp: invalid value '64'"},
        {"dscp no such class", {"connect", "m:5005", "--channels", "2", "--dscp", "AF5"}, 2, false, true, "'AF5'"},
        {"unknown subcommand", {"play"}, 2, false, true, "play"},
        {"list-sinks with an option", {"list-sinks", "--verbose"}, 2, false, true, "--verbose"},
        {"argument not UTF-8", {"connect", "m:5005", "--channels", "2", "--sink-name", "\xFF\xFE"}, 2, false, true,
         "invalid UTF-8"},
        {"channels 0", {"connect", "m:5005", "--channels", "0"}, 1, false, true, "Error: --channels must be ≥ 1\n"},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.label);
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.exit_code, c.status);
        // Both streams are checked in both directions, so a case that writes to the stream it
        // should leave empty fails, even when the expected text is present.
        EXPECT_EQ(!r.out.empty(), c.stdout_used) << r.out;
        EXPECT_EQ(!r.err.empty(), c.stderr_used) << r.err;
        EXPECT_THAT(c.stdout_used ? r.out : r.err, HasSubstr(c.text));
    }
    // Every case, including "channels 0" which gets past parsing, must end before the program
    // looks for pactl.
    EXPECT_THAT(fake_.calls(), IsEmpty()) << "no command line above may run pactl";
}

TEST_F(ProgramTest, ZeroChannelsIsRejectedBeforeAnything) {
    // load-module is given an answer so that, if the program did call pactl, the call would
    // succeed and be recorded; the empty call list is therefore meaningful.
    fake_.on("load-module", "7\n");
    // With --verbose added, stderr must still be exactly the one error line.
    const ProcessResult r = run({"connect", "127.0.0.1:5005", "--channels", "0", "--verbose"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: --channels must be ≥ 1\n");
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_THAT(fake_.calls(), IsEmpty());
}

TEST_F(ProgramTest, ListSinksPassesPactlOutputThrough) {
    // The second row holds a byte that is not valid UTF-8. The program must copy pactl's output
    // byte for byte and not re-encode it.
    const std::string table =
        "0\tstudio\tPipeWire\tfloat32le 2ch 48000Hz\tSUSPENDED\n"
        "1\tweird name \xFF\tPipeWire\ts16le 1ch 44100Hz\tRUNNING\n";
    fake_.on("list", table);
    const ProcessResult r = run({"list-sinks"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, table);
    EXPECT_THAT(r.err, IsEmpty());
    // Exactly one call, with the short listing's arguments.
    EXPECT_THAT(fake_.calls(), ElementsAre(ElementsAre("list", "sinks", "short")));
}

TEST_F(ProgramTest, ListSinksErrorReports) {
    const test::TempDir empty;
    // An empty directory as PATH means no pactl can be found. The error chain ends in the OS error
    // for a missing file.
    const ProcessResult missing = run({"list-sinks"}, {{"PATH", empty.path().string()}});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Error: running pactl list sinks short\n\nCaused by:\n    No such file or directory (os error 2)\n");
    EXPECT_THAT(missing.out, IsEmpty());

    // pactl prints to stderr and exits with status 1. Its stderr is passed through to the user
    // before the program's own error line.
    fake_.on("list", "", "Connection failure: Connection refused\n", 1);
    const ProcessResult failing = run({"list-sinks"});
    EXPECT_EQ(failing.exit_code, 1);
    // pactl's own message reaches the user first, then ours.
    EXPECT_EQ(failing.err, "Connection failure: Connection refused\nError: pactl exited exit status: 1\n");

    // Per the expected report, the fake ends by signal 15 here rather than exiting with a status.
    fake_.on("list", "", "", 0, 15);
    const ProcessResult killed = run({"list-sinks"});
    EXPECT_EQ(killed.exit_code, 1);
    EXPECT_EQ(killed.err, "Error: pactl exited signal: 15 (SIGTERM)\n");
}

TEST_F(ProgramTest, NoSinkRunsNoPactl) {
    // load-module is made available so that the empty call list at the end shows --no-sink skipped
    // pactl entirely, even though the run still ends with status 1 on the unresolvable port.
    fake_.on("load-module", "7\n");
    // A server text that cannot resolve ends the run early once it exists.
    const ProcessResult r = run({"connect", "127.0.0.1:no-such-port", "--channels", "2", "--no-sink"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: "));
    EXPECT_THAT(fake_.calls(), IsEmpty());
}

TEST_F(ProgramTest, IgnoresSigpipeButItsChildrenDoNot) {
    // A pactl that reports the ignored-signal masks of its parent (the program) and itself.
    const test::TempDir dir;
    {
        // The inner scope closes the stream, so the script is fully written before it is made
        // executable and run.
        std::ofstream script(dir.path() / "pactl");
        // grep is given two files, so each output line is "path:SigIgn:<tab>hex mask". The first
        // line is the parent (the program) and the second is the script itself.
        script << "#!/bin/sh\n/bin/grep '^SigIgn:' /proc/$PPID/status /proc/$$/status\n";
    }
    std::filesystem::permissions(dir.path() / "pactl", std::filesystem::perms::owner_all);
    const ProcessResult r = run({"list-sinks"}, {{"PATH", dir.path().string()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<bool> sigpipe_ignored;
    while (std::getline(lines, line)) {
        // The hex mask is the text after the last tab.
        const unsigned long long mask = std::stoull(line.substr(line.rfind('\t') + 1), nullptr, 16);
        // Signal n is bit n-1. For example, SIGPIPE is 13 on Linux, so this tests bit 12, the
        // value 0x1000.
        sigpipe_ignored.push_back((mask & (1ull << (SIGPIPE - 1))) != 0);
    }
    // The program ignores SIGPIPE, but the pactl it starts runs with SIGPIPE not ignored.
    EXPECT_EQ(sigpipe_ignored, (std::vector<bool>{true, false})) << r.out;
}

// The sink name is what must appear inside the quotes of `sink_name=`. `env` is added on top of
// the fixture's defaults, so HOSTNAME is "e2e-host" unless a case overrides it.
struct NameCase {
    const char* label;
    std::vector<std::string> args;
    Env env;
    std::string sink;
};

// The calls of `load-module` among those of the fake.
std::vector<std::vector<std::string>> loads_of(const test::FakePactl& fake) {
    // Keeps only non-empty calls whose first word is load-module, in the order they were made.
    std::vector<std::vector<std::string>> loads;
    for (const auto& call : fake.calls()) {
        if (!call.empty() && call[0] == "load-module") loads.push_back(call);
    }
    return loads;
}

TEST_F(ProgramTest, SinkNameReachesPactlQuotedAsOneArgument) {
    // Expected names: --sink-name wins over --name, and --name wins over HOSTNAME. Blanks, an
    // empty name and non-ASCII bytes must reach pactl unchanged as a single argument.
    const NameCase cases[] = {
        {"HOSTNAME", {}, {}, "e2e-host"},
        {"HOSTNAME keeps its blanks", {}, {{"HOSTNAME", "  studio pc "}}, "  studio pc "},
        {"--name wins over HOSTNAME", {"--name", "front of house"}, {}, "front of house"},
        {"empty --name", {"--name", ""}, {}, ""},
        {"--sink-name alone", {"--sink-name", "Bus B: \xC3\xA9"}, {}, "Bus B: \xC3\xA9"},
        {"--name and --sink-name", {"--name", "a", "--sink-name", "b"}, {}, "b"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A separate fake per case, so the calls of one case don't pile up into the next.
        test::FakePactl fake;
        fake.on("list", "");
        // list reports no sinks and load-module fails, so each run stops right after its one load
        // attempt, with the error checked below.
        fake.on("load-module", "", "Failure: Module initialization failed\n", 1);
        Env env = c.env;
        env["PATH"] = fake.dir().string();
        // Three channels, so the expected channel_map is aux0,aux1,aux2.
        std::vector<std::string> args{"connect", "127.0.0.1:5005", "--channels", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = run(args, env);
        // GTEST_SKIP ends the whole test, including the cases that have not run yet.
        if (run_not_built(r)) GTEST_SKIP() << "the streaming run does not load the sink yet";
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, EndsWith("Error: loading PipeWire null-sink\n\nCaused by:\n"
                                    "    pactl load-module failed: Failure: Module initialization failed\n"));
        // The sink carries the run's mark beside its description.
        EXPECT_THAT(loads_of(fake),
                    ElementsAre(ElementsAre("load-module", "module-null-sink", "sink_name=\"" + c.sink + "\"",
                                            "channels=3", "channel_map=aux0,aux1,aux2",
                                            ::testing::MatchesRegex("sink_properties='device\\.description=\"" +
                                                                    std::string(c.sink == "Bus B: \xC3\xA9" ? "Bus B: .+" : c.sink) +
                                                                    "\" velmor\\.broadcaster\\.pid=[0-9]+ "
                                                                    "velmor\\.broadcaster\\.start-time=[0-9]+ "
                                                                    "velmor\\.broadcaster\\.boot-id=[-0-9a-f]+'"))));
    }
}

// Before its load the run looks at the sinks of its name: one a killed run left behind goes
// first; one someone else made is neither doubled nor touched, and the run says what to do.
TEST_F(ProgramTest, ASinkOfTheNameIsUnloadedWhenLeftBehindAndRefusedWhenMadeElsewhere) {
    // As `pactl list sinks` prints them (shortened), in the C locale the program asks for.
    const std::string left_behind =
        "Sink #40\n\tState: SUSPENDED\n\tName: studio\n\tOwner Module: 536870920\n\tProperties:\n"
        "\t\tvelmor.broadcaster.pid = \"1\"\n\t\tvelmor.broadcaster.start-time = \"1\"\n"
        "\t\tvelmor.broadcaster.boot-id = \"0-0\"\n\tFormats:\n\t\tpcm\n";
    // Sink 41 has the wanted name but none of the velmor.broadcaster properties. Sink 42 has a
    // different name and must be left alone.
    const std::string made_elsewhere =
        "Sink #41\n\tName: studio\n\tOwner Module: 536870921\n\tProperties:\n\t\tdevice.description = \"studio\"\n\n"
        "Sink #42\n\tName: other\n\tOwner Module: 536870922\n";
    // The port text does not resolve, so each run ends right after its sink step, and any sink it
    // loaded is unloaded again.
    const std::vector<std::string> args{"connect", "127.0.0.1:no-such-port", "--channels", "2", "--name", "studio"};

    fake_.on("list", left_behind);
    // The new module id, which the run must unload again before it exits.
    fake_.on("load-module", "536870923\n");
    const ProcessResult cleared = run(args);
    EXPECT_EQ(cleared.exit_code, 1);  // the address does not resolve
    EXPECT_THAT(cleared.err, HasSubstr(" INFO  velmor_broadcaster::sink] null-sink 'studio' (module 536870920) was "
                                       "left behind by an earlier run (pid 1), which no longer runs: unloading it\n"));
    // Keeps each change as its verb and its last argument. The expected order is: unload the
    // left-behind module 536870920, load, then unload the new module 536870923.
    std::vector<std::vector<std::string>> changes;
    for (const auto& call : fake_.calls()) {
        if (call[0] == "load-module" || call[0] == "unload-module") changes.push_back({call[0], call.back()});
    }
    EXPECT_THAT(changes, ElementsAre(ElementsAre("unload-module", "536870920"), ElementsAre("load-module", ::testing::_),
                                     ElementsAre("unload-module", "536870923")));
    // The first call is the long `list sinks`, not the short form: only the long form shows each
    // sink's properties and owner module.
    EXPECT_THAT(fake_.calls().front(), ElementsAre("list", "sinks"));

    test::FakePactl fake;
    // No answer is set up for load-module. The refusal must come before any load.
    fake.on("list", made_elsewhere);
    const ProcessResult refused = run(args, {{"PATH", fake.dir().string()}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, EndsWith("Error: loading PipeWire null-sink\n\nCaused by:\n"
                                      "    a null-sink named 'studio' exists already (module 536870921), not made by "
                                      "velmor-broadcaster: use it with --no-sink, or choose another name with "
                                      "--sink-name; or, if it is left over, remove it with 'pactl unload-module "
                                      "536870921'\n"));
    // Only the listing and the watch may run; the foreign sink must be neither unloaded nor
    // doubled.
    for (const auto& call : fake.calls()) {
        EXPECT_THAT(call[0], ::testing::AnyOf("list", "subscribe")) << "only the list and the watch";
    }
}

TEST_F(ProgramTest, ANameThatCannotBeCarriedIsRefusedBeforeAnythingRuns) {
    // 54 bytes plus "-send-wire" (10 bytes) makes 64, one more than the 63 that JACK allows for a
    // client name.
    const std::string long_name(54, 'n');
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string report;
    } cases[] = {
        {"a sink name no quoting carries",
         {"--name", "studio", "--sink-name", "Bus \"B\" 'x'"},
         "Error: sink name \"Bus \\\"B\\\" 'x'\" cannot be given to the sound server\n\nCaused by:\n"
         "    it holds a blank and a quote (' or \"): the blank needs quotes around the name, and the name's own "
         "quote would end them; choose another --sink-name\n"},
        {"the sender name is the sink name by default",
         {"--name", "Bob's room"},
         "Error: sink name \"Bob's room\" cannot be given to the sound server\n\nCaused by:\n"
         "    it holds a blank and a quote (' or \"): the blank needs quotes around the name, and the name's own "
         "quote would end them; choose another --sink-name\n"},
        {"a sender name too long for JACK, also with --no-sink",
         {"--name", long_name, "--no-sink"},
         "Error: sender name \"" + long_name + "\" is too long for JACK\n\nCaused by:\n"
         "    its wiring client \"" + long_name + "-send-wire\" would have 64 bytes, and JACK takes client names of "
         "at most 63: choose a shorter --name\n"},
    };
    // Each case is refused during validation: before any address is resolved and before pactl
    // runs. With --no-sink, the length check still applies.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args{"connect", "127.0.0.1:5005", "--channels", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // jackd2's libjack, which tells the client-name limit of a JACK server.
        const ProcessResult r = run(args, {{"LD_LIBRARY_PATH", test::ld_library_path_without_pipewire_jack()}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, EndsWith(c.report));
        // The absence of "server: " in the output shows the run stopped before resolving or
        // sending anything.
        EXPECT_THAT(r.err, Not(HasSubstr("server: ")));  // nothing resolved, nothing sent
        EXPECT_THAT(fake_.calls(), IsEmpty());
    }
}

TEST_F(ProgramTest, ConnectWithoutPactl) {
    const test::TempDir empty;
    // 255 channels, the largest count the parser accepts (256 is rejected above), with no pactl
    // anywhere on PATH.
    const ProcessResult r = run({"connect", "127.0.0.1:5005", "--channels", "255"}, {{"PATH", empty.path().string()}});
    if (run_not_built(r)) GTEST_SKIP() << "the streaming run does not load the sink yet";
    EXPECT_EQ(r.exit_code, 1);
    // The cause is printed as a numbered chain: first the program's own context, then the OS
    // error.
    EXPECT_THAT(r.err, EndsWith("Error: loading PipeWire null-sink\n\nCaused by:\n"
                                "    0: running pactl list sinks (is PipeWire/Pulse running?)\n"
                                "    1: No such file or directory (os error 2)\n"));
}

TEST_F(ProgramTest, LogFilterDefaultsToInfoOnlyWhenAbsent) {
    // Answers the load so that the run both loads and unloads, producing one INFO line for each.
    fake_.on("load-module", "536870913\n");
    // The sink loads; the server text cannot resolve, so the run unloads it and ends.
    const std::vector<std::string> args{"connect", "127.0.0.1:no-such-port", "--channels", "2", "--name", "studio"};
    const ProcessResult absent = run(args);
    if (run_not_built(absent)) GTEST_SKIP() << "the streaming run does not load the sink yet";
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_THAT(absent.err, HasSubstr(" INFO  velmor_broadcaster::sink] loaded null-sink 'studio' (module 536870913) "
                                      "with 2 channels\n"));
    EXPECT_THAT(absent.err, HasSubstr(" INFO  velmor_broadcaster::sink] unloaded null-sink 'studio' (module 536870913)\n"));
    // The program's last pactl call unloads the module it loaded.
    EXPECT_THAT(fake_.calls().back(), ElementsAre("unload-module", "536870913"));

    // An empty VELMOR_LOG is not treated like an absent one: INFO lines disappear, but the final
    // error is still printed.
    const ProcessResult empty = run(args, {{"VELMOR_LOG", ""}});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_THAT(empty.err, Not(HasSubstr(" INFO ")));
    EXPECT_THAT(empty.err, HasSubstr("Error: "));
}

}  // namespace
}  // namespace velmor
