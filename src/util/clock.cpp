#include "util/clock.hpp"

#include <thread>

namespace velmor::util {

namespace {

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    // std::this_thread::sleep_for resumes after EINTR until the whole time has passed.
    void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

}  // namespace velmor::util
