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

bool sliced_wait(Clock& clock, Duration total, const std::atomic<bool>& stop, Duration slice) {
    const Instant start = clock.now();
    while (true) {
        if (stop.load(std::memory_order_relaxed)) return false;
        if (clock.now() - start >= total) return true;
        clock.sleep_for(slice);
    }
}

}  // namespace velmor::util
