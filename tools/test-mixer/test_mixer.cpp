/*
 * Runs a UDP peer on a local port whose one receive thread polls the socket and an eventfd,
 * decodes each datagram, answers it and records it. Two mutexes split the state: control_ guards
 * the socket, eventfd and thread so close_port and reopen can stop and restart the receiver, while
 * mutex_ guards the records, the reply policy and the last sender, which the receive thread and
 * callers share. handle picks a reply under mutex_, notifies arrived_, then sends outside the
 * lock. wait_for and wait_for_count block on arrived_ with a predicate over the records.
 */
#include "test-mixer/test_mixer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace velmor::mixer {

namespace {

// The largest UDP payload; an AUDIO packet of 255 channels x 128 frames still fits.
constexpr std::size_t kMaxDatagram = 65536;

}  // namespace

TestMixer::TestMixer(Options options) : options_(std::move(options)) {}

// Only numeric addresses are resolved, so a host name fails here; both failure paths carry the
// same "binding test mixer to HOST:PORT" context.
util::Result<std::unique_ptr<TestMixer>> TestMixer::start(Options options) {
    const std::string where = fmt::format("{}:{}", options.host, options.port);
    auto address = net::lookup_address(net::HostPort{options.host, options.port}, net::Lookup::numeric);
    if (!address) return util::fail(std::move(address.error()).context(fmt::format("binding test mixer to {}", where)));
    std::unique_ptr<TestMixer> mixer(new TestMixer(std::move(options)));
    mixer->address_ = *address;
    if (auto r = mixer->bind_and_run(); !r) {
        return util::fail(std::move(r.error()).context(fmt::format("binding test mixer to {}", where)));
    }
    return mixer;
}

TestMixer::~TestMixer() { close_port(); }

util::Result<void> TestMixer::bind_and_run() {
    std::lock_guard control(control_);
    // A receive thread is already running, so reopen on an open mixer succeeds without doing
    // anything.
    if (thread_.joinable()) return {};
    util::Fd fd(::socket(address_.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return util::fail(util::Error::last_os_error());
    // On reopen address_ still holds the port learned at the first bind, so the same port is bound
    // again; this fails if another socket has taken it meanwhile.
    if (::bind(fd.get(), address_.get(), address_.length) != 0) return util::fail(util::Error::last_os_error());
    // The kernel's time of arrival: the receive thread may read a datagram late on a busy
    // machine, and the times between datagrams are what tests measure.
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Learn the ephemeral port once; reopen() binds that same port again.
    net::SocketAddress bound;
    bound.length = sizeof bound.storage;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0) {
        return util::fail(util::Error::last_os_error());
    }
    if (port_ == 0) {  // the first bind, before any other thread can look
        address_ = bound;
        port_ = bound.port();
    }
    // Non-blocking eventfd whose readability alone is the stop signal; each bind_and_run makes a
    // fresh one, so a count left from an earlier stop cannot end the new thread.
    util::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return util::fail(util::Error::last_os_error());
    socket_ = std::move(fd);
    wake_ = std::move(wake);
    // The thread gets the raw descriptors, not the Fd members that control_ guards; stop_thread
    // joins before closing them, so the thread never polls a closed descriptor.
    auto started = util::Thread::start("mixer-rx", [this, fd = socket_.get(), w = wake_.get()] { receive_loop(fd, w); });
    // Resetting both leaves is_open false and the thread not joinable, so a later reopen starts
    // from scratch.
    if (!started) {
        socket_.reset();
        wake_.reset();
        return util::fail(std::move(started.error()));
    }
    thread_ = std::move(*started);
    return {};
}

// Callers hold control_. The eventfd write wakes poll, the loop returns, and only after the join
// are the socket and eventfd closed.
void TestMixer::stop_thread() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // An eventfd write of 1 cannot fail short of an overflow after 2^64 - 1 writes.
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    socket_.reset();
    wake_.reset();
}

void TestMixer::close_port() {
    std::lock_guard control(control_);
    stop_thread();
}

util::Result<void> TestMixer::reopen() { return bind_and_run(); }

bool TestMixer::is_open() const {
    std::lock_guard control(control_);
    return socket_.valid();
}

namespace {

// When the kernel took the datagram in (its SO_TIMESTAMPNS, on the real-time clock), on the
// steady clock; now when the kernel gave no time.
util::Instant arrival_of(const msghdr& message) {
    // The kernel stamp is on the real-time clock, so the datagram's age is measured against
    // system_clock and subtracted from steady now: a stamp 3 ms old gives steady now minus 3 ms; a
    // zero or negative age, as after a clock step, gives now.
    const auto now = std::chrono::steady_clock::now();
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec at{};
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        const auto kernel = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
        const auto ago = std::chrono::system_clock::now().time_since_epoch() - kernel;
        return ago > util::Duration::zero() ? now - std::chrono::duration_cast<util::Duration>(ago) : now;
    }
    return now;
}

}  // namespace

