/*
 * Tests the null-sink helpers in four groups: number parsing with its exact error texts, reading a
 * module id from pactl output, building the channel map, and loading and unloading a null sink
 * through pactl. The fixture puts a fake pactl alone on PATH. Each test scripts the fake's answers
 * with fake_.on and reads back, through fake_.calls(), the arguments of every run. Log lines go to
 * an in-memory stream so their text can be checked. The NullSink handle is shown to run
 * unload-module when it leaves scope or is overwritten, but not after it has been moved from.
 * Errors carry a list of messages, checked both as a list and joined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "fake_pactl.hpp"
#include "sink/null_sink.hpp"
#include "util/log.hpp"

namespace velmor::sink {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One row of a parse table: a set value means success with that number; otherwise error is the
// exact joined message expected.
struct NumberCase {
    const char* text;
    std::optional<std::uint32_t> value;
    const char* error;
};

// Pins parse_u32 down. An optional single '+' and any number of leading zeros are accepted, up to
// 4294967295. The zeros do not count toward overflow, so the 26-character row still fits. A '-'
// fails as an invalid digit, even in "-0". A bad character wins over overflow: "99999999999x"
// reports the invalid digit, not the size.
TEST(ParseU32Test, Table) {
    const NumberCase cases[] = {
        {"7", 7, nullptr},
        {"+7", 7, nullptr},
        {"007", 7, nullptr},
        {"0", 0, nullptr},
        {"536870913", 536870913, nullptr},
        {"4294967295", 4294967295u, nullptr},
        {"00000000000000004294967295", 4294967295u, nullptr},
        {"4294967296", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999999999", std::nullopt, "number too large to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"-0", std::nullopt, "invalid digit found in string"},
        {"++7", std::nullopt, "invalid digit found in string"},
        {"abc", std::nullopt, "invalid digit found in string"},
        {"4 2", std::nullopt, "invalid digit found in string"},
        {"12a", std::nullopt, "invalid digit found in string"},
        {"0x10", std::nullopt, "invalid digit found in string"},
        {"\xD9\xA3", std::nullopt, "invalid digit found in string"},  // ARABIC-INDIC DIGIT THREE
        {"99999999999x", std::nullopt, "invalid digit found in string"},
    };
    // SCOPED_TRACE prints the quoted input with any failure, so the failing row can be found.
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
        const auto r = parse_u32(c.text);
        if (c.value) {
            // ASSERT rather than EXPECT, so *r is never read from a failed result; the error text
            // is printed only when the assertion fails.
            ASSERT_TRUE(r.has_value()) << r.error().joined();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().joined(), c.error);
        }
    }
}

// read_module_id trims surrounding blanks, tabs, \r and \n before parsing, so "\t+7\r\n" gives 7.
// Its errors quote the output untrimmed, with the newline escaped as \n. A byte that is not valid
// UTF-8 is not echoed raw: the expected text holds another byte sequence in its place.
TEST(ReadModuleIdTest, TrimsAndQuotesTheUntrimmedOutputInErrors) {
    const NumberCase cases[] = {
        {"  42\n", 42, nullptr},
        {"536870913\n", 536870913, nullptr},
        {"\t+7\r\n", 7, nullptr},
        {"", std::nullopt, "parsing pactl module id: \"\": cannot parse integer from empty string"},
        {"\n", std::nullopt, "parsing pactl module id: \"\\n\": cannot parse integer from empty string"},
        {"4294967296\n", std::nullopt,
         "parsing pactl module id: \"4294967296\\n\": number too large to fit in target type"},
        {"-1\n", std::nullopt, "parsing pactl module id: \"-1\\n\": invalid digit found in string"},
        {"Success\n", std::nullopt, "parsing pactl module id: \"Success\\n\": invalid digit found in string"},
        {"4\xFF\n", std::nullopt, "parsing pactl module id: \"4\xEF\xBF\xBD\\n\": invalid digit found in string"},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.text << '"');
        const auto r = read_module_id(c.text);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << r.error().joined();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r.has_value());
            // Every failure has exactly two messages, the context naming the quoted output and the
            // parse cause; joined() puts ": " between them.
            EXPECT_EQ(r.error().messages().size(), 2u);
            EXPECT_EQ(r.error().joined(), c.error);
        }
    }
}

// channel_map(n) names aux0 through aux(n-1), comma-separated, in order.
TEST(ChannelMapTest, NamesEveryChannelInOrder) {
    EXPECT_EQ(channel_map(1), "aux0");
    EXPECT_EQ(channel_map(3), "aux0,aux1,aux2");
    const std::string all = channel_map(255);
    EXPECT_TRUE(all.starts_with("aux0,aux1,"));
    EXPECT_TRUE(all.ends_with(",aux253,aux254"));
    // n names have n-1 separators, so 255 channels give 254 commas.
    EXPECT_EQ(std::count(all.begin(), all.end(), ','), 254);
    // A blank would split the argument, since pactl joins its arguments with blanks.
    EXPECT_EQ(all.find(' '), std::string::npos);
}

// pactl is the fake alone on PATH; log lines are captured.
class NullSinkTest : public ::testing::Test {
protected:
    // PATH is replaced by the fake's directory alone, so every pactl lookup finds the fake. The
    // log is re-initialised at info level to write into log_.
    void SetUp() override {
        const char* old = std::getenv("PATH");
        // getenv gives null when PATH is unset; that case is saved, and later restored, as an
        // empty PATH.
        saved_path_ = old == nullptr ? "" : old;
        use_path(fake_.dir().string());
        log::init(log::Filter::parse("info"), std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    }
    // The logger is pointed away from log_ again, because log_ is destroyed with the fixture and
    // later tests would otherwise log into it.
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        log::init(log::Filter::parse("info"), log::Style::never);
    }
    // setenv with overwrite 1 changes PATH for the whole process, so pactl runs made after this
    // call search only the given directory.
    static void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

    // The messages of the captured log lines, after "] ".
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        std::istringstream in(log_.str());
        std::string line;
        while (std::getline(in, line)) out.push_back(line.substr(line.find("] ") + 2));
        return out;
    }
    std::string log_text() const { return log_.str(); }

    // The fake pactl: dir() is the directory put on PATH, on() scripts the answer for a
    // subcommand, and calls() lists the arguments of each run so far.
    test::FakePactl fake_;
    std::ostringstream log_;

private:
    std::string saved_path_;
};

// A name with a blank goes out quoted twice: in sink_name and inside the single-quoted
// sink_properties. The module id is read from the trimmed stdout. The handle's scope end runs the
// unload.
TEST_F(NullSinkTest, LoadQuotesTheNameAndReleaseUnloads) {
    const std::string name = "Stage Left";
    fake_.on("load-module", "  536870913\n");
    {
        // The leading blanks and the newline of "  536870913\n" are trimmed before parsing.
        auto sink = load_null_sink(name, 2);
        ASSERT_TRUE(sink.has_value()) << sink.error().joined();
        EXPECT_EQ(sink->name(), name);
        EXPECT_EQ(sink->description(), name);
        EXPECT_EQ(sink->module_id(), 536870913u);
        EXPECT_EQ(sink->channels(), 2);
        ASSERT_EQ(fake_.calls().size(), 1u);
        // pactl joins its arguments with blanks: the quotes keep the name whole for the server.
        EXPECT_THAT(fake_.calls()[0],
                    ElementsAre("load-module", "module-null-sink", "sink_name=\"Stage Left\"", "channels=2",
                                "channel_map=aux0,aux1", "sink_properties='device.description=\"Stage Left\"'"));
    }
    // The second call was made by the handle's destructor at the closing brace.
    ASSERT_EQ(fake_.calls().size(), 2u);
    EXPECT_THAT(fake_.calls()[1], ElementsAre("unload-module", "536870913"));
    EXPECT_THAT(log_messages(),
                ElementsAre("loaded null-sink '" + name + "' (module 536870913) with 2 channels",
                            "unloaded null-sink '" + name + "' (module 536870913)"));
    // The header gives level INFO and the target velmor_broadcaster::sink.
    EXPECT_THAT(log_text(), HasSubstr(" INFO  velmor_broadcaster::sink] "));
}

// The name is checked before any pactl run; a refused name leaves the fake's call list empty.
TEST_F(NullSinkTest, ANameNoQuotingCarriesRunsNoPactl) {
    auto sink = load_null_sink("Bob's room", 2);
    ASSERT_FALSE(sink.has_value());
    EXPECT_THAT(sink.error().messages(),
                ElementsAre("sink name \"Bob's room\" cannot be given to the sound server",
                            "it holds a blank and a quote (' or \"): the blank needs quotes around the name, and the "
                            "name's own quote would end them"));
    EXPECT_THAT(fake_.calls(), IsEmpty());
}

// Both ends of the channel range. Index 3 of each load's arguments is channels= and index 4 is
// channel_map=. Calls 2 and 3 are the two unloads at scope end.
TEST_F(NullSinkTest, ExtremeChannelCounts) {
    fake_.on("load-module", "1\n");
    {
        auto one = load_null_sink("s", 1);
        ASSERT_TRUE(one.has_value());
        // The same scripted answer "1\n" serves both loads, so both handles hold module 1.
        auto many = load_null_sink("s", 255);
        ASSERT_TRUE(many.has_value());
    }
    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0][3], "channels=1");
    EXPECT_EQ(calls[0][4], "channel_map=aux0");
    EXPECT_EQ(calls[1][3], "channels=255");
    EXPECT_EQ(calls[1][4], "channel_map=" + channel_map(255));
}

// Move construction leaves the source with nothing to unload. Move assignment first unloads the
// target's own module 10, then takes 9. At the end only one handle unloads 9, even though three
// handles leave scope.
TEST_F(NullSinkTest, MovedFromHandleDoesNotUnload) {
    fake_.on("load-module", "9\n");
    {
        auto sink = load_null_sink("s", 1);
        ASSERT_TRUE(sink.has_value());
        NullSink moved = std::move(*sink);
        // Built directly around module 10, with no load run, yet its module is still unloaded once
        // it is overwritten.
        NullSink target("other", 10, 1);
        target = std::move(moved);  // releases module 10 first
        ASSERT_EQ(fake_.calls().size(), 2u);
        EXPECT_THAT(fake_.calls()[1], ElementsAre("unload-module", "10"));
    }
    const auto calls = fake_.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Three runs in all: the load, the unload of 10 at the assignment, and the unload of 9 at
    // scope end.
    EXPECT_THAT(calls[2], ElementsAre("unload-module", "9"));
}

// One scripted pactl outcome, with stdout, stderr, exit code and kill signal (0 for none), and the
// error messages expected from it.
struct LoadFailure {
    const char* label;
    std::string out;
    std::string err;
    int exit_code;
    int kill_signal;
    std::vector<std::string> messages;
};

// A nonzero exit or a kill makes the trimmed stderr the message and ignores stdout, even a valid
// "7\n". An empty stderr leaves the message ending in "failed: ". Exit 0 with bad stdout gives
// read_module_id's two messages. No row runs an unload or logs anything.
TEST_F(NullSinkTest, LoadFailuresAttemptNoUnload) {
    const LoadFailure cases[] = {
        {"failing pactl", "", "  Failure: Module initialization failed\n", 1, 0,
         {"pactl load-module failed: Failure: Module initialization failed"}},
        {"failing pactl, stdout ignored", "7\n", "", 1, 0, {"pactl load-module failed: "}},
        {"pactl killed", "7\n", "", 0, 9, {"pactl load-module failed: "}},
        {"invalid UTF-8 on stderr", "", "bad \xFF byte\n", 1, 0, {"pactl load-module failed: bad \xEF\xBF\xBD byte"}},
        {"empty output", "", "", 0, 0, {"parsing pactl module id: \"\"", "cannot parse integer from empty string"}},
        {"too large", "4294967296\n", "", 0, 0,
         {"parsing pactl module id: \"4294967296\\n\"", "number too large to fit in target type"}},
        {"negative", "-1\n", "", 0, 0, {"parsing pactl module id: \"-1\\n\"", "invalid digit found in string"}},
    };
    for (const LoadFailure& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets its own fake and PATH, so one row's calls never count toward the next; the
        // fixture's fake_ stays unused here.
        test::FakePactl fake;
        use_path(fake.dir().string());
        fake.on("load-module", c.out, c.err, c.exit_code, c.kill_signal);
        auto sink = load_null_sink("s", 2);
        ASSERT_FALSE(sink.has_value());
        EXPECT_EQ(sink.error().messages(), c.messages);
        EXPECT_EQ(fake.calls().size(), 1u) << "only the load ran";
    }
    // Failed loads log nothing at info level or above.
    EXPECT_THAT(log_messages(), IsEmpty());
}

// The server refuses the count with no word of why; past PipeWire's limit the error says it.
TEST_F(NullSinkTest, AFailedLoadOfMoreChannelsThanPipeWireTakesNamesTheLimitAndTheWayOut) {
    fake_.on("load-module", "", "Failure: Invalid argument\n", 1);
    const struct {
        std::uint8_t channels;
        std::vector<std::string> messages;
    } cases[] = {
        {64, {"pactl load-module failed: Failure: Invalid argument"}},
        {65,
         {"pactl load-module failed: Failure: Invalid argument",
          "PipeWire's null sink carries at most 64 channels, not 65; for more, use --no-sink with a sink or JACK "
          "source made elsewhere that has the ports bus:monitor_AUX0 to bus:monitor_AUX64, or a JACK server"}},
        {255,
         {"pactl load-module failed: Failure: Invalid argument",
          "PipeWire's null sink carries at most 64 channels, not 255; for more, use --no-sink with a sink or JACK "
          "source made elsewhere that has the ports bus:monitor_AUX0 to bus:monitor_AUX254, or a JACK server"}},
    };
    // Exactly 64 gives the bare pactl message. Any count above it adds a second message naming the
    // count and the last port, AUX(n-1): 65 gives AUX64, 255 gives AUX254.
    for (const auto& c : cases) {
        // Widened to unsigned so the uint8 count prints as a number, not as a character.
        SCOPED_TRACE(unsigned{c.channels});
        auto sink = load_null_sink("bus", c.channels);
        ASSERT_FALSE(sink.has_value());
        EXPECT_EQ(sink.error().messages(), c.messages);
    }
}

// An empty directory on PATH leaves no pactl to start. The error is a hinting context message
// followed by the OS error text with its number.
TEST_F(NullSinkTest, LoadWithoutPactl) {
    const test::TempDir empty;
    use_path(empty.path().string());
    auto sink = load_null_sink("s", 2);
    ASSERT_FALSE(sink.has_value());
    EXPECT_THAT(sink.error().messages(), ElementsAre("running pactl load-module (is PipeWire/Pulse running?)",
                                                     "No such file or directory (os error 2)"));
}

// Unload failures never surface as errors; they are logged as warnings. The first handle's pactl
// exits 1, giving the trimmed stderr in the line. The second handle cannot start pactl at all.
// Both handles hold module 7, from the one scripted load answer.
TEST_F(NullSinkTest, UnloadFailuresAreWarnings) {
    fake_.on("load-module", "7\n");
    fake_.on("unload-module", "", "Failure: No such entity\n", 1);
    {
        auto sink = load_null_sink("s", 1);
        ASSERT_TRUE(sink.has_value());
    }
    {
        auto sink = load_null_sink("gone", 1);
        ASSERT_TRUE(sink.has_value());
        const test::TempDir empty;
        // PATH is changed before the closing brace runs the handle's destructor, so the unload
        // finds no pactl.
        use_path(empty.path().string());  // the sound server's tool has gone away
    }
    EXPECT_THAT(log_messages(), ElementsAre("loaded null-sink 's' (module 7) with 1 channels",
                                            "pactl unload-module 7 failed: Failure: No such entity",
                                            "loaded null-sink 'gone' (module 7) with 1 channels",
                                            "pactl unload-module: No such file or directory (os error 2)"));
    EXPECT_THAT(log_text(), HasSubstr(" WARN  velmor_broadcaster::sink] pactl unload-module 7 failed"));
}

// The default fake answer succeeds, so the first call only checks the arguments. Unlike the load,
// a failed listing reports the exit status or the signal rather than stderr. A missing pactl gives
// the command as context plus the OS error.
TEST_F(NullSinkTest, ListSinksErrors) {
    EXPECT_TRUE(list_sinks().has_value());
    EXPECT_THAT(fake_.calls().back(), ElementsAre("list", "sinks", "short"));

    fake_.on("list", "", "Connection failure: Connection refused\n", 1);
    auto failed = list_sinks();
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().messages(), ElementsAre("pactl exited exit status: 1"));

    fake_.on("list", "", "", 0, 9);
    auto killed = list_sinks();
    ASSERT_FALSE(killed.has_value());
    EXPECT_THAT(killed.error().messages(), ElementsAre("pactl exited signal: 9 (SIGKILL)"));

    const test::TempDir empty;
    use_path(empty.path().string());
    auto missing = list_sinks();
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error().messages(),
                ElementsAre("running pactl list sinks short", "No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace velmor::sink
