#pragma once
// The Ctrl-C facility: carries SIGINT from signal context to an ordinary thread.

#include <functional>

#include "util/error.hpp"

namespace velmor::app {

/// Installs the process's SIGINT handling and runs `callback` on a thread named "ctrl-c"
/// each time SIGINT arrives. The handler (installed with SA_RESTART) does nothing but write one
/// byte into a close-on-exec pipe that the thread reads.
///
/// SIGINT is blocked in the calling thread, and so in every thread it starts afterwards (the
/// session threads, JACK's threads), so that the signal is delivered to the ctrl-c thread and
/// interrupts nobody else's system calls. Children started later must therefore reset their
/// signal mask and dispositions at spawn, as the pactl runner does.
///
/// Main thread, once per process, before other threads are started; a second call fails.
[[nodiscard]] util::Result<void> install_ctrl_c(std::function<void()> callback);

}  // namespace velmor::app
