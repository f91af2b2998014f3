#pragma once
// A stand-in for velmor-mixer on a local UDP port: the mixer peer of our tests and the core of
// the velmor-test-mixer tool. It answers REGISTER_TX as it is told (accept, reject, stay
// silent, any raw reply), can send MIXER_ALIVE, can close its port and reopen it on the same
// port (a mixer restart), and records every datagram it receives, decoded.
//
// Threads: one receive thread of its own. Every public member may be called from any thread;
// the handler of Options runs on the receive thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "test-mixer/peer_packet.hpp"
#include "net/address.hpp"
#include "net/protocol.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/thread.hpp"

namespace velmor::mixer {

/// One datagram the mixer received.
struct Received {
    util::Instant arrival;  // steady clock
    net::SocketAddress from;
    std::vector<std::uint8_t> bytes;
    PeerPacket packet;

    [[nodiscard]] std::optional<std::uint8_t> tag() const { return packet_tag(packet); }
    template <typename P>
    [[nodiscard]] const P* as() const {
        return std::get_if<P>(&packet);
    }
};

class TestMixer {
public:
    /// Called on the receive thread for every datagram (after it is recorded); what it returns
    /// is sent back to the datagram's source. Replaces the REGISTER_TX policy when set.
    using Handler = std::function<std::optional<std::vector<std::uint8_t>>(const Received&)>;

    struct Options {
        /// A numeric address to bind: "127.0.0.1", "::1", "0.0.0.0", "::".
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;  // 0: an ephemeral port
        /// Keep every datagram (tests). A long-running tool turns this off.
        bool record = true;
        Handler handler;
    };

    /// Binds and starts the receive thread. The error names the address, over the cause.
    [[nodiscard]] static util::Result<std::unique_ptr<TestMixer>> start(Options options);
    [[nodiscard]] static util::Result<std::unique_ptr<TestMixer>> start() { return start(Options{}); }

    TestMixer(const TestMixer&) = delete;
    TestMixer& operator=(const TestMixer&) = delete;
    ~TestMixer();

    /// The bound port (stays the same across close_port/reopen).
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] const net::SocketAddress& address() const noexcept { return address_; }
    /// "127.0.0.1:PORT" or "[::1]:PORT": what a broadcaster takes as its server argument.
    [[nodiscard]] std::string server() const { return address_.to_string(); }

    // ---- How REGISTER_TX is answered (default: accept with AcceptSpec{}).
    /// Every REGISTER_TX from now on.
    void respond(RegisterReply reply);
    /// The next REGISTER_TXs, one reply each, before falling back to respond()'s.
    void respond_next(std::vector<RegisterReply> replies);
    /// ACCEPT_TX sent so far (also the offset added to AcceptSpec::session).
    [[nodiscard]] std::uint32_t accepted() const;

    // ---- Actions.
    /// Sends `bytes` to the source of the last datagram received. Fails when none came yet or
    /// the port is closed.
    [[nodiscard]] util::Result<void> send_to_last_sender(std::span<const std::uint8_t> bytes);
    /// MIXER_ALIVE (the tag byte and `extra` bytes after it) to the last sender.
    [[nodiscard]] util::Result<void> send_alive(std::size_t extra = 0);
    /// Stops listening and closes the port: the sender's host then answers with ICMP
    /// port-unreachable.
    void close_port();
    /// Binds the same port again (a restarted mixer) and resumes receiving.
    [[nodiscard]] util::Result<void> reopen();
    [[nodiscard]] bool is_open() const;

    // ---- What was received.
    [[nodiscard]] std::vector<Received> received() const;
    [[nodiscard]] std::vector<Received> received(std::uint8_t tag) const;
    [[nodiscard]] std::size_t count(std::uint8_t tag) const;
    /// The decoded packets of one kind in arrival order, e.g. packets<AudioPacket>().
    template <typename P>
    [[nodiscard]] std::vector<P> packets() const {
        std::lock_guard lock(mutex_);
        std::vector<P> out;
        for (const Received& r : received_) {
            if (const P* p = r.as<P>()) out.push_back(*p);
        }
        return out;
    }
    /// Forgets everything received so far.
    void clear();

    /// Waits until `predicate` holds for the datagrams received so far (called under the
    /// lock, on every arrival). False after `timeout`.
    [[nodiscard]] bool wait_for(const std::function<bool(const std::vector<Received>&)>& predicate,
                                std::chrono::milliseconds timeout) const;
    /// Waits until at least `n` datagrams with `tag` have arrived.
    [[nodiscard]] bool wait_for_count(std::uint8_t tag, std::size_t n, std::chrono::milliseconds timeout) const;

private:
    explicit TestMixer(Options options);
    [[nodiscard]] util::Result<void> bind_and_run();
    void stop_thread();
    void receive_loop(int fd, int wake);
    void handle(Received r, int fd);

    Options options_;
    net::SocketAddress address_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Received> received_;
    std::optional<net::SocketAddress> last_sender_;
    RegisterReply default_reply_ = AcceptSpec{};
    std::deque<RegisterReply> next_replies_;
    std::uint32_t accepted_ = 0;

    // Guarded by control_ (start/stop of the receive thread).
    mutable std::mutex control_;
    util::Fd socket_;
    util::Fd wake_;  // eventfd: ends the receive thread
    util::Thread thread_;
};

}  // namespace velmor::mixer
