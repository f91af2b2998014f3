// The mixer's "host:port": parsing for the broadcaster and the test mixer's --listen,
// lookups, and the run's one resolution.

#include "net/address.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "log_capture.hpp"

namespace velmor::net {
namespace {

using test::LogCapture;

TEST(ResolveServer, NumericAddressesNeedNoLookup) {
    LogCapture logs;
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:5005", "127.0.0.1:5005"},
        {"[::1]:5005", "[::1]:5005"},
        {"10.1.2.3:65535", "10.1.2.3:65535"},
        {"[fe80::1]:1", "[fe80::1]:1"},
    };
    // Each numeric text is resolved and printed back through to_string, so the round trip must
    // keep IPv6 brackets and every port from 1 to 65535, including the extremes 1 and 65535.
    for (const auto& [server, expected] : cases) {
        const auto address = resolve_server(server);
        ASSERT_TRUE(address) << server << ": " << address.error().joined();
        EXPECT_EQ(address->to_string(), expected);
    }
    // Only the last case's log line is checked: it shows the text as given on the left of the
    // arrow and the resolved address on the right, both equal here because no lookup renamed
    // anything.
    EXPECT_EQ(logs.lines().back(), "INFO  velmor_broadcaster] server: [fe80::1]:1 → [fe80::1]:1");
}

// Every failure reads "resolving <text>: " and then the cause, so the same prefix appears even for
// the empty text. Here the port must be 1 to 65535, so 0, 65536, a sign, a stray letter or an
// empty port are all rejected. An unbracketed IPv6 address is refused with a hint rather than
// split at a colon.
TEST(ResolveServer, BadServerTextsAreResolvingErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"localhost", "resolving localhost: missing port (expected host:port, for example 127.0.0.1:5005 or [::1]:5005)"},
        {"127.0.0.1:", "resolving 127.0.0.1:: invalid port \"\" (expected a number from 1 to 65535)"},
        {"127.0.0.1:0", "resolving 127.0.0.1:0: invalid port \"0\" (expected a number from 1 to 65535)"},
        {"127.0.0.1:65536", "resolving 127.0.0.1:65536: invalid port \"65536\" (expected a number from 1 to 65535)"},
        {"127.0.0.1:50x", "resolving 127.0.0.1:50x: invalid port \"50x\" (expected a number from 1 to 65535)"},
        {"127.0.0.1:-1", "resolving 127.0.0.1:-1: invalid port \"-1\" (expected a number from 1 to 65535)"},
        {":5005", "resolving :5005: missing host (expected host:port, for example 127.0.0.1:5005 or [::1]:5005)"},
        {"[::1:5005", "resolving [::1:5005: missing ']' (expected host:port, for example 127.0.0.1:5005 or [::1]:5005)"},
        {"[::1]5005", "resolving [::1]5005: missing port (expected host:port, for example 127.0.0.1:5005 or [::1]:5005)"},
        {"::1:5005",
         "resolving ::1:5005: an IPv6 address needs brackets (expected host:port, for example 127.0.0.1:5005 or [::1]:5005)"},
        {"", "resolving : missing port (expected host:port, for example 127.0.0.1:5005 or [::1]:5005)"},
    };
    for (const auto& [server, expected] : cases) {
        const auto address = resolve_server(server);
        ASSERT_FALSE(address) << server;
        EXPECT_EQ(address.error().joined(), expected);
    }
    // The resolver's own text is the cause; its wording is the platform's.
    const auto unknown = resolve_server("no-such-host.invalid:5005");
    ASSERT_FALSE(unknown);
    // A failed lookup carries two messages: message() is the outer "resolving ..." context and the
    // second is the resolver's cause, which is only required to be non-empty.
    ASSERT_EQ(unknown.error().messages().size(), 2u);
    EXPECT_EQ(unknown.error().message(), "resolving no-such-host.invalid:5005");
    EXPECT_FALSE(unknown.error().messages()[1].empty());
}

// Unlike resolve_server, parse_host_port with PortZero::allowed accepts port 0, and its range text
// says 0 to 65535. The host comes back without brackets. Leading zeros are read as decimal (005005
// → 5005), but a plus sign or a leading space is not.
TEST(ParseHostPort, AListeningSocketMayAskForAnEphemeralPort) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: rejected with `error`
        std::uint16_t port;
        const char* error;
    };
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.1", 0, nullptr},
        {"[::1]:0", "::1", 0, nullptr},
        {"0.0.0.0:5005", "0.0.0.0", 5005, nullptr},
        {"[::]:65535", "::", 65535, nullptr},
        {"127.0.0.1:005005", "127.0.0.1", 5005, nullptr},
        {"127.0.0.1:+5005", nullptr, 0, "invalid port \"+5005\" (expected a number from 0 to 65535)"},
        {"127.0.0.1: 5005", nullptr, 0, "invalid port \" 5005\" (expected a number from 0 to 65535)"},
        {"127.0.0.1:65536", nullptr, 0, "invalid port \"65536\" (expected a number from 0 to 65535)"},
        {"127.0.0.1:", nullptr, 0, "invalid port \"\" (expected a number from 0 to 65535)"},
        {"::1:0", nullptr, 0,
         "an IPv6 address needs brackets (expected host:port, for example 127.0.0.1:5005 or [::1]:5005)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_host_port(c.text, PortZero::allowed);
        if (c.host == nullptr) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().joined(), c.error);
        } else {
            ASSERT_TRUE(parsed) << parsed.error().joined();
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

// Lookup::numeric turns address text straight into a socket address of the matching family and
// keeps port 0 as 0.
TEST(LookupAddress, NumericLookupsNeverAskTheNameService) {
    const auto v6 = lookup_address(HostPort{"::1", 5005}, Lookup::numeric);
    ASSERT_TRUE(v6) << v6.error().joined();
    EXPECT_EQ(v6->family(), AF_INET6);
    EXPECT_EQ(v6->port(), 5005);
    EXPECT_EQ(v6->to_string(), "[::1]:5005");
    const auto v4 = lookup_address(HostPort{"127.0.0.1", 0}, Lookup::numeric);
    ASSERT_TRUE(v4) << v4.error().joined();
    EXPECT_EQ(v4->to_string(), "127.0.0.1:0");
    // "localhost" is a name, not an address.
    const auto name = lookup_address(HostPort{"localhost", 5005}, Lookup::numeric);
    ASSERT_FALSE(name);
    // Only the presence of some message is required, since its wording is not fixed by this code.
    EXPECT_FALSE(name.error().message().empty());
}

}  // namespace
}  // namespace velmor::net
