// The null sink and list-sinks against a real PulseAudio-compatible server: the private
// PipeWire stack that the `soundstack` fixture starts under the build tree. Its env file names
// the private sockets, so pactl reaches that server and no other.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include <spdlog/sinks/ostream_sink.h>

#include "process.hpp"
#include "soundstack.hpp"
#include "process/command.hpp"
#include "sink/null_sink.hpp"
#include "sink/server_text.hpp"
#include "sink/sink_mark.hpp"
#include "util/log.hpp"

namespace velmor::sink {
namespace {

using ::testing::HasSubstr;
using process::run_captured;
using ::testing::IsEmpty;
using ::testing::Not;

// Each test runs against the private sound stack. SetUp exports that stack's environment into this
// process, so pactl and the sink code reach only that server. It also sends log output into log_
// so the tests can match exact log lines.
class SinkStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stack = test::read_stack_env();
        ASSERT_TRUE(stack.has_value()) << "the private sound stack is not running";
        // The last argument 1 overwrites any value the test runner already had, so the stack's
        // values take effect.
        for (const auto& [key, value] : *stack) ::setenv(key.c_str(), value.c_str(), 1);
        // After this check, only PULSE_SERVER tells pactl where the server is. The cookie and
        // runtime-path variables from the outer environment are removed, and PATH is cut to the
        // system directories.
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr);
        ::unsetenv("PULSE_COOKIE");
        ::unsetenv("PULSE_RUNTIME_PATH");
        ::setenv("PATH", "/usr/bin:/bin", 1);
        log::init(log::Filter::parse("info"), std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    }
    // SetUp's ostream sink holds a reference to log_, which is destroyed with the fixture.
    // Re-initialising here stops later log calls from writing into a dead stream.
    void TearDown() override { log::init(log::Filter::parse("info"), log::Style::never); }

    // (index, name) of every sink the server lists now.
    static std::vector<std::string> sinks_of(const std::string& table) {
        std::vector<std::string> out;
        std::istringstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            const auto first = line.find('\t');
            // Each row is cut at its second tab, keeping index and name. For example,
            // "3\tfoo\tmodule.c\t..." becomes "3\tfoo". A row with one tab or none stays whole,
            // because find gives npos and substr(0, npos) keeps everything.
            const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
            out.push_back(line.substr(0, second));
        }
        return out;
    }

    static std::string pactl_sinks() {
        // EXPECT is used rather than ASSERT because this function returns a value. On a failed
        // launch it returns an empty table, so the caller's substring checks fail visibly.
        auto r = run_captured(kPactl, {"list", "sinks", "short"});
        EXPECT_TRUE(r.has_value());
        if (!r) return {};
        EXPECT_TRUE(r->status.success()) << r->err;
        return r->out;
    }

    // log_ receives every formatted log line written by the sink installed in SetUp.
    std::ostringstream log_;
};

TEST_F(SinkStackTest, LoadThenUnloadARealNullSink) {
    const std::string name = "velmor-stack-sink";
    // module is declared outside the block so that the log lines checked after the sink is gone
    // can still name its id.
    std::uint32_t module = 0;
    {
        auto sink = load_null_sink(name, 3);
        ASSERT_TRUE(sink.has_value()) << sink.error().report();
        module = sink->module_id();
        // Tabs on both sides make the match a whole name column, so a longer name that contains
        // this one does not count.
        EXPECT_THAT(pactl_sinks(), HasSubstr("\t" + name + "\t"));
        auto modules = run_captured(kPactl, {"list", "modules", "short"});
        ASSERT_TRUE(modules.has_value());
        // A short module row starts with the module id, then a tab, then the module's name.
        EXPECT_THAT(modules->out, HasSubstr(std::to_string(module) + "\tmodule-null-sink\t"));
    }
    EXPECT_THAT(pactl_sinks(), Not(HasSubstr("\t" + name + "\t")));
    EXPECT_THAT(log_.str(), HasSubstr("] loaded null-sink '" + name + "' (module " + std::to_string(module) +
                                      ") with 3 channels\n"));
    EXPECT_THAT(log_.str(), HasSubstr("] unloaded null-sink '" + name + "' (module " + std::to_string(module) + ")\n"));
}

// What the server made of the sink of module `module`: its name and description, as
// `pactl list sinks` shows them.
std::pair<std::string, std::string> name_and_description(std::uint32_t module) {
    auto r = run_captured(kPactl, {"list", "sinks"});
    if (!r) return {};
    std::istringstream in(r->out);
    std::string name, description, line;
    bool ours = false;
    while (std::getline(in, line)) {
        // This strips leading tabs. On a line made only of tabs, find_first_not_of gives npos, and
        // min clamps it to the size, so text is empty.
        const auto text = line.substr(std::min(line.find_first_not_of('\t'), line.size()));
        // Each "Sink #" starts a new block, so an Owner Module match from an earlier block cannot
        // carry over.
        if (text.starts_with("Sink #")) ours = false;
        if (text.starts_with("Name: ")) name = text.substr(6);
        if (text.starts_with("Description: ")) description = text.substr(13);
        if (text == "Owner Module: " + std::to_string(module)) ours = true;
        // The return happens at the matching Owner Module line. pactl prints that block's Name and
        // Description before it, so the pair read belongs to this sink.
        if (ours && !name.empty() && !description.empty()) return {name, description};
    }
    // No sink owned by the module, or a failed pactl run, yields an empty pair, which fails the
    // caller's comparison.
    return {};
}

