#include "main/logging.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/log.hpp"

namespace velmor::app {

void init_logging() {
    if (std::getenv(log::kFilterVar) == nullptr && ::setenv(log::kFilterVar, "info", 0) != 0) {
        std::perror("velmor-broadcaster: setting VELMOR_LOG");
        std::abort();
    }
    const char* style = std::getenv(log::kStyleVar);
    log::init(log::Filter::parse(std::getenv(log::kFilterVar)), log::parse_style(style == nullptr ? "" : style));
}

}  // namespace velmor::app
