/*
 * Checks the DSCP helpers. parse_dscp reads a decimal code point from 0 to 63 or a
 * case-insensitive class name. set_dscp marks a socket, which is confirmed by reading IP_TOS or
 * IPV6_TCLASS back from the kernel for both families and through a duplicate descriptor. A
 * descriptor that is not a socket yields an error built from the system's text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "net/dscp.hpp"
#include "net/socket.hpp"

namespace velmor::net {
namespace {

TEST(Dscp, NumbersAndClassNames) {
    struct Case {
        const char* text;
        std::optional<int> value;
    };
    // The class names map as CSn → 8n (CS4 → 32) and AFxy → 8x + 2y (AF41 → 34, AF12 → 12). The
    // rejected texts cover values above 63, signs, surrounding spaces, hex, AF classes outside x
    // 1–4 and y 1–3, and a number too long for 64 bits.
    const Case cases[] = {
        {"0", 0},       {"46", 46},     {"63", 63},     {"007", 7},     {"EF", 46},      {"ef", 46},
        {"Ef", 46},     {"CS0", 0},     {"cs1", 8},     {"CS4", 32},    {"CS7", 56},     {"AF11", 10},
        {"AF12", 12},   {"AF13", 14},   {"AF21", 18},   {"AF31", 26},   {"AF41", 34},    {"af42", 36},
        {"AF43", 38},   {"VA", 44},     {"LE", 1},      {"64", {}},     {"255", {}},     {"-1", {}},
        {"+1", {}},     {"", {}},       {" 46", {}},    {"46 ", {}},    {"0x2e", {}},    {"AF44", {}},
        {"AF10", {}},   {"AF51", {}},   {"CS8", {}},    {"EF1", {}},    {"E", {}},       {"CS", {}},
        {"99999999999999999999", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const auto parsed = parse_dscp(c.text);
        if (c.value) {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(*parsed, *c.value);
        } else {
            // The streamed value is evaluated only when the check fails, that is when parsed
            // wrongly holds a value, so the dereference then prints the accepted number.
            EXPECT_FALSE(parsed.has_value()) << int{*parsed};
        }
    }
}

// Builds a loopback address of the given family with a fixed port and the family's own structure
// length, so open_socket can be given either an IPv4 or an IPv6 target.
SocketAddress loopback(int family) {
    SocketAddress a;
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(a.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(9);
        a.length = sizeof(sockaddr_in6);
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(a.storage);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(9);
        a.length = sizeof(sockaddr_in);
    }
    return a;
}

// What the kernel puts into the IP header of the socket's datagrams.
int traffic_class(int fd, int family) {
    int value = -1;
    socklen_t length = sizeof value;
    // IPv4 keeps the mark in IP_TOS at IPPROTO_IP, while IPv6 keeps it in IPV6_TCLASS at
    // IPPROTO_IPV6, so the family picks both level and option.
    const int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int option = family == AF_INET6 ? IPV6_TCLASS : IP_TOS;
    EXPECT_EQ(::getsockopt(fd, level, option, &value, &length), 0);
    return value;
}

TEST(Dscp, MarksTheSessionSocketOfEitherFamilyAndItsDuplicates) {
    struct Case {
        const char* label;
        int family;
        std::uint8_t dscp;
    };
    const Case cases[] = {
        {"IPv4, EF", AF_INET, 46},  {"IPv4, CS1", AF_INET, 8},  {"IPv4, 63", AF_INET, 63},
        {"IPv6, AF41", AF_INET6, 34}, {"IPv6, EF", AF_INET6, 46}, {"IPv6, 0", AF_INET6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto socket = open_socket(loopback(c.family));
        ASSERT_TRUE(socket) << socket.error().joined();
        EXPECT_EQ(traffic_class(socket->get(), c.family), 0);  // unmarked until asked
        ASSERT_TRUE(set_dscp(socket->get(), c.dscp));
        // The kernel's byte holds the DSCP in its upper six bits, hence the shift: EF 46 → 184 and
        // 63 → 252.
        EXPECT_EQ(traffic_class(socket->get(), c.family), c.dscp << 2);
        // The session's threads send on duplicates.
        auto dup = socket->duplicate();
        ASSERT_TRUE(dup);
        // Reading the mark through the duplicate passes only if it refers to the same marked
        // socket.
        EXPECT_EQ(traffic_class(dup->get(), c.family), c.dscp << 2);
    }
}

TEST(Dscp, ANonSocketFailsWithTheSystemText) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const util::Fd read_end(fds[0]);
    const util::Fd write_end(fds[1]);
    // A pipe end is a valid descriptor but not a socket, so set_dscp fails at its first step,
    // finding the family, and the expected text pins the platform's message and error number.
    const auto marked = set_dscp(read_end.get(), 46);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().joined(), "reading the socket's address family: Socket operation on non-socket (os error 88)");
}

}  // namespace
}  // namespace velmor::net
