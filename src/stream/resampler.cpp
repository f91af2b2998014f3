#include "stream/resampler.hpp"

#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/panic.hpp"

namespace velmor::stream {

namespace {

// How far inside an input frame an output frame must lie for the library's phase to be set
// there (see Resampler::run).
constexpr double kMargin = 1e-3;

// Why the converter does not go from `in` to `out` Hz, or nothing when it does.
std::optional<std::string> refusal(std::uint32_t in, std::uint32_t out) {
    const auto outside = [](std::uint32_t rate) { return rate < Resampler::kMinRate || rate > Resampler::kMaxRate; };
    if (outside(in) || outside(out)) {
        return fmt::format("rates from {} to {} Hz are supported", Resampler::kMinRate, Resampler::kMaxRate);
    }
    if (std::uint64_t{out} * Resampler::kMaxDown < in) {
        return fmt::format("the output rate must be at least 1/{} of the input rate", Resampler::kMaxDown);
    }
    return std::nullopt;
}

std::string cannot_convert(std::uint32_t in, std::uint32_t out, std::string_view why) {
    return fmt::format("cannot convert {} Hz to {} Hz: {}", in, out, why);
}

// The library's filter half-length from `in` to `out` Hz, or one more (its own rounding of
// the same ceiling in floating point).
std::uint32_t half_length_bound(std::uint32_t in, std::uint32_t out) noexcept {
    if (in <= out) return Resampler::kHalfLength;
    return static_cast<std::uint32_t>((std::uint64_t{Resampler::kHalfLength} * in + out - 1) / out) + 1;
}

// Reads `count` frames of silence into `engine` without making output: the frames before the
// first input frame, or before those at hand. Fewer than the 2 x half-length frames it reads
// before its first output, so no output frame is due yet.
void read_silence(VResampler& engine, unsigned count) noexcept {
    if (count == 0) return;
    engine.inp_data = nullptr;
    engine.inp_count = count;
    engine.out_data = nullptr;
    engine.out_count = 1;
    engine.process();
    if (engine.inp_count != 0 || engine.out_count != 1) util::panic("Resampler: the filter made output while filling");
}

}  // namespace

Resampler::Resampler(std::uint8_t channels, std::uint32_t output_rate, std::uint16_t max_frames)
    : channels_(channels), output_rate_(output_rate), max_frames_(max_frames) {}

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

util::Result<Resampler> Resampler::create(std::uint8_t channels, std::uint32_t input_rate, std::uint32_t output_rate,
                                          std::uint16_t max_frames) {
    if (const auto why = refusal(input_rate, output_rate)) return util::fail(cannot_convert(input_rate, output_rate, *why));
    if (channels == 0) return util::fail("a sample-rate converter needs at least one channel");
    if (max_frames == 0) return util::fail("a sample-rate converter needs packets of at least one frame");

    Resampler r(channels, output_rate, max_frames);
    r.active_.engine = std::make_unique<VResampler>();
    r.spare_.engine = std::make_unique<VResampler>();
    VResampler& engine = *r.active_.engine;
    if (engine.setup(static_cast<double>(output_rate) / input_rate, channels, kHalfLength) != 0) {
        return util::fail(cannot_convert(input_rate, output_rate, "zita-resampler refused the ratio"));
    }
    r.active_.input_rate = input_rate;
    r.active_.half_length = static_cast<std::uint32_t>(engine.inpsize() / 2);
    // Output frame 0 lies at input frame 0: the library reads half-length - 1 frames of silence
    // before it, as if the input had always been there and silent.
    read_silence(engine, r.active_.half_length - 1);

    // The longest filter a later input rate can need: an input up to kMaxDown times the output.
    const std::uint32_t highest = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(kMaxRate, std::uint64_t{output_rate} * kMaxDown));
    r.history_ = std::max(half_length_bound(highest, output_rate), r.active_.half_length);
    r.stage_.resize(r.stage_frames_for(input_rate, r.active_.half_length) * channels);
    r.out_.resize(std::size_t{max_frames} * channels);
    return r;
}

std::uint64_t Resampler::input_frames_bound(std::size_t frames, std::uint32_t input_rate,
                                            std::uint32_t output_rate) noexcept {
    if (output_rate == 0) return 0;
    const std::uint64_t spread = (std::uint64_t{frames} * input_rate + output_rate - 1) / output_rate;
    return spread + half_length_bound(input_rate, output_rate) + 2;
}

std::uint32_t Resampler::input_rate() const noexcept { return active_.input_rate; }

std::uint32_t Resampler::lookahead() const noexcept { return active_.half_length; }

// The stage holds the history, what the filter reads ahead, and a call's new frames; four
// times over, so that moving the kept frames back to its start is needed only every few
// calls.
std::size_t Resampler::stage_frames_for(std::uint32_t input_rate, std::uint32_t half_length) const noexcept {
    const std::uint64_t kept = std::uint64_t{history_} + std::max(half_length, active_.half_length) + 2;
    return static_cast<std::size_t>(4 * (kept + input_frames_bound(max_frames_, input_rate, output_rate_)));
}

