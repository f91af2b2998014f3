#pragma once
// The session's UDP socket: opening it towards the mixer, sending one datagram, the receive
// timeout, and what fits into one datagram. Any thread may use these on its own descriptor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/address.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace velmor::net {

/// A close-on-exec UDP socket of the address's family, bound to that family's wildcard with
/// an ephemeral port and connected to `address`.
[[nodiscard]] util::Result<util::Fd> open_socket(const SocketAddress& address);

/// Sends one datagram on a connected socket without raising SIGPIPE; a send cut short by a
/// signal is repeated. Returns 0 or the errno value. No allocation.
[[nodiscard]] int send_datagram(int fd, std::span<const std::uint8_t> bytes) noexcept;

/// Sets the socket's receive timeout (SO_RCVTIMEO). A timeout below 1 ms is raised to 1 ms,
/// since 0 would mean "wait for ever". Returns 0 or the errno value. It applies to every
/// duplicate of the socket.
[[nodiscard]] int set_receive_timeout(int fd, std::chrono::milliseconds timeout) noexcept;

/// The address family of the socket `fd` is bound in (AF_INET, AF_INET6), or AF_UNSPEC.
[[nodiscard]] int socket_family(int fd) noexcept;

/// The payload limits of one UDP datagram: 65535 less the IP and UDP headers.
inline constexpr std::size_t kMaxDatagramIpv4 = 65507;
inline constexpr std::size_t kMaxDatagramIpv6 = 65527;

/// Whether a session with `channels` and the accepted `frames` per packet can stream on a
/// socket of address family `family` (AF_INET or AF_INET6): an error for 0 frames per packet
/// and for an AUDIO packet larger than one datagram (naming the packet size and the limit).
/// Pure.
[[nodiscard]] util::Result<void> check_stream_shape(int family, std::uint8_t channels, std::uint16_t frames);

}  // namespace velmor::net
