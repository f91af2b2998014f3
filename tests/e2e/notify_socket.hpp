#pragma once
// The service manager's end of NOTIFY_SOCKET for the whole-program tests: what the program
// reports (READY=1, STATUS=..., STOPPING=1) as systemd would receive it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/fd.hpp"

namespace velmor::e2e {

// The service manager's end of NOTIFY_SOCKET: a datagram socket on a path, or on an abstract
// name when the address starts with "@".
class NotifySocket {
public:
    explicit NotifySocket(std::string address) : address_(std::move(address)) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, address_.data(), address_.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
        if (address_.starts_with('@')) {
            a.sun_path[0] = '\0';
        } else {
            ++length;
            std::filesystem::remove(address_);
        }
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&a), length), 0) << std::strerror(errno);
    }
    ~NotifySocket() {
        if (!address_.starts_with('@')) std::filesystem::remove(address_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }

    /// Receives until a message equal to `message` has come, within `timeout`; false if it did not.
    [[nodiscard]] bool wait_for(const std::string& message, std::chrono::milliseconds timeout) {
        return wait_for_count(message, 1, timeout);
    }
    /// Receives until `n` messages starting with `prefix` have come, within `timeout`.
    [[nodiscard]] bool wait_for_count(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            std::size_t seen = 0;
            for (const std::string& m : messages_) seen += m.starts_with(prefix) ? 1u : 0u;
            if (seen >= n) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{socket_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[1024];
            const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
            if (got >= 0) keep(std::string(buffer, static_cast<std::size_t>(got)));
        }
    }
    /// Everything received so far, and what arrives within `quiet` of the last message.
    [[nodiscard]] std::vector<std::string> messages(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        pollfd p{socket_.get(), POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
            char buffer[1024];
            const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
            if (n < 0) break;
            keep(std::string(buffer, static_cast<std::size_t>(n)));
        }
        return messages_;
    }
    /// The watchdog's pings so far (they are not among the messages).
    [[nodiscard]] std::size_t pings() const { return pings_; }

private:
    void keep(std::string message) {
        if (message == "WATCHDOG=1") {
            ++pings_;
        } else {
            messages_.push_back(std::move(message));
        }
    }

    std::string address_;
    util::Fd socket_;
    std::vector<std::string> messages_;
    std::size_t pings_ = 0;
};

/// The streaming line without its levels (", peak ..." and ", silent for ...").
inline std::string without_levels(const std::string& status) {
    std::size_t cut = status.size();
    for (const char* part : {", peak ", ", silent for "}) cut = std::min(cut, status.find(part));
    return status.substr(0, cut);
}

/// The messages without the streaming line's updates of the levels, which come once a second
/// while streaming: a streaming line that differs from the one before only in its levels.
inline std::vector<std::string> without_level_updates(const std::vector<std::string>& messages) {
    std::vector<std::string> out;
    for (const std::string& m : messages) {
        if (!out.empty() && out.back().starts_with("STATUS=streaming ") && m.starts_with("STATUS=streaming ") &&
            without_levels(m) == without_levels(out.back())) {
            continue;
        }
        out.push_back(m);
    }
    return out;
}

}  // namespace velmor::e2e