Resampler::Position Resampler::advanced(Position p, std::uint64_t outputs, std::uint32_t input_rate) const noexcept {
    // outputs <= 65535 and input_rate <= 384000: no overflow.
    const std::uint64_t fraction = p.fraction + outputs * input_rate;
    return {p.frame + fraction / output_rate_, fraction % output_rate_};
}

std::uint64_t Resampler::outputs_before_change(Position p) const noexcept {
    if (p.frame >= change_frame_) return 0;
    const std::uint64_t gap = change_frame_ - p.frame;
    if (gap > (std::uint64_t{1} << 32)) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t distance = gap * output_rate_ - p.fraction;  // > 0: p lies before the change
    return (distance + active_.input_rate - 1) / active_.input_rate;
}

Resampler::Position Resampler::position_after_change(Position p) const noexcept {
    // The time from the change to p, counted in input frames at the new rate (to the nearest
    // 1/output_rate of a frame). p lies less than an output frame past the change (the frame
    // of a late change was moved up to the output's position when it was announced).
    const std::uint64_t since = (p.frame - change_frame_) * output_rate_ + p.fraction;
    const std::uint64_t scaled = (since * spare_.input_rate + active_.input_rate / 2) / active_.input_rate;
    return {change_frame_ + scaled / output_rate_, scaled % output_rate_};
}

std::uint64_t Resampler::input_frames_for(std::size_t frames) const noexcept {
    if (frames == 0) return 0;
    // The filter that makes an output frame reads up to half-length frames past its position.
    Position p = next_;
    std::uint64_t left = frames;
    std::uint64_t end = 0;  // one past the last input frame the frames need
    const Filter* filter = &active_;
    if (pending_) {
        const std::uint64_t before = outputs_before_change(p);
        if (before < left) {
            if (before > 0) end = advanced(p, before - 1, active_.input_rate).frame + active_.half_length + 1;
            p = position_after_change(advanced(p, before, active_.input_rate));
            left -= before;
            filter = &spare_;
        }
    }
    end = std::max(end, advanced(p, left - 1, filter->input_rate).frame + filter->half_length + 1);
    return end > stage_end_ ? end - stage_end_ : 0;
}

Converted Resampler::process(std::span<const capture::SampleBlock> input, std::size_t frames) noexcept {
    if (input.size() != channels_ || frames > max_frames_) {
        util::panic("Resampler::process: one block per channel and at most max_frames frames expected");
    }
    std::uint64_t available = std::numeric_limits<std::uint64_t>::max();
    for (const capture::SampleBlock& block : input) available = std::min<std::uint64_t>(available, block.size());
    const std::uint64_t taken = std::min(input_frames_for(frames), available);
    take_in(input, taken);

    std::size_t made = 0;
    while (made < frames) {
        std::size_t want = frames - made;
        if (pending_) {
            const std::uint64_t before = outputs_before_change(next_);
            if (before == 0) {
                switch_filters();
                continue;
            }
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, before));
        }
        const std::size_t got = run(want, out_.data() + made * channels_);
        made += got;
        if (got < want) break;  // the input ran out
    }
    return {std::span<const float>(out_.data(), made * channels_), made, taken};
}

void Resampler::take_in(std::span<const capture::SampleBlock> input, std::uint64_t frames) noexcept {
    if (frames == 0) return;
    const std::size_t channels = channels_;
    const std::uint64_t capacity = stage_.size() / channels;
    if (stage_end_ - stage_begin_ + frames > capacity) {
        // Keep what the filter has yet to read, and the history a new filter would start on.
        const std::uint64_t history_from = next_.frame + 1 >= history_ ? next_.frame + 1 - history_ : 0;
        const std::uint64_t from = std::clamp(std::min(active_.next_read, history_from), stage_begin_, stage_end_);
        std::memmove(stage_.data(), stage_.data() + (from - stage_begin_) * channels,
                     (stage_end_ - from) * channels * sizeof(float));
        stage_begin_ = from;
        if (stage_end_ - stage_begin_ + frames > capacity) util::panic("Resampler: the input stage is too small");
    }
    // Channel-major in, frame-major out, eight channels at a time: each frame gets 32
    // contiguous bytes per pass, read from eight streams. A channel's block may wrap its ring's
    // end, so the frames go in stretches within which no channel of the eight wraps.
    float* const to = stage_.data() + (stage_end_ - stage_begin_) * channels;
    for (std::size_t c0 = 0; c0 < channels; c0 += 8) {
        const std::size_t group = std::min<std::size_t>(8, channels - c0);
        const float* from[8];
        for (std::uint64_t start = 0; start < frames;) {
            std::uint64_t end = frames;
            for (std::size_t c = 0; c < group; ++c) {
                const capture::SampleBlock& block = input[c0 + c];
                const std::uint64_t head = block.first.size();
                if (start < head) {
                    from[c] = block.first.data() + start;
                    end = std::min(end, head);
                } else {
                    from[c] = block.second.data() + (start - head);
                }
            }
            float* at = to + start * channels + c0;
            for (std::uint64_t i = 0; i < end - start; ++i, at += channels) {
                for (std::size_t c = 0; c < group; ++c) at[c] = from[c][i];
            }
            start = end;
        }
    }
    stage_end_ += frames;
}

