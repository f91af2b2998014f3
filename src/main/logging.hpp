#pragma once
// Logging set-up at process start.

namespace velmor::app {

/// Sets VELMOR_LOG to "info" in this process's environment when it is absent (a present one,
/// even empty, is left alone), then initialises the logger from it and VELMOR_LOG_STYLE.
/// Main thread, once, before any other thread exists. A failing setenv aborts.
void init_logging();

}  // namespace velmor::app
