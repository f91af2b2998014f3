/*
 * Tests two name helpers. default_sender_name takes a HOSTNAME value, then a hostname file, then
 * the fixed "velmor-broadcaster". check_names refuses sender and sink names that JACK or the sound
 * server could not take. Each case table runs in a loop under SCOPED_TRACE, so a failure names its
 * case.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_pactl.hpp"
#include "main/names.hpp"

namespace velmor::app {
namespace {

// One default_sender_name case: env is the variable's value, or nullopt when it is unset, and file
// is the raw bytes to write.
struct NameCase {
    const char* label;
    std::optional<std::string> env;
    std::optional<std::string> file;  // std::nullopt: no such file
    const char* expected;
};

TEST(DefaultSenderNameTest, SourcesInOrder) {
    // The env value is used verbatim, spaces included, when it is non-empty valid UTF-8. Otherwise
    // the file is used, trimmed of white space, Unicode white space included. An empty, blank or
    // non-UTF-8 file ends at the fixed default.
    const NameCase cases[] = {
        {"HOSTNAME verbatim", "studio-a", "file-host\n", "studio-a"},
        {"HOSTNAME keeps its spaces", " studio a ", "file-host\n", " studio a "},
        {"HOSTNAME non-ASCII", "h\xC3\xB6st", std::nullopt, "h\xC3\xB6st"},
        {"empty HOSTNAME falls to the file", "", "file-host\n", "file-host"},
        {"invalid HOSTNAME falls to the file", "bad\xFF", "file-host\n", "file-host"},
        {"unset HOSTNAME, file trimmed", std::nullopt, "  file-host \r\n", "file-host"},
        {"file trimmed of Unicode white space", std::nullopt, "\xE3\x80\x80" "file host\xC2\xA0\n", "file host"},
        {"no file", std::nullopt, std::nullopt, "velmor-broadcaster"},
        {"empty file", std::nullopt, "", "velmor-broadcaster"},
        {"white space only", std::nullopt, " \n\t\n", "velmor-broadcaster"},
        {"file not UTF-8", std::nullopt, "host\xFF\n", "velmor-broadcaster"},
        {"empty HOSTNAME and no file", "", std::nullopt, "velmor-broadcaster"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh directory per case, so a case without a file cannot find the one an earlier case
        // wrote.
        const test::TempDir dir;
        const std::string path = (dir.path() / "hostname").string();
        // Binary mode writes "\r\n" and the invalid bytes unchanged, so the trimming and UTF-8
        // checks see exactly these bytes.
        if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
        EXPECT_EQ(default_sender_name(c.env, path), c.expected);
    }
}

TEST(DefaultSenderNameTest, UnreadableFileFallsBack) {
    const test::TempDir dir;  // a directory opens but cannot be read as a file
    // A path that opens but cannot be read must fall back to the default like a missing file, not
    // fail.
    EXPECT_EQ(default_sender_name(std::nullopt, dir.path().string()), "velmor-broadcaster");
}

// One check_names case. limit is JACK's client-name limit in bytes, or nullopt when no JACK
// library is present. error holds the expected messages in order.
struct CheckCase {
    const char* label;
    std::string sender;
    std::string sink;
    bool no_sink;
    std::optional<std::size_t> limit;
    std::vector<std::string> error;  // empty: accepted
};

TEST(CheckNamesTest, RefusesOnlyWhatCannotBeCarried) {
    // Puts the wiring client one byte over the 63-byte limit used below, while std::string(53,
    // 's') lands exactly on it.
    const std::string long_sender(54, 's');  // + "-send-wire": 64 bytes
    const std::string blank_and_quote =
        "it holds a blank and a quote (' or \"): the blank needs quotes around the name, and the name's own quote "
        "would end them; choose another --sink-name";
    // Lengths count bytes, not characters: two two-byte characters plus "-send-wire" give 14
    // bytes, one over a limit of 13. A sink name with a blank and a quote is refused only when the
    // sink is created, but a sink name's length is checked even with --no-sink.
    const CheckCase cases[] = {
        {"blanks, colons, non-ASCII, empty", "Stage Left", "B\xC3\xBChne: links", false, 63, {}},
        {"empty names", "", "", false, 63, {}},
        {"a sender with quotes and blanks only names JACK clients", "Bob's \"room\"", "bobs-room", false, 63, {}},
        {"the longest sender name", std::string(53, 's'), "sink", false, 63, {}},
        {"a sender one byte too long", long_sender, "sink", false, 63,
         {"sender name \"" + long_sender + "\" is too long for JACK",
          "its wiring client \"" + long_sender + "-send-wire\" would have 64 bytes, and JACK takes client names of at "
          "most 63: choose a shorter --name"}},
        {"bytes, not characters", "\xC3\xA9\xC3\xA9", "sink", false, 13,
         {"sender name \"\xC3\xA9\xC3\xA9\" is too long for JACK",
          "its wiring client \"\xC3\xA9\xC3\xA9-send-wire\" would have 14 bytes, and JACK takes client names of at "
          "most 13: choose a shorter --name"}},
        {"without a JACK library no length is checked", long_sender, std::string(300, 'k'), false, std::nullopt, {}},
        {"a sink name the server cannot read back", "studio", "Bob's room", false, 63,
         {"sink name \"Bob's room\" cannot be given to the sound server", blank_and_quote}},
        {"with --no-sink that sink name is only looked for in JACK", "studio", "Bob's room", true, 63, {}},
        {"the longest sink name", "studio", std::string(63, 'k'), false, 63, {}},
        {"a sink name too long, also with --no-sink", "studio", std::string(64, 'k'), true, 63,
         {"sink name \"" + std::string(64, 'k') + "\" is too long for JACK",
          "JACK names the sink's ports after it, and takes client names of at most 63 bytes, not 64: choose a "
          "shorter --sink-name"}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.label);
        const auto checked = check_names(c.sender, c.sink, c.no_sink, c.limit);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is read
            // only on an unexpected refusal.
            EXPECT_TRUE(checked.has_value()) << checked.error().joined();
        } else {
            ASSERT_FALSE(checked.has_value());
            // The whole list is compared in order, so a missing or extra explanation line fails
            // the case.
            EXPECT_EQ(checked.error().messages(), c.error);
        }
    }
}

}  // namespace
}  // namespace velmor::app
