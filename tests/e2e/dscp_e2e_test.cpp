// velmor-broadcaster connect --dscp: the running program's session socket, taken from it with
// pidfd_getfd, carries the marking, for a mixer on IPv4 and on IPv6.

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.hpp"

namespace velmor::e2e {
namespace {

namespace fs = std::filesystem;

// AF_UNSPEC and -1 are the values before anything is read. The family comes from the peer's
// address, and the traffic class is the byte read back with getsockopt.
struct Marking {
    int family = AF_UNSPEC;
    int traffic_class = -1;
};

// The traffic class of `pid`'s UDP socket connected to `port`, looked at on a duplicate of it.
std::optional<Marking> session_socket_marking(pid_t pid, std::uint16_t port) {
    // glibc 2.36's <sys/pidfd.h> declares these without C linkage for C++; the system calls
    // themselves are plain.
    const util::Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // If the process cannot be opened as a pidfd (for example, it has already exited), no marking
    // can be read.
    if (!process) return std::nullopt;
    // Only descriptors whose /proc link starts with "socket:" are candidates. Each one is
    // duplicated into this process, so the program's own copy stays untouched.
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:")) continue;
        const util::Fd fd(
            static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), std::stoi(entry.path().filename().string()), 0)));
        if (!fd) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // getpeername fails on sockets that are not connected, so those are skipped.
        if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        Marking m;
        m.family = peer.ss_family;
        std::uint16_t peer_port = 0;
        if (m.family == AF_INET) {
            peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
        } else if (m.family == AF_INET6) {
            peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
        }
        // A socket of any other family leaves peer_port at 0 and is skipped unless `port` is 0.
        // The first connected socket on the mixer's port with a readable option is returned.
        if (peer_port != port) continue;
        socklen_t size = sizeof m.traffic_class;
        // An IPv6 socket carries its class in IPV6_TCLASS, and an IPv4 socket in IP_TOS. Either
        // way the DSCP occupies the upper six bits.
        const int rc = m.family == AF_INET6
                           ? ::getsockopt(fd.get(), IPPROTO_IPV6, IPV6_TCLASS, &m.traffic_class, &size)
                           : ::getsockopt(fd.get(), IPPROTO_IP, IP_TOS, &m.traffic_class, &size);
        if (rc == 0) return m;
    }
    return std::nullopt;
}

TEST(QosMarking, TheSessionSocketCarriesTheDscpOnIpv4AndIpv6) {
    const auto env = stack_env();
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    struct Case {
        const char* label;
        const char* host;
        const char* dscp;
        int family;
        int traffic_class;
    };
    // The expected value is the DSCP shifted left by two. AF41 is 34, so 136; EF is 46, so 184
    // (lowercase "ef" must be accepted); the plain number 10 gives 40.
    const Case cases[] = {
        {"IPv4, AF41", "127.0.0.1", "AF41", AF_INET, 34 << 2},
        {"IPv6, EF", "::1", "ef", AF_INET6, 46 << 2},
        {"IPv4, a number", "127.0.0.1", "10", AF_INET, 10 << 2},
    };
    // Gives each case its own sink name.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mixer::TestMixer::Options options;
        options.host = c.host;
        auto started = mixer::TestMixer::start(options);
        ASSERT_TRUE(started) << started.error().joined();
        auto mixer = std::move(*started);
        const std::string sink = "velmor-e2e-dscp-" + std::to_string(n++);

        Broadcaster bc({"connect", mixer->server(), "--channels", "1", "--name", sink, "--dscp", c.dscp}, *env);
        // Ten AUDIO packets show that the session socket exists and is sending.
        ASSERT_TRUE(mixer->wait_for_count(net::tag::AUDIO, 10, 20s)) << bc.log_so_far();
        // The socket is read while the program still runs; after Ctrl-C it would be closed.
        const auto marking = session_socket_marking(bc.pid(), mixer->port());
        bc.ctrl_c();
        const auto result = bc.finish();

        ASSERT_TRUE(marking) << "no socket of the program is connected to " << mixer->server();
        EXPECT_EQ(marking->family, c.family);
        EXPECT_EQ(marking->traffic_class, c.traffic_class);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // No log line may mention DSCP at all, for example a warning that the marking could not be
        // set.
        EXPECT_EQ(count_containing(messages(result.err), "DSCP"), 0) << result.err;
    }
}

}  // namespace
}  // namespace velmor::e2e
