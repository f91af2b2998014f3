#include "util/service_notify.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace velmor::util {

Result<ServiceNotifier> ServiceNotifier::from_environment() {
    const char* value = std::getenv(kNotifySocketVar);
    if (value == nullptr || *value == '\0') return ServiceNotifier{};
    const std::string address(value);
    ::unsetenv(kNotifySocketVar);
    return to_address(address);
}

Result<ServiceNotifier> ServiceNotifier::to_address(std::string_view address) {
    const auto context = [&] { return fmt::format("notification socket \"{}\"", address); };
    ServiceNotifier n;
    n.address_.sun_family = AF_UNIX;
    // An abstract address has no terminating NUL and is as long as its name; a path is
    // passed with its NUL, as sd_notify does.
    const bool abstract = address.starts_with('@');
    if (!abstract && !address.starts_with('/')) {
        return fail(Error("expected an absolute path or an abstract name starting with '@'").context(context()));
    }
    if (address.size() < 2 || address.size() >= sizeof n.address_.sun_path) {
        return fail(Error(sys_error_text(EINVAL)).context(context()));
    }
    std::memcpy(n.address_.sun_path, address.data(), address.size());
    if (abstract) n.address_.sun_path[0] = '\0';
    n.address_length_ =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

    n.socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!n.socket_) return fail(Error::last_os_error().context(context()));
    return n;
}

int ServiceNotifier::notify(std::string_view state) const noexcept {
    if (!socket_) return 0;
    while (true) {
        // MSG_DONTWAIT: a manager that stopped reading must not stall the sender's thread.
        if (::sendto(socket_.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&address_), address_length_) >= 0) {
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

}  // namespace velmor::util
