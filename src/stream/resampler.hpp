#pragma once
// Sample-rate conversion in the sender, from the JACK rate to the rate the mixer asked for,
// for a session whose two rates differ (with equal rates the sender has none in its path).
//
// zita-resampler's VResampler does the filtering: a polyphase FIR over all channels at once,
// frame-interleaved, with a ratio that is a real number, not a fraction of small integers.
// This class feeds it from the rings and keeps its time exact:
//
// - Where each output frame falls in the input is integer arithmetic here: output frame j of
//   a stretch at input rate R lies at input frame k0 + j x R / output_rate, kept as a whole
//   frame and a remainder in 1/output_rate of a frame. Every call sets the library's phase
//   from it, so the library's own floating-point phase steps (some 1e-16 of a frame each)
//   cannot add up: the output stays on the exact ratio for as long as the session lasts.
// - The converter takes from the rings only the frames its filter will read for the packet
//   (input_frames_for says beforehand how many), copied into its own frame-interleaved buffer
//   as the library reads them, and reports them: the sender consumes exactly those.
// - A change of the JACK rate at a known input frame switches to a second filter made for the
//   new ratio when the change was announced. Output frames before the change come from the
//   old filter; the first after it lies where the time since the change, counted at the new
//   rate, puts it, so a tone continuous in time stays one tone across the change. The new
//   filter starts on the frames before the change (kept for that in the converter's own
//   buffer): the only disturbance is the filter's length around the change, not a gap.
//
// The filter is linear-phase, its half-length 32 frames at the lower of the two rates (the
// library rounds it up to a multiple of 4): it adds 32 input frames of latency going up
// (0.73 ms from 44.1 kHz) and 32 output frames going down (0.67 ms from 96 kHz to 48 kHz). docs/ARCHITECTURE.md ("Sample-rate conversion") has
// the measurements behind the choice.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/sample_ring.hpp"
#include "util/error.hpp"

class VResampler;

namespace velmor::stream {

/// What one Resampler::process call made.
struct Converted {
    /// The output frames, interleaved: frame after frame, within a frame channel after channel
    /// (frames x channels floats). In the converter's buffer, valid until its next call.
    std::span<const float> samples;
    /// Output frames made: all that were asked for, fewer only when the input ran out.
    std::size_t frames = 0;
    /// Input frames taken: the sender consumes exactly this many from every ring.
    std::uint64_t consumed = 0;
};

class Resampler {
public:
    /// Half the filter's length, in frames at the lower of the two rates (zita's hlen).
    static constexpr unsigned kHalfLength = 32;
    /// The rates it converts between, on either side.
    static constexpr std::uint32_t kMinRate = 8000;
    static constexpr std::uint32_t kMaxRate = 384000;
    /// Going down, the output rate may be no lower than the input rate / kMaxDown.
    static constexpr std::uint32_t kMaxDown = 16;

    /// A converter of `channels` channels (1 to 255) from `input_rate` (JACK's) to
    /// `output_rate` (the mixer's) for packets of up to `max_frames` output frames. Allocates
    /// every buffer it will use at these rates. A rate outside kMinRate..kMaxRate, or going
    /// down by more than kMaxDown, is an error "cannot convert IN Hz to OUT Hz: why".
    /// Equal rates work but only cost time: the sender has no converter then.
    [[nodiscard]] static util::Result<Resampler> create(std::uint8_t channels, std::uint32_t input_rate,
                                                       std::uint32_t output_rate, std::uint16_t max_frames);

    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();

    /// How many input frames every ring must hold for the next process call to make `frames`
    /// output frames (at most max_frames). About frames x input rate / output rate; the
    /// first call also needs the filter's lookahead, and a call across a rate change what
    /// both rates need. 0 when frames is 0. Pure, no allocation; the sender's thread.
    [[nodiscard]] std::uint64_t input_frames_for(std::size_t frames) const noexcept;

    /// Makes `frames` output frames (at most max_frames) from `input`: one block per channel,
    /// in channel order, each the oldest frames of its ring as peek gave them (two spans when
    /// they wrap the ring's end). It reads no more than the shortest block holds, takes no
    /// more than it needs, and makes fewer frames only when that is less than
    /// input_frames_for(frames). The sender then consumes `consumed` frames from every ring
    /// and converts `samples` to 16 bits in one contiguous pass (convert_s16: they are
    /// already in the packet's order). No allocation, lock or system call; the sender's thread. Another
    /// block count than channels, or more frames than max_frames, is a broken invariant of the
    /// caller: it aborts.
    [[nodiscard]] Converted process(std::span<const capture::SampleBlock> input, std::size_t frames) noexcept;

