/*
 * Reads a DSCP from command-line text and applies it to a UDP socket. parse_dscp tries a decimal
 * number first and the class-name table second. set_dscp picks the IPv4 or IPv6 option from the
 * socket's own address family and writes the DSCP shifted into the traffic-class byte.
 */
#include "net/dscp.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "util/decimal.hpp"

namespace velmor::net {

namespace {

struct DscpName {
    std::string_view name;
    std::uint8_t value;
};

// RFC 4594 (CS, AF, EF), RFC 5865 (VA) and RFC 8622 (LE).
constexpr std::array<DscpName, 23> kNames{{
    {"CS0", 0},   {"CS1", 8},   {"CS2", 16},  {"CS3", 24},  {"CS4", 32},  {"CS5", 40},
    {"CS6", 48},  {"CS7", 56},  {"AF11", 10}, {"AF12", 12}, {"AF13", 14}, {"AF21", 18},
    {"AF22", 20}, {"AF23", 22}, {"AF31", 26}, {"AF32", 28}, {"AF33", 30}, {"AF41", 34},
    {"AF42", 36}, {"AF43", 38}, {"EF", 46},   {"VA", 44},   {"LE", 1},
}};

// Case-insensitive equality of two names; toupper gets unsigned char values, so bytes above 127
// stay in its defined range.
bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::uint8_t> parse_dscp(std::string_view text) {
    // Digits alone are a number, however large; anything else can only be a class name.
    const auto number = util::parse_decimal<std::uint8_t>(text);
    // A too_large fault still means a number, so "300" is refused here instead of being compared
    // with the names; "64" parses but exceeds kMaxDscp and is refused too.
    if (number || number.error() == util::DecimalFault::too_large) {
        if (number && *number <= kMaxDscp) return *number;
        return std::nullopt;
    }
    for (const DscpName& n : kNames) {
        if (same_letters(text, n.name)) return n.value;
    }
    return std::nullopt;
}

util::Result<void> set_dscp(int fd, std::uint8_t dscp) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // The family comes from the socket itself, so the caller need not say whether the socket is
    // IPv4 or IPv6.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return util::fail(util::Error::last_os_error().context("reading the socket's address family"));
    }
    // EF (46) gives 46 << 2 = 184; the mask keeps a value above 63 from spilling past six bits
    // into the rest of the byte.
    const int traffic_class = (dscp & kMaxDscp) << 2;
    if (local.ss_family == AF_INET6) {
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &traffic_class, sizeof traffic_class) != 0) {
            return util::fail(util::Error::last_os_error().context(fmt::format("setting IPV6_TCLASS to {}", traffic_class)));
        }
        return {};
    }
    // Any family other than AF_INET6 gets IP_TOS.
    if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &traffic_class, sizeof traffic_class) != 0) {
        return util::fail(util::Error::last_os_error().context(fmt::format("setting IP_TOS to {}", traffic_class)));
    }
    return {};
}

}  // namespace velmor::net