// The library keeps its phase (where its next output falls between two input frames) in
// floating point and adds a step to it per output frame. Its error is some 1e-16 of a frame
// per step: harmless for days, but it would add up. So before a run its phase is set to ours,
// at an output frame that lies well inside an input frame (kMargin from either end): there the
// whole frame the library is at cannot be mistaken (all we see of it is -inpdist(), the whole
// frame and the phase together, rounded), and setting the phase moves it by no more than its
// drift. Positions all on whole frames (an integral ratio) never get there, and need not:
// their steps are exact.
bool Resampler::anchored(std::uint64_t fraction) const noexcept {
    const double phase = static_cast<double>(fraction) / output_rate_;
    return phase >= kMargin && phase <= 1 - kMargin;
}

std::size_t Resampler::run(std::size_t frames, float* out) noexcept {
    // The first of the next few output frames at which the phase can be set.
    constexpr std::size_t kLook = 4;
    const std::size_t look = std::min(frames, kLook);
    std::size_t lead = 0;
    for (std::uint64_t fraction = next_.fraction; lead < look && !anchored(fraction); ++lead) {
        fraction = (fraction + active_.input_rate) % output_rate_;
    }
    std::size_t made = 0;
    if (lead < look) {
        if (lead > 0) {
            made = step(lead, out);
            if (made < lead) return made;
        }
        VResampler& engine = *active_.engine;
        const double phase = static_cast<double>(next_.fraction) / output_rate_;
        const double ours =
            static_cast<double>(static_cast<std::int64_t>(next_.frame) - static_cast<std::int64_t>(active_.next_read)) +
            phase;
        if (std::abs(-engine.inpdist() - ours) < kMargin) engine.set_phase(phase);
    }
    return made + step(frames - made, out + made * channels_);
}

std::size_t Resampler::step(std::size_t frames, float* out) noexcept {
    Filter& filter = active_;
    VResampler& engine = *filter.engine;
    const std::uint64_t ready = stage_end_ > filter.next_read ? stage_end_ - filter.next_read : 0;
    engine.inp_count = static_cast<unsigned>(ready);
    // (A null pointer would mean silence to the library: with nothing to read, any other will do.)
    engine.inp_data = ready > 0 ? stage_.data() + (filter.next_read - stage_begin_) * channels_ : stage_.data();
    engine.out_count = static_cast<unsigned>(frames);
    engine.out_data = out;
    engine.process();
    filter.next_read += ready - engine.inp_count;
    const std::size_t made = frames - engine.out_count;
    next_ = advanced(next_, made, filter.input_rate);
    produced_ += made;
    return made;
}

void Resampler::switch_filters() noexcept {
    const Position p = position_after_change(next_);
    Filter& filter = spare_;
    VResampler& engine = *filter.engine;
    engine.reset();
    // The library's first output lies half-length - 1 frames after the first frame it reads,
    // at its phase. The frames before the change that it starts on are in the stage's history;
    // frames before the first input frame go in as silence.
    const std::int64_t start = static_cast<std::int64_t>(p.frame) - filter.half_length + 1;
    const std::int64_t first = std::max(start, static_cast<std::int64_t>(stage_begin_));
    if (first - start >= 2 * static_cast<std::int64_t>(filter.half_length)) {
        util::panic("Resampler: the history for a new filter is gone");
    }
    read_silence(engine, static_cast<unsigned>(first - start));
    engine.set_phase(static_cast<double>(p.fraction) / output_rate_);
    filter.next_read = static_cast<std::uint64_t>(first);
    next_ = p;
    std::swap(active_, spare_);
    pending_ = false;
}

util::Result<void> Resampler::change_input_rate(std::uint64_t frame, std::uint32_t rate) {
    if (const auto why = refusal(rate, output_rate_)) return util::fail(cannot_convert(rate, output_rate_, *why));
    if (pending_) {
        return util::fail(fmt::format("cannot change the input rate to {} Hz at frame {}: the change to {} Hz at "
                                      "frame {} has not taken effect yet",
                                      rate, frame, spare_.input_rate, change_frame_));
    }
    if (rate == active_.input_rate) return {};
    VResampler& engine = *spare_.engine;
    if (engine.setup(static_cast<double>(output_rate_) / rate, channels_, kHalfLength) != 0) {
        return util::fail(cannot_convert(rate, output_rate_, "zita-resampler refused the ratio"));
    }
    spare_.input_rate = rate;
    spare_.half_length = static_cast<std::uint32_t>(engine.inpsize() / 2);
    if (spare_.half_length > history_) {
        return util::fail(cannot_convert(rate, output_rate_, "the filter is longer than the converter keeps"));
    }
    stage_.resize(std::max(stage_.size(), stage_frames_for(rate, spare_.half_length) * channels_));
    // A change announced late takes effect at the next output frame.
    change_frame_ = std::max(frame, next_.frame + (next_.fraction > 0 ? 1 : 0));
    pending_ = true;
    return {};
}

}  // namespace velmor::stream
