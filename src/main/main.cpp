// velmor-broadcaster: process start-up, the command line, and the error report.

#include <csignal>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "main/cli.hpp"
#include "main/commands.hpp"
#include "main/logging.hpp"
#include "util/event_loop.hpp"

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread (libjack's too) inherits the mask: Ctrl-C
    // and the children's ends reach the control loop alone, as events. Children get an empty
    // mask back (process/command.cpp).
    velmor::util::block_signals({SIGINT, SIGCHLD});
    // Writing to a closed pipe or socket must fail with EPIPE, not end the process. Children
    // get the default action back.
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
