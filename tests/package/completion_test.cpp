// The shell completion files as a user's shell runs them: bash with bash-completion, and fish.
// The offered options must be the ones the programs' help lists, and --sink-name must offer the
// sinks the (private) sound server has right now.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "process.hpp"
#include "soundstack.hpp"

namespace velmor::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using Words = std::set<std::string>;

// The completion scripts are read from the source tree, not from an install; each helper appends
// the program name and ".bash" or ".fish" to this directory.
const std::string kCompletions = std::string(VELMOR_SOURCE_DIR) + "/packaging/completions/";

// Puts s in single quotes for a shell command line. An embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's gives 'it'\''s'. Every path and command line that goes into the bash and
// fish scripts passes through here.
std::string single_quoted(const std::string& s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Splits text into a set of its non-empty lines. With first_field, each line is cut at its first
// tab, which drops the description fish prints after a candidate. As a set, duplicates collapse
// and order is lost, so the tests compare what is offered, not in what order.
Words lines_of(const std::string& text, bool first_field = false) {
    Words out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (first_field) line = line.substr(0, line.find('\t'));
        if (!line.empty()) out.insert(line);
    }
    return out;
}

// What bash offers for `line` (the cursor at its end): the words as readline splits them (at
// blanks, and a run of ':' as a word of its own), handed to the program's completion function.
Words bash_complete(const std::string& program, const std::string& line, const EnvOverrides& env = {}) {
    // Traced on "connect [::1]:5005 --no-s", the loop gives "connect", "[", "::", "1]", ":",
    // "5005", "--no-s". The completion function therefore has to count colon pieces as part of one
    // argument to know where it is.
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else if (c == ':') {
            // A run of colons is one word.
            if (!word.empty() && word.back() != ':') words.push_back(word), word.clear();
            word += c;
        } else if (!word.empty() && word.back() == ':') {
            words.push_back(word);
            word = c;
        } else {
            word += c;
        }
    }
    // This is pushed even when empty. "velmor-broadcaster " gives {"velmor-broadcaster", ""}, and
    // COMP_CWORD=1 then points at that empty word.
    words.push_back(word);  // the word being completed, maybe empty
    std::string array;
    for (const std::string& w : words) array += single_quoted(w) + " ";
    // Only two completion functions are known here; any program name other than velmor-broadcaster
    // runs the test mixer's function.
    const std::string function = program == "velmor-broadcaster" ? "_velmor_broadcaster" : "_velmor_test_mixer";
    // The script loads bash-completion first, because the program's file may use its helpers. It
    // then sets COMP_LINE, COMP_POINT, COMP_WORDS and COMP_CWORD as bash does on Tab, with the
    // cursor at the end of the line. It calls the function directly and prints COMPREPLY one entry
    // per line.
    const std::string script =
        "source /usr/share/bash-completion/bash_completion\n"
        "source " + single_quoted(kCompletions + program + ".bash") + "\n"
        "COMP_LINE=" + single_quoted(line) + "; COMP_POINT=${#COMP_LINE}\n"
        "COMP_WORDS=(" + array + "); COMP_CWORD=" + std::to_string(words.size() - 1) + "\n"
        + function + "\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    ProcessOptions options;
    options.env = env;
    options.timeout = 20s;
    // --norc and --noprofile keep the user's startup files from adding or changing completions.
    // The checks that follow fail any completion that exits non-zero or writes to stderr, since
    // either would show on the user's terminal.
    const auto r = run_process({"bash", "--norc", "--noprofile", "-c", script}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return lines_of(r.out);
}

