/*
 * Registers a sender with the mixer on the event loop without blocking. Each attempt sends
 * REGISTER_TX and waits up to receive_timeout for ACCEPT_TX or REJECT_TX; a failed attempt is
 * followed by a doubling pause, up to REGISTER_ATTEMPTS attempts. One timer serves both as the
 * reply's time limit and as the pause, told apart by `awaiting`. The outcome reaches `done` at
 * most once through finish, which also releases both sources. A rejection is passed to `rejected`
 * but still leads to another attempt. The first attempt is sent from the loop, after start has
 * returned.
 */
#include "net/registration.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "net/socket.hpp"
#include "util/log.hpp"

namespace velmor::net {

// Shared with the sources' handlers for the length of one call: `done` may release the
// Registration.
struct Registration::State : std::enable_shared_from_this<Registration::State> {
    util::EventLoop& loop;
    int fd;
    std::string sender;
    std::uint8_t channels;
    RegisterTiming timing;
    Done done;
    Rejected rejected;
    // Counts the attempts sent, including one that is still waiting for its reply.
    unsigned attempt = 0;
    // The next pause; it doubles after each use, capped at timing.max_wait.
    std::chrono::milliseconds wait;
    util::EventSource reply;    // the socket, while an attempt waits for its reply
    util::EventSource timer;    // the reply's time limit, then the pause before the next attempt
    bool awaiting = false;      // the timer is the reply's limit (else the pause)

    State(util::EventLoop& l, int f, std::string s, std::uint8_t c, const RegisterTiming& t, Done d, Rejected r)
        : loop(l),
          fd(f),
          sender(std::move(s)),
          channels(c),
          timing(t),
          done(std::move(d)),
          rejected(std::move(r)),
          wait(t.first_wait) {}

    void finish(util::Result<AcceptInfo> result) {
        reply.reset();
        timer.reset();
        // Moved out and cleared before the call, so a second finish or the destructor finds
        // nothing to call. The call comes last because it may release the Registration.
        Done call = std::move(done);
        done = nullptr;
        if (call) call(std::move(result));
    }

    void send_attempt() {
        ++attempt;
        const RegisterTx tx = encode_register_tx(sender, channels);
        // A failed send ends the registration at once instead of counting as a spent attempt.
        if (::send(fd, tx.bytes.data(), tx.size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            finish(util::fail(util::Error::last_os_error().context("sending REGISTER_TX")));
            return;
        }
        awaiting = true;
        reply.set_enabled(true);
        timer.rearm(timing.receive_timeout);
    }

    // The attempt is spent: the next after a pause, or the end.
    void failed_attempt() {
        awaiting = false;
        reply.set_enabled(false);
        if (attempt >= REGISTER_ATTEMPTS) {
            finish(util::fail(fmt::format("register failed after {} attempts", REGISTER_ATTEMPTS)));
            return;
        }
        timer.rearm(wait);
        // With a first_wait of 1 s and a max_wait of 4 s, the pauses run 1, 2, 4, 4 s.
        wait = std::min(wait * 2, timing.max_wait);
    }

    void on_timer() {
        // A pause has ended, so the next attempt goes out.
        if (!awaiting) {
            send_attempt();
            return;
        }
        // What a receive that ran into its timeout would have said.
        log::warn(log::kNet, "register recv: {}", util::sys_error_text(EAGAIN));
        failed_attempt();
    }

    void on_readable() {
        std::array<std::uint8_t, kMaxRead> buf{};
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            // The readiness was spurious or interrupted, so the attempt keeps waiting and its
            // timer keeps running.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;  // nothing after all
            log::warn(log::kNet, "register recv: {}", util::sys_error_text(errno));
            failed_attempt();
            return;
        }
        // An empty datagram has no tag to read, so it spends the attempt.
        if (n == 0) {
            log::warn(log::kNet, "short packet");
            failed_attempt();
            return;
        }
        const std::span<const std::uint8_t> datagram(buf.data(), static_cast<std::size_t>(n));
        if (datagram[0] == tag::REJECT_TX) {
            const auto code = decode_reject_tx(datagram);
            if (!code) {
                // A malformed reply ends the whole registration, unlike an unexpected tag, which
                // only spends the attempt.
                finish(util::fail(fmt::format("bad REJECT_TX: {}", to_string(code.error()))));
                return;
            }
            log::warn(log::kNet, "REJECT_TX: {} (code 0x{:02x})", reject_reason(*code), *code);
            // The callback hears the code, and the attempt counts as spent, so the next attempt
            // follows after the pause.
            if (rejected) rejected(*code);
            failed_attempt();
        } else if (datagram[0] == tag::ACCEPT_TX) {
            const auto info = decode_accept_tx(datagram);
            if (!info) {
                finish(util::fail(fmt::format("bad ACCEPT_TX: {}", to_string(info.error()))));
                return;
            }
            log::info(log::kNet, "accepted: session=0x{:08x} {} Hz {} ch {} frames/pkt slot={}", info->session,
                      info->sample_rate, info->channels, info->frames_per_packet, info->slot);
            finish(*info);
        } else {
            log::warn(log::kNet, "unexpected packet tag 0x{:02x}", datagram[0]);
            failed_attempt();
        }
    }
};

Registration::Registration(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

Registration::~Registration() {
    // Cleared so that no outcome reaches `done` once the owner is gone, even while a handler
    // holding its own reference to the State is still running.
    state_->done = nullptr;
    state_->reply.reset();
    state_->timer.reset();
}

util::Result<std::unique_ptr<Registration>> Registration::start(util::EventLoop& loop, int fd, std::string sender,
                                                                 std::uint8_t channels, const RegisterTiming& timing,
                                                                 Done done, Rejected rejected) {
    auto state =
        std::make_shared<State>(loop, fd, std::move(sender), channels, timing, std::move(done), std::move(rejected));
    State* s = state.get();
    auto reply = loop.add_io(fd, EPOLLIN, [s](std::uint32_t) {
        // Keeps the State alive until the handler returns, since on_readable may end in `done`,
        // which may release the Registration that owns it.
        const auto keep = s->shared_from_this();
        s->on_readable();
    });
    if (!reply) return util::fail(std::move(reply.error()));
    state->reply = std::move(*reply);
    // The socket is read only while an attempt waits; a datagram arriving during a pause stays in
    // the socket until the next attempt enables the source.
    state->reply.set_enabled(false);
    auto timer = loop.add_timer(timing.receive_timeout, [s] {
        const auto keep = s->shared_from_this();
        s->on_timer();
    });
    if (!timer) return util::fail(std::move(timer.error()));
    state->timer = std::move(*timer);
    // The first REGISTER_TX goes out from the loop, so that `done` never runs inside start().
    state->timer.rearm(util::Duration::zero());
    return std::unique_ptr<Registration>(new Registration(std::move(state)));
}

void Registration::shut_down() {
    // The copy keeps the State alive while `done` runs, since `done` may release this Registration
    // and state_ with it.
    const auto keep = state_;
    keep->finish(util::fail("shutdown requested during register"));
}

}  // namespace velmor::net