bool jack_has_ports(const std::vector<std::string>& wanted) {
    // Polls up to 50 times, 100 ms apart (about 5 s), so ports that appear some time after the
    // load are still found. Each wanted port must equal a whole line of jack_lsp output.
    for (int tries = 0; tries < 50; ++tries) {
        auto r = run_captured("jack_lsp", {});
        if (r && r->status.success()) {
            std::istringstream in(r->out);
            std::vector<std::string> ports;
            for (std::string line; std::getline(in, line);) ports.push_back(line);
            if (std::all_of(wanted.begin(), wanted.end(),
                            [&](const auto& w) { return std::find(ports.begin(), ports.end(), w) != ports.end(); })) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The quotings chosen for the module arguments, checked against the real server: it reads the
// name back as the sink's name and description, and the run's mark whole beside them; its
// JACK side names the monitor ports after it, where the wiring looks for them; and its list
// of sinks gives back the name, the module and the mark.
TEST_F(SinkStackTest, EveryQuotingGivesTheSinkItsNameItsMarkAndItsJackPorts) {
    const auto mark = own_mark();
    ASSERT_TRUE(mark) << mark.error().joined();
    // The pid suffix keeps these names apart from sinks left by other runs on the same server.
    const std::string tail = "-" + std::to_string(::getpid());
    // The bases cover quotes, an apostrophe, a tab, a colon, a backslash, non-ASCII UTF-8 bytes,
    // and leading and trailing spaces.
    for (const std::string base : {"Stage Left", "Bob's", "a\"b", "\"x", "it's\t\"tab\"", "a:b", "B\xC3\xBChne links",
                                   "a\\b", " edge "}) {
        const std::string name = base + tail;
        SCOPED_TRACE(name);
        // Each sink lives for one loop iteration and is released before the next base is tried.
        auto sink = load_null_sink(name, 2, mark_properties(*mark));
        ASSERT_TRUE(sink.has_value()) << sink.error().report();
        EXPECT_EQ(name_and_description(sink->module_id()), std::make_pair(name, name));
        // Two channels give exactly the monitor ports AUX0 and AUX1, named after the sink.
        EXPECT_TRUE(jack_has_ports({name + ":monitor_AUX0", name + ":monitor_AUX1"}));

        auto listed = run_captured(kPactl, {"list", "sinks"}, process::kCommandTimeout, kPactlEnv);
        ASSERT_TRUE(listed && listed->status.success());
        const auto sinks = parse_sink_list(listed->out);
        ASSERT_TRUE(sinks) << sinks.error().joined() << "\n" << listed->out;
        const auto found = std::find_if(sinks->begin(), sinks->end(), [&](const ListedSink& s) { return s.name == name; });
        ASSERT_NE(found, sinks->end()) << listed->out;
        EXPECT_EQ(found->module, sink->module_id());
        // The mark must survive the round trip through the module arguments and the server's
        // property list unchanged.
        EXPECT_EQ(read_mark(found->properties), mark);
        EXPECT_EQ(found->properties.at("device.description"), name);
    }
}

TEST_F(SinkStackTest, MoreChannelsThanPipeWireTakesAreExplained) {
    // fits stays loaded while 65 channels are tried, so the refusal comes from the channel count
    // alone.
    auto fits = load_null_sink("velmor-stack-64", 64);
    ASSERT_TRUE(fits.has_value()) << fits.error().report();
    auto too_many = load_null_sink("velmor-stack-65", 65);
    ASSERT_FALSE(too_many.has_value());
    // The first message is pactl's own failure. The second names the limit, and the range AUX0 to
    // AUX64 covers all 65 requested ports.
    EXPECT_THAT(too_many.error().messages(),
                ::testing::ElementsAre("pactl load-module failed: Failure: Invalid argument",
                                       "PipeWire's null sink carries at most 64 channels, not 65; for more, use "
                                       "--no-sink with a sink or JACK source made elsewhere that has the ports "
                                       "velmor-stack-65:monitor_AUX0 to velmor-stack-65:monitor_AUX64, or a JACK "
                                       "server"));
}

TEST_F(SinkStackTest, ListSinksPrintsPactlsTable) {
    auto sink = load_null_sink("velmor-stack-listed", 1);
    ASSERT_TRUE(sink.has_value()) << sink.error().report();
    test::ProcessOptions options;
    options.env = {{"HOSTNAME", "stack-host"}, {"VELMOR_LOG_STYLE", "never"}};
    // The broadcaster binary runs as a child process with a fixed hostname and no log styling.
    const auto r = test::run_process({VELMOR_BROADCASTER_BIN, "list-sinks"}, options);
    EXPECT_EQ(r.exit_code, 0);
    // Empty stderr means list-sinks logged nothing at info level.
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_THAT(r.out, HasSubstr("\tvelmor-stack-listed\t"));
    // The state column may change between two listings; the rows may not.
    EXPECT_EQ(sinks_of(r.out), sinks_of(pactl_sinks()));
}

}  // namespace
}  // namespace velmor::sink
