#pragma once
// The per-session JACK capture client: one input port per channel, a real-time process
// callback that feeds each channel's SampleRing, and the port autoconnect thread.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "capture/autoconnect.hpp"
#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "util/error.hpp"

namespace velmor::capture {

struct CaptureContext;
struct JackClient;

/// Keeps the capture's JACK client, with its ports, from the end of one session to the start of
/// the next, so that a run opens it once. PipeWire's libjack never gives back the memory of a
/// client's ports when the client is closed (about 32 KB a port, whether or not the ports were
/// unregistered first), so a client per session would grow the process by that much with every
/// mixer restart. Between sessions the kept client is deactivated: it runs no callback and its
/// ports are disconnected, but they stay in the JACK graph. Main thread only; it must outlive
/// every CaptureClient opened with it.
class CaptureKeeper {
public:
    CaptureKeeper();
    CaptureKeeper(const CaptureKeeper&) = delete;
    CaptureKeeper& operator=(const CaptureKeeper&) = delete;
    /// Closes the kept client, if any (under the process-wide client lock).
    ~CaptureKeeper();

private:
    friend struct CaptureClientAccess;
    std::unique_ptr<JackClient> kept_;
};

/// What the broadcast run leaves at its defaults; tests shorten the autoconnect passes.
struct CaptureOptions {
    AutoconnectTiming autoconnect{};
    /// Where the client is kept between sessions; none: every session opens and closes its own.
    CaptureKeeper* keeper = nullptr;
};

class CaptureClient {
public:
    CaptureClient(CaptureClient&&) noexcept;
    CaptureClient& operator=(CaptureClient&&) noexcept;
    /// Deactivates the JACK client and closes it (under the process-wide client lock), or hands
    /// it to the keeper it came with; detaches the autoconnect thread. Never fails.
    ~CaptureClient();

    /// JACK's sample rate, read right after the client was opened.
    [[nodiscard]] std::uint32_t sample_rate() const noexcept;
    [[nodiscard]] std::uint8_t channels() const noexcept;
    /// The session's count of samples dropped on full rings.
    [[nodiscard]] const RingFullCounter& ring_full() const noexcept;
    /// Samples each channel's ring holds: ring_capacity(frames per packet, JACK period at the
    /// session's start).
    [[nodiscard]] std::uint64_t ring_capacity() const noexcept;
    /// The period the capture runs with now; the rings no longer fit once !period_fits().
    [[nodiscard]] const JackPeriod& period() const noexcept;
    /// The rings' capacity, the period and the sample rate, for the sender.
    [[nodiscard]] CaptureWatch watch() const;

    /// Hands the consumers (one per channel, in channel order) to the sender. Once per
    /// session: a second call is a broken invariant of the run and aborts.
    [[nodiscard]] std::vector<SampleConsumer> take_consumers();

private:
    friend struct CaptureClientAccess;
    struct State;
    explicit CaptureClient(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

/// Opens and activates the client "{sender}-send" with ports in_1..in_N, rings of
/// ring_capacity(frames_per_packet, JACK period) samples, and starts the autoconnect thread for
/// `sink_name`. With a keeper, a client kept from the last session under the same name and
/// channel count is activated again instead, and the log says it was reused; when that fails
/// (its server went away meanwhile) it is closed and a new one opened. Main thread. A JACK server that goes away
/// while the client is active ends the process with status 1 after a warning with JACK's
/// status and reason: nothing of the session can be trusted any more, so nothing is torn down.
/// While a keeper holds the client between sessions, the same warning ends nothing.
[[nodiscard]] util::Result<CaptureClient> open_capture(std::string_view sender, std::uint8_t channels,
                                                       std::uint16_t frames_per_packet, std::string_view sink_name,
                                                       const CaptureOptions& options = {});

}  // namespace velmor::capture
