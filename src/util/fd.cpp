#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace velmor::util {

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);  // a failed close still frees the number on Linux
    fd_ = fd;
}

Result<Fd> Fd::duplicate() const {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail(Error::last_os_error());
    return Fd(copy);
}

}  // namespace velmor::util
