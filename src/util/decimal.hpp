#pragma once
// Decimal numbers as users and other programs write them: ASCII digits, leading zeros allowed
// ("007" is 7), behind a single "+" only where the caller allows one. Nothing else is a
// number: no "-", no blanks, no base prefix, no digits of other scripts. Each reader of a
// count, a port, a DSCP or a module index adds its own range on top.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace velmor::util {

/// Whether a single leading "+" may stand before the digits.
enum class PlusSign : std::uint8_t { refused, allowed };

/// Why a text is not a number.
enum class DecimalFault : std::uint8_t {
    empty,          // no text at all
    invalid_digit,  // a character that is not an ASCII digit, or a "+" with no digit after it
    too_large,      // only digits, but more than the type holds
};

/// The value `text` writes in decimal. A bad character wins over a too large value, so
/// "99999999999x" is an invalid digit whatever the type. Pure; allocates nothing.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::expected<T, DecimalFault> parse_decimal(std::string_view text,
                                                                     PlusSign plus = PlusSign::refused) noexcept {
    if (text.empty()) return std::unexpected(DecimalFault::empty);
    if (plus == PlusSign::allowed && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(DecimalFault::invalid_digit);
    constexpr T kMax = std::numeric_limits<T>::max();
    T value = 0;
    bool too_large = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(DecimalFault::invalid_digit);
        const auto digit = static_cast<T>(c - '0');
        // value * 10 + digit > kMax, asked without overflowing.
        if (too_large || value > (kMax - digit) / 10) {
            too_large = true;
        } else {
            value = static_cast<T>(value * 10U + digit);
        }
    }
    if (too_large) return std::unexpected(DecimalFault::too_large);
    return value;
}

/// The fault in the words users see when a number another program printed cannot be read:
/// "cannot parse integer from empty string", "invalid digit found in string",
/// "number too large to fit in target type".
[[nodiscard]] constexpr std::string_view describe(DecimalFault fault) noexcept {
    switch (fault) {
        case DecimalFault::empty: return "cannot parse integer from empty string";
        case DecimalFault::invalid_digit: return "invalid digit found in string";
        case DecimalFault::too_large: return "number too large to fit in target type";
    }
    return "invalid digit found in string";
}

}  // namespace velmor::util
