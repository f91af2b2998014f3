#pragma once
// The per-session JACK capture client: one input port per channel, a real-time process
// callback that feeds each channel's SampleRing, and the port autoconnect thread.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "capture/autoconnect.hpp"
#include "capture/sample_ring.hpp"
#include "util/error.hpp"

namespace velmor::capture {

struct CaptureContext;

/// What the broadcast run leaves at its defaults; tests shorten the autoconnect passes.
struct CaptureOptions {
    AutoconnectTiming autoconnect{};
};

class CaptureClient {
public:
    CaptureClient(CaptureClient&&) noexcept;
    CaptureClient& operator=(CaptureClient&&) noexcept;
    /// Deactivates and closes the JACK client (under the process-wide client lock), detaches
    /// the autoconnect thread. Never fails.
    ~CaptureClient();

    /// JACK's sample rate, read right after the client was opened.
    [[nodiscard]] std::uint32_t sample_rate() const noexcept;
    [[nodiscard]] std::uint8_t channels() const noexcept;
    /// The session's count of samples dropped on full rings.
    [[nodiscard]] const RingFullCounter& ring_full() const noexcept;

    /// Hands the consumers (one per channel, in channel order) to the sender. Once per
    /// session: a second call is a broken invariant of the run and aborts.
    [[nodiscard]] std::vector<SampleConsumer> take_consumers();

private:
    friend util::Result<CaptureClient> open_capture(std::string_view, std::uint8_t, std::uint16_t, std::string_view,
                                                    const CaptureOptions&);
    struct State;
    explicit CaptureClient(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

/// Opens and activates the client "{sender}-send" with ports in_1..in_N, rings of
/// 8 x frames_per_packet samples, and starts the autoconnect thread for `sink_name`.
/// Main thread. A JACK server that goes away while the client is active ends the process
/// with status 1 after a warning with JACK's status and reason: nothing of the session can
/// be trusted any more, so nothing is torn down.
[[nodiscard]] util::Result<CaptureClient> open_capture(std::string_view sender, std::uint8_t channels,
                                                       std::uint16_t frames_per_packet, std::string_view sink_name,
                                                       const CaptureOptions& options = {});

}  // namespace velmor::capture
