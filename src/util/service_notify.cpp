/*
 * Reads NOTIFY_SOCKET once, when the notifier is built, and checks its form. Only a notifier built
 * from an accepted value passes state strings to sd_notify, which does the sending itself. Every
 * other notifier returns 0 without sending.
 */
#include "util/service_notify.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace velmor::util {

Result<ServiceNotifier> ServiceNotifier::from_environment() {
    const char* value = std::getenv(kNotifySocketVar);
    if (value == nullptr || *value == '\0') return ServiceNotifier{};
    const std::string_view address(value);
    const auto context = [&] { return fmt::format("notification socket \"{}\"", address); };
    if (!address.starts_with('@') && !address.starts_with('/')) {
        return fail(Error("expected an absolute path or an abstract name starting with '@'").context(context()));
    }
    // sockaddr_un holds 108 bytes with the path's terminating zero.
    if (address.size() < 2 || address.size() >= 108) return fail(Error(sys_error_text(EINVAL)).context(context()));
    ServiceNotifier n;
    n.enabled_ = true;
    return n;
}

int ServiceNotifier::notify(std::string_view state) const noexcept {
    if (!enabled_) return 0;
    try {
        const int r = sd_notify(0, std::string(state).c_str());
        // sd_notify reports failure as a negative error number, which is turned positive here; a
        // zero or positive result counts as success and gives 0.
        return r < 0 ? -r : 0;
    } catch (...) {
        // Building the zero-terminated copy of state can throw, and noexcept needs it caught.
        return ENOMEM;
    }
}

}  // namespace velmor::util
