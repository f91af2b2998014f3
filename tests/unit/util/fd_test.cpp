/*
 * Tests Fd as the sole owner of a descriptor. It closes the descriptor when destroyed or when a
 * new one is move-assigned into it, and a moved-from Fd is left empty. duplicate() makes a
 * close-on-exec copy numbered 3 or above, and on an empty Fd it fails with the system's
 * bad-descriptor text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "util/fd.hpp"

namespace velmor::util {
namespace {

// F_GETFD fails on a number that no longer refers to an open descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, ClosesOnReleaseAndMovesOwnership) {
    int raw[2];
    ASSERT_EQ(::pipe(raw), 0);
    {
        Fd a(raw[0]);
        Fd b(raw[1]);
        Fd moved(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(moved.get(), raw[0]);
        b = std::move(moved);  // closes raw[1], takes raw[0]
        EXPECT_FALSE(is_open(raw[1]));
        EXPECT_TRUE(is_open(raw[0]));
    }
    // Leaving the block destroys b, which now owns raw[0], so that end closes too.
    EXPECT_FALSE(is_open(raw[0]));
}

TEST(FdTest, DuplicateIsCloseOnExecAndAboveTheStandardStreams) {
    Fd null(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(null.valid());
    auto copy = null.duplicate();
    ASSERT_TRUE(copy.has_value());
    // A copy numbered 3 or above never takes the place of standard input, output or error, even if
    // one of them were closed.
    EXPECT_GE(copy->get(), 3);
    EXPECT_NE(copy->get(), null.get());
    EXPECT_TRUE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);

    const Fd empty;
    auto bad = empty.duplicate();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace velmor::util
