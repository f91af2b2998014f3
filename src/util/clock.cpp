#include "util/clock.hpp"

#include <thread>

namespace velmor::util {

namespace {

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    // std::this_thread::sleep_for resumes after EINTR until the whole time has passed.
    void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
    // The flag's own wait: the clearing wakes it, and steady_clock is the clock it sleeps on.
    void sleep_until(Instant until, const SessionFlag& flag) override { flag.wait_until(until); }
};

}  // namespace

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace velmor::util
