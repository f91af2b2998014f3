#pragma once
// Test helper: what a Prometheus server does, one HTTP GET of /metrics over a loopback TCP
// connection, every step within a time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/fd.hpp"

namespace velmor::test {

struct HttpResponse {
    std::string status;  // the status line, "HTTP/1.1 200 OK"
    std::string body;
    std::string error;   // what went wrong, empty when the exchange went through
};

// GET `path` from `host` (a numeric IPv4 or IPv6 address) at `port`, as HTTP/1.0 so that the
// server closes the connection after the body.
inline HttpResponse http_get(const std::string& host, std::uint16_t port, const std::string& path,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    HttpResponse response;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (host.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return {{}, {}, "bad address " + host};
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return {{}, {}, "bad address " + host};
        length = sizeof v4;
    }
    const util::Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {{}, {}, std::string("socket: ") + std::strerror(errno)};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Waits until the socket is ready for `events` or the limit runs out.
    const auto ready = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd.get(), events, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) == 1;
    };
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 && errno != EINPROGRESS) {
        return {{}, {}, std::string("connect: ") + std::strerror(errno)};
    }
    if (!ready(POLLOUT)) return {{}, {}, "connect timed out"};
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (so_error != 0) return {{}, {}, std::string("connect: ") + std::strerror(so_error)};

    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!ready(POLLOUT)) return {{}, {}, "send timed out"};
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) return {{}, {}, std::string("send: ") + std::strerror(errno)};
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[4096];
    while (true) {
        if (!ready(POLLIN)) return {{}, {}, "the response did not end in time: " + raw};
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n < 0 && errno != EAGAIN) return {{}, {}, std::string("recv: ") + std::strerror(errno)};
        if (n > 0) raw.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t line_end = raw.find("\r\n");
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos) return {{}, {}, "no HTTP response: " + raw};
    response.status = raw.substr(0, line_end);
    response.body = raw.substr(head_end + 4);
    return response;
}

}  // namespace velmor::test
