/*
 * Tests ServiceNotifier against a local Unix datagram socket that plays the service manager.
 * ManagerSocket binds the socket at a filesystem path or at an abstract name. NotifySocketVar
 * points NOTIFY_SOCKET at it for one scope. Each test then builds a notifier with from_environment
 * and checks either what arrives or what error comes back. The variable is process-wide, so every
 * test sets or clears it itself rather than relying on test order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "util/service_notify.hpp"
#include "util/fd.hpp"

namespace velmor::util {
namespace {

using ::testing::HasSubstr;

// The service manager's end: a datagram socket bound to a path or, with a leading "@", to an
// abstract name, as NOTIFY_SOCKET would name it.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& address) : address_(address) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The sockaddr is zeroed first, so the byte after a copied path is already its terminator;
        // a leading '@' is copied too and then overwritten.
        std::memcpy(a.sun_path, address.data(), address.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        // Abstract names are counted by length with no terminator, so the length stops at the last
        // name byte; a path's length takes in its terminating NUL through the increment below.
        if (address.starts_with('@')) {
            a.sun_path[0] = '\0';
        } else {
            ++length;
            // Removes a socket file left by an earlier run, which would make bind fail.
            std::filesystem::remove(address);
        }
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&a), length), 0) << std::strerror(errno);
    }
    ~ManagerSocket() {
        if (!address_.starts_with('@')) std::filesystem::remove(address_);
    }
    ManagerSocket(const ManagerSocket&) = delete;
    ManagerSocket& operator=(const ManagerSocket&) = delete;

    // Waits up to two seconds for one datagram and returns it whole, up to 512 bytes; a timeout or
    // receive error gives nullopt, so a comparing EXPECT fails instead of hanging.
    [[nodiscard]] std::optional<std::string> receive() const {
        pollfd p{socket_.get(), POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
        char buffer[512];
        const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    std::string address_;
    Fd socket_;
};

// The process id keeps parallel test processes from sharing a socket path.
std::string unique_path() {
    return (std::filesystem::temp_directory_path() / ("velmor-notify-" + std::to_string(::getpid()))).string();
}

// NOTIFY_SOCKET set for the length of a scope.
class NotifySocketVar {
public:
    // Overwrites any existing value; the destructor unsets the variable instead of restoring an
    // earlier value.
    explicit NotifySocketVar(const std::string& value) { ::setenv(kNotifySocketVar, value.c_str(), 1); }
    ~NotifySocketVar() { ::unsetenv(kNotifySocketVar); }
    NotifySocketVar(const NotifySocketVar&) = delete;
    NotifySocketVar& operator=(const NotifySocketVar&) = delete;
};

TEST(ServiceNotifier, DeliversEachStateAsOneDatagramToAPathOrAnAbstractName) {
    const std::string addresses[] = {unique_path(), "@velmor-notify-" + std::to_string(::getpid())};
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        const ManagerSocket manager(address);
        const NotifySocketVar var(address);
        auto notifier = ServiceNotifier::from_environment();
        ASSERT_TRUE(notifier) << notifier.error().joined();
        EXPECT_TRUE(notifier->enabled());
        // notify returns 0 on success and an errno value on failure, as the last test shows.
        EXPECT_EQ(notifier->notify("READY=1"), 0);
        // A value with an embedded newline must arrive unchanged as a single datagram.
        EXPECT_EQ(notifier->notify("STATUS=registering with m:5005\nX=1"), 0);
        EXPECT_EQ(manager.receive(), "READY=1");
        EXPECT_EQ(manager.receive(), "STATUS=registering with m:5005\nX=1");
        // The variable stays: the loop's watchdog pings need it too.
        EXPECT_STREQ(std::getenv(kNotifySocketVar), address.c_str());
    }
}

TEST(ServiceNotifier, OutsideAServiceManagerNothingIsSent) {
    // Both an unset and an empty variable must give a disabled notifier whose notify still returns
    // 0.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value == nullptr ? "unset" : "empty");
        if (value == nullptr) {
            ::unsetenv(kNotifySocketVar);
        } else {
            ::setenv(kNotifySocketVar, value, 1);
        }
        auto notifier = ServiceNotifier::from_environment();
        ASSERT_TRUE(notifier);
        EXPECT_FALSE(notifier->enabled());
        EXPECT_EQ(notifier->notify("READY=1"), 0);
    }
    ::unsetenv(kNotifySocketVar);
    EXPECT_FALSE(ServiceNotifier{}.enabled());
}

TEST(ServiceNotifier, AddressesOfAnotherFormAreRefusedAndAGoneManagerIsReported) {
    struct Case {
        std::string address;
        const char* message;
    };
    // The vsock form gets only the absolute-path message. A bare '@' (an empty abstract name) and
    // a path longer than sun_path holds both pass the form check but are reported as EINVAL.
    const Case cases[] = {
        {"relative/socket", "expected an absolute path or an abstract name starting with '@'"},
        {"vsock:2:1234", "expected an absolute path"},
        {"@", "Invalid argument (os error 22)"},
        {"/" + std::string(200, 'x'), "Invalid argument (os error 22)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const NotifySocketVar var(c.address);
        const auto notifier = ServiceNotifier::from_environment();
        ASSERT_FALSE(notifier);
        EXPECT_THAT(notifier.error().joined(), HasSubstr("notification socket \"" + c.address + "\": "));
        EXPECT_THAT(notifier.error().joined(), HasSubstr(c.message));
    }

    // A manager that went away: the error number comes back, nothing else happens.
    const NotifySocketVar var(unique_path() + "-gone");
    // Creation succeeds although nothing is bound at the path; the missing socket shows only when
    // notify sends, as ENOENT.
    auto notifier = ServiceNotifier::from_environment();
    ASSERT_TRUE(notifier);
    EXPECT_EQ(notifier->notify("READY=1"), ENOENT);
}

}  // namespace
}  // namespace velmor::util
