/*
 * Turns "host:port" text into a socket address and back into numeric text. parse_host_port splits
 * and checks the text without any lookup. lookup_address and resolve_server both pass the parts to
 * ask_resolver, which tries a numeric reading first and, for Lookup::any, the name service second,
 * and keeps only the first datagram address. resolve_server also does the parsing, puts a
 * "resolving <text>" context on its errors and logs the chosen address. SocketAddress::to_string
 * prints the bracketed form that parse_host_port expects.
 */
#include "net/address.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "util/decimal.hpp"
#include "util/log.hpp"

namespace velmor::net {

namespace {

// Deleter that hands the resolver's list back to freeaddrinfo, so every return path of
// ask_resolver releases it.
struct AddrInfoFree {
    void operator()(addrinfo* ai) const noexcept { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// What getaddrinfo gave: its status with the errno of the call, and the first address.
struct Answer {
    int rc = 0;
    // Taken from errno right after the last getaddrinfo call; only meaningful when rc is
    // EAI_SYSTEM.
    int saved_errno = 0;
    std::optional<SocketAddress> first;
};

Answer ask_resolver(const HostPort& where, Lookup lookup) {
    // getaddrinfo takes the port as a service string, so 5005 becomes "5005"; AI_NUMERICSERV keeps
    // it from being looked up as a service name.
    const std::string service = fmt::format("{}", where.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // A numeric address is taken as it stands, without asking any name service.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    int rc = ::getaddrinfo(where.host.c_str(), service.c_str(), &hints, &raw);
    // EAI_NONAME here means the host is not a numeric address. Only Lookup::any makes the second
    // call with the name service allowed; for Lookup::numeric a name such as "localhost" fails
    // with the resolver's EAI_NONAME text.
    if (rc == EAI_NONAME && lookup == Lookup::any) {
        hints.ai_flags = AI_NUMERICSERV;
        rc = ::getaddrinfo(where.host.c_str(), service.c_str(), &hints, &raw);
    }
    Answer answer{rc, errno, std::nullopt};
    const AddrInfoPtr list(raw);
    // Only the first entry is copied, and only when it fits sockaddr_storage, so the memcpy cannot
    // write past it; otherwise first stays empty and the callers report that no address resolved.
    if (rc == 0 && list != nullptr && list->ai_addr != nullptr && list->ai_addrlen <= sizeof(sockaddr_storage)) {
        SocketAddress address;
        std::memcpy(&address.storage, list->ai_addr, list->ai_addrlen);
        address.length = list->ai_addrlen;
        answer.first = address;
    }
    return answer;
}

// getaddrinfo's error text; EAI_SYSTEM carries its cause in errno.
std::string resolver_error_text(int rc, int saved_errno) {
    if (rc == EAI_SYSTEM) return util::sys_error_text(saved_errno);
    return ::gai_strerror(rc);
}

}  // namespace

std::string SocketAddress::to_string() const {
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> serv{};
    // The numeric flags keep getnameinfo from asking any name service; length limits it to the
    // bytes that ask_resolver copied.
    const int rc = ::getnameinfo(get(), length, host.data(), host.size(), serv.data(), serv.size(),
                                 NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) return "(unprintable address)";
    // Brackets keep the port's colon apart from the colons of an IPv6 address, the same rule that
    // parse_host_port enforces.
    if (family() == AF_INET6) return fmt::format("[{}]:{}", host.data(), serv.data());
    return fmt::format("{}:{}", host.data(), serv.data());
}

std::uint16_t SocketAddress::port() const noexcept {
    // The port sits at a different offset in each family's struct and is stored in network byte
    // order, which ntohs turns into host order.
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    return 0;
}

util::Result<HostPort> parse_host_port(std::string_view text, PortZero zero) {
    constexpr std::string_view kExpected = "expected host:port, for example 127.0.0.1:5005 or [::1]:5005";
    std::string_view host;
    std::string_view rest;
    // Bracketed form: "[::1]:5005" gives host "::1" and rest "5005", while "[::1]5005" fails for
    // the missing colon.
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return util::fail(fmt::format("missing ']' ({})", kExpected));
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.starts_with(':')) return util::fail(fmt::format("missing port ({})", kExpected));
        rest.remove_prefix(1);
    } else {
        // The last colon splits, so "::1:5005" gives host "::1", which the check below rejects as
        // an unbracketed IPv6 address.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return util::fail(fmt::format("missing port ({})", kExpected));
        host = text.substr(0, colon);
        rest = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return util::fail(fmt::format("an IPv6 address needs brackets ({})", kExpected));
        }
    }
    if (host.empty()) return util::fail(fmt::format("missing host ({})", kExpected));
    // With PortZero::rejected, "host:0" fails with "expected a number from 1 to 65535"; a port
    // that parse_decimal cannot read as a 16-bit number fails the same way.
    const unsigned lowest = zero == PortZero::allowed ? 0 : 1;
    const auto port = util::parse_decimal<std::uint16_t>(rest);
    if (!port || *port < lowest) {
        return util::fail(fmt::format("invalid port \"{}\" (expected a number from {} to 65535)", rest, lowest));
    }
    return HostPort{std::string(host), *port};
}

util::Result<SocketAddress> lookup_address(const HostPort& where, Lookup lookup) {
    const Answer answer = ask_resolver(where, lookup);
    if (answer.rc != 0) return util::fail(resolver_error_text(answer.rc, answer.saved_errno));
    // Reached when rc is 0 but there is no usable first entry, for example one too large for the
    // storage.
    if (!answer.first) return util::fail(fmt::format("no addresses resolved for {}:{}", where.host, where.port));
    return *answer.first;
}

util::Result<SocketAddress> resolve_server(std::string_view server) {
    const auto context = [&] { return fmt::format("resolving {}", server); };
    // Uses the default PortZero::rejected, so a server at port 0 is refused before any lookup.
    auto parts = parse_host_port(server);
    if (!parts) return util::fail(std::move(parts.error()).context(context()));

    const Answer answer = ask_resolver(*parts, Lookup::any);
    if (answer.rc != 0) {
        return util::fail(util::Error(resolver_error_text(answer.rc, answer.saved_errno)).context(context()));
    }
    // Unlike the two errors above, this one carries no "resolving" context.
    if (!answer.first) return util::fail(fmt::format("no addresses resolved for {}", server));
    log::info(log::kRun, "server: {} → {}", server, answer.first->to_string());
    return *answer.first;
}

}  // namespace velmor::net
