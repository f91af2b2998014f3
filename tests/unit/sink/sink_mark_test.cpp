/*
 * Checks the helpers that tag audio sinks with the process that made them and read server text
 * back. read_proc_stat and process_start_time read a process's state and start time from its stat
 * text. own_mark, mark_properties and read_mark build a mark of pid, start time and boot id, turn
 * it into sink properties and read it back. maker_of sorts a mark into unmarked, this run, running
 * or ended. parse_sink_list and parse_server_event read pactl's sink listing and event lines; most
 * tests are tables run under SCOPED_TRACE.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "sink/server_text.hpp"
#include "sink/sink_mark.hpp"

namespace velmor::sink {
namespace {

using ::testing::ElementsAre;

// A name may hold blanks and parentheses, so fields are counted from the last ')': the state
// follows it, and the start time is the 20th field after the state. Traced on "(c d) R 1 … 18
// 123", that gives 'R' and 123. Fewer fields, no parentheses or a negative number give nullopt.
TEST(ReadProcStatTest, CountsFieldsFromTheLastParenthesis) {
    const struct {
        const char* label;
        std::string stat;
        std::optional<ProcStat> read;
    } cases[] = {
        {"plain", "42 (pactl) S 1 42 42 0 -1 4194560 91 0 0 0 0 0 0 0 20 0 1 0 987654 5 6 7", ProcStat{'S', 987654}},
        {"a name with blanks and parentheses", "7 (a) b) (c d) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123 x",
         ProcStat{'R', 123}},
        {"a zombie", "9 (x) Z 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 55\n", ProcStat{'Z', 55}},
        {"too few fields", "9 (x) S 1 2 3", std::nullopt},
        {"no name", "9 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 55", std::nullopt},
        {"not a number", "9 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_proc_stat(c.stat), c.read);
    }
}

// A killed run is a zombie until its parent reaps it: its sink is left behind all the same.
TEST(ReadProcStatTest, AnUnreapedChildDoesNotRun) {
    // The child exits at once and is not reaped until the end, so it stays a zombie meanwhile.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Waits up to 200 × 5 ms, one second, for the exit to show in the child's stat.
    for (int i = 0; i < 200 && process_start_time(child); ++i) ::usleep(5000);
    // A zombie counts as not running, so it reports no start time.
    EXPECT_EQ(process_start_time(child), std::nullopt);
    ::waitpid(child, nullptr, 0);
}

// The mark must survive the trip through sink properties, alongside an unrelated key that
// read_mark has to ignore.
TEST(SinkMarkTest, ThisProcessHasAMarkThatReadsBackAndNamesItAsRunning) {
    const auto own = own_mark();
    ASSERT_TRUE(own) << own.error().joined();
    EXPECT_EQ(own->pid, ::getpid());
    EXPECT_EQ(process_start_time(::getpid()), own->start_time);
    // 36 characters is the length of a boot id in its dashed text form.
    EXPECT_EQ(own->boot_id.size(), 36u) << own->boot_id;

    std::map<std::string, std::string, std::less<>> properties{{"device.description", "x"}};
    for (const auto& p : mark_properties(*own)) properties.emplace(p.key, p.value);
    EXPECT_EQ(read_mark(properties), own);
    EXPECT_EQ(maker_of(read_mark(properties), *own), Maker::this_run);
    // Another process that runs: the parent of this one.
    SinkMark parent = *own;
    // The parent is a second process known to be alive, so it must be classed as running rather
    // than ended.
    parent.pid = ::getppid();
    parent.start_time = process_start_time(::getppid()).value_or(0);
    EXPECT_EQ(maker_of(parent, *own), Maker::running);
}

// The start-time lookup is injected, so which processes run is fixed by the lambda below.
TEST(SinkMarkTest, WhoMadeASink) {
    const SinkMark own{100, 5000, "aaaa-1111"};
    // Process 200 runs, started at tick 7000; nothing else runs.
    const StartTimeOf start_time_of = [](pid_t pid) -> std::optional<std::uint64_t> {
        // Only pid 200 runs, so pid 300 or a start time of 6000 for pid 200 must both be ended.
        if (pid == 200) return 7000;
        return std::nullopt;
    };
    const struct {
        const char* label;
        std::optional<SinkMark> mark;
        Maker maker;
    } cases[] = {
        {"unmarked", std::nullopt, Maker::unmarked},
        {"this run", own, Maker::this_run},
        {"a process of that id and start time runs", SinkMark{200, 7000, "aaaa-1111"}, Maker::running},
        {"the id was reused by a later process", SinkMark{200, 6000, "aaaa-1111"}, Maker::ended},
        {"no process of that id", SinkMark{300, 7000, "aaaa-1111"}, Maker::ended},
        {"our own id and start time, but another boot", SinkMark{100, 5000, "bbbb-2222"}, Maker::ended},
        {"a running id and start time, but another boot", SinkMark{200, 7000, "bbbb-2222"}, Maker::ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(maker_of(c.mark, own, start_time_of), c.maker);
    }
}

// Any one missing key or malformed value makes the whole mark unreadable.
TEST(SinkMarkTest, AMarkMissingAPartOrMalformedIsNoMark) {
    const std::map<std::string, std::string, std::less<>> whole{
        {"velmor.broadcaster.pid", "12"}, {"velmor.broadcaster.start-time", "34"}, {"velmor.broadcaster.boot-id", "ab-9"}};
    EXPECT_EQ(read_mark(whole), (SinkMark{12, 34, "ab-9"}));
    const struct {
        const char* key;
        std::optional<std::string> value;  // nullopt: left out
    } spoilt[] = {
        {"velmor.broadcaster.pid", std::nullopt},
        {"velmor.broadcaster.start-time", std::nullopt},
        {"velmor.broadcaster.boot-id", std::nullopt},
        {"velmor.broadcaster.pid", "0"},
        {"velmor.broadcaster.pid", "-12"},
        {"velmor.broadcaster.pid", "4294967295"},
        {"velmor.broadcaster.start-time", "3 4"},
        {"velmor.broadcaster.boot-id", ""},
        {"velmor.broadcaster.boot-id", "AB-9"},
    };
    for (const auto& s : spoilt) {
        SCOPED_TRACE(std::string(s.key) + "=" + s.value.value_or("(none)"));
        // Each case starts from a fresh copy of the whole mark, so exactly one key is spoilt per
        // case.
        auto properties = whole;
        if (s.value) {
            properties[s.key] = *s.value;
        } else {
            properties.erase(s.key);
        }
        EXPECT_EQ(read_mark(properties), std::nullopt);
    }
}

// As pactl 16 prints it in the C locale (shortened), with a name beyond ASCII, one with a
// quote and a backslash, and a sink made by no module.
TEST(SinkListTest, ReadsNamesModulesAndProperties) {
    // Header lines are "Sink #N", with fields indented by one tab and properties by two. A name is
    // taken raw after "Name: ", so "Name:  edge " keeps " edge " and a quoted name keeps its
    // quotes. Property values lose their quotes and \" becomes ", while a backslash before any
    // other character stays.
    const auto sinks = parse_sink_list(
        "Sink #47\n\tState: SUSPENDED\n\tName: B\xC3\xBChne links\n\tDescription: B\xC3\xBChne links\n"
        "\tOwner Module: 536870913\n\tVolume: aux0: 65536 / 100% / 0.00 dB\n\t        balance 0.00\n"
        "\tProperties:\n\t\tnode.name = \"B\xC3\xBChne links\"\n\t\tvelmor.broadcaster.pid = \"123\"\n"
        "\t\tdevice.description = \"a \\\"b\\\" c\\d\\\"\"\n\t\taudio.adapt.follower = \"\"\n"
        "\tFormats:\n\t\tpcm\n\n"
        "Sink #3\n\tName: \"x\\y = \"z\"\n\tOwner Module: 4294967295\n\tProperties:\n\n"
        "Sink #4\n\tName:  edge \n\tOwner Module: n/a\n");
    ASSERT_TRUE(sinks) << sinks.error().joined();
    ASSERT_EQ(sinks->size(), 3u);
    EXPECT_EQ((*sinks)[0].index, 47u);
    EXPECT_EQ((*sinks)[0].name, "B\xC3\xBChne links");
    // 536870913 is read as a module, whereas 4294967295 and "n/a" mean no owning module.
    EXPECT_EQ((*sinks)[0].module, 536870913u);
    using Property = std::pair<const std::string, std::string>;
    // Properties come out ordered by key, not in the order pactl printed them.
    EXPECT_THAT((*sinks)[0].properties,
                ElementsAre(Property{"audio.adapt.follower", ""}, Property{"device.description", "a \"b\" c\\d\""},
                            Property{"node.name", "B\xC3\xBChne links"}, Property{"velmor.broadcaster.pid", "123"}));
    EXPECT_EQ((*sinks)[1].name, "\"x\\y = \"z\"");
    EXPECT_EQ((*sinks)[1].module, std::nullopt);
    EXPECT_TRUE((*sinks)[1].properties.empty());
    EXPECT_EQ((*sinks)[2].name, " edge ");
    EXPECT_EQ((*sinks)[2].module, std::nullopt);
    // Empty output is an empty list, not an error.
    EXPECT_TRUE(parse_sink_list("")->empty());
}

// An error names the offending header; a later valid sink does not rescue an earlier one without a
// name.
TEST(SinkListTest, Errors) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"Sink #x\n\tName: a\n", "unreadable sink line: \"Sink #x\""},
        {"Sink #1\n\tState: IDLE\n", "a sink without a name: Sink #1"},
        {"Sink #1\n\tState: IDLE\nSink #2\n\tName: b\n", "a sink without a name: Sink #1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto sinks = parse_sink_list(c.text);
        ASSERT_FALSE(sinks);
        EXPECT_EQ(sinks.error().joined(), c.error);
    }
}

// Only 'new', 'remove' and 'change' map to a kind. A missing or trailing-garbage index, another
// word, localized text or any other line gives nullopt. The index may reach 4294967295.
TEST(ServerEventTest, Table) {
    using Kind = ServerEvent::Kind;
    const struct {
        const char* line;
        std::optional<ServerEvent> event;
    } cases[] = {
        {"Event 'remove' on module #536870913", ServerEvent{Kind::removed, "module", 536870913}},
        {"Event 'new' on sink #47", ServerEvent{Kind::added, "sink", 47}},
        {"Event 'change' on server #4294967295", ServerEvent{Kind::changed, "server", 4294967295u}},
        {"Event 'remove' on sink-input #3", ServerEvent{Kind::removed, "sink-input", 3}},
        {"Event 'remove' on module #", std::nullopt},
        {"Event 'remove' on module #12x", std::nullopt},
        {"Event 'gone' on module #1", std::nullopt},
        {"Ereignis »entfernen« auf Modul #1", std::nullopt},
        {"Got SIGINT, exiting.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_server_event(c.line), c.event);
    }
}

}  // namespace
}  // namespace velmor::sink
