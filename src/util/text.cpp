/*
 * Every function here reads UTF-8 through decode_one, one code point at a time. decode_lossy
 * copies valid sequences and writes U+FFFD for each invalid one. is_valid_utf8 stops at the first
 * invalid sequence. trim_text walks inward from both ends while it finds white space. quoted
 * re-encodes each code point, escaping some of them. For its backward steps trim_text relies on
 * previous_start, which trusts continuation bytes and therefore needs valid input.
 */
#include "util/text.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace velmor::util {

namespace {

// When valid is false, cp is 0xFFFD. Callers advance by len in either case, and len is never 0.
struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes consumed; for an invalid sequence, the maximal subpart
    bool valid;
};

// Decodes one code point at `s[i]`. Invalid input consumes the maximal subpart of an
// ill-formed sequence (at least one byte), as the Unicode standard recommends.
Decoded decode_one(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    // lo and hi bound only the first continuation byte. The narrower ranges after E0, ED, F0 and
    // F4 reject overlong forms, surrogates and values above U+10FFFF.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and stray continuation bytes (80 to BF) start no valid sequence, so a
        // single byte is consumed.
        return {0xFFFD, 1, false};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // Truncated at the end of s: the bytes seen so far form one maximal subpart. Example:
        // "\xE2\x82" gives len 2.
        if (i + k >= s.size()) return {0xFFFD, k, false};
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t first_lo = (k == 1) ? lo : std::uint8_t{0x80};
        const std::uint8_t first_hi = (k == 1) ? hi : std::uint8_t{0xBF};
        // The offending byte is not consumed, so it starts the next decode. Example: "\xE2A" gives
        // len 1, and then 'A' decodes on its own.
        if (b < first_lo || b > first_hi) return {0xFFFD, k, false};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {cp, need + 1, true};
}

// cp comes from decode_one or is 0xFFFD, so it is below 0x110000. Example: 0xFFFD is below 0x10000
// and becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Start of the code point that ends just before `end` (valid UTF-8 assumed).
std::size_t previous_start(std::string_view s, std::size_t end) {
    // end must be above 0. The loop steps back over 10xxxxxx bytes to the lead byte and stops at
    // index 0 in any case.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

bool is_printable(char32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x80 && c <= 0x9F) return false;
    // Separators and format characters that would hide or reflow text in a log line.
    if (c == 0xAD || c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200F) ||
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF) {
        return false;
    }
    return true;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    // Valid input keeps its size. Each invalid subpart of 1 to 3 bytes becomes 3 bytes, so the
    // output can grow.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode_one(bytes, i);
        if (d.valid) {
            // The original bytes are copied, so valid input comes back byte for byte.
            out.append(bytes.substr(i, d.len));
        } else {
            append_utf8(out, 0xFFFD);
        }
        i += d.len;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decode_one(bytes, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

std::string_view trim_text(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_one(text, begin);
        // An invalid sequence ends the leading scan, just as any non-space character does.
        if (!d.valid || !is_white_space(d.cp)) break;
        begin += d.len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Decoding forward from the found start removes one whole trailing code point per step.
        const std::size_t start = previous_start(text, end);
        const Decoded d = decode_one(text, start);
        if (!d.valid || !is_white_space(d.cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode_one(text, i);
        switch (d.cp) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // Invalid bytes reach this point as U+FFFD and are written as that character, not
                // escaped.
                if (!d.valid || is_printable(d.cp)) {
                    append_utf8(out, d.cp);
                } else {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
                }
        }
        i += d.len;
    }
    out += '"';
    return out;
}

}  // namespace velmor::util