void TestMixer::receive_loop(int fd, int wake) {
    std::vector<std::uint8_t> buf(kMaxDatagram);
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        // No timeout: the loop sleeps until a datagram or the stop signal; EINTR retries, any
        // other poll error ends the thread.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop signal wins even when a datagram is pending.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        Received r;
        iovec piece{buf.data(), buf.size()};
        // Room for exactly one control message holding a timespec, aligned as cmsghdr requires.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &r.from.storage;
        message.msg_namelen = sizeof r.from.storage;
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_DONTWAIT keeps a readiness that yields nothing from blocking here, where the stop
        // eventfd would go unnoticed.
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (n < 0) continue;  // EAGAIN, or an error queued for an earlier reply: nothing to read
        // The kernel shrinks msg_namelen to the real address length, e.g. smaller for IPv4 than
        // the storage.
        r.from.length = message.msg_namelen;
        r.arrival = arrival_of(message);
        // Only the n received bytes are copied; buf is reused for every datagram.
        r.bytes.assign(buf.begin(), buf.begin() + n);
        r.packet = decode_peer_packet(r.bytes);
        handle(std::move(r), fd);
    }
}

void TestMixer::handle(Received r, int fd) {
    std::optional<std::vector<std::uint8_t>> reply;
    // Copied because r is moved into received_ before the reply is sent.
    const net::SocketAddress from = r.from;
    {
        std::lock_guard lock(mutex_);
        last_sender_ = r.from;
        if (options_.handler) {
            // The handler runs with mutex_ held, so calling any member that locks mutex_ from it
            // (received, count, respond and others) would deadlock.
            reply = options_.handler(r);
        } else if (std::holds_alternative<RegisterPacket>(r.packet)) {
            // Replies queued by respond_next are used first, one per REGISTER_TX, then the
            // default; accepted_ is passed before its increment, so the first accept announces
            // offer.session + 0.
            RegisterReply how = default_reply_;
            if (!next_replies_.empty()) {
                how = std::move(next_replies_.front());
                next_replies_.pop_front();
            }
            reply = reply_to(r.packet, how, accepted_);
            // Only accepts are counted, so rejects and silence do not shift later session numbers.
            if (std::holds_alternative<AcceptSpec>(how)) ++accepted_;
        }
        // Recorded before the reply leaves, so a test that has its reply sees the record.
        if (options_.record) received_.push_back(std::move(r));
    }
    // Notified after the lock is released; with record off received_ never grows, so predicates
    // over it see no new datagrams.
    arrived_.notify_all();
    // The send result is ignored: a failed sendto just drops the reply.
    if (reply) (void)::sendto(fd, reply->data(), reply->size(), MSG_NOSIGNAL, from.get(), from.length);
}

void TestMixer::respond(RegisterReply reply) {
    std::lock_guard lock(mutex_);
    default_reply_ = std::move(reply);
}

void TestMixer::respond_next(std::vector<RegisterReply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& r : replies) next_replies_.push_back(std::move(r));
}

std::uint32_t TestMixer::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

// control_ is held through the sendto so close_port cannot close the socket between the check and
// the send; the lock order control_ then mutex_ matches bind paths, and handle takes only mutex_.
util::Result<void> TestMixer::send_to_last_sender(std::span<const std::uint8_t> bytes) {
    std::lock_guard control(control_);
    std::optional<net::SocketAddress> to;
    {
        std::lock_guard lock(mutex_);
        to = last_sender_;
    }
    if (!to) return util::fail("test mixer: no datagram received yet");
    if (!socket_) return util::fail("test mixer: port closed");
    if (::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to->get(), to->length) < 0) {
        return util::fail(util::Error::last_os_error().context("test mixer: sending"));
    }
    return {};
}

util::Result<void> TestMixer::send_alive(std::size_t extra) {
    // E.g. extra=3 sends 4 bytes: the tag and three zero bytes.
    std::vector<std::uint8_t> bytes(1 + extra, 0);
    bytes[0] = net::tag::MIXER_ALIVE;
    return send_to_last_sender(bytes);
}

// A copy taken under the lock, so callers can keep it while the receive thread goes on appending.
std::vector<Received> TestMixer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// An empty datagram has no tag and never matches here or in count.
std::vector<Received> TestMixer::received(std::uint8_t tag) const {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const Received& r : received_) {
        if (r.tag() == tag) out.push_back(r);
    }
    return out;
}

std::size_t TestMixer::count(std::uint8_t tag) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Received& r : received_) n += r.tag() == tag ? 1u : 0u;
    return n;
}

void TestMixer::clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

bool TestMixer::wait_for(const std::function<bool(const std::vector<Received>&)>& predicate,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked at once and after each notification or spurious wake; at the
    // timeout its last result is returned.
    return arrived_.wait_for(lock, timeout, [&] { return predicate(received_); });
}

bool TestMixer::wait_for_count(std::uint8_t tag, std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_for(
        [&](const std::vector<Received>& all) {
            // Recounted over all records on each wake, so records removed by clear while waiting
            // lower the count again.
            std::size_t k = 0;
            for (const Received& r : all) k += r.tag() == tag ? 1u : 0u;
            return k >= n;
        },
        timeout);
}

}  // namespace velmor::mixer
