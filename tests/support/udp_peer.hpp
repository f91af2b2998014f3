#pragma once
// Test helper: the far end of a session's UDP link on the loopback interface, and the
// session-side socket connected to it. Every receive has a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace velmor::test {

using Datagram = std::vector<std::uint8_t>;

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw std::runtime_error("getsockname");
    return ntohs(a.sin_port);
}

inline util::Fd udp_socket_bound(std::uint16_t port) {
    util::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error("socket");
    const sockaddr_in a = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    return fd;
}

/// A UDP socket on 127.0.0.1 with an ephemeral port, connected to 127.0.0.1:`port`.
inline util::Fd connected_socket(std::uint16_t port) {
    util::Fd fd = udp_socket_bound(0);
    const sockaddr_in a = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    return fd;
}

/// Receives one datagram on `fd` within `timeout`, whole (up to 64 KiB).
inline std::optional<Datagram> receive(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram d(65536);
    const ssize_t n = ::recv(fd, d.data(), d.size(), 0);
    if (n < 0) return std::nullopt;
    d.resize(static_cast<std::size_t>(n));
    return d;
}

/// The mixer's side: a socket bound to 127.0.0.1 that can be closed and opened again on the
/// same port (a mixer going away and coming back).
class UdpPeer {
public:
    UdpPeer() : fd_(udp_socket_bound(0)), port_(local_port(fd_.get())) {}
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }
    void reopen() { fd_ = udp_socket_bound(port_); }
    [[nodiscard]] std::optional<Datagram> receive(std::chrono::milliseconds timeout) const {
        return test::receive(fd_.get(), timeout);
    }
    /// Everything that arrives until nothing has come for `quiet`.
    [[nodiscard]] std::vector<Datagram> drain(std::chrono::milliseconds quiet) const {
        std::vector<Datagram> out;
        while (auto d = receive(quiet)) out.push_back(std::move(*d));
        return out;
    }
    void send_to(std::uint16_t port, const Datagram& d) const {
        const sockaddr_in a = loopback(port);
        (void)::sendto(fd_.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }

private:
    util::Fd fd_;
    std::uint16_t port_;
};

inline std::uint32_t le32(const Datagram& d, std::size_t at) {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
}
inline std::int16_t le16s(const Datagram& d, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(d[at] | d[at + 1] << 8));
}

}  // namespace velmor::test
