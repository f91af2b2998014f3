/*
 * Parses the --metrics value into a host and port. An all-digit text is a port on the default
 * host; anything else is HOST:PORT whose host must be a numeric address. Any failure is reworded
 * to name the option and the value.
 */
#include "main/metrics_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace velmor::app {

namespace {

bool is_numeric_address(const std::string& host) {
    in6_addr storage{};
    // A colon in the host selects IPv6, else IPv4; inet_pton returns 1 only for a valid numeric
    // address of that family, so a name such as localhost is refused.
    const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    return ::inet_pton(family, host.c_str(), &storage) == 1;
}

util::Result<net::HostPort> read(std::string_view text) {
    if (text.empty()) return util::fail("expected PORT or HOST:PORT, for example 9100 or 0.0.0.0:9100");
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return net::parse_host_port(fmt::format("{}:{}", kMetricsDefaultHost, text));
    }
    auto parts = net::parse_host_port(text);
    if (!parts) return parts;
    if (!is_numeric_address(parts->host)) {
        return util::fail(fmt::format("\"{}\" is not an IPv4 or IPv6 address", parts->host));
    }
    return parts;
}

}  // namespace

util::Result<net::HostPort> parse_metrics_address(std::string_view text) {
    auto parsed = read(text);
    if (!parsed) return util::fail(fmt::format("invalid value '{}' for '--metrics': {}", text, parsed.error().message()));
    return parsed;
}

}  // namespace velmor::app