// What fish offers for `line`: the candidates without their descriptions.
Words fish_complete(const std::string& program, const std::string& line, const EnvOverrides& env = {}) {
    // complete --do-complete makes fish print the candidates for the line as if Tab were pressed.
    // It prints each one as "candidate<TAB>description", so lines_of keeps only the first field.
    const std::string script = "source " + single_quoted(kCompletions + program + ".fish") +
                               "; complete --do-complete " + single_quoted(line);
    ProcessOptions options;
    options.env = env;
    options.timeout = 20s;
    const auto r = run_process({"fish", "--no-config", "-c", script}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return lines_of(r.out, true);
}

// The options a program's help lists, long and short.
Words options_in_help(const std::vector<std::string>& argv) {
    const auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Words out;
    // Finds an option at the start of the text or after a blank or comma. In "  -h, --help" it
    // finds "-h" and "--help". The first character after the dashes must be a letter, so a bare
    // "--" is not taken.
    const std::regex option(R"((?:^|[ ,])(--?[a-zA-Z][a-zA-Z-]*))");
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("  ")) continue;  // option lines are indented
        const std::size_t text = line.find_first_not_of(' ');
        // Only the option column is searched: the text up to the first double blank after the
        // indent. An option named in a description's prose is therefore not counted.
        const std::string left = line.substr(0, line.find("  ", text));
        for (std::sregex_iterator it(left.begin(), left.end(), option), end; it != end; ++it) out.insert((*it)[1]);
    }
    return out;
}

// A typed "--" can only complete to long options, and the fish cases expect long options alone.
Words only_long(const Words& words) {
    Words out;
    for (const auto& w : words)
        if (w.starts_with("--")) out.insert(w);
    return out;
}

// The values --dscp is expected to offer in both shells. The "af4" case expects upper-case results
// for a lower-case prefix.
const Words kDscpClasses = {"AF11", "AF12", "AF13", "AF21", "AF22", "AF23", "AF31", "AF32", "AF33", "AF41", "AF42",
                            "AF43", "CS0",  "CS1",  "CS2",  "CS3",  "CS4",  "CS5",  "CS6",  "CS7",  "EF",   "VA", "LE"};

TEST(BashCompletion, OffersTheCommandsAndTheOptionsTheHelpLists) {
    // The option sets come from the built programs' help at run time. An option added to a program
    // but not to its completion script makes the test fail. The two ASSERTs check that the help
    // parsing found a known option.
    const Words connect_options = options_in_help({VELMOR_BROADCASTER_BIN, "help", "connect"});
    ASSERT_THAT(connect_options, Contains("--dscp"));
    const Words mixer_options = options_in_help({VELMOR_TEST_MIXER_BIN, "--help"});
    ASSERT_THAT(mixer_options, Contains("--wav"));
    struct Case {
        const char* program;
        const char* line;
        Words expected;
    };
    // An expected empty set means the completion must offer nothing at all for that position, not
    // even a fallback list.
    const Case cases[] = {
        {"velmor-broadcaster", "velmor-broadcaster ", {"connect", "list-sinks", "help"}},
        {"velmor-broadcaster", "velmor-broadcaster l", {"list-sinks"}},
        {"velmor-broadcaster", "velmor-broadcaster -", options_in_help({VELMOR_BROADCASTER_BIN, "--help"})},
        {"velmor-broadcaster", "velmor-broadcaster connect -", connect_options},
        {"velmor-broadcaster", "velmor-broadcaster connect 127.0.0.1:5005 --channels 2 --", only_long(connect_options)},
        {"velmor-broadcaster", "velmor-broadcaster connect [::1]:5005 --no-s", {"--no-sink"}},
        {"velmor-broadcaster", "velmor-broadcaster connect m:5005 --dscp ", kDscpClasses},
        {"velmor-broadcaster", "velmor-broadcaster connect m:5005 --dscp af4", {"AF41", "AF42", "AF43"}},
        {"velmor-broadcaster", "velmor-broadcaster connect m:5005 --channels ", {}},
        {"velmor-broadcaster", "velmor-broadcaster connect m:5005 --metrics ", {}},
        {"velmor-broadcaster", "velmor-broadcaster connect m:5005 --silence-warn ", {}},
        {"velmor-broadcaster", "velmor-broadcaster connect m:5005 --me", {"--metrics"}},
        {"velmor-broadcaster", "velmor-broadcaster list-sinks -", {"-h", "--help"}},
        {"velmor-broadcaster", "velmor-broadcaster help ", {"connect", "list-sinks", "help"}},
        {"velmor-broadcaster", "velmor-broadcaster help connect ", {}},
        {"velmor-test-mixer", "velmor-test-mixer -", mixer_options},
        {"velmor-test-mixer", "velmor-test-mixer --sender ", {}},
    };
    for (const Case& c : cases) {
        // All cases share one test, so the trace names the failing command line.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(bash_complete(c.program, c.line), c.expected);
    }
}

