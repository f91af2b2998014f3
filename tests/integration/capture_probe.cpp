// A process that holds one capture session, for the tests that need the process to end (JACK
// server shutdown, broken invariants):
//   capture_probe SENDER CHANNELS FRAMES_PER_PACKET wait|twice
// "wait" keeps the session active for up to 30 s, then exits 0 with "probe: done"; "twice"
// calls take_consumers twice. "probe: capture open" on standard error says the session runs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/capture_client.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
    using namespace velmor;
    if (argc != 5) {
        std::fputs("usage: capture_probe SENDER CHANNELS FRAMES_PER_PACKET wait|twice\n", stderr);
        return 2;
    }
    log::init(log::Filter::parse("info"), log::Style::never);
    const auto channels = static_cast<std::uint8_t>(std::atoi(argv[2]));
    const auto fpp = static_cast<std::uint16_t>(std::atoi(argv[3]));
    capture::Capture capture(argv[1], channels);
    auto session = capture.start_session(fpp);
    if (!session) {
        std::fprintf(stderr, "probe: %s\n", session.error().joined().c_str());
        return 1;
    }
    std::fputs("probe: capture open\n", stderr);
    std::fflush(stderr);
    if (std::string(argv[4]) == "twice") {
        auto first = session->take_consumers();
        auto second = session->take_consumers();
        std::fputs("probe: survived a second take_consumers\n", stderr);
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fputs("probe: done\n", stderr);
    return 0;
}
