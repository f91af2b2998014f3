/*
 * Reruns the current test in a child copy of this program and turns the child's outcome into this
 * test's result. The marker variable tells the child what it is: there run_test_in_child returns
 * true so the body runs, while the parent starts the child filtered to this one test, waits and
 * echoes its output.
 */
#include "in_child.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>

namespace velmor::test {
namespace {
constexpr const char* kMarker = "VELMOR_IN_TEST_CHILD";
}

bool in_test_child() {
    const char* v = std::getenv(kMarker);
    return v != nullptr && std::string(v) == "1";
}

bool run_test_in_child(const EnvOverrides& env, std::chrono::milliseconds timeout, const std::vector<pid_t>& also_dump) {
    if (in_test_child()) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    ProcessOptions options;
    options.env = env;
    // insert_or_assign puts the marker over any value the caller's overrides gave it, so the child
    // sees exactly "1".
    options.env.insert_or_assign(kMarker, std::optional<std::string>(std::in_place, 1, '1'));
    options.timeout = timeout;
    options.stacks_on_timeout = true;
    options.stacks_also_of = also_dump;
    char self[PATH_MAX] = {};
    // readlink writes no terminating null; the zeroed buffer and the size minus one leave one in
    // place.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        ADD_FAILURE() << "cannot find this test program through /proc/self/exe";
        return false;
    }
    const auto r = run_process({self, "--gtest_filter=" + filter, "--gtest_color=no"}, options);
    std::cout << "---- child run of " << filter << " ----\n" << r.out << r.err << "---- end of child run ----\n";
    if (r.timed_out) {
        ADD_FAILURE() << "the child run of " << filter << " took longer than " << timeout.count() << " ms\n"
                      << r.stacks;
    } else if (r.term_signal != 0) {
        ADD_FAILURE() << "the child run of " << filter << " ended by signal " << r.term_signal;
    } else if (r.exit_code != 0) {
        ADD_FAILURE() << "the child run of " << filter << " failed (exit status " << r.exit_code << ")";
    } else if (r.out.find("[  SKIPPED ]") != std::string::npos) {
        // GTEST_SKIP returns from the function it appears in, so it sits in a lambda to mark the
        // test skipped and still reach the return below.
        [] { GTEST_SKIP() << "skipped in the child run"; }();
    } else if (r.out.find("[  PASSED  ] 1 test") == std::string::npos) {
        ADD_FAILURE() << "the child run of " << filter << " did not run the test";
    }
    return false;
}

}  // namespace velmor::test