// Only long options are compared for fish, both for "connect --" and for the mixer.
TEST(FishCompletion, OffersTheCommandsAndTheLongOptionsTheHelpLists) {
    struct Case {
        const char* program;
        const char* line;
        Words expected;
    };
    const Case cases[] = {
        {"velmor-broadcaster", "velmor-broadcaster ", {"connect", "list-sinks", "help"}},
        {"velmor-broadcaster", "velmor-broadcaster connect --",
         only_long(options_in_help({VELMOR_BROADCASTER_BIN, "help", "connect"}))},
        {"velmor-broadcaster", "velmor-broadcaster connect m:5005 --dscp ", kDscpClasses},
        {"velmor-broadcaster", "velmor-broadcaster connect m:5005 --silence-warn ", {}},
        {"velmor-test-mixer", "velmor-test-mixer --", only_long(options_in_help({VELMOR_TEST_MIXER_BIN, "--help"}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(fish_complete(c.program, c.line), c.expected);
    }
}

TEST(SinkNameCompletion, OffersTheSinksTheSoundServerHasNow) {
    const auto stack = read_stack_env();
    // The test fails rather than skips when the sound server's environment is absent.
    ASSERT_TRUE(stack) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    // The same environment is handed to pactl and to both shells, so the completion sees the
    // server that pactl loaded the sink into.
    const EnvOverrides env = stack_child_env(*stack);
    // The process id makes the sink name unique to this run. It also lets the prefix case type
    // "velmor-complete-" and find this sink.
    const std::string sink = "velmor-complete-" + std::to_string(::getpid());
    ProcessOptions options;
    options.env = env;
    options.timeout = 10s;
    const auto loaded = run_process({"pactl", "load-module", "module-null-sink", "sink_name=" + sink}, options);
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    // pactl load-module prints the module's index first. It is kept up to the first blank or
    // newline so that unload-module can remove the sink.
    const std::string module = loaded.out.substr(0, loaded.out.find_first_of(" \n"));

    const Words bash_all = bash_complete("velmor-broadcaster", "velmor-broadcaster connect m:5005 --sink-name ", env);
    const Words bash_prefix =
        bash_complete("velmor-broadcaster", "velmor-broadcaster connect m:5005 --sink-name velmor-complete-", env);
    const Words fish_all = fish_complete("velmor-broadcaster", "velmor-broadcaster connect m:5005 --sink-name ", env);
    // Without a sound server: nothing offered, nothing printed.
    EnvOverrides no_server = env;
    // A socket path that does not exist makes the server unreachable. bash_complete's own checks
    // then require exit 0 and empty stderr, so the completion must swallow the failure quietly.
    no_server["PULSE_SERVER"] = "unix:/nonexistent/velmor";
    const Words bash_none = bash_complete("velmor-broadcaster", "velmor-broadcaster connect m:5005 --sink-name ", no_server);
    (void)run_process({"pactl", "unload-module", module}, options);

    EXPECT_THAT(bash_all, Contains(sink));
    EXPECT_THAT(bash_prefix, Contains(sink));
    // Every candidate must match the typed prefix, so the completion filters the server's list
    // instead of offering all of it.
    for (const auto& w : bash_prefix) EXPECT_TRUE(w.starts_with("velmor-complete-")) << w;
    EXPECT_THAT(fish_all, Contains(sink));
    EXPECT_THAT(bash_none, ::testing::IsEmpty());
}

}  // namespace
}  // namespace velmor::test
