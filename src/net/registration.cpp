#include "net/registration.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "util/log.hpp"

namespace velmor::net {

namespace {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[v6]:port". The message is the cause under "resolving {}".
util::Result<HostPort> split_host_port(std::string_view server) {
    constexpr std::string_view kExpected = "expected host:port, for example 127.0.0.1:5005 or [::1]:5005";
    std::string_view host;
    std::string_view rest;
    if (server.starts_with('[')) {
        const std::size_t close = server.find(']');
        if (close == std::string_view::npos) return util::fail(fmt::format("missing ']' ({})", kExpected));
        host = server.substr(1, close - 1);
        rest = server.substr(close + 1);
        if (!rest.starts_with(':')) return util::fail(fmt::format("missing port ({})", kExpected));
        rest.remove_prefix(1);
    } else {
        const std::size_t colon = server.rfind(':');
        if (colon == std::string_view::npos) return util::fail(fmt::format("missing port ({})", kExpected));
        host = server.substr(0, colon);
        rest = server.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return util::fail(fmt::format("an IPv6 address needs brackets ({})", kExpected));
        }
    }
    if (host.empty()) return util::fail(fmt::format("missing host ({})", kExpected));
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size() || port == 0 || port > 65535) {
        return util::fail(fmt::format("invalid port \"{}\" (expected a number from 1 to 65535)", rest));
    }
    return HostPort{std::string(host), fmt::format("{}", port)};
}

struct AddrInfoFree {
    void operator()(addrinfo* ai) const noexcept { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// getaddrinfo's error text; EAI_SYSTEM carries its cause in errno.
std::string resolver_error_text(int rc, int saved_errno) {
    if (rc == EAI_SYSTEM) return util::sys_error_text(saved_errno);
    return ::gai_strerror(rc);
}

}  // namespace

std::string SocketAddress::to_string() const {
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> serv{};
    const int rc = ::getnameinfo(get(), length, host.data(), host.size(), serv.data(), serv.size(),
                                 NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) return "(unprintable address)";
    if (family() == AF_INET6) return fmt::format("[{}]:{}", host.data(), serv.data());
    return fmt::format("{}:{}", host.data(), serv.data());
}

util::Result<SocketAddress> resolve_server(std::string_view server) {
    const auto context = [&] { return fmt::format("resolving {}", server); };
    auto parts = split_host_port(server);
    if (!parts) return util::fail(std::move(parts.error()).context(context()));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // A numeric address is taken as it stands, without asking any name service.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    int rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &raw);
    if (rc == EAI_NONAME) {
        hints.ai_flags = AI_NUMERICSERV;
        rc = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &raw);
    }
    const int saved_errno = errno;
    AddrInfoPtr list(raw);
    if (rc != 0) return util::fail(util::Error(resolver_error_text(rc, saved_errno)).context(context()));
    if (list == nullptr || list->ai_addr == nullptr || list->ai_addrlen > sizeof(sockaddr_storage)) {
        return util::fail(fmt::format("no addresses resolved for {}", server));
    }

    SocketAddress address;
    std::memcpy(&address.storage, list->ai_addr, list->ai_addrlen);
    address.length = list->ai_addrlen;
    log::info(log::kRun, "server: {} → {}", server, address.to_string());
    return address;
}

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

util::Result<AcceptInfo> register_with_mixer(int fd, std::string_view sender, std::uint8_t channels,
                                            const util::ShutdownFlag& shutdown, const RegisterTiming& timing) {
    std::chrono::milliseconds wait = timing.first_wait;
    for (unsigned attempt = 1;; ++attempt) {
        if (shutdown.is_set()) return util::fail("shutdown requested during register");

        const RegisterTx tx = encode_register_tx(sender, channels);
        if (::send(fd, tx.bytes.data(), tx.size, MSG_NOSIGNAL) < 0) {
            return util::fail(util::Error::last_os_error().context("sending REGISTER_TX"));
        }

        // A zero SO_RCVTIMEO would mean "wait for ever".
        const auto ms = std::max<std::chrono::milliseconds::rep>(timing.receive_timeout.count(), 1);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            return util::fail(util::Error::last_os_error());
        }

        std::array<std::uint8_t, kMaxRead> buf{};
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            log::warn(log::kNet, "register recv: {}", util::sys_error_text(errno));
        } else if (n == 0) {
            log::warn(log::kNet, "short packet");
        } else {
            const std::span<const std::uint8_t> reply(buf.data(), static_cast<std::size_t>(n));
            if (reply[0] == tag::REJECT_TX) {
                const auto code = decode_reject_tx(reply);
                if (!code) return util::fail(fmt::format("bad REJECT_TX: {}", to_string(code.error())));
                log::warn(log::kNet, "REJECT_TX: {} (code 0x{:02x})", reject_reason(*code), *code);
            } else if (reply[0] == tag::ACCEPT_TX) {
                const auto info = decode_accept_tx(reply);
                if (!info) return util::fail(fmt::format("bad ACCEPT_TX: {}", to_string(info.error())));
                log::info(log::kNet, "accepted: session=0x{:08x} {} Hz {} ch {} frames/pkt slot={}", info->session,
                          info->sample_rate, info->channels, info->frames_per_packet, info->slot);
                return *info;
            } else {
                log::warn(log::kNet, "unexpected packet tag 0x{:02x}", reply[0]);
            }
        }

        if (attempt >= REGISTER_ATTEMPTS) {
            return util::fail(fmt::format("register failed after {} attempts", REGISTER_ATTEMPTS));
        }
        // A shutdown cuts the wait short; the next attempt's first step then reports it.
        (void)util::sliced_wait(*timing.clock, wait, shutdown.atomic(), timing.slice);
        wait = std::min(wait * 2, timing.max_wait);
    }
}

}  // namespace velmor::net
