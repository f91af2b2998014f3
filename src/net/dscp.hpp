#pragma once
// DSCP marking of a session's datagrams: the value a user names on the command line, and the
// socket option that puts it into every IP header the socket sends. Networks with QoS queue
// audio marked EF or AF4x ahead of bulk traffic; unmarked (0) is best effort.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velmor::net {

/// The largest DSCP: six bits.
inline constexpr std::uint8_t kMaxDscp = 63;

/// A DSCP written as a decimal number 0 to 63 or as a class name, in any letter case: CS0 to
/// CS7 (8 x n), AF11 to AF43 (AFxy = 8x + 2y, x 1 to 4, y 1 to 3), EF (46), VA (44, voice
/// admit) or LE (1, lower effort). Nothing for anything else. Pure.
[[nodiscard]] std::optional<std::uint8_t> parse_dscp(std::string_view text);

/// The accepted forms, for messages and help texts.
inline constexpr std::string_view kDscpForms = "a number from 0 to 63 or a class name (CS0-CS7, AF11-AF43, EF, VA, LE)";

/// Marks what the UDP socket `fd` sends with `dscp` (at most kMaxDscp): IP_TOS for an IPv4
/// socket, IPV6_TCLASS for an IPv6 one, both as dscp << 2 (the low two bits, ECN, stay 0).
/// Set it before the first send; descriptors duplicated from `fd` share the marking. An error
/// names the option and carries the system error text. Any thread.
[[nodiscard]] util::Result<void> set_dscp(int fd, std::uint8_t dscp);

}  // namespace velmor::net
