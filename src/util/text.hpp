#pragma once
// Text helpers for what other programs and the system hand us: output of child processes,
// names, environment values.

#include <span>
#include <string>
#include <string_view>

namespace velmor::util {

/// The bytes read as UTF-8, each maximal invalid subsequence replaced by U+FFFD (the
/// Unicode standard's recommended practice). Valid input comes back unchanged.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

/// True when `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// `text` without leading and trailing White_Space characters (tab, LF, VT, FF, CR, blank,
/// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). A view
/// into the same text; allocates nothing. `text` must be valid UTF-8.
[[nodiscard]] std::string_view trim_text(std::string_view text);

/// `text` as a double-quoted literal with backslash escapes: \n, \r, \t, \", \\, and any
/// other non-printable character as \u{hex}. `text` must be valid UTF-8.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace velmor::util
