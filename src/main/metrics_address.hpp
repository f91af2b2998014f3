#pragma once
// The value of --metrics [HOST:]PORT: where the Prometheus endpoint listens.

#include <string_view>

#include "net/address.hpp"
#include "util/error.hpp"

namespace velmor::app {

/// The host a bare PORT listens on: this machine only.
inline constexpr std::string_view kMetricsDefaultHost = "127.0.0.1";

/// Reads "PORT" (on kMetricsDefaultHost), "HOST:PORT" or "[IPV6]:PORT"; HOST must be a numeric
/// IPv4 or IPv6 address (the endpoint listens on it; 0.0.0.0 means every IPv4 interface), the
/// port 1 to 65535. The error is the usage error's whole text, naming --metrics and the value.
/// Pure.
[[nodiscard]] util::Result<net::HostPort> parse_metrics_address(std::string_view text);

}  // namespace velmor::app
