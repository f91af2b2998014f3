#pragma once
// One streaming session on a link the mixer has accepted: where capture meets net. On the
// control loop it keeps the link up (net::LinkUpkeep: heartbeat, receive drain) and writes the
// `[stat]` line when verbose; the audio sender runs on its own thread, `sender`, on its own
// duplicate of the link socket. The session ends in a fixed order: the session flag cleared
// (and the sender woken), the sender joined and its descriptor closed, one BYE on the link's
// own descriptor, then the loop's sources released.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "net/link.hpp"
#include "net/protocol.hpp"
#include "stream/sender.hpp"
#include "stream/stats.hpp"
#include "util/error.hpp"
#include "util/event_loop.hpp"
#include "util/fd.hpp"

namespace velmor::stream {

/// The periods of a session's parts; the defaults are the program's.
struct SessionTiming {
    net::LinkTiming link;
    SendTiming send;
    /// The session's tick: the `[stat]` line and the run's own once-a-second look.
    std::chrono::milliseconds tick{1000};
};

/// What one streaming session needs besides the link.
struct StreamParams {
    net::SessionId session = 0;
    std::uint8_t channels = 1;
    /// From ACCEPT_TX; net::check_stream_shape must have accepted it.
    std::uint16_t frames = 1;
    bool verbose = false;
    /// The capture side's count of samples lost on full rings, for the stats line.
    capture::RingFullCounter ring_full;
    /// The capture's rings and period, for the sender's wait limit and its check that the
    /// period still fits the rings, and the wake the sender sleeps on.
    capture::CaptureWatch capture;
    /// Run first on the sender's own thread (its priority is the thread's own business);
    /// true when it got real-time priority. Optional.
    std::function<bool()> on_sender_start;
    /// The mixer's rate, the converter when the JACK rate differs at the start, and the run's
    /// meter (SendOptions).
    std::uint32_t mixer_rate = 0;
    std::optional<Resampler> resampler;
    SendMeter* meter = nullptr;
};

struct SessionSettings {
    SessionTiming timing;
    /// Where the stats lines go.
    std::FILE* stats_out = stdout;
    /// Called on the loop at every tick, after the stats line. Optional.
    std::function<void()> every_tick;
};

class StreamSession {
public:
    using Ended = std::function<void(StreamEnd)>;

    /// The session start: the link upkeep (the first HEARTBEAT at once), the tick, the tx
    /// duplicate, and the sender on the thread `sender` with `consumers` (one per channel).
    /// `ended` is called once, on the loop, after the session end, when the sender stopped by
    /// itself (the mixer restarted, the capture outgrew its rings). `link` must outlive the
    /// session. Errors: "clone socket for tx" (over the system error), the system's error when
    /// the thread cannot be started, or the loop's; what was started is stopped then, and no
    /// BYE is sent. Main thread (the loop's).
    [[nodiscard]] static util::Result<std::unique_ptr<StreamSession>> start(util::EventLoop& loop, const util::Fd& link,
                                                                            StreamParams params,
                                                                            std::vector<capture::SampleConsumer> consumers,
                                                                            SessionSettings settings, Ended ended);
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;
    /// The session end (as stop(), without calling `ended`) if it has not ended yet.
    ~StreamSession();

    /// Ends the session now (Ctrl-C): the flag cleared, the sender joined (it wakes at once), one
    /// BYE. `ended(StreamEnd::flag_cleared)` is called before this returns. Idempotent.
    void stop();

    /// The sender's counters. Any thread reads them (relaxed).
    [[nodiscard]] const SendCounters& counters() const noexcept;

    struct State;

private:
    explicit StreamSession(std::shared_ptr<State> state) noexcept;
    std::shared_ptr<State> state_;
};

}  // namespace velmor::stream
