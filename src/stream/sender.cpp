#include "stream/sender.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "net/socket.hpp"
#include "stream/interleave.hpp"
#include "stream/packetizer.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace velmor::stream {

std::chrono::microseconds wait_limit_for(std::chrono::microseconds base, std::uint32_t period,
                                         std::uint32_t sample_rate) noexcept {
    if (sample_rate == 0) return base;
    const std::chrono::microseconds lasts(std::uint64_t{period} * 1'000'000 / sample_rate);
    return std::max(base, lasts * 3 / 2);
}

namespace {

// The packets that can be due at once and go out in one call: a JACK cycle's worth when
// packets are shorter than the period (16 packets of 64 frames in a cycle of 1024), at most
// kMaxBatch and kMaxBatchBytes; one when the period is not known.
constexpr std::size_t kMaxBatch = 16;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

std::size_t batch_capacity(std::size_t packet_bytes, std::uint16_t frames, const capture::CaptureWatch& capture) {
    const std::uint32_t period = capture.period ? capture.period->load(std::memory_order_relaxed) : 0;
    std::size_t packets = (std::size_t{period} + frames - 1) / frames;
    packets = std::clamp<std::size_t>(packets, 1, kMaxBatch);
    return std::max<std::size_t>(1, std::min(packets, kMaxBatchBytes / packet_bytes));
}

// Sends the batch's first `count` packets in order, counting the ones that went out. Returns
// true when a send succeeded after failed ones: the mixer restarted, and nothing after that
// packet is sent.
bool send_batch(int fd, net::DatagramBatch& batch, std::size_t count, bool& unreachable, SendCounters& counters) {
    std::size_t next = 0;
    while (next < count) {
        if (!unreachable) {
            const net::BatchSent result = batch.send(fd, next, count - next);
            counters.packets_sent.fetch_add(result.sent, std::memory_order_relaxed);
            next += result.sent;
            // A call that stopped after the first packet does not say why; the packet it
            // stopped at goes again as the first of the next call, which reports a failure
            // that lasts. An error Linux reports only once is used up by then, as when the
            // loop's heartbeat or receive drain had taken it on the link's own descriptor.
            if (next == count || result.sent > 0) continue;
            // The samples of this packet are gone; the rings keep being drained at the normal
            // pace so that they do not fill up while the mixer is away.
            log::warn(log::kNet, "audio send: mixer unreachable ({}), dropping packets silently until it returns",
                      util::sys_error_text(result.error));
            unreachable = true;
            ++next;
            continue;
        }
        // One at a time while unreachable: the first that gets through ends the session.
        const net::BatchSent result = batch.send(fd, next, 1);
        ++next;
        if (result.sent == 1) {
            // A mixer that answers again has lost this session: register anew. This send
            // is not counted.
            log::info(log::kNet, "audio send: mixer reachable again — triggering re-register");
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// Keeps the calling thread on the CPU the JACK cycle last ran on. The callback's wake then finds
// the sender on the callback's own run queue: no interrupt to another CPU and no idle CPU to
// bring up (in a virtual machine each is an exit to the hypervisor, tens of microseconds a
// cycle on both threads), and a sender ranked just below the cycle's thread runs the moment
// that thread sleeps. The move is made after a batch has gone out (see after_batch for when).
// It ends for the session, the thread free again as it was, when a CPU the thread
// may not use comes up (a cpuset, a CPU gone offline), or when the sender keeps waiting on
// that CPU: other real-time work holds it (a DAW's own threads at JACK's priority), and a free
// sender would have gone to another CPU meanwhile.
class CycleCpu {
public:
    CycleCpu() noexcept { have_free_ = ::sched_getaffinity(0, sizeof free_, &free_) == 0; }

    /// After a batch: `cpu`, the cycle's CPU (-1: not known yet); `late`, whether the batch
    /// left more than half a period after its cycle.
    void after_batch(int cpu, bool late) {
        if (ended_) return;
        if (on_ >= 0) {
            // A leaky bucket: a late batch adds 8, one in time takes 1 off. A hiccup passes; a
            // late batch in every few does not.
            lateness_ = late ? lateness_ + 8 : std::max(0, lateness_ - 1);
            if (lateness_ >= kLatenessLimit) {
                end("other real-time work kept it waiting there");
                return;
            }
        }
        if (cpu < 0 || cpu == on_) {
            elsewhere_ = 0;
            return;
        }
        // The first cycle's CPU at once; after that, only a CPU the cycle stays on. On a busy
        // machine JACK's thread can step to another CPU for a cycle or two; every move costs the
        // sender a migration, an extra switch a cycle if it followed each step.
        if (on_ >= 0 && ++elsewhere_ < kMoveAfter) return;
        elsewhere_ = 0;
        if (cpu >= CPU_SETSIZE) {
            end(fmt::format("CPU {}: {}", cpu, util::sys_error_text(EINVAL)));
            return;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<std::size_t>(cpu), &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
            end(fmt::format("CPU {}: {}", cpu, util::sys_error_text(errno)));
            return;
        }
        on_ = cpu;
    }

private:
    static constexpr int kLatenessLimit = 64;
    static constexpr int kMoveAfter = 8;  // batches in a row on another CPU

    void end(const std::string& why) {
        ended_ = true;
        if (on_ >= 0 && have_free_) (void)::sched_setaffinity(0, sizeof free_, &free_);
        log::info(log::kNet, "sender no longer keeps to the JACK cycle's CPU: {}", why);
    }

    cpu_set_t free_{};
    bool have_free_ = false;
    int on_ = -1;
    int lateness_ = 0;
    int elsewhere_ = 0;  // batches in a row whose cycle ran on another CPU
    bool ended_ = false;
};

// The program's wait: woken by the process callback, or by the session's end.
class WokenWait final : public CycleWait {
public:
    explicit WokenWait(capture::SenderWake& wake) noexcept : wake_(wake) {}
    util::Instant now() override { return std::chrono::steady_clock::now(); }
    void wait(capture::SampleConsumer& ring, std::uint64_t frames, std::uint64_t target,
              util::Instant deadline) override {
        wake_.wait(target, deadline, [&ring, frames] { return ring.available() >= frames; });
    }

private:
    capture::SenderWake& wake_;
};

}  // namespace

namespace {

// The frames of every ring for one packet, through the converter: what it needs peeked in
// place, the output written behind the header, exactly what it took consumed. Returns the
// input frames taken. The rest of a short packet is silence.
std::uint64_t packetize_converted(std::span<std::uint8_t> out, net::SessionId id, std::uint32_t sequence,
                                  std::uint8_t channels, std::uint16_t frames, std::span<capture::SampleConsumer> rings,
                                  Resampler& converter, std::span<capture::SampleBlock> blocks,
                                  LevelSums* levels) noexcept {
    net::encode_audio_header(out.first<net::kAudioHeaderBytes>(), id, sequence, channels);
    std::uint8_t* const payload = out.data() + net::kAudioHeaderBytes;
    const std::uint64_t need = converter.input_frames_for(frames);
    for (std::size_t c = 0; c < channels; ++c) blocks[c] = rings[c].peek(need);
    const Converted made = converter.process(blocks.first(channels), frames);
    for (std::size_t c = 0; c < channels; ++c) rings[c].consume(made.consumed);
    const std::size_t stride = 2 * std::size_t{channels};
    if (levels != nullptr) {
        convert_s16(payload, made.samples.data(), made.frames, channels, *levels);
        levels->frames += frames - made.frames;  // zeros: no peak, no squares
    } else {
        convert_s16(payload, made.samples.data(), made.samples.size());
    }
    std::memset(payload + made.frames * stride, 0, (frames - made.frames) * stride);
    return made.consumed;
}

}  // namespace

StreamEnd send_loop(int fd, net::SessionId id, std::uint8_t channels, std::uint16_t frames,
                    std::vector<capture::SampleConsumer> consumers, const util::SessionFlag& flag,
                    SendCounters& counters, const SendTiming& timing, const capture::CaptureWatch& capture,
                    SendOptions options) {
    if (consumers.size() != channels) util::panic("send_loop: one ring consumer per channel expected");
    if (frames == 0) util::panic("send_loop: frames per packet must be at least 1");

    // The packet buffers, sized once; every packet is built in place.
    const std::size_t packet_bytes = net::audio_packet_size(channels, frames);
    net::DatagramBatch batch(packet_bytes, batch_capacity(packet_bytes, frames, capture));
    std::vector<capture::SampleBlock> blocks(channels);
    if (!flag.is_set()) return StreamEnd::flag_cleared;

    // Nothing wakes a sender without a capture but its wait limit.
    capture::SenderWake unwatched;
    capture::SenderWake& wake = capture.wake ? *capture.wake : unwatched;
    WokenWait woken(wake);
    CycleWait& wait = timing.wait != nullptr ? *timing.wait : woken;
    const std::span<capture::SampleConsumer> sources(consumers);
    // The JACK callback fills the channels one after the other, so the last channel's ring
    // is the last to hold a packet's worth and never holds more frames than another. Waiting
    // on an earlier one would now and then catch a cycle half-way and send a packet padded
    // with silence although the rest of the cycle was only microseconds away.
    capture::SampleConsumer& last = consumers.back();
    std::optional<Resampler>& converter = options.resampler;
    LevelSums* const levels = options.meter != nullptr ? &options.meter->levels() : nullptr;
    CycleCpu cycle_cpu;
    std::uint64_t taken = 0;  // frames taken from every ring so far
    std::uint64_t converter_start = 0;  // the frame the converter's count starts at
    std::uint32_t rate_changes = 0;     // the JACK rate changes acted on
    constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t drop_at = kNever;  // the frame from which the converter is no longer needed
    std::uint32_t sequence = 0;
    bool unreachable = false;
    std::uint32_t period = 0;
    std::chrono::microseconds wait_limit = timing.wait_limit;
    // Frames of the rings one packet takes now.
    const auto packet_need = [&]() -> std::uint64_t { return converter ? converter->input_frames_for(frames) : frames; };
    while (true) {
        // One relaxed load a batch: the process callback publishes the period it runs with.
        if (capture.period) {
            if (const std::uint32_t now = capture.period->load(std::memory_order_relaxed); now != period) {
                period = now;
                if (!capture::period_fits(capture.ring_capacity, period)) {
                    // Every cycle would overflow the rings from now on: a lasting loss. Rings are
                    // sized when the capture opens, so a new session is the way to fitting ones.
                    log::warn(log::kCapture,
                              "JACK period of {} frames no longer fits the rings of {} samples: reopening the capture",
                              period, capture.ring_capacity);
                    return StreamEnd::capture_outgrown;
                }
                wait_limit = wait_limit_for(timing.wait_limit, period, capture.sample_rate);
            }
        }

        // A change of the JACK rate: the conversion switches where the new rate began.
        if (capture.rates && options.mixer_rate != 0) {
            if (const capture::RateWatch::Rate rate = capture.rates->read(); rate.changes != rate_changes) {
                rate_changes = rate.changes;
                if (rate.rate == options.mixer_rate) {
                    // Back at the mixer's rate: the frames go out as they are once the converter
                    // has taken the frames of the old rate; until then it converts at the new
                    // ratio from exactly where it began.
                    if (converter) {
                        const std::uint64_t at = rate.from > converter_start ? rate.from - converter_start : 0;
                        (void)converter->change_input_rate(at, rate.rate);
                        drop_at = rate.from;
                    }
                } else {
                    drop_at = kNever;
                    if (!converter) {
                        // Made at the rate in effect, which it passes unchanged until the new one begins.
                        auto made = Resampler::create(channels, options.mixer_rate, options.mixer_rate, frames);
                        if (!made) {
                            log::warn(log::kCapture, "{}: reopening the capture", made.error().joined());
                            return StreamEnd::capture_outgrown;
                        }
                        converter.emplace(std::move(*made));
                        converter_start = taken;
                    }
                    const std::uint64_t at = rate.from > converter_start ? rate.from - converter_start : 0;
                    if (auto changed = converter->change_input_rate(at, rate.rate); !changed) {
                        log::warn(log::kCapture, "{}: reopening the capture", changed.error().joined());
                        return StreamEnd::capture_outgrown;
                    }
                    const std::uint64_t need = Resampler::input_frames_bound(frames, rate.rate, options.mixer_rate);
                    if (capture.ring_capacity < need + period) {
                        log::warn(log::kCapture,
                                  "JACK rate of {} Hz needs rings of more than {} samples: reopening the capture",
                                  rate.rate, capture.ring_capacity);
                        return StreamEnd::capture_outgrown;
                    }
                }
            }
        }

        // The wait. A packet's worth already there costs no clock read. Otherwise the wait
        // limit starts now, and the sender sleeps until the callback of the cycle that brings
        // the packet's last frame wakes it; it pads the packet with silence when that has not
        // come within the limit.
        if (!flag.is_set()) return StreamEnd::flag_cleared;
        std::uint64_t need = packet_need();
        bool padded = false;
        if (last.available() < need) {
            const util::Instant deadline = wait.now() + wait_limit;
            while (true) {
                wait.wait(last, need, taken + need, deadline);
                if (!flag.is_set()) return StreamEnd::flag_cleared;
                if (last.available() >= need) break;
                if (wait.now() >= deadline) {
                    counters.underruns.fetch_add(1, std::memory_order_relaxed);
                    if (options.meter != nullptr) options.meter->count_underrun();
                    padded = true;
                    break;
                }
            }
        }
        const std::int64_t cycle_ns = wake.last_cycle_ns();

        // Every packet's worth that is there, in one batch: the same frames from every ring.
        std::uint64_t left = capture::frames_available(sources);
        std::size_t count = 0;
        do {
            if (taken >= drop_at) {
                converter.reset();
                drop_at = kNever;
            }
            if (converter) {
                taken += packetize_converted(batch.datagram(count), id, sequence + static_cast<std::uint32_t>(count),
                                             channels, frames, sources, *converter, blocks, levels);
                left = capture::frames_available(sources);
            } else {
                const std::uint64_t got = packetize(batch.datagram(count), id,
                                                    sequence + static_cast<std::uint32_t>(count), channels, frames,
                                                    sources, left, levels);
                taken += got;
                left -= got;
            }
            ++count;
            need = packet_need();
        } while (!padded && count < batch.capacity() && left >= need);
        const std::uint64_t sent_before = counters.packets_sent.load(std::memory_order_relaxed);
        const bool restarted = send_batch(fd, batch, count, unreachable, counters);
        if (options.meter != nullptr) {
            const std::uint64_t sent = counters.packets_sent.load(std::memory_order_relaxed) - sent_before;
            options.meter->count_sent(sent);
            const util::Instant now = std::chrono::steady_clock::now();
            if (!padded && cycle_ns != 0) {
                const std::int64_t delay =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() - cycle_ns;
                for (std::uint64_t i = 0; i < sent; ++i) options.meter->add_send_delay(delay);
            }
            (void)options.meter->advance(now);
        }
        if (restarted) return StreamEnd::mixer_restarted;
        sequence += static_cast<std::uint32_t>(count);  // wraps; counts failed sends too
        if (options.follow_cycle_cpu) {
            const std::int64_t period_ns =
                capture.sample_rate != 0 ? std::int64_t{period} * 1'000'000'000 / capture.sample_rate : 0;
            const std::int64_t since_cycle =
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count() -
                cycle_ns;
            cycle_cpu.after_batch(wake.last_cycle_cpu(), !padded && cycle_ns != 0 && period_ns != 0 &&
                                                             since_cycle > period_ns / 2);
        }
        if (!flag.is_set()) return StreamEnd::flag_cleared;
    }
}

}  // namespace velmor::stream
