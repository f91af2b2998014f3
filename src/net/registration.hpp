#pragma once
// Resolving the mixer's address, opening a session's UDP socket, and the REGISTER_TX exchange.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/protocol.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/flags.hpp"

namespace velmor::net {

/// One resolved socket address (IPv4 or IPv6, with port).
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    [[nodiscard]] int family() const noexcept { return storage.ss_family; }
    [[nodiscard]] const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
    /// "127.0.0.1:5005" or "[::1]:5005".
    [[nodiscard]] std::string to_string() const;
};

/// Resolves "host:port" (a name, an IPv4 address or a bracketed IPv6 address) to its first
/// address and logs "server: {} → {}". Main thread, once per run.
[[nodiscard]] util::Result<SocketAddress> resolve_server(std::string_view server);

/// A close-on-exec UDP socket of the address's family, bound to that family's wildcard with
/// an ephemeral port and connected to `address`.
[[nodiscard]] util::Result<util::Fd> open_socket(const SocketAddress& address);

inline constexpr unsigned REGISTER_ATTEMPTS = 5;

/// The registration's timing, injectable so tests need not wait real seconds.
struct RegisterTiming {
    util::Clock* clock = &util::steady_clock();
    std::chrono::milliseconds receive_timeout{2000};
    std::chrono::milliseconds first_wait{1000};
    std::chrono::milliseconds max_wait{5000};
    std::chrono::milliseconds slice{100};
};

/// The REGISTER_TX exchange on the connected socket `fd`: up to REGISTER_ATTEMPTS attempts,
/// with waits of 1, 2, 4, 5 s between them that stop early on `shutdown`. Blocks; main thread.
/// ("register" itself is a C++ keyword.)
[[nodiscard]] util::Result<AcceptInfo> register_with_mixer(int fd, std::string_view sender, std::uint8_t channels,
                                                           const util::ShutdownFlag& shutdown,
                                                           const RegisterTiming& timing = {});

/// A registered session's link: the connected socket and the mixer's acceptance. Releasing
/// it closes the socket.
struct MixerLink {
    util::Fd socket;
    AcceptInfo accept;
};

}  // namespace velmor::net
