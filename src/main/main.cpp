// velmor-broadcaster: process start-up, the command line, and the error report.

#include <csignal>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "main/cli.hpp"
#include "main/commands.hpp"
#include "main/logging.hpp"

int main(int argc, char** argv) {
    // Writing to a closed pipe or socket must fail with EPIPE, not end the process. Children
    // get the default action back (sink/command.cpp).
    std::signal(SIGPIPE, SIG_IGN);
    velmor::app::init_logging();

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
