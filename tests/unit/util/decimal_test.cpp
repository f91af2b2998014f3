/*
 * Tests parse_decimal against a table of texts, each with its plus-sign rule and its expected
 * value or fault. It also checks the bounds of each unsigned width, a compile-time use of the
 * parser, and the user-facing text of each fault. Overflow is judged on the value rather than on
 * the number of digits, and a bad character is reported before overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "util/decimal.hpp"

namespace velmor::util {
namespace {

using Parsed = std::expected<std::uint32_t, DecimalFault>;

// One row: the text, whether a single leading '+' may appear, and the value or fault the parser
// must return.
struct DecimalCase {
    std::string_view text;
    PlusSign plus;
    Parsed expected;
};

constexpr auto kRefused = PlusSign::refused;
constexpr auto kAllowed = PlusSign::allowed;
// These unexpected values compare equal to a failed std::expected holding the same fault, so they
// sit in the same column as plain values.
const auto kEmpty = std::unexpected(DecimalFault::empty);
const auto kInvalid = std::unexpected(DecimalFault::invalid_digit);
const auto kTooLarge = std::unexpected(DecimalFault::too_large);

TEST(ParseDecimalTest, AcceptsAsciiDigitsAndOnlyThem) {
    // The string_view built with an explicit length of 3 keeps the NUL inside the text, so a
    // parser that stops at NUL would see only "4" and return 4 instead of invalid_digit.
    const DecimalCase cases[] = {
        {"0", kRefused, 0u},
        {"7", kRefused, 7u},
        {"007", kRefused, 7u},
        {"0000000000000000000000000042", kRefused, 42u},  // more digits than the type, a small value
        {"4294967295", kRefused, 4294967295u},
        {"00000000000000004294967295", kRefused, 4294967295u},
        {"4294967296", kRefused, kTooLarge},
        {"99999999999999999999999999", kRefused, kTooLarge},
        {"", kRefused, kEmpty},
        {"", kAllowed, kEmpty},
        // The sign: one "+" where allowed, never a "-".
        {"+7", kRefused, kInvalid},
        {"+7", kAllowed, 7u},
        {"+007", kAllowed, 7u},
        {"+4294967296", kAllowed, kTooLarge},
        {"+", kAllowed, kInvalid},
        {"+", kRefused, kInvalid},
        {"++7", kAllowed, kInvalid},
        {"+-7", kAllowed, kInvalid},
        {"-1", kAllowed, kInvalid},
        {"-0", kRefused, kInvalid},
        {"-", kRefused, kInvalid},
        // Blanks, other notations and digits of other scripts.
        {" 7", kRefused, kInvalid},
        {"7 ", kRefused, kInvalid},
        {"\t7", kAllowed, kInvalid},
        {"7\n", kRefused, kInvalid},
        {"4 2", kRefused, kInvalid},
        {"0x10", kRefused, kInvalid},
        {"1e3", kRefused, kInvalid},
        {"1.0", kRefused, kInvalid},
        {"1_000", kRefused, kInvalid},
        {"\xD9\xA3", kRefused, kInvalid},      // ARABIC-INDIC DIGIT THREE
        {"\xEF\xBC\x91", kRefused, kInvalid},  // FULLWIDTH DIGIT ONE
        {"2\xC2\xB2", kRefused, kInvalid},     // SUPERSCRIPT TWO
        {std::string_view("4\0" "2", 3), kRefused, kInvalid},
        // A bad character wins over a value too large.
        {"99999999999x", kRefused, kInvalid},
        {"x99999999999", kRefused, kInvalid},
    };
    for (const DecimalCase& c : cases) {
        // The trace shows the text in quotes, so blanks and control characters can be seen,
        // together with the sign rule of the failing row.
        SCOPED_TRACE(::testing::Message() << '"' << c.text << "\", plus "
                                          << (c.plus == kAllowed ? "allowed" : "refused"));
        EXPECT_EQ(parse_decimal<std::uint32_t>(c.text, c.plus), c.expected);
    }
}

// For each width it checks the maximum, the maximum plus one, and the maximum with a zero
// appended. For uint8_t that is "255", "256" and "2550".
template <typename T>
void expect_range(std::string_view max, std::string_view above) {
    SCOPED_TRACE(::testing::Message() << "max " << max);
    EXPECT_EQ(parse_decimal<T>(max), std::numeric_limits<T>::max());
    EXPECT_EQ(parse_decimal<T>(above), std::unexpected(DecimalFault::too_large));
    // Ten times the maximum: too large, not wrapped around.
    EXPECT_EQ(parse_decimal<T>(std::string(max) + "0"), std::unexpected(DecimalFault::too_large));
}

TEST(ParseDecimalTest, EachTypeTakesUpToItsMaximum) {
    expect_range<std::uint8_t>("255", "256");
    expect_range<std::uint16_t>("65535", "65536");
    expect_range<std::uint32_t>("4294967295", "4294967296");
    expect_range<std::uint64_t>("18446744073709551615", "18446744073709551616");
    // Values that wrap around a byte to 255 and to 4.
    EXPECT_EQ(parse_decimal<std::uint8_t>("2559"), std::unexpected(DecimalFault::too_large));
    EXPECT_EQ(parse_decimal<std::uint8_t>("260"), std::unexpected(DecimalFault::too_large));
    // Being able to check this with static_assert shows that parse_decimal can run at compile
    // time; it also accepts the plus sign there.
    static_assert(parse_decimal<std::uint8_t>("+12", PlusSign::allowed) == 12);
}

// These are the exact strings users see for each fault.
TEST(ParseDecimalTest, FaultsInUsersWords) {
    EXPECT_EQ(describe(DecimalFault::empty), "cannot parse integer from empty string");
    EXPECT_EQ(describe(DecimalFault::invalid_digit), "invalid digit found in string");
    EXPECT_EQ(describe(DecimalFault::too_large), "number too large to fit in target type");
}

}  // namespace
}  // namespace velmor::util
