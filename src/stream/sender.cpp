#include "stream/sender.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "net/socket.hpp"
#include "stream/packetizer.hpp"
#include "util/log.hpp"

namespace velmor::stream {

namespace {

[[noreturn]] void fatal(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

std::chrono::microseconds wait_limit_for(std::chrono::microseconds base, std::uint32_t period,
                                         std::uint32_t sample_rate) noexcept {
    if (sample_rate == 0) return base;
    const std::chrono::microseconds lasts(std::uint64_t{period} * 1'000'000 / sample_rate);
    return lasts > base ? lasts * 3 / 2 : base;
}

StreamEnd send_loop(int fd, net::SessionId id, std::uint8_t channels, std::uint16_t frames,
                    std::vector<capture::SampleConsumer> consumers, const util::SessionFlag& flag,
                    SendCounters& counters, const SendTiming& timing, const capture::CaptureWatch& capture) {
    if (consumers.size() != channels) fatal("send_loop: one ring consumer per channel expected");
    if (frames == 0) fatal("send_loop: frames per packet must be at least 1");

    // The packet buffer, sized once; every packet is built in place.
    std::vector<std::uint8_t> buffer(net::audio_packet_size(channels, frames));
    if (!flag.is_set()) return StreamEnd::flag_cleared;

    util::Clock& clock = *timing.clock;
    const std::span<capture::SampleConsumer> sources(consumers);
    // The JACK callback fills the channels one after the other, so the last channel's ring
    // is the last to hold a packet's worth and never holds more frames than another. Waiting
    // on an earlier one would now and then catch a cycle half-way and send a packet padded
    // with silence although the rest of the cycle was only microseconds away.
    capture::SampleConsumer& last = consumers.back();
    std::uint32_t sequence = 0;
    bool unreachable = false;
    std::uint32_t period = 0;
    std::chrono::microseconds wait_limit = timing.wait_limit;
    while (true) {
        // One relaxed load a packet: the process callback publishes the period it runs with.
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
        const util::Instant deadline = clock.now() + wait_limit;
        while (true) {
            if (!flag.is_set()) return StreamEnd::flag_cleared;
            if (last.available() >= frames) break;
            if (clock.now() >= deadline) {
                counters.underruns.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            clock.sleep_for(timing.poll);
        }

        packetize(std::span<std::uint8_t>(buffer), id, sequence, channels, frames, sources);
        const int err = net::send_datagram(fd, buffer);
        if (err != 0) {
            // The samples of this packet are gone; the rings keep being drained at the normal
            // pace so that they do not fill up while the mixer is away.
            if (!unreachable) {
                log::warn(log::kNet, "audio send: mixer unreachable ({}), dropping packets silently until it returns",
                          util::sys_error_text(err));
            }
            unreachable = true;
        } else if (unreachable) {
            // A mixer that answers again has lost this session: register anew.
            log::info(log::kNet, "audio send: mixer reachable again — triggering re-register");
            return StreamEnd::mixer_restarted;
        } else {
            counters.packets_sent.fetch_add(1, std::memory_order_relaxed);
        }
        ++sequence;  // wraps; counts failed sends too
        if (!flag.is_set()) return StreamEnd::flag_cleared;
    }
}

}  // namespace velmor::stream
