// velmor-broadcaster: process start-up, the command line, and the error report.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "main/cli.hpp"
#include "main/commands.hpp"
#include "util/log.hpp"

namespace {

void init_logging() {
    namespace log = velmor::log;
    // An absent filter means "info"; a present one, even empty, is the user's choice.
    if (std::getenv(log::kFilterVar) == nullptr && ::setenv(log::kFilterVar, "info", 0) != 0) {
        std::perror("velmor-broadcaster: setenv");
        std::abort();
    }
    const char* style = std::getenv(log::kStyleVar);
    log::init(log::Filter::parse(std::getenv(log::kFilterVar)), log::parse_style(style == nullptr ? "" : style));
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a closed pipe or socket must fail with EPIPE, not end the process. Children
    // get the default action back (sink/command.cpp).
    std::signal(SIGPIPE, SIG_IGN);
    init_logging();

    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = velmor::app::parse_command_line(args, std::cout, std::cerr);
    if (const auto* exit = std::get_if<velmor::app::ParseExit>(&parsed)) return exit->status;

    const auto result = velmor::app::run_command(std::get<velmor::app::Cli>(parsed));
    if (!result) {
        std::cerr << "Error: " << result.error().report() << std::endl;
        return 1;
    }
    return 0;
}
