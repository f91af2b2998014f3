#pragma once
// Mixer addresses: the "host:port" text of the command line and of the test mixer's
// --listen, and its resolution into a socket address.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velmor::net {

/// One resolved socket address (IPv4 or IPv6, with port).
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    [[nodiscard]] int family() const noexcept { return storage.ss_family; }
    [[nodiscard]] const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
    /// The numeric form with the port, IPv6 in brackets: "127.0.0.1:5005", "[::1]:5005".
    [[nodiscard]] std::string to_string() const;
    /// The port, in host byte order (0 for a family other than IPv4 and IPv6).
    [[nodiscard]] std::uint16_t port() const noexcept;
};

/// "host:port" taken apart; the host without brackets.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

/// Whether port 0 (an ephemeral port, for a socket that listens) is accepted.
enum class PortZero { rejected, allowed };

/// Splits "host:port" or "[v6-address]:port". An IPv6 address must be bracketed. The error
/// says what is missing or wrong, in words that fit under a context naming the text. Pure.
[[nodiscard]] util::Result<HostPort> parse_host_port(std::string_view text, PortZero zero = PortZero::rejected);

/// How a host is looked up.
enum class Lookup {
    numeric,  // only a numeric address; no name service is asked
    any,      // a numeric address as it stands, else through the name service
};

/// The first datagram address of `where`. The error is the resolver's text, or says that no
/// address came back.
[[nodiscard]] util::Result<SocketAddress> lookup_address(const HostPort& where, Lookup lookup);

/// Parses and resolves the mixer's "host:port" to its first address and logs the result.
/// Main thread, once per run.
[[nodiscard]] util::Result<SocketAddress> resolve_server(std::string_view server);

}  // namespace velmor::net