    /// From input frame `frame` on (counted from the first frame this converter took, as
    /// consumed() counts), the input runs at `rate` Hz. Makes the filter for the new ratio now
    /// (it allocates, and takes the library's lock on its shared filter tables); the switch
    /// itself happens inside the process call that reaches `frame`, exactly there. A frame
    /// whose output position has already passed switches at the next output frame (the output
    /// frames in between were made at the old rate). One change at a time: another while one
    /// is pending is an error, as is a rate create would refuse ("cannot convert ..."). The
    /// rate in effect unchanged: nothing to do. The sender's thread.
    [[nodiscard]] util::Result<void> change_input_rate(std::uint64_t frame, std::uint32_t rate);

    /// The most input frames one call for `frames` output frames can need at these rates,
    /// the filter's lookahead included: what each ring must be able to hold.
    [[nodiscard]] static std::uint64_t input_frames_bound(std::size_t frames, std::uint32_t input_rate,
                                                          std::uint32_t output_rate) noexcept;

    [[nodiscard]] std::uint8_t channels() const noexcept { return channels_; }
    /// The input rate in effect: the new one once a change has taken effect.
    [[nodiscard]] std::uint32_t input_rate() const noexcept;
    [[nodiscard]] std::uint32_t output_rate() const noexcept { return output_rate_; }
    [[nodiscard]] std::size_t max_frames() const noexcept { return max_frames_; }
    [[nodiscard]] bool change_pending() const noexcept { return pending_; }
    /// Input frames taken so far, over every call.
    [[nodiscard]] std::uint64_t consumed() const noexcept { return stage_end_; }
    /// Output frames made so far.
    [[nodiscard]] std::uint64_t produced() const noexcept { return produced_; }
    /// How far the filter reads ahead of the output frame it makes, in input frames at the
    /// rate in effect: the latency the converter adds (the output frame's sound is this much
    /// older than the newest input frame taken for it, less than a frame more).
    [[nodiscard]] std::uint32_t lookahead() const noexcept;

private:
    // Where an output frame falls in the input: frame + fraction / output_rate_.
    struct Position {
        std::uint64_t frame = 0;
        std::uint64_t fraction = 0;
    };
    // A VResampler and what this class knows of it.
    struct Filter {
        std::unique_ptr<VResampler> engine;
        std::uint32_t input_rate = 0;
        std::uint32_t half_length = 0;  // frames of input it reads ahead and behind
        std::uint64_t next_read = 0;    // the input frame it reads next
    };

    Resampler(std::uint8_t channels, std::uint32_t output_rate, std::uint16_t max_frames);

    [[nodiscard]] Position advanced(Position p, std::uint64_t outputs, std::uint32_t input_rate) const noexcept;
    [[nodiscard]] std::uint64_t outputs_before_change(Position p) const noexcept;
    [[nodiscard]] Position position_after_change(Position p) const noexcept;
    [[nodiscard]] std::size_t stage_frames_for(std::uint32_t input_rate, std::uint32_t half_length) const noexcept;
    void take_in(std::span<const capture::SampleBlock> input, std::uint64_t frames) noexcept;
    [[nodiscard]] bool anchored(std::uint64_t fraction) const noexcept;
    std::size_t run(std::size_t frames, float* out) noexcept;
    std::size_t step(std::size_t frames, float* out) noexcept;
    void switch_filters() noexcept;

    std::uint8_t channels_ = 0;
    std::uint32_t output_rate_ = 0;
    std::size_t max_frames_ = 0;
    // Input frames behind the next output's position kept in the stage for a new filter:
    // the longest filter any later input rate can need.
    std::uint32_t history_ = 0;

    Filter active_;
    Filter spare_;  // the filter a pending change switches to
    bool pending_ = false;
    std::uint64_t change_frame_ = 0;

    Position next_;  // the position of the next output frame
    std::uint64_t produced_ = 0;

    // The input taken from the rings, frame-interleaved as the library reads it: frames
    // stage_begin_ to stage_end_ (counted as consumed() counts), the older ones kept as
    // history.
    std::vector<float> stage_;
    std::uint64_t stage_begin_ = 0;
    std::uint64_t stage_end_ = 0;
    std::vector<float> out_;
};

}  // namespace velmor::stream
