#pragma once
// The audio sender: the session's main loop, on the run's own thread. It waits for a
// packet's worth of samples in the channel rings, packetizes them and sends the AUDIO packet
// on its own duplicate of the link socket. It is the one part of a session that decides the
// mixer restarted: after failed sends, the first send that succeeds ends the session.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "net/protocol.hpp"
#include "stream/meter.hpp"
#include "stream/resampler.hpp"
#include "stream/stats.hpp"
#include "util/clock.hpp"
#include "util/flags.hpp"

namespace velmor::stream {

/// Why the sender stopped.
enum class StreamEnd {
    /// The session flag was found cleared (Ctrl-C, or the session's own end).
    flag_cleared,
    /// A send succeeded after failed ones: the mixer came back and has lost the session, so
    /// the run registers anew.
    mixer_restarted,
    /// The JACK period, or a new JACK rate, needs more than the rings carry (warned about): the
    /// run opens a new session, whose rings fit.
    capture_outgrown,
};

/// How the sender sleeps between packets. The program's sleeps on the capture's SenderWake
/// and the monotonic clock; tests may give one of their own.
class CycleWait {
public:
    virtual ~CycleWait() = default;
    /// The time the wait limit is counted in.
    [[nodiscard]] virtual util::Instant now() = 0;
    /// Sleeps until `ring` holds `frames` (the producer has then pushed `target` frames in
    /// all), until `deadline`, or until the session ends; may return earlier. The sender's
    /// thread; no allocation.
    virtual void wait(capture::SampleConsumer& ring, std::uint64_t frames, std::uint64_t target,
                      util::Instant deadline) = 0;
};

struct SendTiming {
    /// The longest wait for a packet's worth of samples; then the packet is padded with zeros.
    /// A long JACK period stretches it (wait_limit_for).
    std::chrono::microseconds wait_limit{50000};
    /// Null: the capture's wake (CaptureWatch::wake) on the monotonic clock.
    CycleWait* wait = nullptr;
};

/// What a sender does besides sending: the mixer's rate to convert to when the JACK rate
/// differs, and the figures it measures.
struct SendOptions {
    /// The rate the mixer asked for (8000 to 384000 Hz). 0: the sender never converts.
    std::uint32_t mixer_rate = 0;
    /// The converter for a session whose rates differ at its start (the session made it, so
    /// that a ratio the library refuses is an error of the session's start). A change of the
    /// JACK rate later makes or drops one.
    std::optional<Resampler> resampler;
    /// Levels, counts and send delays by the second, for the control loop. Optional; it lasts
    /// the run, handed from one session's sender to the next.
    SendMeter* meter = nullptr;
    /// Keep the sender on the CPU that ran the JACK cycle last (the capture's wake tells it).
    /// For a sender at real-time priority: it then runs on that CPU as soon as the cycle's
    /// thread sleeps, and the wake costs no interrupt to another CPU. A sender at normal
    /// priority is better left free to go where the scheduler finds room.
    bool follow_cycle_cpu = false;
};

/// The wait limit at a JACK period of `period` frames and `sample_rate` frames a second: one
/// and a half periods, and never less than `base`. A cycle that comes a little late on a busy
/// machine is then not taken for a stall (at a 2048-frame period a cycle lasts 42.7 ms, and a
/// 50-ms limit left 7 ms for scheduling delay). `base` when the rate is 0.
[[nodiscard]] std::chrono::microseconds wait_limit_for(std::chrono::microseconds base, std::uint32_t period,
                                                       std::uint32_t sample_rate) noexcept;

/// Packs `frames` frames of the `consumers` (one per channel, in channel order) into AUDIO
/// packets with `id` and a sequence from 0 (wrapping, counting failed sends too), and sends
/// them on the connected socket `fd` as soon as every channel's ring holds a packet's worth
/// (the last channel's, which the JACK callback fills last), or padded with zeros when that
/// takes longer than the wait limit. Every packet takes the same frames from every ring (see
/// packetize). Counts into `counters`. Warns once per outage. Before each batch it looks at
/// the period in `capture` (when watched): the wait limit follows it, and a period the rings no
/// longer fit ends the loop with capture_outgrown after a warning.
/// Between packets it sleeps until the JACK process callback wakes it, once the rings hold the
/// next packet's worth (capture.wake), or until the wait limit; the session's end wakes it too
/// (SenderWake::interrupt, with `flag` cleared). Packets due at once (packets shorter than the
/// period) go out in one system call, in order (net::DatagramBatch).
/// With `options.mixer_rate` set and the JACK rate (capture.rates) different from it, every
/// packet goes through a converter first (Resampler): it waits for what the converter needs
/// of the rings for F frames, and a change of the JACK rate while streaming switches the
/// conversion at exactly the frame where the new rate began (a converter made at once when
/// the rate leaves the mixer's, dropped when it comes back, which skips the converter's
/// lookahead, under a millisecond). A rate the converter refuses, or that needs more than the
/// rings hold, ends the loop with capture_outgrown after a warning.
/// Allocates its packet buffers once; nothing per packet. Releases the consumers on return;
/// `fd` stays open. Requires one consumer per channel and frames >= 1 (else aborts).
/// Blocks; the run's thread.
[[nodiscard]] StreamEnd send_loop(int fd, net::SessionId id, std::uint8_t channels, std::uint16_t frames,
                                  std::vector<capture::SampleConsumer> consumers, const util::SessionFlag& flag,
                                  SendCounters& counters, const SendTiming& timing,
                                  const capture::CaptureWatch& capture = {}, SendOptions options = {});

}  // namespace velmor::stream
