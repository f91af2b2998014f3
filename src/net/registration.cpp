#include "net/registration.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "net/socket.hpp"
#include "util/log.hpp"

namespace velmor::net {

util::Result<AcceptInfo> register_with_mixer(int fd, std::string_view sender, std::uint8_t channels,
                                            const util::ShutdownFlag& shutdown, const RegisterTiming& timing) {
    std::chrono::milliseconds wait = timing.first_wait;
    for (unsigned attempt = 1;; ++attempt) {
        if (shutdown.is_set()) return util::fail("shutdown requested during register");

        const RegisterTx tx = encode_register_tx(sender, channels);
        if (::send(fd, tx.bytes.data(), tx.size, MSG_NOSIGNAL) < 0) {
            return util::fail(util::Error::last_os_error().context("sending REGISTER_TX"));
        }

        if (const int err = set_receive_timeout(fd, timing.receive_timeout); err != 0) {
            return util::fail(util::Error::from_errno(err));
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
        (void)util::sliced_wait(*timing.clock, wait, timing.slice, [&] { return shutdown.is_set(); });
        wait = std::min(wait * 2, timing.max_wait);
    }
}

}  // namespace velmor::net
