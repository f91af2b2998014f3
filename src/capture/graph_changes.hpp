#pragma once
// What the capture client hears of the JACK graph while it is active, for the wiring on the
// control loop: a port registered or unregistered anywhere in the graph, a link made or cut.
// JACK tells only active clients (PipeWire's libjack, and jackd2 for most notifications), so
// the capture client, active for as long as a session streams, is the one that listens; its
// notification callbacks only count and write an eventfd, and the loop does the rest.

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/error.hpp"
#include "util/event_loop.hpp"

namespace velmor::capture {

class GraphChanges {
public:
    [[nodiscard]] static util::Result<std::unique_ptr<GraphChanges>> create();
    GraphChanges(const GraphChanges&) = delete;
    GraphChanges& operator=(const GraphChanges&) = delete;

    /// JACK's notification thread: a port was registered (`registered`) or unregistered. No
    /// lock, no allocation; one atomic add for an unregistration and one write of the eventfd.
    void port_registration(bool registered) noexcept;
    /// JACK's notification thread: a link was made or cut. One write of the eventfd.
    void link_changed() noexcept;

    /// The loop: the eventfd to watch, and the wake-ups it holds taken.
    [[nodiscard]] int fd() const noexcept { return wakeup_.fd(); }
    void drain() const noexcept { wakeup_.drain(); }
    /// Any thread: the ports unregistered so far. A link that went while this stayed the same
    /// went with both its ports in place: someone cut it.
    [[nodiscard]] std::uint64_t ports_gone() const noexcept { return ports_gone_.load(std::memory_order_acquire); }

private:
    explicit GraphChanges(util::Wakeup wakeup) noexcept : wakeup_(std::move(wakeup)) {}
    util::Wakeup wakeup_;
    std::atomic<std::uint64_t> ports_gone_{0};
};

}  // namespace velmor::capture
