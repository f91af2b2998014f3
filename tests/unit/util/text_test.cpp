/*
 * Table-driven tests for the UTF-8 text helpers. decode_lossy and is_valid_utf8 share one table.
 * trim_text is checked for Unicode white space at the ends and for returning a view into its own
 * input. quoted is checked for each of its escape forms.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

namespace velmor::util {
namespace {

// One table row: label feeds SCOPED_TRACE, input is the text under test and expected is the
// required output.
struct TextCase {
    const char* label;
    std::string input;
    std::string expected;
};

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(TextTest, DecodeLossyReplacesEachMaximalInvalidSubsequence) {
    // A byte that can neither start nor continue a well-formed sequence gets its own replacement.
    // E0 needs a second byte from A0 to BF, ED one from 80 to 9F and F4 one from 80 to 8F, so
    // those rows replace every byte separately. A correct but cut-off prefix such as E2 82 is
    // replaced once.
    const TextCase cases[] = {
        {"ascii", "42\n", "42\n"},
        {"valid multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"empty", "", ""},
        {"lone continuation", "a\x80" "b", "a" + kBad + "b"},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", kBad + kBad + kBad + kBad},
        // A truncated three-byte sequence is one maximal subpart, so one replacement.
        {"truncated sequence at end", "x\xE2\x82", "x" + kBad},
        {"truncated sequence before ascii", "\xE2\x82" "A", kBad + "A"},
        {"overlong E0 second byte", "\xE0\x80\x80", kBad + kBad + kBad},
        {"surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
        {"four-byte truncated after three", "\xF0\x9F\x8E", kBad},
        // The example of the Unicode standard (chapter 3, U+FFFD substitution).
        {"unicode example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + kBad + kBad + kBad + "b" + kBad + "c" + kBad + kBad + "d"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode_lossy(c.input), c.expected);
        // Input is valid exactly when lossy decoding leaves it unchanged, so the same table also
        // checks is_valid_utf8.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

TEST(TextTest, TrimTextRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const TextCase cases[] = {
        {"blanks and line feed", "  42\n", "42"},
        {"lone line feed", "\n", ""},
        {"empty", "", ""},
        {"inner white space stays", "\t a b \r\n", "a b"},
        {"ascii controls", "\x0B\x0C" "x" "\x0D", "x"},
        {"next line and no-break space", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
        {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A", "x"},
        {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        {"narrow nbsp, math space, ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
        {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"BOM is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"non-ASCII text kept", " h\xC3\xB6st ", "h\xC3\xB6st"},
        {"only unicode space", "\xE3\x80\x80", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string_view trimmed = trim_text(c.input);
        EXPECT_EQ(trimmed, c.expected);
        // An empty result may point anywhere, so the bounds are checked only when something is
        // left.
        if (!trimmed.empty()) {
            // A view into the same text, not a copy.
            EXPECT_GE(trimmed.data(), c.input.data());
            EXPECT_LE(trimmed.data() + trimmed.size(), c.input.data() + c.input.size());
        }
    }
}

TEST(TextTest, QuotedEscapes) {
    const TextCase cases[] = {
        {"empty", "", R"("")"},
        {"line feed", "536870913\n", R"("536870913\n")"},
        {"cr tab quote backslash", "a\r\tb\"c\\", R"("a\r\tb\"c\\")"},
        {"nul and escape", std::string("\0\x1b", 2), R"("\u{0}\u{1b}")"},
        {"delete and c1 control", "\x7F\xC2\x85", R"("\u{7f}\u{85}")"},
        {"printable non-ASCII kept", "h\xC3\xB6st \xE2\x82\xAC", "\"h\xC3\xB6st \xE2\x82\xAC\""},
        {"line separator", "\xE2\x80\xA8", R"("\u{2028}")"},
        {"replacement character kept", "x\xEF\xBF\xBD", "\"x\xEF\xBF\xBD\""},
        {"single quote unescaped", "it's", R"("it's")"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(util::quoted(c.input), c.expected);
    }
}

}  // namespace
}  // namespace velmor::util
