/*
 * Tests split_module_args, which reads the sound server's argument text into key and value pairs,
 * and null_sink_args, which writes the sink_name, channels, channel_map and sink_properties
 * arguments for a null sink, picking a quoting for each name. The splitter serves as the reader:
 * written arguments are joined with blanks, split back, and the name must return from sink_name
 * and, after a second split, from sink_properties. A name is either written or refused, and
 * writable_sink_name and unwritable_reason must agree with which.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sink/module_args.hpp"

namespace velmor::sink {

// Lets gtest show a failing ModuleArg as key=[value], the brackets making empty or blank-edged
// values visible.
void PrintTo(const ModuleArg& arg, std::ostream* os) { *os << arg.key << "=[" << arg.value << "]"; }

namespace {

using ::testing::ElementsAre;

struct SplitCase {
    const char* label;
    std::string text;
    std::vector<ModuleArg> pairs;
};

// The sound server's splitting, as seen on PipeWire's pulse server (the stack tests load real
// sinks with the quotings this is used to choose).
TEST(SplitModuleArgsTest, Table) {
    // A backslash is kept as text but stops the next character from ending the value; after an
    // unquoted blank the key runs up to the next '=', so "Left channels" becomes a key. Text
    // without '=' ends the list without error.
    const SplitCase cases[] = {
        {"bare values end at a blank", "a=1 b=two", {{"a", "1"}, {"b", "two"}}},
        {"double quotes keep blanks", "sink_name=\"Stage Left\" channels=2", {{"sink_name", "Stage Left"}, {"channels", "2"}}},
        {"single quotes keep double ones", "p='d=\"x y\"' q=1", {{"p", "d=\"x y\""}, {"q", "1"}}},
        {"an unquoted name is cut at its blank", "sink_name=Stage Left channels=2",
         {{"sink_name", "Stage"}, {"Left channels", "2"}}},
        {"a backslash stays and keeps the quote in", "n=\"a\\\"b\" m=1", {{"n", "a\\\"b"}, {"m", "1"}}},
        {"a backslash before a blank keeps it in", "n=a\\ b m=1", {{"n", "a\\ b"}, {"m", "1"}}},
        {"white space before keys is skipped", " \t a=1 \n b=2", {{"a", "1"}, {"b", "2"}}},
        {"a tab does not end a bare value", "a=x\ty b=2", {{"a", "x\ty"}, {"b", "2"}}},
        {"an unclosed quote runs to the end", "a=\"x y", {{"a", "x y"}}},
        {"text without '=' ends the list", "a=1 stray", {{"a", "1"}}},
        {"empty values", "a= b=\"\"", {{"a", ""}, {"b", ""}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto pairs = split_module_args(c.text);
        ASSERT_TRUE(pairs.has_value());
        EXPECT_EQ(*pairs, c.pairs);
    }
    // The server would read past the end of its text: no reading at all.
    EXPECT_FALSE(split_module_args("a=\"x\\").has_value());
    EXPECT_FALSE(split_module_args("a=x\\").has_value());
}

TEST(NullSinkArgsTest, UsualNamesGetTheDocumentedQuoting) {
    // Names without quote characters take double quotes in sink_name and a single-quoted
    // description; channel_map counts aux0 up to the channel count less one, so 3 gives
    // aux0,aux1,aux2.
    for (const std::string name : {"studio", "Stage Left", "", "a:b", "B\xC3\xBChne links", "a\\b", "tab\there", " edge "}) {
        SCOPED_TRACE(name);
        const auto args = null_sink_args(name, 3);
        ASSERT_TRUE(args.has_value());
        EXPECT_THAT(*args, ElementsAre("sink_name=\"" + name + "\"", "channels=3", "channel_map=aux0,aux1,aux2",
                                       "sink_properties='device.description=\"" + name + "\"'"));
    }
}

struct QuotedCase {
    std::string name;
    std::string sink_name;
    std::string sink_properties;
};

TEST(NullSinkArgsTest, NamesWithQuotesGetAQuotingThatReadsBack) {
    // An apostrophe takes double quotes and a double quote single ones; "\"x" leaves
    // sink_properties open with a quoted description; a name with no blank is written bare, since
    // a tab does not end a bare value.
    const QuotedCase cases[] = {
        {"Bob's", "sink_name=\"Bob's\"", "sink_properties=\"device.description=Bob's\""},
        {"a\"b", "sink_name='a\"b'", "sink_properties='device.description=a\"b'"},
        {"\"x", "sink_name='\"x'", "sink_properties=device.description='\"x'"},
        {"it's\t\"tab\"", "sink_name=it's\t\"tab\"", "sink_properties=device.description=it's\t\"tab\""},
    };
    for (const QuotedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto args = null_sink_args(c.name, 1);
        ASSERT_TRUE(args.has_value());
        EXPECT_THAT(*args, ElementsAre(c.sink_name, "channels=1", "channel_map=aux0", c.sink_properties));
        EXPECT_TRUE(writable_sink_name(c.name));
    }
}

// Whatever quoting is chosen, the server reads the name back in both places and the other
// arguments unharmed; a name none can carry gets its reason.
TEST(NullSinkArgsTest, EveryWrittenNameReadsBackAndEveryRefusalHasItsReason) {
    // Refusal texts are compared whole with unwritable_reason.
    const std::string blank_and_quote =
        "it holds a blank and a quote (' or \"): the blank needs quotes around the name, and the name's own quote "
        "would end them";
    const std::string backslash = "it ends in a backslash, which would take the closing quote into the name";
    const std::string both_quotes = "it starts with a quote and holds the other kind of quote as well, so no quoting "
                                    "encloses it";
    const struct {
        std::string name;
        const std::string* refused;  // nullptr: written
    } cases[] = {
        {"Bob's room", &blank_and_quote},
        {"say \"hi\"", &blank_and_quote},
        {"Bus \"B\" 'x'", &blank_and_quote},
        {"a\\", &backslash},
        {"a b\\\\\\", &backslash},
        {"'\"", &both_quotes},
        {"\"it's\"", &both_quotes},
        {"a\\\\", nullptr},
        {"a'\"b", nullptr},
        {"x=\"1\"", nullptr},
        {"a \\\" b", nullptr},  // a quote behind a backslash does not end the quoting
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto args = null_sink_args(c.name, 2);
        // null_sink_args and writable_sink_name must refuse the same names.
        ASSERT_EQ(args.has_value(), c.refused == nullptr);
        EXPECT_EQ(writable_sink_name(c.name), c.refused == nullptr);
        if (c.refused != nullptr) {
            EXPECT_EQ(unwritable_reason(c.name), *c.refused);
            continue;
        }
        std::string joined;
        // Joined with single blanks, as the server gets the whole argument text.
        for (const auto& a : *args) joined += (joined.empty() ? "" : " ") + a;
        const auto pairs = split_module_args(joined);
        ASSERT_TRUE(pairs.has_value());
        ASSERT_EQ(pairs->size(), 4u) << joined;
        EXPECT_EQ((*pairs)[0], (ModuleArg{"sink_name", c.name}));
        EXPECT_EQ((*pairs)[1], (ModuleArg{"channels", "2"}));
        EXPECT_EQ((*pairs)[2], (ModuleArg{"channel_map", "aux0,aux1"}));
        // The sink_properties value is argument text of its own, split again to reach the
        // description.
        EXPECT_EQ(split_module_args((*pairs)[3].value), (std::vector<ModuleArg>{{"device.description", c.name}}));
    }
}

// The marks a run sets on its sink: beside the description, read back whole, whatever quoting
// the name needs.
TEST(NullSinkArgsTest, PropertiesReadBackBesideTheDescriptionForEveryWritableName) {
    // Marks with set values, so the expected argument texts can be written out in full.
    const std::vector<ModuleArg> marks{{"velmor.broadcaster.pid", "4242"},
                                       {"velmor.broadcaster.boot-id", "0b5e-77"}};
    const QuotedCase usual[] = {
        {"Stage Left", "sink_name=\"Stage Left\"",
         "sink_properties='device.description=\"Stage Left\" velmor.broadcaster.pid=4242 "
         "velmor.broadcaster.boot-id=0b5e-77'"},
        {"Bob's", "sink_name=\"Bob's\"",
         "sink_properties=\"device.description=Bob's velmor.broadcaster.pid=4242 velmor.broadcaster.boot-id=0b5e-77\""},
        // No quotes can enclose the properties: the marks go first, quoted and tab-separated.
        {"\"x", "sink_name='\"x'",
         "sink_properties=velmor.broadcaster.pid=\"4242\"\tvelmor.broadcaster.boot-id=\"0b5e-77\"\t"
         "device.description='\"x'"},
    };
    for (const QuotedCase& c : usual) {
        SCOPED_TRACE(c.name);
        const auto args = null_sink_args(c.name, 1, marks);
        ASSERT_TRUE(args.has_value());
        EXPECT_THAT(*args, ElementsAre(c.sink_name, "channels=1", "channel_map=aux0", c.sink_properties));
    }
    // Every name accepted before must still read back with the marks added; their order is not
    // fixed, hence UnorderedElementsAre.
    for (const std::string name : {"studio", "", "a\\b", "tab\there", " edge ", "Bob's", "a\"b", "\"x",
                                   "it's\t\"tab\"", "a\\\\", "a'\"b", "x=\"1\"", "a \\\" b"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(writable_sink_name(name));
        const auto args = null_sink_args(name, 2, marks);
        ASSERT_TRUE(args.has_value());
        std::string joined;
        for (const auto& a : *args) joined += (joined.empty() ? "" : " ") + a;
        const auto pairs = split_module_args(joined);
        ASSERT_TRUE(pairs.has_value());
        ASSERT_EQ(pairs->size(), 4u) << joined;
        EXPECT_EQ((*pairs)[0], (ModuleArg{"sink_name", name}));
        const auto properties = split_module_args((*pairs)[3].value);
        ASSERT_TRUE(properties.has_value());
        EXPECT_THAT(*properties, ::testing::UnorderedElementsAre(ModuleArg{"device.description", name}, marks[0], marks[1]))
            << joined;
    }
}

}  // namespace
}  // namespace velmor::sink
