#pragma once
// Runs the current GoogleTest test in a child process of the same test program, with an
// environment of its own. For tests that must load a library chosen by the environment at
// process start (libjack.so.0: PipeWire's or jackd2's, through LD_LIBRARY_PATH), or that end
// the process.
//
//   TEST(Capture, PortsOnTheStack) {
//       if (!run_test_in_child(stack_child_env(*env))) return;  // parent: outcome reported
//       ...                                                     // child: the test body
//   }

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "soundstack.hpp"

namespace velmor::test {

/// In the parent: runs this program again with only the current test selected and `env` on
/// top of this process's environment, waits for it (killing it after `timeout`), passes its
/// output on, fails the test when the child failed and skips it when the child skipped; then
/// returns false. In that child: returns true at once. A child that runs out of time has its
/// thread stacks, and those of `also_dump` (the server it talks to), in the failure message.
[[nodiscard]] bool run_test_in_child(const EnvOverrides& env,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(90),
                                     const std::vector<pid_t>& also_dump = {});

/// True in a child started by run_test_in_child.
[[nodiscard]] bool in_test_child();

}  // namespace velmor::test
