#pragma once
// The session's UDP socket: opening it towards the mixer, sending one datagram or a batch of
// them in one call, the receive timeout, and what fits into one datagram. Any thread may use
// these on its own descriptor.

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

/// What one DatagramBatch::send did: the first `sent` datagrams went out, in order. When that
/// is fewer than asked, the next one failed: `error` is its errno value when it was the first
/// of the call. A failure after the first is not reported by the system (sendmmsg returns
/// the count and loses the error, and an error Linux reports once, such as a refusal after an
/// ICMP port-unreachable, is then used up): `error` is 0, and sending again from the one that
/// failed shows a failure that lasts.
struct BatchSent {
    std::size_t sent = 0;
    int error = 0;
};

/// Datagrams of one size sent several in one system call (sendmmsg): `capacity` buffers of
/// `size` bytes, and the system's message table pointing at them, allocated once. The
/// datagrams are filled in place between sends. Move-only; one thread at a time.
class DatagramBatch {
public:
    /// The most datagrams one sendmmsg call takes (UIO_MAXIOV).
    static constexpr std::size_t kMaxCapacity = 1024;

    /// capacity from 1 to kMaxCapacity; else aborts.
    DatagramBatch(std::size_t size, std::size_t capacity);
    DatagramBatch(DatagramBatch&&) noexcept = default;
    DatagramBatch& operator=(DatagramBatch&&) noexcept = default;

    [[nodiscard]] std::size_t capacity() const noexcept { return messages_.size(); }
    /// Datagram i's bytes (i < capacity), to fill before sending it.
    [[nodiscard]] std::span<std::uint8_t> datagram(std::size_t i) noexcept { return {&bytes_[i * size_], size_}; }

    /// Sends datagrams [first, first + count) in this order on the connected socket `fd`,
    /// without raising SIGPIPE, in one system call (a call cut short by a signal before the
    /// first datagram is made again). first + count <= capacity, count >= 1. No allocation.
    [[nodiscard]] BatchSent send(int fd, std::size_t first, std::size_t count) noexcept;

private:
    std::size_t size_;
    std::vector<std::uint8_t> bytes_;
    std::vector<iovec> pieces_;
    std::vector<mmsghdr> messages_;
};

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
