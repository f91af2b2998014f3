#pragma once
// The REGISTER_TX exchange that opens a session with the mixer.

#include <cstdint>
#include <string_view>

#include "net/protocol.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/flags.hpp"

namespace velmor::net {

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

}  // namespace velmor::net
