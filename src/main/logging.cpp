/*
 * Sets up the logger from the environment: an unset filter variable first gets the default info,
 * then filter and style are parsed and passed to log::init.
 */
#include "main/logging.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/panic.hpp"

namespace velmor::app {

void init_logging() {
    if (std::getenv(log::kFilterVar) == nullptr && ::setenv(log::kFilterVar, "info", 0) != 0) {
        util::panic(fmt::format("velmor-broadcaster: setting VELMOR_LOG: {}", std::strerror(errno)));
    }
    // An unset style variable is parsed as the empty string.
    const char* style = std::getenv(log::kStyleVar);
    log::init(log::Filter::parse(std::getenv(log::kFilterVar)), log::parse_style(style == nullptr ? "" : style));
}

}  // namespace velmor::app
