#include "util/panic.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace velmor::util {

namespace {

iovec piece(const char* text, std::size_t size) noexcept {
    return {const_cast<char*>(text), size};  // writev only reads it
}

}  // namespace

void panic(std::string_view message, std::source_location where) noexcept {
    // One writev on the descriptor itself: no stdio lock another thread may hold, no buffer,
    // and the two lines arrive together.
    std::array<char, 16> line{};
    const auto [line_end, ec] = std::to_chars(line.data(), line.data() + line.size(), where.line());
    const std::size_t line_size = ec == std::errc{} ? static_cast<std::size_t>(line_end - line.data()) : 0;
    constexpr std::string_view kAt = "\n    at ";
    const std::array pieces{
        piece(message.data(), message.size()),
        piece(kAt.data(), kAt.size()),
        piece(where.file_name(), std::strlen(where.file_name())),
        piece(":", 1),
        piece(line.data(), line_size),
        piece("\n", 1),
    };
    [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, pieces.data(), static_cast<int>(pieces.size()));
    std::abort();
}

}  // namespace velmor::util
