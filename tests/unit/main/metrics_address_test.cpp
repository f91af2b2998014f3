// The value of --metrics: where the Prometheus endpoint listens, and the usage error for a value
// it cannot take.

#include "main/metrics_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmor::app {
namespace {

TEST(MetricsAddress, AcceptedValues) {
    const struct {
        const char* text;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"9100", "127.0.0.1", 9100},
        {"1", "127.0.0.1", 1},
        {"65535", "127.0.0.1", 65535},
        {"0.0.0.0:9100", "0.0.0.0", 9100},
        {"192.168.1.20:9200", "192.168.1.20", 9200},
        {"[::1]:9100", "::1", 9100},
        {"[::]:9100", "::", 9100},
    };
    for (const auto& c : cases) {
        // Labels any failure with the input text, so the failing case can be found among the
        // others.
        SCOPED_TRACE(c.text);
        const auto parsed = parse_metrics_address(c.text);
        // The streamed error text is evaluated only when the assertion fails, so error() is read
        // only on a refused value. ASSERT then leaves the test before parsed is dereferenced.
        ASSERT_TRUE(parsed) << parsed.error().joined();
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
}

// Each refused text must give this whole joined message: a prefix naming '--metrics' and the raw
// value, then the cause. A run of twenty nines is reported as an invalid port rather than wrapping
// into the range. "+9100" is expected to be refused as a missing port, not read as 9100.
TEST(MetricsAddress, RefusedValuesNameTheOptionAndTheValue) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "invalid value '' for '--metrics': expected PORT or HOST:PORT, for example 9100 or 0.0.0.0:9100"},
        {"0", "invalid value '0' for '--metrics': invalid port \"0\" (expected a number from 1 to 65535)"},
        {"65536", "invalid value '65536' for '--metrics': invalid port \"65536\" (expected a number from 1 to 65535)"},
        {"99999999999999999999",
         "invalid value '99999999999999999999' for '--metrics': invalid port \"99999999999999999999\" (expected a "
         "number from 1 to 65535)"},
        {"localhost:9100", "invalid value 'localhost:9100' for '--metrics': \"localhost\" is not an IPv4 or IPv6 address"},
        {"127.0.0.1", "invalid value '127.0.0.1' for '--metrics': missing port (expected host:port, for example "
                      "127.0.0.1:5005 or [::1]:5005)"},
        {"127.0.0.1:", "invalid value '127.0.0.1:' for '--metrics': invalid port \"\" (expected a number from 1 to 65535)"},
        {":9100", "invalid value ':9100' for '--metrics': missing host (expected host:port, for example 127.0.0.1:5005 "
                  "or [::1]:5005)"},
        {"::1:9100", "invalid value '::1:9100' for '--metrics': an IPv6 address needs brackets (expected host:port, "
                     "for example 127.0.0.1:5005 or [::1]:5005)"},
        {"[::1]", "invalid value '[::1]' for '--metrics': missing port (expected host:port, for example "
                  "127.0.0.1:5005 or [::1]:5005)"},
        {"[fe80::zz]:9100", "invalid value '[fe80::zz]:9100' for '--metrics': \"fe80::zz\" is not an IPv4 or IPv6 address"},
        {"+9100", "invalid value '+9100' for '--metrics': missing port (expected host:port, for example 127.0.0.1:5005 "
                  "or [::1]:5005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_metrics_address(c.text);
        // ASSERT stops the test here if a value is parsed, so error() is never read from a result
        // that holds a value.
        ASSERT_FALSE(parsed);
        // The full joined text is compared, so any change in prefix, quoting or wording fails the
        // case.
        EXPECT_EQ(parsed.error().joined(), c.message);
    }
}

}  // namespace
}  // namespace velmor::app
