#pragma once
// Test helper: a Unix datagram pair standing in for a session's link, for a mixer that cannot
// be reached on demand.

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "util/fd.hpp"

namespace velmor::test {

// A Unix datagram pair standing in for the link: once the sender's small buffer is full of
// datagrams the mixer end has not read, every non-blocking send fails with EAGAIN until the
// test drains it.
struct QueuePair {
    util::Fd sender;
    util::Fd mixer;
    QueuePair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        sender.reset(sv[0]);
        mixer.reset(sv[1]);
        ::fcntl(sender.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(mixer.get(), F_SETFL, O_NONBLOCK);
        const int smallest = 1;  // the kernel raises it to its minimum
        ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    }
    void fill() const {
        const std::uint8_t byte = 0;
        while (::send(sender.get(), &byte, 1, 0) >= 0) {
        }
    }
    [[nodiscard]] std::vector<std::vector<std::uint8_t>> drain() const {
        std::vector<std::vector<std::uint8_t>> out;
        std::vector<std::uint8_t> d(65536);
        ssize_t n;
        while ((n = ::recv(mixer.get(), d.data(), d.size(), 0)) >= 0) out.emplace_back(d.begin(), d.begin() + n);
        return out;
    }
};

}  // namespace velmor::test
