#include <gtest/gtest.h>

#include "util/error.hpp"

namespace velmor::util {
namespace {

TEST(ErrorTest, SystemErrorTextEndsWithTheNumber) {
    EXPECT_EQ(sys_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmor::util
