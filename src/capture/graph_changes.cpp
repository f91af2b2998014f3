#include "capture/graph_changes.hpp"

#include <utility>

namespace velmor::capture {

util::Result<std::unique_ptr<GraphChanges>> GraphChanges::create() {
    auto wakeup = util::Wakeup::create();
    if (!wakeup) return util::fail(std::move(wakeup.error()));
    return std::unique_ptr<GraphChanges>(new GraphChanges(std::move(*wakeup)));
}

void GraphChanges::port_registration(bool registered) noexcept {
    // Counted before the wake-up, so that the loop that wakes sees the count.
    if (!registered) ports_gone_.fetch_add(1, std::memory_order_release);
    wakeup_.signal();
}

void GraphChanges::link_changed() noexcept { wakeup_.signal(); }

}  // namespace velmor::capture
