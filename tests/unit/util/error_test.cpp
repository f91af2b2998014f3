/*
 * Tests Error as a chain of messages, outermost first. It covers the multi-line report with its
 * "Caused by" block, the one-line joined form, and context() returning a new wrapped error without
 * changing the one it was called on. It also covers the "(os error N)" suffix that system error
 * texts carry.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "util/error.hpp"

namespace velmor::util {
namespace {

// Builds the chain from the innermost message outward and needs at least one message. For
// {"a","b","c"} it starts from Error("c"), wraps it in "b" and then in "a", so message() is "a".
Error chain(std::vector<std::string> messages) {
    Error e(messages.back());
    for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = std::move(e).context(*it);
    return e;
}

struct ReportCase {
    const char* label;
    std::vector<std::string> messages;  // outermost first
    const char* report;
};

// A single cause is printed without an index, and two or more are numbered from 0. Lines after the
// first of a message are indented to its text column. With eleven causes the indices are
// right-aligned, so "0:" and "10:" end in the same column.
TEST(ErrorTest, ReportLayout) {
    const ReportCase cases[] = {
        {"no cause", {"--channels must be ≥ 1"}, "--channels must be ≥ 1"},
        {"one cause", {"running pactl list sinks short", "No such file or directory (os error 2)"},
         "running pactl list sinks short\n\nCaused by:\n    No such file or directory (os error 2)"},
        {"two causes",
         {"loading PipeWire null-sink", "running pactl load-module (is PipeWire/Pulse running?)",
          "No such file or directory (os error 2)"},
         "loading PipeWire null-sink\n\nCaused by:\n"
         "    0: running pactl load-module (is PipeWire/Pulse running?)\n"
         "    1: No such file or directory (os error 2)"},
        {"multi-line single cause", {"outer", "line one\nline two"},
         "outer\n\nCaused by:\n    line one\n    line two"},
        {"multi-line numbered causes", {"outer\nsecond outer line", "a\nb", "c"},
         "outer\nsecond outer line\n\nCaused by:\n    0: a\n       b\n    1: c"},
        {"eleven causes align in five columns",
         {"top", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"},
         "top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
         "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10"},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(chain(c.messages).report(), c.report);
    }
}

TEST(ErrorTest, JoinedAndContextKeepTheChainOrder) {
    const Error inner("No such file or directory (os error 2)");
    // Each context() call wraps the error in a new outer message, so the last call gives the first
    // word of joined().
    const Error outer = inner.context("running pactl").context("loading PipeWire null-sink");
    // joined() puts the messages on one line, outermost first, separated by ": ".
    EXPECT_EQ(outer.joined(), "loading PipeWire null-sink: running pactl: No such file or directory (os error 2)");
    EXPECT_EQ(outer.message(), "loading PipeWire null-sink");
    EXPECT_EQ(inner.messages().size(), 1u) << "context on a const error must not change it";
}

TEST(ErrorTest, SystemErrorText) {
    EXPECT_EQ(sys_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(Error::from_errno(ECONNREFUSED).message(), "Connection refused (os error 111)");
    // last_os_error reads errno, so errno is set just before the call.
    errno = EAGAIN;
    EXPECT_EQ(Error::last_os_error().message(), "Resource temporarily unavailable (os error 11)");
    // A number with no system text still gets the same "(os error N)" suffix.
    EXPECT_EQ(sys_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace velmor::util
