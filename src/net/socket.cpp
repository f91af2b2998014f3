#include "net/socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "net/protocol.hpp"
#include "util/panic.hpp"

namespace velmor::net {

util::Result<util::Fd> open_socket(const SocketAddress& address) {
    // The socket takes the family of the mixer's address: an IPv4 socket could never reach a
    // mixer that resolved to IPv6 (as "localhost" does first on many systems).
    const int family = address.family();
    if (family != AF_INET && family != AF_INET6) {
        return util::fail(util::Error(util::sys_error_text(EAFNOSUPPORT)).context("binding UDP socket"));
    }
    util::Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return util::fail(util::Error::last_os_error().context("binding UDP socket"));

    sockaddr_storage wildcard{};
    socklen_t wildcard_length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(wildcard);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        wildcard_length = sizeof(sockaddr_in);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(wildcard);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        wildcard_length = sizeof(sockaddr_in6);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&wildcard), wildcard_length) != 0) {
        return util::fail(util::Error::last_os_error().context("binding UDP socket"));
    }
    while (::connect(fd.get(), address.get(), address.length) != 0) {
        if (errno == EINTR) continue;
        return util::fail(util::Error::last_os_error().context("connecting UDP socket"));
    }
    return fd;
}

int send_datagram(int fd, std::span<const std::uint8_t> bytes) noexcept {
    while (true) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

DatagramBatch::DatagramBatch(std::size_t size, std::size_t capacity)
    : size_(size), bytes_(size * capacity), pieces_(capacity), messages_(capacity) {
    if (capacity == 0 || capacity > kMaxCapacity) {
        util::panic("DatagramBatch: capacity must be 1 to 1024");
    }
    for (std::size_t i = 0; i < capacity; ++i) {
        pieces_[i] = iovec{&bytes_[i * size_], size_};
        messages_[i] = mmsghdr{};
        messages_[i].msg_hdr.msg_iov = &pieces_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
}

BatchSent DatagramBatch::send(int fd, std::size_t first, std::size_t count) noexcept {
    if (count == 1) {
        const int err = send_datagram(fd, datagram(first));
        return err == 0 ? BatchSent{1, 0} : BatchSent{0, err};
    }
    while (true) {
        const int sent = ::sendmmsg(fd, &messages_[first], static_cast<unsigned>(count), MSG_NOSIGNAL);
        if (sent >= 0) return {static_cast<std::size_t>(sent), 0};
        if (errno != EINTR) return {0, errno};
    }
}

int set_receive_timeout(int fd, std::chrono::milliseconds timeout) noexcept {
    const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : errno;
}

int socket_family(int fd) noexcept {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return AF_UNSPEC;
    return addr.ss_family;
}

util::Result<void> check_stream_shape(int family, std::uint8_t channels, std::uint16_t frames) {
    // The mixer is trusted to ask for at least one frame; 0 would leave the rings without room
    // and make the sender emit bare headers without pause.
    if (frames == 0) return util::fail("mixer announced 0 frames per packet");
    // A packet larger than one datagram could never leave, and every send would fail as if
    // the mixer were unreachable: say what is wrong instead.
    const std::size_t size = audio_packet_size(channels, frames);
    const bool v6 = family == AF_INET6;
    const std::size_t limit = v6 ? kMaxDatagramIpv6 : kMaxDatagramIpv4;
    if (size > limit) {
        return util::fail(fmt::format(
            "AUDIO packet of {} bytes ({} channels x {} frames per packet) exceeds the largest {} UDP datagram of {} bytes",
            size, channels, frames, v6 ? "IPv6" : "IPv4", limit));
    }
    return {};
}

}  // namespace velmor::net
