#pragma once
// The one way out when the program's own invariants are broken (never for data from outside,
// which gets an error): the message and where it was found go to standard error, and the
// process aborts at once. Nothing is released on the way: no destructor, no atexit handler,
// no flush of other streams, as none of it can be trusted any more.

#include <source_location>
#include <string_view>

namespace velmor::util {

/// Writes "<message>\n    at <file>:<line>\n" (the caller's file and line) to standard error
/// and aborts. Any thread; takes no lock and allocates nothing, so the real-time and the
/// per-packet paths may call it too.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace velmor::util
